#include "util/io_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "util/coro.h"
#include "util/thread_name.h"

namespace tallyrig {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Its threads carry the pool's names, and what is posted runs there.
TEST(IoRuntime, RunsPostedWorkOnItsNamedThreads) {
  IoRuntime rt("io", 2);
  std::promise<std::string> name;
  asio::post(rt.context(), [&] { name.set_value(CurrentThreadName()); });
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const std::string n = f.get();
  EXPECT_TRUE(n == "io-0" || n == "io-1") << n;
  EXPECT_FALSE(rt.OnLoopThread());
}

// Shutdown frees a coroutine suspended on the loop (its locals' destructors
// run then, while what they point to still exists) and it never resumes;
// the Ended token fires; a second Shutdown does nothing.
TEST(IoRuntime, ShutdownFreesSuspendedCoroutinesWhichNeverResume) {
  auto rt = std::make_unique<IoRuntime>("io", 2);
  std::atomic<bool> freed{false}, resumed{false};
  std::promise<void> waiting;
  asio::steady_timer timer(rt->context(), std::chrono::hours(1));
  struct Guard {
    std::atomic<bool>* freed;
    ~Guard() { freed->store(true); }
  };
  auto task = [&]() -> Task<void> {
    Guard g{&freed};
    waiting.set_value();
    boost::system::error_code ec;
    co_await timer.async_wait(AwaitEc(ec));
    resumed = true;
  };
  asio::co_spawn(rt->context(), task(), asio::detached);
  ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rt->Ended().stop_requested());
  rt->Shutdown();
  EXPECT_TRUE(freed.load());
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(rt->Ended().stop_requested());
  rt->Shutdown();
  // The timer, made on the loop, may still go after it has ended.
  timer.cancel();
}

}  // namespace
}  // namespace tallyrig
