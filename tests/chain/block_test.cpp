#include "chain/block.h"

#include <gtest/gtest.h>

#include "chain/pow.h"

namespace tallyrig {
namespace {

// Expected values below were computed outside this code base with sha256sum.
const char kShaEmpty[] = "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d";
const char kShaAB[] = "0eab8a0a3380abf4c7d1fb0b43b66aafbb64a4b953e4eb2dccca579461912d0c";   // "a|b"
const char kShaABC[] = "a52dd81bfd5e4e66d96b9f598382f6cbf8c5c3897654e6ae9055e03620fcf38e";  // "a|b|c"
const char kShaBab[] = "c88c4cf2ba1a1b73df57fbc04dc649dc9af1998b08f536eb6445a1a8e7f3293c";  // "B|a|b"

chain::WorkItem Item(std::string id, std::string type = "validation", ValueMap data = {}, int64_t ts = 0) {
  return chain::WorkItem{std::move(id), std::move(type), std::move(data), ts};
}

TEST(BlockTest, HeaderTextAndHash) {
  struct Case {
    chain::BlockHeader h;
    std::string text;
    std::string hash;
  } cases[] = {
      {{1, chain::kZeroHash, kShaAB, 1700000000123, 3, 42, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"},
       "1:" + chain::kZeroHash + ":" + kShaAB + ":1700000000123:3:42:1BoatSLRHtKNngkdXEeobR76b53LETtpyT",
       "1ff9ac8ebf727d41033ed85e89ce4ee46a859495d4daaae2bb566b5ddd92f697"},
      {{-1, chain::kZeroHash, kShaEmpty, -7, 0, -5, ""},
       "-1:" + chain::kZeroHash + ":" + kShaEmpty + ":-7:0:-5:",
       "f261b3e7bff37f01cdefc4e4335232501d2709426ae9ecb42b3a9398577546e7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain::SerializeHeader(c.h), c.text);
    EXPECT_EQ(chain::CalculateBlockHash(c.h), c.hash);
  }
}

TEST(BlockTest, MerkleRoot) {
  EXPECT_EQ(chain::CalculateMerkleRoot({}), kShaEmpty);
  // Order-independent, IDs joined by "|" without escaping: one item "a|b"
  // commits to the same bytes as the two items "a" and "b".
  EXPECT_EQ(chain::CalculateMerkleRoot({Item("a|b")}), kShaAB);
  EXPECT_EQ(chain::CalculateMerkleRoot({Item("b"), Item("a")}), kShaAB);
  EXPECT_EQ(chain::CalculateMerkleRoot({Item("c"), Item("a"), Item("b")}), kShaABC);
  // Byte-wise order: upper case sorts before lower case.
  EXPECT_EQ(chain::CalculateMerkleRoot({Item("b"), Item("a"), Item("B")}), kShaBab);
  // Type, data and timestamp do not take part.
  EXPECT_EQ(chain::CalculateMerkleRoot({Item("a", "heartbeat", {{"x", 1}}, 5), Item("b", "other", {{"y", "z"}}, 9)}),
            kShaAB);
}

TEST(BlockTest, ItemsJSON) {
  std::vector<chain::WorkItem> items = {
      Item("ping-1", "heartbeat", {{"ts", 1700000000000}, {"msg", "Keeping the chain alive"}}, 1700000000001),
      Item("token:<a&b>", "validation", {{"z", ValueMap{{"f", 1.5}, {"t", true}, {"n", Value()}}}, {"a", "x<y"}}, -3),
      // Keys in byte order: upper case, then lower case, then UTF-8.
      Item("k", "validation", {{"\xc3\xa9", 1}, {"b", -9223372036854775807LL - 1}, {"B", 0.1}, {"a", ValueMap{}}}, 0),
  };
  EXPECT_EQ(chain::EncodeWorkItemsJSON(items),
            R"([{"id":"ping-1","type":"heartbeat","data":{"msg":"Keeping the chain alive","ts":1700000000000},)"
            R"("timestamp":1700000000001},{"id":"token:\u003ca\u0026b\u003e","type":"validation",)"
            R"("data":{"a":"x\u003cy","z":{"f":1.5,"n":null,"t":true}},"timestamp":-3},)"
            R"({"id":"k","type":"validation","data":{"B":0.1,"a":{},"b":-9223372036854775808,")"
            "\xc3\xa9"
            R"(":1},"timestamp":0}])");
  EXPECT_EQ(chain::EncodeWorkItemsJSON({}), "[]");
}

}  // namespace
}  // namespace tallyrig
