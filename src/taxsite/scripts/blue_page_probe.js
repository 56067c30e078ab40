// Where the tab stands: the blue-invoice form shows its title in the second-level header.
function () {
  const span = document.querySelector('div.second-level-header__left-title span');
  return span && H.text(span).includes('蓝字发票开具') ? 'BLUE_INVOICE_PAGE' : 'NOT_FOUND';
}
