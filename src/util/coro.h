// The coroutine helpers every Asio user of the node shares: the Task type,
// the coroutine forms of TR_TRY / TR_ASSIGN, the completion token that
// reports an error code instead of throwing, and the hop to a pool of
// blocking threads and back.
//
// g++ 12 destroys the captures of a lambda that is created inside a co_await
// expression twice (a shared_ptr capture then frees what is still in use).
// Never write `co_await f([x] {...})`: name the lambda, or the awaitable,
// first: `auto t = f(std::move(lambda)); co_await std::move(t);`. Nor put a
// co_await inside a conditional expression, which it miscompiles too.
#pragma once

#include <functional>
#include <memory>

#include "util/asio.h"
#include "util/error.h"

#include <boost/asio/redirect_error.hpp>

// Coroutine forms of TR_TRY / TR_ASSIGN (a coroutine must co_return).
#define TR_CO_TRY(expr)                                                    \
  do {                                                                     \
    auto tr_try_status_ = (expr);                                          \
    if (!tr_try_status_.ok()) co_return std::move(tr_try_status_).error(); \
  } while (0)
#define TR_CO_ASSIGN(lhs, expr)                                                                            \
  auto TR_CONCAT(tr_assign_, __LINE__) = (expr);                                                           \
  if (!TR_CONCAT(tr_assign_, __LINE__).ok()) co_return std::move(TR_CONCAT(tr_assign_, __LINE__)).error(); \
  lhs = std::move(TR_CONCAT(tr_assign_, __LINE__)).value()

namespace tallyrig {

template <typename T>
using Task = boost::asio::awaitable<T>;

// `co_await sock.async_read_some(buf, AwaitEc(ec))`: the operation's error
// lands in ec rather than in an exception.
inline auto AwaitEc(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// Runs fn on pool (blocking work kept off the network threads) and resumes
// the awaiting coroutine on its own executor. Only the function's pointer
// travels through the handlers: g++ 12 moves objects captured inside
// coroutines byte by byte, which breaks strings that point into themselves.
template <typename Executor>
Task<void> RunOnPool(Executor pool, std::shared_ptr<std::function<void()>> fn) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [pool, fn](auto handler) {
        boost::asio::post(pool, [fn, handler = std::move(handler)]() mutable {
          (*fn)();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace tallyrig
