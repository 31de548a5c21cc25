#pragma once
// A Windows Installer transaction around several operations, as a scope:
// construction begins it on a task of its own, destruction commits it, or
// rolls it back when the scope is left by an exception.

#include <windows.h>
#include <msi.h>

#include <future>
#include <optional>

#include "msi-helper/msi_api.h"

namespace MsiHelper {

class MsiTransaction {
 public:
  explicit MsiTransaction(TransactionApi api = TransactionApi::System());
  ~MsiTransaction();
  MsiTransaction(const MsiTransaction&) = delete;
  MsiTransaction& operator=(const MsiTransaction&) = delete;

  // Blocks until the begin has returned; never rethrows.
  void WaitBegin() const;
  // The begin result after WaitBegin, replaced by the end result once the
  // transaction has ended.
  std::optional<UINT> LastResult() const { return last_result_; }

  // state: MSITRANSACTIONSTATE_COMMIT or MSITRANSACTIONSTATE_ROLLBACK.
  // Does nothing when no transaction is open.
  void EndTransaction(UINT state);

  // Commits now, once the begin has returned, and gives the commit's result
  // (ERROR_SUCCESS when no transaction is open). The owner must act on a
  // failure: the changes of the transaction's installs are then undone.
  UINT Commit();

 private:
  void Begin();

  TransactionApi api_;
  MSIHANDLE transaction_ = 0;
  HANDLE change_of_owner_ = nullptr;
  std::optional<UINT> last_result_;
  // Exceptions already in flight when the scope began; more at its end
  // means the scope is being left by an exception.
  int uncaught_at_start_;
  std::future<void> begin_task_;
};

}  // namespace MsiHelper
