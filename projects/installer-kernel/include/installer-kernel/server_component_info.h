#pragma once
// One component as the update web service offers it (UTF-8 texts, empty
// when the service named none). The service's client defines it; the kernel
// uses the same type under this name.

#include "update-web-service/wrapper.h"

using ServerComponentInfo = UpdateWebService::ServerComponentInfo;
