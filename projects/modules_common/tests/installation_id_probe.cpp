// Prints the installation id as a fresh process finds it.
#include <cstdio>

#include "modules_common/config.h"

int main() {
  ModulesCommon::Config config;
  std::printf("%s", config.GetInstallationId().c_str());
  return 0;
}
