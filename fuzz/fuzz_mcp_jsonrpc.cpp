// MCP requests come from whatever client starts the node; no line may crash
// the protocol layer or its argument validation, and every request with an
// id must get exactly one JSON answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "mcpserver/server.h"
#include "util/log.h"

namespace {

class Info : public tallyrig::mcpserver::DaemonInfo {
 public:
  tallyrig::Result<std::string> ExportWIF() override { return tallyrig::Error("no wallet loaded"); }
  tallyrig::Status GenerateNewWallet() override { return tallyrig::Ok(); }
  std::string GossipPeerID() const override { return "peer"; }
  tallyrig::ValueMap HeaderSyncStatus() const override { return {{"enabled", false}}; }
  tallyrig::Status ImportWallet(const std::string&) override { return tallyrig::Error("invalid WIF: x"); }
  tallyrig::ValueMap MiningStatus() const override { return {{"enabled", false}}; }
  const std::string& NodeID() const override { return id_; }
  int PeerCount() const override { return 0; }
  tallyrig::Nanos Uptime() const override { return tallyrig::Nanos(1); }
  std::pair<bool, tallyrig::Status> ValidateMerkleRoot(const std::string&, int64_t, std::stop_token) const override {
    return {false, tallyrig::Error("header sync not enabled")};
  }
  tallyrig::ValueMap WalletStatus() override { return {}; }

 private:
  std::string id_ = "0123456789abcdef0123456789abcdef";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Info info;
  // A closed database: every record read fails cleanly, which is a path the
  // tools must handle too.
  static tallyrig::db::Database db;
  static tallyrig::mcpserver::MCPServer srv("0.2.0", info, db);
  static bool quiet = (tallyrig::SetLogSink([](std::string_view) {}), true);
  (void)quiet;
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string out = srv.HandleLine(line);
  if (!out.empty() && nlohmann::json::parse(out, nullptr, false).is_discarded()) std::abort();
  return 0;
}
