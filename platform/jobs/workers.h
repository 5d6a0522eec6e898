// Workers: the job scheduler. Background jobs run on a small pool of worker
// threads; everything that touches the window runs as a step on the main
// thread, which the platform's message loop picks up (see main_thread_port.h).
//
// Guarantees the program builds on:
//  - Posting never blocks and never runs the job in the caller.
//  - Main-thread steps run on the thread that created the scheduler, one at a
//    time, in one FIFO; a delayed step joins that FIFO when it falls due, so
//    steps posted by one job run in the order they were posted.
//  - A delayed step never runs before its delay has passed on the steady clock.
//  - Any exception leaving a job or a step is caught and dropped; the thread
//    carries on with the next one.
//  - Shutdown stops all further posts, drops whatever has not started, and
//    waits for running jobs while the main thread keeps dispatching messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/jobs/clock.h"

namespace kivrun::jobs {

using Job = std::function<void()>;

class MainThreadPort;

class Workers {
 public:
  // Must be called on the thread that is to run the main-thread steps: on
  // Windows its message loop, on the host whoever calls RunUntil. Delayed
  // steps fall due by `clock`, which must outlive the scheduler.
  explicit Workers(Clock& clock = SteadyClock());
  // Shuts down if that has not happened yet. Off the main thread it waits for
  // running jobs without dispatching; never destroy it from one of its jobs.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queue a job for a worker thread, or a step for the main thread. Return at
  // once; false (and the job is dropped) once shutdown has begun.
  bool PostJob(Job job);
  bool PostStep(Job step);
  // Queues a main-thread step to run once `delayTenthMs` (units of 0.1 ms,
  // counted from now) have passed. A delay of zero or less means as soon as
  // possible, behind the steps already queued.
  bool PostDelayed(Job step, std::int64_t delayTenthMs);

  // From any thread, without waiting: refuses posts from now on and drops
  // queued worker jobs (a job that has not started by now never starts),
  // queued main-thread steps and delayed steps not yet due. For the moment the
  // main window goes: steps already queued for it must not run after it.
  void Stop();
  // Stop(), then, on the main thread, waits for the worker jobs that are
  // running, dispatching the thread's messages meanwhile (a job may be waiting
  // on a SendMessage to a main-thread window), and ends the threads. Called
  // from any other thread it is Stop() alone: a job cannot wait for itself,
  // and the main thread's Shutdown or the destructor does the waiting. Safe to
  // call more than once.
  void Shutdown();

  // Main-thread steps for code that runs its own loop, such as tests on the
  // host. On the main thread only; a Windows message loop needs neither.
  // Runs the steps that are queued now (not those they post in turn).
  void RunPending();
  // Runs steps as they come, and on Windows dispatches messages, until
  // `done()` holds or `timeout` has passed. Returns `done()`. Returns early,
  // leaving WM_QUIT in the queue for the caller's loop, when one arrives, and
  // at once after Stop, since nothing will run any more.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // How many worker threads the pool may start: twice the processor count
  // plus one (threads start when jobs need them).
  std::size_t MaxWorkers() const { return maxWorkers_; }
  bool IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

 private:
  using TimePoint = Clock::TimePoint;
  struct Pending;

  void WorkerLoop();
  void TimerLoop();
  void WakeMainLocked();
  // Takes everything that will never run out of the queues; the caller
  // destroys it once the lock is released, since a job's captures may post.
  std::unique_ptr<Pending> StopLocked();
  void WaitForRunningJobs();
  void JoinThreads();

  Clock& clock_;
  const std::thread::id mainThread_;
  const std::size_t maxWorkers_;

  mutable std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable timerChanged_;
  std::condition_variable jobsDone_;  // for a Shutdown waiting off the main thread
  bool stopping_ = false;
  bool finished_ = false;  // threads joined, port closed
  std::deque<Job> workQueue_;
  std::size_t idleWorkers_ = 0;
  std::size_t runningJobs_ = 0;
  std::vector<std::thread> workers_;
  std::deque<Job> mainQueue_;
  // Delayed steps by due time, then by order of posting.
  std::map<std::pair<TimePoint, std::uint64_t>, Job> delayed_;
  std::uint64_t delayedSequence_ = 0;
  std::thread timer_;
  std::unique_ptr<MainThreadPort> port_;
};

}  // namespace kivrun::jobs
