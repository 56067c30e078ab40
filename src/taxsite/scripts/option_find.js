// The project-name suggestion that reads exactly one of the expected texts.
function (expected) {
  const wanted = Array.isArray(expected) ? expected : [];
  const found = [];
  for (const e of document.querySelectorAll('.auto-complete__list .auto-complete__item')) {
    if (!H.rendered(e)) continue;
    const text = H.collapsed(e);
    const score = wanted.includes(text) ? 100 : 0;
    if (score > 0) found.push({ e, text, score });
  }
  found.sort((a, b) => b.score - a.score);
  if (!found.length) return {};
  const c = H.center(found[0].e);
  return { text: found[0].text, score: found[0].score, x: c.x, y: c.y };
}
