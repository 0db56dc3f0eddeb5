// Process entry pieces: the command-line flags, the banner and the
// rewards-address dialogue.
#pragma once

#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"

namespace tallyrig {

struct Flags {
  std::string config;
  std::string address;
  bool mcp = false;
  bool version = false;
};

// One flag the command line knows. A boolean flag stands alone (or takes
// =true/=false); a text flag takes a value. The usage listing, the parser
// and the manual's check all read this table.
struct FlagInfo {
  const char* name;
  const char* help;
  bool Flags::*boolean = nullptr;
  std::string Flags::*text = nullptr;
};
const std::vector<FlagInfo>& KnownFlags();

enum class FlagOutcome { kRun, kHelp, kError };

// Parses the arguments after the program name. On kHelp and kError the usage
// listing (and for kError the parser's error first) is written to err.
FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& prog, Flags& out, std::ostream& err);

void PrintBanner(std::ostream& out);

// The -version answer: one line with the version, the commit and the build
// type.
std::string VersionLine();

// Whether the dialogue runs: no -address flag, no TALLYRIG_WALLET_ADDRESS,
// and no wallet key after the environment.
bool DialogueNeeded(const Flags& flags, const config::Config& cfg);

// Asks for the rewards address on out/in; may replace cfg.Wallet.Address.
void RunAddressDialogue(config::Config& cfg, std::istream& in, std::ostream& out);

}  // namespace tallyrig
