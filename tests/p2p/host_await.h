// Waiting on a host from a test thread: run a coroutine on the host's
// threads and block for its result, or poll a condition until a deadline.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "p2p/host/host.h"

namespace tallyrig::p2p::testutil {

template <typename T>
T Await(Host& h, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      h.io(), [&p, t = std::move(task)]() mutable -> Task<void> { p.set_value(co_await std::move(t)); },
      asio::detached);
  return f.get();
}

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tallyrig::p2p::testutil
