// The time the scheduler's delayed steps are due by. The program runs on the
// steady clock; a test hands in a ManualClock and moves it forward itself, so
// a countdown of seconds runs in no time and a step that a real wait would
// reach can be shown to be dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace kivrun::jobs {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // With `lock` (on the mutex `changed` is used with) held: waits until
  // `changed` is notified or the clock may have reached `due`; it may end
  // early, so the caller reads Now() again.
  virtual void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, TimePoint due) = 0;
  // A waiter that a move of the clock must wake: the clock notifies `changed`
  // with `mutex` held, so a waiter between its Now() and its wait never misses
  // the move. Watched from the waiter's creation until before its end.
  virtual void Watch(std::mutex& mutex, std::condition_variable& changed) = 0;
  virtual void Unwatch(std::condition_variable& changed) = 0;
};

// The steady clock; waits go to the condition variable's own timed wait.
Clock& SteadyClock();

// A clock that stands still until Advance moves it. It starts at the steady
// clock's present, so due times computed from it stay in range.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

  // Lock-free: the scheduler reads the time under its own lock, which Advance
  // takes while it holds the clock's.
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, TimePoint) override {
    changed.wait(lock);
  }
  void Watch(std::mutex& mutex, std::condition_variable& changed) override {
    std::lock_guard lock(mutex_);
    waiters_.emplace_back(&mutex, &changed);
  }
  void Unwatch(std::condition_variable& changed) override {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const auto& w) { return w.second == &changed; });
  }
  // Moves the clock forward and wakes every waiter. Held across the wakes, so
  // no waiter can leave (and free its mutex) meanwhile.
  void Advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by.count();
    for (auto& [mutex, changed] : waiters_) {
      std::lock_guard waiter(*mutex);
      changed->notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<Duration::rep> now_;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

}  // namespace kivrun::jobs
