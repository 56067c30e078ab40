// One look at a "提示" dialog after "发票开具"; confirms it only for a configured keyword.
function (keywords) {
  const host = document.querySelector('.invoice-makeout-confirm-dialog') || document;
  const dialog = Array.from(host.querySelectorAll('.t-dialog'))
    .find((e) => H.onScreen(e) && H.collapsed(e).includes('提示'));
  if (!dialog) return { status: 'absent', text: '', clicked: false };
  const text = H.collapsed(dialog);
  const keys = (Array.isArray(keywords) ? keywords : []).filter((k) => k);
  if (!keys.some((k) => text.includes(k))) return { status: 'unmatched', text, clicked: false };
  const button = Array.from(dialog.querySelectorAll('button, .t-button'))
    .find((e) => H.onScreen(e) && (String(e.className || '').includes('t-dialog__confirm') || H.collapsed(e) === '确定'));
  if (!button) return { status: 'matched', text, clicked: false };
  try { button.focus(); } catch (err) { /* not focusable */ }
  const c = H.center(button);
  const init = H.mouseInit(c.x, c.y);
  H.pointer(button, 'pointerdown', init);
  H.mouse(button, 'mousedown', init);
  H.pointer(button, 'pointerup', init);
  H.mouse(button, 'mouseup', init);
  H.mouse(button, 'click', init);
  return { status: 'matched', text, clicked: true };
}
