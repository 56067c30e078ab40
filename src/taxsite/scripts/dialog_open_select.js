// Opens the ticket-type select of the dialog.
function () {
  const input = Array.from(document.querySelectorAll('input'))
    .find((e) => String(e.placeholder || '').includes('请选择') && H.hasBox(e));
  if (!input) return 'NOT_FOUND';
  input.focus();
  input.click();
  const c = H.center(input);
  const init = H.mouseInit(c.x, c.y);
  input.dispatchEvent(new MouseEvent('mousedown', init));
  input.dispatchEvent(new MouseEvent('mouseup', init));
  return 'SUCCESS';
}
