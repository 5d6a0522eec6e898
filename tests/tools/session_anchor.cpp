// Keeps a Wine session's desktop for as long as the session lasts:
//   session_anchor <ready file>
// Wine closes a desktop, and ends its explorer.exe, a moment after the last
// program that uses it has ended; the next program that needs it starts a
// new one, which inherits that program's standard handles and holds them
// open for good. This program uses the desktop from the session's start,
// with no standard handles worth holding, writes the ready file once it does,
// and waits until the session ends it. It shows no window.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  if (!GetDesktopWindow()) return 1;
  HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  WaitForSingleObject(GetCurrentProcess(), INFINITE);
  return 0;
}
