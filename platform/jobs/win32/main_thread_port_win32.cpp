// The Windows port: a message-only window owned by the main thread. A wake is
// one private message posted to it, so steps run wherever the thread
// dispatches its messages: the program's plain GetMessage loop, and equally
// the modal loops that Windows runs inside it (a window being moved or sized,
// a message box, a menu), which dispatch posted messages to every window of
// the thread. A message-only window is never shown, enumerated or broadcast to.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/jobs/main_thread_port.h"
#include "platform/os/win32/handle.h"

namespace kivrun::jobs {
namespace {

constexpr UINT kRunStepsMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"KivrunJobsMessageWindow";
// Messages dispatched per WaitAndDispatch call, so that a caller waiting for
// a condition or a deadline gets to check it even while steps keep coming.
constexpr int kMessagesPerWait = 64;

struct WindowTraits {
  using pointer = HWND;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DestroyWindow(h); }
};
using Window = os::win32::unique_handle<WindowTraits>;

class Win32Port final : public MainThreadPort {
 public:
  explicit Win32Port(std::function<void()> runSteps)
      : runSteps_(std::move(runSteps)), owner_(::GetCurrentThreadId()) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    // Every scheduler of the process shares the class; each has its window.
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      throw std::runtime_error("cannot register the scheduler's window class");
    }
    window_.reset(::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this));
    if (!window_) throw std::runtime_error("cannot create the scheduler's message window");
  }

  ~Win32Port() override { Close(); }

  void Wake() override {
    if (!window_ || pending_.exchange(true)) return;
    // Only fails when the thread's queue is full (ten thousand messages): the
    // next wake tries again.
    if (!::PostMessageW(window_.get(), kRunStepsMessage, 0, 0)) pending_ = false;
  }

  bool WaitAndDispatch(Clock::time_point deadline, int& quitCode) override {
    DWORD timeout = INFINITE;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
    }
    // MWMO_INPUTAVAILABLE: messages already in the queue count too, not only
    // those that arrived since the last look.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    for (int i = 0; i < kMessagesPerWait && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (msg.message == WM_QUIT) {
        quitCode = static_cast<int>(msg.wParam);
        return false;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    return true;
  }

  void PostQuit(int exitCode) override { ::PostQuitMessage(exitCode); }

  void Close() override {
    if (!window_) return;
    if (::GetCurrentThreadId() == owner_) {
      window_.reset();
      return;
    }
    // Only the owning thread may destroy the window: cut it loose from this
    // object and let the owner's DefWindowProc destroy it on WM_CLOSE.
    const HWND window = window_.release();
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kRunStepsMessage) {
      if (auto* self = reinterpret_cast<Win32Port*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
        // Cleared first: a step posted while these run needs a message of its own.
        self->pending_ = false;
        try {
          self->runSteps_();
        } catch (...) {
          // Nothing may unwind through the system's dispatcher.
        }
      }
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  std::function<void()> runSteps_;
  const DWORD owner_;
  std::atomic<bool> pending_{false};
  Window window_;
};

}  // namespace

std::unique_ptr<MainThreadPort> CreateMainThreadPort(std::function<void()> runSteps) {
  return std::make_unique<Win32Port>(std::move(runSteps));
}

}  // namespace kivrun::jobs
