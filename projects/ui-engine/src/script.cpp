/*
 * Gives each HtmlWindow a Duktape heap and builds a browser-like DOM for page scripts over
 * litehtml elements and the native Win32 controls that stand in for form fields. The script
 * prelude defines document, Element, event bubbling and timers in script; these call the __dom
 * functions, which turn small integer handles into elements through Handle and Element, read or
 * change the tree or a control, and invalidate the window. Host objects are wrapped by
 * PushAssetObject, and their methods and accessors convert arguments and results with GetValue and
 * PushValue. Dispatch, OnTimer and Invoke run script in protected calls and then relayout the
 * window.
 */
#include "script.h"

#include <duktape.h>
#include <litehtml/el_space.h>
#include <litehtml/el_text.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine.h"

namespace ui_engine {

namespace {

// The DOM that pages see, written in script over the native primitives of
// the global __dom (element handles are small integers).
const char kPrelude[] = R"JS(
(function (g) {
  var dom = g.__dom, cache = {};
  function wrap(h) {
    if (h === null || h === undefined || h < 0) return null;
    return cache[h] || (cache[h] = new Element(h));
  }
  function Element(h) { this.__h = h; this.__listeners = {}; }
  function ClassList(el) { this.el = el; }
  ClassList.prototype = {
    list: function () { var c = dom.attr(this.el.__h, 'class'); return c ? c.split(/\s+/).filter(function (x) { return x; }) : []; },
    contains: function (c) { return this.list().indexOf(c) >= 0; },
    add: function () { var l = this.list(); for (var i = 0; i < arguments.length; i++) if (l.indexOf(arguments[i]) < 0) l.push(arguments[i]); dom.setAttr(this.el.__h, 'class', l.join(' ')); },
    remove: function () { var rm = Array.prototype.slice.call(arguments); dom.setAttr(this.el.__h, 'class', this.list().filter(function (x) { return rm.indexOf(x) < 0; }).join(' ')); },
    toggle: function (c, force) { var has = this.contains(c); var want = force === undefined ? !has : !!force; if (want && !has) this.add(c); if (!want && has) this.remove(c); return want; }
  };
  function Style(el) { this.el = el; }
  ['display', 'width', 'height', 'color', 'backgroundColor', 'visibility', 'left', 'top', 'margin', 'padding', 'fontWeight', 'border'].forEach(function (p) {
    var css = p.replace(/[A-Z]/g, function (c) { return '-' + c.toLowerCase(); });
    Object.defineProperty(Style.prototype, p, {
      get: function () { return dom.style(this.el.__h, css); },
      set: function (v) { dom.setStyle(this.el.__h, css, String(v)); }
    });
  });
  function listen(target, type, fn) {
    if (typeof fn !== 'function' && !(fn && typeof fn.handleEvent === 'function')) return;
    var l = target.__listeners[type] || (target.__listeners[type] = []);
    if (l.indexOf(fn) < 0) l.push(fn);
  }
  function unlisten(target, type, fn) {
    var l = target.__listeners[type]; if (!l) return;
    var i = l.indexOf(fn); if (i >= 0) l.splice(i, 1);
  }
  Element.prototype = {
    get id() { return dom.attr(this.__h, 'id') || ''; },
    get tagName() { return dom.tag(this.__h).toUpperCase(); },
    get textContent() { return dom.text(this.__h); },
    set textContent(v) { dom.setText(this.__h, v === null || v === undefined ? '' : String(v)); },
    get innerText() { return dom.text(this.__h); },
    set innerText(v) { dom.setText(this.__h, v === null || v === undefined ? '' : String(v)); },
    get value() { return dom.value(this.__h); },
    set value(v) { dom.setValue(this.__h, String(v)); },
    get checked() { return dom.checked(this.__h); },
    set checked(v) { dom.setChecked(this.__h, !!v); },
    get disabled() { return dom.disabled(this.__h); },
    set disabled(v) { dom.setDisabled(this.__h, !!v); },
    get className() { return dom.attr(this.__h, 'class') || ''; },
    set className(v) { dom.setAttr(this.__h, 'class', String(v)); },
    get classList() { return new ClassList(this); },
    get style() { return new Style(this); },
    get parentNode() { return wrap(dom.parent(this.__h)); },
    get children() { return dom.children(this.__h).map(wrap); },
    set innerHTML(v) { dom.setHtml(this.__h, v === null || v === undefined ? '' : String(v)); },
    get options() { return dom.queryAll(this.__h, 'option').map(wrap); },
    get selectedIndex() { return dom.selectedIndex(this.__h); },
    set selectedIndex(v) { dom.setSelectedIndex(this.__h, +v); },
    appendChild: function (c) { return insert(this, c, null); },
    insertBefore: function (c, ref) { return insert(this, c, ref); },
    removeChild: function (c) {
      if (!(c instanceof Element) || !dom.remove(this.__h, c.__h)) throw new Error('NotFoundError: not a child of this element');
      return c;
    },
    remove: function () { var p = dom.parent(this.__h); if (p !== null) dom.remove(p, this.__h); },
    dispatchEvent: function (ev) { g.__dispatch(this.__h, String(ev && ev.type)); return true; },
    getAttribute: function (n) { return dom.attr(this.__h, String(n)); },
    setAttribute: function (n, v) { dom.setAttr(this.__h, String(n), String(v)); },
    querySelector: function (s) { return wrap(dom.query(this.__h, String(s))); },
    querySelectorAll: function (s) { return dom.queryAll(this.__h, String(s)).map(wrap); },
    addEventListener: function (t, fn) { listen(this, String(t), fn); },
    removeEventListener: function (t, fn) { unlisten(this, String(t), fn); },
    click: function () { dom.click(this.__h); },
    focus: function () { dom.focus(this.__h); },
    getBoundingClientRect: function () { var r = dom.rect(this.__h); return { left: r[0], top: r[1], width: r[2], height: r[3], right: r[0] + r[2], bottom: r[1] + r[3] }; }
  };
  function insert(parent, c, ref) {
    if (!(c instanceof Element) || (ref !== null && ref !== undefined && !(ref instanceof Element)))
      throw new TypeError('not an element');
    var rc = dom.insert(parent.__h, c.__h, ref ? ref.__h : -1);
    if (rc === 1) throw new Error('HierarchyRequestError: the new child contains the parent');
    if (rc === 2) throw new Error('NotFoundError: the reference is not a child of this element');
    return c;
  }
  var root = { __listeners: {} };
  g.document = {
    createElement: function (tag) {
      var h = dom.create(String(tag));
      if (h === null) throw new Error('InvalidCharacterError: ' + tag + ' is no element name');
      return wrap(h);
    },
    getElementById: function (id) { return wrap(dom.byId(String(id))); },
    querySelector: function (s) { return wrap(dom.query(-1, String(s))); },
    querySelectorAll: function (s) { return dom.queryAll(-1, String(s)).map(wrap); },
    get body() { return wrap(dom.query(-1, 'body')); },
    get documentElement() { return wrap(dom.query(-1, 'html')); },
    addEventListener: function (t, fn) { listen(root, String(t), fn); },
    removeEventListener: function (t, fn) { unlisten(root, String(t), fn); }
  };
  g.window = g;
  g.view = { show: function () { dom.show(true); }, hide: function () { dom.show('hidden'); },
             minimize: function () { dom.show('minimized'); }, close: function () { dom.show(false); } };
  g.addEventListener = g.document.addEventListener;
  g.console = { log: function () { dom.log(0, Array.prototype.join.call(arguments, ' ')); },
                warn: function () { dom.log(1, Array.prototype.join.call(arguments, ' ')); },
                error: function () { dom.log(2, Array.prototype.join.call(arguments, ' ')); } };
  var timers = {};
  g.setTimeout = function (fn, ms) {
    var args = Array.prototype.slice.call(arguments, 2);
    var id = dom.timer(+ms || 0);
    timers[id] = function () { fn.apply(g, args); };
    return id;
  };
  g.clearTimeout = function (id) { delete timers[id]; };
  g.__timer = function (id) { var t = timers[id]; delete timers[id]; if (t) t(); };
  function call(target, fn, ev) {
    try { if (typeof fn === 'function') fn.call(target, ev); else fn.handleEvent(ev); }
    catch (e) { dom.log(2, (e && e.stack) || String(e)); }
  }
  // Bubbles from the target up to the document.
  g.__dispatch = function (h, type) {
    var ev = { type: type, target: wrap(h), stopped: false, defaultPrevented: false,
               stopPropagation: function () { this.stopped = true; },
               preventDefault: function () { this.defaultPrevented = true; } };
    for (var cur = h; cur !== null && cur >= 0 && !ev.stopped; cur = dom.parent(cur)) {
      var el = cache[cur]; if (!el) continue;
      ev.currentTarget = el;
      var l = (el.__listeners[type] || []).slice();
      for (var i = 0; i < l.length; i++) call(el, l[i], ev);
      var on = el['on' + type]; if (typeof on === 'function') call(el, on, ev);
    }
    if (!ev.stopped) { var r = (root.__listeners[type] || []).slice(); for (var j = 0; j < r.length; j++) call(g.document, r[j], ev); }
  };
})(this);
)JS";

// Script's calls into the engine: a C++ exception (the layout library's, a
// host method's, bad_alloc) becomes a script error. It is raised only after
// the catch block: the error unwinds with longjmp, which must find no C++
// frame with live objects on its way.
template <duk_c_function Fn>
duk_ret_t Native(duk_context* ctx) {
  // A plain char array, so this frame holds nothing with a destructor when duk_error later unwinds
  // it; ReportException gets the buffer and its size in the catch block, and the buffer then
  // becomes the error message.
  char what[256];
  try {
    return Fn(ctx);
  } catch (...) {
    // Called inside the catch block, while the caught exception is still the current one.
    ReportException(OT_TIS, what, sizeof what);
  }
  // The message goes through "%s", so a percent sign in the exception text is not read as a format
  // directive; duk_error leaves by longjmp and never comes back here.
  return duk_error(ctx, DUK_ERR_ERROR, "%s", what);
}

// The constructor passes the Script as the heap's udata to duk_create_heap, and Duktape hands it
// back in the memory-functions record, so every native function can find its Script from the
// context alone.
Script* Self(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<Script*>(funcs.udata);
}

// A missing argument or one that is not a number reads as -1, which Element turns into a null
// pointer, so every Dom* function must accept a null element.
litehtml::element::ptr Arg(duk_context* ctx, int idx) {
  return Self(ctx)->Element(duk_get_int_default(ctx, idx, -1));
}

// A null element becomes script null, which the prelude's wrap() passes on as null; any other
// element is registered, and gets a new handle the first time it is seen.
void PushHandle(duk_context* ctx, const litehtml::element::ptr& el) {
  if (el) duk_push_int(ctx, Self(ctx)->Handle(el));
  else duk_push_null(ctx);
}

// A null element and an absent attribute both give "", so callers cannot tell a missing attribute
// from an empty one; DomAttr calls get_attr itself so that it can answer null.
std::string Attr(const litehtml::element::ptr& el, const char* name) {
  const char* v = el ? el->get_attr(name) : nullptr;
  return v ? v : "";
}

// Inline style text as ordered pairs.
std::vector<std::pair<std::string, std::string>> ParseStyle(const std::string& text) {
  // Splits on ';' and then on the first ':'. For example "color: red; width:10px;" gives
  // ("color","red") and ("width","10px"). A declaration without a colon is skipped, and a repeated
  // property is kept as often as it appears, in order.
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t semi = text.find(';', pos);
    std::string decl = text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    size_t colon = decl.find(':');
    if (colon != std::string::npos) {
      // A string made only of whitespace trims to "" instead of a bad substring.
      auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t\r\n");
        size_t e = s.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
      };
      out.emplace_back(trim(decl.substr(0, colon)), trim(decl.substr(colon + 1)));
    }
    // The final declaration may have no ';' after it; a trailing ';' also ends the loop, because
    // pos then reaches the end of the text.
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

// Searches depth first with an explicit stack, so a deep tree cannot use up the native call stack;
// the first element in document order whose id matches wins.
duk_ret_t DomById(duk_context* ctx) {
  auto doc = Self(ctx)->window()->document();
  litehtml::element::ptr el;
  if (doc && doc->root()) {
    // An id may hold characters a selector does not take: compare attributes.
    std::string id = duk_safe_to_string(ctx, 0);
    std::vector<litehtml::element::ptr> stack{doc->root()};
    while (!stack.empty() && !el) {
      auto cur = stack.back();
      stack.pop_back();
      if (Attr(cur, "id") == id) el = cur;
      // Children go onto the stack last to first, so the first child is popped next and the walk
      // keeps document order; the loop condition stops the walk once a match is found.
      for (int i = static_cast<int>(cur->get_children_count()) - 1; i >= 0; --i) stack.push_back(cur->get_child(i));
    }
  }
  PushHandle(ctx, el);
  return 1;
}

// The prelude passes -1 for document-level queries, and the scope is then the document's root;
// with no document loaded the scope is null.
litehtml::element::ptr Scope(duk_context* ctx) {
  int h = duk_get_int_default(ctx, 0, -1);
  if (h >= 0) return Self(ctx)->Element(h);
  auto doc = Self(ctx)->window()->document();
  return doc ? doc->root() : nullptr;
}

// No match, or no scope, reaches script as null.
duk_ret_t DomQuery(duk_context* ctx) {
  auto scope = Scope(ctx);
  std::string sel = duk_safe_to_string(ctx, 1);
  litehtml::element::ptr el;
  if (scope) el = scope->select_one(sel);
  PushHandle(ctx, el);
  return 1;
}

// Answers a dense array of handles, which the prelude maps to Elements; without a scope the array
// is empty.
duk_ret_t DomQueryAll(duk_context* ctx) {
  auto scope = Scope(ctx);
  std::string sel = duk_safe_to_string(ctx, 1);
  duk_idx_t arr = duk_push_array(ctx);
  if (scope) {
    auto all = scope->select_all(sel);
    for (size_t i = 0; i < all.size(); ++i) {
      duk_push_int(ctx, Self(ctx)->Handle(all[i]));
      duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
    }
  }
  return 1;
}

// For a textarea that has a native control, the text in the control wins over the element's text
// nodes, so script sees what the user has typed.
duk_ret_t DomText(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  std::string text;
  if (el) {
    if (Control* c = Self(ctx)->window()->ControlOf(el); c && (c->kind == "textarea")) {
      // The wstring holds n characters plus its own terminator, which is why n + 1 is passed as
      // the buffer size.
      int n = GetWindowTextLengthW(c->hwnd);
      std::wstring w(n, L'\0');
      GetWindowTextW(c->hwnd, w.data(), n + 1);
      text = Narrow(w);
    } else {
      el->get_text(text);
    }
  }
  duk_push_lstring(ctx, text.data(), text.size());
  return 1;
}

// Takes the children out, leaving each one whole: the page may still hold
// and insert them again.
void ClearChildren(const litehtml::element::ptr& el) {
  while (el->get_children_count() > 0) el->removeChild(el->get_child(0));
}

// Old children are taken out whole first, then the text is rebuilt as word and space nodes from
// the container's split_text, matching what the parser would have made. Any control except a
// select also gets the text as its window text. The window is then invalidated.
void SetText(Script* self, const litehtml::element::ptr& el, const std::string& text) {
  auto doc = self->window()->document();
  ClearChildren(el);
  // Words and spaces become their own nodes, as the parser makes them.
  doc->container()->split_text(
      text.c_str(),
      [&](const litehtml::tchar_t* word) { el->appendChild(std::make_shared<litehtml::el_text>(word, doc)); },
      [&](const litehtml::tchar_t* space) { el->appendChild(std::make_shared<litehtml::el_space>(space, doc)); });
  if (Control* c = self->window()->ControlOf(el); c && c->kind != "select") SetWindowTextW(c->hwnd, Widen(text).c_str());
  self->window()->Invalidate();
}

// A handle that maps to no element is ignored without error.
duk_ret_t DomSetText(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (el) SetText(Self(ctx), el, duk_safe_to_string(ctx, 1));
  return 0;
}

// Answers null for an absent attribute, as getAttribute does in browsers, unlike Attr, which
// answers "".
duk_ret_t DomAttr(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  const char* v = el ? el->get_attr(duk_safe_to_string(ctx, 1)) : nullptr;
  if (v) duk_push_string(ctx, v);
  else duk_push_null(ctx);
  return 1;
}

// Only invalidates; the relayout comes after the script returns, in Dispatch, OnTimer or Invoke.
duk_ret_t DomSetAttr(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (el) {
    el->set_attr(duk_safe_to_string(ctx, 1), duk_safe_to_string(ctx, 2));
    Self(ctx)->window()->Invalidate();
  }
  return 0;
}

// Text and space nodes have no tag name and answer ""; the prelude upper-cases the result for
// tagName.
duk_ret_t DomTag(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  duk_push_string(ctx, el && el->get_tagName() ? el->get_tagName() : "");
  return 1;
}

// The root answers null, which the prelude's remove() checks before it calls dom.remove.
duk_ret_t DomParent(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  auto parent = el ? el->parent() : nullptr;
  PushHandle(ctx, parent);
  return 1;
}

// An exact, case-sensitive compare, so callers pass the lower-case tag names used in this file.
bool IsTag(const litehtml::element::ptr& el, const char* tag) {
  const char* t = el->get_tagName();
  return t && std::strcmp(t, tag) == 0;
}

// The chosen option of a <select>: what its list shows once it has one.
int SelectedIndex(Script* self, const litehtml::element::ptr& select) {
  // When the select has a control, SyncSelect runs first so the list matches the current options
  // before CB_GETCURSEL is asked; with nothing chosen, CB_GETCURSEL answers CB_ERR, which is -1.
  if (Control* c = self->window()->ControlOf(select)) {
    self->window()->SyncSelect(*c);
    return static_cast<int>(SendMessageW(c->hwnd, CB_GETCURSEL, 0, 0));
  }
  // Without a control, the choice is worked out from the options and the select's own attributes.
  return ChosenOption(select, SelectOptions(select));
}

// An index outside the options becomes -1. For example, with 3 options, an index of 5 or -2
// chooses nothing, and CB_SETCURSEL with -1 clears the list's selection.
void SetSelectedIndex(Script* self, const litehtml::element::ptr& select, int index) {
  auto options = SelectOptions(select);
  if (index < 0 || index >= static_cast<int>(options.size())) index = -1;
  // The value attribute remembers the choice for a list made later.
  select->set_attr("value", index >= 0 ? options[index].first.c_str() : "\x01none");
  if (Control* c = self->window()->ControlOf(select)) {
    self->window()->SyncSelect(*c);
    SendMessageW(c->hwnd, CB_SETCURSEL, index, 0);
  }
}

// Anything but a select answers -1.
duk_ret_t DomSelectedIndex(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  duk_push_int(ctx, el && IsTag(el, "select") ? SelectedIndex(Self(ctx), el) : -1);
  return 1;
}

// Calls on elements that are not selects are ignored.
duk_ret_t DomSetSelectedIndex(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (el && IsTag(el, "select")) SetSelectedIndex(Self(ctx), el, duk_get_int_default(ctx, 1, -1));
  return 0;
}

// Accepts names that start with a letter and go on with letters, digits or '-': "my-tag" passes,
// while "1a", "a b" and "" give null, which the prelude turns into an InvalidCharacterError. The
// unsigned char casts keep isalpha and isalnum defined for non-ASCII bytes. The new element has no
// attributes and no parent until it is inserted.
duk_ret_t DomCreate(duk_context* ctx) {
  std::string tag = duk_safe_to_string(ctx, 0);
  auto doc = Self(ctx)->window()->document();
  bool valid = !tag.empty() && std::isalpha(static_cast<unsigned char>(tag[0]));
  for (char c : tag) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  litehtml::element::ptr el;
  if (valid && doc) el = doc->create_element(tag.c_str(), litehtml::string_map());
  PushHandle(ctx, el);
  return 1;
}

// Inserts child into parent before ref (at the end without one), moving it
// from where it was. Answers 0, or 1 when the child is the parent or one of
// its ancestors, 2 when ref is no child of parent.
duk_ret_t DomInsert(duk_context* ctx) {
  // The prelude passes -1 as the reference when there is none, so the child is appended.
  auto parent = Arg(ctx, 0), child = Arg(ctx, 1);
  int ref_handle = duk_get_int_default(ctx, 2, -1);
  auto ref = Self(ctx)->Element(ref_handle);
  int rc = 0;
  // Walks up from the parent: if the child is the parent or one of its ancestors, inserting it
  // would make a cycle, so the answer is 1 (for example, inserting body into a div inside it).
  for (auto up = parent; up && rc == 0; up = up->parent())
    if (up == child) rc = 1;
  // A handle that maps to no element also answers 1.
  if (!parent || !child) rc = 1;
  // A reference handle was given, but it names no element or an element with another parent.
  if (rc == 0 && ref_handle >= 0 && (!ref || ref->parent() != parent)) rc = 2;
  // After the child is taken out of its old place it is no longer a child, so it cannot serve as
  // its own reference; it is appended instead.
  if (rc == 0 && ref == child) ref = nullptr;
  if (rc == 0) {
    // Taken out of its old parent first, so it is never under two parents and the tail scan below
    // does not meet it.
    if (auto old = child->parent()) old->removeChild(child);
    std::vector<litehtml::element::ptr> after;
    if (ref) {
      // litehtml only appends: take the tail off and put it back after.
      bool tail = false;
      // For example, children [a, ref, b] and a new child c: the tail is [ref, b], which leaves
      // [a]; c is appended, then the tail, giving [a, c, ref, b].
      for (size_t i = 0; i < parent->get_children_count(); ++i) {
        auto c = parent->get_child(static_cast<int>(i));
        tail = tail || c == ref;
        if (tail) after.push_back(c);
      }
      for (const auto& c : after) parent->removeChild(c);
    }
    parent->appendChild(child);
    for (const auto& c : after) parent->appendChild(c);
    Self(ctx)->window()->Invalidate();
  }
  duk_push_int(ctx, rc);
  return 1;
}

// Only a direct child is removed; false makes the prelude's removeChild throw NotFoundError.
// Short-circuit evaluation means removeChild runs only after the parent check.
duk_ret_t DomRemove(duk_context* ctx) {
  auto parent = Arg(ctx, 0), child = Arg(ctx, 1);
  bool ok = parent && child && child->parent() == parent && parent->removeChild(child);
  if (ok) Self(ctx)->window()->Invalidate();
  duk_push_boolean(ctx, ok);
  return 1;
}

// Element children only (no text runs).
duk_ret_t DomChildren(duk_context* ctx) {
  // n counts only the elements pushed, so the array stays dense even when text runs are skipped.
  auto el = Arg(ctx, 0);
  duk_idx_t arr = duk_push_array(ctx);
  duk_uarridx_t n = 0;
  for (size_t i = 0; el && i < el->get_children_count(); ++i) {
    auto c = el->get_child(static_cast<int>(i));
    const char* tag = c->get_tagName();
    if (!tag || !*tag) continue;
    duk_push_int(ctx, Self(ctx)->Handle(c));
    duk_put_prop_index(ctx, arr, n++);
  }
  return 1;
}

// Old children are taken out whole, so handles the page holds to them stay valid; the new markup
// is parsed as UTF-8 and appended under el.
duk_ret_t DomSetHtml(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  auto doc = Self(ctx)->window()->document();
  if (!el || !doc) return 0;
  ClearChildren(el);
  doc->append_children_from_utf8(*el, duk_safe_to_string(ctx, 1));
  Self(ctx)->window()->Invalidate();
  return 0;
}

// Sources are tried in order: the value attribute; for an option without one, its text; for a
// select, the value of the chosen option, or "" when nothing is chosen; for any other control
// except a checkbox, its window text.
duk_ret_t DomValue(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  std::string value = Attr(el, "value");
  if (el && IsTag(el, "option") && !el->get_attr("value")) el->get_text(value);
  if (el && IsTag(el, "select")) {
    int i = SelectedIndex(Self(ctx), el);
    auto options = SelectOptions(el);
    value = i >= 0 && i < static_cast<int>(options.size()) ? options[i].first : "";
  } else if (Control* c = el ? Self(ctx)->window()->ControlOf(el) : nullptr) {
    if (c->kind != "checkbox") {
      int n = GetWindowTextLengthW(c->hwnd);
      std::wstring w(n, L'\0');
      GetWindowTextW(c->hwnd, w.data(), n + 1);
      value = Narrow(w);
    }
  }
  duk_push_lstring(ctx, value.data(), value.size());
  return 1;
}

// Sets the attribute and, except for checkboxes, the control's window text; unlike most setters,
// this one does not invalidate.
duk_ret_t DomSetValue(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (!el) return 0;
  std::string value = duk_safe_to_string(ctx, 1);
  if (IsTag(el, "select")) {
    // No option with that value: nothing is chosen, as in browsers.
    auto options = SelectOptions(el);
    // The first option with a matching value is chosen; -1 clears the choice.
    int index = -1;
    for (size_t i = 0; i < options.size() && index < 0; ++i)
      if (options[i].first == value) index = static_cast<int>(i);
    SetSelectedIndex(Self(ctx), el, index);
    return 0;
  }
  el->set_attr("value", value.c_str());
  if (Control* c = Self(ctx)->window()->ControlOf(el)) {
    if (c->kind != "checkbox") {
      SetWindowTextW(c->hwnd, Widen(value).c_str());
    }
  }
  return 0;
}

// The attribute counts as set unless it holds the off marker that DomSetChecked writes; when a
// control exists, its check state overrides the attribute. Only BST_CHECKED counts, so an
// indeterminate box reads false.
duk_ret_t DomChecked(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  bool checked = el && el->get_attr("checked") != nullptr && Attr(el, "checked") != "\x01off";
  if (Control* c = el ? Self(ctx)->window()->ControlOf(el) : nullptr)
    checked = SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
  duk_push_boolean(ctx, checked);
  return 1;
}

// Writes the attribute as well as the control, so the state survives while no control exists;
// unchecking writes the marker that DomChecked reads as off.
duk_ret_t DomSetChecked(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (!el) return 0;
  bool on = duk_to_boolean(ctx, 1);
  el->set_attr("checked", on ? "checked" : "\x01off");
  if (Control* c = Self(ctx)->window()->ControlOf(el)) SendMessageW(c->hwnd, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  return 0;
}

// Read from the attribute only, with the same off marker as checked.
duk_ret_t DomDisabled(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  duk_push_boolean(ctx, el && el->get_attr("disabled") != nullptr && Attr(el, "disabled") != "\x01off");
  return 1;
}

// Keeps the attribute and the native control in step; EnableWindow takes the opposite of
// "disabled".
duk_ret_t DomSetDisabled(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (!el) return 0;
  bool on = duk_to_boolean(ctx, 1);
  el->set_attr("disabled", on ? "disabled" : "\x01off");
  if (Control* c = Self(ctx)->window()->ControlOf(el)) EnableWindow(c->hwnd, !on);
  Self(ctx)->window()->Invalidate();
  return 0;
}

// Reads only the inline style attribute, not the computed style; the prelude has already turned
// names like backgroundColor into background-color. When a property is declared more than once,
// the last declaration wins; with none, the answer is "".
duk_ret_t DomStyle(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  std::string prop = duk_safe_to_string(ctx, 1), value;
  for (const auto& [k, v] : ParseStyle(Attr(el, "style")))
    if (k == prop) value = v;
  duk_push_lstring(ctx, value.data(), value.size());
  return 1;
}

// Every declaration of the property gets the new value, or one is appended. The text is then
// rebuilt without declarations whose value is empty, so setting "" removes the property: with
// "color:red; width:5px", setting width to "" leaves "color:red;".
duk_ret_t DomSetStyle(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (!el) return 0;
  std::string prop = duk_safe_to_string(ctx, 1), value = duk_safe_to_string(ctx, 2);
  auto decls = ParseStyle(Attr(el, "style"));
  bool found = false;
  for (auto& [k, v] : decls)
    if (k == prop) {
      v = value;
      found = true;
    }
  if (!found) decls.emplace_back(prop, value);
  std::string text;
  for (const auto& [k, v] : decls)
    if (!v.empty()) text += k + ":" + v + ";";
  el->set_attr("style", text.c_str());
  Self(ctx)->window()->Invalidate();
  return 0;
}

// Only a checkbox with a control takes the native route; every other element gets a script click
// event that bubbles through __dispatch and is followed by a relayout.
duk_ret_t DomClick(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (!el) return 0;
  Script* self = Self(ctx);
  if (Control* c = self->window()->ControlOf(el); c && c->kind == "checkbox") {
    // As a user's click would: the box toggles, then the page hears of it.
    SendMessageW(c->hwnd, BM_CLICK, 0, 0);
    return 0;
  }
  self->Dispatch(el, "click");
  return 0;
}

// Focus goes to the element's native control through the window.
duk_ret_t DomFocus(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  if (el) Self(ctx)->window()->FocusControl(el);
  return 0;
}

// Answers [x, y, width, height] from get_placement, or all zeros for a missing element; the
// prelude adds right and bottom.
duk_ret_t DomRect(duk_context* ctx) {
  auto el = Arg(ctx, 0);
  litehtml::position p = el ? el->get_placement() : litehtml::position();
  duk_idx_t arr = duk_push_array(ctx);
  int v[4] = {p.x, p.y, p.width, p.height};
  for (int i = 0; i < 4; ++i) {
    duk_push_int(ctx, v[i]);
    duk_put_prop_index(ctx, arr, i);
  }
  return 1;
}

// The level is 0, 1 or 2 from console.log, warn and error, and is passed to Diagnostic as a UINT.
duk_ret_t DomLog(duk_context* ctx) {
  Diagnostic(OT_TIS, static_cast<UINT>(duk_get_int(ctx, 0)), Widen(duk_safe_to_string(ctx, 1)));
  return 0;
}

// The id returned is also the key under which the prelude's timers table stores the callback.
duk_ret_t DomTimer(duk_context* ctx) {
  duk_push_uint(ctx, static_cast<duk_uint_t>(Self(ctx)->AddTimer(duk_get_int(ctx, 0))));
  return 1;
}

#if defined(QUORRA_UI_TEST_CHANNEL)
// The test build's channel only: report lines, screenshots and the close of
// the window for the test script. The product has none of them, as a page
// must not write files where it likes.
duk_ret_t TestReport(duk_context* ctx) {
  // Test builds only; Report writes nothing when no report path is set.
  Self(ctx)->Report(duk_safe_to_string(ctx, 0));
  return 0;
}
#endif

// true shows the window, false closes it, "hidden" hides it (the page goes
// on), "minimized" shows it as a button on the task bar.
duk_ret_t DomShow(duk_context* ctx) {
  // The names first: duk_to_boolean replaces the argument with its boolean.
  const char* name = duk_is_string(ctx, 0) ? duk_get_string(ctx, 0) : "";
  // Example: "hidden" and "minimized" pick those states; true or any other non-empty string shows
  // the window; false, 0 or "" closes it.
  UINT state = std::strcmp(name, "hidden") == 0      ? SCITER_WINDOW_STATE_HIDDEN
               : std::strcmp(name, "minimized") == 0 ? SCITER_WINDOW_STATE_MINIMIZED
               : duk_to_boolean(ctx, 0)              ? SCITER_WINDOW_STATE_SHOWN
                                                     : SCITER_WINDOW_STATE_CLOSED;
  // The state change is handed to the window's Exec.
  Self(ctx)->window()->Exec(SCITER_WINDOW_SET_STATE, state);
  return 0;
}

#if defined(QUORRA_UI_TEST_CHANNEL)
// Answers whether the window could write the screenshot to the given path.
duk_ret_t TestScreenshot(duk_context* ctx) {
  duk_push_boolean(ctx, Self(ctx)->window()->Screenshot(Widen(duk_safe_to_string(ctx, 0))));
  return 1;
}

// An element's border box as drawn: device pixels on the client area
// [left, top, width, height], so a run can compare scales.
duk_ret_t TestBox(duk_context* ctx) {
  // A missing element gives an empty RECT, so all four numbers are 0.
  auto el = Arg(ctx, 0);
  RECT r = el ? Self(ctx)->window()->DeviceBox(el) : RECT{};
  duk_idx_t arr = duk_push_array(ctx);
  LONG v[4] = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  for (int i = 0; i < 4; ++i) {
    duk_push_int(ctx, v[i]);
    duk_put_prop_index(ctx, arr, i);
  }
  return 1;
}

// Lets a test read the window's dpi and relate device boxes to CSS sizes.
duk_ret_t TestDpi(duk_context* ctx) {
  duk_push_int(ctx, Self(ctx)->window()->dpi());
  return 1;
}

// Posted, not sent, so the window closes from the message loop after the script call has returned,
// not while the script is still on the stack.
duk_ret_t TestClose(duk_context* ctx) {
  PostMessageW(Self(ctx)->window()->hwnd(), WM_CLOSE, 0, 0);
  return 0;
}
#endif

// Native objects: a wrapper object per reference, methods and properties
// from the object's passport.
som_asset_t* AssetOf(duk_context* ctx, duk_idx_t idx) {
  // Plain objects and other values have no hidden asset property and give null.
  // duk_get_prop_string pushes a value even when the property is missing, so the pop is needed on
  // both paths.
  som_asset_t* a = nullptr;
  if (duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("asset"))) a = static_cast<som_asset_t*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return a;
}

// Runs with the wrapper object as argument 0, both for asset objects and for their method
// functions.
duk_ret_t AssetFinalizer(duk_context* ctx) {
  som_asset_t* a = AssetOf(ctx, 0);
  if (a) {
    // The pointer is cleared before the reference is released, so a later AssetOf on the same
    // object finds nothing and the reference is given back only once.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("asset"));
    a->isa->asset_release(a);
  }
  return 0;
}

// Raises the text of an error-string result (or a plain message) in script.
duk_ret_t Raise(duk_context* ctx, const wchar_t* message) {
  // A plain array, so nothing with a destructor stands in this frame when duk_throw unwinds it.
  char text[256];
  WideCharToMultiByte(CP_UTF8, 0, message, -1, text, sizeof text, nullptr, nullptr);
  // Forces a terminator, so the buffer is a C string even when the UTF-8 text did not fit in 256
  // bytes.
  text[sizeof text - 1] = 0;
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text);
  return duk_throw(ctx);
}

// Member calls end here: fn runs the thunk; the result is pushed, or an
// error is raised once every C++ object of the call is gone.
template <typename Fn>
duk_ret_t CallNative(duk_context* ctx, Fn fn) {
  // duk_throw leaves by longjmp, so the destructors of error and text never run; both are emptied
  // and shrunk before the throw to give back their heap memory.
  std::wstring error;
  bool failed = false;
  {
    // result lives in an inner block and is reset before anything is thrown.
    VALUE result{};
    BOOL ok = fn(&result);
    if (!ok) {
      failed = true;
      // A failed call reports the host's error string when it gave one, and otherwise a generic
      // message.
      error = result.t == T_STRING && result.u == UT_STRING_ERROR ? AsString(&result)->text : L"native method failed";
    } else if (result.t == T_STRING && result.u == UT_STRING_ERROR) {
      failed = true;
      error = AsString(&result)->text;
    } else {
      Self(ctx)->PushValue(&result);
    }
    ValueReset(&result);
  }
  if (failed) {
    std::string text = Narrow(error);
    error.clear();
    error.shrink_to_fit();
    // "%s" keeps any percent sign in the host's text literal.
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text.c_str());
    text.clear();
    text.shrink_to_fit();
    return duk_throw(ctx);
  }
  return 1;
}

// What script passes to a host's method or setter: given back after the
// call, also when the host's code throws.
struct PassedValues {
  // The destructor resets every VALUE even if the host's code throws, which Native<> catches
  // afterwards; this is why the values must not live past the inner blocks that follow.
  std::vector<VALUE> items;
  explicit PassedValues(size_t n) : items(n) {}
  ~PassedValues() {
    for (auto& v : items) ValueReset(&v);
  }
};

// Each method function carries its own index and asset reference, set in PushAssetObject, so it
// works without a this value, for example as a detached var send = Obj.send.
duk_ret_t AssetMethod(duk_context* ctx) {
  duk_idx_t given = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("index"));
  size_t index = duk_get_uint(ctx, -1);
  // After two pushes, the current function sits at -2 with its index at -1.
  som_asset_t* a = AssetOf(ctx, -2);
  duk_pop_2(ctx);
  som_passport_t* pp = a ? a->isa->asset_get_passport(a) : nullptr;
  // Raised when the asset has no passport or the index is past its methods.
  if (!pp || index >= pp->n_methods) return Raise(ctx, L"native object is gone");
  const som_method_def_t& m = pp->methods[index];
  VALUE result{};
  BOOL ok = FALSE;
  bool too_deep = false;
  {
    // Arguments the script did not pass stay undefined; surplus ones are dropped.
    PassedValues argv(m.params);
    // Example: a method with 2 params called with 3 arguments ignores the third; called with 1,
    // the second stays an empty VALUE. GetValue is called before too_deep is tested, so every
    // argument is still converted.
    for (size_t i = 0; i < m.params && static_cast<duk_idx_t>(i) < given; ++i)
      too_deep = !Self(ctx)->GetValue(static_cast<duk_idx_t>(i), &argv.items[i]) || too_deep;
    // The host always receives the declared parameter count, whatever the script passed.
    if (!too_deep) ok = m.func(a, static_cast<UINT>(m.params), argv.items.data(), &result);
  }
  // Raised only now: the error unwinds past this frame, which must hold
  // nothing with a destructor by then.
  if (too_deep) return Raise(ctx, L"value nested too deeply or cyclic");
  // The result is copied bitwise into CallNative's VALUE, which resets it, so ownership passes
  // there and it is not reset here.
  return CallNative(ctx, [&](VALUE* out) {
    *out = result;
    return ok;
  });
}

// The property entry an accessor function stands for, and its object (this).
const som_property_def_t* PropertyOf(duk_context* ctx, som_asset_t** asset) {
  // Unlike methods, accessors take their asset from this, so they act on the object they are read
  // from; the answer is null when this is no wrapper, its asset is gone, or the index is past the
  // properties.
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("index"));
  size_t index = duk_get_uint(ctx, -1);
  duk_pop_2(ctx);
  duk_push_this(ctx);
  *asset = AssetOf(ctx, -1);
  duk_pop(ctx);
  som_passport_t* pp = *asset ? (*asset)->isa->asset_get_passport(*asset) : nullptr;
  return pp && index < pp->n_properties ? &pp->properties[index] : nullptr;
}

// A missing getter is reported the same way as a vanished asset.
duk_ret_t AssetGetter(duk_context* ctx) {
  som_asset_t* a = nullptr;
  const som_property_def_t* prop = PropertyOf(ctx, &a);
  if (!prop || !prop->getter) return Raise(ctx, L"native object is gone");
  som_getter_t* getter = prop->getter;
  return CallNative(ctx, [&](VALUE* out) { return getter(a, out); });
}

// The setter may report a failure by leaving an error string in the incoming value, and that
// string becomes the message.
duk_ret_t AssetSetter(duk_context* ctx) {
  som_asset_t* a = nullptr;
  const som_property_def_t* prop = PropertyOf(ctx, &a);
  if (!prop || !prop->setter) return Raise(ctx, L"property is read-only");
  som_setter_t* setter = prop->setter;
  bool ok = false, too_deep = false;
  std::wstring error;
  {
    // PassedValues is destroyed at the end of this block, before anything is thrown; the copied
    // error string lives on and is cleared by hand below.
    PassedValues in(1);
    VALUE* incoming = &in.items[0];
    too_deep = !Self(ctx)->GetValue(0, incoming);
    ok = !too_deep && setter(a, incoming);
    if (!ok && !too_deep)
      error = incoming->t == T_STRING && incoming->u == UT_STRING_ERROR ? AsString(incoming)->text
                                                                        : L"property assignment failed";
  }
  if (ok) return 0;
  if (too_deep) return Raise(ctx, L"value nested too deeply or cyclic");  // error holds nothing yet
  std::string text = Narrow(error);
  error.clear();
  error.shrink_to_fit();
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text.c_str());
  text.clear();
  text.shrink_to_fit();
  return duk_throw(ctx);
}

// Duktape calls this on errors it cannot recover from and expects no return, hence abort after
// logging.
void Fatal(void*, const char* msg) {
  Diagnostic(OT_TIS, OS_ERROR, L"fatal script error: " + Widen(msg ? msg : ""));
  abort();
}

// The heap uses the plain C heap; the udata argument holds the Script but is unused here.
void* Alloc(void*, duk_size_t size) { return malloc(size); }
void* Realloc(void*, void* p, duk_size_t size) { return realloc(p, size); }
void Free(void*, void* p) { free(p); }

}  // namespace

// Atoms are interned names; the table lives in api.cpp.
std::string AtomText(som_atom_t atom);

// The order matters: the shared link records the heap and its thread; the stash's fns object must
// exist before anything can be kept; __dom must be on the global object before the prelude reads
// it; the engine's global objects are added last.
Script::Script(HtmlWindow* window) : window_(window), link_(std::make_shared<HeapLink>()) {
  ctx_ = duk_create_heap(Alloc, Realloc, Free, this, Fatal);
  link_->heap = ctx_;
  link_->thread = GetCurrentThreadId();
  duk_push_global_stash(ctx_);
  duk_push_object(ctx_);
  duk_put_prop_string(ctx_, -2, "fns");
  duk_pop(ctx_);

  // The numbers are argument counts; for fixed counts, Duktape pads missing arguments with
  // undefined and drops extra ones, so each function can read its arguments by fixed index.
  static const duk_function_list_entry dom[] = {
      {"byId", Native<DomById>, 1}, {"query", Native<DomQuery>, 2}, {"queryAll", Native<DomQueryAll>, 2},
      {"text", Native<DomText>, 1}, {"setText", Native<DomSetText>, 2}, {"attr", Native<DomAttr>, 2},
      {"setAttr", Native<DomSetAttr>, 3}, {"tag", Native<DomTag>, 1}, {"parent", Native<DomParent>, 1},
      {"value", Native<DomValue>, 1}, {"setValue", Native<DomSetValue>, 2}, {"checked", Native<DomChecked>, 1},
      {"setChecked", Native<DomSetChecked>, 2}, {"disabled", Native<DomDisabled>, 1},
      {"setDisabled", Native<DomSetDisabled>, 2}, {"style", Native<DomStyle>, 2},
      {"setStyle", Native<DomSetStyle>, 3}, {"click", Native<DomClick>, 1}, {"focus", Native<DomFocus>, 1},
      {"rect", Native<DomRect>, 1}, {"log", Native<DomLog>, 2}, {"timer", Native<DomTimer>, 1},
      {"show", Native<DomShow>, 1}, {"create", Native<DomCreate>, 1}, {"insert", Native<DomInsert>, 3},
      {"remove", Native<DomRemove>, 2}, {"children", Native<DomChildren>, 1}, {"setHtml", Native<DomSetHtml>, 2},
      {"selectedIndex", Native<DomSelectedIndex>, 1}, {"setSelectedIndex", Native<DomSetSelectedIndex>, 2},
#if defined(QUORRA_UI_TEST_CHANNEL)
      {"report", Native<TestReport>, 1}, {"close", Native<TestClose>, 0}, {"screenshot", Native<TestScreenshot>, 1},
      {"box", Native<TestBox>, 1}, {"dpi", Native<TestDpi>, 0},
#endif
      {nullptr, nullptr, 0}};
  // All natives sit on one global object, __dom, which the prelude captures when it starts.
  duk_push_global_object(ctx_);
  duk_push_object(ctx_);
  duk_put_function_list(ctx_, -1, dom);
  duk_put_prop_string(ctx_, -2, "__dom");
  duk_pop(ctx_);
  // A failure here is only logged, and page scripts would then find no document.
  Run(kPrelude, "prelude");
  // Each global object gets a wrapper holding a reference of its own.
  for (som_asset_t* a : TheEngine().globals) AddGlobal(a);
}

// Under the link's lock the link is marked dead and loses the heap before the heap is destroyed,
// so any holder of the shared link can see the heap is gone.
Script::~Script() {
  {
    std::lock_guard<std::recursive_mutex> g(link_->lock);
    link_->alive = false;
    link_->heap = nullptr;
  }
  // Finalizers of native-object wrappers release their references here.
  duk_destroy_heap(ctx_);
}

// The name is pushed first because the compile call takes the file name from the top of the stack.
// A compile or runtime error is logged, with its stack trace when one exists.
bool Script::Run(const std::string& code, const std::string& name) {
  duk_push_string(ctx_, name.c_str());
  if (duk_pcompile_lstring_filename(ctx_, 0, code.data(), code.size()) != 0 || duk_pcall(ctx_, 0) != 0) {
    std::string err;
    if (duk_is_error(ctx_, -1) && duk_get_prop_string(ctx_, -1, "stack")) {
      err = duk_safe_to_string(ctx_, -1);
      duk_pop(ctx_);
    } else {
      err = duk_safe_to_string(ctx_, -1);
    }
    duk_pop(ctx_);
    Diagnostic(OT_TIS, OS_ERROR, Widen(name + ": " + err));
    return false;
  }
  // On success this pops the result of the call, leaving the stack as it was.
  duk_pop(ctx_);
  return true;
}

// Calls the prelude's __dispatch with the element's handle (registering the element if it is new)
// and the event type; a thrown error is logged, not propagated.
void Script::Dispatch(const litehtml::element::ptr& target, const char* type) {
  duk_push_global_object(ctx_);
  duk_get_prop_string(ctx_, -1, "__dispatch");
  duk_push_int(ctx_, Handle(target));
  duk_push_string(ctx_, type);
  if (duk_pcall(ctx_, 2) != 0) Diagnostic(OT_TIS, OS_ERROR, Widen(duk_safe_to_string(ctx_, -1)));
  // Pops the result or error together with the global object.
  duk_pop_2(ctx_);
  // Relayout runs at once, so changes made by handlers show before the next message.
  window_->RelayoutNow();
}

// Ids come from a counter, so each setTimeout gets its own Win32 timer id on the window; a
// negative delay becomes 0.
UINT_PTR Script::AddTimer(int delay) {
  UINT_PTR id = next_timer_++;
  SetTimer(window_->hwnd(), id, delay < 0 ? 0 : static_cast<UINT>(delay), nullptr);
  return id;
}

void Script::OnTimer(UINT_PTR id) {
  // Win32 timers repeat until killed; killing the timer first makes it fire once, as setTimeout
  // does.
  KillTimer(window_->hwnd(), id);
  duk_push_global_object(ctx_);
  // __timer deletes the stored callback before running it, so an id already cleared by
  // clearTimeout does nothing.
  duk_get_prop_string(ctx_, -1, "__timer");
  duk_push_uint(ctx_, static_cast<duk_uint_t>(id));
  if (duk_pcall(ctx_, 1) != 0) Diagnostic(OT_TIS, OS_ERROR, Widen(duk_safe_to_string(ctx_, -1)));
  duk_pop_2(ctx_);
  window_->RelayoutNow();
}

// Keyed by raw pointer; elements_ holds a shared_ptr to each element, so its address cannot be
// reused by another element while the entry exists. Example: the first element seen gets 0, the
// next 1, and the first one again gets 0.
int Script::Handle(const litehtml::element::ptr& el) {
  auto it = handles_.find(el.get());
  if (it != handles_.end()) return it->second;
  int h = static_cast<int>(elements_.size());
  elements_.push_back(el);
  handles_[el.get()] = h;
  return h;
}

// Negative or unknown handles answer null.
litehtml::element::ptr Script::Element(int handle) const {
  return handle >= 0 && handle < static_cast<int>(elements_.size()) ? elements_[handle] : nullptr;
}

#if defined(QUORRA_UI_TEST_CHANNEL)
// Opened in append mode and closed for each line, so every line is on disk even if the process
// ends early.
void Script::Report(const std::string& line) {
  if (report_path_.empty()) return;
  FILE* f = _wfopen(report_path_.c_str(), L"ab");
  if (!f) return;
  fwrite(line.data(), 1, line.size(), f);
  fputc('\n', f);
  fclose(f);
}
#endif

// Used for objects as well as functions. The stash keeps the value from being collected until
// DropRef; the index is normalised first, because the pushes below would shift a relative index.
unsigned Script::KeepFunction(int idx) {
  unsigned id = next_ref_++;
  idx = duk_normalize_index(ctx_, idx);
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, "fns");
  duk_dup(ctx_, idx);
  duk_put_prop_index(ctx_, -2, id);
  duk_pop_2(ctx_);
  return id;
}

// Leaves only the kept value on the stack (undefined once it has been dropped); the two removals
// take off the fns object and the stash.
void Script::PushKept(unsigned id) {
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, "fns");
  duk_get_prop_index(ctx_, -1, id);
  duk_remove(ctx_, -2);
  duk_remove(ctx_, -2);
}

// Deleting the entry lets the value be collected once script holds it no more.
void Script::DropRef(unsigned id) {
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, "fns");
  duk_del_prop_index(ctx_, -1, id);
  duk_pop_2(ctx_);
}

// The object takes one reference, which its finalizer gives back; with no passport, it holds that
// reference but has no members.
void Script::PushAssetObject(som_asset_t* asset) {
  duk_idx_t obj = duk_push_object(ctx_);
  asset->isa->asset_add_ref(asset);
  duk_push_pointer(ctx_, asset);
  duk_put_prop_string(ctx_, obj, DUK_HIDDEN_SYMBOL("asset"));
  duk_push_c_function(ctx_, Native<AssetFinalizer>, 1);
  duk_set_finalizer(ctx_, obj);
  som_passport_t* pp = asset->isa->asset_get_passport(asset);
  if (!pp) return;
  for (size_t i = 0; i < pp->n_methods; ++i) {
    // A method may be taken off its object (var send = Obj.send) and outlive
    // it: each holds a reference of its own, given back by its finalizer.
    duk_push_c_function(ctx_, Native<AssetMethod>, DUK_VARARGS);
    duk_push_uint(ctx_, static_cast<duk_uint_t>(i));
    duk_put_prop_string(ctx_, -2, DUK_HIDDEN_SYMBOL("index"));
    asset->isa->asset_add_ref(asset);
    duk_push_pointer(ctx_, asset);
    duk_put_prop_string(ctx_, -2, DUK_HIDDEN_SYMBOL("asset"));
    duk_push_c_function(ctx_, Native<AssetFinalizer>, 1);
    duk_set_finalizer(ctx_, -2);
    duk_put_prop_string(ctx_, obj, AtomText(pp->methods[i].name).c_str());
  }
  // Every property gets both a getter and a setter; the setter raises "property is read-only" when
  // the passport has no setter.
  for (size_t i = 0; i < pp->n_properties; ++i) {
    const som_property_def_t& p = pp->properties[i];
    duk_push_string(ctx_, AtomText(p.name).c_str());
    // Enumerable, so property names show up in for-in loops over the wrapper.
    duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE;
    duk_push_c_function(ctx_, Native<AssetGetter>, 0);
    duk_push_uint(ctx_, static_cast<duk_uint_t>(i));
    duk_put_prop_string(ctx_, -2, DUK_HIDDEN_SYMBOL("index"));
    duk_push_c_function(ctx_, Native<AssetSetter>, 1);
    duk_push_uint(ctx_, static_cast<duk_uint_t>(i));
    duk_put_prop_string(ctx_, -2, DUK_HIDDEN_SYMBOL("index"));
    flags |= DUK_DEFPROP_HAVE_SETTER;
    duk_def_prop(ctx_, obj, flags);
  }
}

// Installed under the passport's name on the global object; an asset without a passport is not
// installed.
void Script::AddGlobal(som_asset_t* asset) {
  som_passport_t* pp = asset->isa->asset_get_passport(asset);
  if (!pp) return;
  duk_push_global_object(ctx_);
  PushAssetObject(asset);
  duk_put_prop_string(ctx_, -2, AtomText(pp->name).c_str());
  duk_pop(ctx_);
}

// Deleting the global only drops that wrapper; method functions that script still holds keep their
// own references.
void Script::RemoveGlobal(som_asset_t* asset) {
  som_passport_t* pp = asset->isa->asset_get_passport(asset);
  if (!pp) return;
  duk_push_global_object(ctx_);
  duk_del_prop_string(ctx_, -1, AtomText(pp->name).c_str());
  duk_pop(ctx_);
  // The wrapper's finalizer gives back its reference now, not at some later
  // collection.
  duk_gc(ctx_, 0);
  // Run twice, as Duktape may finish objects with finalizers only on a later pass.
  duk_gc(ctx_, 0);
}

void Script::PushValue(const VALUE* v, int depth) {
  // Beyond kMaxValueDepth, deeper parts arrive as undefined instead of recursing further.
  if (depth > kMaxValueDepth) {
    duk_push_undefined(ctx_);
    return;
  }
  switch (v->t) {
    case T_NULL:
      duk_push_null(ctx_);
      break;
    case T_BOOL:
      duk_push_boolean(ctx_, v->d != 0);
      break;
    case T_INT:
      // The integer is stored in the 64-bit field and narrowed to int here.
      duk_push_int(ctx_, static_cast<int>(static_cast<int64_t>(v->d)));
      break;
    case T_FLOAT: {
      double d;
      // The double's bits are stored in the integer field; memcpy reads them back without breaking
      // aliasing rules.
      memcpy(&d, &v->d, sizeof d);
      duk_push_number(ctx_, d);
      break;
    }
    case T_STRING: {
      std::string s = Narrow(AsString(v)->text);
      duk_push_lstring(ctx_, s.data(), s.size());
      break;
    }
    case T_ARRAY: {
      duk_idx_t arr = duk_push_array(ctx_);
      ListNode* n = AsList(v);
      // Items are copied under the lock and pushed after it is released: the recursive PushValue
      // may reach the same node again, and std::mutex is not recursive.
      std::vector<VALUE> items;
      {
        std::lock_guard<std::mutex> g(n->lock);
        for (auto& item : n->items) {
          items.emplace_back();
          ValueAssign(&items.back(), &item);
        }
      }
      for (size_t i = 0; i < items.size(); ++i) {
        PushValue(&items[i], depth + 1);
        duk_put_prop_index(ctx_, arr, static_cast<duk_uarridx_t>(i));
        ValueReset(&items[i]);
      }
      break;
    }
    case T_MAP:
    case T_OBJECT: {
      ListNode* n = AsList(v);
      // Objects made by GetValue carry this heap's link and a kept id, so an object that comes
      // back goes in as the same script object, keeping its identity; objects from any other heap
      // are copied as plain objects.
      if (n->link == link_) {
        // An object of this page goes back as itself.
        PushKept(n->id);
        break;
      }
      duk_idx_t obj = duk_push_object(ctx_);
      std::vector<std::pair<VALUE, VALUE>> pairs;
      {
        std::lock_guard<std::mutex> g(n->lock);
        for (auto& [k, val] : n->pairs) {
          pairs.emplace_back(VALUE{}, VALUE{});
          ValueAssign(&pairs.back().first, &k);
          ValueAssign(&pairs.back().second, &val);
        }
      }
      for (auto& [k, val] : pairs) {
        // Each key is turned into text, whatever its type.
        std::string key = Narrow(ValueText(&k));
        PushValue(&val, depth + 1);
        duk_put_prop_lstring(ctx_, obj, key.data(), key.size());
        ValueReset(&k);
        ValueReset(&val);
      }
      break;
    }
    case T_FUNCTION: {
      FunctionNode* f = AsFunction(v);
      // Only functions kept by this heap can be called here; others arrive as undefined.
      if (f->link == link_) {
        PushKept(f->id);
      } else {
        duk_push_undefined(ctx_);
      }
      break;
    }
    case T_ASSET:
      // An asset value with a null pointer becomes null.
      if (v->d) PushAssetObject(AsAsset(v));
      else duk_push_null(ctx_);
      break;
    default:
      duk_push_undefined(ctx_);
  }
}

bool Script::GetValue(int idx, VALUE* out, int depth) {
  idx = duk_normalize_index(ctx_, idx);
  // out is emptied first, so after a failure it holds only what was converted before the failure.
  ValueReset(out);
  // Each level holds a few entries on the script's value stack.
  if (depth > kMaxValueDepth || !duk_check_stack(ctx_, 8)) return false;
  bool whole = true;
  switch (duk_get_type(ctx_, idx)) {
    case DUK_TYPE_NULL:
      out->t = T_NULL;
      break;
    case DUK_TYPE_BOOLEAN:
      MakeInt(out, duk_get_boolean(ctx_, idx), T_BOOL);
      break;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx_, idx);
      // Whole numbers become T_INT, anything else T_FLOAT: 3.0 gives int 3, 2.5 stays a float, and
      // -0 stays a float to keep its sign.
      if (d == static_cast<double>(static_cast<int>(d)) && !(d == 0 && std::signbit(d)))
        MakeInt(out, static_cast<int>(d));
      else
        MakeFloat(out, d);
      break;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx_, idx, &len);
      MakeString(out, Widen(std::string(s, len)));
      break;
    }
    case DUK_TYPE_OBJECT: {
      if (duk_is_function(ctx_, idx)) {
        // The function is kept in the stash, and the VALUE holds its id together with this heap's
        // link.
        MakeFunction(out, link_, KeepFunction(idx));
        break;
      }
      // A wrapper of a native object goes back to the host as the asset itself.
      if (som_asset_t* a = AssetOf(ctx_, idx)) {
        MakeAsset(out, a);
        break;
      }
      // Holes and undefined entries take no type case and stay empty VALUEs; the first failed
      // element stops the copy.
      if (duk_is_array(ctx_, idx)) {
        ListNode* n = MakeList(out, T_ARRAY);
        duk_size_t len = duk_get_length(ctx_, idx);
        n->items.resize(len);
        for (duk_size_t i = 0; i < len; ++i) {
          duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
          whole = GetValue(-1, &n->items[i], depth + 1) && whole;
          duk_pop(ctx_);
          if (!whole) break;
        }
        break;
      }
      // A plain object reads like a map of its own enumerable properties.
      ListNode* n = MakeList(out, T_OBJECT);
      n->link = link_;
      n->id = KeepFunction(idx);
      duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      // With its value flag set, duk_next pushes the key and then the value, at -2 and -1.
      while (duk_next(ctx_, -1, 1)) {
        n->pairs.emplace_back(VALUE{}, VALUE{});
        whole = GetValue(-2, &n->pairs.back().first, depth + 1) && whole;
        whole = GetValue(-1, &n->pairs.back().second, depth + 1) && whole;
        if (!whole) {
          duk_pop_2(ctx_);
          break;
        }
        duk_pop_2(ctx_);
      }
      // Pops the enumerator.
      duk_pop(ctx_);
      break;
    }
    default:
      break;
  }
  return whole;
}

// Runs a value kept by this heap with host arguments. A kept object that cannot be called is
// called through its "call" or else its "handleEvent" method, with the object itself as this;
// pthis is then ignored.
UINT Script::Invoke(unsigned id, const VALUE* pthis, UINT argc, const VALUE* argv, VALUE* ret) {
  PushKept(id);
  if (!duk_is_callable(ctx_, -1)) {
    // A callable object: its method "handleEvent" or "call".
    if (duk_is_object(ctx_, -1) && (duk_get_prop_string(ctx_, -1, "call") || (duk_pop(ctx_), duk_get_prop_string(ctx_, -1, "handleEvent")))) {
      // The stack goes from [object, method] to [method, object], the order pcall_method needs.
      duk_swap_top(ctx_, -2);  // function, object as this
    } else {
      // Pops both the object and the failed lookup.
      duk_pop_2(ctx_);
      return HV_BAD_PARAMETER;
    }
  } else if (pthis) {
    PushValue(pthis);
  } else {
    duk_push_undefined(ctx_);
  }
  for (UINT i = 0; i < argc; ++i) PushValue(&argv[i]);
  // A thrown error is caught and left on the stack, as a result would be.
  int rc = duk_pcall_method(ctx_, static_cast<duk_idx_t>(argc));
  if (rc != 0) {
    std::string err = duk_safe_to_string(ctx_, -1);
    Diagnostic(OT_TIS, OS_ERROR, Widen(err));
    // HV_OK is still returned; the failure reaches the host as an error string in ret.
    if (ret) MakeString(ret, Widen(err), UT_STRING_ERROR);
  } else if (ret && !GetValue(-1, ret)) {
    ValueReset(ret);
    Diagnostic(OT_TIS, OS_ERROR, L"a script answered a value nested too deeply or cyclic");
    MakeString(ret, L"value nested too deeply or cyclic", UT_STRING_ERROR);
  }
  // Pops the result or error; the stack is back where it was before PushKept.
  duk_pop(ctx_);
  window_->RelayoutNow();
  return HV_OK;
}

}  // namespace ui_engine
