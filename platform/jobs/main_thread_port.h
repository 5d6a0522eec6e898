// How the scheduler reaches the main thread: the one piece of it that differs
// between Windows (a message-only window in the thread's own message loop) and
// the headless host build (a condition variable the loop waits on).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kivrun::jobs {

class MainThreadPort {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~MainThreadPort() = default;
  // From any thread, with the scheduler's lock held, so it must not block or
  // call back: makes the main thread call the port's run-steps function soon.
  // Wakes that arrive before the main thread gets round to it are merged.
  virtual void Wake() = 0;
  // On the main thread: waits until woken, until an OS message arrives or
  // until `deadline` (Clock::time_point::max() waits without limit), then
  // dispatches what came, a bounded number of messages at a time. Returns
  // false when it took a quit request off the queue, with its exit code.
  virtual bool WaitAndDispatch(Clock::time_point deadline, int& quitCode) = 0;
  // On the main thread: puts back a quit request that WaitAndDispatch took.
  virtual void PostQuit(int exitCode) = 0;
  // Once the scheduler has stopped and its threads have ended, so that no Wake
  // can follow: releases what the port holds. Runs no steps afterwards.
  virtual void Close() = 0;
};

// Created on the main thread; `runSteps` is called there on each wake.
std::unique_ptr<MainThreadPort> CreateMainThreadPort(std::function<void()> runSteps);

}  // namespace kivrun::jobs
