// Ticks "本周不再提示" unless it is ticked already. A plain native checkbox
// toggles twice under the user-like click (the label's own click and the click
// event), so the state is read again and, still unticked, the label's own
// click method alone is used once more. A box that reads ticked is never clicked.
function () {
  const dialog = H.promptDialog();
  if (!dialog || !H.rendered(dialog) || !H.collapsed(dialog).includes('未查询到您的银行账户账号信息')) return false;
  const label = H.promptLabel(dialog);
  if (!label) return false;
  const box = label.querySelector('input[type="checkbox"]');
  const ticked = () => H.promptTicked(label);
  if (!box || !ticked()) {
    const r = label.getBoundingClientRect();
    H.promptClick(label, r.left + Math.max(1, Math.min(10, r.width / 2)), r.top + r.height / 2);
    if (box && !ticked()) label.click();
  }
  return true;
}
