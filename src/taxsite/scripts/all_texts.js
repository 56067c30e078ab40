// The text of every element (descendants included), in document order.
function () {
  return Array.from(document.querySelectorAll('*')).map((e) =>
    (typeof e.innerText === 'string' ? e.innerText : e.textContent) || '');
}
