#pragma once
// Carrying the older product's data over: its settings and uninstall entry
// become one JSON document that is stored encrypted for the installed
// application, and the partner parameters it kept are merged into ours.

#include <windows.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ModulesCommon {
class Config;
class PartnerParams;
}  // namespace ModulesCommon

namespace InstallerKernel {

struct ScenarioContext;

namespace Migration {

using Patch = std::map<std::string, std::string>;

// "a=1&b=2" pieces as key and value; a piece without exactly one "=" is
// skipped, a later key replaces an earlier one, nothing is decoded.
Patch ParseParams(const std::string& query);

// Adds the member `name` for one registry key: an object of its string, DWORD
// and binary values, null when it has none of those, nothing when the key
// does not open. Read errors throw (winreg::RegException).
void MigrateRegistryKey(HKEY root, const std::wstring& path, REGSAM access, const std::string& name,
                        nlohmann::json* document);

// The whole document: "machine_id" and, where the keys exist, "product" and
// "uninstall". Read errors throw.
nlohmann::json ReadDocument(const std::wstring& machine_id);

// The partner parameters to merge: the older product's "URLParams2" with its
// "hostbrowser" moved to "HostBrowser" (upper-cased), then the defaults and
// "mkey2" for whatever it lacks.
Patch BuildPatch(const nlohmann::json& document, const std::string& installation_id);

// The document as the installed application reads it: indented by two, keys
// sorted, UTF-8 unescaped. Throws nlohmann::json::type_error for text that
// is not valid UTF-8.
std::string DocumentText(const nlohmann::json& document);

// The pair the text is encrypted with, 16 bytes each.
std::string MakeMigrationKey();
std::string MakeMigrationIv();

// <application data>\migration\registry
std::filesystem::path GetMigrationFilePath();

// Encrypts the text and replaces the file with one holding the hexadecimal
// ciphertext (written beside it as "<name>.new", then renamed over it),
// creating the folder. Throws std::runtime_error when there is no ciphertext
// or the file cannot be written; the file is then left as it was.
void WriteMigrationFile(const std::filesystem::path& path, const std::string& text, const std::string& key,
                        const std::string& iv);

// What follows reading: merges the patch into the partner parameters (when
// they are still alive), then writes the file. Throws on failure; what was
// done before stays done.
void StoreDocument(const nlohmann::json& document, const std::weak_ptr<ModulesCommon::PartnerParams>& partner_params,
                   const std::weak_ptr<ModulesCommon::Config>& config);

// The whole migration with its "Datatransfer" events "Start" and "Success";
// every std::exception is logged, none escapes. True when the migration file
// was written: only then may the older product's data go.
bool MigrateData(const ScenarioContext& context);

}  // namespace Migration
}  // namespace InstallerKernel
