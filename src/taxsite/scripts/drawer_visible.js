// Whether the "选择开具信息" drawer stands in front of the form.
function () {
  if (Array.from(document.querySelectorAll('.t-drawer.t-drawer--open, .t-drawer'))
    .some((e) => H.onScreen(e) && H.text(e).includes('选择开具信息'))) return true;
  const vw = H.viewportWidth();
  const vh = window.innerHeight || (document.documentElement && document.documentElement.clientHeight) || 0;
  const mask = Array.from(document.querySelectorAll('.t-drawer__mask')).some((m) => {
    if (!H.onScreen(m)) return false;
    const r = m.getBoundingClientRect();
    const bg = getComputedStyle(m).backgroundColor || '';
    return r.width >= vw * 0.8 && r.height >= vh * 0.8 && bg.includes('rgba(0, 0, 0');
  });
  if (mask && Array.from(document.querySelectorAll('.t-drawer__content-wrapper, .t-drawer'))
    .some((e) => H.onScreen(e) && H.text(e).includes('选择开具信息'))) return true;
  return Array.from(document.querySelectorAll('*'))
    .some((e) => H.text(e).trim() === '选择开具信息' && H.onScreen(e));
}
