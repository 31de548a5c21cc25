#pragma once
// Which Windows this is: the version record as the kernel reports it and its
// classification into an OS type id.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace SystemHelper {

enum OSType : int32_t {
  OSUnknown = 0,
  OSWin95 = 1,
  OSWin98 = 2,
  OSWinME = 3,
  OSWinNT35 = 4,
  OSWinNT4 = 5,
  OSWin2K = 6,
  OSWin2KServer = 7,
  OSWinXP = 8,
  OSWinXP64 = 9,
  OSWin2k3 = 10,
  OSWinVista = 11,
  OSWin2k8 = 12,
  OSWin2k8R2 = 13,
  OSWin7 = 14,
  OSWin8 = 15,
  OSWin2k12 = 16,
  OSWin2k12R2 = 17,
  OSWin8_1 = 18,
  OSWin10 = 19,
  OSWin2016 = 20,
  OSWinNext = 21,
};

// The enumerator's name ("OSWin10"); a value without an enumerator gives "".
std::string OSTypeName(int32_t type);

// Fills the record the way RtlGetVersion does: only the basic fields when its
// size field is that of OSVERSIONINFOW, the extended ones too when it is that
// of OSVERSIONINFOEXW. Answers false when the query is unavailable or fails.
using VersionQuery = std::function<bool(OSVERSIONINFOEXW&)>;

class OSVersionInfo {
 public:
  // Queries and classifies the running system; never fails (an unanswered
  // query leaves os_type at OSUnknown).
  OSVersionInfo();
  // Classifies what the given query reports.
  explicit OSVersionInfo(const VersionQuery& query);

  // Display text of os_type ("Windows 10", "Windows Server 2022", ...); empty
  // for the older types that have none.
  std::wstring GetName() const;

  OSVERSIONINFOEXW version_info{};
  OSType os_type = OSUnknown;
  uint32_t platform_family = 0;  // 0 other, 1 NT, 2 Windows 9x

 private:
  using Key = std::pair<uint32_t, uint32_t>;
  using Table = std::map<Key, OSType>;

  void Classify(const VersionQuery& query);
  bool QueryAndLookUp(const VersionQuery& query);

  Table workstation_;
  Table server_;
  Table win9x_;
};

// RtlGetVersion of the running system.
bool QuerySystemVersion(OSVERSIONINFOEXW& info);

}  // namespace SystemHelper
