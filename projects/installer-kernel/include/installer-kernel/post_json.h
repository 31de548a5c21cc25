#pragma once
// One HTTPS POST as the installer: its identity as User-Agent, the system
// proxies for the URL and the peer-verification setting.

#include "cpr/cpr.h"

namespace InstallerKernel {

// The caller's header entries go out as given, except "User-Agent", which is
// always the product identity. Throws nothing of its own: a transport failure
// is status 0 with the error set.
cpr::Response PostJson(const cpr::Url& url, const cpr::Header& headers, const cpr::Body& body);

}  // namespace InstallerKernel
