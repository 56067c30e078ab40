// After "继续开票": the ticket-type drawer, its mask, or the bare next form.
function () {
  const drawer = H.ticketDrawerState();
  if (drawer === 'open') return 'ticket_drawer';
  if (drawer === 'mask') return 'ticket_drawer_mask';
  const body = (document.body && document.body.innerText) || '';
  if (['蓝字发票开具', '开票信息', '发票开具'].every((t) => body.includes(t))) return 'invoice_form';
  return '';
}
