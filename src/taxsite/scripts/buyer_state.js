// The buyer's name and tax id as the form shows them (left half, top part).
function () {
  const mid = (window.innerWidth || (document.documentElement && document.documentElement.clientWidth) || 1800) / 2;
  const inputs = Array.from(document.querySelectorAll('input.blueinvoice-input, input.t-input__inner'))
    .filter((e) => {
      if (!H.rendered(e)) return false;
      const r = e.getBoundingClientRect();
      return r.left < mid && r.top < 620;
    }).sort(H.byRowThenLeft);
  return {
    client_name: inputs[0] ? String(inputs[0].value || '') : '',
    tax_id: inputs[1] ? String(inputs[1].value || '') : '',
  };
}
