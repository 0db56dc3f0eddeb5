// Include this instead of Boost.Asio headers directly: Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>, which g++ 12
// rejects in C++20 mode.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
