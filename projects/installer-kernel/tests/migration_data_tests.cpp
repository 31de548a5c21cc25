// The older product's data carried over: the document read from its real
// registry keys in the prefix, the partner parameters merged from it, and the
// encrypted file the installed application reads.

#include "installer-kernel/migration_data.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "component_test_support.h"
#include "crypt-helper/aes.h"
#include "installer-kernel/migrate_scenario.h"
#include "installer-kernel/migration_helper.h"
#include "logging/log_capture.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "registry/registry_entry.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
namespace Migration = InstallerKernel::Migration;
using Logging::Testing::LogCapture;
using nlohmann::json;
using RegistryHelper::RegistryEntry;

namespace {

// ASSERT_EQ needs a void function. A failed write ends this helper and reports the value's name.
void SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS) << name;
}
// The size counts the terminating null: "abc" gives (3 + 1) * 2 = 8 bytes. type lets the same
// helper write REG_EXPAND_SZ.
void SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  SetValue(key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Lumo's keys are machine-wide names: each test starts and ends without them,
// and puts the partner parameters and the migration file back as they were.
class MigrationDataTest : public ::testing::Test {
 protected:
  // The folders are made before the saves, and the saves come before the removals, so TearDown can
  // put back whatever was there.
  void SetUp() override {
    // First: the harness gives the test an application data folder of its
    // own, where the migration file and the partner parameters are written.
    harness_ = std::make_unique<ComponentTesting::Harness>();
    fs::create_directories(Migration::GetMigrationFilePath().parent_path());
    fs::create_directories(ModulesCommon::GetCurrentPartnerParamsFilePath().parent_path());
    // The legacy keys are removed here as well as in TearDown, which clears any left by a run that
    // never reached TearDown.
    RemoveLegacyKeys();
    saved_params_ = Testing::ReadFile(ModulesCommon::GetCurrentPartnerParamsFilePath());
    saved_file_ = Testing::ReadFile(Migration::GetMigrationFilePath());
    std::error_code ec;
    fs::remove(ModulesCommon::GetCurrentPartnerParamsFilePath(), ec);
    fs::remove(Migration::GetMigrationFilePath(), ec);
  }
  void TearDown() override {
    RemoveLegacyKeys();
    // This puts back the registry reader that some tests replace with RefuseBinaryReads.
    RegistryHelper::Api::getValue = saved_get_value_;
    Restore(ModulesCommon::GetCurrentPartnerParamsFilePath(), saved_params_);
    Restore(Migration::GetMigrationFilePath(), saved_file_);
    // The harness goes last, after the files in its folder have been restored.
    harness_.reset();
  }
  // Restore removes the file first and writes only non-empty bytes, so a file that was saved empty
  // or was absent ends up absent.
  static void Restore(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    if (!bytes.empty()) {
      Testing::WriteFile(path, bytes);
    }
  }
  // The product key lives under HKCU and the uninstall key under HKLM. The results are ignored, so
  // missing keys are fine.
  static void RemoveLegacyKeys() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, InstallerKernel::GetLegacyProductKeyPath().c_str());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str());
  }
  // Create makes the key if it is absent. Full access lets the tests set values through Get().
  static RegistryHelper::RegistryKey ProductKey() {
    return RegistryEntry{HKEY_CURRENT_USER, InstallerKernel::GetLegacyProductKeyPath(), KEY_ALL_ACCESS}.Create();
  }
  static RegistryHelper::RegistryKey UninstallKey() {
    return RegistryEntry{HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath(), KEY_ALL_ACCESS}.Create();
  }
  // An empty decryption result gives null json, so callers can check is_object() instead of
  // catching a parse error.
  static json ReadMigrationFile() {
    const std::string cipher = Testing::ReadFile(Migration::GetMigrationFilePath());
    const std::string text =
        CryptHelper::Decrypt(cipher, Migration::MakeMigrationKey(), Migration::MakeMigrationIv());
    return text.empty() ? json() : json::parse(text);
  }

  // Runs the whole migration against live partner parameters and returns the
  // "Status" of every "Datatransfer" event sent.
  std::vector<std::string> Migrate() {
    // The fixture's harness is used so the migration writes into the test's own application data
    // folder.
    ComponentTesting::Harness& h = *harness_;
    auto config = std::make_shared<ModulesCommon::Config>();
    // The id is kept because the patch puts it into mkey2 when the older product's text gives
    // none.
    installation_id_ = config->GetInstallationId();
    auto params = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
    h.context.config = config;
    h.context.partner_params = params;
    Migration::MigrateData(h.context);
    std::vector<std::string> statuses;
    // Only the Status field of each event is kept, so the result can be compared with kBothEvents.
    for (const auto& event : h.FlushProgressEvents("Datatransfer")) {
      statuses.push_back(event["Status"]);
    }
    return statuses;
  }

  std::unique_ptr<ComponentTesting::Harness> harness_;
  std::string installation_id_;
  std::string saved_params_;
  std::string saved_file_;
  RegistryHelper::Api::GetValueFunction saved_get_value_ = RegistryHelper::Api::getValue;
};

// Even the run whose registry read fails reports Start and then Success. That failure shows only
// in the log.
const std::vector<std::string> kBothEvents = {"Start", "Success"};

// The query is split on '&', and a piece becomes an entry only if it has exactly one '='. In the
// first case the empty piece, "c" and "d=e=f" are dropped, a=3 replaces a=1, and "k=" gives an
// empty value. Names may be empty, and no percent or plus decoding takes place.
TEST(MigrationParams, QueryPiecesWithExactlyOneSeparatorBecomeEntries) {
  const struct {
    std::string query;
    Migration::Patch expected;
  } cases[] = {
      {"a=1&&b=2&c&d=e=f&a=3&k=", {{"a", "3"}, {"b", "2"}, {"k", ""}}},
      {"", {}},
      {"=v&x%3D=a+b%20", {{"", "v"}, {"x%3D", "a+b%20"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Migration::ParseParams(c.query), c.expected) << c.query;
  }
}

// BuildPatch parses document.product.URLParams2 only when it is a string. A missing product, a
// null product or a non-string value all give the defaults.
TEST(MigrationParams, PatchTakesTheOlderTextThenDefaultsForWhatItLacks) {
  const auto with = [](const char* url_params) {
    return Migration::BuildPatch({{"product", {{"URLParams2", url_params}}}}, "install-id");
  };
  // The eleven defaults and "mkey2" when the older product kept nothing.
  const Migration::Patch defaults = {
      {"cmp", "MIG_EMP"},   {"gclid", "MIG_EMP"}, {"key1", "MIG_EMP"},    {"key2", "MIG_EMP"},
      {"mkey1", "MIG_EMP"}, {"mkey2", "install-id"}, {"mkey4", "MIG_EMP"}, {"mkey5", "MIG_EMP"},
      {"software", "quorra"}, {"src", "MIG_EMP"},   {"uid", "MIG_EMP"},     {"visitorid", "MIG_EMP"},
  };
  EXPECT_EQ(Migration::BuildPatch({{"machine_id", "m"}}, "install-id"), defaults);
  // A number in place of the text gives the defaults, not a converted string.
  EXPECT_EQ(Migration::BuildPatch({{"product", {{"URLParams2", 5}}}}, "install-id"), defaults) << "not a string";
  EXPECT_EQ(Migration::BuildPatch({{"product", nullptr}}, "install-id"), defaults);

  // The older product's own values win over the defaults.
  auto patch = with("src=abc&mkey2=m&software=x");
  EXPECT_EQ(patch["src"], "abc");
  EXPECT_EQ(patch["mkey2"], "m");
  EXPECT_EQ(patch["software"], "x");
  EXPECT_EQ(patch["cmp"], "MIG_EMP");
  EXPECT_EQ(patch.size(), defaults.size());

  // Either spelling ends up under HostBrowser. The lowercase key's value wins and is upper-cased,
  // while a HostBrowser value given alone is kept as is.
  const struct {
    const char* url_params;
    const char* host_browser;
  } browsers[] = {
      {"hostbrowser=ff", "FF"},
      {"HostBrowser=ff", "ff"},
      {"HostBrowser=ff&hostbrowser=ie", "IE"},
      {"hostbrowser=ie&HostBrowser=ff", "IE"},
      {"hostbrowser=m\xc3\xa9z-1", "M\xc3\xa9Z-1"},
  };
  // Upper-casing changes ASCII letters only, so the UTF-8 bytes of é in the last case pass through
  // unchanged.
  for (const auto& b : browsers) {
    patch = with(b.url_params);
    EXPECT_EQ(patch["HostBrowser"], b.host_browser) << b.url_params;
    // The lowercase key never remains as an entry of its own.
    EXPECT_EQ(patch.count("hostbrowser"), 0u) << b.url_params;
  }
}

// String values become strings, DWORD values become unsigned numbers, and binary values become
// byte arrays, with an empty array for zero length. Other types are left out of the document and
// logged as errors.
TEST_F(MigrationDataTest, RegistryValuesBecomeTheDocument) {
  {
    auto product = ProductKey();
    SetText(product.Get(), L"URLParams2", L"hostbrowser=ff");
    // The empty name is the key's default value and appears in the document under the key "".
    SetText(product.Get(), L"", L"default");
    // A non-ASCII name and its data both arrive in the document as UTF-8.
    SetText(product.Get(), L"Gr\u00fc\u00dfe", L"\u65e5\u672c");
    // With all bits set, the value must stay 4294967295 and must not become -1.
    const DWORD all_bits = 0xFFFFFFFF;
    SetValue(product.Get(), L"Flags", REG_DWORD, &all_bits, sizeof(all_bits));
    SetValue(product.Get(), L"Empty", REG_BINARY, nullptr, 0);
    const BYTE bytes[] = {1, 2, 255};
    SetValue(product.Get(), L"Bytes", REG_BINARY, bytes, sizeof(bytes));
    const ULONGLONG qword = 7;
    SetValue(product.Get(), L"Big", REG_QWORD, &qword, sizeof(qword));
    SetText(product.Get(), L"Path", L"%TEMP%", REG_EXPAND_SZ);
    // A key whose values are all of types the document does not carry.
    SetValue(UninstallKey().Get(), L"List", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
  }
  LogCapture log;
  // The uninstall key exists but holds only an unsupported type, so its field is null rather than
  // an empty object.
  const json document = Migration::ReadDocument(L"MACHINE");
  const json expected = {
      {"machine_id", "MACHINE"},
      {"product",
       {{"URLParams2", "hostbrowser=ff"},
        {"", "default"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"Flags", 4294967295u},
        {"Empty", json::array()},
        {"Bytes", {1, 2, 255}}}},
      {"uninstall", nullptr},
  };
  EXPECT_EQ(document, expected);
  // json equality compares numbers by value across signed and unsigned kinds, so this check pins
  // the unsigned kind.
  EXPECT_TRUE(document["product"]["Flags"].is_number_unsigned());
  // Each unsupported value logs its numeric registry type.
  for (int type : {REG_QWORD, REG_EXPAND_SZ, REG_MULTI_SZ}) {
    EXPECT_TRUE(log.Contains("[error]") && log.Contains("unsupported value type=" + std::to_string(type))) << type;
  }

  // Without the keys the document holds the machine id alone.
  RemoveLegacyKeys();
  // An absent key drops its field entirely, unlike the present uninstall key above, which gave
  // null.
  EXPECT_EQ(Migration::ReadDocument(L"M"), (json{{"machine_id", "M"}}));
}

// Keys are sorted at every level, the indent is two spaces, UTF-8 is kept as raw bytes, and the
// text ends at the closing brace.
TEST(MigrationFile, TextIsSortedIndentedUnescapedUtf8WithoutFinalLineBreak) {
  const json document = {{"uninstall", nullptr}, {"machine_id", "\xc3\xa9"}, {"product", {{"b", {1, 255}}, {"a", 1}}}};
  EXPECT_EQ(Migration::DocumentText(document),
            "{\n"
            "  \"machine_id\": \"\xc3\xa9\",\n"
            "  \"product\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "      1,\n"
            "      255\n"
            "    ]\n"
            "  },\n"
            "  \"uninstall\": null\n"
            "}");
  // Invalid UTF-8 is neither replaced nor escaped: the type_error from serializing passes out to
  // the caller.
  EXPECT_THROW(Migration::DocumentText({{"machine_id", "\xff"}}), json::type_error);
}

// The installed application decrypts the file with the same bytes: they
// never change.
TEST(MigrationFile, KeyAndIvAreFixedSixteenBytes) {
  const unsigned char key[] = {0x4b, 0x1e, 0x93, 0x7c, 0xd2, 0x05, 0x68, 0xaf,
                               0x31, 0xe4, 0x7a, 0x0c, 0xb9, 0x56, 0xf0, 0x23};
  const unsigned char iv[] = {0x9d, 0x42, 0x0b, 0xe7, 0x61, 0xc8, 0x3f, 0x14,
                              0xa6, 0x7d, 0x02, 0xdb, 0x58, 0x8e, 0x35, 0xc1};
  // Each expected value is built with an explicit length, so the size and every byte are both
  // checked.
  EXPECT_EQ(Migration::MakeMigrationKey(), std::string(reinterpret_cast<const char*>(key), sizeof(key)));
  EXPECT_EQ(Migration::MakeMigrationIv(), std::string(reinterpret_cast<const char*>(iv), sizeof(iv)));
}

// The 8-character plaintext pads to one 16-byte block, which is written as 32 uppercase hex
// characters.
TEST(MigrationFile, EncryptedAsUpperHexAndEmptyCiphertextKeepsThePreviousFile) {
  Testing::TempDir dir(L"quorra-migration-");
  const fs::path path = dir.path() / L"migration" / L"registry";
  const std::string key = Migration::MakeMigrationKey();
  const std::string iv = Migration::MakeMigrationIv();

  // The write creates the missing "migration" folder itself.
  Migration::WriteMigrationFile(path, "{\"a\": 1}", key, iv);
  const std::string first = Testing::ReadFile(path);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  EXPECT_EQ(first.size(), 32u) << "one padded block, two characters a byte";
  EXPECT_EQ(CryptHelper::Decrypt(first, key, iv), "{\"a\": 1}");
  // A fixed key and IV make encryption deterministic, so rewriting the same text gives
  // byte-identical output.
  Migration::WriteMigrationFile(path, "{\"a\": 1}", key, iv);
  EXPECT_EQ(Testing::ReadFile(path), first) << "the same text gives the same file";

  // A key of the wrong size gives no ciphertext: an error, not an empty file.
  EXPECT_THROW(Migration::WriteMigrationFile(path, "{\"a\": 2}", "short", iv), std::runtime_error);
  EXPECT_EQ(Testing::ReadFile(path), first);
}

// The file is written beside the old one and renamed over it: a write that
// cannot be completed (here its file cannot be made) leaves the previous file
// whole and nothing beside it.
TEST(MigrationFile, AFailedWriteLeavesThePreviousFileWhole) {
  Testing::TempDir dir(L"quorra-migration-");
  const fs::path path = dir.path() / L"registry";
  const std::string key = Migration::MakeMigrationKey();
  const std::string iv = Migration::MakeMigrationIv();
  Migration::WriteMigrationFile(path, "{\"a\": 1}", key, iv);
  const std::string first = Testing::ReadFile(path);
  // After a good write the folder holds only the target, so no side file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only the file";

  // The side file's name is the target's name with ".new" appended, and a directory here stops it
  // being made.
  fs::create_directory(dir.path() / L"registry.new");
  EXPECT_THROW(Migration::WriteMigrationFile(path, "{\"a\": 2}", key, iv), std::runtime_error);
  EXPECT_EQ(Testing::ReadFile(path), first);
}

TEST_F(MigrationDataTest, MigrationWritesTheFileAndMergesThePartnerParameters) {
  // partner is a name the patch never uses, while src is overridden by the older product's text.
  Testing::WriteFile(ModulesCommon::GetCurrentPartnerParamsFilePath(), R"({"partner":"p","src":"old"})");
  {
    auto product = ProductKey();
    SetText(product.Get(), L"URLParams2", L"src=legacy&hostbrowser=ie");
    // A DWORD of 3 appears in the product object as the number 3.
    const DWORD language = 3;
    SetValue(product.Get(), L"Language", REG_DWORD, &language, sizeof(language));
    SetText(UninstallKey().Get(), L"DisplayVersion", L"8.4.1");
  }

  EXPECT_EQ(Migrate(), kBothEvents);

  const json file = ReadMigrationFile();
  ASSERT_TRUE(file.is_object()) << Testing::ReadFile(Migration::GetMigrationFilePath());
  EXPECT_TRUE(file["machine_id"].is_string());
  EXPECT_EQ(file["product"], (json{{"URLParams2", "src=legacy&hostbrowser=ie"}, {"Language", 3}}));
  EXPECT_EQ(file["uninstall"], (json{{"DisplayVersion", "8.4.1"}}));

  const auto params = ModulesCommon::PartnerParams::LoadParams(ModulesCommon::GetCurrentPartnerParamsFilePath());
  EXPECT_EQ(params.at("partner"), "p") << "parameters the patch does not name stay";
  EXPECT_EQ(params.at("src"), "legacy");
  EXPECT_EQ(params.at("HostBrowser"), "IE");
  // URLParams2 has no mkey2, so the installation id read from config fills it.
  EXPECT_EQ(params.at("mkey2"), installation_id_);
  EXPECT_EQ(params.at("visitorid"), "MIG_EMP");

  // Nothing changed in the registry: the same file again.
  const std::string first = Testing::ReadFile(Migration::GetMigrationFilePath());
  // With the registry unchanged, the same plaintext under the fixed key and IV gives a
  // byte-identical file.
  EXPECT_EQ(Migrate(), kBothEvents);
  EXPECT_EQ(Testing::ReadFile(Migration::GetMigrationFilePath()), first);
}

// Wine's registry cannot refuse a read of a value it listed: the read is
// made to fail for one value.
LSTATUS WINAPI RefuseBinaryReads(HKEY key, LPCWSTR sub_key, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data,
                                 LPDWORD size) {
  if (flags == RRF_RT_REG_BINARY) {
    return ERROR_ACCESS_DENIED;
  }
  return ::RegGetValueW(key, sub_key, name, flags, type, data, size);
}

// A failed read leaves both the partner parameters and the migration file untouched, even though
// the events report Success.
TEST_F(MigrationDataTest, ReadErrorLeavesParametersAndFileAsTheyWere) {
  Testing::WriteFile(ModulesCommon::GetCurrentPartnerParamsFilePath(), R"({"partner":"p"})");
  Testing::WriteFile(Migration::GetMigrationFilePath(), "PREVIOUS");
  {
    auto product = ProductKey();
    SetText(product.Get(), L"URLParams2", L"src=legacy");
    const BYTE bytes[] = {1};
    SetValue(product.Get(), L"Bytes", REG_BINARY, bytes, sizeof(bytes));
  }
  RegistryHelper::Api::getValue = &RefuseBinaryReads;
  LogCapture log;

  EXPECT_EQ(Migrate(), kBothEvents);

  EXPECT_TRUE(log.Contains("failed to migrate registry. error=Cannot get the size of the binary data")) << log.Text();
  EXPECT_EQ(Testing::ReadFile(ModulesCommon::GetCurrentPartnerParamsFilePath()), R"({"partner":"p"})");
  EXPECT_EQ(Testing::ReadFile(Migration::GetMigrationFilePath()), "PREVIOUS");
}

// StoreDocument saves the patched parameters before it formats the text, so the formatting error
// leaves the parameters patched and the file unwritten.
TEST_F(MigrationDataTest, TextThatIsNotUtf8LeavesParametersPatchedAndTheFileAsItWas) {
  Testing::WriteFile(Migration::GetMigrationFilePath(), "PREVIOUS");
  auto config = std::make_shared<ModulesCommon::Config>();
  auto params = std::make_shared<ModulesCommon::PartnerParams>(nullptr);

  EXPECT_THROW(Migration::StoreDocument({{"machine_id", "\xff"}}, params, config), json::type_error);

  // The document has no product, so src takes its default.
  EXPECT_EQ(params->GetCurrentParams().at("src"), "MIG_EMP");
  EXPECT_EQ(ModulesCommon::PartnerParams::LoadParams(ModulesCommon::GetCurrentPartnerParamsFilePath()).at("src"),
            "MIG_EMP");
  EXPECT_EQ(Testing::ReadFile(Migration::GetMigrationFilePath()), "PREVIOUS");
}

// The steps the install and update scenarios take.
class Migrating : public InstallerKernel::MigrateScenario {
 public:
  using MigrateScenario::MigrateScenario;
  using MigrateScenario::MigrateData;
  using MigrateScenario::SaveMigratedUser;
  using MigrateScenario::UninstallLumo;
  // Execute does nothing, so the tests can call the protected steps one by one through the using
  // declarations.
  void Execute() override {}
};

// The older product is removed after the migration; when its data could not
// be carried over, its registry keys and data folders stay for the next run
// to migrate again.
TEST_F(MigrationDataTest, FailedMigrationKeepsTheOlderProductsData) {
  // This is the older product's data folder under the machine-wide application data folder. The
  // canary file shows whether removal ran.
  wchar_t common[MAX_PATH] = {};
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common), S_OK);
  const fs::path data = fs::path(common) / L"Tessaly Quorra";
  // The first round uses the refusing reader and must keep the key and folder. The second reads
  // normally and lets UninstallLumo remove them.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "migration fails" : "migration succeeds");
    {
      auto product = ProductKey();
      SetText(product.Get(), L"URLParams2", L"src=legacy");
      const BYTE bytes[] = {1};
      SetValue(product.Get(), L"Bytes", REG_BINARY, bytes, sizeof(bytes));
    }
    fs::create_directories(data);
    Testing::WriteFile(data / L"canary.txt", "kept");
    ASSERT_TRUE(fs::exists(data / L"canary.txt"));
    RegistryHelper::Api::getValue = fails ? &RefuseBinaryReads : saved_get_value_;
    ComponentTesting::Harness h;
    h.context.config = std::make_shared<ModulesCommon::Config>();
    h.context.partner_params = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
    Migrating scenario(h.context);
    LogCapture log;

    // MigrateData runs before UninstallLumo, whose removal depends on the migration's outcome.
    scenario.MigrateData();
    scenario.UninstallLumo();

    HKEY key = nullptr;
    const bool key_kept = ::RegOpenKeyExW(HKEY_CURRENT_USER, InstallerKernel::GetLegacyProductKeyPath().c_str(), 0,
                                          KEY_READ, &key) == ERROR_SUCCESS;
    if (key_kept) {
      ::RegCloseKey(key);
    }
    // The key survives exactly when the migration failed.
    EXPECT_EQ(key_kept, fails);
    EXPECT_EQ(fs::exists(data / L"canary.txt"), fails);
    EXPECT_EQ(log.Contains("the older product's data was not migrated"), fails) << log.Text();
    // The real reader is restored inside the loop, so the next round and TearDown start with it.
    RegistryHelper::Api::getValue = saved_get_value_;
    std::error_code ec;
    fs::remove(data / L"canary.txt", ec);
    fs::remove(data, ec);
  }
}

TEST_F(MigrationDataTest, ScenarioMigratesAndMarksTheUser) {
  const fs::path marker = GetAppDataDir() / L"settings" / L"migrated-user";
  const std::string saved_marker = Testing::ReadFile(marker);
  // The marker gets non-empty content so the zero-size check below proves it was rewritten.
  Testing::WriteFile(marker, "stale");
  ComponentTesting::Harness& h = *harness_;
  auto config = std::make_shared<ModulesCommon::Config>();
  auto params = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
  h.context.config = config;
  h.context.partner_params = params;
  Migrating scenario(h.context);

  scenario.MigrateData();
  // The steps are called in the order MigrateData, then SaveMigratedUser.
  scenario.SaveMigratedUser();

  EXPECT_EQ(ReadMigrationFile()["machine_id"].is_string(), true);
  // SetUp removed the legacy keys, so the defaults apply and mkey2 equals this config's
  // installation id.
  EXPECT_EQ(params->GetCurrentParams().at("mkey2"), config->GetInstallationId());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u) << "an earlier marker is emptied";
  // The marker is not among the files the fixture saves, so the test puts it back itself.
  Restore(marker, saved_marker);
}

}  // namespace
