// The benchmarks' product: its first act is to append the performance
// counter to Quarvo.stamps.txt beside itself, the moment the product is in
// the user's hands; then it exits.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash || slash + 1 + 17 >= path + MAX_PATH) return 1;
  lstrcpyW(slash + 1, L"Quarvo.stamps.txt");
  char line[32];
  const int len = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(now.QuadPart));
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(h, line, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(h);
  return 0;
}
