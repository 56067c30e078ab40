// Fallback for the blue-invoice entry: the first small, laid-out element whose text mentions it.
function () {
  for (const e of document.querySelectorAll('*')) {
    if (!H.text(e).includes('蓝字发票') || e.offsetParent === null) continue;
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.width < 500 && r.height < 200) {
      return { found: true, text: H.text(e).slice(0, 50), x: r.left, y: r.top, width: r.width, height: r.height };
    }
  }
  return { found: false };
}
