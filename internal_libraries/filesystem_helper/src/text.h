/*
 * Wide-string helpers for cleaning and comparing text. A default-constructed std::locale is a copy
 * of the global locale at the time of the call.
 */
#pragma once
// Trimming and lower-casing with the process's global locale.

#include <locale>
#include <string>

namespace FilesystemHelper::Text {

inline std::wstring Trim(const std::wstring& text) {
  const std::locale locale;
  size_t begin = 0;
  size_t end = text.size();
  // An empty or all-space string ends with begin == end and yields an empty string.
  while (begin < end && std::isspace(text[begin], locale)) {
    ++begin;
  }
  while (end > begin && std::isspace(text[end - 1], locale)) {
    --end;
  }
  return text.substr(begin, end - begin);
}

inline std::wstring ToLower(std::wstring text) {
  const std::locale locale;
  for (auto& c : text) {
    c = std::tolower(c, locale);
  }
  return text;
}

}  // namespace FilesystemHelper::Text
