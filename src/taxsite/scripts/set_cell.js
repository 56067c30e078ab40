// Sets one detail-row cell through the native value setter, so the page notices.
function (index, value, row) {
  const cell = (H.detailRows()[row || 0] || [])[index];
  if (!cell) return false;
  cell.focus();
  const proto = cell instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(cell, String(value));
  cell.dispatchEvent(new Event('input', { bubbles: true }));
  cell.dispatchEvent(new Event('change', { bubbles: true }));
  cell.blur();
  return true;
}
