/*
 * Builds the installer's name, and the User-Agent identity from the maker and product words plus
 * the built-in version text with its commas turned into dots.
 */
#include "brand/product.h"

#include "string_helper/string_helper.h"
#include "system_info/version.h"

const char* BuiltInVersionText() { return QUORRA_VERSION_TEXT; }

std::wstring InstallerProductName() { return std::wstring(kProductName) + L" Installer"; }

std::string ProductIdentity() {
  return StringHelper::ToUtf8(kMakerName) + "-" + StringHelper::ToUtf8(kProductName) + "-" +
         SystemHelper::Version(BuiltInVersionText()).ToString();
}
