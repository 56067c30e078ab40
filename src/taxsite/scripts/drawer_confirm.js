// Confirms the drawer with its "确定" button.
function () {
  const root = H.drawerRoot();
  const button = Array.from(root.querySelectorAll('button, .t-button'))
    .find((e) => H.rendered(e) && H.text(e).trim() === '确定');
  if (!button) return false;
  H.drawerClick(button);
  return true;
}
