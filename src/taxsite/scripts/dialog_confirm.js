// Confirms the ticket-type dialog.
function () {
  const button = Array.from(document.querySelectorAll('button'))
    .find((e) => H.text(e).includes('确定') && H.hasBox(e));
  if (button) {
    button.click();
    const c = H.center(button);
    const init = H.mouseInit(c.x, c.y);
    button.dispatchEvent(new MouseEvent('mousedown', init));
    button.dispatchEvent(new MouseEvent('mouseup', init));
    return 'SUCCESS';
  }
  const other = Array.from(document.querySelectorAll('*'))
    .find((e) => H.text(e).includes('确定') && typeof e.onclick === 'function' && H.hasBox(e));
  if (other) {
    other.click();
    return 'SUCCESS';
  }
  return 'NOT_FOUND';
}
