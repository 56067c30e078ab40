// The expired-login dialog's own way to the login page: its re-login button.
function (expiredSigns, buttonTexts) {
  const has = (text, signs) => (Array.isArray(signs) ? signs : []).some((s) => s && text.includes(s));
  const dialog = Array.from(document.querySelectorAll('.t-dialog, .el-message-box, [role="dialog"]'))
    .find((d) => H.onScreen(d) && has(H.collapsed(d), expiredSigns));
  if (!dialog) return false;
  const button = Array.from(dialog.querySelectorAll('button, .t-button, .el-button'))
    .find((b) => H.rendered(b) && has(H.collapsed(b), buttonTexts));
  if (!button) return false;
  button.click();
  return true;
}
