/*
 * Replaces the Windows Installer call table for tests: Api() returns an MsiApi whose lambdas
 * record each call in public fields and read records from an in-memory map. A test builds the
 * process with Api(), which stores the handler and context. The install script then drives it by
 * calling Send, which files a record under a new handle and invokes the handler directly.
 */
#pragma once
// A stand-in for Windows Installer: records are lists of text fields, and the
// install call is a script that may send messages to the registered handler.

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "msi-helper/msi_api.h"

namespace MsiHelperTest {

class FakeMsi {
 public:
  // Field 0 is the record's template; an empty field reads as the null
  // integer and as an empty text.
  using Record = std::vector<std::wstring>;

  // Shared by InstallProduct and ConfigureProduct; the code it returns is what Execute sees.
  std::function<UINT()> install = [] { return UINT{ERROR_SUCCESS}; };
  int install_calls = 0;
  std::wstring last_command_line;
  std::wstring last_product;
  INSTALLUI_HANDLER_RECORD handler = nullptr;
  void* context = nullptr;
  std::vector<INSTALLUILEVEL> ui_levels;
  std::vector<DWORD> filters;
  std::vector<std::tuple<DWORD, std::wstring, DWORD>> logs;

  // The handler must already be registered; records are never erased, so handles stay valid for
  // the fake's lifetime.
  int Send(UINT type, Record fields) {
    const MSIHANDLE handle = next_handle_++;
    records_[handle] = std::move(fields);
    return handler(context, type, handle);
  }

  MsiHelper::MsiApi Api() {
    MsiHelper::MsiApi api;
    api.SetInternalUI = [this](INSTALLUILEVEL level, HWND*) {
      ui_levels.push_back(level);
      return INSTALLUILEVEL_DEFAULT;
    };
    api.SetExternalUIRecord = [this](INSTALLUI_HANDLER_RECORD h, DWORD filter, void* c) {
      handler = h;
      context = c;
      filters.push_back(filter);
      return UINT{ERROR_SUCCESS};
    };
    api.EnableLog = [this](DWORD mode, const wchar_t* path, DWORD attributes) {
      logs.emplace_back(mode, path, attributes);
      return UINT{ERROR_SUCCESS};
    };
    api.InstallProduct = [this](const wchar_t*, const wchar_t* command_line) {
      ++install_calls;
      last_command_line = command_line;
      return install();
    };
    api.ConfigureProduct = [this](const wchar_t* product, int, INSTALLSTATE, const wchar_t* command_line) {
      ++install_calls;
      last_product = product;
      last_command_line = command_line;
      return install();
    };
    api.RecordFieldCount = [this](MSIHANDLE record) {
      // Field 0 is the template and is not counted: a record of a template and two fields gives 2.
      return static_cast<UINT>(records_.at(record).size() - 1);
    };
    api.RecordInteger = [this](MSIHANDLE record, UINT field) {
      const auto& fields = records_.at(record);
      if (field >= fields.size() || fields[field].empty()) {
        return static_cast<int>(MSI_NULL_INTEGER);
      }
      // Non-numeric text throws std::invalid_argument here; inside the handler that is caught and
      // stored like a slot failure.
      return std::stoi(fields[field]);
    };
    api.RecordString = [this](MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* length) -> UINT {
      const auto& fields = records_.at(record);
      const std::wstring text = field < fields.size() ? fields[field] : std::wstring();
      // The buffer must also hold the terminator: for "abc" a length of 3 or less gives
      // ERROR_MORE_DATA and sets the length to 3.
      if (*length <= text.size()) {
        *length = static_cast<DWORD>(text.size());
        return UINT{ERROR_MORE_DATA};
      }
      text.copy(buffer, text.size());
      buffer[text.size()] = L'\0';
      *length = static_cast<DWORD>(text.size());
      return ERROR_SUCCESS;
    };
    return api;
  }

 private:
  std::map<MSIHANDLE, Record> records_;
  MSIHANDLE next_handle_ = 100;
};

}  // namespace MsiHelperTest
