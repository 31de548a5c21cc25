#pragma once
// Test helper: finds one record in the text of Logging::Testing::LogCapture,
// whose lines read "[level] [file:line][function]: message".

#include <sstream>
#include <string>

namespace TestSupport {

// True when a record has this level and exactly this message; with a
// function name, also written by that function.
inline bool HasLogLine(const std::string& text, const std::string& level, const std::string& message,
                       const std::string& function = "") {
  std::istringstream lines(text);
  const std::string prefix = "[" + level + "] ";
  const std::string suffix = (function.empty() ? "]" : "][" + function + "]") + ": " + message;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.rfind(prefix, 0) == 0 && line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace TestSupport
