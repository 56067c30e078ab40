// Opens the drawer's ticket-type select.
function () {
  const root = H.drawerRoot();
  const item = H.ticketItem(root);
  const scope = item || root;
  const candidates = Array.from(scope.querySelectorAll('input.t-input__inner, input')).concat(Array.from(
    scope.querySelectorAll('.t-input__suffix, .t-input__suffix-icon, .t-select-input, .t-select__wrap, .t-select, .t-input__wrap')));
  const target = candidates.find((e) => {
    if (!H.rendered(e)) return false;
    if (item) return true;
    const t = String(e.placeholder || '') + String(e.value || '') + H.text(e);
    return t.includes('请选择') || t.includes('普通发票');
  });
  if (!target) return false;
  H.drawerClick(target);
  return true;
}
