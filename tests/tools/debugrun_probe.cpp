// A debuggee for debugrun's test: sends known strings to the debugger, checks that
// its own exception handling still works under a debugger, and reports whether it
// can move its own executable away and back.
//   debugrun_probe.exe <exit code> <sleep ms> [nothrow | crash] [anything...]
// nothrow leaves out the exception; crash leaves it out too and ends in an access
// violation instead of returning the exit code.
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring mode = argc > 3 ? argv[3] : L"";
  OutputDebugStringW((std::wstring(L"cmdline:") + GetCommandLineW()).c_str());
  OutputDebugStringW(L"[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106");
  OutputDebugStringW(L"\u5347\u7EA7\u4E2D\uFF0C\u8BF7\u7A0D\u540E...42%");  // 升级中，请稍后...42%
  OutputDebugStringA("ansi line\r\n");
  OutputDebugStringW(L"two\r\nlines\n");
  OutputDebugStringW(L"");

  // A C++ throw is a first-chance exception for the debugger: it must hand it back
  // to the program, whose own catch then runs.
  if (mode != L"nothrow" && mode != L"crash") {
    try {
      throw std::runtime_error("probe");
    } catch (const std::exception&) {
      OutputDebugStringW(L"exception:caught");
    }
  }

  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    const std::wstring moved = std::wstring(self) + L".moved";
    const bool away = MoveFileExW(self, moved.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    const bool back = away && MoveFileExW(moved.c_str(), self, MOVEFILE_REPLACE_EXISTING) != 0;
    OutputDebugStringW(away && back ? L"self-move:ok" : L"self-move:failed");
  }

  Sleep(static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
  if (mode == L"crash") {
    *static_cast<volatile int*>(nullptr) = 1;
  }
  OutputDebugStringW(L"done");
  return static_cast<int>(wcstol(argv[1], nullptr, 10));
}
