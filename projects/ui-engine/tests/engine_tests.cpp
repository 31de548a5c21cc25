// The engine's function table: values, the object protocol with script, the
// thread rule of ValueInvoke, archives.
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "probe_asset.h"

namespace {

UINT TypeOf(VALUE* v, UINT* units = nullptr) {
  UINT t = 99, u = 99;
  EngineTable()->ValueType(v, &t, &u);
  if (units) *units = u;
  return t;
}

TEST(EngineTable, ExportGivesTheWholeTable) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->size, sizeof(ISciterAPI));
  EXPECT_EQ(api->version, SCITER_API_VERSION);
  EXPECT_NE(api->ValueInvoke, nullptr);
}

// Once the engine is set up its thread is an OLE apartment, as window hosts
// expect: their COM objects (network list, shell) need no set-up of their own.
TEST(EngineTable, TheWindowThreadIsAnOleApartment) {
  ASSERT_NE(EngineTable(), nullptr);
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(hr, S_FALSE);  // already initialised on this thread
  if (SUCCEEDED(hr)) CoUninitialize();
}

// A window whose creation fails (here its WM_CREATE says no) is reported as
// none, and the engine neither keeps nor frees it twice; the engine still
// makes windows afterwards.
TEST(EngineTable, AFailedWindowCreationGivesNoWindowAndKeepsTheEngineWhole) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  struct Refuse {
    static LRESULT Delegate(HWND, UINT msg, WPARAM, LPARAM, LPVOID param, BOOL* handled) {
      if (msg != WM_CREATE) return 0;
      ++*static_cast<int*>(param);
      *handled = TRUE;
      return -1;
    }
  };
  for (int round = 0; round < 3; ++round) {
    int refused = 0;
    EXPECT_EQ(api->SciterCreateWindow(SW_TITLEBAR, nullptr, &Refuse::Delegate, &refused, nullptr), nullptr);
    EXPECT_EQ(refused, 1);
  }
  HWND ok = api->SciterCreateWindow(SW_TITLEBAR, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(IsWindow(ok));
  DestroyWindow(ok);
}

// A window's host is often the object its event handler holds: the engine
// tells the host of its end before it detaches the handler, whose detach may
// free that object.
TEST(EngineTable, TheHostHearsOfTheEndBeforeTheHandlerIsDetached) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  struct Order {
    std::vector<std::string> seen;
    static UINT Callback(SCITER_CALLBACK_NOTIFICATION* n, void* param) {
      if (n->code == SC_ENGINE_DESTROYED) static_cast<Order*>(param)->seen.push_back("destroyed");
      return 0;
    }
    static BOOL Handler(void* tag, HELEMENT, UINT group, void* params) {
      if (group == HANDLE_INITIALIZATION &&
          static_cast<INITIALIZATION_PARAMS*>(params)->cmd == BEHAVIOR_DETACH) {
        static_cast<Order*>(tag)->seen.push_back("detach");
      }
      return FALSE;
    }
  } order;
  HWND hwnd = api->SciterCreateWindow(SW_TITLEBAR, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  api->SciterSetCallback(hwnd, &Order::Callback, &order);
  api->SciterWindowAttachEventHandler(hwnd, &Order::Handler, &order, HANDLE_ALL);
  DestroyWindow(hwnd);
  EXPECT_EQ(order.seen, (std::vector<std::string>{"destroyed", "detach"}));
}

TEST(EngineValues, ScalarsUnitsAndTypeQuery) {
  ISciterAPI* api = EngineTable();
  Value s, e, b, i, f, u;
  EXPECT_EQ(TypeOf(&u), static_cast<UINT>(T_UNDEFINED));

  SetText(&s, L"h\u00e9llo \u65e5\u672c");
  UINT units = 99;
  EXPECT_EQ(TypeOf(&s, &units), static_cast<UINT>(T_STRING));
  EXPECT_EQ(units, static_cast<UINT>(UT_STRING_PLAIN));
  EXPECT_EQ(Text(&s), L"h\u00e9llo \u65e5\u672c");

  SetText(&e, L"it failed", UT_STRING_ERROR);
  EXPECT_EQ(TypeOf(&e, &units), static_cast<UINT>(T_STRING));
  EXPECT_EQ(units, static_cast<UINT>(UT_STRING_ERROR));
  // Converting keeps the text and drops the error unit.
  EXPECT_EQ(api->ValueToString(&e, CVT_SIMPLE), static_cast<UINT>(HV_OK));
  TypeOf(&e, &units);
  EXPECT_EQ(units, static_cast<UINT>(UT_STRING_PLAIN));
  EXPECT_EQ(Text(&e), L"it failed");

  // A boolean reads as an integer.
  api->ValueIntDataSet(&b, 7, T_BOOL, 0);
  INT n = -1;
  EXPECT_EQ(TypeOf(&b), static_cast<UINT>(T_BOOL));
  EXPECT_EQ(api->ValueIntData(&b, &n), static_cast<UINT>(HV_OK));
  EXPECT_EQ(n, 1);

  api->ValueIntDataSet(&i, -42, T_INT, 0);
  EXPECT_EQ(api->ValueIntData(&i, &n), static_cast<UINT>(HV_OK));
  EXPECT_EQ(n, -42);
  double d = 0;
  EXPECT_EQ(api->ValueFloatData(&i, &d), static_cast<UINT>(HV_OK));
  EXPECT_EQ(d, -42.0);

  api->ValueFloatDataSet(&f, 0.25, T_FLOAT, 0);
  EXPECT_EQ(TypeOf(&f), static_cast<UINT>(T_FLOAT));
  EXPECT_EQ(api->ValueFloatData(&f, &d), static_cast<UINT>(HV_OK));
  EXPECT_EQ(d, 0.25);
  // A float has no integer data; a string has neither.
  EXPECT_EQ(api->ValueIntData(&f, &n), static_cast<UINT>(HV_INCOMPATIBLE_TYPE));
  EXPECT_EQ(api->ValueIntData(&s, &n), static_cast<UINT>(HV_INCOMPATIBLE_TYPE));
  EXPECT_EQ(api->ValueFloatData(&s, &d), static_cast<UINT>(HV_INCOMPATIBLE_TYPE));

  struct Case {
    VALUE* v;
    const wchar_t* text;
  } cases[] = {{&i, L"-42"}, {&f, L"0.25"}, {&b, L"true"}, {&u, L""}};
  for (const auto& c : cases) {
    Value copy;
    api->ValueCopy(&copy, c.v);
    api->ValueToString(&copy, CVT_SIMPLE);
    EXPECT_EQ(Text(&copy), c.text);
  }
}

TEST(EngineValues, ArraysAndMaps) {
  ISciterAPI* api = EngineTable();
  Value arr, one, two, count;
  api->ValueIntDataSet(&one, 1, T_INT, 0);
  SetText(&two, L"two");
  // Setting an element of an undefined value makes an array; a gap pads with undefined.
  EXPECT_EQ(api->ValueNthElementValueSet(&arr, 0, &one), static_cast<UINT>(HV_OK));
  EXPECT_EQ(api->ValueNthElementValueSet(&arr, 2, &two), static_cast<UINT>(HV_OK));
  EXPECT_EQ(TypeOf(&arr), static_cast<UINT>(T_ARRAY));
  INT n = 0;
  api->ValueElementsCount(&arr, &n);
  EXPECT_EQ(n, 3);
  Value got;
  api->ValueNthElementValue(&arr, 1, &got);
  EXPECT_EQ(TypeOf(&got), static_cast<UINT>(T_UNDEFINED));
  api->ValueNthElementValue(&arr, 2, &got);
  EXPECT_EQ(Text(&got), L"two");
  EXPECT_EQ(api->ValueNthElementValue(&arr, 3, &got), static_cast<UINT>(HV_BAD_PARAMETER));
  Value joined;
  api->ValueCopy(&joined, &arr);
  api->ValueToString(&joined, CVT_SIMPLE);
  EXPECT_EQ(Text(&joined), L"1,,two");

  // Copies share the container.
  Value alias;
  api->ValueCopy(&alias, &arr);
  api->ValueNthElementValueSet(&alias, 3, &one);
  api->ValueElementsCount(&arr, &n);
  EXPECT_EQ(n, 4);

  Value map, k1, k2, k1again, v;
  SetText(&k1, L"position");
  SetText(&k2, L"description");
  SetText(&k1again, L"position");
  api->ValueFloatDataSet(&v, 0.5, T_FLOAT, 0);
  api->ValueSetValueToKey(&map, &k1, &v);
  api->ValueSetValueToKey(&map, &k2, &two);
  api->ValueSetValueToKey(&map, &k1again, &one);  // the same key again replaces its value
  EXPECT_EQ(TypeOf(&map), static_cast<UINT>(T_MAP));
  api->ValueElementsCount(&map, &n);
  EXPECT_EQ(n, 2);
  api->ValueGetValueOfKey(&map, &k1, &got);
  INT data = 0;
  EXPECT_EQ(api->ValueIntData(&got, &data), static_cast<UINT>(HV_OK));
  EXPECT_EQ(data, 1);
  Value missing;
  SetText(&missing, L"none");
  api->ValueGetValueOfKey(&map, &missing, &got);
  EXPECT_EQ(TypeOf(&got), static_cast<UINT>(T_UNDEFINED));

  // Enumeration gives keys in insertion order and stops when asked.
  std::vector<std::wstring> keys;
  auto collect = [](void* param, const VALUE* key, const VALUE*) -> BOOL {
    static_cast<std::vector<std::wstring>*>(param)->push_back(Text(const_cast<VALUE*>(key)));
    return TRUE;
  };
  api->ValueEnumElements(&map, collect, &keys);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"position", L"description"}));
  int seen = 0;
  api->ValueEnumElements(&arr, [](void* p, const VALUE*, const VALUE*) -> BOOL { return ++*static_cast<int*>(p) < 2; }, &seen);
  EXPECT_EQ(seen, 2);
  // A map is no array.
  EXPECT_EQ(api->ValueNthElementValueSet(&map, 0, &one), static_cast<UINT>(HV_INCOMPATIBLE_TYPE));
}

struct Page {
  MemoryHost host;
  HWND hwnd = nullptr;
  explicit Page(const std::string& html) {
    host.serve = [html](const std::wstring& url, std::string& data) {
      if (url != L"this://app/index.html") return false;
      data = html;
      return true;
    };
    hwnd = EngineTable()->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE, nullptr, nullptr, nullptr, nullptr);
    EngineTable()->SciterSetCallback(hwnd, MemoryHost::Callback, &host);
  }
  bool Load() { return EngineTable()->SciterLoadFile(hwnd, L"this://app/index.html"); }
  ~Page() {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
  }
};

// A cyclic or very deeply nested value from a script is refused with a
// script error, never followed until the stack runs out.
TEST(EngineObjects, CyclicAndDeepValuesAreRefusedWithAScriptError) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body><script>
      var cyclic = {}; cyclic.self = cyclic;
      var deep = []; for (var i = 0; i < 100000; i++) deep = [deep];
      var fine = [[[1]]];
      try { Probe.keep(cyclic); Probe.record('kept'); } catch (e) { Probe.record('cyclic ' + e.message); }
      try { Probe.keep(deep); Probe.record('kept'); } catch (e) { Probe.record('deep ' + e.message); }
      try { Probe.name = deep; } catch (e) { Probe.record('set ' + e.message); }
      try { Probe.keep(fine); Probe.record('fine kept'); } catch (e) { Probe.record('fine ' + e.message); }
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"cyclic value nested too deeply or cyclic",
                                                     L"deep value nested too deeply or cyclic",
                                                     L"set value nested too deeply or cyclic", L"fine kept"}));
    api->ValueClear(&probe.kept);
  }
  EXPECT_TRUE(api->SciterReleaseGlobalAsset(&probe.record));
}

TEST(EngineObjects, ScriptCallsMethodsAndPropertiesOfAGlobal) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  EXPECT_EQ(probe.refs, 1);
  {
    Page page(R"(<html><body><script>
      Probe.record(Probe.add(2, 3));
      Probe.record(Probe.add(2));
      try { Probe.fail(); Probe.record('no error'); } catch (e) { Probe.record('caught ' + e.message); }
      Probe.record(Probe.name);
      try { Probe.name = 'other'; Probe.record('assigned'); } catch (e) { Probe.record('refused ' + e.message); }
      Probe.record(Probe.add(40, 2));
      Probe.keep(function (a, b) { Probe.record('called ' + a + ' ' + b); return a * b; });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"5", L"undefined argument", L"caught probe failed on purpose",
                                                     L"probe", L"refused name is read-only here", L"42"}));
    // The kept function runs at once on the window thread.
    ASSERT_EQ(TypeOf(&probe.kept), static_cast<UINT>(T_FUNCTION));
    Value args[2], result;
    api->ValueIntDataSet(&args[0], 6, T_INT, 0);
    api->ValueIntDataSet(&args[1], 7, T_INT, 0);
    VALUE argv[2] = {args[0].v, args[1].v};
    EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 2, argv, &result, nullptr), static_cast<UINT>(HV_OK));
    INT n = 0;
    api->ValueIntData(&result, &n);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(probe.log.back(), L"called 6 7");

    // From another thread the call is posted and the caller does not wait.
    UINT rc = 99;
    std::thread worker([&] {
      Value r;
      rc = api->ValueInvoke(&probe.kept, nullptr, 2, argv, &r, nullptr);
    });
    worker.join();
    EXPECT_EQ(rc, static_cast<UINT>(HV_POSTED));
    size_t before = probe.log.size();
    EXPECT_TRUE(PumpUntil([&] { return probe.log.size() > before; }, 5000));
    EXPECT_EQ(probe.log.back(), L"called 6 7");
    EXPECT_EQ(probe.threads.back(), GetCurrentThreadId());
    api->ValueClear(&probe.kept);
  }
  // Withdrawn, with the page gone: the engine holds no reference any more.
  EXPECT_TRUE(api->SciterReleaseGlobalAsset(&probe.record));
  EXPECT_FALSE(api->SciterReleaseGlobalAsset(&probe.record));
  EXPECT_EQ(probe.refs, 0);
  EXPECT_TRUE(probe.finalized);
}

// A method taken off a native object holds that object: released by its
// publisher, the object lives on for the method and answers its calls, and
// goes once the page lets go of the method.
TEST(EngineObjects, ADetachedMethodKeepsItsObjectAlive) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body><script>
      var add = Probe.add, record = Probe.record;
      Probe.keep(function (drop) { record('after ' + add(2, 3)); if (drop) add = record = null; });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    ASSERT_TRUE(api->SciterReleaseGlobalAsset(&probe.record));
    EXPECT_GT(probe.refs, 0) << "released while the page still holds its methods";
    EXPECT_FALSE(probe.finalized);
    Value keep, drop;
    api->ValueIntDataSet(&keep, 0, T_BOOL, 0);
    api->ValueIntDataSet(&drop, 1, T_BOOL, 0);
    EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 1, &keep.v, nullptr, nullptr), static_cast<UINT>(HV_OK));
    EXPECT_FALSE(probe.finalized);
    EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 1, &drop.v, nullptr, nullptr), static_cast<UINT>(HV_OK));
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"after 5", L"after 5"}));
    api->ValueClear(&probe.kept);
    // The methods are unreachable now: their references are given back
    // without waiting for the page's end.
    EXPECT_EQ(probe.refs, 0);
  }
  EXPECT_EQ(probe.refs, 0);
  EXPECT_TRUE(probe.finalized);
}

TEST(EngineText, CharactersTheFaceLacksComeFromAFallbackFace) {
  // Tahoma has no Japanese or Korean glyphs: without a fallback face each
  // character would be a narrow box instead of a full-width glyph.
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body style="font-family: Tahoma"><span id="ja" style="font-size: 40px; display: inline-block">日本語</span>
      <span id="ko" style="font-size: 40px; display: inline-block">한국어</span><span id="en" style="font-size: 40px; display: inline-block">iii</span>
      <script>
      ['ja', 'ko', 'en'].forEach(function (id) { Probe.record(document.getElementById(id).getBoundingClientRect().width); });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
  }
  api->SciterReleaseGlobalAsset(&probe.record);
  ASSERT_EQ(probe.log.size(), 3u);
  EXPECT_GE(std::stoi(probe.log[0]), 3 * 36) << "Japanese";
  EXPECT_GE(std::stoi(probe.log[1]), 3 * 36) << "Korean";
  EXPECT_GT(std::stoi(probe.log[2]), 0) << "Latin";
  EXPECT_LT(std::stoi(probe.log[2]), 3 * 20) << "Latin";
}

// The page's <title> names a window only while its host has not titled it:
// a host's title stays through loads of titled pages.
TEST(EngineWindow, APagesTitleNeverReplacesTheHostsTitle) {
  struct Case {
    const wchar_t* host_title;  // null: the host sets none
    const wchar_t* shown;
  } cases[] = {{L"Host title ", L"Host title "}, {L"", L""}, {nullptr, L"Page title"}};
  for (const auto& c : cases) {
    Page page("<html><head><title>Page title</title></head><body>text</body></html>");
    if (c.host_title) SetWindowTextW(page.hwnd, c.host_title);
    ASSERT_TRUE(page.Load());
    ASSERT_TRUE(page.Load()) << "a second load";
    wchar_t title[64] = {};
    GetWindowTextW(page.hwnd, title, 64);
    EXPECT_STREQ(title, c.shown) << (c.host_title ? c.host_title : L"(none)");
  }
}

// The native controls of a page's window (those not hidden, unless all), by class.
std::vector<HWND> Controls(HWND page, const wchar_t* cls, bool all = false) {
  std::vector<HWND> out;
  for (HWND child = GetWindow(page, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[32] = {};
    GetClassNameW(child, name, 32);
    if ((all || (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE)) && _wcsicmp(name, cls) == 0) out.push_back(child);
  }
  return out;
}

TEST(EngineDom, OptionsMadeByScriptReachTheNativeList) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    // The list exists (one option) before the script adds to it.
    Page page(R"(<html><body><select id="s"><option value="first">First</option></select>
      <script>
      var s = document.getElementById('s');
      ['English', 'Japanese'].forEach(function (name) {
        var o = document.createElement('OPTION');
        o.value = name;
        o.textContent = name === 'Japanese' ? '日本語' : name;
        s.appendChild(o);
      });
      s.value = 'Japanese';
      Probe.record(s.options.length + ' ' + s.value + ' ' + s.selectedIndex + ' ' + s.options[1].parentNode.id);
      s.onchange = function () { Probe.record('change ' + s.value + ' ' + s.selectedIndex); };
      Probe.keep(function (step) {
        if (step === 1) {
          s.removeChild(s.options[0]);
        } else if (step === 2) {
          // Rebuilt from markup: the chosen value is still offered, so it stays.
          s.innerHTML = '<option value="x">X</option><option value="Japanese">日本語</option>';
        } else if (step === 3) {
          s.value = 'none of them';
        } else {
          s.textContent = '';
        }
        Probe.record(s.options.length + ' ' + JSON.stringify(s.value) + ' ' + s.selectedIndex);
      });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    auto combos = Controls(page.hwnd, L"ComboBox");
    ASSERT_EQ(combos.size(), 1u);
    HWND combo = combos[0];
    EXPECT_EQ(ListItems(combo), L"First|English|*日本語");
    // The list draws with a face that has the glyphs of its options.
    {
      HDC dc = GetDC(combo);
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(combo, WM_GETFONT, 0, 0)));
      WORD glyphs[3] = {};
      GetGlyphIndicesW(dc, L"日本語", 3, glyphs, GGI_MARK_NONEXISTING_GLYPHS);
      SelectObject(dc, old);
      ReleaseDC(combo, dc);
      for (WORD g : glyphs) EXPECT_NE(g, 0xFFFF);
    }
    ASSERT_EQ(probe.log, (std::vector<std::wstring>{L"3 Japanese 2 s"}));

    // A user's choice reaches the page as a change with the option's value.
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    SendMessageW(page.hwnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(probe.log.back(), L"change English 1");
    SendMessageW(combo, CB_SETCURSEL, 2, 0);

    auto step = [&](int n) {
      Value arg;
      api->ValueIntDataSet(&arg, n, T_INT, 0);
      EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 1, &arg.v, nullptr, nullptr), static_cast<UINT>(HV_OK));
      return probe.log.back();
    };
    EXPECT_EQ(step(1), L"2 \"Japanese\" 1");
    EXPECT_EQ(ListItems(combo), L"English|*日本語");
    EXPECT_EQ(step(2), L"2 \"Japanese\" 1");
    EXPECT_EQ(ListItems(combo), L"X|*日本語");
    EXPECT_EQ(step(3), L"2 \"\" -1");
    EXPECT_EQ(ListItems(combo), L"X|日本語");
    EXPECT_EQ(step(4), L"0 \"\" -1");
    EXPECT_EQ(ListItems(combo), L"");
    api->ValueClear(&probe.kept);
  }
  api->SciterReleaseGlobalAsset(&probe.record);
}

TEST(EngineDom, ElementsAreMadeMovedAndRemoved) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body><div id="box"><p id="a">A</p><p id="b">B</p></div><div id="other"></div>
      <p><input type="text" id="field" value="typed"></p>
      <script>
      function ids(el) { return el.children.map(function (c) { return c.id || c.tagName; }).join(','); }
      function fails(fn) { try { fn(); return 'no error'; } catch (e) { return e.name === 'Error' ? e.message.split(':')[0] : e.name; } }
      var box = document.getElementById('box'), a = document.getElementById('a'), b = document.getElementById('b');
      var c = document.createElement('p');
      c.setAttribute('id', 'c');
      c.textContent = 'C';
      Probe.record(String(c.parentNode) + ' ' + document.getElementById('c'));
      box.insertBefore(c, b);
      Probe.record(ids(box) + ' ' + (document.getElementById('c') === c) + ' ' + box.textContent);
      box.appendChild(a);
      Probe.record(ids(box));
      document.getElementById('other').appendChild(b);
      Probe.record(ids(box) + ' / ' + ids(document.getElementById('other')) + ' ' + b.parentNode.id);
      Probe.record([fails(function () { c.appendChild(box); }), fails(function () { c.appendChild(c); }),
                    fails(function () { box.removeChild(b); }), fails(function () { box.insertBefore(a, b); }),
                    fails(function () { box.appendChild('text'); }), fails(function () { document.createElement('1p'); }),
                    fails(function () { document.createElement(''); })].join(','));
      Probe.record(ids(box));
      box.innerHTML = '<b id="bold">bold</b> and <i>plain</i> text';
      Probe.record(ids(box) + ' [' + box.textContent + '] ' + document.getElementById('bold').tagName +
                   ' ' + (a.parentNode === null) + ' ' + a.textContent);
      box.innerHTML = '';
      Probe.record('[' + ids(box) + '] [' + box.textContent + ']');
      Probe.keep(function () { document.getElementById('field').parentNode.remove(); });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{
                             L"null null",
                             L"a,c,b true ACB",
                             L"c,b,a",
                             L"c,a / b other",
                             L"HierarchyRequestError,HierarchyRequestError,NotFoundError,NotFoundError,TypeError,"
                             L"InvalidCharacterError,InvalidCharacterError",
                             L"c,a",
                             L"bold,I [bold and plain text] B true A",
                             L"[] []",
                         }));
    // The text field of an element taken out of the document goes with it.
    EXPECT_EQ(Controls(page.hwnd, L"Edit").size(), 1u);
    EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 0, nullptr, nullptr, nullptr), static_cast<UINT>(HV_OK));
    EXPECT_EQ(Controls(page.hwnd, L"Edit", true).size(), 0u);
    api->ValueClear(&probe.kept);
  }
  api->SciterReleaseGlobalAsset(&probe.record);
}

// A field the page gives a border of its own: the page draws the border
// and the padding, the control fills the content box without an edge of its
// own; a field without one keeps the native edge.
TEST(EngineDom, AFieldWithItsOwnBorderIsDrawnByThePage) {
  Page page(R"(<html><body>
    <p><input type="text" id="plain" value="plain"></p>
    <p><input type="text" id="framed" value="framed" style="width: 200px; height: 20px; padding: 5px 8px; border: 1px solid #8a96a8"></p>
    <p><textarea id="notes" style="width: 300px; height: 90px; padding: 5px 8px; border: 1px solid #8a96a8"></textarea></p>
    </body></html>)");
  ASSERT_TRUE(page.Load());
  auto edits = Controls(page.hwnd, L"Edit");
  ASSERT_EQ(edits.size(), 3u);
  auto text = [](HWND h) {
    wchar_t buf[32] = {};
    GetWindowTextW(h, buf, 32);
    return std::wstring(buf);
  };
  for (HWND edit : edits) {
    SCOPED_TRACE(text(edit));
    const bool edge = (GetWindowLongW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
    EXPECT_EQ(edge, text(edit) == L"plain");
    if (text(edit) == L"framed") {
      // At the content box: inside the border and the padding.
      RECT rc;
      GetWindowRect(edit, &rc);
      EXPECT_EQ(rc.right - rc.left, 200);
      EXPECT_EQ(rc.bottom - rc.top, 20);
    }
  }
}

TEST(EngineObjects, AnObjectWithHandleEventIsCallable) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body><script>
      Probe.keep({ prefix: 'got ', handleEvent: function (x) { Probe.record(this.prefix + x); } });
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    ASSERT_EQ(TypeOf(&probe.kept), static_cast<UINT>(T_OBJECT));
    Value arg;
    api->ValueIntDataSet(&arg, 5, T_INT, 0);
    EXPECT_EQ(api->ValueInvoke(&probe.kept, nullptr, 1, &arg.v, nullptr, nullptr), static_cast<UINT>(HV_OK));
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"got 5"}));
    // It still reads like a map.
    Value key, prefix;
    SetText(&key, L"prefix");
    api->ValueGetValueOfKey(&probe.kept, &key, &prefix);
    EXPECT_EQ(Text(&prefix), L"got ");
    api->ValueClear(&probe.kept);
  }
  api->SciterReleaseGlobalAsset(&probe.record);
}

TEST(EngineObjects, AValueHoldsAReferenceOfANativeObject) {
  ISciterAPI* api = EngineTable();
  Probe probe;
  probe.refs = 1;  // the creator's own
  {
    Value map, key, obj;
    SetText(&key, L"probe");
    // A copy into a container adds a reference, clearing gives it back.
    VALUE asset{T_ASSET, 0, reinterpret_cast<uintptr_t>(&probe.record)};
    api->ValueSetValueToKey(&map, &key, &asset);
    EXPECT_EQ(probe.refs, 2);
    api->ValueGetValueOfKey(&map, &key, &obj);
    EXPECT_EQ(TypeOf(&obj), static_cast<UINT>(T_ASSET));
    EXPECT_EQ(probe.refs, 3);
  }
  EXPECT_EQ(probe.refs, 1);
}

// C++ exceptions stop at the engine's edge: a host method that throws is a
// script error the page can catch, a style sheet that the layout library
// throws on fails its page's load, a throwing window delegate leaves its
// message to the default handling; the engine goes on.
TEST(EngineErrors, AThrowingNativeIsAnErrorAndTheEngineGoesOn) {
  ISciterAPI* api = EngineTable();
  std::vector<std::wstring> seen;
  api->SciterSetupDebugOutput(nullptr, &seen, [](void* p, UINT, UINT, LPCWSTR text, UINT n) {
    static_cast<std::vector<std::wstring>*>(p)->emplace_back(text, n);
  });
  auto said = [&](const wchar_t* part) {
    size_t n = 0;
    for (const auto& text : seen) n += text.find(part) != std::wstring::npos;
    return n;
  };
  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  {
    Page page(R"(<html><body><script>
      try { Probe.throws(Probe); Probe.record('no error'); } catch (e) { Probe.record('caught ' + e.message); }
      Probe.record(Probe.add(1, 2));
    </script></body></html>)");
    ASSERT_TRUE(page.Load());
    EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"caught probe threw", L"3"}));
    EXPECT_EQ(said(L"internal error: probe threw"), 1u);

    // An unclosed media condition: the library reads past its text.
    Page odd("<html><head><style>@media ({}</style></head><body>odd</body></html>");
    EXPECT_FALSE(odd.Load());
    EXPECT_EQ(said(L"internal error: "), 2u);
    Page fine("<html><body><script>Probe.record('loaded');</script></body></html>");
    EXPECT_TRUE(fine.Load());
    EXPECT_EQ(probe.log.back(), L"loaded");

    // A window's delegate that throws: the message gets the default handling.
    struct Throwing {
      static LRESULT Delegate(HWND, UINT msg, WPARAM, LPARAM, LPVOID, BOOL*) {
        if (msg == WM_APP + 7) throw std::runtime_error("delegate threw");
        return 0;
      }
    };
    HWND hwnd = api->SciterCreateWindow(SW_TITLEBAR, nullptr, &Throwing::Delegate, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(SendMessageW(hwnd, WM_APP + 7, 0, 0), 0);
    EXPECT_EQ(said(L"internal error: delegate threw"), 1u);
    EXPECT_TRUE(IsWindow(hwnd));
    DestroyWindow(hwnd);
  }
  api->SciterSetupDebugOutput(nullptr, nullptr, nullptr);
  EXPECT_TRUE(api->SciterReleaseGlobalAsset(&probe.record));
  // The throwing call gave back what it was passed.
  EXPECT_EQ(probe.refs, 0);
}

TEST(EngineArchive, OpensPackedBlocksAndRefusesOthers) {
  ISciterAPI* api = EngineTable();
  std::ifstream in(QUORRA_TEST_ARCHIVE, std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(block.size(), 12u);
  ASSERT_EQ(block.compare(0, 4, std::string("SAr\0", 4)), 0);
  auto* data = reinterpret_cast<const BYTE*>(block.data());
  HSARCHIVE ar = api->SciterOpenArchive(data, static_cast<UINT>(block.size()));
  ASSERT_NE(ar, nullptr);
  const BYTE* item = nullptr;
  UINT size = 0;
  EXPECT_TRUE(api->SciterGetArchiveItem(ar, L"index.html", &item, &size));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(item), size).find("Quorra engine test"), std::string::npos);
  EXPECT_TRUE(api->SciterGetArchiveItem(ar, L"style.css", &item, &size));
  EXPECT_FALSE(api->SciterGetArchiveItem(ar, L"missing.html", &item, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(api->SciterGetArchiveItem(ar, L"INDEX.HTML", &item, &size));
  EXPECT_TRUE(api->SciterCloseArchive(ar));

  // Truncated blocks and foreign bytes are no archives.
  EXPECT_EQ(api->SciterOpenArchive(data, 40), nullptr);
  const BYTE zip[] = {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(api->SciterOpenArchive(zip, sizeof zip), nullptr);
  EXPECT_EQ(api->SciterOpenArchive(nullptr, 0), nullptr);
}

TEST(EngineDiagnostics, ScriptErrorsReachTheSink) {
  ISciterAPI* api = EngineTable();
  std::vector<std::pair<UINT, std::wstring>> seen;
  api->SciterSetupDebugOutput(nullptr, &seen, [](void* p, UINT sub, UINT, LPCWSTR text, UINT n) {
    static_cast<std::vector<std::pair<UINT, std::wstring>>*>(p)->emplace_back(sub, std::wstring(text, n));
  });
  {
    Page page("<html><body><script>console.log('hello from page'); undefinedFunction();</script></body></html>");
    ASSERT_TRUE(page.Load());
  }
  api->SciterSetupDebugOutput(nullptr, nullptr, nullptr);
  bool hello = false, error = false;
  for (const auto& [sub, text] : seen) {
    hello = hello || (sub == OT_TIS && text == L"hello from page");
    error = error || (sub == OT_TIS && text.find(L"undefinedFunction") != std::wstring::npos);
  }
  EXPECT_TRUE(hello);
  EXPECT_TRUE(error);
}

}  // namespace
