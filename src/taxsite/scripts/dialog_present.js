// Whether this document holds the ticket-type dialog.
function () {
  return !!document.querySelector('.t-dialog');
}
