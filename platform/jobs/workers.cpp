// Workers: one mutex guards every queue and counter; worker threads, the timer
// thread and the main thread wait on condition variables or on the platform's
// port, never by polling.
//
//   posting          - PostJob, PostStep, PostDelayed
//   worker threads   - started on demand up to MaxWorkers
//   timer thread     - moves due delayed steps into the main FIFO
//   main thread      - RunPending, RunUntil
//   shutdown         - Stop, Shutdown, destructor
#include "platform/jobs/workers.h"

#include <algorithm>
#include <cassert>

#include "platform/jobs/main_thread_port.h"

namespace kivrun::jobs {

// What shutdown takes out of the queues. Destroyed after the lock is released:
// a job's captures may, on their way out, try to post (and be refused).
struct Workers::Pending {
  std::deque<Job> work;
  std::deque<Job> main;
  std::map<std::pair<TimePoint, std::uint64_t>, Job> delayed;
};

namespace {

using TenthMs = std::chrono::duration<std::int64_t, std::ratio<1, 10000>>;
// Beyond this a delay is as good as never; it also keeps the due time from
// overflowing the clock's representation.
constexpr std::int64_t kNeverTenthMs = std::int64_t{10000} * 60 * 60 * 24 * 365 * 100;
// The timer re-checks at least this often, so no wait is handed to the
// library with a time point near the end of the clock's range.
constexpr auto kLongestTimerWait = std::chrono::hours(1);

std::size_t DefaultMaxWorkers() {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return 2 * std::size_t{processors} + 1;
}

void RunDroppingErrors(Job& job) noexcept {
  try {
    job();
  } catch (...) {
    // Jobs and steps report their own failures; whatever escapes is dropped so
    // that the thread lives on for the next one.
  }
}

}  // namespace

Workers::Workers(Clock& clock)
    : clock_(clock),
      mainThread_(std::this_thread::get_id()),
      maxWorkers_(DefaultMaxWorkers()),
      port_(CreateMainThreadPort([this] { RunPending(); })) {
  clock_.Watch(mutex_, timerChanged_);
}

Workers::~Workers() {
  Shutdown();
  if (!IsMainThread()) {
    // Shutdown off the main thread does not wait; the owner going away must.
    std::unique_lock lock(mutex_);
    jobsDone_.wait(lock, [this] { return runningJobs_ == 0; });
    lock.unlock();
    JoinThreads();
  }
  clock_.Unwatch(timerChanged_);
}

// ---- posting ----

bool Workers::PostStep(Job step) {
  if (!step) return false;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  mainQueue_.push_back(std::move(step));
  WakeMainLocked();
  return true;
}

bool Workers::PostJob(Job job) {
  if (!job) return false;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  workQueue_.push_back(std::move(job));
  if (workQueue_.size() > idleWorkers_ && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
      // Out of threads: a running worker will pick the job up, if there is one.
      if (workers_.empty()) {
        Job dropped = std::move(workQueue_.back());
        workQueue_.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  workReady_.notify_one();
  return true;
}

bool Workers::PostDelayed(Job step, std::int64_t delayTenthMs) {
  if (!step) return false;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (delayTenthMs <= 0) {
    mainQueue_.push_back(std::move(step));
    WakeMainLocked();
    return true;
  }
  // Rounded up to the clock's tick: a step may run late, never early.
  const TimePoint due = delayTenthMs >= kNeverTenthMs
                            ? TimePoint::max()
                            : clock_.Now() + std::chrono::ceil<Clock::Duration>(TenthMs(delayTenthMs));
  const auto key = std::make_pair(due, delayedSequence_++);
  const bool earliest = delayed_.empty() || key < delayed_.begin()->first;
  delayed_.emplace(key, std::move(step));
  if (!timer_.joinable()) {
    try {
      timer_ = std::thread([this] { TimerLoop(); });
    } catch (...) {
      auto dropped = delayed_.extract(key);
      lock.unlock();
      return false;
    }
  } else if (earliest) {
    timerChanged_.notify_one();
  }
  return true;
}

void Workers::WakeMainLocked() {
  if (port_) port_->Wake();
}

// ---- worker threads ----

void Workers::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (workQueue_.empty() && !stopping_) {
      ++idleWorkers_;
      workReady_.wait(lock, [this] { return stopping_ || !workQueue_.empty(); });
      --idleWorkers_;
    }
    if (workQueue_.empty()) return;  // stopping: the queue was emptied for good
    Job job = std::move(workQueue_.front());
    workQueue_.pop_front();
    ++runningJobs_;
    lock.unlock();
    RunDroppingErrors(job);
    // The captures go before the job counts as finished: whoever waits for it
    // may then free what they refer to.
    job = nullptr;
    lock.lock();
    --runningJobs_;
    if (stopping_ && runningJobs_ == 0) {
      WakeMainLocked();
      jobsDone_.notify_all();
    }
  }
}

// ---- timer thread ----

void Workers::TimerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      timerChanged_.wait(lock);
      continue;
    }
    // Waits can end early (spuriously, or by a clock's rounding); only the
    // scheduler's clock decides that a step is due.
    const TimePoint now = clock_.Now();
    const TimePoint due = delayed_.begin()->first.first;
    if (due > now) {
      clock_.WaitUntil(timerChanged_, lock, due - now > kLongestTimerWait ? now + kLongestTimerWait : due);
      continue;
    }
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      mainQueue_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    WakeMainLocked();
  }
}

// ---- main thread ----

void Workers::RunPending() {
  assert(IsMainThread() && "main-thread steps run only on the thread that created the scheduler");
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    budget = mainQueue_.size();
  }
  // Only the steps queued on entry: steps that keep posting steps must not keep
  // the thread from its other messages.
  for (; budget > 0; --budget) {
    Job step;
    {
      std::lock_guard lock(mutex_);
      if (mainQueue_.empty()) break;
      step = std::move(mainQueue_.front());
      mainQueue_.pop_front();
    }
    RunDroppingErrors(step);
  }
  std::lock_guard lock(mutex_);
  if (!mainQueue_.empty()) WakeMainLocked();
}

bool Workers::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  assert(IsMainThread() && "RunUntil belongs to the thread that created the scheduler");
  // The caller's patience is real time, whatever clock the steps fall due by.
  using Steady = MainThreadPort::Clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  while (!done()) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;  // nothing will run any more
    }
    if (Steady::now() >= deadline) return false;
    int exitCode = 0;
    if (!port_->WaitAndDispatch(deadline, exitCode)) {
      port_->PostQuit(exitCode);
      return done();
    }
  }
  return true;
}

// ---- shutdown ----

std::unique_ptr<Workers::Pending> Workers::StopLocked() {
  auto pending = std::make_unique<Pending>();
  stopping_ = true;
  pending->work.swap(workQueue_);
  pending->main.swap(mainQueue_);
  pending->delayed.swap(delayed_);
  workReady_.notify_all();
  timerChanged_.notify_all();
  return pending;
}

void Workers::Stop() {
  std::unique_ptr<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) dropped = StopLocked();
  }
}

void Workers::Shutdown() {
  Stop();
  if (!IsMainThread()) return;
  WaitForRunningJobs();
  JoinThreads();
}

void Workers::WaitForRunningJobs() {
  bool quit = false;
  int quitCode = 0;
  std::unique_lock lock(mutex_);
  while (runningJobs_ > 0 && !finished_) {
    lock.unlock();
    // A job may be blocked on something only this thread can give it, such as
    // a SendMessage to one of its windows: keep dispatching while waiting.
    int exitCode = 0;
    if (!port_->WaitAndDispatch(MainThreadPort::Clock::time_point::max(), exitCode)) {
      quit = true;
      quitCode = exitCode;
    }
    lock.lock();
  }
  lock.unlock();
  // A quit request that arrived meanwhile still belongs to the caller's loop.
  if (quit) port_->PostQuit(quitCode);
}

void Workers::JoinThreads() {
  std::vector<std::thread> workers;
  std::thread timer;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    workers.swap(workers_);
    timer.swap(timer_);
  }
  for (auto& t : workers) t.join();
  if (timer.joinable()) timer.join();
  port_->Close();
}

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, TimePoint due) override {
    changed.wait_until(lock, due);
  }
  void Watch(std::mutex&, std::condition_variable&) override {}
  void Unwatch(std::condition_variable&) override {}
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace kivrun::jobs
