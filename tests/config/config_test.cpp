#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/config.h"
#include "support/temp_dir_test.h"
#include "tallyrigd/cli.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kEnvVars[] = {"TALLYRIG_WALLET_KEY",  "TALLYRIG_WALLET_ADDRESS", "ZOR_TOKEN_ID",
                          "TALLYRIG_DATA_DIR",    "TALLYRIG_MINT_ENDPOINT",  "TALLYRIG_ARC_URL",
                          "TALLYRIG_ARC_API_KEY", "TALLYRIG_BHS_URL",        "TALLYRIG_BHS_API_KEY"};

// The base SetUp runs before dir_ is used, and TearDown goes the other way round, restoring HOME
// before the base cleans up.
class ConfigTest : public TempDirTest {
 protected:
  ConfigTest() : TempDirTest("config") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
    // unset HOME is recorded as empty text, because a std::string cannot be built from null.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    for (const char* v : kEnvVars) unsetenv(v);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    TempDirTest::TearDown();
  }
  // Each call overwrites the same file, so a test has one written configuration at a time. The
  // temporary stream closes at the end of its statement, which puts the text on disk before Load
  // opens the path.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "tallyrig.yaml").string();
    std::ofstream(path) << text;
    return path;
  }
  std::string old_home_;
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
  auto cfg = config::Load((dir_ / "absent.yaml").string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->DataDir, (dir_ / ".tallyrig").string());
  EXPECT_EQ(cfg->DBPath(), (dir_ / ".tallyrig" / "tallyrig.db").string());
  EXPECT_EQ(cfg->Gossip.Port, 4020);
  ASSERT_EQ(cfg->Gossip.BootstrapPeers.size(), 1u);
  EXPECT_EQ(cfg->Gossip.BootstrapPeers[0].rfind("/ip4/192.0.2.", 0), 0u);
  EXPECT_EQ(cfg->Gossip.MaxPeers, 50);
  EXPECT_TRUE(cfg->Gossip.EnableDHT);
  EXPECT_EQ(cfg->API.Port, 8402);
  EXPECT_EQ(cfg->API.Bind, "127.0.0.1");
  EXPECT_EQ(cfg->Wallet.Key, "");
  EXPECT_EQ(cfg->Wallet.Address, config::kProjectRewardsAddress);
  EXPECT_EQ(std::string(config::kProjectRewardsAddress).size(), 34u);
  EXPECT_TRUE(cfg->Mining.Enabled);
  EXPECT_EQ(cfg->Mining.Difficulty, 3);
  EXPECT_EQ(cfg->Mining.HeartbeatInterval, 15s);
  EXPECT_EQ(cfg->Mining.MinItems, 5);
  EXPECT_EQ(cfg->Mining.BatchSize, 10);
  EXPECT_EQ(cfg->Mining.TokenID.size(), 66u);
  EXPECT_EQ(cfg->Mining.TokenID.substr(64), "_0");
  EXPECT_EQ(cfg->Mining.BroadcastMode, "native");
  EXPECT_EQ(cfg->Mining.ArcURL.rfind("https://", 0), 0u);
  EXPECT_EQ(cfg->Mining.TargetBlockTime, 10min);
  EXPECT_EQ(cfg->Mining.AdjustmentPeriod, 144);
  EXPECT_EQ(cfg->Mining.Threads, -1);
  EXPECT_EQ(cfg->Headers.BHSURL.rfind("http://", 0), 0u);
  EXPECT_NE(cfg->Headers.BHSURL.find(":8090"), std::string::npos);
  EXPECT_TRUE(cfg->Headers.SyncOnBoot);
  EXPECT_EQ(cfg->Headers.PollInterval, 30s);
  EXPECT_EQ(cfg->Headers.BatchSize, 2000);
  EXPECT_EQ(cfg->Headers.HeightsInFlight, 96);
  EXPECT_EQ(cfg->Log.Level, "info");
  EXPECT_EQ(cfg->Log.Format, "text");
}

TEST_F(ConfigTest, FileValuesReplaceOnlyWhatTheyName) {
  struct Case {
    const char* yaml;
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"mining:\n  difficulty: 5\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.Mining.Difficulty, 5);
         EXPECT_EQ(c.Mining.BatchSize, 10);
         EXPECT_EQ(c.API.Port, 8402);
       }},
      {"mining:\n  threads: 0\n", [](const config::Config& c) { EXPECT_EQ(c.Mining.Threads, 0); }},
      {"mining:\n  heartbeat_interval: \"15s\"\n  target_block_time: 1h30m\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.Mining.HeartbeatInterval, 15s);
         EXPECT_EQ(c.Mining.TargetBlockTime, 90min);
       }},
      {"", [](const config::Config& c) { EXPECT_EQ(c.Mining.Difficulty, 3); }},
      {"# only a comment\n", [](const config::Config& c) { EXPECT_EQ(c.API.Bind, "127.0.0.1"); }},
      {"gossip:\n  bootstrap_peers:\n", [](const config::Config& c) { EXPECT_TRUE(c.Gossip.BootstrapPeers.empty()); }},
      {"gossip:\n  bootstrap_peers: [\"/ip4/127.0.0.1/tcp/1\", \"/ip4/127.0.0.1/tcp/2\"]\n",
       [](const config::Config& c) { EXPECT_EQ(c.Gossip.BootstrapPeers.size(), 2u); }},
      {"api:\n  allowed_hosts: [node.lan, \"Tally.Example\"]\n  token: s3cret\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.API.AllowedHosts, (std::vector<std::string>{"node.lan", "Tally.Example"}));
         EXPECT_EQ(c.API.Token, "s3cret");
         EXPECT_EQ(c.API.Bind, "127.0.0.1");
       }},
      {"", [](const config::Config& c) { EXPECT_TRUE(c.API.AllowedHosts.empty() && c.API.Token.empty()); }},
      {"api:\n  port:\n  bind: \"\"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.API.Port, 8402);  // null keeps the default
         EXPECT_EQ(c.API.Bind, "");    // explicit empty text sets it
       }},
      {"unknown_key: 1\nmining:\n  nonsense: true\n  enabled: false\n",
       [](const config::Config& c) { EXPECT_FALSE(c.Mining.Enabled); }},
      {"headers:\n  heights_in_flight: 1\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.Headers.HeightsInFlight, 1);
         EXPECT_EQ(c.Headers.BatchSize, 2000);
       }},
      {"wallet:\n  address: 1FileAddr\nlog:\n  level: debug\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.Wallet.Address, "1FileAddr");
         EXPECT_EQ(c.Log.Level, "debug");
       }},
  };
  for (const auto& c : cases) {
    auto cfg = config::Load(Write(c.yaml));
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().message();
    c.check(*cfg);
  }
}

TEST_F(ConfigTest, WrongTypesAndSyntaxErrorsFailTheLoad) {
  for (const char* yaml : {
           "mining:\n  heartbeat_interval: 15\n",  // bare number is no duration
           "mining:\n  difficulty: high\n",        // text for an integer
           "mining:\n  difficulty: \"5\"\n",       // quoted text for an integer
           "mining:\n  enabled: maybe\n",
           "gossip:\n  bootstrap_peers: /ip4/1.2.3.4\n",  // text for a list
           "api:\n  allowed_hosts: node.lan\n",           // text for a list
           "api: 8402\n",                                 // scalar for a section
           "mining: [1, 2\n",                             // syntax error
           "a: b: c\n",
           "- just\n- a list\n",
       }) {
    auto cfg = config::Load(Write(yaml));
    EXPECT_FALSE(cfg.ok()) << yaml;
  }
  auto cfg = config::Load(Write("mining:\n  heartbeat_interval: 15\n"));
  EXPECT_NE(cfg.error().message().find("missing unit"), std::string::npos) << cfg.error().message();
}

TEST_F(ConfigTest, ZeroIsABareNumberButZeroSecondsIsADuration) {
  for (const char* yaml : {"mining:\n  heartbeat_interval: 0\n", "mining:\n  heartbeat_interval: \"0\"\n",
                           "headers:\n  poll_interval: -0\n", "mining:\n  target_block_time: +0\n"}) {
    auto cfg = config::Load(Write(yaml));
    ASSERT_FALSE(cfg.ok()) << yaml;
    EXPECT_NE(cfg.error().message().find("missing unit"), std::string::npos) << cfg.error().message();
  }
  auto cfg = config::Load(Write("mining:\n  heartbeat_interval: \"0s\"\nheaders:\n  poll_interval: 0ms\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Mining.HeartbeatInterval, 0ns);
  EXPECT_EQ(cfg->Headers.PollInterval, 0ns);
}

TEST_F(ConfigTest, PortsOutsideTheirRangeFailNamingTheKey) {
  struct {
    const char* yaml;
    const char* key;  // empty: loads
    int64_t api, gossip;
  } cases[] = {
      {"api:\n  port: 70000\n", "api.port", 0, 0},
      {"api:\n  port: -1\n", "api.port", 0, 0},
      {"api:\n  port: 65536\n", "api.port", 0, 0},
      {"api:\n  port: -4294958894\n", "api.port", 0, 0},  // 8402 once cut to 32 bits
      {"gossip:\n  port: 70000\n", "gossip.port", 0, 0},
      {"gossip:\n  port: -4020\n", "gossip.port", 0, 0},
      {"api:\n  port: 65535\ngossip:\n  port: 1\n", "", 65535, 1},
      // 0 keeps its usual meaning: any free port, chosen by the system.
      {"api:\n  port: 0\ngossip:\n  port: 0\n", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto cfg = config::Load(Write(c.yaml));
    if (*c.key == '\0') {
      ASSERT_TRUE(cfg.ok()) << c.yaml << cfg.error().message();
      EXPECT_EQ(cfg->API.Port, c.api);
      EXPECT_EQ(cfg->Gossip.Port, c.gossip);
      continue;
    }
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    EXPECT_NE(cfg.error().message().find(std::string(c.key) + ": "), std::string::npos) << cfg.error().message();
    EXPECT_EQ(cfg.error().message().find('\n'), std::string::npos);
  }
}

TEST_F(ConfigTest, UnknownKeysAreNamedAndIgnored) {
  std::string p =
      Write("mining:\n  dificulty: 9\n  difficulty: 4\nwalet:\n  address: x\napi:\n  port: 9000\n  bnd: 0.0.0.0\n");
  config::LoadNotes notes;
  auto cfg = config::Load(p, &notes);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(notes.FileMissing);
  EXPECT_EQ(notes.UnknownKeys, (std::vector<std::string>{"mining.dificulty", "walet", "api.bnd"}));
  EXPECT_EQ(cfg->Mining.Difficulty, 4);
  EXPECT_EQ(cfg->API.Port, 9000);
  EXPECT_EQ(cfg->API.Bind, "127.0.0.1");

  auto missing = config::Load((dir_ / "nope.yaml").string(), &notes);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(notes.FileMissing);
  EXPECT_TRUE(notes.UnknownKeys.empty());
}

TEST_F(ConfigTest, UnreadablePathsFailButAMissingFileDoesNot) {
  auto dir = config::Load(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("is a directory"), std::string::npos) << dir.error().message();
  if (::geteuid() != 0) {
    std::string p = Write("mining:\n  difficulty: 4\n");
    ::chmod(p.c_str(), 0);
    EXPECT_FALSE(config::Load(p).ok());
  }
}

TEST_F(ConfigTest, TildeExpandsFromTheFileOnly) {
  auto cfg = config::Load(Write("data_dir: ~/chain\n"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->DataDir, (dir_ / "chain").string());
  cfg = config::Load(Write("data_dir: ~chain\n"));
  EXPECT_EQ(cfg->DataDir, (dir_ / "chain").string());
  cfg = config::Load(Write("data_dir: \"~\"\n"));
  EXPECT_EQ(cfg->DataDir, dir_.string());

  setenv("TALLYRIG_DATA_DIR", "~/chain", 1);
  cfg = config::Load(Write("data_dir: /somewhere\n"));
  EXPECT_EQ(cfg->DataDir, "~/chain");
  EXPECT_EQ(cfg->DBPath(), "~/chain/tallyrig.db");
}

TEST_F(ConfigTest, EnvironmentOverridesFileVerbatim) {
  std::string path = Write(
      "wallet:\n  address: 1File\n  key: filekey\nmining:\n  token_id: file_0\n  arc_url: https://file\n"
      "headers:\n  bhs_url: http://file:8090\n");
  struct {
    const char* var;
    const char* value;
    std::function<std::string(const config::Config&)> field;
  } cases[] = {
      {"TALLYRIG_WALLET_KEY", "envkey", [](const config::Config& c) { return c.Wallet.Key; }},
      {"TALLYRIG_WALLET_ADDRESS", " 1Env ", [](const config::Config& c) { return c.Wallet.Address; }},
      {"ZOR_TOKEN_ID", "env_0", [](const config::Config& c) { return c.Mining.TokenID; }},
      {"TALLYRIG_DATA_DIR", "rel/dir", [](const config::Config& c) { return c.DataDir; }},
      {"TALLYRIG_MINT_ENDPOINT", "http://mint", [](const config::Config& c) { return c.Mining.MintEndpoint; }},
      {"TALLYRIG_ARC_URL", "http://arc", [](const config::Config& c) { return c.Mining.ArcURL; }},
      {"TALLYRIG_ARC_API_KEY", "arckey", [](const config::Config& c) { return c.Mining.ArcAPIKey; }},
      {"TALLYRIG_BHS_URL", "http://bhs", [](const config::Config& c) { return c.Headers.BHSURL; }},
      {"TALLYRIG_BHS_API_KEY", "bhskey", [](const config::Config& c) { return c.Headers.BHSAPIKey; }},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(c.field(*cfg), c.value) << c.var;
    setenv(c.var, "", 1);  // empty changes nothing
    auto again = config::Load(path);
    EXPECT_NE(c.field(*again), c.value) << c.var;
    unsetenv(c.var);
  }
}

TEST_F(ConfigTest, HomeUnsetMakesDefaultsRelative) {
  std::string path = Write("");
  for (bool empty : {false, true}) {
    if (empty) setenv("HOME", "", 1);
    else unsetenv("HOME");
    EXPECT_EQ(config::DefaultConfigPath(), ".tallyrig/tallyrig.yaml");
    EXPECT_EQ(config::DefaultConfig().DataDir, ".tallyrig");
    EXPECT_EQ(config::DefaultConfig().DBPath(), ".tallyrig/tallyrig.db");
    // The tilde of the file follows the same rule: relative, never the root.
    for (auto [text, want] :
         {std::pair{"~/chain", "chain"}, {"~chain", "chain"}, {"~//a/./b", "a/b"}, {"\"~\"", "."}, {"\"~/\"", "."}}) {
      std::ofstream(path) << "data_dir: " << text << "\n";
      auto cfg = config::Load(path);
      ASSERT_TRUE(cfg.ok()) << text;
      EXPECT_EQ(cfg->DataDir, want) << text << (empty ? " (HOME empty)" : " (HOME unset)");
    }
  }
}

TEST(Paths, JoinCleansLexically) {
  EXPECT_EQ(config::JoinPath("/home/u/", "./x//y/"), "/home/u/x/y");
  EXPECT_EQ(config::JoinPath("", ".tallyrig"), ".tallyrig");
  EXPECT_EQ(config::JoinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(config::JoinPath("/", "x"), "/x");
}

// One dash and two mean the same. A boolean flag takes a value only through "=", so in "-mcp true"
// the word true is the first plain argument and ends parsing, leaving the -config after it unread.
// A stray word or "--" ends it in the same way.
TEST(Flags, ParsesLikeTheStandardFlagPackage) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    Flags want;
    // Empty text is found at position 0 of any string, so rows with "" demand nothing of the
    // output.
    const char* err_contains;
  } cases[] = {
      {{}, FlagOutcome::kRun, {}, ""},
      {{"-config", "a.yaml"}, FlagOutcome::kRun, {"a.yaml", "", false}, ""},
      {{"--config=b.yaml", "-address=1BoatSLRHtKNngkdXEeobR76b53LETtpyT"},
       FlagOutcome::kRun,
       {"b.yaml", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT", false},
       ""},
      {{"-mcp"}, FlagOutcome::kRun, {"", "", true}, ""},
      {{"--mcp=false"}, FlagOutcome::kRun, {"", "", false}, ""},
      {{"-mcp", "true", "-config", "x"}, FlagOutcome::kRun, {"", "", true}, ""},  // stops at "true"
      {{"stray", "-mcp"}, FlagOutcome::kRun, {}, ""},
      {{"-address", "15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn", "--", "-mcp"},
       FlagOutcome::kRun,
       {"", "15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn", false},
       ""},
      {{"-h"}, FlagOutcome::kHelp, {}, "path to tallyrig.yaml"},
      {{"--help"}, FlagOutcome::kHelp, {}, "run as MCP tool server on stdio (JSON-RPC)"},
      {{"-bogus"}, FlagOutcome::kError, {}, "flag provided but not defined: -bogus"},
      {{"-config"}, FlagOutcome::kError, {}, "flag needs an argument: -config"},
      {{"-mcp=maybe"}, FlagOutcome::kError, {}, "invalid boolean value"},
      // A rewards address that nobody can spend is a flag error of one line.
      {{"-address", "hello"}, FlagOutcome::kError, {}, "invalid value \"hello\" for flag -address: not Base58"},
      {{"-address=1YourAddr"}, FlagOutcome::kError, {}, "for flag -address: wrong length"},
      {{"-address", "1BoatSLRHtKNngkdXEeobR76b53LETtpyU"}, FlagOutcome::kError, {}, "checksum mismatch"},
      {{"-address", "35qHobVejtroxX2SRp7xvTjubUmuitsaz2"}, FlagOutcome::kError, {}, "P2SH"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::ostringstream err;
    EXPECT_EQ(ParseFlags(c.args, "tallyrigd", f, err), c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_NE(err.str().find(c.err_contains), std::string::npos) << err.str();
    // Parsed flags are compared only for rows that run. A refused address must print a single
    // line, while help and the other errors also print the usage text, recognised here by the
    // description of the address flag.
    if (c.outcome == FlagOutcome::kRun) {
      EXPECT_EQ(f.config, c.want.config);
      EXPECT_EQ(f.address, c.want.address);
      EXPECT_EQ(f.mcp, c.want.mcp);
    } else if (c.args.size() > 0 && c.args[0].rfind("-address", 0) == 0) {
      const std::string text = err.str();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      EXPECT_NE(err.str().find("BSV address for mining rewards"), std::string::npos);
    }
  }
}

TEST(Dialogue, AnswersAndTheirEffect) {
  const std::string hint = "Must be P2PKH (starts with '1') from an Ordinals-compatible wallet";
  const std::string mine = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
  const std::string other = "15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn";
  const std::string why = "  Not a usable rewards address: ";
  struct Case {
    std::string current;
    std::string input;
    std::string want_address;
    std::vector<std::string> must_show;
    int prompts;
  } cases[] = {
      {config::kProjectRewardsAddress,
       "",
       config::kProjectRewardsAddress,
       {"Rewards currently go to the drevon project address:", "Donating rewards to drevon project. Thank you!", hint},
       1},
      // The tip names what really skips the prompt: a file address does not.
      {config::kProjectRewardsAddress,
       "  " + mine + "  \n",
       mine,
       {"  Mining rewards \u2192 " + mine + "\n",
        "Tip: start with -address " + mine + " or set TALLYRIG_WALLET_ADDRESS to skip this prompt."},
       1},
      {mine,
       "\n",
       mine,
       {"  Currently set to: " + mine + "\n", "Enter a new BSV address, or press Enter to keep it."},
       1},
      // Bad answers are explained and asked again; a good one then counts.
      {mine, "1abc\n" + other + "\n", other, {why + "wrong length", "  Mining rewards \u2192 " + other}, 2},
      // Three bad answers keep the current address; a fourth line is not read.
      {"",
       "not-an-address\n1BoatSLRHtKNngkdXEeobR76b53LETtpyU\n35qHobVejtroxX2SRp7xvTjubUmuitsaz2\n" + other + "\n",
       "",
       {"  Currently set to: \n", why + "not Base58", why + "checksum mismatch", why + "a P2SH",
        "Keeping the current address (none: the node's own wallet)."},
       3},
      // End of input after a bad answer keeps the address at once.
      {mine, "hello", mine, {why + "not Base58", "Keeping the current address: " + mine}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    config::Config cfg = config::DefaultConfig();
    cfg.Wallet.Address = c.current;
    std::istringstream in(c.input);
    std::ostringstream out;
    RunAddressDialogue(cfg, in, out);
    EXPECT_EQ(cfg.Wallet.Address, c.want_address);
    for (const auto& s : c.must_show) EXPECT_NE(out.str().find(s), std::string::npos) << s << "\n" << out.str();
    size_t prompts = 0;
    for (size_t at = out.str().find("\n  Address: "); at != std::string::npos;
         at = out.str().find("\n  Address: ", at + 1)) {
      prompts++;
    }
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << out.str();
    EXPECT_EQ(out.str().find("Donating") != std::string::npos,
              c.current == config::kProjectRewardsAddress && c.want_address == c.current);
  }
}

TEST(Dialogue, ShownOnlyWithoutAddressFlagEnvOrKey) {
  unsetenv("TALLYRIG_WALLET_ADDRESS");
  config::Config cfg = config::DefaultConfig();
  Flags none;
  EXPECT_TRUE(DialogueNeeded(none, cfg));
  cfg.Wallet.Address = "1FromFile";
  EXPECT_TRUE(DialogueNeeded(none, cfg));
  Flags with_addr;
  with_addr.address = "1X";
  EXPECT_FALSE(DialogueNeeded(with_addr, cfg));
  cfg.Wallet.Key = "K...";
  EXPECT_FALSE(DialogueNeeded(none, cfg));
  cfg.Wallet.Key.clear();
  setenv("TALLYRIG_WALLET_ADDRESS", "1Env", 1);
  EXPECT_FALSE(DialogueNeeded(none, cfg));
  unsetenv("TALLYRIG_WALLET_ADDRESS");
}

// The sequences are terminal codes: 38;2;255;102;0 selects an RGB text colour, 2 dims and 0
// resets. The banner must open with a newline and then the colour.
TEST(Banner, ColoursVersionAndRule) {
  std::ostringstream out;
  PrintBanner(out);
  std::string s = out.str();
  EXPECT_EQ(s.rfind("\n\x1b[38;2;255;102;0m", 0), 0u);
  EXPECT_NE(s.find("\x1b[0m\x1b[2m  $KVX Proof-of-Indexing Miner  v0.2.0\x1b[0m\n"), std::string::npos);
  std::string rule = "\x1b[38;2;255;102;0m  ";
  // The character takes three bytes in UTF-8, so the rule of 88 is built by appending strings, not
  // by repeating a char.
  for (int i = 0; i < 88; i++) rule += "\u2501";
  rule += "\x1b[0m\n";
  EXPECT_NE(s.find(rule), std::string::npos);
  // Twelve art lines between the colour sequence and the reset.
  size_t start = s.find('m') + 1;
  // Finds the first reset. The opening colour code ends in ";0m" and so cannot match "[0m".
  size_t end = s.find("\x1b[0m");
  EXPECT_EQ(std::count(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end), '\n'), 12);
}

}  // namespace
}  // namespace tallyrig
