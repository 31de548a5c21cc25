// Stands in for the installed application's processes (copied under their
// names): waits until it is terminated, at most a minute.

#include <windows.h>

int main() {
  ::Sleep(60 * 1000);
  return 0;
}
