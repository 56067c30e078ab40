// Whether the missing-bank-account prompt is shown.
function () {
  const dialog = H.promptDialog();
  if (!dialog || !H.onScreen(dialog)) return false;
  const t = H.collapsed(dialog);
  return ['提示', '未查询到您的银行账户账号信息', '本周不再提示', '我知道了'].every((k) => t.includes(k));
}
