// Shared page-side helpers, placed in front of every step script. They follow
// the visibility, text and click conventions the tax-site steps rely on.
const H = {};
H.viewportHeight = () =>
  window.innerHeight || (document.documentElement && document.documentElement.clientHeight) || 9999;
H.viewportWidth = () =>
  window.innerWidth || (document.documentElement && document.documentElement.clientWidth) || 0;
H.styleShown = (e) => {
  const s = (e.ownerDocument.defaultView || window).getComputedStyle(e);
  return !!s && s.display !== 'none' && s.visibility !== 'hidden' && s.opacity !== '0';
};
// Visible, rendered: a box of positive size not wholly above or left of the viewport.
H.rendered = (e) => {
  if (!e || !e.getBoundingClientRect || !H.styleShown(e)) return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0;
};
// Visible, on-screen: rendered and starting above the bottom of the viewport.
H.onScreen = (e) => H.rendered(e) && e.getBoundingClientRect().top < H.viewportHeight();
H.text = (e) => (e && e.textContent) || '';
H.collapsed = (e) => H.text(e).replace(/\s+/g, ' ').trim();
H.center = (e) => {
  const r = e.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
};
H.hasBox = (e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.top >= 0;
};
H.mouseInit = (x, y) => ({ bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: 1 });
H.pointer = (e, type, init) => {
  try {
    e.dispatchEvent(new PointerEvent(type, Object.assign({ pointerId: 1, pointerType: 'mouse', isPrimary: true }, init)));
  } catch (err) { /* pointer events unavailable */ }
};
H.mouse = (e, type, init) => e.dispatchEvent(new MouseEvent(type, init));

// Drawer "click like a user": hover, press, the element's own click, release.
H.drawerClick = (e) => {
  try { e.focus(); } catch (err) { /* not focusable */ }
  const c = H.center(e);
  const init = H.mouseInit(c.x, c.y);
  H.pointer(e, 'pointerover', init);
  H.pointer(e, 'pointerenter', init);
  H.pointer(e, 'pointerdown', init);
  H.mouse(e, 'mouseover', init);
  H.mouse(e, 'mouseenter', init);
  H.mouse(e, 'mousedown', init);
  e.click();
  H.pointer(e, 'pointerup', init);
  H.mouse(e, 'mouseup', init);
  H.mouse(e, 'click', init);
};

// How the ticket-type drawer shows: 'open' when a drawer shows its title,
// 'mask' when a full-screen dark mask covers the page and a drawer part shows
// the title, '' otherwise.
H.ticketDrawerState = () => {
  const titled = (selector) => Array.from(document.querySelectorAll(selector))
    .some((e) => H.onScreen(e) && H.text(e).includes('选择开具信息'));
  if (titled('.t-drawer.t-drawer--open, .t-drawer')) return 'open';
  const vw = H.viewportWidth();
  const vh = window.innerHeight || (document.documentElement && document.documentElement.clientHeight) || 0;
  const mask = Array.from(document.querySelectorAll('.t-drawer__mask')).some((m) => {
    if (!H.onScreen(m)) return false;
    const r = m.getBoundingClientRect();
    const bg = getComputedStyle(m).backgroundColor || '';
    return r.width >= vw * 0.8 && r.height >= vh * 0.8 && bg.includes('rgba(0, 0, 0');
  });
  return mask && titled('.t-drawer__content-wrapper, .t-drawer') ? 'mask' : '';
};

// The ticket-type drawer: its root element and its ticket-type form item.
H.drawerRoot = () => {
  const title = Array.from(document.querySelectorAll('*'))
    .find((e) => H.text(e).trim() === '选择开具信息' && H.rendered(e));
  const open = Array.from(document.querySelectorAll('.t-drawer.t-drawer--open, .t-drawer'))
    .find((e) => H.rendered(e) && H.text(e).includes('选择开具信息'));
  if (open) return open;
  if (title) {
    const near = title.closest('.t-drawer, .t-dialog, .t-dialog__wrap, .t-dialog__ctx, [role="dialog"], .el-dialog, .modal');
    if (near) return near;
  }
  return document;
};
H.ticketItem = (root) => {
  const item = root.querySelector('.t-form-item__fppzDm');
  if (item) return item;
  return Array.from(root.querySelectorAll('.t-form__item'))
    .find((e) => H.rendered(e) && H.text(e).includes('选择票类')) || null;
};

// The missing-bank-account prompt and its "click like a user".
H.promptDialog = () => document.querySelector('.stopPrompDialog.t-dialog__ctx--fixed .t-dialog');
H.promptLabel = (dialog) => {
  const label = dialog.querySelector('label.stopPromp.t-checkbox');
  return label && H.rendered(label) && H.text(label).includes('本周不再提示') ? label : null;
};
H.promptTicked = (label) => {
  const box = label.querySelector('input[type="checkbox"]');
  return (box && box.checked) || String(label.className || '').includes('t-is-checked');
};
H.promptClick = (e, x, y) => {
  try { e.focus(); } catch (err) { /* not focusable */ }
  const init = H.mouseInit(x, y);
  H.pointer(e, 'pointerdown', init);
  H.mouse(e, 'mousedown', init);
  e.click();
  H.pointer(e, 'pointerup', init);
  H.mouse(e, 'mouseup', init);
  H.mouse(e, 'click', init);
};

// Detail-row cells of the invoice form, left to right.
H.byRowThenLeft = (a, b) => {
  const ra = a.getBoundingClientRect(), rb = b.getBoundingClientRect();
  if (Math.abs(ra.top - rb.top) > 8) return ra.top - rb.top;
  return ra.left - rb.left;
};
// Every detail row's cells, row by row, each left to right. Below the table
// header (the smallest element naming all four columns) the first row starts
// within 140 px and each further row within 140 px of the row above; a row
// holds at least the cells up to the unit price. Without a header, each
// project cell (class hwhyslwfwmc_N) anchors its row.
H.detailRows = () => {
  const need = ['序号', '项目名称', '规格型号', '税率/征收率'];
  let header = null, best = Infinity;
  for (const e of document.body.querySelectorAll('*')) {
    if (!H.rendered(e)) continue;
    const t = H.collapsed(e);
    if (!need.every((n) => t.includes(n))) continue;
    const r = e.getBoundingClientRect();
    if (r.width * r.height < best) { best = r.width * r.height; header = e; }
  }
  const fields = Array.from(document.querySelectorAll('input, textarea'))
    .filter((e) => H.rendered(e) && !e.classList.contains('t-checkbox__former'));
  const top = (e) => e.getBoundingClientRect().top;
  if (header) {
    const hr = header.getBoundingClientRect();
    const below = fields.filter((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= hr.bottom - 5 && r.left >= hr.left - 10 && r.left <= hr.right + 10;
    }).sort(H.byRowThenLeft);
    const rows = [];
    let limit = hr.bottom + 140;
    for (const e of below) {
      const row = rows[rows.length - 1];
      if (row && Math.abs(top(e) - top(row[0])) <= 8) { row.push(e); continue; }
      if (top(e) > limit) break;
      rows.push([e]);
      limit = top(e) + 140;
    }
    const full = [];
    for (const row of rows) {
      if (row.length < 5) break;
      full.push(row);
    }
    return full;
  }
  const projects = Array.from(document.querySelectorAll('input'))
    .filter((e) => H.rendered(e) && Array.from(e.classList).some((c) => /^hwhyslwfwmc_\d+$/.test(c)))
    .sort(H.byRowThenLeft);
  return projects.map((p) => {
    const pr = p.getBoundingClientRect();
    const mid = pr.top + pr.height / 2;
    return fields.filter((e) => {
      const r = e.getBoundingClientRect();
      return Math.abs(r.top + r.height / 2 - mid) <= 14 && r.left >= pr.left - 10;
    }).sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left);
  });
};
// The first detail row's cells.
H.rowCells = () => H.detailRows()[0] || [];
