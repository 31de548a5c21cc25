// "Quorra.exe" of the end-to-end packages: notes its start and ends.
#include "record_start.h"

int wmain() {
  RecordStart(L"desktop.txt");
  return 0;
}
