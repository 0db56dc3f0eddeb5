// Request targets and query strings come from any local client; no method or
// target may crash the router, its percent-decoding or the query parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/db.h"
#include "server/server.h"
#include "util/log.h"

namespace {

// Stands in for a running node with constant answers, so replies built from them do not vary
// between inputs.
class Info : public tallyrig::server::DaemonInfo {
 public:
  std::string GossipPeerID() const override { return "peer"; }
  tallyrig::ValueMap HeaderSyncStatus() const override { return {{"enabled", true}, {"chain_tip", 1}}; }
  tallyrig::ValueMap MiningStatus() const override { return {{"enabled", false}}; }
  const std::string& NodeID() const override { return id_; }
  int PeerCount() const override { return 0; }
  tallyrig::Nanos Uptime() const override { return tallyrig::Nanos(1); }
  std::pair<bool, tallyrig::Status> ValidateMerkleRoot(const std::string&, int64_t, std::stop_token) const override {
    return {false, tallyrig::Ok()};
  }

 private:
  // Kept as a member because NodeID() returns a reference; a string built inside that method would
  // dangle.
  std::string id_ = "0123456789abcdef0123456789abcdef";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Info info;
  static tallyrig::db::Database db;  // closed: reads fail cleanly
  static tallyrig::server::Server srv("127.0.0.1", 0, info, db);
  static bool quiet = (tallyrig::SetLogSink([](std::string_view) {}), true);
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t sp = in.find(' ');
  std::string method = sp == std::string::npos ? "GET" : in.substr(0, sp);
  std::string target = sp == std::string::npos ? in : in.substr(sp + 1);
  (void)srv.Serve(method, target);
  (void)tallyrig::server::ParseQuery(target);
  (void)tallyrig::server::ParseLeadingInt(target);
  return 0;
}
