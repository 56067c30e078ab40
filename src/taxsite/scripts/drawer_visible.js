// Whether the "选择开具信息" drawer stands in front of the form.
function () {
  if (H.ticketDrawerState()) return true;
  return Array.from(document.querySelectorAll('*'))
    .some((e) => H.text(e).trim() === '选择开具信息' && H.onScreen(e));
}
