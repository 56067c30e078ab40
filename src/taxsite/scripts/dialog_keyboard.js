// Chooses the second option with the keyboard: ArrowDown, ArrowDown, Enter, 200 ms apart.
function () {
  const input = Array.from(document.querySelectorAll('input'))
    .find((e) => String(e.placeholder || '').includes('请选择'));
  if (!input) return 'NO_INPUT';
  input.focus();
  const key = (name, code) => input.dispatchEvent(new KeyboardEvent('keydown', {
    key: name, code: name, keyCode: code, which: code, bubbles: true, cancelable: true }));
  key('ArrowDown', 40);
  setTimeout(() => key('ArrowDown', 40), 200);
  setTimeout(() => key('Enter', 13), 400);
  return 'KEYBOARD_SENT';
}
