/*
 * Tests RegistryEntry and RegistryKey against the live registry under a throwaway key. TestKey
 * makes a unique key below SOFTWARE and deletes its tree when it goes out of scope. RegError turns
 * a thrown winreg::RegException into its message and code. Replace swaps one pointer in
 * RegistryHelper::Api for a scope, so a test can record closes in closedKeys or inject a
 * concurrent write. Tests that record closes clear closedKeys first, and they close real handles
 * themselves, because RecordClose never closes anything.
 */
#include <windows.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/registry_entry.h"
#include "registry/registry_key.h"

using RegistryHelper::RegistryEntry;
using RegistryHelper::RegistryKey;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

namespace {

// Process id plus a performance counter reading, so concurrent test processes and successive keys
// in one run get different names.
std::wstring UniqueName() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return L"QuorraTest_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter.QuadPart);
}

// A fresh key below HKCU\Software or HKLM\SOFTWARE (in the chosen view),
// removed with everything below it at the end.
class TestKey {
 public:
  explicit TestKey(HKEY root, REGSAM view = 0) : root_(root), view_(view), name_(UniqueName()) {}
  ~TestKey() {
    HKEY parent = nullptr;
    // The parent is opened in the same WOW64 view the test wrote to, so the cleanup reaches that
    // view. Failures are ignored because a destructor cannot report them.
    if (RegOpenKeyExW(root_, L"SOFTWARE", 0, KEY_ALL_ACCESS | view_, &parent) == ERROR_SUCCESS) {
      RegDeleteTreeW(parent, name_.c_str());
      // Removes the key itself in the given view if it is still there after the tree delete.
      RegDeleteKeyExW(parent, name_.c_str(), view_, 0);
      RegCloseKey(parent);
    }
  }
  // The view is OR-ed into every access mask, so each open and create of this key goes through the
  // same view.
  RegistryEntry Entry(REGSAM access = KEY_ALL_ACCESS) const { return RegistryEntry{root_, Path(), access | view_}; }
  std::wstring Path() const { return L"SOFTWARE\\" + name_; }

 private:
  HKEY root_;
  REGSAM view_;
  std::wstring name_;
};

template <typename Call>
std::pair<std::string, int> RegError(Call call) {
  try {
    call();
  } catch (const winreg::RegException& e) {
    return {e.what(), e.code().value()};
  }
  return {"no exception", 0};
}

// Replaces one registry call for the length of a test.
template <typename Function>
class Replace {
 public:
  // Saves the current pointer and installs the replacement. The destructor puts the saved one
  // back, even when an assertion leaves the test early.
  Replace(Function& slot, Function replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~Replace() { slot_ = saved_; }

 private:
  Function& slot_;
  Function saved_;
};

// A global because a plain function pointer cannot capture. Tests clear it before recording.
std::vector<HKEY> closedKeys;
// Reports success without closing, so any handle recorded here is still open afterwards.
LSTATUS WINAPI RecordClose(HKEY key) {
  closedKeys.push_back(key);
  return ERROR_SUCCESS;
}

}  // namespace

TEST(RegistryTest, ValuesAreWrittenReadEnumeratedAndDeletedInCurrentUser) {
  TestKey test(HKEY_CURRENT_USER);
  RegistryKey key = test.Entry().Create();
  // The accented text checks that non-ASCII characters survive the round trip.
  key.SetStringValue(L"Name", L"Quorra \u00e9t\u00e9");
  key.SetDwordValue(L"Count", 42);
  const BYTE bytes[] = {0, 1, 2, 0xff};
  // Binary data is written with the raw API and read back through the wrapper.
  ASSERT_EQ(RegSetValueExW(key.Get(), L"Blob", 0, REG_BINARY, bytes, sizeof(bytes)), ERROR_SUCCESS);
  // Gives the key exactly one subkey for EnumSubKeys.
  RegistryEntry{HKEY_CURRENT_USER, test.Path() + L"\\Child", KEY_ALL_ACCESS}.Create();

  // Another open of the same location sees what was written.
  auto reopened = test.Entry(KEY_READ).Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetStringValue(L"Name"), L"Quorra \u00e9t\u00e9");
  EXPECT_EQ(reopened->GetDwordValue(L"Count"), 42u);
  EXPECT_EQ(reopened->GetBinaryValue(L"Blob"), std::vector<BYTE>(bytes, bytes + 4));
  EXPECT_THAT(reopened->EnumSubKeys(), ElementsAre(L"Child"));
  auto values = reopened->EnumValues();
  // Sorted by name, so the check does not depend on enumeration order.
  std::sort(values.begin(), values.end());
  EXPECT_THAT(values, ElementsAre(Pair(L"Blob", REG_BINARY), Pair(L"Count", REG_DWORD), Pair(L"Name", REG_SZ)));

  key.DeleteValue(L"Name");
  // The Try variant reports a missing value as an LSTATUS in the variant instead of throwing.
  EXPECT_EQ(std::get<LSTATUS>(reopened->TryGetStringValue(L"Name")), ERROR_FILE_NOT_FOUND);
  // Deleting the already deleted value must throw and carry ERROR_FILE_NOT_FOUND.
  const auto [text, code] = RegError([&] { key.DeleteValue(L"Name"); });
  EXPECT_THAT(text, HasSubstr("RegDeleteValueW failed."));
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, FailuresCarryTheirTextAndCode) {
  TestKey test(HKEY_CURRENT_USER);
  RegistryKey key = test.Entry().Create();
  key.SetDwordValue(L"Number", 7);
  key.SetStringValue(L"Text", L"x");

  struct Case {
    std::function<void()> call;
    const char* text;
    int code;
  };
  // Reading a string from a DWORD, or a DWORD from a string, fails with ERROR_UNSUPPORTED_TYPE
  // rather than converting. The bogus handle makes RegCreateKeyExW fail with ERROR_INVALID_HANDLE.
  const Case cases[] = {
      {[&] { key.GetStringValue(L"Missing"); }, "Cannot get the size of the string value: RegGetValueW failed.",
       ERROR_FILE_NOT_FOUND},
      {[&] { key.GetStringValue(L"Number"); }, "Cannot get the size of the string value: RegGetValueW failed.",
       ERROR_UNSUPPORTED_TYPE},
      {[&] { key.GetDwordValue(L"Text"); }, "Cannot get DWORD value: RegGetValueW failed.", ERROR_UNSUPPORTED_TYPE},
      {[&] { key.GetBinaryValue(L"Missing"); }, "Cannot get the size of the binary data: RegGetValueW failed.",
       ERROR_FILE_NOT_FOUND},
      {[&] { RegistryEntry{reinterpret_cast<HKEY>(0x1234), L"x", KEY_ALL_ACCESS}.Create(); },
       "RegCreateKeyExW failed.", ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    const auto [text, code] = RegError(c.call);
    EXPECT_THAT(text, HasSubstr(c.text));
    // Streams the expected text so a failing case can be identified.
    EXPECT_EQ(code, c.code) << c.text;
  }
  EXPECT_EQ(std::get<LSTATUS>(key.TryGetStringValue(L"Number")), ERROR_UNSUPPORTED_TYPE);
}

TEST(RegistryTest, StringValuesLoseExactlyTheirTerminatingNul) {
  TestKey test(HKEY_CURRENT_USER);
  RegistryKey key = test.Entry().Create();
  auto setRaw = [&](const wchar_t* name, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetValueExW(key.Get(), name, 0, REG_SZ, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  };
  // 8 bytes hold three characters plus the nul, while 6 bytes hold the three characters with no
  // nul. The reader must drop a trailing nul only when it is present, and never cut a real
  // character.
  setRaw(L"WithNul", L"abc", 8);
  setRaw(L"WithoutNul", L"abc", 6);
  // Zero-length REG_SZ data must read as an empty string.
  setRaw(L"Empty", nullptr, 0);
  key.SetStringValue(L"EmptyText", L"");

  EXPECT_EQ(key.GetStringValue(L"WithNul"), L"abc");
  EXPECT_EQ(key.GetStringValue(L"WithoutNul"), L"abc");
  EXPECT_EQ(key.GetStringValue(L"Empty"), L"");
  EXPECT_EQ(key.GetStringValue(L"EmptyText"), L"");
  EXPECT_EQ(std::get<std::wstring>(key.TryGetStringValue(L"WithNul")), L"abc");
}

namespace {
HKEY growKey = nullptr;
int getValueCalls = 0;
// Counts every RegGetValueW call. On the second one, the first that carries a buffer after the
// size query, it lengthens the value before forwarding, so that read finds the buffer too small.
LSTATUS WINAPI GrowBeforeFirstRead(HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data,
                                   LPDWORD size) {
  ++getValueCalls;
  // Only the second call grows the value, so the retry can succeed.
  if (data != nullptr && getValueCalls == 2) {
    // Another writer makes the value longer between the size query and the read.
    const std::wstring longer = L"a much longer text than before";
    RegSetValueExW(growKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(longer.c_str()),
                   static_cast<DWORD>((longer.size() + 1) * sizeof(wchar_t)));
  }
  return RegGetValueW(key, sub, name, flags, type, data, size);
}
}  // namespace

TEST(RegistryTest, StringReadStartsAgainWhenTheValueGrows) {
  TestKey test(HKEY_CURRENT_USER);
  RegistryKey key = test.Entry().Create();
  key.SetStringValue(L"Growing", L"short");
  // The rewrite must hit the very key the wrapper reads.
  growKey = key.Get();
  getValueCalls = 0;
  Replace replace(RegistryHelper::Api::getValue, &GrowBeforeFirstRead);

  EXPECT_EQ(key.GetStringValue(L"Growing"), L"a much longer text than before");
  // Four calls show the reader asks for the size again and rereads after the value outgrew its
  // buffer.
  EXPECT_EQ(getValueCalls, 4);  // size, read (more data), size, read
}

TEST(RegistryTest, ViewsOfLocalMachineAreSeparate) {
  // Both directions are checked: a key written in one WOW64 view of HKLM must not be openable
  // through the other.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    const REGSAM other = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    TestKey test(HKEY_LOCAL_MACHINE, view);
    test.Entry().Create().SetStringValue(L"View", L"mine");

    auto same = test.Entry(KEY_READ).Open();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->GetStringValue(L"View"), L"mine");
    // Extra parentheses keep the braced initializer's commas from splitting the macro argument.
    EXPECT_FALSE((RegistryEntry{HKEY_LOCAL_MACHINE, test.Path(), KEY_READ | other}.Open()));
  }
}

TEST(RegistryTest, OpenAnswersNothingForAMissingKeyAndCreateMakesIt) {
  TestKey test(HKEY_CURRENT_USER);
  // Open answers an empty result for a missing key instead of throwing.
  EXPECT_FALSE(test.Entry(KEY_READ).Open());
  test.Entry().Create();
  EXPECT_TRUE(test.Entry(KEY_READ).Open());
  // Creating an existing key opens it.
  EXPECT_TRUE(test.Entry().Create().IsValid());
}

TEST(RegistryTest, PredefinedRootsAreNeverClosed) {
  // The replacement is installed for the whole block, so closes by Close, destruction and the
  // moved-from and moved-to wrappers are all recorded.
  closedKeys.clear();
  {
    Replace replace(RegistryHelper::Api::closeKey, &RecordClose);
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_PERFORMANCE_DATA,
                      HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER_LOCAL_SETTINGS, HKEY_PERFORMANCE_TEXT,
                      HKEY_PERFORMANCE_NLSTEXT}) {
      RegistryKey key(root);
      key.Close();
      EXPECT_FALSE(key.IsValid());
      RegistryKey moved(root);
      RegistryKey target(std::move(moved));
    }
    // None of the predefined roots may reach the close call.
    EXPECT_TRUE(closedKeys.empty());

    // HKEY_DYN_DATA is no longer a root and is closed like any handle.
    { RegistryKey key(HKEY_DYN_DATA); }
    // The test expects HKEY_DYN_DATA to be closed exactly once, like an ordinary handle.
    EXPECT_THAT(closedKeys, ElementsAre(HKEY_DYN_DATA));
  }

  // A classes-root entry on a thread without a token opens below the root
  // itself and closes only the key it opened.
  closedKeys.clear();
  HKEY opened = nullptr;
  {
    auto key = RegistryEntry{HKEY_CLASSES_ROOT, L"CLSID", KEY_READ}.Open();
    ASSERT_TRUE(key);
    opened = key->Get();
    // Installed after Open, so only the explicit Close is recorded and not any close made while
    // opening.
    Replace replace(RegistryHelper::Api::closeKey, &RecordClose);
    key->Close();
  }
  EXPECT_THAT(closedKeys, ElementsAre(opened));
  // RecordClose left the handle open, so the test closes it here.
  RegCloseKey(opened);
}

TEST(RegistryTest, ARootUsedUnchangedIsOnlyBorrowed) {
  TestKey test(HKEY_CURRENT_USER);
  test.Entry().Create();
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  // The unique key name without the leading "SOFTWARE\\".
  const std::wstring name = test.Path().substr(std::wstring(L"SOFTWARE\\").size());

  closedKeys.clear();
  HKEY opened = nullptr;
  {
    Replace replace(RegistryHelper::Api::closeKey, &RecordClose);
    // Below a key handle of the caller's, and below a root that is not predefined.
    auto key = RegistryEntry{software, name, KEY_READ}.Open();
    ASSERT_TRUE(key);
    opened = key->Get();
    // Opening below HKEY_DYN_DATA fails and must not close that root either.
    EXPECT_FALSE((RegistryEntry{HKEY_DYN_DATA, L"x", KEY_READ}.Open()));
  }
  // Only the key that was opened for the entry is closed.
  EXPECT_THAT(closedKeys, ElementsAre(opened));
  RegCloseKey(opened);
  // Both handles are released by hand, since the recorded close did nothing.
  RegCloseKey(software);
}

TEST(RegistryTest, EnumerateSubEntriesJoinsPathsAndStopsWhenAsked) {
  TestKey test(HKEY_CURRENT_USER);
  for (const wchar_t* child : {L"A", L"B", L"C"}) {
    RegistryEntry{HKEY_CURRENT_USER, test.Path() + L"\\" + child, KEY_ALL_ACCESS}.Create();
  }
  // Collects the child paths and answers false once stopAfter paths are gathered, which ends the
  // enumeration. With stopAfter 2 the result is A and B only.
  auto collect = [](const RegistryEntry& parent, size_t stopAfter) {
    std::vector<std::wstring> paths;
    parent.EnumerateSubEntries([&](const RegistryEntry& child) {
      EXPECT_EQ(child.root, parent.root);
      EXPECT_EQ(child.access, parent.access);
      paths.push_back(child.path);
      return paths.size() < stopAfter;
    });
    return paths;
  };
  const std::wstring base = test.Path();
  EXPECT_THAT(collect({HKEY_CURRENT_USER, base, KEY_READ}, 10),
              ElementsAre(base + L"\\A", base + L"\\B", base + L"\\C"));
  // A trailing backslash on the parent must not produce a doubled separator in the child paths.
  EXPECT_THAT(collect({HKEY_CURRENT_USER, base + L"\\", KEY_READ}, 10),
              ElementsAre(base + L"\\A", base + L"\\B", base + L"\\C"));
  EXPECT_THAT(collect({HKEY_CURRENT_USER, base, KEY_READ}, 2), ElementsAre(base + L"\\A", base + L"\\B"));
  // A missing parent gives no callbacks and no exception.
  EXPECT_TRUE(collect({HKEY_CURRENT_USER, base + L"\\Missing", KEY_READ}, 10).empty());

  // An empty path gives the plain names of the root's children.
  const auto top = collect({HKEY_CURRENT_USER, L"", KEY_READ}, 1000);
  EXPECT_THAT(top, testing::Contains(L"Software"));
  for (const auto& name : top) {
    // Converts by widening each character only, which is enough for the failure message.
    EXPECT_EQ(name.find(L'\\'), std::wstring::npos) << "child " << std::string(name.begin(), name.end());
  }
}

TEST(RegistryTest, ToStringNamesTheRoot) {
  // Each supported root maps to its short bracketed name. An empty path still ends in a backslash.
  EXPECT_EQ(RegistryHelper::ToString({HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", KEY_READ}), "[HKLM]\\SOFTWARE\\Test");
  EXPECT_EQ(RegistryHelper::ToString({HKEY_CURRENT_USER, L"Software", KEY_READ}), "[HKCU]\\Software");
  EXPECT_EQ(RegistryHelper::ToString({HKEY_CLASSES_ROOT, L"", KEY_READ}), "[HKCR]\\");
  EXPECT_EQ(RegistryHelper::ToString({HKEY_USERS, L"x", KEY_READ}), "[HKU]\\x");
  EXPECT_EQ(RegistryHelper::ToString({HKEY_CURRENT_CONFIG, L"x", KEY_READ}), "[HKCC]\\x");
  try {
    RegistryHelper::ToString({HKEY_PERFORMANCE_DATA, L"x", KEY_READ});
    // Reached only if an unmapped root such as HKEY_PERFORMANCE_DATA does not throw.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to map HKEY to string");
  }
}

TEST(RegistryTest, ImpersonatingThreadReachesItsUsersHives) {
  TestKey test(HKEY_CURRENT_USER);
  test.Entry().Create().SetStringValue(L"Marker", L"hive");

  // Gives the thread an impersonation token of the same user, so both entries below must still
  // resolve to that user's keys.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  closedKeys.clear();
  {
    Replace replace(RegistryHelper::Api::closeKey, &RecordClose);
    // The thread's token leads to the same user here: the same hive, opened
    // through the user's own root keys. Those that are handles of their own
    // are closed again at once; the system may answer a predefined root.
    auto user = test.Entry(KEY_READ).Open();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetStringValue(L"Marker"), L"hive");
    auto classes = RegistryEntry{HKEY_CLASSES_ROOT, L"CLSID", KEY_READ}.Open();
    ASSERT_TRUE(classes);
    // At most one extra root handle per opened entry may be closed, and none of them may be
    // predefined.
    EXPECT_LE(closedKeys.size(), 2u);
    for (HKEY closed : closedKeys) {
      EXPECT_FALSE(RegistryHelper::IsPredefinedRoot(closed));
    }
    // The real handles are closed here and the wrappers reset, so neither still holds a handle
    // that was just closed.
    RegCloseKey(user->Get());
    RegCloseKey(classes->Get());
    *user = RegistryKey();
    *classes = RegistryKey();
  }
  // Drops the impersonation so later tests run with the process token.
  RevertToSelf();
}
