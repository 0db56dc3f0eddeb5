#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headers/bhs_client.h"
#include "headers/sync.h"
#include "util/textfmt.h"

namespace tallyrig::headers {
namespace {

using ::testing::StartsWith;

// The accepted range ends at 4294967295, and the next number is refused instead of wrapping to 0.
// Missing and null heights succeed as zero, while a string, a fraction or a negative number is an
// error that quotes the offending value.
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
  // Any want of zero or more selects the success branch, so -1 can mark an error without clashing
  // with a real height.
  for (const auto& c : cases) {
    // All cases share the same assertions, so the trace is what tells which answer failed.
    SCOPED_TRACE(c.body);
    auto r = DecodeChainTip(c.body);
    if (c.want >= 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      // ASSERT ends the test here, so error() is only read from a failed result.
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), StartsWith(c.err));
    }
  }
}

TEST(BHSAnswers, HeadersAndTheirStoredForm) {
  // Only the last byte is non-zero, and its letter is upper case. Reversal must therefore give a
  // leading "0a": a leading "0A" would mean the case was kept, and "a0" that digits were swapped
  // instead of bytes.
  std::string hash = std::string(62, '0') + "0A";
  // The Merkle root starts with "12" and is otherwise all f, so its stored form must end in "12",
  // not "21".
  std::string body = R"([{"height":7,"hash":")" + hash + R"(","version":536870912,"merkleRoot":")" +
                     std::string(64, 'f').replace(0, 2, "12") + R"(","creationTimestamp":1231006505,)" +
                     R"("difficultyTarget":486604799,"nonce":2083236893,"prevBlockHash":")" + std::string(64, '0') +
                     R"(","work":"4295032833"}])";
  auto headers = DecodeHeaders(body);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  // Checked with ASSERT because front() on an empty vector is undefined behaviour.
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

  // An empty array is a successful answer with no headers; the fake service sends it for heights
  // above its tip.
  EXPECT_TRUE(DecodeHeaders("[]").value().empty());
  // An error object must fail here, or it could pass for an empty list of headers.
  EXPECT_THAT(DecodeHeaders(R"({"code":"ErrUnauthorized"})").error().message(),
              StartsWith("decode headers: answer is not a JSON array"));
  EXPECT_THAT(DecodeHeaders(R"([{"nonce":-5}])").error().message(), StartsWith("decode headers: cannot decode nonce"));
  EXPECT_THAT(DecodeHeaders(R"([{"hash":5}])").error().message(), StartsWith("decode headers: cannot decode hash 5"));

  // A hash that is not 64 hex digits cannot be stored.
  ServiceHeader bad = headers->front();
  // The copy starts from a header that converts, so prevBlockHash is the only field that can fail,
  // and the message must name it. This value has 11 characters and stops at the length check.
  bad.PrevBlockHash = "../../admin";
  EXPECT_THAT(ToStoredHeader(bad).error().message(), StartsWith("prevBlockHash: hash must be 64 hex digits"));
  // With 63 zeros and a "g" the length is the required 64, so this value gets past the length
  // check and fails on the digit instead.
  bad.PrevBlockHash = std::string(63, '0') + "g";
  EXPECT_THAT(ToStoredHeader(bad).error().message(), StartsWith("prevBlockHash: encoding/hex: invalid byte"));
}

TEST(BHSAnswers, StateAndVerify) {
  auto st = DecodeHeaderState(R"({"header":{},"state":"STALE","chainWork":"1","height":12})");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->State, "STALE");
  EXPECT_EQ(st->Height, 12u);
  EXPECT_THAT(DecodeHeaderState("not json").error().message(), StartsWith("decode header state: "));

  // Only CONFIRMED gives true. INVALID, UNABLE_TO_VERIFY and a missing state are all readable
  // answers that give false, not errors.
  EXPECT_TRUE(DecodeVerifyAnswer(R"({"confirmationState":"CONFIRMED","confirmations":[]})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({"confirmationState":"INVALID"})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({"confirmationState":"UNABLE_TO_VERIFY"})").value());
  EXPECT_FALSE(DecodeVerifyAnswer(R"({})").value());
  EXPECT_THAT(DecodeVerifyAnswer("<html>").error().message(), StartsWith("error unmarshaling JSON: "));
  // A state of the wrong type is an error, so callers can tell an unreadable answer from a root
  // that was not confirmed.
  EXPECT_THAT(DecodeVerifyAnswer(R"({"confirmationState":1})").error().message(),
              StartsWith("error unmarshaling JSON: "));
}

// Answers of the usual plain form are read without building a JSON tree;
// everything else must still be read, or refused, exactly as the full JSON
// decoder reads it. Each case is one of those edges.
TEST(BHSAnswers, UnusualFormsReadAsTheFullDecoderReadsThem) {
  struct Case {
    std::string body;
    int64_t height;  // of the only header; -1: an error starting with err
    std::string hash;
    const char* err;
  } cases[] = {
      {R"( [ {"height" : 7 , "hash":"ab", "work":{"a":[1,true,{"b":null}]}} ] )", 7, "ab", ""},
      {R"([{"height":7,"hash":"a\u0062"}])", 7, "ab", ""},            // an escape
      {"[{\"height\":7,\"hash\":\"\xc3\xa9\"}]", 7, "\xc3\xa9", ""},  // non-ASCII
      {R"([{"height":7,"height":8}])", 8, "", ""},                    // the later key wins
      {R"([{"h\u0065ight":9}])", 9, "", ""},                          // an escaped key
      {R"([{"height":7,"work":4295032833,"chainWork":-1.5e3}])", 7, "", ""},
      {R"([{"height":null,"hash":null}])", 0, "", ""},
      {R"([{"height":7,"x":[[[[[[1]]]]]]}])", 7, "", ""},              // deep nesting
      {R"([{"height":07}])", -1, "", "decode headers: parse error"},   // a leading zero
      {R"([{"height":7}] x)", -1, "", "decode headers: parse error"},  // trailing bytes
      {R"([{"height":7},])", -1, "", "decode headers: parse error"},
      {R"([{"height":4294967296}])", -1, "", "decode headers: cannot decode height 4294967296"},
      {R"([{"height":7.0}])", -1, "", "decode headers: cannot decode height 7.0"},
      {"[{\"hash\":\"a\x01\"}]", -1, "", "decode headers: parse error"},  // a control byte
      {"[{\"hash\":\"\xff\"}]", -1, "", "decode headers: parse error"},   // not UTF-8
      {R"([7])", -1, "", "decode headers: header is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeHeaders(c.body);
    if (c.height >= 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().Height, c.height);
      EXPECT_EQ(r->front().Hash, c.hash);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), StartsWith(c.err));
    }
  }
  // The state's own height, not the one of the header inside it.
  auto st = DecodeHeaderState(R"({"header":{"height":5,"hash":"x"},"state":"LONGEST_CHAIN","height":9})");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->State, "LONGEST_CHAIN");
  EXPECT_EQ(st->Height, 9u);
  EXPECT_THAT(DecodeHeaderState(R"({"state":"STALE","height":9,"state":1})").error().message(),
              StartsWith("decode header state: cannot decode state 1"));
}

// The byte reversal of a hash, from either case of hex digits, is lower case
// and its own inverse.
TEST(BHSAnswers, ReversedHashes) {
  // The 32 bytes run from a0 to bf, all different, so a misplaced byte shows. Each starts with a
  // letter, so each also shows its case. The reversed form starts "bfbe" and ends "a1a0".
  std::string upper, lower, reversed;
  for (int i = 0; i < 32; i++) upper += fmt::format("{:02X}", i + 0xa0);
  for (int i = 0; i < 32; i++) lower += fmt::format("{:02x}", i + 0xa0);
  for (int i = 31; i >= 0; i--) reversed += fmt::format("{:02x}", i + 0xa0);
  EXPECT_EQ(ReverseHashHex(upper).value(), reversed);
  EXPECT_EQ(ReverseHashHex(lower).value(), reversed);
  EXPECT_EQ(ReverseHashHex(reversed).value(), lower);
}

}  // namespace
}  // namespace tallyrig::headers
