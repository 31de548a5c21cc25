#pragma once
// Test support: the numeric libcurl options of the requests made while it
// lives, by name without the CURLOPT_ prefix (the last value set wins). What
// the far end cannot show, such as peer verification under Wine, is read here.

#include <map>
#include <string>

#include "cpr/cpr.h"

namespace TestServer {

class OptionRecorder {
 public:
  OptionRecorder() {
    cpr::detail::SetOptionObserver([this](const std::string& name, long value) { options[name] = value; });
  }
  ~OptionRecorder() { cpr::detail::SetOptionObserver({}); }
  OptionRecorder(const OptionRecorder&) = delete;
  OptionRecorder& operator=(const OptionRecorder&) = delete;

  std::map<std::string, long> options;
};

}  // namespace TestServer
