/*
 * Opens a Windows Installer transaction on a background task at construction and closes it through
 * Commit or in the destructor. The task writes transaction_ and last_result_, so readers wait on
 * begin_task_ first. EndTransaction then resets the future and the handle, which makes a later
 * Commit return ERROR_SUCCESS and the destructor do nothing.
 */
#include "msi-helper/msi_transaction.h"

#include <exception>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/log.h"

namespace MsiHelper {

MsiTransaction::MsiTransaction(TransactionApi api)
    : api_(std::move(api)), uncaught_at_start_(std::uncaught_exceptions()) {
  // The task captures this, so the destructor waits for it while the future is still valid.
  begin_task_ = std::async(std::launch::async, [this] { Begin(); });
}

MsiTransaction::~MsiTransaction() {
  if (!begin_task_.valid()) {
    return;
  }
  try {
    LOG_DEBUG("wait for msi transaction");
    begin_task_.wait();
    // More uncaught exceptions than at construction means the destructor runs during unwinding, so
    // the transaction is rolled back.
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_start_;
    EndTransaction(unwinding ? MSITRANSACTIONSTATE_ROLLBACK : MSITRANSACTIONSTATE_COMMIT);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to end msi transaction. error={}", e.what());
  }
  begin_task_ = {};
}

void MsiTransaction::WaitBegin() const {
  if (begin_task_.valid()) {
    begin_task_.wait();
  }
}

void MsiTransaction::Begin() {
  try {
    // A fresh random UUID names each transaction.
    const std::wstring name = boost::uuids::to_wstring(boost::uuids::random_generator()());
    const UINT result = api_.Begin(name.c_str(), 0, &transaction_, &change_of_owner_);
    last_result_ = result;
    LOG_DEBUG("begin msi transaction result={}", result);
  } catch (const std::exception& e) {
    // Without a result the owner would go on as if a transaction were open.
    last_result_ = ERROR_FUNCTION_FAILED;
    LOG_ERROR("failed to begin msi transaction. error={}", e.what());
  } catch (...) {
    last_result_ = ERROR_FUNCTION_FAILED;
    LOG_ERROR("failed to begin msi transaction. unknown error");
  }
}

void MsiTransaction::EndTransaction(UINT state) {
  if (transaction_ == 0) {
    return;
  }
  LOG_DEBUG("end msi transaction state={}", state);
  const UINT result = api_.End(state);
  last_result_ = result;
  if (result == ERROR_SUCCESS) {
    LOG_DEBUG("end msi transaction result={}", result);
  } else {
    LOG_ERROR("failed to end msi transaction. state={} error={}", state, result);
  }
  begin_task_ = {};
  transaction_ = 0;
  change_of_owner_ = nullptr;
}

UINT MsiTransaction::Commit() {
  WaitBegin();
  // Zero after waiting means the begin failed or the transaction has already ended.
  if (transaction_ == 0) {
    return ERROR_SUCCESS;
  }
  EndTransaction(MSITRANSACTIONSTATE_COMMIT);
  return last_result_.value_or(ERROR_FUNCTION_FAILED);
}

}  // namespace MsiHelper
