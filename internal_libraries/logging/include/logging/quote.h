#pragma once
// What a record shows of a text it did not make (an answer's body, a file):
// its start and its length, so one huge body cannot flood the log.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Logging {

// Bytes of a quoted text that a record shows.
inline constexpr std::size_t kQuoteLimit = 4096;

// The text itself when it has at most `limit` bytes; otherwise its first bytes
// (never ending inside a UTF-8 sequence) and "... (<size> bytes, first <n> shown)".
inline std::string Quote(std::string_view text, std::size_t limit = kQuoteLimit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t shown = limit;
  while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  return fmt::format("{}... ({} bytes, first {} shown)", text.substr(0, shown), text.size(), shown);
}

}  // namespace Logging
