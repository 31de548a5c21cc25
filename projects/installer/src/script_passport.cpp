/*
 * Converts an exception's narrow message into wide text.
 */
#include "installer/script_passport.h"

#include "string_helper/string_helper.h"

namespace Installer::Script {

std::wstring ErrorText(const std::exception& error) { return StringHelper::ToUtf16(std::string(error.what())); }

}  // namespace Installer::Script
