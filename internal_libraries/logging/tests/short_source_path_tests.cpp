#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "logging/log.h"

namespace {

struct PathCase {
  const char* path;
  const char* expected;
};

TEST(ShortSourcePath, TableOfPaths) {
  const PathCase cases[] = {
      {"C:\\build\\libs\\mylib\\src\\file.cpp", "mylib\\src\\file.cpp"},
      {"C:\\build\\libs\\mylib\\include\\mylib\\file.h", "mylib\\file.h"},
      {"\\src\\a.cpp", "\\src\\a.cpp"},            // match at the very start
      {"lib\\src\\a.cpp", "lib\\src\\a.cpp"},      // no backslash before the match
      {"C:\\x\\srcs\\a.cpp", "x\\srcs\\a.cpp"},    // need not end a folder name
      {"a.cpp", "a.cpp"},
      {"C:\\x\\Include\\y\\a.h", "C:\\x\\Include\\y\\a.h"},  // case-sensitive
      {"C:\\x\\Src\\a.cpp", "C:\\x\\Src\\a.cpp"},
      {"C:\\a\\src\\b\\src\\c.cpp", "a\\src\\b\\src\\c.cpp"},  // the first match counts
      {"C:\\include\\src\\a.cpp", "include\\src\\a.cpp"},      // \src wins over include\ .
      {"", ""},
  };
  for (const auto& c : cases) {
    const char* result = Logging::ShortSourcePath(c.path);
    EXPECT_STREQ(result, c.expected) << c.path;
    // A pointer into the caller's text, never a copy.
    EXPECT_GE(result, c.path);
    EXPECT_LE(result, c.path + std::strlen(c.path));
  }
}

TEST(ShortSourcePath, WorksAtCompileTime) {
  static_assert(std::char_traits<char>::compare(Logging::ShortSourcePath("C:\\p\\lib\\src\\x.cpp"),
                                                "lib\\src\\x.cpp", 14) == 0);
  SUCCEED();
}

TEST(UnqualifiedName, StripsQualificationOutsideTemplates) {
  const PathCase cases[] = {
      {"Init", "Init"},
      {"Config::~Config", "~Config"},
      {"ns::Kernel::Start", "Start"},
      {"Holder<std::string>::Get", "Get"},
      {"operator()", "operator()"},
      {"ns::Kernel::operator ()", "operator ()"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Logging::detail::UnqualifiedName(c.path), c.expected) << c.path;
  }
}

}  // namespace
