// Whether the drawer's ticket type already reads "普通发票".
function () {
  const root = H.drawerRoot();
  const item = H.ticketItem(root);
  if (item) {
    return Array.from(item.querySelectorAll('input, .t-select, .t-select__wrap, .t-input__wrap, .t-select-input'))
      .some((e) => H.rendered(e) &&
        (String(e.value || '') + String(e.placeholder || '') + H.text(e) + String(e.getAttribute('title') || ''))
          .includes('普通发票'));
  }
  return Array.from(root.querySelectorAll('li.t-select-option.t-is-selected, .t-select-option.t-is-selected'))
    .some((e) => H.rendered(e) && H.text(e).trim() === '普通发票');
}
