// Whether the blue-invoice form is ready: its footer shows "预览发票" and "发票开具".
function () {
  if (!String(location.href).includes('/blue-invoice-makeout/invoice-makeout')) return false;
  const footer = document.querySelector('.hide-side-layout__container-footer');
  if (!footer || !H.onScreen(footer)) return false;
  const texts = Array.from(footer.querySelectorAll('button, .t-button')).filter(H.onScreen).map(H.collapsed);
  return texts.includes('预览发票') && texts.includes('发票开具');
}
