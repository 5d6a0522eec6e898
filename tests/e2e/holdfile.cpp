// Holds a file open until its standard input closes, as a program that keeps a
// product file busy would:  holdfile [--share-read] <path>
// Without sharing by default; with --share-read it only reads, and lets others
// read the file too, as a scanner or an indexer does.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  const bool shareRead = argc == 3 && lstrcmpW(argv[1], L"--share-read") == 0;
  if (argc != (shareRead ? 3 : 2)) return 2;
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
