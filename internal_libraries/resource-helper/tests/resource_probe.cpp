// Prints the RCDATA resource named by its argument, so a test can stamp a copy
// of this program and see what the copy reads. Exit code 2: nothing read.
#include <cstdio>
#include <cwchar>

#include "resource-helper/extractor-as.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 3;
  }
  auto bytes = ResourceHelper::ReadAs(argv[1], ResourceHelper::kRcDataType);
  if (!bytes) {
    return 2;
  }
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  std::fflush(stdout);
  return 0;
}
