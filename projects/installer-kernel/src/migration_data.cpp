/*
 * Copies the older product's registry settings into an encrypted migration file and merges its
 * partner parameters into the current ones. ReadDocument gathers the machine id, the product key
 * from HKCU and the uninstall key from HKLM into one JSON document. BuildPatch turns the product's
 * URLParams2 query string into a parameter patch and fills in defaults. StoreDocument merges that
 * patch and writes the encrypted document. MigrateData runs these steps between two statistics
 * events and reports whether the file was written.
 */
#include "installer-kernel/migration_data.h"

#include <windows.h>

#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "brand/app_data.h"
#include "crypt-helper/aes.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/scenario_context.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"
#include "system_info/machine_uuid.h"

namespace InstallerKernel::Migration {

namespace fs = std::filesystem;
using StringHelper::ToUtf8;

namespace {

// The older product's settings are read in the 64-bit view of HKCU; its
// uninstall entry in this process's own view.
constexpr REGSAM kProductKeyAccess = KEY_READ | KEY_WOW64_64KEY;  // 0x20119
constexpr REGSAM kUninstallKeyAccess = KEY_READ;                  // 0x20019

// Partner parameters every migrated installation carries; the older
// product's own values win.
const Patch& Defaults() {
  // Built once on first call and shared afterwards. mkey2 is not here because BuildPatch sets it
  // from the installation id.
  static const Patch defaults = {
      {"cmp", "MIG_EMP"},   {"gclid", "MIG_EMP"}, {"key1", "MIG_EMP"}, {"key2", "MIG_EMP"},
      {"mkey1", "MIG_EMP"}, {"mkey4", "MIG_EMP"}, {"mkey5", "MIG_EMP"}, {"software", "quorra"},
      {"src", "MIG_EMP"},   {"uid", "MIG_EMP"},   {"visitorid", "MIG_EMP"},
  };
  return defaults;
}

// Keeps empty pieces: "a&&b" gives "a", "", "b", and "" gives a single empty string. ParseParams
// later drops pieces without exactly one '='.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// Asks for the size first, then reads. If the value grew between the two calls, RegGetValueW
// returns ERROR_MORE_DATA and the loop starts over with the new size. A zero-size value gives an
// empty vector, and any other error throws.
std::vector<BYTE> ReadBinaryValue(HKEY key, const std::wstring& name) {
  for (;;) {
    DWORD size = 0;
    LSTATUS status = RegistryHelper::Api::getValue(key, nullptr, name.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) {
      throw winreg::RegException(status, "Cannot get the size of the binary data: RegGetValueW failed.");
    }
    if (size == 0) {
      return {};
    }
    std::vector<BYTE> data(size);
    status = RegistryHelper::Api::getValue(key, nullptr, name.c_str(), RRF_RT_REG_BINARY, nullptr, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      continue;  // the value grew in between
    }
    if (status != ERROR_SUCCESS) {
      throw winreg::RegException(status, "Cannot get the binary data: RegGetValueW failed.");
    }
    // The second call may report fewer bytes than the buffer holds, so the vector is cut to what
    // was read.
    data.resize(size);
    return data;
  }
}

std::string ByteString(std::initializer_list<unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

}  // namespace

// Example: "a=1&b=&c=x=y&d" gives a=1 and b="". Here c has two '=' and d has none, so both are
// dropped. A repeated key keeps its last value.
Patch ParseParams(const std::string& query) {
  LOG_DEBUG("query_string={}", query);
  Patch params;
  for (const auto& piece : Split(query, '&')) {
    const auto parts = Split(piece, '=');
    if (parts.size() == 2) {
      params[parts[0]] = parts[1];
    }
  }
  return params;
}

void MigrateRegistryKey(HKEY root, const std::wstring& path, REGSAM access, const std::string& name,
                        nlohmann::json* document) {
  LOG_DEBUG("path={}", ToUtf8(path));
  // A missing or unopenable key leaves the document untouched, so that name is absent rather than
  // an empty object.
  const auto key = RegistryHelper::RegistryEntry{root, path, access}.Open();
  if (!key) {
    return;
  }
  nlohmann::json values;
  for (const auto& [value_name, value_type] : key->EnumValues()) {
    LOG_TRACE("value_name={}. value_type={}", ToUtf8(value_name), value_type);
    switch (value_type) {
      case REG_SZ:
        values[ToUtf8(value_name)] = ToUtf8(key->GetStringValue(value_name));
        break;
      case REG_DWORD:
        values[ToUtf8(value_name)] = static_cast<std::uint32_t>(key->GetDwordValue(value_name));
        break;
      case REG_BINARY: {
        auto bytes = nlohmann::json::array();
        // Stored as a JSON array of numbers from 0 to 255, since JSON has no byte type.
        for (BYTE byte : ReadBinaryValue(key->Get(), value_name)) {
          bytes.push_back(static_cast<unsigned>(byte));
        }
        values[ToUtf8(value_name)] = std::move(bytes);
        break;
      }
      // Other types, such as REG_EXPAND_SZ, REG_MULTI_SZ or REG_QWORD, are logged and left out of
      // the document.
      default:
        LOG_ERROR("unsupported value type={}", value_type);
        break;
    }
  }
  (*document)[name] = std::move(values);
}

nlohmann::json ReadDocument(const std::wstring& machine_id) {
  nlohmann::json document;
  document["machine_id"] = ToUtf8(machine_id);
  MigrateRegistryKey(HKEY_CURRENT_USER, GetLegacyProductKeyPath(), kProductKeyAccess, "product", &document);
  MigrateRegistryKey(HKEY_LOCAL_MACHINE, GetLegacyUninstallKeyPath(), kUninstallKeyAccess, "uninstall", &document);
  return document;
}

Patch BuildPatch(const nlohmann::json& document, const std::string& installation_id) {
  Patch patch;
  // Without a product object or a string URLParams2, the patch starts empty and gets only the
  // defaults and mkey2.
  if (document.is_object() && document.contains("product") && document["product"].is_object()) {
    const auto& product = document["product"];
    if (auto it = product.find("URLParams2"); it != product.end() && it->is_string()) {
      patch = ParseParams(it->get<std::string>());
    }
  }
  // The browser choice reads "HostBrowser"; the older product wrote it in
  // lower case, and that value wins over one already spelt the new way.
  if (auto it = patch.find("hostbrowser"); it != patch.end()) {
    std::string value = it->second;
    patch.erase(it);
    // Only ASCII a to z are raised, so "abc" becomes "ABC" and every other byte passes unchanged.
    for (char& c : value) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    patch["HostBrowser"] = value;
  }
  for (const auto& [key, value] : Defaults()) {
    patch.emplace(key, value);
  }
  // emplace leaves an mkey2 that came from the older product in place. Only when mkey2 is absent
  // does the installation id fill it, and that id is empty if config is gone.
  patch.emplace("mkey2", installation_id);
  return patch;
}

std::string DocumentText(const nlohmann::json& document) {
  // Indented two spaces. The strict handler makes dump throw on invalid UTF-8, and MigrateRegistry
  // catches that as a failed migration.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The installed application decrypts the migration file with this same pair;
// change neither without the other side.
std::string MakeMigrationKey() {
  return ByteString({0x4b, 0x1e, 0x93, 0x7c, 0xd2, 0x05, 0x68, 0xaf, 0x31, 0xe4, 0x7a, 0x0c, 0xb9, 0x56, 0xf0, 0x23});
}

std::string MakeMigrationIv() {
  return ByteString({0x9d, 0x42, 0x0b, 0xe7, 0x61, 0xc8, 0x3f, 0x14, 0xa6, 0x7d, 0x02, 0xdb, 0x58, 0x8e, 0x35, 0xc1});
}

fs::path GetMigrationFilePath() { return GetAppDataDir() / "migration" / "registry"; }

void WriteMigrationFile(const fs::path& path, const std::string& text, const std::string& key,
                        const std::string& iv) {
  std::error_code ec;
  if (!fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
  }
  const std::string cipher = CryptHelper::Encrypt(text, key, iv);
  if (cipher.empty()) {
    // An empty file would read as "nothing to migrate": keep the last one.
    throw std::runtime_error("no ciphertext, the migration file stays as it was");
  }
  // Written beside it and renamed over it: a write that fails half-way
  // leaves the last whole file, never a cut ciphertext.
  fs::path written = path;
  written += L".new";
  {
    std::ofstream file(written, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw std::runtime_error("failed to open migration file");
    }
    file.write(cipher.data(), static_cast<std::streamsize>(cipher.size()));
    file.close();
    // close flushes the buffer, so a failed write may only show here. The partial file is removed
    // before throwing.
    if (file.fail()) {
      fs::remove(written, ec);
      throw std::runtime_error("failed to write migration file");
    }
  }
  // MOVEFILE_REPLACE_EXISTING swaps the old file for the new one in one step, and
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
  if (!MoveFileExW(written.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    fs::remove(written, ec);
    throw std::runtime_error("failed to replace migration file. error=" + std::to_string(error));
  }
}

void StoreDocument(const nlohmann::json& document, const std::weak_ptr<ModulesCommon::PartnerParams>& partner_params,
                   const std::weak_ptr<ModulesCommon::Config>& config) {
  // Without partner params the patch is skipped, but the file is still written. The merge happens
  // before the write, so a failed write leaves the merged parameters in place.
  if (const auto params = partner_params.lock()) {
    const auto configuration = config.lock();
    params->MergePatchCurrentParams(BuildPatch(document, configuration ? configuration->GetInstallationId() : ""));
  }
  WriteMigrationFile(GetMigrationFilePath(), DocumentText(document), MakeMigrationKey(), MakeMigrationIv());
}

namespace {

// Folds every std::exception into false, so the caller gets a result instead of an exception.
bool MigrateRegistry(const ScenarioContext& context) {
  LOG_DEBUG("");
  try {
    StoreDocument(ReadDocument(SystemHelper::MachineUUID::Get()), context.partner_params, context.config);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to migrate registry. error={}", e.what());
    return false;
  }
}

void TrackDataTransfer(const ScenarioContext& context, std::string_view status) {
  if (const auto statistics = context.statistics.lock()) {
    statistics->ProgressInstall("Datatransfer", status, "");
  }
}

}  // namespace

// Returns true only when the registry document was read and the file stored.
bool MigrateData(const ScenarioContext& context) {
  LOG_DEBUG("");
  TrackDataTransfer(context, "Start");
  const bool written = MigrateRegistry(context);
  TrackDataTransfer(context, "Success");
  return written;
}

}  // namespace InstallerKernel::Migration
