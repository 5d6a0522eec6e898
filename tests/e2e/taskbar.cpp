// What a task bar sees of and does to the update window, for a desktop with
// no task bar of its own (a bare X server under Wine):
//   taskbar state     prints "minimized", "normal" or "none"
//   taskbar restore   restores it as a click on its task-bar button does
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HWND window = FindWindowW(L"TForm2", L"Form2");
  if (std::wcscmp(argv[1], L"state") == 0) {
    std::puts(!window ? "none" : IsIconic(window) ? "minimized" : "normal");
    return 0;
  }
  if (std::wcscmp(argv[1], L"restore") == 0) {
    if (!window) return 1;
    PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    return 0;
  }
  return 2;
}
