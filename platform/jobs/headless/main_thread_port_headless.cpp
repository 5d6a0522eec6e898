// The headless port: no OS message loop, so a wake is a flag and a condition
// variable, and "dispatching" is running the queued steps.
#include <condition_variable>
#include <mutex>

#include "platform/jobs/main_thread_port.h"

namespace kivrun::jobs {
namespace {

// Waits are handed to the library in slices, never with a time point near the
// end of the clock's range, which some implementations convert with overflow.
constexpr auto kLongestWait = std::chrono::hours(1);

class HeadlessPort final : public MainThreadPort {
 public:
  explicit HeadlessPort(std::function<void()> runSteps) : runSteps_(std::move(runSteps)) {}

  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wakeup_.notify_one();
  }

  bool WaitAndDispatch(Clock::time_point deadline, int&) override {
    {
      std::unique_lock lock(mutex_);
      while (!woken_) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return true;
        wakeup_.wait_until(lock, deadline - now > kLongestWait ? now + kLongestWait : deadline);
      }
      woken_ = false;
    }
    runSteps_();
    return true;
  }

  void PostQuit(int) override {}  // no quit requests without a message queue
  void Close() override {}

 private:
  std::function<void()> runSteps_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<MainThreadPort> CreateMainThreadPort(std::function<void()> runSteps) {
  return std::make_unique<HeadlessPort>(std::move(runSteps));
}

}  // namespace kivrun::jobs
