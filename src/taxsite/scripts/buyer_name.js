// The text after "购方名称" and a separator, cut at the first white space.
function () {
  for (const e of document.querySelectorAll('*')) {
    const t = H.text(e);
    if (!t.includes('购方名称') || !/[:：]/.test(t)) continue;
    const parts = t.split(/[:：]/);
    return (parts[1] || '').trim().split(/\s/)[0];
  }
  return '';
}
