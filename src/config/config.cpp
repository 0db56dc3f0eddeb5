#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <yaml-cpp/yaml.h>

namespace tallyrig::config {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> ReadWholeFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      missing = true;
      return std::string();
    }
    return Error(fmt::format("open {}: {}", path, ErrnoText(err)), ErrorKind::kIO);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, ErrnoText(err)), ErrorKind::kIO);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

#define TR_FIELD(expr) [](Config& c) -> ConfigField { return &c.expr; }
const std::vector<ConfigKey> kKeys = {
    {"data_dir", TR_FIELD(DataDir), "TALLYRIG_DATA_DIR"},
    {"gossip.port", TR_FIELD(Gossip.Port), nullptr, true},
    {"gossip.bootstrap_peers", TR_FIELD(Gossip.BootstrapPeers)},
    {"gossip.max_peers", TR_FIELD(Gossip.MaxPeers)},
    {"gossip.enable_dht", TR_FIELD(Gossip.EnableDHT)},
    {"gossip.autonat_boot_delay", TR_FIELD(Gossip.AutoNATBootDelay)},
    {"gossip.autonat_retry_interval", TR_FIELD(Gossip.AutoNATRetryInterval)},
    {"gossip.autonat_confidence", TR_FIELD(Gossip.AutoNATConfidence)},
    {"api.port", TR_FIELD(API.Port), nullptr, true},
    {"api.bind", TR_FIELD(API.Bind)},
    {"api.allowed_hosts", TR_FIELD(API.AllowedHosts)},
    {"api.token", TR_FIELD(API.Token)},
    {"api.history_interval", TR_FIELD(API.HistoryInterval)},
    {"wallet.key", TR_FIELD(Wallet.Key), "TALLYRIG_WALLET_KEY"},
    {"wallet.address", TR_FIELD(Wallet.Address), "TALLYRIG_WALLET_ADDRESS"},
    {"mining.enabled", TR_FIELD(Mining.Enabled)},
    {"mining.difficulty", TR_FIELD(Mining.Difficulty)},
    {"mining.heartbeat_interval", TR_FIELD(Mining.HeartbeatInterval)},
    {"mining.min_items", TR_FIELD(Mining.MinItems)},
    {"mining.batch_size", TR_FIELD(Mining.BatchSize)},
    {"mining.token_id", TR_FIELD(Mining.TokenID), "ZOR_TOKEN_ID"},
    {"mining.mint_endpoint", TR_FIELD(Mining.MintEndpoint), "TALLYRIG_MINT_ENDPOINT"},
    {"mining.arc_url", TR_FIELD(Mining.ArcURL), "TALLYRIG_ARC_URL"},
    {"mining.arc_api_key", TR_FIELD(Mining.ArcAPIKey), "TALLYRIG_ARC_API_KEY"},
    {"mining.broadcast_mode", TR_FIELD(Mining.BroadcastMode)},
    {"mining.target_block_time", TR_FIELD(Mining.TargetBlockTime)},
    {"mining.adjustment_period", TR_FIELD(Mining.AdjustmentPeriod)},
    {"mining.threads", TR_FIELD(Mining.Threads)},
    {"headers.bhs_url", TR_FIELD(Headers.BHSURL), "TALLYRIG_BHS_URL"},
    {"headers.bhs_api_key", TR_FIELD(Headers.BHSAPIKey), "TALLYRIG_BHS_API_KEY"},
    {"headers.sync_on_boot", TR_FIELD(Headers.SyncOnBoot)},
    {"headers.poll_interval", TR_FIELD(Headers.PollInterval)},
    {"headers.batch_size", TR_FIELD(Headers.BatchSize)},
    {"headers.heights_in_flight", TR_FIELD(Headers.HeightsInFlight)},
    {"log.level", TR_FIELD(Log.Level)},
    {"log.format", TR_FIELD(Log.Format)},
};
#undef TR_FIELD

const ConfigKey* FindKey(std::string_view name) {
  for (const ConfigKey& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

bool IsSection(std::string_view name) {
  for (const ConfigKey& k : kKeys) {
    std::string_view full = k.name;
    if (full.size() > name.size() && full.starts_with(name) && full[name.size()] == '.') return true;
  }
  return false;
}

// Applies one YAML document onto cfg. Errors name the line and the key.
class Decoder {
 public:
  explicit Decoder(std::vector<std::string>* unknown_keys) : unknownKeys_(unknown_keys) {}

  Status Apply(const YAML::Node& root, Config& cfg) {
    if (!root || root.IsNull()) return Ok();
    if (!root.IsMap()) return TypeError(root, "", "a mapping");
    // yaml-cpp iterators hand out temporaries: copy the nodes.
    for (auto it = root.begin(); it != root.end(); ++it) {
      std::string key = it->first.Scalar();
      YAML::Node v = it->second;
      const ConfigKey* k = key.find('.') == std::string::npos ? FindKey(key) : nullptr;
      if (k != nullptr) {
        TR_TRY(Decode(*k, v, cfg));
      } else if (IsSection(key)) {
        TR_TRY(Section(v, key, [&](const std::string& sub, const YAML::Node& n) -> Status {
          std::string full = key + "." + sub;
          if (const ConfigKey* k = FindKey(full)) return Decode(*k, n, cfg);
          return unknown(full);
        }));
      } else {
        TR_TRY(unknown(key));
      }
    }
    return Ok();
  }

 private:
  // A key the record does not know is ignored, as the file format allows,
  // but remembered so that a misspelling does not pass without a word.
  Status unknown(const std::string& key) {
    if (unknownKeys_ != nullptr) unknownKeys_->push_back(key);
    return Ok();
  }

  // Not owned, and may be null, in which case unknown keys are dropped.
  std::vector<std::string>* unknownKeys_;

  Status Decode(const ConfigKey& k, const YAML::Node& n, Config& cfg) {
    const std::string key = k.name;
    ConfigField f = k.field(cfg);
    if (auto* p = std::get_if<std::string*>(&f)) return Text(n, key, **p);
    if (auto* p = std::get_if<int64_t*>(&f)) return k.port ? Port(n, key, **p) : Int(n, key, **p);
    if (auto* p = std::get_if<bool*>(&f)) return Bool(n, key, **p);
    if (auto* p = std::get_if<Nanos*>(&f)) return Duration(n, key, **p);
    return List(n, key, *std::get<std::vector<std::string>*>(f));
  }

  using EntryFn = std::function<Status(const std::string&, const YAML::Node&)>;

  static Error TypeError(const YAML::Node& n, const std::string& key, const char* want) {
    std::string what = n.IsScalar() ? Quote(n.Scalar()) : n.IsSequence() ? "a sequence" : "a mapping";
    std::string where = key.empty() ? "the document" : key;
    return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {} ({})", n.Mark().line + 1, what, where, want),
                 ErrorKind::kInvalid);
  }

  // A plain (unquoted) scalar; quoted texts are never numbers or booleans.
  static bool Plain(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

  Status Section(const YAML::Node& n, const std::string& key, const EntryFn& fn) {
    // A section header with nothing under it keeps the values already set.
    if (n.IsNull()) return Ok();
    if (!n.IsMap()) return TypeError(n, key, "a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Hides the parameter of the same name: from here on key is the entry's own key, which is
      // what fn expects.
      std::string key = it->first.Scalar();
      YAML::Node value = it->second;
      TR_TRY(fn(key, value));
    }
    return Ok();
  }

  // Takes quoted and plain scalars alike, so token_id: 123 is stored as the text 123. A null value
  // keeps the current setting, while a quoted empty text replaces it.
  Status Text(const YAML::Node& n, const std::string& key, std::string& out) {
    if (n.IsNull()) return Ok();
    if (!n.IsScalar()) return TypeError(n, key, "text");
    out = n.Scalar();
    return Ok();
  }

  // Reads an optional sign, then decimal, 0x or 0o digits, with underscores ignored: 1_000 is
  // 1000, 0x1F is 31 and 0o17 is 15. A leading zero alone does not mean octal, so 010 is ten. out
  // is written only on success.
  Status Int(const YAML::Node& n, const std::string& key, int64_t& out) {
    if (n.IsNull()) return Ok();
    if (!Plain(n)) return TypeError(n, key, "an integer");
    const std::string& s = n.Scalar();
    std::string digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.erase(0, 1);
    }
    digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
    int base = 10;
    // The prefix needs a digit after it. A bare 0x stays in base 10, where parsing stops at the x
    // and the value is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.erase(0, 2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
      base = 8;
      digits.erase(0, 2);
    }
    if (digits.empty()) return TypeError(n, key, "an integer");
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    // strtoull itself would skip leading spaces and accept another sign, so the first character
    // must be a letter or digit; this refuses --5. The limit is one higher for negatives because
    // INT64_MIN is one further from zero than INT64_MAX.
    if (*end != '\0' || errno == ERANGE || !std::isalnum(static_cast<unsigned char>(digits[0])) ||
        u > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1ULL : 0ULL)) {
      return TypeError(n, key, "an integer");
    }
    // Negating while still unsigned is what makes INT64_MIN work: its magnitude does not fit in
    // int64_t, so it could not be converted first and negated after.
    out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return Ok();
  }

  // A TCP port. Out-of-range values are refused here rather than cut to 16
  // bits (or 32) later, where 70000 would quietly become 4464. 0 keeps its
  // usual meaning: any free port, chosen by the system.
  Status Port(const YAML::Node& n, const std::string& key, int64_t& out) {
    // Starts from the current port, so that a null value, which Int leaves alone, passes the range
    // check and keeps it.
    int64_t v = out;
    TR_TRY(Int(n, key, v));
    if (v < 0 || v > 65535) {
      return Error(fmt::format("yaml: line {}: {}: port {} out of range (1 to 65535, or 0 for any free port)",
                               n.Mark().line + 1, key, v),
                   ErrorKind::kInvalid);
    }
    out = v;
    return Ok();
  }

  Status Bool(const YAML::Node& n, const std::string& key, bool& out) {
    if (n.IsNull()) return Ok();
    if (!Plain(n)) return TypeError(n, key, "a boolean");
    // Spellings are matched exactly: tRUE, 1 and a quoted "yes" are all refused.
    static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
    static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
    for (const char* t : kTrue)
      if (n.Scalar() == t) return out = true, Ok();
    for (const char* f : kFalse)
      if (n.Scalar() == f) return out = false, Ok();
    return TypeError(n, key, "a boolean");
  }

  Status Duration(const YAML::Node& n, const std::string& key, Nanos& out) {
    if (n.IsNull()) return Ok();
    if (!n.IsScalar()) return TypeError(n, key, "a duration");
    // The duration parser takes a lone "0" as zero; here it is a bare number
    // like any other and needs its unit ("0s").
    std::string_view text = n.Scalar();
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    auto d = text == "0"
                 ? Result<Nanos>(Error("time: missing unit in duration " + Quote(n.Scalar()), ErrorKind::kInvalid))
                 : ParseDuration(n.Scalar());
    if (!d.ok()) {
      return Error(fmt::format("yaml: line {}: {}: {}", n.Mark().line + 1, key, d.error().message()),
                   ErrorKind::kInvalid);
    }
    out = *d;
    return Ok();
  }

  Status List(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
    if (n.IsNull()) {
      // Unlike the other readers, null here empties the setting: bootstrap_peers: with no value
      // removes the default peer.
      out.clear();
      return Ok();
    }
    if (!n.IsSequence()) return TypeError(n, key, "a list of texts");
    // Collected aside, so a bad element leaves out as it was.
    std::vector<std::string> items;
    for (const auto& e : n) {
      if (!e.IsScalar()) return TypeError(e, key, "text");
      items.push_back(e.Scalar());
    }
    out = std::move(items);
    return Ok();
  }
};

}  // namespace

// Shortens a path by its text alone, without looking at the file system or resolving symbolic
// links. /a/./b//../c becomes /a/c, a/.. becomes a single dot, and the result has no trailing
// slash unless it is the root.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // With <=, a path ending in a slash gets one last pass over an empty segment, which is skipped.
  // i then moves past the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A .. removes the segment before it. With nothing to remove, a relative path keeps it, as
      // in ../x, and a rooted one drops it, since /.. is still the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An empty part adds no slash, so joining "" and x gives the relative x and not /x. An absolute
// second part is still placed under the first: /a and /b give /a/b.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string HomeDir() { return Getenv("HOME"); }

// Without HOME this is .tallyrig/tallyrig.yaml under the working directory.
std::string DefaultConfigPath() { return JoinPath(JoinPath(HomeDir(), ".tallyrig"), "tallyrig.yaml"); }

// Sets only the defaults named here; the other fields keep the values that Config's own definition
// gives them.
Config DefaultConfig() {
  Config c;
  c.DataDir = JoinPath(HomeDir(), ".tallyrig");
  c.Gossip.BootstrapPeers = {kDefaultBootstrapPeer};
  c.Wallet.Address = kProjectRewardsAddress;
  c.Mining.TokenID = kDefaultTokenID;
  c.Mining.ArcURL = kDefaultArcURL;
  c.Headers.BHSURL = kDefaultBHSURL;
  c.Headers.BHSAPIKey = TALLYRIG_DEFAULT_BHS_API_KEY;
  return c;
}

const std::vector<ConfigKey>& KnownConfigKeys() { return kKeys; }

void Config::applyEnv() {
  // Every variable sets a text; each field has at most one.
  for (const ConfigKey& k : kKeys) {
    if (k.env == nullptr) continue;
    std::string v = Getenv(k.env);
    if (!v.empty()) *std::get<std::string*>(k.field(*this)) = v;
  }
}

std::string Config::DBPath() const { return JoinPath(DataDir, "tallyrig.db"); }

Status ApplyYAML(const std::string& text, Config& cfg, std::vector<std::string>* unknown_keys) {
  // Decode into a copy so that a failing document leaves nothing half-set.
  Config parsed = cfg;
  try {
    YAML::Node root = YAML::Load(text);
    std::vector<std::string> unknown;
    TR_TRY(Decoder(&unknown).Apply(root, parsed));
    if (unknown_keys != nullptr) *unknown_keys = std::move(unknown);
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg), ErrorKind::kInvalid);
  }
  // A shipper fed text where it expects JSON loses every line: a format
  // this build cannot write is refused rather than replaced.
  if (parsed.Log.Format != "text" && parsed.Log.Format != "json") {
    return Error(fmt::format("yaml: log.format: unknown format {} (text or json)", Quote(parsed.Log.Format)),
                 ErrorKind::kInvalid);
  }
  if (!parsed.DataDir.empty() && parsed.DataDir[0] == '~') {
    // ~/x and ~x both mean HOME/x; a lone ~ means HOME. Without a home
    // directory the path becomes relative to the working directory, like
    // the defaults: joining "" with "/x" must not yield the root's /x.
    std::string home = HomeDir();
    std::string rest = parsed.DataDir.substr(1);
    if (home.empty()) {
      rest.erase(0, rest.find_first_not_of('/'));
      parsed.DataDir = rest.empty() ? "." : CleanPath(rest);
    } else {
      parsed.DataDir = JoinPath(home, rest);
    }
  }
  cfg = std::move(parsed);
  return Ok();
}

Result<Config> Load(const std::string& path, LoadNotes* notes) {
  Config cfg = DefaultConfig();
  bool missing = false;
  auto data = ReadWholeFile(path, missing);
  if (!data.ok()) return std::move(data).error();
  // Must come before ApplyYAML, which fills UnknownKeys; a later reset would lose them. If reading
  // failed, notes is not written.
  if (notes != nullptr) *notes = LoadNotes{missing, {}};
  if (!missing) TR_TRY(ApplyYAML(*data, cfg, notes != nullptr ? &notes->UnknownKeys : nullptr));
  // Comes last so that the environment wins over the file, and runs even when there is no file.
  cfg.applyEnv();
  return cfg;
}

}  // namespace tallyrig::config
