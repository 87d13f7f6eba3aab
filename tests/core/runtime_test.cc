/*
 * Exercises a runtime that runs short tasks on workers and blocking jobs on other threads, handing
 * each job's result to a callback. Most tests follow one pattern: a promise is fulfilled inside a
 * task or callback, and the test thread waits on its future before checking anything. That wait
 * also orders memory, so plain variables written earlier by the task can be read without a lock.
 * Tests that depend on order or thread identity use a single worker.
 */
#include "shellkit/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace shellkit {
namespace {

using namespace std::chrono_literals;

// Waits with a bound, so a lost task fails the test instead of hanging it.
template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    // There is no T to return here, and leaving by an exception would destroy locals that a late
    // task may still refer to, so the process ends.
    std::abort();
  }
  return future.get();
}

// The answer identifies the worker only when the runtime has exactly one; with several, it is
// whichever ran the task.
std::thread::id worker_thread_of(Runtime& runtime) {
  std::promise<std::thread::id> id;
  auto future = id.get_future();
  runtime.spawn([&] { id.set_value(std::this_thread::get_id()); });
  return await(future);
}

TEST(Runtime, RunsManyTasksFromManyThreads) {
  Runtime runtime(4, 2);
  constexpr int kTasks = 2000;
  std::atomic<int> done{0};
  std::promise<void> all;
  auto future = all.get_future();
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasks / 4; ++i) {
        runtime.spawn([&] {
          // fetch_add returns the old count, so only the task that sees 1999 gets 2000 and fulfils
          // the promise. A second set_value would throw.
          if (done.fetch_add(1) + 1 == kTasks) all.set_value();
        });
      }
    });
  }
  await(future);
  EXPECT_EQ(done.load(), kTasks);
}

TEST(Runtime, OneWorkerRunsTasksInOrder) {
  Runtime runtime(1, 1);
  // No lock guards the vector: one worker does all the pushes, and the test reads it only after
  // the last task has signalled.
  std::vector<int> order;
  std::promise<void> last;
  auto future = last.get_future();
  for (int i = 0; i < 50; ++i) {
    runtime.spawn([&, i] {
      order.push_back(i);
      if (i == 49) last.set_value();
    });
  }
  await(future);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(order[i], i);
}

TEST(Runtime, BlockingResultReachesThenOnAWorker) {
  Runtime runtime(1, 1);
  const std::thread::id worker = worker_thread_of(runtime);
  std::thread::id job_thread;
  std::promise<std::pair<std::thread::id, Result<int>>> answer;
  auto future = answer.get_future();
  runtime.spawn_blocking<int>(
      "sum",
      [&] {
        job_thread = std::this_thread::get_id();
        return 42;
      },
      [&](Result<int> result) { answer.set_value({std::this_thread::get_id(), std::move(result)}); });
  // The callback carries its own thread id in the answer, while job_thread is written by the job
  // before its result exists, so both are settled once the wait returns.
  auto [then_thread, result] = await(future);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_NE(job_thread, worker);
  EXPECT_EQ(then_thread, worker);
}

TEST(Runtime, ThrowingJobGivesFailureNamingIt) {
  Runtime runtime(2, 2);
  // An exception with an empty message drops the colon as well, and a thrown int, which has no
  // message, gives the same short text.
  const struct {
    std::function<std::string()> job;
    const char* expected;
  } rows[] = {
      {[]() -> std::string { throw std::runtime_error("disk on fire"); }, "job `scan` failed: disk on fire"},
      {[]() -> std::string { throw std::runtime_error(""); }, "job `scan` failed"},
      {[]() -> std::string { throw 7; }, "job `scan` failed"},
  };
  for (const auto& row : rows) {
    std::promise<Result<std::string>> answer;
    auto future = answer.get_future();
    runtime.spawn_blocking<std::string>("scan", row.job,
                                        [&](Result<std::string> result) { answer.set_value(std::move(result)); });
    auto result = await(future);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.expected);
  }
}

TEST(Runtime, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  Runtime runtime(1, 1);
  // Capture begins before the throwing task is queued. The second task runs on the same worker
  // after it, so its signal means the log line has been written and the worker survived.
  testing::internal::CaptureStderr();
  runtime.spawn([] { throw std::runtime_error("task exploded"); });
  std::promise<void> next;
  auto future = next.get_future();
  runtime.spawn([&] { next.set_value(); });
  await(future);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("task exploded"), std::string::npos) << log;
}

TEST(Runtime, WaitingForABlockingJobHoldsNoWorker) {
  // One worker only: if starting or waiting for the job kept the worker busy, the task
  // that releases the job could never run.
  Runtime runtime(1, 1);
  std::latch release(1);
  std::promise<Result<int>> answer;
  auto future = answer.get_future();
  runtime.spawn([&] {
    runtime.spawn_blocking<int>(
        "wait",
        [&] {
          release.wait();
          return 1;
        },
        [&](Result<int> result) { answer.set_value(std::move(result)); });
  });
  // Queued behind the task that starts the job, this one gets its turn only if that task returns
  // while the job is still waiting on the latch.
  runtime.spawn([&] { release.count_down(); });
  auto result = await(future);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
}

TEST(Runtime, QueuedBlockingJobsFinishAndAnswerWhenTheRuntimeGoes) {
  std::atomic<int> answered{0};
  {
    // The inner scope makes destruction the event under test. The counter lives outside it, so
    // callbacks that run during the shutdown still have a valid target, and nothing but the
    // destructor waits for them.
    Runtime runtime(1, 1);
    for (int i = 0; i < 5; ++i) {
      runtime.spawn_blocking<int>(
          "slow",
          [] {
            std::this_thread::sleep_for(5ms);
            return 0;
          },
          [&](Result<int>) { answered.fetch_add(1); });
    }
  }
  EXPECT_EQ(answered.load(), 5);
}

TEST(Runtime, GlobalIsOneRuntimeThatRuns) {
  Runtime& a = Runtime::global();
  EXPECT_EQ(&a, &Runtime::global());
  std::promise<int> answer;
  auto future = answer.get_future();
  // A failed result becomes -1, so the comparison with 5 fails cleanly and no missing value is
  // dereferenced.
  a.spawn_blocking<int>("g", [] { return 5; }, [&](Result<int> r) { answer.set_value(r ? *r : -1); });
  EXPECT_EQ(await(future), 5);
}

}  // namespace
}  // namespace shellkit
