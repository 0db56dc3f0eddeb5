#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bsv_fake_http.h"
#include "config/config.h"
#include "mint/bsv/broadcaster.h"
#include "mint/bsv/utxo.h"
#include "util/log.h"
#include "wallet/wallet.h"

namespace tallyrig {
namespace {

using testing::FakeHttp;

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool Has(const std::string& s) {
    for (const auto& l : Lines()) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const char* kWIF = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
const char* kAddr = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
const char* kP2PKH = "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac";
const std::string kToken = "a9c8c7f2ceab83fc25c537f422d4876c4fd949907ce578ce92b9566125b7610c_0";
const std::string kMerkle = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMiner = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

std::string TxHash(int i) { return std::string(63, 'a') + static_cast<char>('0' + i); }

// A WhatsOnChain and ARC stand-in: unspent outputs of kAddr, transaction
// lookups, and a configurable ARC answer.
struct Services {
  struct Coin {
    std::string txid;
    uint32_t vout;
    uint64_t value;
    std::string txBody;  // the transaction lookup's answer
  };
  std::mutex mu;
  std::vector<Coin> coins;
  int unspentStatus = 200;
  std::string unspentBody;  // overrides the generated list when set
  int arcStatus = 200;
  std::string arcBody = R"({"status":200,"title":"OK","txStatus":"SEEN_ON_NETWORK","txid":"feed"})";

  FakeHttp http{[this](const FakeHttp::Request& r) { return answer(r); }};

  static std::string TxWithOutput(uint32_t n, const std::string& hex) {
    nlohmann::json tx = {{"txid", "x"},
                         {"vout",
                          {{{"value", 0.0001}, {"n", n + 7}, {"scriptPubKey", {{"hex", "6a"}}}},
                           {{"value", 0.5}, {"n", n}, {"scriptPubKey", {{"hex", hex}, {"type", "pubkeyhash"}}}}}}};
    return tx.dump();
  }
  void AddCoin(int i, uint32_t vout, uint64_t value) {
    std::lock_guard<std::mutex> l(mu);
    coins.push_back({TxHash(i), vout, value, TxWithOutput(vout, kP2PKH)});
  }

  FakeHttp::Answer answer(const FakeHttp::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.target == std::string("/v1/bsv/main/address/") + kAddr + "/unspent") {
      if (!unspentBody.empty()) return {unspentStatus, unspentBody};
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : coins) {
        list.push_back({{"height", 800000}, {"tx_pos", c.vout}, {"tx_hash", c.txid}, {"value", c.value}});
      }
      return {unspentStatus, list.dump()};
    }
    for (const auto& c : coins) {
      if (r.target == "/v1/bsv/main/tx/hash/" + c.txid) return {200, c.txBody};
    }
    if (r.target == "/v1/tx") return {arcStatus, arcBody};
    return {404, "Not Found"};
  }

  std::shared_ptr<mint::WocUTXOProvider> Provider() {
    return std::make_shared<mint::WocUTXOProvider>("main", http.URL(), std::make_shared<mint::BSVHttpClient>());
  }
  std::unique_ptr<mint::BSVBroadcaster> Broadcaster(const std::string& apiKey) {
    wallet::Wallet w = *wallet::Wallet::Load(kWIF);
    auto b = mint::NewBSVBroadcaster(w.PrivateKey(), kMiner, http.URL(), apiKey, kToken, Provider(),
                                     std::make_shared<mint::BSVHttpClient>());
    EXPECT_TRUE(b.ok());
    return std::move(*b);
  }
  std::vector<FakeHttp::Request> ArcRequests() {
    std::vector<FakeHttp::Request> out;
    for (auto& r : http.Requests()) {
      if (r.target == "/v1/tx") out.push_back(r);
    }
    return out;
  }
};

TEST(WocUTXOProvider, ListsOutputsWithScriptsAndSkipsUnfetchable) {
  Services s;
  ASSERT_TRUE(s.http.ok());
  s.AddCoin(1, 0, 1000);
  s.AddCoin(2, 3, 2000);
  s.AddCoin(3, 1, 3000);
  s.coins[1].txBody = Services::TxWithOutput(4, kP2PKH);  // lacks output 3
  s.coins[2].txBody = "<html>oops</html>";
  s.coins.push_back({"../../v1/tx", 0, 9, ""});  // never becomes a request path
  LogCapture logs;
  auto utxos = s.Provider()->GetUTXOs(kAddr);
  ASSERT_TRUE(utxos.ok()) << utxos.error().message();
  ASSERT_EQ(utxos->size(), 1u);
  EXPECT_EQ((*utxos)[0].TxID, TxHash(1));
  EXPECT_EQ((*utxos)[0].Vout, 0u);
  EXPECT_EQ((*utxos)[0].Satoshis, 1000u);
  EXPECT_EQ((*utxos)[0].LockingScript, kP2PKH);
  EXPECT_TRUE(logs.Has("[mining] Skip UTXO " + TxHash(2) + ":3 (can't fetch script): vout 3 not found in tx " +
                       TxHash(2)));
  EXPECT_TRUE(logs.Has("[mining] Skip UTXO " + TxHash(3) + ":1 (can't fetch script): "));
  EXPECT_TRUE(logs.Has("[mining] Skip UTXO ../../v1/tx:0 (can't fetch script): "));
  EXPECT_EQ(s.http.CountPrefix("/v1/bsv/main/tx/hash/"), 3u);
  EXPECT_EQ(s.http.CountPrefix("/v1/tx"), 0u);
}

TEST(WocUTXOProvider, ListFailures) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  for (const Case& c : {Case{404, "[]", "WOC status 404"}, Case{200, "not json", "decode WOC response: "},
                        Case{200, R"({"error":"x"})", "decode WOC response: "},
                        Case{200, R"([{"tx_hash":"a","tx_pos":-1,"value":1}])", "decode WOC response: "},
                        Case{200, R"([{"tx_hash":"a","tx_pos":1,"value":1.5}])", "decode WOC response: "}}) {
    SCOPED_TRACE(c.body);
    Services s;
    s.unspentStatus = c.status;
    s.unspentBody = c.body;
    auto utxos = s.Provider()->GetUTXOs(kAddr);
    ASSERT_FALSE(utxos.ok());
    EXPECT_EQ(utxos.error().message().rfind(c.prefix, 0), 0u) << utxos.error().message();
  }
  // Nothing listens on the port of a fake that is gone.
  std::string url;
  {
    Services gone;
    url = gone.http.URL();
  }
  mint::WocUTXOProvider p("main", url, std::make_shared<mint::BSVHttpClient>());
  auto r = p.GetUTXOs(kAddr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("WOC request: ", 0), 0u) << r.error().message();
}

TEST(BSVBroadcaster, PostsTheSignedMintToARC) {
  Services s;
  s.AddCoin(1, 0, 5000);
  s.AddCoin(2, 2, 7000);
  LogCapture logs;
  auto b = s.Broadcaster("secret-arc-key");
  auto r = b->BroadcastMint(kMerkle);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->Success);
  EXPECT_EQ((*r)->Txid, "feed");
  EXPECT_EQ((*r)->Action, "done");
  EXPECT_EQ((*r)->Amount, 0);

  auto arc = s.ArcRequests();
  ASSERT_EQ(arc.size(), 1u);
  EXPECT_EQ(arc[0].method, "POST");
  EXPECT_EQ(arc[0].header("content-type"), "application/json");
  EXPECT_EQ(arc[0].header("authorization"), "Bearer secret-arc-key");
  // The posted transaction is the one the builder makes from the same coins.
  wallet::Wallet w = *wallet::Wallet::Load(kWIF);
  std::vector<mint::UTXO> coins = {{TxHash(1), 0, 5000, kP2PKH}, {TxHash(2), 2, 7000, kP2PKH}};
  auto m = mint::BuildMintTransaction(w.PrivateKey(), coins, kToken, kMerkle, kMiner);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(arc[0].body, "{\"rawTx\":\"" + HexEncode(m->Raw) + "\"}");

  std::string size = std::to_string(m->Raw.size());
  EXPECT_TRUE(logs.Has("[mining] Built PoI tx: " + m->TxID + " (" + size + " bytes)"));
  EXPECT_TRUE(logs.Has("[mining] Broadcasting PoI tx to " + s.http.URL() + " (" + size + " bytes)"));
  EXPECT_TRUE(logs.Has("[mining] ARC response: status=200 txStatus=\"SEEN_ON_NETWORK\" txid=feed"));
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find("secret-arc-key"), std::string::npos) << l;
    EXPECT_EQ(l.find(kWIF), std::string::npos) << l;
  }

  // Without a key there is no Authorization header at all.
  auto nokey = s.Broadcaster("");
  ASSERT_TRUE(nokey->BroadcastMint(kMerkle).ok());
  arc = s.ArcRequests();
  ASSERT_EQ(arc.size(), 2u);
  EXPECT_FALSE(arc[1].has("authorization"));
}

TEST(BSVBroadcaster, FundingProblems) {
  {
    SCOPED_TRACE("no unspent outputs");
    Services s;
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_FALSE((*r)->Success);
    EXPECT_EQ((*r)->Error, "no UTXOs available for funding");
    EXPECT_EQ((*r)->Action, "retry");
    EXPECT_TRUE(s.ArcRequests().empty());
  }
  {
    SCOPED_TRACE("every script lookup fails");
    Services s;
    s.AddCoin(1, 0, 5000);
    s.coins[0].txBody = "{}";
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->Error, "no UTXOs available for funding");
    EXPECT_EQ((*r)->Action, "retry");
  }
  {
    SCOPED_TRACE("inputs below the fee");
    Services s;
    s.AddCoin(1, 0, 100);
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("fee calculation: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(s.ArcRequests().empty());
  }
  {
    SCOPED_TRACE("inputs equal to the fee");
    Services s;
    s.AddCoin(1, 0, 346);
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto arc = s.ArcRequests();
    ASSERT_EQ(arc.size(), 1u);
    auto raw = HexDecode(nlohmann::json::parse(arc[0].body)["rawTx"].get<std::string>());
    ASSERT_TRUE(raw.ok());
    // version(4) + 1 input + output count: exactly one output, the inscription.
    size_t outCountAt = 4 + 1 + 32 + 4 + 1 + (*raw)[4 + 1 + 32 + 4] + 4;
    EXPECT_EQ((*raw)[outCountAt], 1);
    EXPECT_EQ((*raw)[outCountAt + 1 + 8 + 1], 0x00);  // OP_FALSE
    EXPECT_EQ((*raw)[outCountAt + 1 + 8 + 2], 0x6a);  // OP_RETURN
  }
  {
    SCOPED_TRACE("unspent list failing");
    Services s;
    s.unspentStatus = 500;
    s.unspentBody = "boom";
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "get utxos: WOC status 500");
  }
}

TEST(BSVBroadcaster, ClassifiesARCAnswers) {
  struct Case {
    int httpStatus;
    std::string body;
    bool success;
    std::string error;
    std::string action;
  };
  std::vector<Case> cases = {
      // The HTTP status line is not consulted, only the body's status.
      {500, R"({"status":200,"txid":"abc","txStatus":"STORED"})", true, "", "done"},
      {200, R"({"status":200,"txid":"","title":"OK","txStatus":"RECEIVED"})", false, "OK: RECEIVED", "done"},
      {409, R"({"status":409,"title":"Conflict","txStatus":"Missing Inputs"})", false, "Conflict: Missing Inputs",
       "retry"},
      {465, R"({"status":465,"title":"TXN-MEMPOOL-CONFLICT","txStatus":"REJECTED"})", false,
       "TXN-MEMPOOL-CONFLICT: REJECTED", "retry"},
      {200, R"({"status":460,"title":"Rejected","txStatus":"Double Spend Attempted"})", false,
       "Rejected: Double Spend Attempted", "retry"},
      {200, R"({"status":460,"title":"UTXO_SPENT","txStatus":""})", false, "UTXO_SPENT: ", "retry"},
      {461, R"({"status":461,"title":"Malformed transaction","txStatus":"REJECTED","extra":[1,2]})", false,
       "Malformed transaction: REJECTED", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Services s;
    s.AddCoin(1, 0, 5000);
    s.arcStatus = c.httpStatus;
    s.arcBody = c.body;
    auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->Success, c.success);
    EXPECT_EQ((*r)->Error, c.error);
    EXPECT_EQ((*r)->Action, c.action);
  }

  Services s;
  s.AddCoin(1, 0, 5000);
  s.arcStatus = 502;
  s.arcBody = "<html>Bad Gateway</html>";
  LogCapture logs;
  auto r = s.Broadcaster("")->BroadcastMint(kMerkle);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE((*r)->Success);
  EXPECT_EQ((*r)->Action, "done");
  EXPECT_EQ((*r)->Error.rfind("ARC parse error: ", 0), 0u) << (*r)->Error;
  EXPECT_TRUE(logs.Has("[mining] ARC response parse error: "));
  EXPECT_TRUE(logs.Has("(body: <html>Bad Gateway</html>)"));
}

TEST(BSVBroadcaster, ARCUnreachableIsAnError) {
  Services s;
  s.AddCoin(1, 0, 5000);
  std::string deadURL;
  {
    FakeHttp gone([](const FakeHttp::Request&) { return FakeHttp::Answer{}; });
    deadURL = gone.URL();
  }
  wallet::Wallet w = *wallet::Wallet::Load(kWIF);
  auto b = mint::NewBSVBroadcaster(w.PrivateKey(), "", deadURL, "k", kToken, s.Provider());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->MinerAddress(), kAddr);  // an empty miner address is the funding address
  auto r = (*b)->BroadcastMint(kMerkle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ARC POST: ", 0), 0u) << r.error().message();

  auto d = mint::NewBSVBroadcaster(w.PrivateKey(), kMiner, "", "", kToken, s.Provider());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->ArcURL(), config::kDefaultArcURL);
  EXPECT_EQ((*d)->FundingAddress(), kAddr);
}

TEST(BSVBroadcaster, RequestsInFlightEndWhenStopIsRaised) {
  std::stop_source release;
  FakeHttp slow([&](const FakeHttp::Request&) {
    WaitFor(release.get_token(), std::chrono::seconds(10));
    return FakeHttp::Answer{200, "[]"};
  });
  std::stop_source stop;
  mint::WocUTXOProvider p("main", slow.URL(), std::make_shared<mint::BSVHttpClient>(stop.get_token()));
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && slow.CountPrefix("/v1/bsv/") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = p.GetUTXOs(kAddr);
  auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  release.request_stop();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("WOC request: ", 0), 0u) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(slow.CountPrefix("/v1/bsv/"), 1u);  // it was in flight, not refused up front
}

TEST(BSVBroadcaster, ContentionTexts) {
  for (const char* t : {"utxo_spent", "UTXO_SPENT", "txn-mempool-conflict", "Missing Inputs", "MISSING INPUTS",
                        "x: double spend detected"}) {
    EXPECT_TRUE(mint::isUTXOContention(t)) << t;
  }
  for (const char* t : {"", "Malformed: REJECTED", "missing input", "double-spend", "mempool conflict"}) {
    EXPECT_FALSE(mint::isUTXOContention(t)) << t;
  }
}

}  // namespace
}  // namespace tallyrig
