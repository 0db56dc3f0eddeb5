// The HTTP mint broadcaster against a fake mint service on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsv_fake_http.h"
#include "mint/claim.h"
#include "support/log_capture.h"

namespace tallyrig {
namespace {

using testing::FakeHttp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const mint::ClaimConfig kFast{3, std::chrono::milliseconds(1), std::chrono::milliseconds(3)};

TEST(HTTPBroadcasterTest, RequestAndAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    mint::MintBroadcasterResult want;  // when ok
    std::string errPrefix;             // when not ok
  } cases[] = {
      {"success",
       200,
       R"({"success":true,"txid":"ab12","amount":1000,"action":"done","extra":{"x":1}})",
       true,
       {true, "ab12", 1000, "", "done"},
       ""},
      {"500 without action", 500, R"({"success":false})", true, {false, "", 0, "", "done"}, ""},
      {"500 with action kept",
       500,
       R"({"success":false,"action":"retry","error":"busy"})",
       true,
       {false, "", 0, "busy", "retry"},
       ""},
      {"200 without action", 200, R"({"success":false})", true, {false, "", 0, "", ""}, ""},
      {"null body", 503, "null", true, {false, "", 0, "", "done"}, ""},
      {"not JSON", 200, "<html>bad gateway</html>", false, {}, "decode response: "},
      {"empty body", 502, "", false, {}, "decode response: "},
      {"wrong type", 200, R"({"success":"yes"})", false, {}, "decode response: "},
      {"array", 200, "[1,2]", false, {}, "decode response: "},
  };
  for (const auto& c : cases) {
    FakeHttp fake([&](const FakeHttp::Request&) { return FakeHttp::Answer{c.status, c.body}; });
    ASSERT_TRUE(fake.ok());
    mint::HTTPBroadcaster b(fake.URL() + "/mint", "1Miner", "tok<1>");
    auto r = b.BroadcastMint("merkle");
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      ASSERT_TRUE(r->has_value());
      const mint::MintBroadcasterResult& got = **r;
      EXPECT_EQ(got.Success, c.want.Success) << c.name;
      EXPECT_EQ(got.Txid, c.want.Txid) << c.name;
      EXPECT_EQ(got.Amount, c.want.Amount) << c.name;
      EXPECT_EQ(got.Error, c.want.Error) << c.name;
      EXPECT_EQ(got.Action, c.want.Action) << c.name;
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.errPrefix)) << c.name;
    }
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/mint");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"merkle_root":"merkle","miner_address":"1Miner","token_id":"tok\u003c1\u003e"})");
  }
}

TEST(HTTPBroadcasterTest, ClaimPolicyAgainstService) {
  // "retry" answers and undecodable bodies are tried again; a 500 without
  // action ends the claim after one call, silently.
  struct Case {
    const char* name;
    std::vector<FakeHttp::Answer> answers;
    size_t calls;
    bool success;
    std::string error;
  } cases[] = {
      {"retry then success",
       {{200, R"({"success":false,"action":"retry","error":"utxo busy"})"}, {200, R"({"success":true,"txid":"t1"})"}},
       2,
       true,
       ""},
      {"500 no action", {{500, R"({"success":false})"}}, 1, false, ""},
      {"garbage four times", {{200, "not json"}}, 4, false, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::atomic<size_t> n{0};
    FakeHttp fake([&](const FakeHttp::Request&) { return c.answers[std::min(n++, c.answers.size() - 1)]; });
    mint::HTTPBroadcaster b(fake.URL(), "1Miner", "tok");
    mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", kFast);
    EXPECT_EQ(fake.Requests().size(), c.calls) << c.name;
    EXPECT_EQ(r.Success, c.success) << c.name;
    if (c.calls == 4) {
      EXPECT_EQ(logs.Count("[mining] Broadcast error (attempt 4/4): decode response: "), 1);
      EXPECT_THAT(r.Error, StartsWith("decode response: "));
    }
  }
}

// A listener that accepts connections and closes them without answering.
class Slammer {
 public:
  Slammer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) ::close(c);
    });
  }
  ~Slammer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

TEST(HTTPBroadcasterTest, TransportFailures) {
  {
    Slammer s;
    mint::HTTPBroadcaster b(s.URL(), "1Miner", "tok");
    auto r = b.BroadcastMint("root");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("HTTP post: "));
  }
  {
    // A service slower than the client's time-out.
    FakeHttp slow([](const FakeHttp::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return FakeHttp::Answer{200, R"({"success":true})"};
    });
    mint::HTTPBroadcaster b(slow.URL(), "1Miner", "tok", {}, std::chrono::milliseconds(100));
    auto r = b.BroadcastMint("root");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("HTTP post: "));
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  }
  {
    // The node stopping aborts a request in flight.
    FakeHttp slow([](const FakeHttp::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return FakeHttp::Answer{200, R"({"success":true})"};
    });
    std::stop_source stop;
    mint::HTTPBroadcaster b(slow.URL(), "1Miner", "tok", stop.get_token());
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.BroadcastMint("root");
    raiser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  }
}

}  // namespace
}  // namespace tallyrig
