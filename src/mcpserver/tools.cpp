// The twelve tools: each answers with one Markdown text.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcpserver/server.h"
#include "util/textfmt.h"
#include "util/value.h"

namespace tallyrig::mcpserver {

using json = nlohmann::json;

namespace {

// Text and Fail end every handler below. A Fail still carries readable text, but is_error marks
// it, so a caller must not take its text for a normal answer.
ToolResult Text(std::string s) { return ToolResult{std::move(s), false}; }
ToolResult Fail(std::string s) { return ToolResult{std::move(s), true}; }

// A table cell from text that came from the network: a "|" would end the
// cell and a line break the table, so the one is escaped (GFM reads \| as a
// literal bar, inside code spans too) and the other becomes a space, like
// every other control character.
//
// Any peer can name a token; whatever it wrote reaches the assistant. Past
// kPeerTextMax bytes the text is cut (at a character boundary) and ends in
// kCutMarker, so a name cannot fill the answer or pass as instructions of
// any length.
constexpr size_t kPeerTextMax = 200;
constexpr std::string_view kCutMarker = "\u2026[cut]";

std::string Cell(const std::string& s) {
  std::string_view in = s;
  bool cut = in.size() > kPeerTextMax;
  if (cut) {
    size_t n = kPeerTextMax;
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) n--;  // not inside a character
    in = in.substr(0, n);
  }
  std::string out;
  out.reserve(in.size() + kCutMarker.size());
  for (char c : in) {
    if (c == '|') {
      out += "\\|";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (cut) out += kCutMarker;
  return out;
}

// A code-span cell: a backtick in the text would end the span early.
std::string CodeCell(const std::string& s) {
  std::string out = Cell(s);
  // A backslash does not escape a backtick inside a code span, so the character itself has to be
  // replaced.
  std::replace(out.begin(), out.end(), '`', '\'');
  return out;
}

// Appends one line per map entry, in the map's own order. line_format must hold two placeholders,
// key first and value second. fmt::runtime turns off the compile-time check, so a bad format
// throws only when a tool is called.
void AppendEntries(std::string& out, const ValueMap& m, const char* line_format) {
  for (const auto& [k, v] : m) out += fmt::format(fmt::runtime(line_format), k, FormatValue(v));
}

// Expects a present, numeric argument: at() throws on a missing key and get() on a wrong type. A
// client may send 10 as 10.0, which the JSON library stores as a float, so that form is converted
// too, dropping a fraction.
int64_t ArgInt(const json& args, const char* key) {
  const json& v = args.at(key);
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return v.get<int64_t>();
}

int64_t ArgIntOr(const json& args, const char* key, int64_t fallback) {
  return args.contains(key) ? ArgInt(args, key) : fallback;
}

// Rows read at a time when a tool walks a list: only the answer's text
// grows with the list, never a copy of its records.
constexpr int64_t kToolBatch = 500;

// Calls row(r) for the list's rows after the first offset, at most limit
// of them (0: all).
template <typename T, typename Fn>
Status EachRow(db::RowCursor<T>& cursor, int64_t limit, int64_t offset, Fn row) {
  int64_t skipped = 0, shown = 0;
  for (;;) {
    TR_ASSIGN(std::vector<T> rows, cursor.Next(kToolBatch));
    if (rows.empty()) return Ok();
    for (const T& r : rows) {
      if (skipped < offset) {
        skipped++;
        continue;
      }
      if (limit > 0 && shown >= limit) return Ok();
      row(r);
      shown++;
    }
  }
}

// The paging arguments of a list tool; nothing (and a message) when out of
// range. max_limit 0: any limit is taken, as "0 = all" tools read it.
std::optional<std::pair<int64_t, int64_t>> PageArgs(const json& args, int64_t max_limit, std::string& message) {
  int64_t limit = ArgIntOr(args, "limit", 0);
  int64_t offset = ArgIntOr(args, "offset", 0);
  if (max_limit > 0 && args.contains("limit") && (limit < 1 || limit > max_limit)) {
    message = fmt::format("limit must be from 1 to {}", max_limit);
    return std::nullopt;
  }
  if (offset < 0) {
    message = "offset must not be negative";
    return std::nullopt;
  }
  return std::make_pair(limit, offset);
}

// Gives an empty string when the map has no "address" or its value is not a string, so a wallet
// change that succeeded is still reported as a success.
std::string AddressOf(const ValueMap& wallet) {
  auto it = wallet.find("address");
  if (it == wallet.end() || !it->second.AsString()) return "";
  return *it->second.AsString();
}

}  // namespace

void MCPServer::registerTools() {
  auto none = [this](std::string name, std::string desc, ToolResult (MCPServer::*h)() const, ToolHints hints = {}) {
    tools_.push_back(
        Tool{std::move(name), std::move(desc), {}, [this, h](const json&) { return (this->*h)(); }, hints});
  };
  // The defaults of ToolHints: reads of the node's own state. Export reads
  // too (a secret, but it changes nothing). The key-changing tools replace
  // the signing key in use, so a client should ask first, although the old
  // key stays in the key history; importing the same key again changes
  // nothing more. Verification may ask the outside header service.
  const ToolHints kVerify{true, false, true, true};
  const ToolHints kImport{false, true, true, false};
  const ToolHints kGenerate{false, true, false, false};
  none("tallyrig_status", "Full node status \u2014 ID, uptime, peers, mining, wallet, headers",
       &MCPServer::handleStatus);
  none("tallyrig_mining", "Mining stats \u2014 blocks mined, hash rate, mempool, difficulty, miner address",
       &MCPServer::handleMining);
  none("tallyrig_wallet", "Wallet info \u2014 address and public key", &MCPServer::handleWallet);
  // The lists take a page (offset, then limit) or, without one, come whole.
  auto list = [this](std::string name, std::string desc, std::vector<ToolField> input, int64_t max_limit,
                     ToolResult (MCPServer::*h)(int64_t, int64_t) const) {
    tools_.push_back(Tool{std::move(name), std::move(desc), std::move(input),
                          [this, h, max_limit](const json& a) {
                            std::string message;
                            auto page = PageArgs(a, max_limit, message);
                            if (!page) return Fail(message);
                            return (this->*h)(page->first, page->second);
                          },
                          ToolHints{}});
  };
  ToolField offset{"offset", "integer", "number of rows to skip first (default 0)", false};
  ToolField limit{"limit", "integer", fmt::format("max number of rows to return, 1 to {} (default all)", kMaxPageLimit),
                  false};
  list("tallyrig_peers", "Connected peers with reputation scores", {limit, offset}, kMaxPageLimit,
       &MCPServer::handlePeers);
  list("tallyrig_tokens", "Known $KVX tokens discovered via gossip",
       {{"limit", "integer", "max number of tokens to return (0 = all)"}, offset}, 0, &MCPServer::handleTokens);
  list("tallyrig_portfolio", "Token holdings with PnL summary", {limit, offset}, kMaxPageLimit,
       &MCPServer::handlePortfolio);
  none("tallyrig_headers", "BSV header chain sync status", &MCPServer::handleHeaders);
  tools_.push_back(Tool{
      "tallyrig_verify_merkle",
      "Validate a merkle root against the synced header chain",
      {{"root", "string", "merkle root hash to verify"}, {"height", "integer", "block height to check against"}},
      [this](const json& a) { return handleVerifyMerkle(a.at("root").get<std::string>(), ArgInt(a, "height")); },
      kVerify});
  tools_.push_back(Tool{"tallyrig_wallet_import",
                        "Import a wallet from WIF \u2014 hot-swaps without restart, persists to DB",
                        {{"wif", "string", "WIF-encoded private key to import"}},
                        [this](const json& a) { return handleWalletImport(a.at("wif").get<std::string>()); },
                        kImport});
  none("tallyrig_wallet_generate", "Generate a new wallet keypair \u2014 persists to DB and hot-swaps",
       &MCPServer::handleWalletGenerate, kGenerate);
  none("tallyrig_wallet_export", "Export the current wallet's WIF private key", &MCPServer::handleWalletExport);
  // Last, so that the earlier tools keep their places in the list.
  list("tallyrig_claims",
       "Mint claims on the BSV chain \u2014 counts by status and each claim with its BSV block, newest first",
       {limit, offset}, kMaxPageLimit, &MCPServer::handleClaims);
}

ToolResult MCPServer::handleStatus() const {
  ValueMap mining = info_.MiningStatus();
  ValueMap wallet = info_.WalletStatus();
  ValueMap headers = info_.HeaderSyncStatus();
  auto peers = db_.CountActivePeers();
  auto tokens = db_.CountTokens();
  auto summary = db_.GetPortfolioSummary();

  std::string out = "# Tallyrig Status\n\n";
  out += fmt::format("**Node ID:** `{}`\n", info_.NodeID());
  out += fmt::format("**Uptime:** {}\n", FormatDuration(RoundToSeconds(info_.Uptime())));
  out += fmt::format("**Gossip Peer ID:** `{}`\n\n", info_.GossipPeerID());
  out += "## Network\n";
  out += fmt::format("- Connected peers: {}\n", info_.PeerCount());
  out += fmt::format("- Known peers: {}\n", peers.ok() ? *peers : 0);
  out += fmt::format("- Known tokens: {}\n\n", tokens.ok() ? *tokens : 0);
  out += "## Mining\n";
  AppendEntries(out, mining, "- {}: {}\n");
  out += "\n## Wallet\n";
  AppendEntries(out, wallet, "- {}: {}\n");
  out += "\n## Headers\n";
  AppendEntries(out, headers, "- {}: {}\n");
  if (summary.ok()) {
    out += "\n## Portfolio\n";
    out += fmt::format("- Total spent: {} SAT\n", summary->TotalSpent);
    out += fmt::format("- Total revenue: {} SAT\n", summary->TotalRevenue);
    out += fmt::format("- PnL: {} SAT\n", summary->TotalPnL);
  }
  return Text(std::move(out));
}

ToolResult MCPServer::handleMining() const {
  std::string out = "# Mining Status\n\n";
  AppendEntries(out, info_.MiningStatus(), "- **{}:** {}\n");
  return Text(std::move(out));
}

ToolResult MCPServer::handleHeaders() const {
  std::string out = "# Header Sync\n\n";
  AppendEntries(out, info_.HeaderSyncStatus(), "- **{}:** {}\n");
  return Text(std::move(out));
}

// An empty status map is what stands for "no wallet"; it is an ordinary answer and not an error.
ToolResult MCPServer::handleWallet() const {
  ValueMap w = info_.WalletStatus();
  std::string out = "# Wallet\n\n";
  if (w.empty()) {
    out += "No wallet loaded.\n";
  } else {
    AppendEntries(out, w, "- **{}:** `{}`\n");
  }
  return Text(std::move(out));
}

ToolResult MCPServer::handlePeers(int64_t limit, int64_t offset) const {
  std::string rows;
  int64_t n = 0;
  Status st = EachRow(*db_.ActivePeerCursor(), limit, offset, [&](const db::Peer& p) {
    rows += fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", CodeCell(Shorten(p.PeerID, 16, "...")), Cell(p.Host),
                        p.Port, p.ReputationScore, p.ValidMessages, p.InvalidMessages);
    n++;
  });
  if (!st.ok()) return Fail(fmt::format("failed to get peers: {}", st.error().message()));
  std::string out = fmt::format("# Peers ({})\n\n", n);
  if (n == 0) {
    out += "No active peers.\n";
    return Text(std::move(out));
  }
  out += "| Peer ID | Host | Port | Reputation | Valid | Invalid |\n";
  out += "|---------|------|------|------------|-------|--------|\n";
  return Text(out + rows);
}

ToolResult MCPServer::handleTokens(int64_t limit, int64_t offset) const {
  std::string rows;
  int64_t n = 0;
  Status st = EachRow(*db_.TokenCursor(), limit, offset, [&](const db::Token& t) {
    std::string name = t.Name && !t.Name->empty() ? *t.Name : "-";
    rows += fmt::format("| `{}` | {} | {} | {} | {} |\n", CodeCell(Shorten(t.TokenID, 16, "...")), Cell(name),
                        t.BasePriceSats, t.CurrentSupply, Cell(t.VerificationStatus));
    n++;
  });
  if (!st.ok()) return Fail(fmt::format("failed to get tokens: {}", st.error().message()));
  std::string out = fmt::format("# Tokens ({})\n\n", n);
  if (n == 0) {
    out += "No tokens discovered yet.\n";
    return Text(std::move(out));
  }
  out += "| Token ID | Name | Price (SAT) | Supply | Status |\n";
  out += "|----------|------|-------------|--------|--------|\n";
  return Text(out + rows);
}

ToolResult MCPServer::handlePortfolio(int64_t limit, int64_t offset) const {
  std::string rows;
  int64_t n = 0;
  Status st = EachRow(*db_.PortfolioCursor(), limit, offset, [&](const db::Holding& h) {
    std::string name = h.Name && !h.Name->empty() ? *h.Name : h.TokenID;
    rows += fmt::format("| {} | {} | {} SAT | {} SAT | {} |\n", Cell(Shorten(name, 20, "...")), h.Balance,
                        h.TotalSpentSats, h.TotalRevenueSats, h.TotalServes);
    n++;
  });
  if (!st.ok()) return Fail(fmt::format("failed to get portfolio: {}", st.error().message()));
  auto summary = db_.GetPortfolioSummary();
  std::string out = "# Portfolio\n\n";
  if (summary.ok()) {
    out += "## Summary\n";
    out += fmt::format("- Total spent: **{} SAT**\n", summary->TotalSpent);
    out += fmt::format("- Total revenue: **{} SAT**\n", summary->TotalRevenue);
    out += fmt::format("- PnL: **{} SAT**\n\n", summary->TotalPnL);
  }
  if (n == 0) {
    out += "No holdings.\n";
    return Text(std::move(out));
  }
  out += "## Holdings\n\n";
  out += "| Token | Balance | Spent | Revenue | Serves |\n";
  out += "|-------|---------|-------|---------|--------|\n";
  return Text(out + rows);
}

ToolResult MCPServer::handleClaims(int64_t limit, int64_t offset) const {
  auto counts = db_.CountMintClaimsByStatus();
  if (!counts.ok()) return Fail(fmt::format("failed to get claims: {}", counts.error().message()));
  int64_t total = 0;
  for (const auto& [_, n] : *counts) total += n;
  std::string out = fmt::format("# Mint Claims ({})\n\n", total);
  if (total == 0) {
    out += "No mint claims tracked (only the native broadcaster's transactions are followed).\n";
    return Text(std::move(out));
  }
  out += "## By status\n";
  for (const char* status : db::claim_status::kAll) {
    int64_t n = 0;
    for (const auto& [s, count] : *counts) {
      if (s == status) n = count;
    }
    out += fmt::format("- {}: {}\n", status, n);
  }
  std::string rows;
  Status st = EachRow(*db_.MintClaimCursor(), limit, offset, [&](const db::MintClaim& c) {
    rows += fmt::format("| `{}` | {} | {} | `{}` | {} |\n", CodeCell(Shorten(c.Txid, 16, "...")), Cell(c.Status),
                        c.BSVBlockHeight ? std::to_string(*c.BSVBlockHeight) : "-",
                        CodeCell(Shorten(c.BlockHash, 16, "...")), c.Attempts);
  });
  if (!st.ok()) return Fail(fmt::format("failed to get claims: {}", st.error().message()));
  out += "\n| Txid | Status | BSV height | Block | Checks |\n";
  out += "|------|--------|------------|-------|--------|\n";
  return Text(out + rows);
}

ToolResult MCPServer::handleVerifyMerkle(const std::string& root, int64_t height) const {
  if (root.empty()) return Fail("root is required");
  auto [valid, st] = info_.ValidateMerkleRoot(root, height, callCancel());
  if (!st.ok()) return Fail(fmt::format("verification failed: {}", st.error().message()));
  return Text(fmt::format("# Merkle Verification\n\n- **Root:** `{}`\n- **Height:** {}\n- **Result:** {}", root, height,
                          valid ? "VALID" : "INVALID"));
}

// Const covers only this object's own members: info_ is a reference, so the call can still replace
// the daemon's wallet. The address is read back after the import, so the answer shows the wallet
// now in use and does not repeat the key.
ToolResult MCPServer::handleWalletImport(const std::string& wif) const {
  if (wif.empty()) return Fail("wif is required");
  Status st = info_.ImportWallet(wif);
  if (!st.ok()) return Fail(fmt::format("import failed: {}", st.error().message()));
  return Text(fmt::format("Wallet imported successfully.\n\n- **Address:** `{}`", AddressOf(info_.WalletStatus())));
}

// Replaces the current wallet and answers with the new address only; the new key has to be fetched
// with the export tool.
ToolResult MCPServer::handleWalletGenerate() const {
  Status st = info_.GenerateNewWallet();
  if (!st.ok()) return Fail(fmt::format("generation failed: {}", st.error().message()));
  return Text(fmt::format("New wallet generated.\n\n- **Address:** `{}`", AddressOf(info_.WalletStatus())));
}

// Unlike import and generate, this answer contains the private key itself, so its text must be
// handled as a secret wherever it goes.
ToolResult MCPServer::handleWalletExport() const {
  auto wif = info_.ExportWIF();
  if (!wif.ok()) return Fail(fmt::format("export failed: {}", wif.error().message()));
  return Text(fmt::format(
      "# Wallet Export\n\n**WIF:** `{}`\n\n> Keep this secret. Anyone with this key controls the wallet.", *wif));
}

}  // namespace tallyrig::mcpserver
