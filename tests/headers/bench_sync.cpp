// Header sync throughput against the in-process fake service, as a ratio to
// a plain keep-alive client that makes the same requests (header by height,
// then its state) against the same fake in the same run. The sync adds JSON
// decoding, byte reversal, batching and SQLite; the ratio shows their cost
// beyond the round trips.
//
//   bench_headers_sync [heights=20000]
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_bhs.h"
#include "headers/sync.h"
#include "util/http_client.h"
#include "util/log.h"

using namespace tallyrig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double PlainClientRate(testing::FakeBHS& fake, int64_t heights) {
  HttpClient client;
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t h = 0; h < heights; h++) {
    HttpRequest byHeight;
    byHeight.url = fake.URL() + "/api/v1/chain/header/byHeight?height=" + std::to_string(h);
    byHeight.headers.emplace_back("Authorization", "Bearer bench");
    auto r1 = client.Do(byHeight);
    HttpRequest state;
    state.url = fake.URL() + "/api/v1/chain/header/state/" + testing::FakeBHS::HashAt(h);
    state.headers.emplace_back("Authorization", "Bearer bench");
    auto r2 = client.Do(state);
    if (!r1.ok() || !r2.ok() || r1->status != 200 || r2->status != 200) {
      std::fprintf(stderr, "plain client request failed at height %lld\n", static_cast<long long>(h));
      std::exit(1);
    }
  }
  return static_cast<double>(heights) / Seconds(std::chrono::steady_clock::now() - t0);
}

double SyncRate(testing::FakeBHS& fake, int64_t heights, const fs::path& dir) {
  Database db;
  if (!db.Open((dir / "bench.db").string()).ok()) std::exit(1);
  headers::HeaderStore store(db);
  if (!store.EnsureSchema().ok()) std::exit(1);
  headers::SyncConfig cfg;
  cfg.BHSURL = fake.URL();
  cfg.BHSAPIKey = "bench";
  cfg.SyncOnBoot = true;
  cfg.PollInterval = 1h;
  headers::SyncService svc(cfg, store);
  std::mutex mu;
  std::condition_variable cv;
  bool complete = false;
  SetLogSink([&](std::string_view line) {
    if (line.find("Initial sync complete") == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    complete = true;
    cv.notify_all();
  });
  auto t0 = std::chrono::steady_clock::now();
  svc.Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return complete; });
  }
  if (store.Count().value_or(0) != heights) {
    std::fprintf(stderr, "sync stored %lld headers\n", static_cast<long long>(store.Count().value_or(0)));
    std::exit(1);
  }
  double rate = static_cast<double>(heights) / Seconds(std::chrono::steady_clock::now() - t0);
  svc.Stop();
  SetLogSink([](std::string_view) {});
  db.Close();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t heights = argc > 1 ? std::atoll(argv[1]) : 20000;
  SetLogSink([](std::string_view) {});
  fs::path dir = fs::temp_directory_path() / ("tallyrig-bench-headers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::FakeBHS fake(heights - 1);
  // Warm the fake's state table so both runs see the same service work.
  double plain = PlainClientRate(fake, heights);
  double sync = SyncRate(fake, heights, dir);
  double plain2 = PlainClientRate(fake, heights);
  fs::remove_all(dir);
  double base = (plain + plain2) / 2;
  std::printf("heights: %lld\nplain keep-alive client: %.0f heights/s (runs: %.0f, %.0f)\nheader sync: %.0f headers/s\n"
              "ratio sync/plain: %.2f\n",
              static_cast<long long>(heights), base, plain, plain2, sync, sync / base);
  return 0;
}
