#include "settings_helper/storage.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>

#include "crypt-helper/aes.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace {

bool IsHexText(const std::string& text) {
  static const std::regex kHex("^[0-9A-Fa-f]+$");
  return std::regex_match(text, kHex);
}

// The file's line breaks are CR LF, as a text-mode write makes them.
std::string ToFileText(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      result += '\r';
    }
    result += c;
  }
  return result;
}

std::string FromFileText(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    result += text[i];
  }
  return result;
}

// Writes a sibling file first and renames it over the target, so that the
// target holds either the old or the new text and never a cut-off one.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetCurrentThreadId()) + L"." +
          std::to_wstring(counter++) + L".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
  }
  return true;
}

}  // namespace

SettingsStorage::SettingsStorage(std::filesystem::path path, const SettingsStorageOptions& options)
    : path_(std::move(path)), saveOnEveryChange_(options.saveOnEveryChange) {
  if (options.encrypt) {
    keyAndIv_.emplace(options.key, options.iv);
  }
  Deserialize();
}

SettingsStorage::~SettingsStorage() {
  // Nothing to write for a storage that never loaded a file nor took a set.
  if (!saveOnEveryChange_ && document_) {
    Serialize();
  }
}

void SettingsStorage::Serialize() {
  if (!document_) {
    return;
  }
  std::error_code error;
  const auto parent = path_.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, error)) {
    std::filesystem::create_directories(parent, error);
  }
  try {
    std::string text = document_->dump(2, ' ');
    if (keyAndIv_ && !IsHexText(text)) {
      text = CryptHelper::Encrypt(text, keyAndIv_->first, keyAndIv_->second);
    }
    WriteFileAtomically(path_, ToFileText(text));
  } catch (const std::exception& e) {
    LOG_ERROR("Error during serialization: {}", e.what());
  }
}

void SettingsStorage::Deserialize() {
  std::error_code error;
  if (!std::filesystem::exists(path_, error)) {
    return;
  }
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      throw std::runtime_error("failed to open file");
    }
    std::string text = FromFileText(std::string(std::istreambuf_iterator<char>(in), {}));
    in.close();
    if (keyAndIv_ && IsHexText(text)) {
      text = CryptHelper::Decrypt(text, keyAndIv_->first, keyAndIv_->second);
    }
    document_ = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const std::exception& e) {
    LOG_ERROR("Error during decryption: {}. Deleting file: {}", e.what(), StringHelper::ToUtf8(path_));
    document_.reset();
    std::filesystem::remove(path_, error);
  }
}
