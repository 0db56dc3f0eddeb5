#include "util/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>

#include "util/stop.h"
#include "util/thread_name.h"

namespace tallyrig {
namespace {

using namespace std::chrono_literals;

// The process's address space in KiB. A thread that has returned but was
// never joined keeps its stack mapped (8 MiB each by default), which the
// kernel's own thread list no longer shows.
int64_t VmSizeKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
  return -1;
}

TEST(TaskGroup, CapIsRespectedAndFreedWhenATaskEnds) {
  TaskGroup g(2);
  std::promise<void> release_first;
  std::shared_future<void> first = release_first.get_future().share();
  std::latch started(2);
  ASSERT_TRUE(g.Start("t", [&, first](std::stop_token) {
    started.count_down();
    first.wait();
  }));
  ASSERT_TRUE(g.Start("t", [&](std::stop_token st) {
    started.count_down();
    WaitFor(st, 30s);
  }));
  started.wait();
  EXPECT_EQ(g.Running(), 2u);
  EXPECT_FALSE(g.Start("t", [](std::stop_token) {})) << "a third task ran past the cap";
  EXPECT_FALSE(g.WaitIdle(20ms));
  release_first.set_value();
  // The freed slot takes a new task once the first has ended.
  bool started_third = false;
  for (int i = 0; i < 2000 && !started_third; i++) {
    started_third = g.Start("t", [](std::stop_token) {});
    if (!started_third) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(started_third);
}

TEST(TaskGroup, StopReachesRunningAndLaterTasksAndWakesWaitIdle) {
  TaskGroup g;
  std::atomic<int> ended_by_stop{0};
  std::latch started(3);
  for (int i = 0; i < 3; i++)
    g.Start("t", [&](std::stop_token st) {
      started.count_down();
      if (WaitFor(st, 30s)) ended_by_stop++;
    });
  started.wait();
  auto waiter = std::async(std::launch::async, [&] { return g.WaitIdle(30s); });
  auto t0 = std::chrono::steady_clock::now();
  g.RequestStop();
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready) << "WaitIdle slept through the stop";
  g.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ended_by_stop.load(), 3);
  std::promise<bool> late;
  ASSERT_TRUE(g.Start("t", [&](std::stop_token st) { late.set_value(st.stop_requested()); }));
  EXPECT_TRUE(late.get_future().get());
  g.Join();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, DestructorStopsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    std::latch started(4);
    for (int i = 0; i < 4; i++)
      g.Start("t", [&](std::stop_token st) {
        started.count_down();
        WaitFor(st, 30s);
        std::this_thread::sleep_for(20ms);  // still running when the destructor begins
        finished++;
      });
    started.wait();
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, EndedTasksAreReapedWithoutWaitingForTheGroup) {
  TaskGroup g;
  const int64_t before = VmSizeKiB();
  for (int i = 0; i < 200; i++) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(g.Start("t", [&](std::stop_token) { done.set_value(); }));
    f.wait();
  }
  // One task per event leaves no trail of finished threads behind: 200
  // unjoined stacks would be over a GiB.
  EXPECT_LT(VmSizeKiB() - before, 256 * 1024);
  EXPECT_TRUE(g.WaitIdle(5s));
  EXPECT_EQ(g.Running(), 0u);
}

// Each task's thread carries its own name, cut to the kernel's 15 bytes
// with a pool index kept whole.
TEST(TaskGroup, ThreadsCarryTheirNames) {
  TaskGroup g;
  const std::string long_name = PoolThreadName("a-very-long-pool-name", 12);
  EXPECT_EQ(long_name, "a-very-long--12");
  struct Case {
    std::string given, seen;
  };
  const Case cases[] = {{"miner-0", "miner-0"}, {"gossip-reader-tokens", "gossip-reader-t"}, {long_name, long_name}};
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    auto f = seen.get_future();
    ASSERT_TRUE(g.Start(c.given, [&](std::stop_token) { seen.set_value(CurrentThreadName()); }));
    EXPECT_EQ(f.get(), c.seen) << c.given;
  }
}

}  // namespace
}  // namespace tallyrig
