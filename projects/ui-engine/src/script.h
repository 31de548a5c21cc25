// The page's script: one Duktape heap per loaded page, with a small DOM over
// the litehtml tree and the native objects published as globals.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <litehtml.h>
#include <sciter/sciter-api.h>

#include "values.h"

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace ui_engine {

class HtmlWindow;

class Script {
 public:
  explicit Script(HtmlWindow* window);
  ~Script();

  // Runs code in the page; an error is reported through the diagnostics.
  bool Run(const std::string& code, const std::string& name);
  // Dispatches an event to the element's listeners and up its ancestors.
  void Dispatch(const litehtml::element::ptr& target, const char* type);
  void OnTimer(UINT_PTR id);
  void AddGlobal(som_asset_t* asset);
  void RemoveGlobal(som_asset_t* asset);

  // Calls the function kept under id (window thread).
  UINT Invoke(unsigned id, const VALUE* pthis, UINT argc, const VALUE* argv, VALUE* ret);
  void DropRef(unsigned id);
  const std::shared_ptr<HeapLink>& link() const { return link_; }

#if defined(QUORRA_UI_TEST_CHANNEL)
  // The test channel: where test.report() writes.
  void SetReportFile(const std::wstring& path) { report_path_ = path; }
  void Report(const std::string& line);
#endif

  // Used by the native functions of the binding.
  HtmlWindow* window() const { return window_; }
  int Handle(const litehtml::element::ptr& el);
  litehtml::element::ptr Element(int handle) const;
  void PushValue(const VALUE* v, int depth = 0);
  // False when the value nests deeper than kMaxValueDepth (a cycle does):
  // the part below that depth is left undefined.
  bool GetValue(int idx, VALUE* out, int depth = 0);
  static constexpr int kMaxValueDepth = 64;
  unsigned KeepFunction(int idx);   // keeps a function or object reachable under an id
  void PushKept(unsigned id);
  UINT_PTR AddTimer(int delay);
  void PushAssetObject(som_asset_t* asset);

 private:
  HtmlWindow* window_;
  duk_context* ctx_ = nullptr;
  std::shared_ptr<HeapLink> link_;
  std::vector<litehtml::element::ptr> elements_;
  std::map<litehtml::element*, int> handles_;
  unsigned next_ref_ = 1;
  UINT_PTR next_timer_ = 0x5100;
#if defined(QUORRA_UI_TEST_CHANNEL)
  std::wstring report_path_;
#endif
};

}  // namespace ui_engine
