// What the first detail row of the form holds, the suggestion list and page messages.
function () {
  const cells = H.rowCells();
  const value = (i) => (cells[i] ? String(cells[i].value || '') : '');
  const names = ['project_name', 'spec', 'unit', 'quantity', 'unit_price', 'amount', 'tax_rate', 'tax_amount'];
  const state = {};
  names.forEach((n, i) => { state[n] = value(i); });
  state.popup_visible = Array.from(document.querySelectorAll('.auto-complete__list')).some(H.rendered);
  state.messages = Array.from(document.querySelectorAll('.t-message, .t-alert, .t-form__status, .t-input__extra, .t-form__help'))
    .filter(H.rendered).map(H.collapsed).filter((t) => t.length > 0);
  return state;
}
