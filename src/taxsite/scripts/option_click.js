// Clicks the suggestion with this text, unless something covers it.
function (text) {
  if (!text) return false;
  const option = Array.from(document.querySelectorAll('.auto-complete__list .auto-complete__item'))
    .find((e) => H.rendered(e) && H.collapsed(e) === text);
  if (!option) return false;
  let c = H.center(option);
  const hit = document.elementFromPoint(c.x, c.y);
  if (!hit || (hit !== option && !option.contains(hit))) return false;
  option.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  c = H.center(option);
  const init = Object.assign(H.mouseInit(c.x, c.y), { composed: true });
  const press = (type) => {
    if (typeof PointerEvent === 'function') {
      option.dispatchEvent(new PointerEvent(type, Object.assign({ pointerId: 1, pointerType: 'mouse', isPrimary: true }, init)));
    } else {
      option.dispatchEvent(new MouseEvent(type, init));
    }
  };
  press('pointerdown');
  option.dispatchEvent(new MouseEvent('mousedown', init));
  option.dispatchEvent(new MouseEvent('mouseup', init));
  press('pointerup');
  option.dispatchEvent(new MouseEvent('click', init));
  option.click();
  return true;
}
