// "service-controller.exe" of the end-to-end packages: notes its start (with
// its options: "--stop-service", "--shutdown-ondrel-sdk-proxy") and ends.
#include "record_start.h"

int wmain() {
  RecordStart(L"service-controller.txt");
  return 0;
}
