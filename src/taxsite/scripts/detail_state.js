// What the detail rows of the form hold (the first row's cells also at the
// top level), the suggestion list and page messages.
function () {
  const names = ['project_name', 'spec', 'unit', 'quantity', 'unit_price', 'amount', 'tax_rate', 'tax_amount'];
  const read = (cells) => {
    const values = {};
    names.forEach((n, i) => { values[n] = cells[i] ? String(cells[i].value || '') : ''; });
    return values;
  };
  const rows = H.detailRows();
  const state = read(rows[0] || []);
  state.rows = rows.map(read);
  state.popup_visible = Array.from(document.querySelectorAll('.auto-complete__list')).some(H.rendered);
  state.messages = Array.from(document.querySelectorAll('.t-message, .t-alert, .t-form__status, .t-input__extra, .t-form__help'))
    .filter(H.rendered).map(H.collapsed).filter((t) => t.length > 0);
  return state;
}
