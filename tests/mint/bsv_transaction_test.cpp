#include <gtest/gtest.h>
#include <secp256k1.h>

#include <string>
#include <vector>

#include "mint/bsv/broadcaster.h"
#include "mint/bsv/transaction.h"
#include "wallet/wallet.h"

namespace tallyrig {
namespace {

std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }
Bytes Unhex(const std::string& s) { return *HexDecode(s); }

// The native P2WPKH example of BIP143: its second input's digest is the
// algorithm this node signs with, the sighash type aside.
TEST(BSVTransaction, SignatureDigestMatchesTheBIP143Example) {
  mint::Transaction tx;
  tx.Version = 1;
  tx.LockTime = 0x11;
  mint::TxInput a;
  a.PrevTxID = *mint::TxIDFromDisplayHex("9f96ade4b41d5433f4eda31e1738ec2b36f6e7d1420d94a6af99801a88f7f7ff");
  a.PrevIndex = 0;
  a.Sequence = 0xffffffee;
  mint::TxInput b;
  b.PrevTxID = *mint::TxIDFromDisplayHex("8ac60eb9575db5b2d987e29f301b5b819ea83a5c6579d282d189cc04b8e151ef");
  b.PrevIndex = 1;
  b.SourceSatoshis = 600000000;
  b.SourceLockingScript = Unhex("76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac");
  tx.Inputs = {a, b};
  tx.Outputs = {mint::TxOutput{112340000, Unhex("76a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac")},
                mint::TxOutput{223450000, Unhex("76a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac")}};

  EXPECT_EQ(Hex(tx.Serialize()),
            "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffff"
            "ef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb20600"
            "0000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e"
            "4dbe6a21b2d50ce2f0167faa815988ac11000000");
  mint::ForkIDSigHasher h(tx);
  EXPECT_EQ(Hex(h.Preimage(1, mint::kSigHashAll)),
            "0100000096b827c8483d4e9b96712b6713a7b68d6e8003a781feba36c31143470b4efd3752b0a642eea2fb7ae638c3"
            "6f6252b6750293dbe574a806984b8e4d8548339a3bef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b5"
            "5d57b90ec68a010000001976a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac0046c32300000000ffffff"
            "ff863ef3e1a92afbfdb97f31ad0fc7683ee943e9abcf2501590ff8f6551f47e5e51100000001000000");
  EXPECT_EQ(Hex(h.Digest(1, mint::kSigHashAll)), "c37af31116d1b27caf68aae9e3ac82f1477929014d5b917657d0eb49478cb670");
  // With the fork ID only the trailing type changes.
  Bytes forkid = h.Preimage(1, mint::kSigHashAllForkID);
  EXPECT_EQ(Hex(std::span<const uint8_t>(forkid).last(4)), "41000000");
}

TEST(BSVTransaction, LengthPrefixesAtEveryBoundary) {
  struct Case {
    size_t len;
    std::string pushPrefix;
    std::string varint;
  };
  for (const Case& c : {Case{0, "00", "00"}, Case{75, "4b", "4b"}, Case{76, "4c4c", "4c"}, Case{252, "4cfc", "fc"},
                        Case{253, "4cfd", "fdfd00"}, Case{255, "4cff", "fdff00"}, Case{256, "4d0001", "fd0001"},
                        Case{65535, "4dffff", "fdffff"}, Case{65536, "4e00000100", "fe00000100"}}) {
    SCOPED_TRACE(c.len);
    Bytes script;
    mint::AppendPushData(script, Bytes(c.len, 0xab));
    ASSERT_EQ(script.size(), c.pushPrefix.size() / 2 + c.len);
    EXPECT_EQ(Hex(std::span<const uint8_t>(script).first(c.pushPrefix.size() / 2)), c.pushPrefix);
    Bytes v;
    mint::AppendVarInt(v, c.len);
    EXPECT_EQ(Hex(v), c.varint);
    EXPECT_EQ(mint::VarIntSize(c.len), v.size());
  }
  Bytes big;
  mint::AppendVarInt(big, 0x100000000ULL);
  EXPECT_EQ(Hex(big), "ff0000000001000000");
}

const std::string kToken66 = "a9c8c7f2ceab83fc25c537f422d4876c4fd949907ce578ce92b9566125b7610c_0";
const std::string kMerkle = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMiner = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

TEST(BSVTransaction, InscriptionPushesInOrder) {
  ASSERT_EQ(kToken66.size(), 66u);
  Bytes s = mint::MintInscriptionScript(kToken66, kMerkle, kMiner);
  ASSERT_EQ(s.size(), 146u);
  std::string want =
      "006a"
      "04" +
      Hex(AsBytes("$KVX")) + "03" + Hex(AsBytes("poi")) + "42" + Hex(AsBytes(kToken66)) + "20" + kMerkle + "22" +
      Hex(AsBytes(kMiner));
  EXPECT_EQ(Hex(s), want);
  // A merkle root that is not hex is carried as its text.
  Bytes t = mint::MintInscriptionScript("t", "not-hex!", "m");
  EXPECT_EQ(Hex(t), "006a04" + Hex(AsBytes("$KVX")) + "03" + Hex(AsBytes("poi")) + "0174" + "08" +
                        Hex(AsBytes("not-hex!")) + "016d");
}

wallet::Wallet KeyOne() { return *wallet::Wallet::Load("KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"); }

std::vector<mint::UTXO> Utxos(const wallet::Wallet& w, std::vector<uint64_t> amounts) {
  std::string script = Hex(*mint::P2PKHLockingScript(crypto::Hash160(w.PublicKey())));
  std::vector<mint::UTXO> out;
  for (size_t i = 0; i < amounts.size(); ++i) {
    std::string id(64, '0');
    id[0] = static_cast<char>('a' + i % 6);
    id[63] = static_cast<char>('1' + i % 9);
    out.push_back(mint::UTXO{id, static_cast<uint32_t>(i), amounts[i], script});
  }
  return out;
}

TEST(BSVTransaction, FeeIsTheEstimatedSizeAndChangeTakesTheRest) {
  wallet::Wallet w = KeyOne();
  auto m = mint::BuildMintTransaction(w.PrivateKey(), Utxos(w, {10000}), kToken66, kMerkle, kMiner);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Fee, 346u);
  ASSERT_EQ(m->Tx.Outputs.size(), 2u);
  EXPECT_EQ(m->Tx.Outputs[0].Satoshis, 0u);
  EXPECT_EQ(m->Tx.Outputs[1].Satoshis, 10000u - 346u);
  EXPECT_EQ(Hex(m->Tx.Outputs[1].LockingScript), "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac");
  // The estimate counts a 71-byte DER signature; a real one has 70 to 72
  // bytes (R with or without its 0x00 pad).
  EXPECT_LE(m->Raw.size(), 346u + 1);
  EXPECT_GE(m->Raw.size(), 346u - 1);

  // Inputs equal to the fee: the change output goes; the fee stays the
  // estimate that counted it.
  auto exact = mint::BuildMintTransaction(w.PrivateKey(), Utxos(w, {200, 146}), kToken66, kMerkle, kMiner);
  ASSERT_FALSE(exact.ok());  // two inputs cost more than 346
  uint64_t twoInputFee = 346 + 40 + 1 + 106;
  exact = mint::BuildMintTransaction(w.PrivateKey(), Utxos(w, {200, twoInputFee - 200}), kToken66, kMerkle, kMiner);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->Fee, twoInputFee);
  ASSERT_EQ(exact->Tx.Outputs.size(), 1u);

  auto poor = mint::BuildMintTransaction(w.PrivateKey(), Utxos(w, {345}), kToken66, kMerkle, kMiner);
  ASSERT_FALSE(poor.ok());
  EXPECT_EQ(poor.error().message().rfind("fee calculation: ", 0), 0u) << poor.error().message();
  // One satoshi of change is still change.
  auto one = mint::BuildMintTransaction(w.PrivateKey(), Utxos(w, {347}), kToken66, kMerkle, kMiner);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->Tx.Outputs.size(), 2u);
  EXPECT_EQ(one->Tx.Outputs[1].Satoshis, 1u);
}

TEST(BSVTransaction, BadInputsNameTheStep) {
  wallet::Wallet w = KeyOne();
  auto u = Utxos(w, {10000});
  for (const auto& mutate : std::vector<std::function<void(mint::UTXO&)>>{
           [](mint::UTXO& x) { x.TxID = "zz"; }, [](mint::UTXO& x) { x.TxID = "abcd"; },
           [](mint::UTXO& x) { x.LockingScript = "76a"; }}) {
    auto bad = u;
    mutate(bad[0]);
    auto m = mint::BuildMintTransaction(w.PrivateKey(), bad, kToken66, kMerkle, kMiner);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind("add input: ", 0), 0u) << m.error().message();
  }
}

TEST(BSVTransaction, EveryInputCarriesAValidDeterministicForkIDSignature) {
  wallet::Wallet w = KeyOne();
  auto utxos = Utxos(w, {5000, 7000, 9000});
  auto m = mint::BuildMintTransaction(w.PrivateKey(), utxos, kToken66, kMerkle, kMiner);
  auto again = mint::BuildMintTransaction(w.PrivateKey(), utxos, kToken66, kMerkle, kMiner);
  ASSERT_TRUE(m.ok() && again.ok());
  EXPECT_EQ(m->Raw, again->Raw);
  EXPECT_EQ(m->Raw, m->Tx.Serialize());
  EXPECT_EQ(m->TxID, m->Tx.TxID());
  crypto::Digest32 h = crypto::Sha256d(m->Raw);
  EXPECT_EQ(m->TxID.substr(0, 2), Hex(std::span<const uint8_t>(h).last(1)));

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pub;
  ASSERT_EQ(secp256k1_ec_pubkey_parse(ctx, &pub, w.PublicKey().data(), 33), 1);
  mint::ForkIDSigHasher hasher(m->Tx);
  for (size_t i = 0; i < m->Tx.Inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const mint::TxInput& in = m->Tx.Inputs[i];
    EXPECT_EQ(Hex(in.PrevTxID), Hex(*mint::TxIDFromDisplayHex(utxos[i].TxID)));
    EXPECT_EQ(in.PrevIndex, utxos[i].Vout);
    EXPECT_EQ(in.Sequence, 0xffffffffu);
    const Bytes& u = in.UnlockingScript;
    size_t sigLen = u[0];
    ASSERT_EQ(u.size(), 1 + sigLen + 1 + 33);
    EXPECT_EQ(u[sigLen], 0x41);  // sighash byte after the DER
    EXPECT_EQ(u[1 + sigLen], 33);
    EXPECT_TRUE(std::equal(w.PublicKey().begin(), w.PublicKey().end(), u.begin() + 2 + static_cast<long>(sigLen)));
    secp256k1_ecdsa_signature sig;
    ASSERT_EQ(secp256k1_ecdsa_signature_parse_der(ctx, &sig, u.data() + 1, sigLen - 1), 1);
    crypto::Digest32 d = hasher.Digest(i, mint::kSigHashAllForkID);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, d.data(), &pub), 1);
  }
  secp256k1_context_destroy(ctx);
}

}  // namespace
}  // namespace tallyrig
