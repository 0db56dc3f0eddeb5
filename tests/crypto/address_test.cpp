#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/address.h"
#include "util/encoding.h"

namespace tallyrig {
namespace {

TEST(RewardsAddress, OnlyMainnetP2PKHPasses) {
  const std::string valid = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
  std::string badChecksum = valid;
  badChecksum.back() = 'U';
  struct Case {
    std::string address;
    const char* error_contains;  // empty: valid
  } cases[] = {
      {valid, ""},
      {"1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB", ""},
      {"1111111111111111111114oLvT2", ""},  // hash of zeros: short but well formed
      {badChecksum, "checksum mismatch"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtpyt", "checksum mismatch"},  // one letter's case
      {"mjfEB76C11ygeTod2HRkKkbJJx5u4rgXRu", "testnet"},
      {"35qHobVejtroxX2SRp7xvTjubUmuitsaz2", "P2SH"},
      {"UUssAJVuB1JgnU6L8ngyxem5Tk8tSkcDA", "version byte 0x01"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtp", "wrong length"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtpyTT", "wrong length"},
      {"1YourAddr", "wrong length"},
      {"hello", "not Base58"},  // "l" is not in the alphabet
      {std::string(100000, '1'), "wrong length"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtp0T", "not Base58"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtp T", "not Base58"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.substr(0, 40));
    Status st = crypto::CheckRewardsAddress(c.address);
    if (*c.error_contains == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.error_contains), std::string::npos) << st.error().message();
      EXPECT_EQ(st.error().message().find('\n'), std::string::npos);
    }
  }
}

// The schoolbook decoder takes time quadratic in the text; a bound on the
// value makes it linear, so a text of megabytes is refused at once.
TEST(Encoding, Base58DecodeRefusesLongValuesQuickly) {
  for (char fill : {'2', 'z', '1'}) {
    const std::string huge(10 << 20, fill);
    auto t0 = std::chrono::steady_clock::now();
    auto r = Base58Decode(huge, 38);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << fill;
    ASSERT_FALSE(r.ok()) << fill;
    EXPECT_EQ(r.error().message(), "encoded value too long");
  }

  // At the bound exactly: accepted; one byte over: refused, zeros included.
  Bytes max(38, 0xff);
  EXPECT_EQ(*Base58Decode(Base58Encode(max), 38), max);
  Bytes over(39, 0xff);
  EXPECT_FALSE(Base58Decode(Base58Encode(over), 38).ok());
  Bytes zeros(39, 0x00);
  EXPECT_FALSE(Base58Decode(Base58Encode(zeros), 38).ok());
  Bytes lead = {0, 0, 1, 2, 3};
  EXPECT_EQ(*Base58Decode(Base58Encode(lead), 5), lead);
  EXPECT_FALSE(Base58Decode(Base58Encode(lead), 4).ok());
}

}  // namespace
}  // namespace tallyrig
