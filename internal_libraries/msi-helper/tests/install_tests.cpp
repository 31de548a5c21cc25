// Installs, upgrades and removes the test packages for real.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msi-helper/install_process.h"
#include "msi-helper/msi_transaction.h"
#include "msi-helper/product.h"
#include "testing/test_files.h"

namespace {

using MsiHelper::InstallProcess;
using MsiHelper::MsiTransaction;
using MsiHelper::Product;

const std::wstring kUpgradeCode = L"{6C1B7C43-3A1E-4B0E-9D4B-2E3F7A1C5D01}";

std::filesystem::path PackagePath(const std::wstring& version) {
  return Testing::ProgramFolder() / (L"quorra-fixture-" + version + L".msi");
}

// What the package recorded of a property (Note: FIXTURE_NOTE, Other: FIXTURE_OTHER).
std::wstring ReadFixtureValue(const wchar_t* name) {
  wchar_t value[256] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\QuorraFixture", name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

std::wstring ReadNote() { return ReadFixtureValue(L"Note"); }

struct Outcome {
  std::vector<std::wstring> events;
  std::vector<double> progress;
  std::vector<std::wstring> actions;
};

template <typename Operation>
Outcome RunOperation(Operation operation) {
  Outcome outcome;
  InstallProcess process;
  process.Started.connect([&] { outcome.events.push_back(L"Started"); });
  process.Done.connect([&] { outcome.events.push_back(L"Done"); });
  process.Interrupted.connect([&] { outcome.events.push_back(L"Interrupted"); });
  process.Error.connect([&](UINT, const std::wstring& text) { outcome.events.push_back(text); });
  process.Progress.connect([&](double percent) { outcome.progress.push_back(percent); });
  process.ActionStart.connect([&](const std::wstring& text) { outcome.actions.push_back(text); });
  operation(process);
  return outcome;
}

void ExpectSucceeded(const Outcome& outcome) {
  EXPECT_EQ(outcome.events, (std::vector<std::wstring>{L"Started", L"Done"}));
  EXPECT_FALSE(outcome.actions.empty());
  ASSERT_FALSE(outcome.progress.empty());
  for (double percent : outcome.progress) {
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
  }
}

TEST(MsiInstall, InstallsUpgradesAndRemovesPackage) {
  // Leftovers of an aborted earlier run would hide what this run does.
  if (auto stale = Product::FindByUpgradeCode(kUpgradeCode)) {
    RunOperation([&](InstallProcess& p) { p.RemoveProduct(stale, {}); });
  }
  ASSERT_EQ(Product::FindByUpgradeCode(kUpgradeCode), nullptr);

  const auto before = std::chrono::system_clock::now();
  ExpectSucceeded(RunOperation([](InstallProcess& p) {
    p.InstallProduct(PackagePath(L"1.0.0.0"), {{L"FIXTURE_NOTE", L"note with blanks"}, {L"REBOOT", L"ReallySuppress"}});
  }));
  auto product = Product::FindByUpgradeCode(kUpgradeCode);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->GetVersion(), SystemHelper::Version(1, 0, 0, 0));
  EXPECT_EQ(product->GetProductCode().size(), 38u);
  EXPECT_EQ(ReadNote(), L"note with blanks");
  const std::filesystem::path location = product->GetProductInfo(L"InstallLocation");
  EXPECT_TRUE(std::filesystem::exists(location / L"payload.txt")) << location;
  EXPECT_EQ(product->GetProductInfo(L"NoSuchProperty"), L"");
  // The install date is a day: midnight of today, give or take the time zone.
  const auto installed = product->InstallDateTimepoint();
  EXPECT_EQ(installed.time_since_epoch() % std::chrono::days(1), std::chrono::system_clock::duration::zero());
  EXPECT_LT(std::chrono::abs(installed - before), std::chrono::hours(48));

  ExpectSucceeded(RunOperation([](InstallProcess& p) { p.InstallProduct(PackagePath(L"1.1.0.0"), {}); }));
  auto upgraded = Product::FindByUpgradeCode(kUpgradeCode);
  ASSERT_NE(upgraded, nullptr);
  EXPECT_EQ(upgraded->GetVersion(), SystemHelper::Version(1, 1, 0, 0));
  EXPECT_NE(upgraded->GetProductCode(), product->GetProductCode());

  ExpectSucceeded(RunOperation([&](InstallProcess& p) { p.RemoveProduct(upgraded, {{L"REBOOT", L"ReallySuppress"}}); }));
  EXPECT_EQ(Product::FindByUpgradeCode(kUpgradeCode), nullptr);
  EXPECT_FALSE(std::filesystem::exists(location / L"payload.txt"));
  EXPECT_EQ(ReadNote(), L"");
}

// An install folder as a user may type it: its quotes and a property
// assignment inside it reach the package as text and set nothing else.
TEST(MsiInstall, PropertyValuesReachThePackageAsTheyAre) {
  if (auto stale = Product::FindByUpgradeCode(kUpgradeCode)) {
    RunOperation([&](InstallProcess& p) { p.RemoveProduct(stale, {}); });
  }
  ASSERT_EQ(Product::FindByUpgradeCode(kUpgradeCode), nullptr);

  const std::wstring injecting = L"C:\\x\" FIXTURE_OTHER=\"injected";
  ExpectSucceeded(RunOperation([&](InstallProcess& p) {
    p.InstallProduct(PackagePath(L"1.0.0.0"), {{L"FIXTURE_NOTE", injecting}, {L"REBOOT", L"ReallySuppress"}});
  }));
  EXPECT_EQ(ReadNote(), injecting);
  EXPECT_EQ(ReadFixtureValue(L"Other"), L"");

  // Quotes around a word, and an empty value that stays empty. (Wine misreads
  // a doubled quote right beside the opening or closing one, "C:\x""" say,
  // so the quotes here stay inside the value; the command line's own test
  // covers the ends.)
  ExpectSucceeded(RunOperation([](InstallProcess& p) {
    p.InstallProduct(PackagePath(L"1.1.0.0"), {{L"FIXTURE_NOTE", L"D:\\a \"b\" c"}, {L"FIXTURE_OTHER", L""}});
  }));
  EXPECT_EQ(ReadNote(), L"D:\\a \"b\" c");
  EXPECT_EQ(ReadFixtureValue(L"Other"), L"");

  auto product = Product::FindByUpgradeCode(kUpgradeCode);
  ASSERT_NE(product, nullptr);
  ExpectSucceeded(RunOperation([&](InstallProcess& p) { p.RemoveProduct(product, {}); }));
  EXPECT_EQ(Product::FindByUpgradeCode(kUpgradeCode), nullptr);
}

TEST(MsiInstall, MissingPackageIsAnError) {
  const auto outcome = RunOperation([](InstallProcess& p) { p.InstallProduct(PackagePath(L"9.9.9.9"), {}); });
  // Windows answers 1619; Wine answers 2, which is retried silently first.
  ASSERT_EQ(outcome.events.size(), 2u);
  EXPECT_TRUE(outcome.events[1] == L"MsiInstallProduct error code=1619" ||
              outcome.events[1] == L"MsiInstallProduct error code=2")
      << outcome.events[1];
}

TEST(MsiInstall, SystemTransactionBeginsAndEnds) {
  // Windows Installer's own calls, watched on their way: the begin opens a
  // transaction under a fresh name, the scope's end commits it once, and the
  // end's answer becomes the result.
  const auto system = MsiHelper::TransactionApi::System();
  std::vector<std::wstring> names;
  std::vector<UINT> begun;
  MSIHANDLE handle = 0;
  std::vector<DWORD> ended;
  std::vector<UINT> end_results;
  MsiHelper::TransactionApi watched;
  watched.Begin = [&](const wchar_t* name, DWORD attributes, MSIHANDLE* transaction, HANDLE* event) {
    names.push_back(name);
    begun.push_back(system.Begin(name, attributes, transaction, event));
    handle = *transaction;
    return begun.back();
  };
  watched.End = [&](DWORD state) {
    ended.push_back(state);
    end_results.push_back(system.End(state));
    return end_results.back();
  };
  {
    MsiTransaction transaction(watched);
    transaction.WaitBegin();
    ASSERT_EQ(begun, std::vector<UINT>{ERROR_SUCCESS});
    EXPECT_EQ(transaction.LastResult(), ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 36u);
    EXPECT_TRUE(ended.empty());
  }
  ASSERT_EQ(ended, std::vector<DWORD>{MSITRANSACTIONSTATE_COMMIT});
  EXPECT_EQ(end_results, std::vector<UINT>{ERROR_SUCCESS});

  // Ended early by its owner: the result is the end's, and the scope's end
  // ends nothing more.
  {
    MsiTransaction transaction(watched);
    transaction.WaitBegin();
    transaction.EndTransaction(MSITRANSACTIONSTATE_ROLLBACK);
    EXPECT_EQ(transaction.LastResult(), end_results.back());
  }
  EXPECT_EQ(ended, (std::vector<DWORD>{MSITRANSACTIONSTATE_COMMIT, MSITRANSACTIONSTATE_ROLLBACK}));
  EXPECT_EQ(begun.size(), 2u);
}

}  // namespace
