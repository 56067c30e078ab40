// Whether the ticket-type select now reads "普通发票".
function () {
  return Array.from(document.querySelectorAll('input'))
    .some((e) => String(e.placeholder || '').includes('请选择') && String(e.value || '').includes('普通发票'));
}
