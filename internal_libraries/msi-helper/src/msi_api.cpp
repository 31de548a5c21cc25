/*
 * Builds the two tables of Windows Installer entry points used outside tests: MsiApi forwards
 * straight to the msi.dll imports. The transaction calls are resolved by name at run time through
 * MsiProc. They return ERROR_CALL_NOT_IMPLEMENTED when msi.dll or the export cannot be found.
 */
#include "msi-helper/msi_api.h"

namespace MsiHelper {

namespace {

// The transaction calls are looked up in msi.dll at run time: the 32-bit
// import library of our toolchain does not carry them.
using BeginTransactionFn = UINT(WINAPI*)(const wchar_t*, DWORD, MSIHANDLE*, HANDLE*);
using EndTransactionFn = UINT(WINAPI*)(DWORD);

FARPROC MsiProc(const char* name) {
  // An msi.dll already in the process is reused without taking another reference.
  HMODULE msi = ::GetModuleHandleW(L"msi.dll");
  if (msi == nullptr) {
    // From System32 only: never a namesake beside the program.
    msi = ::LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // Null when the module cannot be loaded or lacks the export.
  return msi == nullptr ? nullptr : ::GetProcAddress(msi, name);
}

}  // namespace

MsiApi MsiApi::System() {
  MsiApi api;
  api.SetInternalUI = [](INSTALLUILEVEL level, HWND* window) { return ::MsiSetInternalUI(level, window); };
  api.SetExternalUIRecord = [](INSTALLUI_HANDLER_RECORD handler, DWORD filter, void* context) {
    // The previous handler is not asked for, hence the null last argument.
    return ::MsiSetExternalUIRecord(handler, filter, context, nullptr);
  };
  api.EnableLog = [](DWORD mode, const wchar_t* path, DWORD attributes) {
    return ::MsiEnableLogW(mode, path, attributes);
  };
  api.InstallProduct = [](const wchar_t* package, const wchar_t* command_line) {
    return ::MsiInstallProductW(package, command_line);
  };
  api.ConfigureProduct = [](const wchar_t* product, int level, INSTALLSTATE state, const wchar_t* command_line) {
    return ::MsiConfigureProductExW(product, level, state, command_line);
  };
  api.RecordFieldCount = [](MSIHANDLE record) { return ::MsiRecordGetFieldCount(record); };
  api.RecordInteger = [](MSIHANDLE record, UINT field) { return ::MsiRecordGetInteger(record, field); };
  api.RecordString = [](MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* length) {
    return ::MsiRecordGetStringW(record, field, buffer, length);
  };
  return api;
}

TransactionApi TransactionApi::System() {
  TransactionApi api;
  api.Begin = [](const wchar_t* name, DWORD attributes, MSIHANDLE* transaction, HANDLE* change_of_owner) {
    // Resolved once, on first call, and kept in a function-local static; a failed lookup stays
    // null for the life of the process.
    static const auto begin = reinterpret_cast<BeginTransactionFn>(MsiProc("MsiBeginTransactionW"));
    return begin == nullptr ? static_cast<UINT>(ERROR_CALL_NOT_IMPLEMENTED)
                            : begin(name, attributes, transaction, change_of_owner);
  };
  api.End = [](DWORD state) {
    static const auto end = reinterpret_cast<EndTransactionFn>(MsiProc("MsiEndTransaction"));
    return end == nullptr ? static_cast<UINT>(ERROR_CALL_NOT_IMPLEMENTED) : end(state);
  };
  return api;
}

}  // namespace MsiHelper
