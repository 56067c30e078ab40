// One cell of a detail row as an element (null when the form has no such cell).
function (row, index) {
  return (H.detailRows()[row] || [])[index] || null;
}
