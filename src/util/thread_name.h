// Thread names, as top -H, ps -L, gdb and /proc/<pid>/task/*/comm show them.
// Every thread the node starts names itself first thing, so that an operator
// (or a test) can tell the miner from a gossip reader from a network thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyrig {

// The kernel keeps 15 bytes of a thread's name; longer names are cut there.
inline constexpr size_t kMaxThreadName = 15;

// Names the calling thread.
void SetThreadName(std::string_view name);
// The calling thread's name ("" when it cannot be read).
std::string CurrentThreadName();
// The name of a pool's index-th thread: "io-0", "miner-3". The base is cut
// first, so that the number always survives the 15-byte limit.
std::string PoolThreadName(std::string_view base, size_t index);

}  // namespace tallyrig
