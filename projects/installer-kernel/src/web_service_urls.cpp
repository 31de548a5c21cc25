#include "installer-kernel/web_service_urls.h"

namespace InstallerKernel {

WebServiceUrls DefaultWebServiceUrls() {
  return {"https://" QUORRA_UPDATE_SERVICE_HOST "/qv", "https://" QUORRA_PACKAGE_CDN_HOST,
          "https://" QUORRA_FEATURE_FLAGS_HOST, "https://" QUORRA_FEATURE_FLAGS_SANDBOX_HOST};
}

}  // namespace InstallerKernel
