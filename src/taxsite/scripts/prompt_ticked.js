// Whether "本周不再提示" shows as ticked.
function () {
  const dialog = H.promptDialog();
  if (!dialog || !H.rendered(dialog)) return false;
  const label = H.promptLabel(dialog);
  return !!label && H.promptTicked(label);
}
