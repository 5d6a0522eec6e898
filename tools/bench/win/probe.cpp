// bench_probe: how long the updater's main thread keeps its window waiting.
// Sends WM_NULL to the window (class TForm2) about once a millisecond and
// times each round trip: a message waits while the thread runs a step, paints
// or does anything else, so the longest round trip bounds the longest
// main-thread step from outside, with no help from the program.
//
//   bench_probe.exe <ms to wait for the window>
//   prints:  frequency <ticks per second>
//            slow <tick sent> <microseconds>   (each round trip of 2 ms or more)
//            probes <count> longest <microseconds>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  const DWORD waitMs = argc > 1 ? static_cast<DWORD>(_wtoi(argv[1])) : 60000;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::printf("frequency %lld\n", static_cast<long long>(frequency.QuadPart));
  HWND window = nullptr;
  const DWORD begun = GetTickCount();
  while (!(window = FindWindowW(L"TForm2", L"Form2"))) {
    if (GetTickCount() - begun > waitMs) {
      std::fprintf(stderr, "bench_probe: no window\n");
      return 1;
    }
    Sleep(1);
  }
  // A higher priority than the updater's threads: the probe must be ready to
  // send when the window is, not wait for a core itself.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  long long probes = 0, longest = 0;
  for (;;) {
    LARGE_INTEGER sent, back;
    QueryPerformanceCounter(&sent);
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &result)) break;
    QueryPerformanceCounter(&back);
    const long long us = (back.QuadPart - sent.QuadPart) * 1000000 / frequency.QuadPart;
    ++probes;
    longest = std::max(longest, us);
    if (us >= 2000) std::printf("slow %lld %lld\n", static_cast<long long>(sent.QuadPart), us);
    if (!IsWindow(window)) break;
    Sleep(1);
  }
  std::printf("probes %lld longest %lld\n", probes, longest);
  return 0;
}
