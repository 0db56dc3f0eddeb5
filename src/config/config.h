// The whole configuration: built-in defaults, overridden by the YAML file,
// overridden by nine environment variables; the entry code then applies the
// -address flag and the rewards-address dialogue. Built once at start and
// read-only afterwards. The node never writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/textfmt.h"

namespace tallyrig::config {

inline constexpr const char* kVersion = "0.2.0";

// The project's own mainnet P2PKH address; the default rewards address.
inline constexpr const char* kProjectRewardsAddress = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

// The project runs no public bootstrap node yet: the default entry lies in a
// documentation address range (192.0.2.0/24) that never routes to a real
// host. Operators set their own peers in gossip.bootstrap_peers.
inline constexpr const char* kDefaultBootstrapPeer =
    "/ip4/192.0.2.10/tcp/4020/p2p/12D3KooWK1p65ADGrYg9vwFFPLgajqd16AAZL27KjBH5zxBGqH8t";
inline constexpr const char* kDefaultTokenID = "a9c8c7f2ceab83fc25c537f422d4876c4fd949907ce578ce92b9566125b7610c_0";
inline constexpr const char* kDefaultArcURL = "https://arc.taal.com";
inline constexpr const char* kDefaultBHSURL = "http://localhost:8090";

// Ports read from the file are 0 (any free port) to 65535; others fail the
// load naming the key.
struct GossipConfig {
  int64_t Port = 4020;
  std::vector<std::string> BootstrapPeers;
  int64_t MaxPeers = 50;
  bool EnableDHT = true;
  // AutoNAT, which decides the DHT's mode: first round after the boot delay,
  // then every retry interval while reachability is unknown; this many
  // answers from distinct IPs must agree.
  Nanos AutoNATBootDelay = std::chrono::seconds(15);
  Nanos AutoNATRetryInterval = std::chrono::seconds(90);
  int64_t AutoNATConfidence = 3;
};

struct APIConfig {
  int64_t Port = 8402;
  std::string Bind = "127.0.0.1";
  // Host names (without port) the API answers to besides its bind address
  // and, on a loopback bind, localhost: a browser page whose name was
  // rebound to this machine sends its own name and is refused.
  std::vector<std::string> AllowedHosts;
  // Bearer token required on a non-loopback bind; empty: the node makes one
  // at start and writes it to a file in the data directory.
  std::string Token;
  // Between two samples of the dashboard's history (which keeps 1440 of
  // them: a day at the default); tests shorten it.
  Nanos HistoryInterval = std::chrono::minutes(1);
};

struct WalletConfig {
  std::string Key;
  std::string Address;
};

struct MiningConfig {
  bool Enabled = true;
  int64_t Difficulty = 3;
  Nanos HeartbeatInterval = std::chrono::seconds(15);
  int64_t MinItems = 5;
  int64_t BatchSize = 10;
  std::string TokenID;
  std::string MintEndpoint;
  std::string ArcURL;
  std::string ArcAPIKey;
  std::string BroadcastMode = "native";
  Nanos TargetBlockTime = std::chrono::minutes(10);
  int64_t AdjustmentPeriod = 144;
  // -1: the paced single search; 0: one full-speed search thread per core;
  // N >= 1: N full-speed search threads.
  int64_t Threads = -1;
};

struct HeadersConfig {
  std::string BHSURL;
  std::string BHSAPIKey;
  bool SyncOnBoot = true;
  Nanos PollInterval = std::chrono::seconds(30);
  int64_t BatchSize = 2000;
  // Heights fetched at once during a sync; 1 fetches one after another.
  int64_t HeightsInFlight = 96;
};

struct LogConfig {
  std::string Level = "info";
  std::string Format = "text";
};

struct Config {
  std::string DataDir;
  GossipConfig Gossip;
  APIConfig API;
  WalletConfig Wallet;
  MiningConfig Mining;
  HeadersConfig Headers;
  LogConfig Log;

  // Overwrites fields from the nine environment variables; unset or empty
  // variables change nothing, values are taken verbatim.
  void applyEnv();
  // DataDir joined with "tallyrig.db".
  std::string DBPath() const;
};

// One key the configuration file knows ("data_dir", "gossip.port", ...),
// the field it sets and, where the environment may set it too, the
// variable. The decoder, applyEnv() and the checks of the manual page and
// the example configuration all read this one table, in file order.
using ConfigField = std::variant<std::string*, int64_t*, bool*, Nanos*, std::vector<std::string>*>;
struct ConfigKey {
  const char* name;
  ConfigField (*field)(Config&);
  const char* env = nullptr;
  bool port = false;  // an integer held to 0..65535
};
const std::vector<ConfigKey>& KnownConfigKeys();

// The value of HOME, empty when unset.
std::string HomeDir();
// HOME/.tallyrig/tallyrig.yaml (relative when HOME is unset).
std::string DefaultConfigPath();

Config DefaultConfig();

// Applies a YAML document onto cfg (tilde rule for data_dir included: a
// leading ~ means the home directory, or the working directory when there
// is none); on error cfg is unchanged.
// Keys the record does not know are ignored; their full names (such as
// "mining.dificulty") are appended to unknown_keys when it is given.
Status ApplyYAML(const std::string& text, Config& cfg, std::vector<std::string>* unknown_keys = nullptr);

// What Load noticed without failing, for the entry code to report.
struct LoadNotes {
  bool FileMissing = false;
  std::vector<std::string> UnknownKeys;  // in file order
};

// Defaults, then the file (a missing file is no error), then applyEnv().
Result<Config> Load(const std::string& path, LoadNotes* notes = nullptr);

// Path joining with one separator and lexical clean-up; empty parts are
// skipped.
std::string JoinPath(const std::string& a, const std::string& b);
std::string CleanPath(const std::string& p);

}  // namespace tallyrig::config
