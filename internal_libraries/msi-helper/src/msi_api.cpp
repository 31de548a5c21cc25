#include "msi-helper/msi_api.h"

namespace MsiHelper {

MsiApi MsiApi::System() {
  MsiApi api;
  api.SetInternalUI = [](INSTALLUILEVEL level, HWND* window) { return ::MsiSetInternalUI(level, window); };
  api.SetExternalUIRecord = [](INSTALLUI_HANDLER_RECORD handler, DWORD filter, void* context) {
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
    return ::MsiBeginTransactionW(name, attributes, transaction, change_of_owner);
  };
  api.End = [](DWORD state) { return ::MsiEndTransaction(state); };
  return api;
}

}  // namespace MsiHelper
