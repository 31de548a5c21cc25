#pragma once
// Logging macros used across the program. A record carries the short source
// path, the line and the unqualified function name; nothing is formatted when
// the default logger is missing or filters the level.

#include <cstddef>
#include <memory>

#include <spdlog/spdlog.h>

namespace Logging {

// The part of a compile-time source path that a record shows: from the folder
// that holds the first "\src" on, else what follows the first "include\", else
// the whole path. Returns a pointer into the same text.
constexpr const char* ShortSourcePath(const char* path) {
  if (path == nullptr) {
    return path;
  }
  auto find = [path](const char* needle) -> const char* {
    for (const char* p = path; *p != '\0'; ++p) {
      const char* a = p;
      const char* b = needle;
      while (*b != '\0' && *a == *b) {
        ++a;
        ++b;
      }
      if (*b == '\0') {
        return p;
      }
    }
    return nullptr;
  };
  if (const char* src = find("\\src"); src != nullptr) {
    if (src == path) {
      return src;
    }
    // Step back to the character after the nearest backslash before the match.
    const char* start = src;
    while (start != path && *(start - 1) != '\\') {
      --start;
    }
    return start;
  }
  if (const char* inc = find("include\\"); inc != nullptr) {
    return inc + 8;
  }
  return path;
}

namespace detail {

// Compile-time copy of a path with "/" turned into "\", so records show the
// Windows form whatever the build host uses.
template <std::size_t N>
struct WindowsPath {
  char text[N]{};
  constexpr explicit WindowsPath(const char (&path)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      text[i] = path[i] == '/' ? '\\' : path[i];
    }
  }
};

// Strips a qualification ("Class::Method" -> "Method") for compilers whose
// function name includes it.
constexpr const char* UnqualifiedName(const char* name) {
  const char* last = name;
  int depth = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '<' || *p == '(') {
      ++depth;
    } else if ((*p == '>' || *p == ')') && depth > 0) {
      --depth;
    } else if (depth == 0 && p[0] == ':' && p[1] == ':') {
      last = p + 2;
      ++p;
    }
  }
  return last;
}

}  // namespace detail
}  // namespace Logging

#define QUORRA_LOG_SOURCE_FILE                                                              \
  ([]() -> const char* {                                                                    \
    static constexpr ::Logging::detail::WindowsPath<sizeof(__FILE__)> kPath{__FILE__};      \
    return ::Logging::ShortSourcePath(kPath.text);                                          \
  }())

#define QUORRA_LOG(level, ...)                                                                  \
  do {                                                                                          \
    const char* quorra_log_function_ = ::Logging::detail::UnqualifiedName(__FUNCTION__);        \
    if (auto quorra_logger_ = ::spdlog::default_logger(); quorra_logger_ && quorra_logger_->should_log(level)) { \
      quorra_logger_->log(::spdlog::source_loc{QUORRA_LOG_SOURCE_FILE, __LINE__, quorra_log_function_}, \
                          level, __VA_ARGS__);                                                  \
    }                                                                                           \
  } while (false)

#define LOG_TRACE(...) QUORRA_LOG(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) QUORRA_LOG(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) QUORRA_LOG(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) QUORRA_LOG(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) QUORRA_LOG(::spdlog::level::err, __VA_ARGS__)
