// After "继续开票": the ticket-type drawer, its mask, or the bare next form.
function () {
  const drawer = Array.from(document.querySelectorAll('.t-drawer.t-drawer--open, .t-drawer'))
    .some((e) => H.onScreen(e) && H.text(e).includes('选择开具信息'));
  if (drawer) return 'ticket_drawer';
  const vw = H.viewportWidth();
  const vh = window.innerHeight || (document.documentElement && document.documentElement.clientHeight) || 0;
  const mask = Array.from(document.querySelectorAll('.t-drawer__mask')).some((m) => {
    if (!H.onScreen(m)) return false;
    const r = m.getBoundingClientRect();
    const bg = getComputedStyle(m).backgroundColor || '';
    return r.width >= vw * 0.8 && r.height >= vh * 0.8 && bg.includes('rgba(0, 0, 0');
  });
  if (mask && Array.from(document.querySelectorAll('.t-drawer__content-wrapper, .t-drawer'))
    .some((e) => H.onScreen(e) && H.text(e).includes('选择开具信息'))) return 'ticket_drawer_mask';
  const body = (document.body && document.body.innerText) || '';
  if (['蓝字发票开具', '开票信息', '发票开具'].every((t) => body.includes(t))) return 'invoice_form';
  return '';
}
