/*
 * Turns a raw MSI log file into text with details that identify the user or machine removed.
 * DecodeMsiLog picks the encoding in this order: a byte-order mark, then a check for UTF-16LE
 * without a mark, then strict UTF-8, then the ANSI code page. AnonymizeMsiLogText then goes
 * through the text line by line. A line that carries a private keyword becomes a fixed marker; in
 * every other line, each case-insensitive occurrence of the profile folder becomes a placeholder.
 * AnonymizeMsiLog adds the file read and the profile lookup, and returns no text when the profile
 * folder is unknown.
 */
#include "installer-kernel/msi_log_anonymizer.h"

#include <windows.h>
#include <shlobj.h>

#include <array>
#include <fstream>
#include <iterator>

#include "filesystem_helper/filesystem_helper.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

namespace {

constexpr wchar_t kPrivateLine[] = L"** Private DATA **";
constexpr wchar_t kProfilePlaceholder[] = L"%USERPROFILE%";
// Lines with any of these name the user or the machine.
constexpr std::array<std::wstring_view, 3> kPrivateKeywords = {L"UserSID", L"ComputerName", L"USERNAME"};

// Pairs the bytes into code units; an odd trailing byte is dropped. Example: bytes 41 00 give unit
// 0x0041 when read little-endian and 0x4100 when read big-endian.
std::wstring DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::wstring text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  return text;
}

// A log in UTF-16LE without a byte-order mark: whole code units, surrogates
// in pairs, no control characters but tab and line ends, and some ASCII
// (which 8-bit text read this way never yields: it has no zero bytes).
bool IsCleanUtf16Le(std::string_view bytes) {
  // An odd size cannot hold whole code units, and an empty log has no ASCII unit to prove the
  // encoding.
  if (bytes.empty() || bytes.size() % 2 != 0) {
    return false;
  }
  const std::wstring text = DecodeUtf16(bytes, false);
  bool ascii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (unit < 0x20 && unit != L'\t' && unit != L'\r' && unit != L'\n') {
      return false;
    }
    // A high surrogate must be followed by a low one. The pair is skipped together so that the low
    // half is not rejected by the lone-low-surrogate check below.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return false;
      }
      ++i;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    // Example: 8-bit bytes 41 42 read as the single unit 0x4241, which is not below 0x80, so plain
    // 8-bit text never sets this flag.
    ascii = ascii || unit < 0x80;
  }
  return ascii;
}

std::wstring DecodeCodePage(std::string_view bytes, UINT code_page, DWORD flags) {
  if (bytes.empty()) {
    return {};
  }
  const int size = static_cast<int>(bytes.size());
  // The first call only measures the output length. Zero means the bytes are invalid for this code
  // page under the given flags, and an empty string is returned.
  const int length = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
  if (length <= 0) {
    return {};
  }
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, flags, bytes.data(), size, text.data(), length);
  return text;
}

std::wstring DecodeEightBit(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 come back empty, which sends the bytes to the ANSI
  // code page instead.
  std::wstring text = DecodeCodePage(bytes, CP_UTF8, MB_ERR_INVALID_CHARS);
  if (!text.empty()) {
    return text;
  }
  return DecodeCodePage(bytes, CP_ACP, 0);
}

std::wstring ToUpper(std::wstring text) {
  if (!text.empty()) {
    // Upper-cases in place, so the result has the same length as the input. ReplaceProfileFolder
    // relies on this to use positions found in the upper-case copy on the original line.
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  }
  return text;
}

// Every occurrence of the (upper-case) profile folder, whatever its case in
// the line, becomes the placeholder.
void ReplaceProfileFolder(std::wstring& line, const std::wstring& upper_profile) {
  if (upper_profile.empty() || line.size() < upper_profile.size()) {
    return;
  }
  const std::wstring upper_line = ToUpper(line);
  std::wstring result;
  std::size_t from = 0;
  // Matches are found in the upper-case copy, but text is copied from the original line, so
  // everything outside the profile folder keeps its case.
  for (auto at = upper_line.find(upper_profile); at != std::wstring::npos;
       at = upper_line.find(upper_profile, from)) {
    result.append(line, from, at - from);
    result += kProfilePlaceholder;
    from = at + upper_profile.size();
  }
  // A match always moves from past the folder's length, so from is still zero only when nothing
  // matched; the line is then left untouched.
  if (from == 0) {
    return;
  }
  result.append(line, from, std::wstring::npos);
  line = std::move(result);
}

}  // namespace

std::wstring DecodeMsiLog(std::string_view bytes) {
  // Marks are checked before the content test: a UTF-16LE mark, then a UTF-16BE mark, then a UTF-8
  // mark. Each mark is stripped before decoding.
  if (bytes.starts_with("\xFF\xFE")) {
    return DecodeUtf16(bytes.substr(2), false);
  }
  if (bytes.starts_with("\xFE\xFF")) {
    return DecodeUtf16(bytes.substr(2), true);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return DecodeEightBit(bytes.substr(3));
  }
  if (IsCleanUtf16Le(bytes)) {
    return DecodeUtf16(bytes, false);
  }
  return DecodeEightBit(bytes);
}

std::wstring AnonymizeMsiLogText(const std::wstring& text, const std::wstring& profile_folder) {
  // Upper-cased once here rather than for every line.
  const std::wstring upper_profile = ToUpper(profile_folder);
  std::wstring result;
  result.reserve(text.size() + text.size() / 8);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(L'\n', start);
    std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    bool is_private = false;
    // The keyword search is case-sensitive. A matching line is replaced whole, so the profile
    // replacement is skipped for it.
    for (const auto keyword : kPrivateKeywords) {
      is_private = is_private || line.find(keyword) != std::wstring::npos;
    }
    if (is_private) {
      line = kPrivateLine;
    } else {
      ReplaceProfileFolder(line, upper_profile);
    }
    result += line;
    // Every line, the last included, ends with a newline. A text that already ends in a newline
    // gets no extra empty line, because the loop stops when start reaches the end. Example: a,
    // newline, b comes out as a, newline, b, newline. A carriage return stays part of its line.
    result += L'\n';
    if (end == std::wstring::npos) {
      break;
    }
    start = end + 1;
  }
  return result;
}

std::optional<std::wstring> AnonymizeMsiLog(const std::filesystem::path& path,
                                            const ProfileFolderFunction& profile_folder) {
  LOG_DEBUG("path={}", StringHelper::ToUtf8(path));
  try {
    std::string bytes;
    // A file that cannot be opened gives an empty text rather than nullopt. This sets it apart
    // from the failures below.
    if (std::ifstream file(path, std::ios::binary); file) {
      bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      LOG_WARN("failed to open msi log");
      return std::wstring();
    }
    std::wstring profile;
    try {
      // A supplied profile_folder function takes the place of the system lookup. A failed lookup
      // is only logged, and profile stays empty for the check below.
      profile = profile_folder ? profile_folder() : FilesystemHelper::GetSpecialFolderPath(CSIDL_PROFILE).wstring();
    } catch (const std::exception& e) {
      LOG_ERROR("failed to get profile folder. error={}", e.what());
    }
    // Without it the user's name could stay in every path of the log.
    if (profile.empty()) {
      LOG_ERROR("no profile folder: the msi log is not sent");
      return std::nullopt;
    }
    return AnonymizeMsiLogText(DecodeMsiLog(bytes), profile);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to anonymize msi log. error={}", e.what());
  } catch (...) {
    LOG_ERROR("failed to anonymize msi log. error=unknown");
  }
  return std::nullopt;
}

}  // namespace InstallerKernel
