// Prints "dev_mode=1" or "dev_mode=0" as this process finds it.
#include <cstdio>

#include "brand/app_data.h"

int main() {
  std::printf("dev_mode=%d", IsDevMode() ? 1 : 0);
  return 0;
}
