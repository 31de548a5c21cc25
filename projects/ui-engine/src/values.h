// Script values as the function table hands them out: a VALUE holds its type
// and unit, and either its data (integers, booleans, floats) or a pointer to a
// reference-counted node (strings, arrays, maps, functions) or a native object.
#pragma once

#include <sciter/sciter-api.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ui_engine {

struct Node {
  std::atomic<long> refs{1};
  virtual ~Node() = default;
};

struct StringNode : Node {
  std::wstring text;
};

struct HeapLink;

// Arrays, maps and (read-only snapshots of) script objects.
struct ListNode : Node {
  std::mutex lock;
  std::vector<VALUE> items;                         // arrays
  std::vector<std::pair<VALUE, VALUE>> pairs;       // maps and objects, in insertion order
  // A script object also stays reachable in its heap, so that ValueInvoke can
  // call it (its method "handleEvent").
  std::shared_ptr<HeapLink> link;
  unsigned id = 0;
  ~ListNode() override;
};

// The heap a script function lives in. The page owns the heap; values that
// outlive the page find `alive` false and do nothing.
struct HeapLink {
  std::recursive_mutex lock;  // held while script runs, which may drop references
  bool alive = true;
  void* heap = nullptr;    // duk_context*, touched on the window thread only
  DWORD thread = 0;        // the window thread
};

// A script function (or callable object) kept in its heap's stash under `id`.
struct FunctionNode : Node {
  std::shared_ptr<HeapLink> link;
  unsigned id = 0;
  ~FunctionNode() override;
};

// Value helpers shared by the table and the script binding.
void ValueReset(VALUE* v);                        // releases the content, leaves undefined
void ValueAssign(VALUE* dst, const VALUE* src);   // copy (sharing containers)
void MakeString(VALUE* v, const std::wstring& text, UINT units = UT_STRING_PLAIN);
void MakeInt(VALUE* v, int data, UINT type = T_INT);
void MakeFloat(VALUE* v, double data);
ListNode* MakeList(VALUE* v, UINT type);          // empty array, map or object
void MakeFunction(VALUE* v, std::shared_ptr<HeapLink> link, unsigned id);
void MakeAsset(VALUE* v, som_asset_t* asset);     // adds a reference
bool ValuesEqual(const VALUE* a, const VALUE* b);
std::wstring ValueText(const VALUE* v);           // String(v) of script

inline StringNode* AsString(const VALUE* v) { return reinterpret_cast<StringNode*>(static_cast<uintptr_t>(v->d)); }
inline ListNode* AsList(const VALUE* v) { return reinterpret_cast<ListNode*>(static_cast<uintptr_t>(v->d)); }
inline FunctionNode* AsFunction(const VALUE* v) { return reinterpret_cast<FunctionNode*>(static_cast<uintptr_t>(v->d)); }
inline som_asset_t* AsAsset(const VALUE* v) { return reinterpret_cast<som_asset_t*>(static_cast<uintptr_t>(v->d)); }

// Drops a stash entry of a heap: at once on the window thread, else posted there.
void ReleaseScriptRef(const std::shared_ptr<HeapLink>& link, unsigned id);

}  // namespace ui_engine
