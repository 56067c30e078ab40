// Picks the "普通发票" option of the open select.
function () {
  const option = Array.from(document.querySelectorAll('li.t-select-option, .t-select-option, [role="option"]'))
    .find((e) => H.rendered(e) && H.text(e).trim() === '普通发票');
  if (!option) return false;
  H.drawerClick(option);
  return true;
}
