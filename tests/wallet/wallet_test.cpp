#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <secp256k1.h>
#include <chrono>

#include <mutex>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "util/log.h"

namespace tallyrig {
namespace {

// The three WIFs hold the same private key and differ in network and compression marker.
constexpr const char* kKeyOneWIF = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
constexpr const char* kKeyOneUncompressedWIF = "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf";
constexpr const char* kKeyOneTestnetWIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA";
// Mainnet address of the compressed public key; the loading test expects it for the uncompressed
// and testnet WIFs too.
constexpr const char* kKeyOneAddress = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
constexpr const char* kKeyOnePub = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object, so the object must stay in place until the
    // destructor removes it. Each line is copied because the sink receives only a view.
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink before the mutex and the lines are destroyed. It doesn't restore an earlier
  // sink, so two captures must not overlap.
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }

// Base58Check of arbitrary bytes, to build malformed WIFs.
std::string Check(const std::string& hex) { return wallet::Base58CheckEncode(*HexDecode(hex)); }

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Hex(crypto::Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(crypto::Sha256d(AsBytes(""))), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  // HASH160 of key 1's compressed public key is the payload of its address.
  EXPECT_EQ(Hex(crypto::Hash160(*HexDecode(kKeyOnePub))), "751e76e8199196d454941c45d1b3a323f1433bd6");
  crypto::Sha256Writer w;
  w.Write(AsBytes("a")).Write(AsBytes("bc"));
  EXPECT_EQ(Hex(w.Finish()), Hex(crypto::Sha256(AsBytes("abc"))));
  // The writer starts afresh after Finish.
  w.Write(AsBytes(""));
  EXPECT_EQ(Hex(w.FinishDouble()), Hex(crypto::Sha256d(AsBytes(""))));
}

TEST(Wallet, LoadsEveryWIFFormToTheCompressedAddress) {
  struct Case {
    const char* name;
    const char* wif;
  };
  for (const Case& c : {Case{"compressed mainnet", kKeyOneWIF}, Case{"uncompressed mainnet", kKeyOneUncompressedWIF},
                        Case{"compressed testnet", kKeyOneTestnetWIF}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto w = wallet::Wallet::Load(c.wif);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->Address(), kKeyOneAddress);
    EXPECT_EQ(Hex(w->PublicKey()), kKeyOnePub);
    EXPECT_EQ(w->WIF(), c.wif);  // kept exactly as loaded
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("[wallet] Loaded key, address: ") + kKeyOneAddress), std::string::npos);
    EXPECT_EQ(lines[0].find(c.wif), std::string::npos);
  }
  auto k = wallet::Wallet::Load(kKeyOneWIF);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(wallet::EncodeWIF(k->PrivateKey()), kKeyOneWIF);
}

TEST(Wallet, LoadErrorsNameTheFailedStep) {
  std::string badChecksum = kKeyOneWIF;
  badChecksum.back() = badChecksum.back() == 'n' ? 'm' : 'n';
  std::string badChar = kKeyOneWIF;
  badChar[10] = '0';
  std::string lowerL = kKeyOneWIF;
  lowerL[5] = 'l';
  const std::string key1 = "0000000000000000000000000000000000000000000000000000000000000001";
  struct Case {
    std::string wif;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "no wallet key provided"},
      {badChecksum, "decode WIF: checksum mismatch"},
      {badChar, "decode WIF: bad character in encoding"},
      {lowerL, "decode WIF: bad character in encoding"},
      {Check("80" + key1.substr(2)), "decode WIF: malformed private key"},                 // 31-byte key
      {Check("80" + key1 + "02"), "decode WIF: malformed private key"},                    // bad compression marker
      {Check("80" + key1 + "0101"), "decode WIF: malformed private key"},                  // too long
      {Check("80" + std::string(64, '0') + "01"), "derive address: invalid private key"},  // zero
      {Check("80fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),        // the order
       "derive address: invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wif);
    LogCapture logs;
    auto w = wallet::Wallet::Load(c.wif);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.error);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// An import tool takes any text from its caller: a WIF of megabytes is
// refused before any decoding work, not after hours of it.
TEST(Wallet, HugeWIFIsRefusedAtOnce) {
  for (char fill : {'K', '1', '0'}) {
    const std::string huge(10 << 20, fill);
    auto t0 = std::chrono::steady_clock::now();
    auto w = wallet::Wallet::Load(huge);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << fill;
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "decode WIF: malformed private key");
  }
  // 52 characters is still a WIF's size: the usual errors apply.
  auto w = wallet::Wallet::Load(std::string(52, '0'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "decode WIF: bad character in encoding");
}

TEST(Wallet, GeneratedKeysAreCompressedMainnetAndReload) {
  LogCapture logs;
  auto a = wallet::Wallet::Generate();
  auto b = wallet::Wallet::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(logs.Lines().empty());
  for (const wallet::Wallet* w : {&*a, &*b}) {
    EXPECT_EQ(w->WIF().size(), 52u);
    EXPECT_TRUE(w->WIF()[0] == 'K' || w->WIF()[0] == 'L') << w->WIF();
    EXPECT_EQ(w->Address()[0], '1');
    auto again = wallet::Wallet::Load(w->WIF());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Address(), w->Address());
    EXPECT_EQ(again->PrivateKey().Raw(), w->PrivateKey().Raw());
    auto decoded = wallet::DecodeWIF(w->WIF());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->Version, 0x80);
    EXPECT_TRUE(decoded->Compressed);
  }
  EXPECT_NE(a->Address(), b->Address());
}

// Strict DER: 0x30 len 0x02 lenR R 0x02 lenS S, minimal integers.
void ExpectStrictDER(const Bytes& sig) {
  // A failed ASSERT leaves only this helper, not the calling test. Eight bytes is the minimum: six
  // of framing and one for each integer.
  ASSERT_GE(sig.size(), 8u);
  ASSERT_EQ(sig[0], 0x30);
  ASSERT_EQ(sig[1], sig.size() - 2);
  ASSERT_EQ(sig[2], 0x02);
  size_t lenR = sig[3];
  ASSERT_EQ(sig[4 + lenR], 0x02);
  size_t lenS = sig[5 + lenR];
  // For the known signature below, 6 + 33 + 32 = 71 bytes, and its second byte is 0x45 = 69.
  ASSERT_EQ(6 + lenR + lenS, sig.size());
  for (size_t off : {size_t{4}, 6 + lenR}) {
    size_t len = sig[off - 1];
    EXPECT_EQ(sig[off] & 0x80, 0) << "negative integer";
    // A leading zero is allowed only to keep the number positive, as in the known R, which starts
    // 00 93.
    if (len > 1 && sig[off] == 0) {
      EXPECT_NE(sig[off + 1] & 0x80, 0) << "non-minimal integer";
    }
  }
}

TEST(Wallet, SignaturesAreDeterministicLowSAndVerify) {
  auto w = wallet::Wallet::Load(kKeyOneWIF);
  ASSERT_TRUE(w.ok());
  // RFC 6979 vector for key 1 over SHA-256("Satoshi Nakamoto").
  auto known = w->SignHash(crypto::Sha256(AsBytes("Satoshi Nakamoto")));
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(Hex(*known),
            "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pub;
  ASSERT_EQ(secp256k1_ec_pubkey_parse(ctx, &pub, w->PublicKey().data(), w->PublicKey().size()), 1);
  for (int i = 0; i < 64; ++i) {
    std::string msg = "message " + std::to_string(i);
    auto s1 = w->Sign(AsBytes(msg));
    auto s2 = w->Sign(AsBytes(msg));
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(*s1, *s2);
    ExpectStrictDER(*s1);
    secp256k1_ecdsa_signature sig, normal;
    ASSERT_EQ(secp256k1_ecdsa_signature_parse_der(ctx, &sig, s1->data(), s1->size()), 1);
    // normalize returns 1 when S was high.
    EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, &normal, &sig), 0);
    crypto::Digest32 digest = crypto::Sha256d(AsBytes(msg));
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pub), 1);
  }
  secp256k1_context_destroy(ctx);

  auto bad = w->SignHash(AsBytes("short"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("sign hash: ", 0), 0u);
}

}  // namespace
}  // namespace tallyrig
