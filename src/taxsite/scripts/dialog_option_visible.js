// Whether an element mentioning "普通发票" is laid out on the page.
function () {
  return Array.from(document.querySelectorAll('*'))
    .some((e) => H.text(e).includes('普通发票') && H.hasBox(e));
}
