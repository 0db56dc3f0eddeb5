// The Model Context Protocol tool server: newline-delimited JSON-RPC 2.0 over
// a pair of file descriptors (standard input and output in MCP mode). It
// offers eleven tools and no resources or prompts. Only protocol messages are
// written to the output; every log line goes to the logger.
//
// Tool calls (and batches) are served concurrently on their own threads, at
// most kMaxInFlight at once; a call beyond that is answered at once with a
// "server busy" error, so the reading thread never waits and ping and
// cancellations are always answered. The other methods are answered in order
// on the reading thread. A notifications/cancelled for a call in progress
// ends what the call waits on and suppresses its answer. JSON-RPC batches are
// taken when the negotiated protocol version has them (2025-03-26).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// Declarations only: the parsing lives in the .cpp files.
#include <nlohmann/json_fwd.hpp>

#include "db/db.h"
#include "mcpserver/daemon_info.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace tallyrig {
class TaskGroup;
class WakePipe;
}  // namespace tallyrig

namespace tallyrig::mcpserver {

// The protocol versions this server speaks, newest first. A client asking for
// one of them gets it; any other request gets the newest.
extern const std::vector<std::string> kSupportedProtocolVersions;

struct ToolField {
  std::string name;
  std::string type;  // "integer" or "string"
  std::string description;
  bool required = true;
};

struct ToolResult {
  std::string text;
  bool is_error = false;
};

// What a tool does, as the protocol's tool annotations tell a client: it
// changes nothing; its change cannot be undone; a repeat changes nothing
// more; it reaches beyond the node (an outside service).
struct ToolHints {
  bool read_only = true;
  bool destructive = false;
  bool idempotent = true;
  bool open_world = false;
};

struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolField> input;  // required unless marked; nothing else allowed
  std::function<ToolResult(const nlohmann::json& args)> handler;
  ToolHints hints;
};

class MCPServer {
 public:
  // version: the implementation version reported at initialisation. info
  // and db must outlive the server.
  MCPServer(std::string version, DaemonInfo& info, db::Database& db);

  // Serves one connection until the input ends (returns success), stop is
  // requested on cancel (returns "context canceled") or reading fails. Tool
  // calls still running are given the grace period (none once stop is
  // requested); then what they wait on (a header service request) is
  // cancelled and they are waited for before it returns.
  Status Run(std::stop_token cancel, int in_fd = 0, int out_fd = 1);
  // The grace period above, 5 s; tests shorten it. Call before Run.
  void SetShutdownGrace(std::chrono::milliseconds d) { grace_ = d; }

  // Answers one line (a message or a batch); empty when no answer is due
  // (notifications). Tool calls run inline here. For tests and Run.
  std::string HandleLine(const std::string& line);

  // Tool calls running at once in Run.
  static constexpr int kMaxInFlight = 16;
  // Messages in one batch.
  static constexpr size_t kMaxBatch = 256;
  // The most rows a page of peers or holdings asks for; without a limit
  // the whole list comes.
  static constexpr int64_t kMaxPageLimit = 1000;

  const std::vector<Tool>& Tools() const { return tools_; }

  static constexpr const char* kName = "tallyrig";
  static constexpr const char* kInstructions =
      "Tallyrig $KVX Proof-of-Indexing node. Provides tools to query mining status, wallet, peers, "
      "tokens, portfolio, and header sync state.";

 private:
  void registerTools();
  nlohmann::json handleRequest(const std::string& method, const nlohmann::json& params, const nlohmann::json& id);
  nlohmann::ordered_json toolsList() const;
  std::string handleMessage(const nlohmann::json& msg);
  std::string handleBatch(const nlohmann::json& batch);
  bool batchesAllowed() const;
  void cancelRequest(const nlohmann::json& params);
  // What a tool's outside request ends on: the call's own stop on a worker
  // thread of Run, else the run's.
  std::stop_token callCancel() const;
  // A tools/call answer: result or error object.
  nlohmann::json callTool(const nlohmann::json& params, const nlohmann::json& id);
  bool isToolCall(const nlohmann::json& msg) const;
  void send(const std::string& line);

  ToolResult handleStatus() const;
  ToolResult handleMining() const;
  ToolResult handleWallet() const;
  // Lists: offset rows skipped, then at most limit rows (0: all of them).
  ToolResult handlePeers(int64_t limit, int64_t offset) const;
  ToolResult handleClaims(int64_t limit, int64_t offset) const;
  ToolResult handleTokens(int64_t limit, int64_t offset) const;
  ToolResult handlePortfolio(int64_t limit, int64_t offset) const;
  ToolResult handleHeaders() const;
  ToolResult handleVerifyMerkle(const std::string& root, int64_t height) const;
  ToolResult handleWalletImport(const std::string& wif) const;
  ToolResult handleWalletGenerate() const;
  ToolResult handleWalletExport() const;

  std::string version_;
  DaemonInfo& info_;
  db::Database& db_;
  std::vector<Tool> tools_;

  int out_fd_ = 1;
  std::chrono::milliseconds grace_{5000};
  Mutex write_mu_;
  bool write_failed_ GUARDED_BY(write_mu_) = false;

  mutable Mutex state_mu_;
  std::string negotiated_ GUARDED_BY(state_mu_);  // protocol version of the last initialize
  // Stops the tool calls' outside requests; set while Run runs.
  std::stop_token toolCancel_ GUARDED_BY(state_mu_);
  // Tool calls in progress in Run, by the dump of their request ID.
  struct CallState {
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
  };
  std::map<std::string, std::shared_ptr<CallState>> calls_ GUARDED_BY(state_mu_);
  // Tool calls started in Run whose answer is not yet ready: the cap counts
  // these, not the threads, so a call whose answer the client has read no
  // longer takes a place although its thread may still be ending. Raised by
  // the reading thread only.
  std::atomic<int> in_flight_{0};

  // Run's parts. readLines hands each input line to dispatch until the
  // input ends, the pipe is woken or reading fails.
  Status readLines(int in_fd, const WakePipe& wake, TaskGroup& calls);
  // Answers a line on the reading thread, or starts it on the worker pool
  // when it is a tool call or batch (or answers "server busy").
  void dispatch(const std::string& line, TaskGroup& calls);
  // A worker: answers the line under stop and the call's own cancellation.
  void runCall(const std::string& line, const std::shared_ptr<CallState>& call, const std::string& key,
               std::stop_token stop);
  void setToolCancel(std::stop_token t);
};

// Validates tool arguments against the tool's input fields; the message
// names the first fault.
Status ValidateArguments(const Tool& tool, const nlohmann::json& args);

}  // namespace tallyrig::mcpserver
