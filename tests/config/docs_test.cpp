// The manual page and the example configuration against what the program
// knows: every flag of the command line and every key of the loader (with
// its environment variable) must be documented, and the example's values
// must be the built-in defaults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <variant>

#include "config/config.h"
#include "tallyrigd/cli.h"

namespace tallyrig {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The example as an operator would edit it with every key switched on:
// the "#" before a key or a list item goes, descriptions ("# ...") stay.
std::string Uncommented(const std::string& example) {
  return std::regex_replace(example, std::regex(R"(^(\s*)#([a-z_]+:|- ))", std::regex::multiline), "$1$2");
}

std::string ValueText(const config::ConfigField& f) {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) return *p;
        else if constexpr (std::is_same_v<T, bool>) return *p ? "true" : "false";
        else if constexpr (std::is_same_v<T, Nanos>) return std::to_string(p->count()) + "ns";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(*p);
        else {
          std::string s = "[";
          for (const auto& e : *p) s += e + ",";
          return s + "]";
        }
      },
      f);
}

TEST(Docs, ManualNamesEveryFlagKeyAndVariable) {
  const std::string man = ReadFile(TALLYRIG_MAN_PAGE);
  ASSERT_FALSE(man.empty()) << TALLYRIG_MAN_PAGE;
  ASSERT_EQ(man.rfind(".TH TALLYRIGD 1 ", 0), 0u);
  for (const std::string section : {"OPTIONS", "CONFIGURATION", "ENVIRONMENT", "FILES", "SIGNALS", "EXIT STATUS"})
    EXPECT_NE(man.find("\n.SH " + section + "\n"), std::string::npos) << section;
  ASSERT_GE(KnownFlags().size(), 4u);
  for (const FlagInfo& f : KnownFlags())
    EXPECT_NE(man.find(std::string("\\fB\\-") + f.name + "\\fR"), std::string::npos) << "flag -" << f.name;
  for (const config::ConfigKey& k : config::KnownConfigKeys()) {
    // Each key is an entry of its own, with its default.
    EXPECT_NE(man.find(std::string("\n.TP\n\\fB") + k.name + "\\fR (default: "), std::string::npos) << "key " << k.name;
    if (k.env != nullptr) {
      EXPECT_NE(man.find(std::string("\\fB") + k.env + "\\fR"), std::string::npos) << k.env;
    }
  }
}

class ExampleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/op", 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  std::string old_home_;
};

TEST_F(ExampleConfig, ListsEveryKeyWithItsDefault) {
  const std::string example = ReadFile(TALLYRIG_EXAMPLE_CONFIG);
  ASSERT_FALSE(example.empty()) << TALLYRIG_EXAMPLE_CONFIG;
  // As shipped, every key is commented out: the file changes nothing.
  config::Config shipped = config::DefaultConfig();
  std::vector<std::string> unknown;
  ASSERT_TRUE(config::ApplyYAML(example, shipped, &unknown).ok());
  EXPECT_TRUE(unknown.empty());
  // Switched on, every key is known and holds the built-in default.
  config::Config on = config::DefaultConfig();
  Status st = config::ApplyYAML(Uncommented(example), on, &unknown);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(unknown.empty()) << unknown.front();
  config::Config defaults = config::DefaultConfig();
  for (const config::ConfigKey& k : config::KnownConfigKeys()) {
    std::string leaf = k.name;
    leaf = leaf.substr(leaf.find('.') + 1);
    EXPECT_TRUE(std::regex_search(example, std::regex("\n *#" + leaf + ":"))) << "key " << k.name << " missing";
    EXPECT_EQ(ValueText(k.field(on)), ValueText(k.field(defaults))) << "key " << k.name;
  }
  // And a value changed in it is read, so the comparison above could fail.
  std::string changed = std::regex_replace(Uncommented(example), std::regex("difficulty: 3"), "difficulty: 7");
  config::Config c = config::DefaultConfig();
  ASSERT_TRUE(config::ApplyYAML(changed, c).ok());
  EXPECT_EQ(c.Mining.Difficulty, 7);
}

}  // namespace
}  // namespace tallyrig
