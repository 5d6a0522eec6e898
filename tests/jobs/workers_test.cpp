// The scheduler's guarantees, through its own loop (RunUntil): on the host the
// headless port, on Windows the message window.
#include "platform/jobs/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"

namespace kivrun::jobs {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kPatience = 20s;  // only ever reached when something is broken

TEST(Workers, StepsOfEachJobRunInPostingOrderOnTheMainThread) {
  Workers workers;
  const auto mainThread = std::this_thread::get_id();
  constexpr int kJobs = 4;
  constexpr int kStepsPerJob = 300;
  std::vector<std::vector<int>> seen(kJobs);  // touched by main-thread steps only
  std::thread::id jobThreads[kJobs];
  int steps = 0;
  bool allOnMain = true;
  for (int j = 0; j < kJobs; ++j) {
    ASSERT_TRUE(workers.PostJob([&, j] {
      jobThreads[j] = std::this_thread::get_id();
      for (int i = 0; i < kStepsPerJob; ++i) {
        auto step = [&, j, i] {
          seen[static_cast<std::size_t>(j)].push_back(i);
          allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
          ++steps;
        };
        // A delay of zero is a plain step: it keeps its place in the queue.
        ASSERT_TRUE(i % 7 == 3 ? workers.PostDelayed(step, 0) : workers.PostStep(step));
      }
    }));
  }
  ASSERT_TRUE(workers.RunUntil([&] { return steps == kJobs * kStepsPerJob; }, kPatience));
  EXPECT_TRUE(allOnMain);
  for (int j = 0; j < kJobs; ++j) {
    EXPECT_NE(jobThreads[j], mainThread);
    ASSERT_EQ(seen[static_cast<std::size_t>(j)].size(), static_cast<std::size_t>(kStepsPerJob));
    for (int i = 0; i < kStepsPerJob; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)], i);
  }
}

TEST(Workers, DelayedStepRunsNoEarlierThanItsDelay) {
  ManualClock clock;
  Workers workers(clock);
  for (const std::int64_t tenthMs : {std::int64_t{1}, std::int64_t{500}, std::int64_t{1200}, std::int64_t{10000}}) {
    bool ran = false;
    ASSERT_TRUE(workers.PostDelayed([&] { ran = true; }, tenthMs));
    const auto delay = std::chrono::microseconds(tenthMs * 100);
    // One tick short of the delay: a real wait of any length runs nothing.
    clock.Advance(delay - Clock::Duration(1));
    EXPECT_FALSE(workers.RunUntil([&] { return ran; }, 20ms)) << tenthMs;
    clock.Advance(Clock::Duration(1));
    EXPECT_TRUE(workers.RunUntil([&] { return ran; }, kPatience)) << tenthMs;
  }
}

TEST(Workers, DelayedStepsFallDueOnTheSteadyClockByDefault) {
  Workers workers;
  bool ran = false;
  const auto posted = Steady::now();
  Steady::time_point ranAt;
  ASSERT_TRUE(workers.PostDelayed(
      [&] {
        ranAt = Steady::now();
        ran = true;
      },
      200));
  ASSERT_TRUE(workers.RunUntil([&] { return ran; }, kPatience));
  EXPECT_GE(ranAt - posted, 20ms);
}

TEST(Workers, DelayedStepsJoinTheQueueWhenDue) {
  ManualClock clock;
  Workers workers(clock);
  std::string order;
  auto mark = [&](char c) { return [&order, c] { order += c; }; };

  // Due in the order 20 ms (b, then c: same delay, posted later), 60 ms (a).
  ASSERT_TRUE(workers.PostDelayed(mark('a'), 600));
  ASSERT_TRUE(workers.PostDelayed(mark('b'), 200));
  ASSERT_TRUE(workers.PostDelayed(mark('c'), 200));
  ASSERT_TRUE(workers.PostStep(mark('d')));
  ASSERT_TRUE(workers.PostDelayed(mark('e'), -5));  // as soon as possible
  ASSERT_TRUE(workers.RunUntil([&] { return order.size() == 2; }, kPatience));
  clock.Advance(20ms);
  ASSERT_TRUE(workers.RunUntil([&] { return order.size() == 4; }, kPatience));
  clock.Advance(40ms);
  ASSERT_TRUE(workers.RunUntil([&] { return order.size() == 5; }, kPatience));
  EXPECT_EQ(order, "debca");

  // A delayed step takes its place in the queue when it falls due, not when
  // it was posted: behind the steps queued before that moment.
  order.clear();
  ASSERT_TRUE(workers.PostStep(mark('1')));
  ASSERT_TRUE(workers.PostDelayed(mark('x'), 100));
  ASSERT_TRUE(workers.PostStep(mark('2')));
  clock.Advance(10ms);
  ASSERT_TRUE(workers.RunUntil([&] { return order.size() == 3; }, kPatience));
  EXPECT_EQ(order, "12x");
}

TEST(Workers, ShutdownDropsDelayedStepsThatTheClockWouldHaveRun) {
  for (const bool shutDown : {false, true}) {
    ManualClock clock;
    Workers workers(clock);
    bool ran = false;
    ASSERT_TRUE(workers.PostDelayed([&] { ran = true; }, 10000));
    if (shutDown) workers.Shutdown();
    clock.Advance(2s);
    EXPECT_EQ(workers.RunUntil([&] { return ran; }, shutDown ? 50ms : kPatience), !shutDown);
    EXPECT_EQ(ran, !shutDown);
  }
}

TEST(Workers, ErrorsInJobsAndStepsAreDropped) {
  Workers workers;
  const int jobs = static_cast<int>(workers.MaxWorkers()) * 3;
  std::atomic<int> workerJobsDone{0};
  int stepsDone = 0;
  // More throwing jobs than threads: every thread must survive several.
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(workers.PostJob([i] { i % 2 ? throw std::runtime_error("job") : throw 42; }));
  }
  for (int i = 0; i < jobs; ++i) ASSERT_TRUE(workers.PostJob([&] { ++workerJobsDone; }));
  ASSERT_TRUE(workers.PostStep([] { throw std::logic_error("step"); }));
  ASSERT_TRUE(workers.PostStep([&] { ++stepsDone; }));
  ASSERT_TRUE(workers.PostDelayed([] { throw 7; }, 10));
  ASSERT_TRUE(workers.PostDelayed([&] { ++stepsDone; }, 20));
  EXPECT_TRUE(workers.RunUntil([&] { return workerJobsDone == jobs && stepsDone == 2; }, kPatience));
}

TEST(Workers, RunsJobsInParallelUpToTheWorkerLimit) {
  Workers workers;
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t limit = workers.MaxWorkers();
  EXPECT_GE(limit, 2u);
  EXPECT_LE(limit, 2 * processors + 1);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0, peak = 0, finished = 0;
  bool release = false;
  const std::size_t jobs = limit + 3;
  for (std::size_t i = 0; i < jobs; ++i) {
    ASSERT_TRUE(workers.PostJob([&] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
      ++finished;
      changed.notify_all();
    }));
  }
  std::unique_lock lock(mutex);
  // Every worker busy at once: jobs that block do not hold up the others.
  EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return running == limit; }));
  // The rest stay queued: give extra threads, if any were wrongly started, a moment to show.
  changed.wait_for(lock, 50ms, [&] { return running > limit; });
  EXPECT_EQ(running, limit);
  release = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return finished == jobs; }));
  EXPECT_EQ(peak, limit);
}

TEST(Workers, ShutdownWaitsForRunningJobsAndDropsEverythingElse) {
  Workers workers;
  const std::size_t busy = workers.MaxWorkers();
  testing::Gate started(busy);
  std::atomic<int> stepsRun{0};
  std::atomic<std::size_t> jobsFinished{0};
  std::atomic<bool> postAfterShutdownAccepted{false};
  std::atomic<bool> lingered{false};

  // Every worker busy with a job that posts steps until it is refused, then
  // goes on working for a while: Shutdown must wait for it.
  for (std::size_t i = 0; i < busy; ++i) {
    ASSERT_TRUE(workers.PostJob([&, i] {
      started.CountDown();
      while (workers.PostStep([&] { ++stepsRun; })) std::this_thread::sleep_for(1ms);
      if (i == 0) {
        std::this_thread::sleep_for(50ms);
        lingered = true;
      }
      if (workers.PostJob([] {}) || workers.PostDelayed([] {}, 1)) postAfterShutdownAccepted = true;
      ++jobsFinished;
    }));
  }
  started.Wait();

  // Work that has not started: a queued job, a queued step, a delayed step not
  // yet due. Each holds a reference that must be released by the drop.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  std::atomic<bool> droppedWorkRan{false};
  ASSERT_TRUE(workers.PostJob([&, token] { droppedWorkRan = true; }));
  ASSERT_TRUE(workers.PostStep([&, token] { droppedWorkRan = true; }));
  ASSERT_TRUE(workers.PostDelayed([&, token] { droppedWorkRan = true; }, 100000));
  token.reset();

  workers.Shutdown();
  EXPECT_EQ(jobsFinished, busy);
  EXPECT_TRUE(lingered);
  EXPECT_FALSE(postAfterShutdownAccepted);
  EXPECT_EQ(stepsRun, 0);
  EXPECT_FALSE(droppedWorkRan);
  EXPECT_TRUE(held.expired());

  EXPECT_FALSE(workers.PostJob([&] { droppedWorkRan = true; }));
  EXPECT_FALSE(workers.PostStep([&] { droppedWorkRan = true; }));
  EXPECT_FALSE(workers.PostDelayed([&] { droppedWorkRan = true; }, 1));
  EXPECT_FALSE(workers.RunUntil([&] { return droppedWorkRan.load(); }, 50ms));
  workers.Shutdown();  // again: nothing left to do
  EXPECT_FALSE(droppedWorkRan);
}

TEST(Workers, StopInAStepDropsTheStepsQueuedBehindIt) {
  // The close path: the window goes in a step, and steps already queued for it
  // must not run afterwards, though the loop goes on dispatching.
  Workers workers;
  std::string order;
  bool postAfterStopAccepted = true;
  ASSERT_TRUE(workers.PostStep([&] { order += 'a'; }));
  ASSERT_TRUE(workers.PostStep([&] {
    order += 'b';
    workers.Stop();
    postAfterStopAccepted = workers.PostStep([&] { order += 'x'; });
  }));
  ASSERT_TRUE(workers.PostStep([&] { order += 'c'; }));
  ASSERT_TRUE(workers.PostDelayed([&] { order += 'd'; }, 1));
  EXPECT_FALSE(workers.RunUntil([&] { return order.size() > 2; }, 100ms));
  EXPECT_EQ(order, "ab");
  EXPECT_FALSE(postAfterStopAccepted);
}

TEST(Workers, ShutdownFromAJobStopsPostingWithoutWaitingForItself) {
  std::atomic<bool> refused{false};
  std::atomic<bool> done{false};
  {
    Workers workers;
    testing::Gate shutDown(1);
    ASSERT_TRUE(workers.PostJob([&] {
      workers.Shutdown();
      refused = !workers.PostStep([] {});
      shutDown.CountDown();
      std::this_thread::sleep_for(20ms);
      done = true;
    }));
    shutDown.Wait();
  }  // the owner's destructor waits for the job
  EXPECT_TRUE(refused);
  EXPECT_TRUE(done);
}

TEST(Workers, RunUntilEndsWhenDoneOrAtTheTimeout) {
  Workers workers;
  const Steady::time_point start = Steady::now();
  EXPECT_FALSE(workers.RunUntil([] { return false; }, 50ms));
  EXPECT_GE(Steady::now() - start, 50ms);

  bool ran = false;
  ASSERT_TRUE(workers.PostDelayed([&] { ran = true; }, 100));
  EXPECT_TRUE(workers.RunUntil([&] { return ran; }, kPatience));
}

}  // namespace
}  // namespace kivrun::jobs
