#pragma once
// Redirect URLs for the web pages the installer's interface sends the user to:
// the redirect endpoint, a "customValue" naming the destination, then any
// further parameters.

#include <functional>
#include <map>
#include <string>
#include <string_view>

class Redirector {
 public:
  using Params = std::map<std::wstring, std::wstring>;
  // Opens a finished URL; answers whether it did. Supplied and called by the
  // owner, only stored here.
  using Opener = std::function<bool(const std::wstring& url, const Params& params)>;

  Redirector(std::wstring base_url, Opener opener);

  const std::wstring& GetBaseUrl() const { return base_url_; }
  const Opener& GetOpener() const { return opener_; }

  // base_url?customValue=<custom_value>&key=value... with the parameters in key
  // order. Nothing is escaped: the partner's values reach the gateway exactly
  // as given.
  static std::wstring MakeUrl(std::wstring_view base_url, std::wstring_view custom_value, const Params& params);

 private:
  std::wstring base_url_;
  Opener opener_;
};
