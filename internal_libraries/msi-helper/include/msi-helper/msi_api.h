#pragma once
// The Windows Installer calls made by the install process and the
// transaction, gathered in tables so that a test can stand in for what
// Windows Installer itself cannot be made to do (cancel, retry codes,
// transactions).

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <functional>

namespace MsiHelper {

struct MsiApi {
  std::function<INSTALLUILEVEL(INSTALLUILEVEL level, HWND* window)> SetInternalUI;
  std::function<UINT(INSTALLUI_HANDLER_RECORD handler, DWORD filter, void* context)> SetExternalUIRecord;
  std::function<UINT(DWORD mode, const wchar_t* path, DWORD attributes)> EnableLog;
  std::function<UINT(const wchar_t* package, const wchar_t* command_line)> InstallProduct;
  std::function<UINT(const wchar_t* product, int level, INSTALLSTATE state, const wchar_t* command_line)>
      ConfigureProduct;
  std::function<UINT(MSIHANDLE record)> RecordFieldCount;
  std::function<int(MSIHANDLE record, UINT field)> RecordInteger;
  std::function<UINT(MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* length)> RecordString;

  // The table of msi.dll.
  static MsiApi System();
};

struct TransactionApi {
  std::function<UINT(const wchar_t* name, DWORD attributes, MSIHANDLE* transaction, HANDLE* change_of_owner)>
      Begin;
  std::function<UINT(DWORD state)> End;

  static TransactionApi System();
};

}  // namespace MsiHelper
