// Whether the invoice entry form has loaded.
function () {
  return !!document.querySelector('input[placeholder*="请输入"], .form-list-wrap__form');
}
