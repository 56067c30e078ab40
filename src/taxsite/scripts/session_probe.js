// Whether the tax site's login is gone, by its signs: a dialog saying the
// login expired (looked for first, it may cover any page), then the login page.
function (expiredSigns, loginSigns) {
  const has = (text, signs) => (Array.isArray(signs) ? signs : []).some((s) => s && text.includes(s));
  const dialogs = Array.from(document.querySelectorAll('.t-dialog, .el-message-box, [role="dialog"]'));
  if (dialogs.some((d) => H.onScreen(d) && has(H.collapsed(d), expiredSigns))) return 'expired_dialog';
  const body = document.body ? (document.body.innerText || '') : '';
  return has(body, loginSigns) ? 'login_page' : 'logged_in';
}
