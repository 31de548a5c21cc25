#include "installer-kernel/post_json.h"

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"

namespace InstallerKernel {

cpr::Response PostJson(const cpr::Url& url, const cpr::Header& headers, const cpr::Body& body) {
  cpr::Header all = headers;
  // The header map ignores case, so this replaces "user-agent" too.
  all["User-Agent"] = ProductIdentity();
  cpr::Session session;
  session.SetUrl(url);
  session.SetProxies(CprHelper::GetProxies(url));
  session.SetHeader(all);
  session.SetSslOptions(cpr::Ssl(cpr::ssl::VerifyPeer{VerifyPeer()}));
  session.SetBody(body);
  return session.Post();
}

}  // namespace InstallerKernel
