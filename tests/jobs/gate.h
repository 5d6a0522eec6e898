// A one-shot count-down that threads can wait on. std::latch would do, but
// this GCC's implementation of it (its atomic wait) can lose a wake-up and
// leave the waiter asleep for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kivrun::jobs::testing {

class Gate {
 public:
  explicit Gate(std::size_t count) : count_(count) {}

  void CountDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) opened_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::size_t count_;
};

}  // namespace kivrun::jobs::testing
