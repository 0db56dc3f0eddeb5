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
};

enum class FlagOutcome { kRun, kHelp, kError };

// Parses the arguments after the program name. On kHelp and kError the usage
// listing (and for kError the parser's error first) is written to err.
FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& prog, Flags& out,
                       std::ostream& err);

void PrintBanner(std::ostream& out);

// Whether the dialogue runs: no -address flag, no TALLYRIG_WALLET_ADDRESS,
// and no wallet key after the environment.
bool DialogueNeeded(const Flags& flags, const Config& cfg);

// Asks for the rewards address on out/in; may replace cfg.Wallet.Address.
void RunAddressDialogue(Config& cfg, std::istream& in, std::ostream& out);

}  // namespace tallyrig
