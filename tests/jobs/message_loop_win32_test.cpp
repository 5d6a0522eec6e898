// The scheduler inside real Windows message loops: steps must run in the
// program's plain GetMessage loop, inside modal loops that Windows runs, and
// the shutdown wait must keep serving the thread's windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "platform/jobs/workers.h"

namespace kivrun::jobs {
namespace {

using namespace std::chrono_literals;

constexpr UINT kWatchdogMs = 20000;  // only ever reached when something is broken
constexpr int kWatchdogExit = -1;

void CALLBACK Watchdog(HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(kWatchdogExit); }

// The program's loop: GetMessageW, TranslateMessage, DispatchMessageW, until
// WM_QUIT. Returns the exit code that WM_QUIT carried.
int RunMessageLoop() {
  const UINT_PTR watchdog = ::SetTimer(nullptr, 0, kWatchdogMs, &Watchdog);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::KillTimer(nullptr, watchdog);
  return static_cast<int>(msg.wParam);
}

TEST(WorkersMessageLoop, StepsRunInThePlainGetMessageLoop) {
  Workers workers;
  const DWORD mainThread = ::GetCurrentThreadId();
  std::vector<int> order;
  bool allOnMain = true;
  ASSERT_TRUE(workers.PostJob([&] {
    for (int i = 0; i < 200; ++i) {
      workers.PostStep([&, i] {
        order.push_back(i);
        allOnMain = allOnMain && ::GetCurrentThreadId() == mainThread;
      });
    }
    // The delayed step comes last, from the timer thread, and ends the loop.
    workers.PostDelayed([] { ::PostQuitMessage(7); }, 500);
  }));
  EXPECT_EQ(RunMessageLoop(), 7);
  EXPECT_TRUE(allOnMain);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkersMessageLoop, StepsRunInsideAModalLoop) {
  Workers workers;
  const std::wstring title = L"Kivrun modal " + std::to_wstring(::GetCurrentProcessId());
  bool boxOpen = false;
  bool ranInsideBox = false;
  int boxResult = 0;
  ASSERT_TRUE(workers.PostStep([&] {
    boxOpen = true;
    // MessageBoxW runs its own loop until the box is closed.
    boxResult = ::MessageBoxW(nullptr, L"modal", title.c_str(), MB_OKCANCEL);
    boxOpen = false;
    ::PostQuitMessage(0);
  }));
  // Posted from a worker while the main thread sits in the box's loop.
  ASSERT_TRUE(workers.PostJob([&] {
    std::this_thread::sleep_for(100ms);
    workers.PostStep([&] {
      ranInsideBox = boxOpen;
      if (HWND box = ::FindWindowW(L"#32770", title.c_str())) {
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      }
    });
  }));
  EXPECT_EQ(RunMessageLoop(), 0);
  // Without a display (Wine with no X server) the box cannot open at all.
  if (boxResult <= 0 && !ranInsideBox) GTEST_SKIP() << "no display for a message box";
  EXPECT_TRUE(ranInsideBox);
  EXPECT_EQ(boxResult, IDOK);
}

// A window of the main thread that a job talks to with SendMessage.
constexpr UINT kAsk = WM_APP + 20;
std::atomic<DWORD> answeredOn{0};

LRESULT CALLBACK AnsweringWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAsk) {
    answeredOn = ::GetCurrentThreadId();
    return 42;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

TEST(WorkersMessageLoop, ShutdownServesSendMessageFromARunningJob) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &AnsweringWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KivrunAnsweringWindow";
  ASSERT_TRUE(::RegisterClassW(&wc) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
  HWND window = ::CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  Workers workers;
  testing::Gate started(1);
  std::atomic<bool> sent{false};
  std::atomic<LRESULT> answer{0};
  ASSERT_TRUE(workers.PostJob([&] {
    started.CountDown();
    std::this_thread::sleep_for(50ms);  // let Shutdown begin its wait
    DWORD_PTR result = 0;
    // The time-out turns a deadlock into a failure instead of a hang.
    sent = ::SendMessageTimeoutW(window, kAsk, 0, 0, SMTO_BLOCK, 10000, &result) != 0;
    answer = static_cast<LRESULT>(result);
  }));
  started.Wait();
  const auto start = std::chrono::steady_clock::now();
  workers.Shutdown();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(answeredOn, ::GetCurrentThreadId());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  ::DestroyWindow(window);
}

TEST(WorkersMessageLoop, RunUntilLeavesAQuitRequestToTheCallersLoop) {
  Workers workers;
  ASSERT_TRUE(workers.PostStep([] { ::PostQuitMessage(3); }));
  EXPECT_FALSE(workers.RunUntil([] { return false; }, 10s));
  MSG msg;
  ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(WorkersMessageLoop, ShutdownAfterTheLoopDropsLateSteps) {
  // The program's order: the loop ends, then the scheduler shuts down while a
  // job is still running; the steps that job posts later never run.
  Workers workers;
  testing::Gate started(1);
  testing::Gate loopEnded(1);
  enum Attempt { kNotTried, kRefused, kAccepted };
  std::atomic<Attempt> latePost{kNotTried};
  bool lateStepRan = false;
  ASSERT_TRUE(workers.PostStep([] { ::PostQuitMessage(0); }));
  ASSERT_TRUE(workers.PostJob([&] {
    started.CountDown();
    loopEnded.Wait();
    std::this_thread::sleep_for(50ms);
    latePost = workers.PostStep([&] { lateStepRan = true; }) ? kAccepted : kRefused;
  }));
  started.Wait();  // a job that has not started by shutdown is dropped instead
  EXPECT_EQ(RunMessageLoop(), 0);
  loopEnded.CountDown();
  workers.Shutdown();
  EXPECT_EQ(latePost, kRefused);
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  EXPECT_FALSE(lateStepRan);
}

}  // namespace
}  // namespace kivrun::jobs
