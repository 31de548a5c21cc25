/*
 * Implements the reference-counted VALUE representation. Strings, lists, maps, objects and
 * functions keep their data in a heap Node whose refs count ValueAssign raises and ValueReset
 * lowers, deleting the node when it reaches zero. Assets use their own add_ref and release
 * instead. Every Make* function resets its destination first, so overwriting a value releases
 * whatever it held. ValueText converts any value to text the way script prints it.
 */
#include "values.h"

#include <cmath>
#include <cstdio>

namespace ui_engine {

namespace {

bool HasNode(UINT t) { return t == T_STRING || t == T_ARRAY || t == T_MAP || t == T_OBJECT || t == T_FUNCTION; }

// d holds the node pointer as an integer, so this is meaningful only when HasNode(t) and d is
// nonzero.
Node* NodeOf(const VALUE* v) { return reinterpret_cast<Node*>(static_cast<uintptr_t>(v->d)); }

void SetNode(VALUE* v, UINT t, UINT u, Node* n) {
  v->t = t;
  v->u = u;
  v->d = reinterpret_cast<uintptr_t>(n);
}

std::wstring NumberText(double d) {
  if (std::isnan(d)) return L"NaN";
  if (std::isinf(d)) return d > 0 ? L"Infinity" : L"-Infinity";
  // Integral values below 1e15 print without a fraction, e.g. 3.0 gives "3".
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    wchar_t buf[32];
    swprintf(buf, 32, L"%lld", static_cast<long long>(d));
    return buf;
  }
  // The shortest text that reads back as the same number, as script prints it.
  for (int precision = 1; precision <= 17; ++precision) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) return std::wstring(buf, buf + strlen(buf));
  }
  return L"";
}

}  // namespace

ListNode::~ListNode() {
  // When link is set, the script reference under id is released before the items are reset.
  if (link) ReleaseScriptRef(link, id);
  for (auto& v : items) ValueReset(&v);
  for (auto& [k, v] : pairs) {
    ValueReset(&k);
    ValueReset(&v);
  }
}

FunctionNode::~FunctionNode() { ReleaseScriptRef(link, id); }

void ValueReset(VALUE* v) {
  if (!v) return;
  if (HasNode(v->t) && v->d) {
    Node* n = NodeOf(v);
    // fetch_sub returns the prior count, so only the holder that drops it from 1 to 0 deletes the
    // node.
    if (n->refs.fetch_sub(1) == 1) delete n;
  } else if (v->t == T_ASSET && v->d) {
    som_asset_t* a = AsAsset(v);
    a->isa->asset_release(a);
  }
  v->t = T_UNDEFINED;
  v->u = 0;
  v->d = 0;
}

void ValueAssign(VALUE* dst, const VALUE* src) {
  if (dst == src) return;
  // The reference on src is taken before dst is reset, so assigning a value that only dst kept
  // alive does not free it first.
  VALUE copy = *src;
  if (HasNode(copy.t) && copy.d) NodeOf(&copy)->refs.fetch_add(1);
  else if (copy.t == T_ASSET && copy.d) AsAsset(&copy)->isa->asset_add_ref(AsAsset(&copy));
  ValueReset(dst);
  *dst = copy;
}

void MakeString(VALUE* v, const std::wstring& text, UINT units) {
  auto* n = new StringNode();
  n->text = text;
  ValueReset(v);
  SetNode(v, T_STRING, units, n);
}

void MakeInt(VALUE* v, int data, UINT type) {
  ValueReset(v);
  v->t = type;
  v->u = 0;
  // Bools are stored as 0 or 1, and ints are sign-extended, so -1 sets every bit of d.
  v->d = static_cast<uint64_t>(static_cast<int64_t>(type == T_BOOL ? (data != 0) : data));
}

void MakeFloat(VALUE* v, double data) {
  ValueReset(v);
  v->t = T_FLOAT;
  v->u = 0;
  memcpy(&v->d, &data, sizeof data);
}

ListNode* MakeList(VALUE* v, UINT type) {
  auto* n = new ListNode();
  ValueReset(v);
  SetNode(v, type, 0, n);
  return n;
}

void MakeFunction(VALUE* v, std::shared_ptr<HeapLink> link, unsigned id) {
  auto* n = new FunctionNode();
  n->link = std::move(link);
  n->id = id;
  ValueReset(v);
  SetNode(v, T_FUNCTION, 0, n);
}

void MakeAsset(VALUE* v, som_asset_t* asset) {
  // Adds the reference before ValueReset, so re-making v with the asset it already holds keeps
  // that asset alive.
  if (asset) asset->isa->asset_add_ref(asset);
  ValueReset(v);
  v->t = T_ASSET;
  v->u = 0;
  v->d = reinterpret_cast<uintptr_t>(asset);
}

bool ValuesEqual(const VALUE* a, const VALUE* b) {
  if (a->t != b->t) return false;
  switch (a->t) {
    case T_UNDEFINED:
    case T_NULL:
      return true;
    case T_STRING:
      return AsString(a)->text == AsString(b)->text;
    case T_FLOAT: {
      double x, y;
      memcpy(&x, &a->d, sizeof x);
      memcpy(&y, &b->d, sizeof y);
      return x == y;
    }
    default:
      // Remaining types compare raw d: ints and bools by value, and arrays, maps, objects,
      // functions and assets by identity.
      return a->d == b->d;
  }
}

std::wstring ValueText(const VALUE* v) {
  switch (v->t) {
    case T_NULL:
      return L"null";
    case T_BOOL:
      return v->d ? L"true" : L"false";
    case T_INT:
      return std::to_wstring(static_cast<int>(static_cast<int64_t>(v->d)));
    case T_FLOAT: {
      double d;
      memcpy(&d, &v->d, sizeof d);
      return NumberText(d);
    }
    case T_STRING:
      return AsString(v)->text;
    case T_ARRAY: {
      // As Array.prototype.join(",") does.
      ListNode* n = AsList(v);
      // Holds the list lock while reading items; each nested array locks its own node.
      std::lock_guard<std::mutex> g(n->lock);
      std::wstring out;
      for (size_t i = 0; i < n->items.size(); ++i) {
        if (i) out += L',';
        // undefined and null join as empty text, e.g. [1,null,2] gives "1,,2".
        if (n->items[i].t != T_UNDEFINED && n->items[i].t != T_NULL) out += ValueText(&n->items[i]);
      }
      return out;
    }
    case T_MAP:
    case T_OBJECT:
      return L"[object Object]";
    case T_FUNCTION:
      return L"function";
    case T_ASSET:
      return L"[object Asset]";
    default:
      return L"";
  }
}

}  // namespace ui_engine
