// The digits after "数电发票号码" and a separator, when there are at least ten.
function () {
  for (const e of document.querySelectorAll('*')) {
    const t = H.text(e);
    if (!t.includes('数电发票号码')) continue;
    const parts = t.split(/[:：]/);
    if (parts.length < 2) continue;
    const digits = parts[1].replace(/[^0-9]/g, '');
    if (digits.length >= 10) return digits;
  }
  return '';
}
