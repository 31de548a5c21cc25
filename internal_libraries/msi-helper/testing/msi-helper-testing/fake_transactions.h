#pragma once
// A stand-in for the Windows Installer transaction calls: the begin answers
// as the test says, and every begin and end is noted.

#include <windows.h>
#include <msi.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "msi-helper/msi_api.h"

namespace MsiHelperTest {

struct FakeTransactions {
  UINT begin_result = ERROR_SUCCESS;
  bool begin_throws = false;
  UINT end_result = ERROR_SUCCESS;
  // The names the transactions began with, and the end states, in order.
  std::vector<std::wstring> names;
  std::vector<DWORD> ends;
  // When set, also gets "begin", "commit" and "rollback" in order, among
  // whatever else the test notes there.
  std::vector<std::string>* journal = nullptr;

  MsiHelper::TransactionApi Api() {
    MsiHelper::TransactionApi api;
    api.Begin = [this](const wchar_t* name, DWORD, MSIHANDLE* transaction, HANDLE* change_of_owner) -> UINT {
      if (begin_throws) {
        throw std::runtime_error("no random numbers");
      }
      names.push_back(name);
      if (journal != nullptr) {
        journal->push_back("begin");
      }
      if (begin_result == ERROR_SUCCESS) {
        *transaction = 42;
        *change_of_owner = nullptr;
      }
      return begin_result;
    };
    api.End = [this](DWORD state) -> UINT {
      ends.push_back(state);
      if (journal != nullptr) {
        journal->push_back(state == MSITRANSACTIONSTATE_COMMIT ? "commit" : "rollback");
      }
      return end_result;
    };
    return api;
  }
};

}  // namespace MsiHelperTest
