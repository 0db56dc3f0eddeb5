#include "mcpserver/server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcpserver/line_reader.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/task_group.h"
#include "util/wake_pipe.h"

namespace tallyrig::mcpserver {

using json = nlohmann::json;

const std::vector<std::string> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// A line longer than this is not read into memory; it is answered as a
// parse error once its end arrives.
constexpr size_t kMaxLine = 16 << 20;
// Implementation-defined server error (JSON-RPC reserves -32000 to -32099).
constexpr int kServerBusy = -32000;
// The only protocol version whose clients may send JSON-RPC batches: they
// came with it and went with the next one.
constexpr const char* kBatchVersion = "2025-03-26";

// The stop of the tool call running on this thread, when Run started it.
thread_local std::stop_token t_callCancel;

// Compact output escapes newlines inside strings, so an answer stays on one line as the framing
// needs. Invalid UTF-8, for instance in a tool's text, is replaced instead of making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A null id marks an error whose request could not be identified, such as a line that does not
// parse.
json ErrorResponse(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json ResultResponse(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Null and fractional IDs are refused: 7 and "7" pass, 7.0 does not.
bool ValidId(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

MCPServer::MCPServer(std::string version, DaemonInfo& info, db::Database& db)
    : version_(std::move(version)), info_(info), db_(db) {
  registerTools();
}

Status ValidateArguments(const Tool& tool, const json& args) {
  if (!args.is_object()) return Error("arguments must be an object", ErrorKind::kInvalid);
  for (const auto& [key, _] : args.items()) {
    bool known = false;
    for (const auto& f : tool.input) known = known || f.name == key;
    if (!known) return Error(fmt::format("unexpected additional property \"{}\"", key), ErrorKind::kInvalid);
  }
  for (const auto& f : tool.input) {
    auto it = args.find(f.name);
    if (it == args.end() && !f.required) continue;
    if (it == args.end()) {
      return Error(fmt::format("missing required property \"{}\"", f.name), ErrorKind::kInvalid);
    }
    bool ok = false;
    if (f.type == "string") {
      ok = it->is_string();
    } else if (f.type == "integer") {
      if (it->is_number_integer()) {
        ok = !it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
      } else if (it->is_number_float()) {
        // JSON Schema counts 3.0 as an integer.
        double d = it->get<double>();
        ok = d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18;
      }
    }
    if (!ok) {
      return Error(fmt::format("property \"{}\" must be of type {}", f.name, f.type), ErrorKind::kInvalid);
    }
  }
  return Ok();
}

// Ordered: a schema's properties follow the input record's field order
// (root before height), which a sorted object would lose.
nlohmann::ordered_json MCPServer::toolsList() const {
  using ojson = nlohmann::ordered_json;
  ojson tools = ojson::array();
  for (const Tool& t : tools_) {
    ojson props = ojson::object();
    ojson required = ojson::array();
    for (const auto& f : t.input) {
      props[f.name] = ojson{{"type", f.type}, {"description", f.description}};
      if (f.required) required.push_back(f.name);
    }
    ojson schema{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = required;
    ojson hints{{"readOnlyHint", t.hints.read_only},
                {"destructiveHint", t.hints.destructive},
                {"idempotentHint", t.hints.idempotent},
                {"openWorldHint", t.hints.open_world}};
    tools.push_back(
        ojson{{"name", t.name}, {"description", t.description}, {"inputSchema", schema}, {"annotations", hints}});
  }
  return ojson{{"tools", tools}};
}

std::stop_token MCPServer::callCancel() const {
  if (t_callCancel.stop_possible()) return t_callCancel;
  MutexLock lk(state_mu_);
  return toolCancel_;
}

bool MCPServer::batchesAllowed() const {
  MutexLock lk(state_mu_);
  return negotiated_ == kBatchVersion;
}

void MCPServer::cancelRequest(const json& params) {
  // Unknown, finished or malformed cancellations are ignored.
  if (!params.is_object()) return;
  auto it = params.find("requestId");
  if (it == params.end() || !ValidId(*it)) return;
  std::shared_ptr<CallState> call;
  {
    MutexLock lk(state_mu_);
    auto c = calls_.find(it->dump());
    if (c == calls_.end()) return;
    call = c->second;
  }
  call->cancelled.store(true);
  call->stop.request_stop();
}

json MCPServer::callTool(const json& params, const json& id) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return ErrorResponse(id, kInvalidParams, "tools/call needs a tool name");
  }
  const std::string name = params["name"].get<std::string>();
  const Tool* tool = nullptr;
  for (const Tool& t : tools_)
    if (t.name == name) tool = &t;
  if (!tool) return ErrorResponse(id, kInvalidParams, "unknown tool: " + name);
  json args = json::object();
  // Absent or null arguments count as an empty object, so a tool without fields can be called
  // without them; any other tool then fails on its first missing property.
  if (params.contains("arguments") && !params["arguments"].is_null()) args = params["arguments"];
  Status valid = ValidateArguments(*tool, args);
  if (!valid.ok()) {
    return ErrorResponse(id, kInvalidParams,
                         fmt::format("invalid arguments for tool {}: {}", name, valid.error().message()));
  }
  // A failure the tool reports itself travels as a normal result with isError set. An exception is
  // caught in handleMessage and becomes an internal error instead.
  ToolResult r = tool->handler(args);
  json content = json::array({json{{"type", "text"}, {"text", r.text}}});
  return ResultResponse(id, json{{"content", content}, {"isError", r.is_error}});
}

json MCPServer::handleRequest(const std::string& method, const json& params, const json& id) {
  if (method == "initialize") {
    std::string asked;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      asked = params["protocolVersion"].get<std::string>();
    }
    std::string version = kSupportedProtocolVersions.front();
    for (const auto& v : kSupportedProtocolVersions)
      if (v == asked) version = v;
    {
      MutexLock lk(state_mu_);
      negotiated_ = version;
    }
    return ResultResponse(id, json{{"protocolVersion", version},
                                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                   {"serverInfo", {{"name", kName}, {"version", version_}}},
                                   {"instructions", kInstructions}});
  }
  if (method == "ping") return ResultResponse(id, json::object());
  if (method == "tools/call") return callTool(params, id);
  return ErrorResponse(id, kMethodNotFound, "method not found: " + method);
}

// Parsing runs without exceptions, so malformed text gives a discarded value and a parse error. An
// empty return means that nothing must be sent.
std::string MCPServer::HandleLine(const std::string& line) {
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded()) return Dump(ErrorResponse(nullptr, kParseError, "parse error"));
  if (msg.is_array()) return handleBatch(msg);
  return handleMessage(msg);
}

// A batch is answered with one array of the answers that are due, in the
// batch's order, or nothing when all were notifications.
std::string MCPServer::handleBatch(const json& batch) {
  // dispatch passes a batch it does not accept straight through to here, and this is where it gets
  // its refusal.
  if (!batchesAllowed()) {
    return Dump(ErrorResponse(nullptr, kInvalidRequest, "batch requests are not supported in this protocol version"));
  }
  if (batch.empty()) return Dump(ErrorResponse(nullptr, kInvalidRequest, "empty batch"));
  if (batch.size() > kMaxBatch) {
    return Dump(ErrorResponse(nullptr, kInvalidRequest, fmt::format("batch of more than {} messages", kMaxBatch)));
  }
  std::string out;
  for (const json& m : batch) {
    std::string answer;
    // initialize sets the version that decides whether batches are accepted at all, so it is
    // refused inside one; the other members are still handled.
    if (m.is_object() && m.contains("method") && m["method"] == "initialize") {
      json id = m.contains("id") && ValidId(m["id"]) ? m["id"] : json(nullptr);
      answer = Dump(ErrorResponse(id, kInvalidRequest, "initialize must not be part of a batch"));
    } else {
      answer = handleMessage(m);
    }
    if (answer.empty()) continue;
    // The first answer due opens the array: answers A, none, B give [A,B], and with no answers out
    // stays empty instead of becoming "[]".
    out += out.empty() ? "[" : ",";
    out += answer;
  }
  if (!out.empty()) out += "]";
  return out;
}

// Checks the id first so that later errors can carry it. Returns an empty string for a
// notification or a response.
std::string MCPServer::handleMessage(const json& msg) {
  if (!msg.is_object()) return Dump(ErrorResponse(nullptr, kInvalidRequest, "invalid request"));
  bool has_id = msg.contains("id");
  json id = has_id ? msg["id"] : json(nullptr);
  // An explicit "id": null lands here as an error; only a message without the member counts as a
  // notification.
  if (has_id && !ValidId(id)) return Dump(ErrorResponse(nullptr, kInvalidRequest, "invalid request id"));
  auto jv = msg.find("jsonrpc");
  if (jv == msg.end() || *jv != "2.0") return Dump(ErrorResponse(id, kInvalidRequest, "jsonrpc must be \"2.0\""));
  auto m = msg.find("method");
  if (m == msg.end()) {
    // A response to a request of ours: we send none, so nothing to do.
    if (msg.contains("result") || msg.contains("error")) return "";
    return Dump(ErrorResponse(id, kInvalidRequest, "invalid request"));
  }
  if (!m->is_string()) return Dump(ErrorResponse(id, kInvalidRequest, "method must be a string"));
  json params = msg.contains("params") ? msg["params"] : json::object();
  // Notifications need no answer; a cancellation ends the call it names.
  if (!has_id) {
    // The params have not been checked at this point, which is why cancelRequest tests their shape
    // itself.
    if (*m == "notifications/cancelled") cancelRequest(params);
    return "";
  }
  if (!params.is_object() && !params.is_null()) {
    return Dump(ErrorResponse(id, kInvalidParams, "params must be an object"));
  }
  try {
    // Handled here and not in handleRequest, whose plain json result would sort the schema's
    // properties by name.
    if (*m == "tools/list") {
      nlohmann::ordered_json r{{"jsonrpc", "2.0"}, {"id", id}, {"result", toolsList()}};
      return r.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return Dump(handleRequest(m->get<std::string>(), params, id));
  } catch (const std::exception& e) {
    return Dump(ErrorResponse(id, kInternalError, std::string("internal error: ") + e.what()));
  }
}

bool MCPServer::isToolCall(const json& msg) const {
  // A tools/call without an id is a notification, so it does not count: it gets no task, and
  // handleMessage drops it without running the tool.
  return msg.is_object() && msg.contains("id") && msg.contains("method") && msg["method"] == "tools/call";
}

void MCPServer::send(const std::string& line) {
  if (line.empty()) return;
  MutexLock lk(write_mu_);
  // The line and its end apart: an answer can be a whole list of tens of
  // megabytes, not worth a copy for one byte more.
  for (std::string_view part : {std::string_view(line), std::string_view("\n")}) {
    size_t off = 0;
    while (off < part.size() && !write_failed_) {
      ssize_t n = ::write(out_fd_, part.data() + off, part.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{out_fd_, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        // The client is gone; the reader will see the end of input.
        write_failed_ = true;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
}

// Serves until the input ends (Ok) or reading fails or is cancelled (an error). Calls still
// running then get up to grace_ to finish before they are told to stop, and Run waits for them
// all, as they use this object and the output descriptor.
Status MCPServer::Run(std::stop_token cancel, int in_fd, int out_fd) {
  out_fd_ = out_fd;
  WakePipe wake;
  if (!wake.valid()) return Error(fmt::format("pipe: {}", std::strerror(wake.error())));
  // If cancel was requested before Run began, the callback fires right here, and the first Wait
  // already sees the wake.
  std::stop_callback wake_on_cancel(cancel, [&wake] { wake.Wake(); });
  // A cancelled run (a signal: the node is stopping) ends the tool calls'
  // outside requests at once; the end of input gives them the grace.
  TaskGroup calls;
  std::stop_callback stop_calls(cancel, [&calls] { calls.RequestStop(); });
  setToolCancel(calls.Token());
  Status result = readLines(in_fd, wake, calls);
  (void)calls.WaitIdle(grace_);
  calls.RequestStop();
  calls.Join();
  // The group behind the token is about to go, so later calls to HandleLine outside a run get an
  // empty token again.
  setToolCancel({});
  return result;
}

void MCPServer::setToolCancel(std::stop_token t) {
  MutexLock lk(state_mu_);
  toolCancel_ = std::move(t);
}

Status MCPServer::readLines(int in_fd, const WakePipe& wake, TaskGroup& calls) {
  LineReader reader(kMaxLine);
  const LineReader::Sink on_line = [&](std::optional<std::string_view> line) {
    if (line) {
      dispatch(std::string(*line), calls);
    } else {
      send(Dump(ErrorResponse(nullptr, kParseError, "message too long")));
    }
  };
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    switch (wake.Wait(in_fd)) {
      case WakePipe::Ready::kWoken: return Error("context canceled", ErrorKind::kCanceled);
      case WakePipe::Ready::kError: return Error(fmt::format("poll: {}", std::strerror(errno)), ErrorKind::kIO);
      case WakePipe::Ready::kFd: break;
    }
    ssize_t r = ::read(in_fd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(fmt::format("read: {}", std::strerror(errno)), ErrorKind::kIO);
    }
    if (r == 0) {
      // The client closed the connection; a last line without its newline
      // still counts.
      if (auto last = reader.Finish()) dispatch(*last, calls);
      return Ok();
    }
    reader.Feed(std::string_view(chunk.data(), static_cast<size_t>(r)), on_line);
  }
}

void MCPServer::dispatch(const std::string& line, TaskGroup& calls) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  json msg = json::parse(line, nullptr, false);
  const bool batch = !msg.is_discarded() && msg.is_array() && batchesAllowed();
  if (msg.is_discarded() || !(isToolCall(msg) || batch)) {
    send(HandleLine(line));
    return;
  }
  json id = batch ? json(nullptr) : msg["id"];
  if (in_flight_.load() >= kMaxInFlight) {
    send(Dump(ErrorResponse(id, kServerBusy, fmt::format("server busy: {} tool calls in progress", kMaxInFlight))));
    return;
  }
  // A single call can be cancelled by its ID (when no other call in
  // progress has it). Cancellations are read on this thread, so none can
  // find a call that is then refused.
  std::shared_ptr<CallState> call;
  std::string key;
  if (!batch && ValidId(id)) {
    key = id.dump();
    MutexLock lk(state_mu_);
    if (calls_.count(key) == 0) {
      call = std::make_shared<CallState>();
      calls_[key] = call;
    }
  }
  in_flight_++;
  calls.Start("mcp-call", [this, line, call, key](std::stop_token stop) { runCall(line, call, key, stop); });
}

void MCPServer::runCall(const std::string& line, const std::shared_ptr<CallState>& call, const std::string& key,
                        std::stop_token stop) {
  std::string answer;
  {
    AnyStop either({stop, call ? call->stop.get_token() : std::stop_token()});
    t_callCancel = either.token();
    answer = HandleLine(line);
    t_callCancel = {};
  }
  if (call) {
    MutexLock lk(state_mu_);
    calls_.erase(key);
  }
  // Freed before the answer goes out: a client that reads it may send its
  // next call at once.
  in_flight_--;
  if (!call || !call->cancelled.load()) send(answer);
}

}  // namespace tallyrig::mcpserver
