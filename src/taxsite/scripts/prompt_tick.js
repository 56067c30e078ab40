// Ticks "本周不再提示" unless it is ticked already.
function () {
  const dialog = H.promptDialog();
  if (!dialog || !H.rendered(dialog) || !H.collapsed(dialog).includes('未查询到您的银行账户账号信息')) return false;
  const label = H.promptLabel(dialog);
  if (!label) return false;
  const box = label.querySelector('input[type="checkbox"]');
  if (!box || (!box.checked && !String(label.className || '').includes('t-is-checked'))) {
    const r = label.getBoundingClientRect();
    H.promptClick(label, r.left + Math.max(1, Math.min(10, r.width / 2)), r.top + r.height / 2);
  }
  return true;
}
