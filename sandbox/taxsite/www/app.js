// Simulated tax bureau invoicing site: one page script that renders every
// route of the site (client-side routing, so page changes after a click are
// synchronous) plus the two frame documents used by the "frames" switch.
(function () {
  'use strict';

  var STATE = window.__TAX_STATE__ || {};
  var SWITCH_KEY = 'taxsite.switches';
  var RESULT_KEY = 'taxsite.lastInvoice';
  var RETURN_KEY = 'taxsite.returnTo';

  // Switches: server defaults, then ?ts.name=value overrides kept for this tab.
  var switches = Object.assign({}, STATE.switches || {});
  (function readQuerySwitches() {
    var stored = {};
    try { stored = JSON.parse(sessionStorage.getItem(SWITCH_KEY) || '{}'); } catch (e) { stored = {}; }
    var params = new URLSearchParams(location.search);
    params.forEach(function (value, key) {
      if (key.indexOf('ts.') === 0) stored[key.slice(3)] = value;
    });
    try { sessionStorage.setItem(SWITCH_KEY, JSON.stringify(stored)); } catch (e) { /* private mode */ }
    Object.keys(stored).forEach(function (k) {
      var v = stored[k];
      if (v === 'true' || v === '1') v = true;
      else if (v === 'false' || v === '0') v = false;
      else if (/^\d+$/.test(v)) v = parseInt(v, 10);
      switches[k] = v;
    });
  })();
  function sw(name) { return switches[name]; }

  // ---------- small DOM helpers ----------
  function h(tag, props) {
    var node = document.createElement(tag);
    props = props || {};
    Object.keys(props).forEach(function (key) {
      var value = props[key];
      if (value === undefined || value === null || value === false) return;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key === 'style') node.setAttribute('style', value);
      else if (key === 'value') node.value = value;
      else if (key.indexOf('on') === 0) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : value);
    });
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node) {
    for (var i = 1; i < arguments.length; i++) appendOne(node, arguments[i]);
    return node;
  }
  function appendOne(node, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { appendOne(node, c); }); return; }
    node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // Overlays live at the end of <body>, outside #app, and go away on every route change.
  var overlays = [];
  function addOverlay(node) { document.body.appendChild(node); overlays.push(node); return node; }
  function removeOverlay(node) {
    if (node && node.parentNode) node.parentNode.removeChild(node);
    overlays = overlays.filter(function (n) { return n !== node; });
  }
  function removeAllOverlays() { overlays.slice().forEach(removeOverlay); }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {})
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        if (res.status === 401) showSessionExpired();
        if (!res.ok) throw new Error(data.message || ('HTTP ' + res.status));
        return data;
      });
    });
  }

  function toast(text, kind, keepMs) {
    var node = addOverlay(h('div', { class: 't-message t-message--' + (kind || 'info') }, text));
    if (keepMs !== 0) setTimeout(function () { removeOverlay(node); }, keepMs || 3000);
    return node;
  }

  // ---------- a lost login ----------
  // The site's dialog when the login has expired; its button leads to the login page.
  var expiredDialog = null;
  function showSessionExpired() {
    STATE.logged_in = false;
    if (expiredDialog && expiredDialog.parentNode) return;
    // Back where the merchant was; from a success page to a new form.
    var back = currentRoute() === 'result' ? '/blue-invoice-makeout/invoice-makeout' : location.pathname;
    expiredDialog = addOverlay(h('div', { class: 't-dialog__ctx t-dialog__ctx--fixed session-expired-dialog' },
      h('div', { class: 't-dialog__mask' }),
      h('div', { class: 't-dialog__wrap' }, h('div', { class: 't-dialog' },
        h('div', { class: 't-dialog__header' }, '登录失效'),
        h('div', { class: 't-dialog__body' }, '您的登录状态已失效，请重新扫码登录。'),
        h('div', { class: 't-dialog__footer' },
          h('button', {
            class: 't-button t-button--theme-primary session-relogin',
            onclick: function () { navigate('/login?redirect=' + encodeURIComponent(back)); }
          }, '重新登录'))))));
  }
  // Every page asks the site whether its login still holds.
  function checkSession() {
    fetch('/tax-api/session', { cache: 'no-store' }).then(function (res) { return res.json(); })
      .then(function (answer) { if (answer && answer.logged_in === false) showSessionExpired(); })
      .catch(function () { /* the next page asks again */ });
  }
  // A switch the page carries out itself: the login ends now.
  function expireSession(name) {
    switches[name] = name === 'session_expire_mid_form' ? false : '';
    showSessionExpired();
    return post('/tax-api/session/expire', { 'switch': name }).catch(function () { /* shown already */ });
  }

  // ---------- decimal arithmetic for amounts (exact, BigInt based) ----------
  function parseDec(text) {
    var s = String(text == null ? '' : text).trim();
    if (!/^\d+(\.\d+)?$/.test(s)) return null;
    var parts = s.split('.');
    var frac = parts[1] || '';
    return { v: BigInt(parts[0] + frac), s: frac.length };
  }
  function roundTo(v, scale, target) {
    if (scale <= target) return v * (10n ** BigInt(target - scale));
    var d = 10n ** BigInt(scale - target);
    var q = v / d, r = v % d;
    return r * 2n >= d ? q + 1n : q;
  }
  function centsText(c) {
    var s = c.toString();
    while (s.length < 3) s = '0' + s;
    return s.slice(0, -2) + '.' + s.slice(-2);
  }
  function rateDigits(rate) {
    var m = /^(\d+)%$/.exec(String(rate || ''));
    return m ? parseInt(m[1], 10) : 0;
  }
  function computeLine(quantity, price, rate) {
    var q = parseDec(quantity), p = parseDec(price);
    if (!q || !p) return null;
    var amount = roundTo(q.v * p.v, q.s + p.s, 2);
    var pct = BigInt(rateDigits(rate));
    var net = (amount * 100n * 2n + (100n + pct)) / ((100n + pct) * 2n);  // half-up
    return { amount: centsText(amount), tax: centsText(amount - net) };
  }

  // ---------- routing ----------
  function navigate(path) {
    history.pushState({}, '', path);
    render();
  }
  window.addEventListener('popstate', render);

  function currentRoute() {
    var p = location.pathname;
    if (p.indexOf('/frames/ticket-drawer') === 0) return 'frame-drawer';
    if (p.indexOf('/frames/bank-prompt') === 0) return 'frame-bank';
    if (p === '/login' || p.indexOf('/login/') === 0) return 'login';
    if (p.indexOf('/loginb') === 0) return 'loginb';
    if (p.indexOf('/portal/account-center') === 0) return 'account';
    if (p.indexOf('/invoice-business/blue-invoice') === 0) return 'entry';
    if (p.indexOf('/invoice-business') === 0) return 'hall';
    if (p.indexOf('/blue-invoice-makeout/invoice-result') === 0) return 'result';
    if (p.indexOf('/blue-invoice-makeout/invoice-makeout') === 0) return 'form';
    return 'workbench';
  }

  var app = document.getElementById('app');

  function render() {
    removeAllOverlays();
    clear(app);
    var route = currentRoute();
    if (route === 'frame-drawer') return renderDrawerFrame();
    if (route === 'frame-bank') return renderBankFrame();
    if (route !== 'login' && !STATE.logged_in) {
      history.replaceState({}, '', '/login?redirect=' + encodeURIComponent(location.pathname));
      route = 'login';
    }
    if (route === 'login') return renderLogin();
    if (route !== 'result') checkSession();
    if (route === 'loginb') return renderLoginb();
    if (route === 'account') return renderAccount();
    if (route === 'hall') return renderHall();
    if (route === 'entry') return renderEntry();
    if (route === 'form') return renderForm();
    if (route === 'result') return renderResult();
    return renderWorkbench();
  }

  // ---------- shell ----------
  function shell(activeMenu) {
    var entity = STATE.active_entity || '';
    var dropdown = h('div', { class: 'tdesign-demo-dropdown' },
      h('span', { class: 'tdesign-demo-dropdown__text' }, STATE.user_name || '办税员'),
      h('div', { class: 'dropdown-panel' },
        h('div', { class: 'grBtn', onclick: function () { openAccountCentre(); } },
          h('span', { class: 'grBtnTitle' }, '账户中心')),
        h('div', { class: 'grBtn', onclick: logout }, h('span', { class: 'grBtnTitle' }, '退出登录'))));
    var closeTimer = null;
    dropdown.addEventListener('mouseenter', function () {
      clearTimeout(closeTimer);
      dropdown.classList.add('is-open');
    });
    dropdown.addEventListener('mouseleave', function () {
      closeTimer = setTimeout(function () { dropdown.classList.remove('is-open'); }, 400);
    });
    function menu(name, path) {
      return h('span', {
        class: 'menu-item' + (activeMenu === name ? ' active' : ''),
        onclick: function () { navigate(path); }
      }, name);
    }
    return h('div', { class: 'top-header' },
      h('div', { class: 'leftTopItem' }, h('span', { class: 'logo' }),
        h('span', { class: 'title', title: entity }, entity)),
      h('div', { class: 'top-menu' },
        menu('首页', '/portal/workbench'), menu('发票业务', '/invoice-business/'),
        menu('税务数字账户', '/portal/workbench'), menu('我要办税', '/loginb/')),
      dropdown);
  }

  function secondHeader(title, right) {
    return h('div', { class: 'second-level-header' },
      h('div', { class: 'second-level-header__left-title' }, h('span', {}, title)),
      right ? h('div', { class: 'second-level-header__right' }, right) : null);
  }

  function openAccountCentre() {
    try { sessionStorage.setItem(RETURN_KEY, location.pathname); } catch (e) { /* ignore */ }
    navigate('/portal/account-center');
  }

  function logout() {
    post('/tax-api/logout').finally(function () {
      STATE.logged_in = false;
      navigate('/login');
    });
  }

  // ---------- login ----------
  function renderLogin() {
    var params = new URLSearchParams(location.search);
    var redirect = params.get('redirect') || '/portal/workbench';
    if (redirect.indexOf('/') !== 0 || redirect.indexOf('//') === 0) redirect = '/portal/workbench';
    // A scan on the phone logs a logged-out page in: it notices and moves on.
    var scanWatch = STATE.logged_in ? null : setInterval(function () {
      if (currentRoute() !== 'login') { clearInterval(scanWatch); return; }
      fetch('/tax-api/state', { cache: 'no-store' }).then(function (res) { return res.json(); }).then(function (s) {
        if (!s || !s.logged_in || currentRoute() !== 'login') return;
        clearInterval(scanWatch);
        STATE.logged_in = true;
        navigate(redirect);
      }).catch(function () { /* asks again */ });
    }, 500);
    append(app, h('div', { class: 'login-box' },
      h('h2', {}, '数字化电子发票服务平台'),
      h('div', {}, '请使用税务APP扫描二维码登录'),
      h('img', { class: 'login-qr', src: '/static/qr.svg', alt: '登录二维码' }),
      h('button', {
        class: 't-button t-button--theme-primary login-scan',
        onclick: function () {
          post('/tax-api/login').then(function () {
            STATE.logged_in = true;
            navigate(redirect);
          });
        }
      }, '模拟扫码登录')));
  }

  // ---------- workbench, landing, account centre ----------
  function renderWorkbench() {
    append(app, shell('首页'), h('div', { class: 'page-body' },
      h('div', { class: 'card' }, h('div', { class: 'section-title' }, '我的待办'),
        h('div', {}, '暂无待办事项')),
      h('div', { class: 'bench-grid' },
        h('div', { class: 'bench-tile' }, h('b', {}, '本月开票'), h('div', {}, '数据每日更新')),
        h('div', { class: 'bench-tile' }, h('b', {}, '授信额度'), h('div', {}, '剩余额度充足')),
        h('div', { class: 'bench-tile' }, h('b', {}, '消息通知'), h('div', {}, '暂无新消息')))));
  }

  function renderLoginb() {
    append(app, shell('我要办税'), h('div', { class: 'page-body' },
      h('div', { class: 'card' }, h('div', { class: 'section-title' }, '欢迎使用数字化电子发票服务平台'),
        h('div', {}, '当前登录身份：' + (STATE.active_entity || ''))),
      h('div', { class: 'card' }, h('div', { class: 'section-title' }, '常用功能'),
        h('a', { class: 'shortcut', onclick: function () { navigate('/invoice-business/blue-invoice'); } }, '蓝字发票开具'),
        h('a', { class: 'shortcut', onclick: function () { navigate('/invoice-business/'); } }, '发票查询统计'))));
  }

  function renderAccount() {
    var main = h('div', { class: 'account-main' });
    function showBasic() {
      clear(main);
      append(main, h('div', { class: 'section-title' }, '基本信息'),
        h('div', {}, '用户名：' + (STATE.user_name || '')),
        h('div', {}, '当前身份：' + (STATE.active_entity || '')));
    }
    function showSwitch() {
      clear(main);
      var rows = (STATE.entities || []).map(function (ent) {
        var current = ent.name === STATE.active_entity;
        return h('tr', { class: 'el-table__row' },
          h('td', {}, ent.name), h('td', {}, ent.tax_id || ''), h('td', {}, '开票员'),
          h('td', {}, current ? h('span', { class: 'current-identity' }, '当前身份')
            : h('button', { class: 'el-button el-button--text', onclick: function () { confirmSwitch(ent.name); } },
              h('span', {}, '切换'))));
      });
      append(main, h('div', { class: 'section-title' }, '可切换的企业'),
        h('table', { class: 'el-table' },
          h('thead', {}, h('tr', {}, h('th', {}, '企业名称'), h('th', {}, '纳税人识别号'), h('th', {}, '身份'),
            h('th', {}, '操作'))),
          h('tbody', {}, rows)));
    }
    function confirmSwitch(name) {
      var box = addOverlay(h('div', { class: 'el-message-box__wrapper' },
        h('div', { class: 'el-message-box' },
          h('div', { class: 'el-message-box__title' }, '提示'),
          h('div', { class: 'el-message-box__content' }, '确定要切换到“' + name + '”吗？'),
          h('div', { class: 'el-message-box__btns' },
            h('button', { class: 'el-button el-button--default', onclick: function () { removeOverlay(box); } },
              h('span', {}, '取消')),
            h('button', {
              class: 'el-button el-button--primary',
              onclick: function () {
                removeOverlay(box);
                STATE.active_entity = name;
                post('/tax-api/switch-entity', { name: name });
                var back = '/portal/workbench';
                try { back = sessionStorage.getItem(RETURN_KEY) || back; } catch (e) { /* ignore */ }
                if (back.indexOf('/portal/account-center') === 0) back = '/portal/workbench';
                navigate(back);
              }
            }, h('span', {}, '确定'))))));
    }
    var items = [['基本信息', showBasic], ['身份切换', showSwitch], ['安全设置', showBasic]];
    var menuNodes = items.map(function (item) {
      return h('div', {
        class: 'account-menu__item',
        onclick: function (ev) {
          menuNodes.forEach(function (n) { n.classList.remove('active'); });
          ev.currentTarget.classList.add('active');
          item[1]();
        }
      }, item[0]);
    });
    append(app, shell(''), secondHeader('账户中心'),
      h('div', { class: 'page-body' }, h('div', { class: 'account-layout' },
        h('div', { class: 'account-menu' }, menuNodes), main)));
    showBasic();
  }

  // ---------- business hall and blue-invoice entry ----------
  function renderHall() {
    function tile(name, desc, action) {
      var nameNode = (name === '蓝字发票开具' && sw('entry_split'))
        ? h('div', { class: 'app_name' }, h('span', {}, '蓝字'), h('span', {}, '发票'), h('span', {}, '开具'))
        : h('div', { class: 'app_name__bold' }, name);
      return h('div', { class: 'app-item', onclick: action }, h('div', { class: 'app_icon' }), nameNode,
        h('div', { class: 'app_desc' }, desc));
    }
    append(app, shell('发票业务'), secondHeader('发票业务'), h('div', { class: 'page-body' },
      h('div', { class: 'app-grid' },
        tile('蓝字发票开具', '开具数电发票（普通发票、专用发票）', function () { navigate('/invoice-business/blue-invoice'); }),
        tile('红字发票开具', '对已开具发票进行红冲', function () { toast('演示环境未开放红字发票', 'info'); }),
        tile('发票查询统计', '查询已开具的发票', function () { toast('演示环境未开放查询', 'info'); }),
        tile('税务数字账户', '发票归集与用途确认', function () { toast('演示环境未开放', 'info'); }))));
  }

  function renderEntry() {
    append(app, shell('发票业务'), secondHeader('发票业务'), h('div', { class: 'page-body' },
      h('div', { class: 'card makeout-card' },
        h('div', { class: 'makeout-card__title' }, '蓝字发票开具'),
        h('div', {}, '可开具数电发票（普通发票）和数电发票（增值税专用发票）。'),
        h('div', { style: 'margin-top:16px' },
          h('button', { class: 't-button t-button--theme-primary', onclick: openTicketDialog }, h('span', {}, '立即开票'))))));
  }

  var TICKET_TYPES = ['增值税专用发票', '普通发票'];

  function selectPopup(anchor, doc, selected, onPick) {
    var rect = anchor.getBoundingClientRect();
    var list = doc.createElement('ul');
    list.className = 't-select__list';
    var popup = doc.createElement('div');
    popup.className = 't-popup t-select__dropdown';
    popup.style.left = rect.left + 'px';
    popup.style.top = (rect.bottom + 2) + 'px';
    popup.style.width = Math.max(rect.width, 160) + 'px';
    var options = TICKET_TYPES.map(function (type) {
      var li = doc.createElement('li');
      li.className = 't-select-option' + (type === selected ? ' t-is-selected' : '');
      li.setAttribute('role', 'option');
      li.textContent = type;
      li.addEventListener('click', function () { onPick(type); });
      list.appendChild(li);
      return li;
    });
    popup.appendChild(list);
    doc.body.appendChild(popup);
    return { node: popup, options: options };
  }

  function openTicketDialog() {
    var popup = null, highlight = -1;
    var input = h('input', { class: 't-input__inner', placeholder: '请选择', readonly: true });
    function openPopup() {
      if (popup) return;
      popup = selectPopup(input, document, input.value, function (type) { choose(type); });
    }
    function closePopup() {
      if (popup && popup.node.parentNode) popup.node.parentNode.removeChild(popup.node);
      popup = null;
      highlight = -1;
    }
    function choose(type) {
      input.value = type;
      closePopup();
    }
    input.addEventListener('mousedown', openPopup);
    input.addEventListener('click', openPopup);
    input.addEventListener('keydown', function (ev) {
      var key = ev.key || '';
      if (key === 'ArrowDown' || ev.keyCode === 40) {
        openPopup();
        highlight = Math.min(highlight + 1, TICKET_TYPES.length - 1);
      } else if (key === 'ArrowUp' || ev.keyCode === 38) {
        openPopup();
        highlight = Math.max(highlight - 1, 0);
      } else if (key === 'Enter' || ev.keyCode === 13) {
        if (popup && highlight >= 0) choose(TICKET_TYPES[highlight]);
        return;
      } else if (key === 'Escape') {
        closePopup();
        return;
      } else {
        return;
      }
      if (sw('dialog_keyboard_off')) return;
      popup.options.forEach(function (li, i) { li.classList.toggle('t-is-highlighted', i === highlight); });
    });
    if (sw('dialog_keyboard_off')) {
      // The site's select ignores the keyboard entirely in this mode.
      input.addEventListener('keydown', function (ev) { ev.stopImmediatePropagation(); }, true);
    }
    var ctx = addOverlay(h('div', { class: 't-dialog__ctx t-dialog__ctx--fixed ticket-type-dialog' },
      h('div', { class: 't-dialog__mask' }),
      h('div', { class: 't-dialog__wrap' }, h('div', { class: 't-dialog t-dialog--default' },
        h('div', { class: 't-dialog__header' }, '选择票类'),
        h('div', { class: 't-dialog__body' },
          h('div', { class: 't-form__label' }, '发票票种'),
          h('div', { class: 't-select' }, h('div', { class: 't-input' }, input,
            h('span', { class: 't-input__suffix', onmousedown: openPopup }, '▾')))),
        h('div', { class: 't-dialog__footer' },
          h('button', { class: 't-button', onclick: function () { closePopup(); removeOverlay(ctx); } }, '取消'),
          h('button', {
            class: 't-button t-button--theme-primary',
            onclick: function () {
              var chosen = input.value;
              closePopup();
              removeOverlay(ctx);
              openForm(TICKET_TYPES.indexOf(chosen) >= 0 ? chosen : '');
            }
          }, '确定'))))));
  }

  // ---------- the blue-invoice form ----------
  var formCtx = null;  // the form shown now: its inputs and flags

  function openForm(ticketType) {
    sessionStorage.setItem('taxsite.formTicket', ticketType || '');
    navigate('/blue-invoice-makeout/invoice-makeout');
  }

  function formRow(label, control) {
    return h('div', { class: 'form-row' }, h('div', { class: 'form-label' }, label),
      h('div', { class: 'form-ctrl' }, control));
  }
  function textInput(placeholder, extraClass, attrs) {
    var props = Object.assign({ class: 't-input__inner blueinvoice-input' + (extraClass ? ' ' + extraClass : ''),
      placeholder: placeholder }, attrs || {});
    return h('input', props);
  }

  function renderForm() {
    var ticketType = sessionStorage.getItem('taxsite.formTicket') || '';
    sessionStorage.removeItem('taxsite.formTicket');
    var entity = findEntity(STATE.active_entity);
    var f = formCtx = { ticketType: ticketType, issuing: false, covered: false };

    f.buyerName = textInput('请输入', 'buyer-name');
    f.buyerTaxWrap = h('div', { class: 't-input', maxlength: '20' },
      f.buyerTaxId = textInput('请输入统一社会信用代码/纳税人识别号', 'buyer-tax-id'));
    f.buyerAddr = textInput('请输入购方地址', 'buyer-addr');
    f.buyerPhone = textInput('请输入购方电话', 'buyer-phone');
    f.buyerBank = textInput('请输入购方开户银行', 'buyer-bank');
    f.buyerAccount = textInput('请输入购方银行账号', 'buyer-account');
    f.sellerBank = textInput('请输入销方开户银行', 'seller-bank');
    f.sellerAccount = textInput('请输入销方银行账号', 'seller-account');
    f.buyerName.addEventListener('blur', function () {
      var book = STATE.buyer_book || {};
      var name = f.buyerName.value.trim();
      if (sw('autofill_tax_id') && book[name] && !f.buyerTaxId.value) f.buyerTaxId.value = book[name];
    });

    f.rows = [];
    f.totalText = h('span', { class: 'total-small' }, '¥0.00');
    f.rowExtra = h('div', { class: 't-input__extra detail-extra' });
    f.tbody = h('tbody', {});
    var table = h('table', { class: 'detail-table' },
      h('colgroup', {}, h('col', { class: 'c-check' }), h('col', { class: 'c-no' }), h('col', { class: 'c-name' }),
        h('col'), h('col'), h('col'), h('col'), h('col'), h('col'), h('col'), h('col', { class: 'c-op' })),
      h('thead', {}, h('tr', { class: 'detail-head' },
        h('th', {}, h('input', { type: 'checkbox', class: 't-checkbox__former' })),
        h('th', {}, '序号'), h('th', {}, '项目名称'), h('th', {}, '规格型号'), h('th', {}, '单位'),
        h('th', {}, '数量'), h('th', {}, '单价（含税）'), h('th', {}, '金额（含税）'), h('th', {}, '税率/征收率'),
        h('th', {}, '税额'), h('th', {}, '操作'))),
      f.tbody);
    addDetailRow(f);
    var toolbar = h('div', { class: 'detail-toolbar' },
      h('button', { class: 't-button t-button--variant-outline add-row', type: 'button', onclick: function () {
        addDetailRow(f);
      } }, '增行'),
      h('button', { class: 't-button t-button--variant-outline delete-rows', type: 'button', onclick: function () {
        f.rows.filter(function (r) { return r.check.checked; }).forEach(function (r) { deleteDetailRow(f, r); });
      } }, '删行'));

    var footer = h('div', { class: 'hide-side-layout__container-footer' },
      h('button', { class: 't-button', onclick: previewInvoice }, '预览发票'),
      h('button', { class: 't-button t-button--theme-primary submit-button', onclick: submitInvoice }, '发票开具'));
    f.confirmHost = sw('confirm_wrapper') === false ? null : h('div', { class: 'invoice-makeout-confirm-dialog' });

    append(app, shell('发票业务'),
      secondHeader('蓝字发票开具', ticketType ? '票种：' + ticketType : ''),
      h('div', { class: 'page-body hide-side-layout__container' },
        h('div', { class: 'card' },
          h('div', { class: 'invoice-head' }, h('div', { class: 'invoice-title' }, '电子发票（' + (ticketType || '普通发票') + '）')),
          h('div', { class: 'section-title' }, '开票信息'),
          h('div', { class: 'parties' },
            h('div', { class: 'party buyer-party' }, h('div', { class: 'party-title' }, '购买方信息'),
              h('form', { class: 'form-list-wrap__form', onsubmit: function (e) { e.preventDefault(); } },
                formRow('名称', [f.buyerName, f.buyerNameExtra = h('div', { class: 't-input__extra' })]),
                formRow('统一社会信用代码/纳税人识别号', f.buyerTaxWrap),
                formRow('购方地址', f.buyerAddr), formRow('购方电话', f.buyerPhone),
                formRow('购方开户银行', f.buyerBank), formRow('银行账号', f.buyerAccount))),
            h('div', { class: 'party seller-party' }, h('div', { class: 'party-title' }, '销售方信息'),
              h('form', { class: 'form-list-wrap__form', onsubmit: function (e) { e.preventDefault(); } },
                formRow('名称', h('input', { class: 'seller-name', readonly: true, value: entity.name || '' })),
                formRow('统一社会信用代码/纳税人识别号', h('input', { class: 'seller-tax-id', readonly: true, value: entity.tax_id || '' })),
                formRow('销方开户银行', f.sellerBank), formRow('银行账号', f.sellerAccount))))),
        sw('tall_form') ? h('div', { class: 'card tall-notes' }, h('div', { class: 'section-title' }, '特定业务说明'),
          h('div', { class: 'tall-notes__body' }, '本页所列特定业务信息仅供参考。')) : null,
        h('div', { class: 'card' },
          h('div', { class: 'section-title' }, '项目信息'),
          toolbar,
          h('div', { class: 'detail-wrap' }, table, f.rowExtra,
            h('div', { class: 'total-row' }, h('span', {}, '价税合计（大写）'), h('span', {}, '（小写）', f.totalText))),
          h('div', { class: 'remark-block' }, h('div', { class: 'section-title' }, '备注'),
            f.remark = h('textarea', { class: 'remark' })))),
      footer, f.confirmHost);

    var needDrawer = !ticketType || sw('drawer_always');
    if (needDrawer) {
      var delay = parseInt(sw('drawer_delay_ms') || 0, 10);
      var show = function () { if (formCtx === f) openTicketDrawer(f); };
      if (delay > 0) setTimeout(show, delay); else show();
    } else {
      maybeBankPrompt(f);
    }
  }

  function findEntity(name) {
    var list = STATE.entities || [];
    for (var i = 0; i < list.length; i++) if (list[i].name === name) return list[i];
    return { name: name || '', tax_id: '' };
  }

  // Project-name cell: typing shows the tax-classified suggestions.
  function suggestionsFor(text) {
    var t = String(text || '').replace(/\u3000/g, ' ').trim();
    if (!t) return [];
    var byName = [], byAlias = [];
    (STATE.catalog || []).forEach(function (item) {
      if (item.name.indexOf(t) >= 0) byName.push(item);
      else if ((item.aliases || []).some(function (a) { return a.indexOf(t) >= 0 || t.indexOf(a) >= 0; })) byAlias.push(item);
    });
    return byName.concat(byAlias).slice(0, 8);
  }

  // One detail row: its cells carry the row index in their classes, as the site names them.
  function addDetailRow(f) {
    function cell(readonly) {
      return h('input', { class: 'blueinvoice-input', readonly: readonly ? true : null, autocomplete: 'off' });
    }
    var r = { picked: null, rate: '' };
    r.check = h('input', { type: 'checkbox', class: 't-checkbox__former' });
    r.no = h('td', { class: 'row-no' });
    r.project = cell();
    r.spec = cell();
    r.unit = cell();
    r.quantity = cell();
    r.price = cell();
    r.amount = cell(true);
    r.taxRate = cell(true);
    r.taxAmount = cell(true);
    r.tr = h('tr', { class: 'detail-row' }, h('td', {}, r.check), r.no,
      h('td', {}, r.project), h('td', {}, r.spec), h('td', {}, r.unit), h('td', {}, r.quantity),
      h('td', {}, r.price), h('td', {}, r.amount), h('td', {}, r.taxRate), h('td', {}, r.taxAmount),
      h('td', {}, h('span', { class: 'row-op', onclick: function () { deleteDetailRow(f, r); } }, '删除')));
    f.rows.push(r);
    f.tbody.appendChild(r.tr);
    wireProjectCell(f, r);
    wireAmounts(f, r);
    numberRows(f);
    return r;
  }

  // Deleting the only row empties it instead: the form always keeps one.
  function deleteDetailRow(f, r) {
    if (r.hideSuggestions) r.hideSuggestions();
    if (f.rows.length <= 1) {
      [r.project, r.spec, r.unit, r.quantity, r.price, r.amount, r.taxRate, r.taxAmount].forEach(function (c) {
        c.value = '';
      });
      r.picked = null;
      r.rate = '';
      r.check.checked = false;
    } else {
      f.rows = f.rows.filter(function (x) { return x !== r; });
      if (r.tr.parentNode) r.tr.parentNode.removeChild(r.tr);
    }
    numberRows(f);
    recompute(f);
  }

  var CELL_CLASSES = ['hwhyslwfwmc_', 'ggxh_', 'dw_', 'sl_', 'dj_', 'je_', 'slv_', 'se_'];
  function numberRows(f) {
    f.rows.forEach(function (r, i) {
      r.no.textContent = String(i + 1);
      [r.project, r.spec, r.unit, r.quantity, r.price, r.amount, r.taxRate, r.taxAmount].forEach(function (c, k) {
        c.className = 'blueinvoice-input ' + CELL_CLASSES[k] + i;
      });
    });
  }

  function wireProjectCell(f, r) {
    var list = null, cover = null, pending = null;
    function hide() {
      if (list) removeOverlay(list);
      if (cover) removeOverlay(cover);
      list = cover = null;
    }
    r.hideSuggestions = hide;
    function show() {
      hide();
      if (!STATE.logged_in || formCtx !== f || document.activeElement !== r.project) return;
      var items = suggestionsFor(r.project.value);
      list = h('div', { class: 'auto-complete__list' });
      list.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
      if (!items.length) append(list, h('div', { class: 'auto-complete__empty' }, '无匹配的项目'));
      items.forEach(function (item) {
        append(list, h('div', {
          class: 'auto-complete__item',
          onclick: function () { pick(item); }
        }, item.name));
      });
      addOverlay(list);
      var rect = r.project.getBoundingClientRect();
      var height = list.offsetHeight;
      var bottomLimit = (window.innerHeight || 800) - 64;
      list.style.left = rect.left + 'px';
      list.style.top = (rect.bottom + height + 2 <= bottomLimit ? rect.bottom + 2 : Math.max(0, rect.top - height - 2)) + 'px';
      if (sw('suggest_covered') && !f.covered && items.length) {
        f.covered = true;
        var box = list.getBoundingClientRect();
        cover = addOverlay(h('div', {
          class: 'suggest-cover',
          style: 'left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px'
        }, '温馨提示：请核对商品和服务税收分类编码'));
        cover.addEventListener('mousedown', function (ev) {
          ev.preventDefault();
          ev.stopPropagation();
          removeOverlay(cover);
          cover = null;
        });
      }
    }
    function pick(item) {
      r.project.value = item.name;
      r.picked = item.name;
      r.rate = item.rate || '';
      r.taxRate.value = r.rate;
      hide();
      recompute(f);
    }
    r.project.addEventListener('input', function () {
      if (sw('session_expire_mid_form')) { expireSession('session_expire_mid_form'); hide(); return; }
      r.picked = null;
      clearTimeout(pending);
      var delay = parseInt(sw('suggest_delay_ms') || 0, 10);
      if (delay > 0) { hide(); pending = setTimeout(show, delay); } else show();
    });
    r.project.addEventListener('focus', function () { if (r.project.value && !r.picked) show(); });
    r.project.addEventListener('blur', function () {
      clearTimeout(pending);
      setTimeout(function () { if (document.activeElement !== r.project) hide(); }, 150);
    });
    r.project.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') hide(); });
  }

  // Each row's amount and tax, and the total of all rows, in exact decimals.
  function recompute(f) {
    var total = 0n;
    f.rows.forEach(function (r) {
      var line = computeLine(r.quantity.value, r.price.value, r.rate);
      r.amount.value = line ? line.amount : '';
      r.taxAmount.value = line ? line.tax : '';
      if (line) total += parseDec(line.amount).v;
    });
    f.totalText.textContent = '¥' + centsText(total);
  }

  function wireAmounts(f, r) {
    // "unit_prefill": the site once replaces the first unit entered with its own default unit.
    r.unit.addEventListener('change', function () {
      if (sw('unit_prefill') && !f.unitCorrected) {
        f.unitCorrected = true;
        r.unit.value = String(sw('unit_prefill'));
      }
    });
    [r.quantity, r.price].forEach(function (input) {
      input.addEventListener('blur', function () {
        recompute(f);
        if (input === r.price && sw('validation_message') && !f.validationShown) {
          f.validationShown = toast(String(sw('validation_message')), 'warning', 0);
        }
      });
      input.addEventListener('change', function () { recompute(f); });
    });
  }

  // ---------- ticket-type drawer ----------
  function drawerNode(doc, initial, onConfirm) {
    function el(tag, cls, text) {
      var n = doc.createElement(tag);
      if (cls) n.className = cls;
      if (text) n.textContent = text;
      return n;
    }
    var root = el('div', 't-drawer t-drawer--right t-drawer--open ticket-drawer');
    var mask = el('div', 't-drawer__mask');
    var wrapper = el('div', 't-drawer__content-wrapper t-drawer__content-wrapper--right');
    var header = el('div', 't-drawer__header', '选择开具信息');
    var body = el('div', 't-drawer__body');
    var form = el('form', 't-form');
    var item = el('div', 't-form__item t-form-item__fppzDm');
    var label = el('div', 't-form__label', '选择票类');
    var controls = el('div', 't-form__controls');
    var selectWrap = el('div', 't-select__wrap');
    var selectInput = el('div', 't-select-input');
    var inputWrap = el('div', 't-input__wrap');
    var tinput = el('div', 't-input');
    var input = el('input', 't-input__inner');
    input.placeholder = '请选择';
    input.readOnly = true;
    input.value = initial || '';
    var suffix = el('span', 't-input__suffix');
    var icon = el('span', 't-input__suffix-icon', '▾');
    var status = el('div', 't-form__status');
    suffix.appendChild(icon);
    tinput.appendChild(input);
    tinput.appendChild(suffix);
    inputWrap.appendChild(tinput);
    selectInput.appendChild(inputWrap);
    selectWrap.appendChild(selectInput);
    controls.appendChild(selectWrap);
    item.appendChild(label);
    item.appendChild(controls);
    item.appendChild(status);
    var item2 = el('div', 't-form__item t-form-item__tdys');
    item2.appendChild(el('div', 't-form__label', '特定业务'));
    item2.appendChild(el('div', 'drawer-note', '不涉及'));
    form.appendChild(item);
    form.appendChild(item2);
    form.addEventListener('submit', function (e) { e.preventDefault(); });
    body.appendChild(form);
    var footer = el('div', 't-drawer__footer');
    var cancel = el('button', 't-button', '取消');
    var ok = el('button', 't-button t-button--theme-primary', '确定');
    cancel.type = 'button';
    ok.type = 'button';
    footer.appendChild(cancel);
    footer.appendChild(ok);
    wrapper.appendChild(header);
    wrapper.appendChild(body);
    wrapper.appendChild(footer);
    root.appendChild(mask);
    root.appendChild(wrapper);

    var popup = null;
    function open() {
      if (popup) return;
      popup = selectPopup(input, doc, input.value, function (type) {
        input.value = type;
        status.textContent = '';
        close();
      });
    }
    function close() {
      if (popup && popup.node.parentNode) popup.node.parentNode.removeChild(popup.node);
      popup = null;
    }
    [input, suffix, tinput].forEach(function (n) { n.addEventListener('mousedown', open); });
    var done = false;
    ok.addEventListener('click', function () {
      if (done) return;
      if (TICKET_TYPES.indexOf(input.value) < 0) { status.textContent = '请选择票类'; return; }
      done = true;
      close();
      root.classList.remove('t-drawer--open');
      onConfirm(input.value);
    });
    cancel.addEventListener('click', function () { close(); });
    return root;
  }

  function openTicketDrawer(f) {
    var initial = sw('drawer_ordinary') ? '普通发票' : '';
    var chosen = function (type) {
      if (formCtx !== f) return;
      f.ticketType = type;
      maybeBankPrompt(f);
    };
    if (sw('frames')) {
      var frame = addOverlay(h('iframe', {
        class: 'frame-overlay drawer-frame',
        src: '/frames/ticket-drawer?value=' + encodeURIComponent(initial)
      }));
      window.__taxsite.ticketChosen = function (type) {
        setTimeout(function () { removeOverlay(frame); chosen(type); }, 300);
      };
      return;
    }
    var node = drawerNode(document, initial, function (type) {
      setTimeout(function () { removeOverlay(node); }, 200);
      chosen(type);
    });
    addOverlay(node);
  }

  function renderDrawerFrame() {
    document.body.className = 'frame-doc';
    var initial = new URLSearchParams(location.search).get('value') || '';
    document.body.appendChild(drawerNode(document, initial, function (type) {
      if (window.parent && window.parent.__taxsite) window.parent.__taxsite.ticketChosen(type);
    }));
  }

  // ---------- missing bank account prompt ----------
  function bankPromptNode(doc, onDone) {
    function el(tag, cls, text) {
      var n = doc.createElement(tag);
      if (cls) n.className = cls;
      if (text) n.textContent = text;
      return n;
    }
    var ctx = el('div', 'stopPrompDialog t-dialog__ctx t-dialog__ctx--fixed');
    var wrap = el('div', 't-dialog__wrap');
    var dialog = el('div', 't-dialog');
    var label = el('label', 'stopPromp t-checkbox');
    var box = el('input', 't-checkbox__former');
    box.type = 'checkbox';
    label.appendChild(box);
    label.appendChild(el('span', 't-checkbox__input'));
    label.appendChild(el('span', 't-checkbox__label', '本周不再提示'));
    // One user click is one mouse-up; click events only stop the native toggle,
    // which scripted clicks would otherwise fire twice.
    // "bank_prompt_native": a plain native checkbox, ticked by the browser's own
    // label activation (a script's click() plus a click event toggles it twice).
    if (!sw('bank_prompt_native')) {
      label.addEventListener('click', function (ev) { ev.preventDefault(); });
      label.addEventListener('mouseup', function () {
        box.checked = !box.checked;
        label.classList.toggle('t-is-checked', box.checked);
      });
    }
    var button = el('button', 't-button t-button--theme-primary', '我知道了');
    button.type = 'button';
    var done = false;
    button.addEventListener('click', function () {
      if (done) return;
      done = true;
      onDone(box.checked);
    });
    var footer = el('div', 't-dialog__footer');
    footer.appendChild(label);
    footer.appendChild(button);
    dialog.appendChild(el('div', 't-dialog__header', '提示'));
    dialog.appendChild(el('div', 't-dialog__body', '未查询到您的银行账户账号信息，如需在发票上展示银行账号，请在开票时手工填写。'));
    dialog.appendChild(footer);
    wrap.appendChild(dialog);
    ctx.appendChild(el('div', 't-dialog__mask'));
    ctx.appendChild(wrap);
    return ctx;
  }

  function maybeBankPrompt(f) {
    if (!sw('bank_prompt') || STATE.bank_prompt_snoozed) return;
    var finish = function (ticked) {
      if (ticked) {
        STATE.bank_prompt_snoozed = true;
        post('/tax-api/bank-prompt/snooze');
      }
    };
    if (sw('frames')) {
      var frame = addOverlay(h('iframe', { class: 'frame-overlay bank-frame', src: '/frames/bank-prompt' }));
      window.__taxsite.bankPromptDone = function (ticked) {
        setTimeout(function () { removeOverlay(frame); finish(ticked); }, 300);
      };
      return;
    }
    var node = addOverlay(bankPromptNode(document, function (ticked) { removeOverlay(node); finish(ticked); }));
  }

  function renderBankFrame() {
    document.body.className = 'frame-doc';
    document.body.appendChild(bankPromptNode(document, function (ticked) {
      if (window.parent && window.parent.__taxsite) window.parent.__taxsite.bankPromptDone(ticked);
    }));
  }

  // ---------- preview, submit, confirm prompt ----------
  function collect(f) {
    return {
      ticket_type: f.ticketType,
      buyer_name: f.buyerName.value.trim(),
      buyer_tax_id: f.buyerTaxId.value.trim(),
      buyer_address: f.buyerAddr.value.trim(),
      buyer_phone: f.buyerPhone.value.trim(),
      buyer_bank_name: f.buyerBank.value.trim(),
      buyer_bank_account: f.buyerAccount.value.trim(),
      seller_bank_name: f.sellerBank.value.trim(),
      seller_bank_account: f.sellerAccount.value.trim(),
      lines: f.rows.map(function (r) {
        return {
          project_name: r.project.value.trim(),
          spec: r.spec.value.trim(),
          unit: r.unit.value.trim(),
          quantity: r.quantity.value.trim(),
          unit_price: r.price.value.trim(),
          amount: r.amount.value.trim(),
          tax_rate: r.taxRate.value.trim(),
          tax_amount: r.taxAmount.value.trim()
        };
      }),
      amount: f.totalText.textContent.replace('¥', ''),
      remark: f.remark.value
    };
  }

  function previewInvoice() {
    var f = formCtx;
    if (!f) return;
    var data = collect(f);
    var box = addOverlay(h('div', { class: 't-dialog__ctx t-dialog__ctx--fixed preview-dialog' },
      h('div', { class: 't-dialog__mask' }),
      h('div', { class: 't-dialog__wrap' }, h('div', { class: 't-dialog' },
        h('div', { class: 't-dialog__header' }, '发票预览'),
        h('div', { class: 't-dialog__body preview-box' },
          '购买方：' + data.buyer_name + '\n项目：' + data.lines.map(function (l) { return l.project_name; }).join('、') +
          '\n价税合计：' + data.amount),
        h('div', { class: 't-dialog__footer' },
          h('button', { class: 't-button', onclick: function () { removeOverlay(box); } }, '关闭'))))));
  }

  function validateForm(f, data) {
    var problems = [];
    f.buyerNameExtra.textContent = '';
    f.rowExtra.textContent = '';
    if (!f.ticketType) problems.push('请先选择票类');
    if (!data.buyer_name) { f.buyerNameExtra.textContent = '请输入购买方名称'; problems.push('请输入购买方名称'); }
    var several = data.lines.length > 1;
    data.lines.forEach(function (line, i) {
      var at = several ? '第' + (i + 1) + '行：' : '';
      if (!line.project_name || f.rows[i].picked !== line.project_name) problems.push(at + '请从候选列表中选择项目名称');
      if (!parseDec(line.quantity)) problems.push(at + '数量格式不正确');
      if (!parseDec(line.unit_price)) problems.push(at + '单价格式不正确');
    });
    if (problems.length) f.rowExtra.textContent = problems.join('；');
    return problems;
  }

  function submitInvoice() {
    var f = formCtx;
    if (!f || f.issuing) return;
    if (sw('submit_ignored')) return;  // a site that silently swallows the click
    recompute(f);
    var data = collect(f);
    var problems = validateForm(f, data);
    if (problems.length) { toast(problems[0], 'error'); return; }
    var text = sw('confirm_prompt');
    if (text) { showConfirmPrompt(f, String(text), data); return; }
    issue(f, data);
  }

  function showConfirmPrompt(f, text, data) {
    var dialog = h('div', { class: 't-dialog__ctx t-dialog__ctx--fixed' },
      h('div', { class: 't-dialog__mask' }),
      h('div', { class: 't-dialog__wrap' }, h('div', { class: 't-dialog' },
        h('div', { class: 't-dialog__header' }, '提示'),
        h('div', { class: 't-dialog__body' }, text),
        h('div', { class: 't-dialog__footer' },
          h('button', { class: 't-button t-dialog__cancel', onclick: function () { closeIt(); } }, '取消'),
          h('button', {
            class: 't-button t-button--theme-primary t-dialog__confirm',
            onclick: function () { closeIt(); issue(f, data); }
          }, '确定')))));
    function closeIt() {
      if (f.confirmHost) clear(f.confirmHost); else removeOverlay(dialog);
    }
    if (f.confirmHost) f.confirmHost.appendChild(dialog); else addOverlay(dialog);
  }

  function issue(f, data) {
    if (f.issuing) return;
    f.issuing = true;
    post('/tax-api/invoices', data).then(function (invoice) {
      f.issuing = false;
      if (formCtx !== f) return;
      sessionStorage.setItem(RESULT_KEY, JSON.stringify(invoice));
      var book = STATE.buyer_book || (STATE.buyer_book = {});
      if (invoice.buyer_name && invoice.buyer_tax_id) book[invoice.buyer_name] = invoice.buyer_tax_id;
      navigate('/blue-invoice-makeout/invoice-result');
    }).catch(function (err) {
      f.issuing = false;
      toast('开具失败：' + err.message, 'error');
    });
  }

  // ---------- success page ----------
  function renderResult() {
    var invoice = null;
    try { invoice = JSON.parse(sessionStorage.getItem(RESULT_KEY) || 'null'); } catch (e) { invoice = null; }
    if (!invoice) {
      append(app, shell('发票业务'), secondHeader('开具结果'), h('div', { class: 'page-body' },
        h('div', { class: 'card' }, '没有可显示的开具结果'),
        h('button', { class: 't-button t-button--theme-primary', onclick: function () { openForm(''); } }, '继续开票')));
      return;
    }
    function row(label, value, cls) {
      return h('div', { class: 'result-row' }, h('span', { class: 'result-label' }, label),
        h('span', { class: 'result-value ' + (cls || '') }, value));
    }
    function download() {
      if (!STATE.logged_in) { showSessionExpired(); return; }
      var mode = String(sw('download') || 'normal');
      if (mode === 'none') return;
      var base = '/tax-api/invoices/' + encodeURIComponent(invoice.invoice_number) + '/pdf';
      var urls = mode === 'double' ? [base, base + '?copy=1'] : [base];
      urls.forEach(function (url) {
        var a = h('a', { href: url, download: '' });
        document.body.appendChild(a);
        a.click();
        a.remove();
      });
      // "after_download": the site ends the login once it served the PDF.
      if (sw('session_expire_on_result') === 'after_download') {
        switches.session_expire_on_result = '';
        setTimeout(checkSession, 500);
      }
    }
    append(app, shell('发票业务'), secondHeader('开具结果'), h('div', { class: 'page-body' },
      h('div', { class: 'card result-card' },
        h('div', { class: 'result-title' }, '发票开具成功'),
        row('数电发票号码：', invoice.invoice_number, 'invoice-number'),
        row('购方名称：', invoice.buyer_name, 'buyer-name'),
        row('价税合计：', '¥' + invoice.amount),
        row('开票日期：', invoice.issued_at || ''),
        h('div', { class: 'result-actions' },
          sw('result_no_download') ? null : h('button', { class: 't-button', onclick: download }, '发票下载PDF'),
          h('button', { class: 't-button', onclick: function () { toast('演示环境未提供OFD版式', 'info'); } }, '发票下载OFD'),
          h('button', { class: 't-button t-button--theme-primary', onclick: function () { openForm(''); } }, '继续开票')))));
    if (sw('session_expire_on_result') === 'before_download') expireSession('session_expire_on_result');
  }

  // Every click, input and key press the page receives, for tests that check
  // that a stopped run no longer acts on the page.
  // The page keeps its own list (window.__taxsiteActions) and reports each
  // entry to the site, so a test can react the moment an action arrives.
  var actions = [];
  if (sw('trace_actions')) {
    ['click', 'input', 'keydown'].forEach(function (type) {
      document.addEventListener(type, function (ev) {
        var t = ev.target || {};
        var holder = t.getAttribute && t.getAttribute('placeholder');
        var entry = { type: type, target: (t.tagName || '') + (holder ? '[' + holder + ']' : '') };
        actions.push(entry);
        post('/tax-api/trace', entry).catch(function () {});
      }, true);
    });
  }
  window.__taxsiteActions = actions;

  window.__taxsite = { navigate: navigate, switches: switches };
  render();
})();
