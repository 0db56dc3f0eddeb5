// DNS multiaddrs: /dns, /dns4 and /dns6 through the system resolver, and
// /dnsaddr through TXT records of "_dnsaddr.<name>", each a
// "dnsaddr=<multiaddr>" that may name further /dnsaddr or /dns* addresses.
// Lookups block, so they run on a small pool of their own, never on a
// network thread; each waits at most the time-out, and the number in flight,
// the records taken from an answer, the depth of /dnsaddr chains and the
// addresses returned are all capped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "p2p/conn.h"
#include "p2p/multiaddr.h"

namespace tallyrig::p2p {

struct DnsLimits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  size_t max_records = 32;  // TXT strings used from one answer
  int max_depth = 4;        // /dnsaddr resolving to /dnsaddr ...
  size_t max_addrs = 32;    // addresses one resolution yields
};

// True when the address begins with /dns, /dns4, /dns6 or /dnsaddr.
bool IsDnsMultiaddr(const Multiaddr& a);

// The addresses a DNS multiaddr stands for (IP addresses in place of the
// name, the rest of the address kept). /dnsaddr records that carry a peer ID
// other than the one the address names are dropped. A non-DNS address comes
// back unchanged.
Task<Result<std::vector<Multiaddr>>> ResolveDnsMultiaddr(Multiaddr a, DnsLimits limits = {});

// The "dnsaddr=" values among the TXT records of a DNS answer message, at most
// max_records of them.
Result<std::vector<std::string>> DnsaddrValuesFromAnswer(std::span<const uint8_t> msg, size_t max_records);

}  // namespace tallyrig::p2p
