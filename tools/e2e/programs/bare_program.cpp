// A program that only returns: the benchmark's floor, what Wine itself takes
// to start and end a process of the prefix.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
