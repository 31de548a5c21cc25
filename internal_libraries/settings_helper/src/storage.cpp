#include "settings_helper/storage.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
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

// 128 random bits as hexadecimal text.
std::wstring RandomName() {
  unsigned char bytes[16] = {};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("failed to make a random name. error=" + std::to_string(GetLastError()));
  }
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name;
  for (unsigned char b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  return name;
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool Close() {
    const bool closed = !valid() || CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// Writes all bytes at the start of the file and ends it there.
bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    DWORD chunk = 0;
    const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 20));
    if (!WriteFile(file, bytes.data() + written, size, &chunk, nullptr) || chunk == 0) {
      return false;
    }
    written += chunk;
  }
  return SetEndOfFile(file) && FlushFileBuffers(file);
}

// A new sibling file of a random name, created only when no such file exists:
// a name planted in advance cannot be opened by us and handed to its owner.
// Throws on failure.
std::filesystem::path WriteTemporarySibling(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path temp = path;
  temp += L"." + RandomName() + L".tmp";
  FileHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    throw std::runtime_error("failed to create a temporary file. error=" + std::to_string(GetLastError()));
  }
  const bool written = WriteAll(file.get(), bytes);
  const DWORD error = GetLastError();
  if (!file.Close() || !written) {
    DeleteFileW(temp.c_str());
    throw std::runtime_error("failed to write a temporary file. error=" + std::to_string(error));
  }
  return temp;
}

// Writes a sibling file first and renames it over the target, so that the
// target holds either the old or the new text and never a cut-off one. While
// someone else holds the target open the rename fails: it is tried again for
// a short while, then the file is written in place. Throws when the text
// could not be written at all.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
  constexpr int kAttempts = 10;
  constexpr DWORD kPauseMs = 50;
  const std::filesystem::path temp = WriteTemporarySibling(path, bytes);
  DWORD error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
      break;
    }
    Sleep(kPauseMs);
  }
  DeleteFileW(temp.c_str());
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
    throw std::runtime_error("failed to replace the file. error=" + std::to_string(error));
  }
  LOG_WARN("could not replace '{}' (error={}), writing it in place", StringHelper::ToUtf8(path), error);
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    throw std::runtime_error("failed to open the file for writing. error=" + std::to_string(GetLastError()));
  }
  if (!WriteAll(file.get(), bytes) || !file.Close()) {
    throw std::runtime_error("failed to write the file in place. error=" + std::to_string(GetLastError()));
  }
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
    LOG_ERROR("Error during serialization: {}. file: {}", e.what(), StringHelper::ToUtf8(path_));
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
    // Settings never nest deeply; a deep document is refused at load, which
    // keeps the recursive walks over it (dump, compare) off a planted file.
    document_ = StringHelper::ParseJson(text);
  } catch (const std::exception& e) {
    LOG_ERROR("Error during decryption: {}. Deleting file: {}", e.what(), StringHelper::ToUtf8(path_));
    document_.reset();
    std::filesystem::remove(path_, error);
  }
}
