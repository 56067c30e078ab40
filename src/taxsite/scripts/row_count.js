// How many detail rows the form shows.
function () {
  return H.detailRows().length;
}
