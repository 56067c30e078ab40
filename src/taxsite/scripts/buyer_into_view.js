// Scrolls the buyer's fields back to the top of the window when the name field
// is out of the part the buyer-state script reads (rendered, top above 620 px):
// filling the lines of a tall form scrolls it away, and with the name just
// above the window the tax id would be read as the name. Answers whether it scrolled.
function () {
  const name = Array.from(document.querySelectorAll('input[placeholder]'))
    .find((e) => e.getAttribute('placeholder') === '请输入');
  if (!name || !H.styleShown(name)) return false;
  const readable = () => {
    const r = name.getBoundingClientRect();
    return r.top >= 0 && r.bottom > 0 && r.top < Math.min(620, H.viewportHeight());
  };
  if (readable()) return false;
  (name.closest('form') || name).scrollIntoView({ block: 'start', inline: 'nearest', behavior: 'instant' });
  if (!readable()) name.scrollIntoView({ block: 'start', inline: 'nearest', behavior: 'instant' });
  return true;
}
