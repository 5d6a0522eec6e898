// Holds a file open until its standard input closes, as a program that keeps a
// product file busy would:  holdfile [--share-read] [--desktop] <path>
// Without sharing by default; with --share-read it only reads, and lets others
// read the file too, as a scanner or an indexer does.
//
// With --desktop it also joins the desktop and waits for the desktop window
// before it reports, as a program with a window would. Under Wine the desktop
// (explorer.exe) starts with the first program that needs it and closes when
// its last user ends; a test run anchored by such a holder has one desktop,
// fully up before the first tested program starts, for the whole run.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  bool shareRead = false, desktop = false;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (lstrcmpW(argv[i], L"--share-read") == 0) shareRead = true;
    else if (lstrcmpW(argv[i], L"--desktop") == 0) desktop = true;
    else return 2;
  }
  if (i != argc - 1) return 2;
  if (desktop && !IsWindow(GetDesktopWindow())) {
    std::fputs("holdfile: no desktop window\n", stderr);
    return 3;
  }
  HANDLE h = CreateFileW(argv[argc - 1], GENERIC_READ, shareRead ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  CloseHandle(h);
  return 0;
}
