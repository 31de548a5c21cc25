#pragma once
// Former name of deploy-platform.h; kept until every user includes that one.

#include "installer-kernel/deploy-platform.h"
