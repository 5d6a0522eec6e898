// Workers: one mutex guards every queue and counter; worker threads, the timer
// thread and the main thread wait on condition variables or on the platform's
// port, never by polling.
//
//   posting          - Post, PostDelayed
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
  std::map<std::pair<Clock::time_point, std::uint64_t>, Job> delayed;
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

Workers::Workers()
    : mainThread_(std::this_thread::get_id()),
      maxWorkers_(DefaultMaxWorkers()),
      port_(CreateMainThreadPort([this] { RunPending(); })) {}

Workers::~Workers() {
  Shutdown();
  if (!IsMainThread()) {
    // Shutdown off the main thread does not wait; the owner going away must.
    std::unique_lock lock(mutex_);
    jobsDone_.wait(lock, [this] { return runningJobs_ == 0; });
    lock.unlock();
    JoinThreads();
  }
}

// ---- posting ----

bool Workers::Post(Job job, bool runInMainThread) {
  if (!job) return false;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (runInMainThread) {
    mainQueue_.push_back(std::move(job));
    WakeMainLocked();
    return true;
  }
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
  const Clock::time_point due = delayTenthMs >= kNeverTenthMs
                                    ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::ceil<Clock::duration>(TenthMs(delayTenthMs));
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
    // steady clock decides that a step is due.
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = delayed_.begin()->first.first;
    if (due > now) {
      timerChanged_.wait_until(lock, due - now > kLongestTimerWait ? now + kLongestTimerWait : due);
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
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;  // nothing will run any more
    }
    if (Clock::now() >= deadline) return false;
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
    if (!port_->WaitAndDispatch(Clock::time_point::max(), exitCode)) {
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

Workers& Global() {
  static Workers workers;
  return workers;
}

}  // namespace kivrun::jobs
