// Dismisses the prompt with "我知道了".
function () {
  const dialog = H.promptDialog();
  if (!dialog || !H.rendered(dialog) || !H.text(dialog).includes('未查询到您的银行账户账号信息')) return false;
  const button = Array.from(dialog.querySelectorAll('button, .t-button'))
    .find((e) => H.rendered(e) && H.collapsed(e) === '我知道了');
  if (!button) return false;
  const c = H.center(button);
  H.promptClick(button, c.x, c.y);
  return true;
}
