// Notifier::WaitUntil when a wake-up and the deadline come together: the
// DHT's lookups wait this way, and a network split makes their deadlines
// pass while answers still arrive.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/conn.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

// The wait is woken while the deadline passes with the strand busy, so the
// deadline's handler queues on the strand behind the wake-up: it runs once
// the wait has returned and its owner has freed the notifier. It must touch
// neither (the sanitizer build reports a use after free otherwise), and the
// wait counts as woken.
TEST(Notifier, DeadlinePassingAsTheWaitIsWokenTouchesNothingFreed) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Two threads: one holds the strand, the other runs the timers meanwhile.
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  Strand strand = asio::make_strand(io);
  int woken = 0;
  for (int round = 0; round < 20; round++) {
    auto n = std::make_unique<Notifier>(strand);
    std::promise<bool> result;
    auto wait = [&]() -> Task<void> {
      auto waited = n->WaitUntil(asio::steady_timer::clock_type::now() + 2ms);
      bool r = co_await std::move(waited);
      n.reset();
      result.set_value(r);
    };
    asio::co_spawn(strand, std::move(wait), asio::detached);
    asio::post(strand, [&] {
      n->Notify();
      std::this_thread::sleep_for(20ms);
    });
    woken += result.get_future().get();
    // The deadline's handler has its turn before the next round.
    std::promise<void> drained;
    asio::post(strand, [&] { drained.set_value(); });
    drained.get_future().get();
  }
  EXPECT_EQ(woken, 20);
  work.reset();
  a.join();
  b.join();
}

}  // namespace
}  // namespace tallyrig::p2p
