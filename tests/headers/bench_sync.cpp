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
#include <sys/resource.h>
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

// Process CPU time (every thread, the fake's included), in seconds. The wall
// clock rates drift with the machine's load; the CPU per height does less so.
double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Run {
  double rate = 0;         // heights per second
  double cpu_us = 0;       // process CPU per height, microseconds
};

Run PlainClient(testing::FakeBHS& fake, int64_t heights) {
  HttpClient client;
  double c0 = CpuSeconds();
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
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  return Run{static_cast<double>(heights) / wall, (CpuSeconds() - c0) / static_cast<double>(heights) * 1e6};
}

Run Sync(testing::FakeBHS& fake, int64_t heights, const fs::path& dir) {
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
  double c0 = CpuSeconds();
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
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  Run run{static_cast<double>(heights) / wall, (CpuSeconds() - c0) / static_cast<double>(heights) * 1e6};
  svc.Stop();
  SetLogSink([](std::string_view) {});
  db.Close();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t heights = argc > 1 ? std::atoll(argv[1]) : 20000;
  SetLogSink([](std::string_view) {});
  fs::path dir = fs::temp_directory_path() / ("tallyrig-bench-headers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::FakeBHS fake(heights - 1);
  // Plain runs before and after the sync; the base is their mean, so a drift
  // in the machine's load during the run hits both sides alike.
  Run plain1 = PlainClient(fake, heights);
  Run sync = Sync(fake, heights, dir);
  Run plain2 = PlainClient(fake, heights);
  fs::remove_all(dir);
  double base = (plain1.rate + plain2.rate) / 2;
  double base_cpu = (plain1.cpu_us + plain2.cpu_us) / 2;
  std::printf("heights: %lld (two requests each)\n", static_cast<long long>(heights));
  std::printf("plain keep-alive client: %.0f heights/s (runs %.0f, %.0f), %.1f us CPU per height\n", base,
              plain1.rate, plain2.rate, base_cpu);
  std::printf("header sync:             %.0f headers/s, %.1f us CPU per header\n", sync.rate, sync.cpu_us);
  std::printf("ratio sync/plain: %.2f (aim: at least 0.70)\n", sync.rate / base);
  return 0;
}
