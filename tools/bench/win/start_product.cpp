// The floor of the start-up benchmark: a Windows program that does nothing
// but start the product beside it, with the command line Kivrun.exe gives it
// when no update is due.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring folder(path, n);
  folder.erase(folder.find_last_of(L'\\') + 1);
  std::wstring line = L"\"" + folder + L"Quarvo.exe\" -show -oemid:106 ";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
