#include "tallyrigd/cli.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "crypto/address.h"
#include "util/build_info.h"

namespace tallyrig {
namespace {

// ANSI escape sequences. A colour or dim setting stays in force on the terminal until kReset is
// written, so each styled write has to end with kReset.
constexpr const char* kOrange = "\x1b[38;2;255;102;0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";
// Answers the dialogue takes before it keeps the current address.
constexpr int kAddressAttempts = 3;

// Sorted by name: the usage listing shows them in this order.
const std::vector<FlagInfo> kFlags = {
    {"address", "BSV address for mining rewards", nullptr, &Flags::address},
    {"config", "path to tallyrig.yaml", nullptr, &Flags::config},
    {"mcp", "run as MCP tool server on stdio (JSON-RPC)", &Flags::mcp, nullptr},
    {"version", "print the version, commit and build type, then exit", &Flags::version, nullptr},
};

void PrintUsage(const std::string& prog, std::ostream& err) {
  err << "Usage of " << prog << ":\n";
  for (const FlagInfo& f : kFlags) {
    err << "  -" << f.name << (f.text != nullptr ? " string" : "") << "\n"
        << "    \t" << f.help << "\n";
  }
}

// Returns whether s is a known spelling and puts the value itself in out. Both successful returns
// assign inside the expression: "0" stores false, and the negation turns that into a true result.
// An unknown spelling leaves out untouched.
bool ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return !(out = false);
  return false;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank text has no first character to keep; without this return, substr would be
  // called with npos and throw.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: for " ab\r", b is 1 and e is 2, which gives a length
  // of 2.
  return s.substr(b, e - b + 1);
}

}  // namespace

const std::vector<FlagInfo>& KnownFlags() { return kFlags; }

std::string VersionLine() {
  return fmt::format("tallyrigd {} (commit {}, build type {})", BuildVersion(), BuildCommit(), BuildType());
}

FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& prog, Flags& out, std::ostream& err) {
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(prog, err);
    return FlagOutcome::kError;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends parsing
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends parsing
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto flag = std::find_if(kFlags.begin(), kFlags.end(), [&](const FlagInfo& f) { return name == f.name; });
    if (flag != kFlags.end() && flag->boolean != nullptr) {
      if (has_value && !ParseBool(value, out.*flag->boolean)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      if (!has_value) out.*flag->boolean = true;
      continue;
    }
    if (flag != kFlags.end()) {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      out.*flag->text = value;
      continue;
    }
    if (name == "h" || name == "help") {
      PrintUsage(prog, err);
      return FlagOutcome::kHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  // A bad rewards address is a flag error too, but the listing would only
  // bury the one line that says what is wrong with it.
  if (!out.address.empty()) {
    if (Status st = crypto::CheckRewardsAddress(out.address); !st.ok()) {
      err << "invalid value " << Quote(out.address) << " for flag -address: " << st.error().message() << "\n";
      return FlagOutcome::kError;
    }
  }
  return FlagOutcome::kRun;
}

void PrintBanner(std::ostream& out) {
  static const char* kArt[12] = {
      "  ████████╗ █████╗ ██╗     ██╗     ██╗   ██╗      _________",
      "  ╚══██╔══╝██╔══██╗██║     ██║     ╚██╗ ██╔╝     | | | | |/",
      "     ██║   ███████║██║     ██║      ╚████╔╝      | | | |/|",
      "     ██║   ██╔══██║██║     ██║       ╚██╔╝       | | | / |",
      "     ██║   ██║  ██║███████╗███████╗   ██║        | | |/| |",
      "     ╚═╝   ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝        |_|_/_|_|",
      "  ██████╗ ██╗ ██████╗                              .--.",
      "  ██╔══██╗██║██╔════╝                            .'_\\/_'.",
      "  ██████╔╝██║██║  ███╗                           '. /\\ .'",
      "  ██╔══██╗██║██║   ██║                             \"||\"",
      "  ██║  ██║██║╚██████╔╝                              ||",
      "  ╚═╝  ╚═╝╚═╝ ╚═════╝                            ___||___",
  };
  out << "\n" << kOrange;
  for (const char* line : kArt) out << line << "\n";
  out << kReset;
  out << kDim << "  $KVX Proof-of-Indexing Miner  v" << config::kVersion << kReset << "\n";
  out << kOrange << "  ";
  for (int i = 0; i < 88; i++) out << "\u2501";
  out << kReset << "\n";
  out.flush();
}

bool DialogueNeeded(const Flags& flags, const config::Config& cfg) {
  const char* env = std::getenv("TALLYRIG_WALLET_ADDRESS");
  bool env_set = env != nullptr && env[0] != '\0';
  return flags.address.empty() && !env_set && cfg.Wallet.Key.empty();
}

void RunAddressDialogue(config::Config& cfg, std::istream& in, std::ostream& out) {
  auto orange = [&](const std::string& s) { out << kOrange << s << kReset << "\n"; };
  auto dim = [&](const std::string& s) { out << kDim << s << kReset << "\n"; };
  const std::string hint = "  Must be P2PKH (starts with '1') from an Ordinals-compatible wallet (e.g. Yours Wallet).";
  const bool is_project = cfg.Wallet.Address == config::kProjectRewardsAddress;

  out << "\n";
  if (is_project) {
    orange("  Mining rewards address");
    out << "  Rewards currently go to the drevon project address:\n";
    out << "  ";
    dim(cfg.Wallet.Address);
    out << "\n";
    out << "  Enter YOUR BSV address to receive rewards yourself,\n";
    out << "  or press Enter to donate rewards to the drevon project.\n";
    dim(hint);
  } else {
    orange("  Mining rewards address");
    out << "  Currently set to: " << cfg.Wallet.Address << "\n";
    out << "  Enter a new BSV address, or press Enter to keep it.\n";
    dim(hint);
  }
  // Rewards sent to a text nobody can spend are lost, so an answer that is
  // not a mainnet P2PKH address is explained and asked again; after the
  // last try (or at the end of input) the current address stays.
  for (int attempt = 1;; attempt++) {
    out << "\n  Address: ";
    out.flush();
    std::string line;
    std::getline(in, line);  // end of input or a read error leaves what arrived
    std::string entered = Trim(line);
    if (entered.empty()) {
      if (is_project) dim("  Donating rewards to drevon project. Thank you!");
      break;
    }
    Status valid = crypto::CheckRewardsAddress(entered);
    if (valid.ok()) {
      cfg.Wallet.Address = entered;
      out << "\n" << kDim << "  Mining rewards \u2192 " << entered << "\n" << kReset;
      dim("  Tip: start with -address " + entered + " or set TALLYRIG_WALLET_ADDRESS to skip this prompt.");
      break;
    }
    out << "  Not a usable rewards address: " << valid.error().message() << ".\n";
    if (attempt >= kAddressAttempts || !in.good()) {
      out << "  Keeping the current address"
          << (cfg.Wallet.Address.empty() ? std::string(" (none: the node's own wallet)") : ": " + cfg.Wallet.Address)
          << ".\n";
      break;
    }
    out << "  Enter a mainnet P2PKH address (starts with '1'), or press Enter to keep the current one.\n";
  }
  out << "\n";
  out.flush();
}

}  // namespace tallyrig
