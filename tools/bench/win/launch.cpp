// bench_launch: starts the rest of its command line, exactly as written, and
// prints the performance counter read right before CreateProcess, so that a
// benchmark can hold it against the counter that a started program records.
//
//   bench_launch.exe <program> [arguments...]
//   prints:  start <ticks>
//            frequency <ticks per second>
//            exit <the program's exit code>
#include <windows.h>

#include <cstdio>

namespace {

// Skips the program name as the C runtime does: quotes toggle, no escapes.
const wchar_t* AfterProgramName(const wchar_t* p) {
  bool quoted = false;
  while (*p != 0 && (quoted || (*p != L' ' && *p != L'\t'))) {
    if (*p == L'"') quoted = !quoted;
    ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int wmain() {
  wchar_t line[32768];
  lstrcpynW(line, AfterProgramName(GetCommandLineW()), 32768);
  if (line[0] == 0) {
    std::fprintf(stderr, "usage: bench_launch <program> [arguments...]\n");
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER start, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "bench_launch: cannot start (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("start %lld\nfrequency %lld\n", static_cast<long long>(start.QuadPart),
              static_cast<long long>(frequency.QuadPart));
  std::fflush(stdout);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("exit %lu\n", code);
  return 0;
}
