#pragma once
// Page-side functions of the browser layer. Each is a function declaration
// called with JSON arguments; none has values pasted into its text.
namespace kavori::browser::scripts {

// Rendered test shared by lookups and Element::is_displayed.
#define KAVORI_RENDERED_FN                                                              \
  "function rendered(e) {"                                                              \
  "  if (!e || !e.getBoundingClientRect) return false;"                                 \
  "  const s = (e.ownerDocument.defaultView || window).getComputedStyle(e);"            \
  "  if (!s || s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0')" \
  "    return false;"                                                                   \
  "  const r = e.getBoundingClientRect();"                                              \
  "  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0;"                \
  "}"

// q = {by, value, name, scope: "document"|"descendants"|"following", n, all, visible};
// `this` is the anchor element for the relative scopes. Answers the element
// (or the array when q.all), or null when nothing matches.
inline constexpr const char* LOOKUP = "function (q) {" KAVORI_RENDERED_FN R"JS(
  const anchor = (this && this.nodeType === 1) ? this : null;
  const doc = anchor ? anchor.ownerDocument : document;
  const scope = q.scope || 'document';
  if (scope !== 'document' && !anchor) return null;
  const hidden = new Set(['script', 'style', 'noscript', 'template', 'head', 'title', 'meta', 'link']);
  const base = scope === 'descendants' ? anchor : doc;
  const textRoot = scope === 'descendants' ? anchor : (doc.body || doc.documentElement);
  if (!textRoot) return null;  // no document yet: nothing to find
  const ownText = (e, test) => {
    if (hidden.has(e.localName)) return false;
    for (const n of e.childNodes) {
      if (n.nodeType === 3 && test(n.nodeValue)) return true;
    }
    return false;
  };
  const textCandidates = () => {
    const list = Array.from(textRoot.querySelectorAll('*'));
    if (scope !== 'descendants' && textRoot.nodeType === 1) list.unshift(textRoot);
    return list;
  };
  let list = [];
  switch (q.by) {
    case 'contains': {
      const t = q.value;
      list = textCandidates().filter(e => ownText(e, s => s.includes(t)));
      break;
    }
    case 'exact': {
      const t = q.value.trim();
      list = textCandidates().filter(e => ownText(e, s => s.trim() === t));
      break;
    }
    case 'attribute':
      list = Array.from(base.querySelectorAll('*')).filter(e => e.getAttribute(q.name) === q.value);
      break;
    case 'tag':
      list = Array.from(base.getElementsByTagName(q.value));
      break;
    case 'css':
      list = Array.from(base.querySelectorAll(q.value));
      break;
    case 'xpath': {
      const r = doc.evaluate(q.value, scope === 'descendants' ? anchor : doc, null,
                             XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      for (let i = 0; i < r.snapshotLength; i++) {
        const n = r.snapshotItem(i);
        if (n.nodeType === 1) list.push(n);
      }
      break;
    }
    default:
      throw new Error('unknown lookup kind: ' + q.by);
  }
  if (scope === 'following') {
    list = list.filter(e => {
      const p = anchor.compareDocumentPosition(e);
      return (p & Node.DOCUMENT_POSITION_FOLLOWING) && !(p & Node.DOCUMENT_POSITION_CONTAINED_BY);
    });
  }
  if (q.visible) list = list.filter(rendered);
  if (!list.length) return null;
  if (q.all) return list;
  const i = q.n > 0 ? q.n - 1 : 0;
  return i < list.length ? list[i] : null;
})JS";

inline constexpr const char* IS_DISPLAYED = "function () {" KAVORI_RENDERED_FN " return rendered(this); }";

inline constexpr const char* BOX = R"JS(function () {
  const r = this.getBoundingClientRect();
  return {x: r.left, y: r.top, width: r.width, height: r.height};
})JS";

// Scrolls only when the element is not wholly inside the viewport.
inline constexpr const char* SCROLL_IF_NEEDED = R"JS(function () {
  const r = this.getBoundingClientRect();
  const w = window.innerWidth || document.documentElement.clientWidth;
  const h = window.innerHeight || document.documentElement.clientHeight;
  if (r.top < 0 || r.left < 0 || r.bottom > h || r.right > w) {
    this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  }
})JS";

// Scrolls when needed, then answers the box and whether a click at its
// centre would reach the element (nothing else lies on top of it there).
inline constexpr const char* CLICK_POINT = R"JS(function () {
  let r = this.getBoundingClientRect();
  const w = window.innerWidth || document.documentElement.clientWidth;
  const h = window.innerHeight || document.documentElement.clientHeight;
  if (r.top < 0 || r.left < 0 || r.bottom > h || r.right > w) {
    this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
    r = this.getBoundingClientRect();
  }
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  let hit = document.elementFromPoint(x, y);
  while (hit && hit.shadowRoot && hit !== this) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  const reaches = !!hit && (hit === this || this.contains(hit) ||
                            (hit.control && hit.control === this) || (this.control && this.control === hit));
  return {x: r.left, y: r.top, width: r.width, height: r.height, reaches: reaches,
          covered_by: hit ? (hit.localName + (hit.id ? '#' + hit.id : '') +
                             (typeof hit.className === 'string' && hit.className ? '.' + hit.className.trim().split(/\s+/).join('.') : '')) : ''};
})JS";

inline constexpr const char* SCROLL_INTO_VIEW = R"JS(function () {
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
})JS";

// Focus with the caret at the end, so typing without clearing appends.
inline constexpr const char* FOCUS = R"JS(function () {
  this.focus();
  if (typeof this.setSelectionRange === 'function' && typeof this.value === 'string') {
    try { const n = this.value.length; this.setSelectionRange(n, n); } catch (e) {}
  }
  return document.activeElement === this || this.contains(document.activeElement);
})JS";

inline constexpr const char* CLEAR = R"JS(function () {
  this.focus();
  const proto = this instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
              : this instanceof HTMLInputElement ? HTMLInputElement.prototype
              : this instanceof HTMLSelectElement ? HTMLSelectElement.prototype : null;
  if (proto) {
    const setter = Object.getOwnPropertyDescriptor(proto, 'value').set;
    setter.call(this, '');
  } else if (this.isContentEditable) {
    this.textContent = '';
  } else {
    return false;
  }
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})JS";

inline constexpr const char* CLICK = "function () { this.click(); }";

inline constexpr const char* TEXT = R"JS(function () {
  return typeof this.innerText === 'string' ? this.innerText : (this.textContent || '');
})JS";

inline constexpr const char* TEXT_CONTENT = "function () { return this.textContent || ''; }";

inline constexpr const char* VALUE = R"JS(function () {
  return ('value' in this && typeof this.value === 'string') ? this.value : '';
})JS";

inline constexpr const char* ATTRIBUTE = R"JS(function (name) {
  return this.hasAttribute(name) ? this.getAttribute(name) : null;
})JS";

inline constexpr const char* TAG_NAME = "function () { return (this.localName || '').toLowerCase(); }";

inline constexpr const char* NEXT_SIBLING = "function () { return this.nextElementSibling; }";

inline constexpr const char* PARENT = "function () { return this.parentElement; }";

#undef KAVORI_RENDERED_FN

}  // namespace kavori::browser::scripts
