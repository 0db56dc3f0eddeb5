#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headers/bhs_client.h"
#include "headers/sync.h"

namespace tallyrig::headers {
namespace {

using ::testing::StartsWith;

TEST(BHSAnswers, ChainTip) {
  struct Case {
    const char* body;
    int64_t want;  // -1: an error starting with err
    const char* err;
  } cases[] = {
      {R"({"header":{},"state":"LONGEST_CHAIN","height":875000})", 875000, ""},
      {R"({"height":4294967295})", 4294967295, ""},
      {R"({"state":"LONGEST_CHAIN"})", 0, ""},  // a missing key reads as zero
      {R"({"height":null})", 0, ""},
      {R"({"height":4294967296})", -1, "decode chain tip: cannot decode height 4294967296"},
      {R"({"height":-1})", -1, "decode chain tip: cannot decode height -1"},
      {R"({"height":1.5})", -1, "decode chain tip: cannot decode height 1.5"},
      {R"({"height":"12"})", -1, "decode chain tip: cannot decode height \"12\""},
      {R"([1,2])", -1, "decode chain tip: answer is not a JSON object"},
      {"<html>502 Bad Gateway</html>", -1, "decode chain tip: parse error"},
      {"", -1, "decode chain tip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeChainTip(c.body);
    if (c.want >= 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), StartsWith(c.err));
    }
  }
}

TEST(BHSAnswers, HeadersAndTheirStoredForm) {
  std::string hash = std::string(62, '0') + "0A";
  std::string body = R"([{"height":7,"hash":")" + hash + R"(","version":536870912,"merkleRoot":")" +
                     std::string(64, 'f').replace(0, 2, "12") + R"(","creationTimestamp":1231006505,)" +
                     R"("difficultyTarget":486604799,"nonce":2083236893,"prevBlockHash":")" + std::string(64, '0') +
                     R"(","work":"4295032833"}])";
  auto headers = DecodeHeaders(body);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  ASSERT_EQ(headers->size(), 1u);
  auto stored = ToStoredHeader(headers->front());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Height, 7);
  EXPECT_EQ(stored->Hash, "0a" + std::string(62, '0'));  // reversed bytes, lower case
  EXPECT_EQ(stored->MerkleRoot, std::string(62, 'f') + "12");
  EXPECT_EQ(stored->Version, 536870912);
  EXPECT_EQ(stored->Timestamp, 1231006505);
  EXPECT_EQ(stored->Bits, 486604799);
  EXPECT_EQ(stored->Nonce, 2083236893);

  EXPECT_TRUE(DecodeHeaders("[]").value().empty());
  EXPECT_THAT(DecodeHeaders(R"({"code":"ErrUnauthorized"})").error().message(),
              StartsWith("decode headers: answer is not a JSON array"));
  EXPECT_THAT(DecodeHeaders(R"([{"nonce":-5}])").error().message(), StartsWith("decode headers: cannot decode nonce"));
  EXPECT_THAT(DecodeHeaders(R"([{"hash":5}])").error().message(), StartsWith("decode headers: cannot decode hash 5"));

  // A hash that is not 64 hex digits cannot be stored.
  ServiceHeader bad = headers->front();
  bad.PrevBlockHash = "../../admin";
  EXPECT_THAT(ToStoredHeader(bad).error().message(), StartsWith("prevBlockHash: hash must be 64 hex digits"));
  bad.PrevBlockHash = std::string(63, '0') + "g";
  EXPECT_THAT(ToStoredHeader(bad).error().message(), StartsWith("prevBlockHash: encoding/hex: invalid byte"));
}

TEST(BHSAnswers, StateAndVerify) {
  auto st = DecodeHeaderState(R"({"header":{},"state":"STALE","chainWork":"1","height":12})");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->State, "STALE");
  EXPECT_EQ(st->Height, 12u);
  EXPECT_THAT(DecodeHeaderState("not json").error().message(), StartsWith("decode header state: "));

  EXPECT_TRUE(DecodeVerifyAnswer(R"({"confirmationState":"CONFIRMED","confirmations":[]})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({"confirmationState":"INVALID"})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({"confirmationState":"UNABLE_TO_VERIFY"})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({})").value());
  EXPECT_THAT(DecodeVerifyAnswer("<html>").error().message(), StartsWith("error unmarshaling JSON: "));
  EXPECT_THAT(DecodeVerifyAnswer(R"({"confirmationState":1})").error().message(),
              StartsWith("error unmarshaling JSON: "));
}

}  // namespace
}  // namespace tallyrig::headers
