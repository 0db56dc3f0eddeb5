// mDNS peer discovery (libp2p's mDNS discovery, DNS-SD in the domain
// "local"): we ask "<service>.local PTR" on 224.0.0.251:5353 on every
// multicast-capable IPv4 interface and answer such questions with
//   <service>.local            PTR  <instance>.<service>.local
//   <instance>.<service>.local TXT  "dnsaddr=<multiaddr>/p2p/<id>" ...
//   <instance>.<service>.local SRV  0 0 <port> <instance>.local
//   <instance>.local           A    <address> ...
// where <instance> is a random name of 32 to 63 characters chosen per run.
// Each interface hears only the addresses usable through it: loopback
// addresses are answered on the loopback interface alone, and loopback
// addresses announced by another machine are ignored.
// Peers are learnt from the TXT "dnsaddr=" strings of answers; our own
// answers (our instance name or our peer ID) are ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host/host.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

namespace dns {

enum Type : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kANY = 255 };

struct Question {
  std::string name;  // dotted, without the trailing dot
  uint16_t type = kPTR;
  uint16_t cls = 1;  // top bit: unicast response wanted
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 1;  // top bit: cache flush
  uint32_t ttl = 0;
  // Decoded data for the types we use; other types keep only `raw`.
  std::string target;            // PTR, SRV
  std::vector<std::string> txt;  // TXT strings
  uint16_t port = 0;             // SRV
  Bytes address;                 // A (4 bytes), AAAA (16 bytes)
  Bytes raw;                     // undecoded RDATA of other types
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool IsResponse() const { return (flags & 0x8000) != 0; }
  // Names are written without compression. Fails on a label over 63 bytes,
  // a name over 255 or a TXT string over 255.
  Result<Bytes> Encode() const;
  // Follows compression pointers (bounded); every length is checked.
  static Result<Message> Decode(std::span<const uint8_t> b);
  bool operator==(const Message&) const = default;
};

// Case-insensitive name equality, as DNS compares names.
bool NameEquals(std::string_view a, std::string_view b);

}  // namespace dns

namespace mdns {

inline constexpr const char* kDefaultServiceName = "_p2p._udp";

// A random instance name of 32 to 63 letters and digits.
std::string RandomInstanceName();

// The question that asks for every peer of the service.
dns::Message BuildQuery(const std::string& service_fqdn);
// Our answer to a query: nothing when the query asks for nothing of ours.
std::optional<dns::Message> BuildResponse(const dns::Message& query, const std::string& service_fqdn,
                                          const std::string& instance, const PeerID& self,
                                          const std::vector<Multiaddr>& addrs);
// The peers an answer announces, except those with our instance name or
// our peer ID. Each peer's addresses are its dnsaddr multiaddrs without the
// /p2p part. Also reports instance names announced with TTL 0 (goodbye).
struct Found {
  std::string instance;
  PeerInfo peer;
  bool goodbye = false;
};
std::vector<Found> ParseResponse(const dns::Message& resp, const std::string& service_fqdn,
                                 const std::string& own_instance, const PeerID& self);

// The addresses we announce on one interface: loopback ones only on the
// loopback interface.
std::vector<Multiaddr> AddrsForInterface(std::vector<Multiaddr> addrs, const asio::ip::address_v4& iface);
// Drops from a found peer's addresses the loopback ones, unless the
// announcement came from this machine (a loopback source).
void KeepReachable(std::vector<Multiaddr>& addrs, const asio::ip::address& from);

}  // namespace mdns

struct MdnsSettings {
  std::string service_name = mdns::kDefaultServiceName;  // "$KVX-gossip" in this network
  std::string domain = "local";
  std::string group = "224.0.0.251";
  uint16_t port = 5353;
  // Queries go out at once, then after 1 s, doubling up to this interval.
  std::chrono::steady_clock::duration max_query_interval = std::chrono::seconds(60);
  // A peer not heard of for this long may be reported again.
  std::chrono::steady_clock::duration forget_after = std::chrono::minutes(2);
};

class MdnsService {
 public:
  using Notifee = std::function<void(const PeerInfo&)>;
  // Binds 0.0.0.0:port (shared with other mDNS responders), joins the group
  // on every multicast-capable IPv4 interface and starts querying. The
  // notifee runs on the service's strand once per newly found peer; it must
  // not block.
  static Result<std::unique_ptr<MdnsService>> Start(Host& host, MdnsSettings settings, Notifee notifee);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  const std::string& InstanceName() const { return instance_; }
  std::string ServiceFqdn() const { return settings_.service_name + "." + settings_.domain; }
  // Stops the service; waits for its coroutines to end. Idempotent.
  void Close();

 private:
  MdnsService(Host& host, MdnsSettings s, Notifee n);
  Status open();
  Task<void> receiveLoop();
  Task<void> queryLoop();
  void sendToAll(const Bytes& packet);
  void sendOn(const asio::ip::address_v4& iface, const Bytes& packet);
  void handlePacket(std::span<const uint8_t> data, const asio::ip::address& from);
  // What we announce on one interface.
  std::vector<Multiaddr> announceAddrs(const asio::ip::address_v4& iface) const;

  Host& host_;
  MdnsSettings settings_;
  Notifee notifee_;
  std::string instance_;
  Strand strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::vector<asio::ip::address_v4> ifaces_;
  std::map<std::string, std::chrono::steady_clock::time_point> known_;  // instance → last heard (strand only)
  std::atomic<bool> closed_{false};
  Mutex done_mu_;
  std::condition_variable_any done_cv_;
  int running_ GUARDED_BY(done_mu_) = 0;
  bool closeRan_ GUARDED_BY(done_mu_) = false;  // the posted close has run on the strand
};

// IPv4 addresses of the interfaces that are up and can multicast.
std::vector<asio::ip::address_v4> MulticastInterfaces();

}  // namespace tallyrig::p2p
