// Header sync throughput against the fake header service, beside a plain
// client that makes the same requests (header by height, then its state)
// with the same concurrency against the same service: the plain client shows
// what the service itself allows, the sync adds JSON decoding, byte
// reversal, ordering, batching and SQLite. bench/header-sync drives it; run
// it only inside a private network namespace.
//
//   bench_headers_sync serve <delay_ms> <tip>    fake service; prints its URL, ends on stdin EOF
//   bench_headers_sync sync  <url> <in_flight> <heights>
//   bench_headers_sync plain <url> <concurrency> <heights>
//   bench_headers_sync multi <url> <concurrency> <heights>   plain requests, one HttpMulti thread
//
// sync and plain fetch heights tip-heights+1..tip (the tip asked of the
// service) and print one line: mode, concurrency, heights, seconds,
// headers/s, peak RSS in MiB, CPU seconds of the process.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_bhs.h"
#include "headers/sync.h"
#include "http/client.h"
#include "http/multi.h"
#include "util/log.h"

using namespace tallyrig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double PeakRSSMiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_headers_sync: %s\n", why.c_str());
  std::exit(1);
}

int64_t Tip(const std::string& url) {
  headers::BHSClient client(url, "bench");
  auto tip = client.ChainTipHeight({});
  if (!tip.ok()) Fail("tip: " + tip.error().message());
  return *tip;
}

void Report(const char* mode, int64_t concurrency, int64_t heights, double wall, double cpu) {
  std::printf("%s %lld %lld %.3f %.0f %.1f %.2f\n", mode, static_cast<long long>(concurrency),
              static_cast<long long>(heights), wall, static_cast<double>(heights) / wall, PeakRSSMiB(), cpu);
}

int Serve(int64_t delay_ms, int64_t tip) {
  testing::FakeBHS fake(tip);
  fake.SetRecording(false);
  if (delay_ms > 0) fake.SetSlow("/", std::chrono::milliseconds(delay_ms));
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Plain(const std::string& url, int64_t concurrency, int64_t heights) {
  const int64_t tip = Tip(url);
  const int64_t start = tip - heights + 1;
  std::atomic<int64_t> next{start};
  std::atomic<bool> failed{false};
  double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < concurrency; i++) {
    threads.emplace_back([&] {
      http::HttpClient client;
      for (int64_t h = next++; h <= tip && !failed; h = next++) {
        http::HttpRequest byHeight;
        byHeight.url = url + "/api/v1/chain/header/byHeight?height=" + std::to_string(h);
        byHeight.headers.emplace_back("Authorization", "Bearer bench");
        auto r1 = client.Do(byHeight);
        http::HttpRequest state;
        state.url = url + "/api/v1/chain/header/state/" + testing::FakeBHS::HashAt(h);
        state.headers.emplace_back("Authorization", "Bearer bench");
        auto r2 = client.Do(state);
        if (!r1.ok() || !r2.ok() || r1->status != 200 || r2->status != 200) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) Fail("plain client: a request failed");
  Report("plain", concurrency, heights, Seconds(std::chrono::steady_clock::now() - t0), CpuSeconds() - c0);
  return 0;
}

// The same requests as Plain, all driven by one HttpMulti thread.
int PlainMulti(const std::string& url, int64_t concurrency, int64_t heights) {
  const int64_t tip = Tip(url);
  const int64_t start = tip - heights + 1;
  std::mutex mu;
  std::condition_variable cv;
  int64_t next = start, done = 0;
  bool failed = false;
  double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  {
    std::function<void()> one;
    // Declared after `one`, so it ends first: its destructor waits for the
    // callback that may still be calling one().
    http::HttpMulti multi(concurrency);
    one = [&] {
      int64_t h;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next > tip || failed) return;
        h = next++;
      }
      http::HttpRequest byHeight;
      byHeight.url = url + "/api/v1/chain/header/byHeight?height=" + std::to_string(h);
      byHeight.headers.emplace_back("Authorization", "Bearer bench");
      multi.Submit(byHeight, {}, [&, h](Result<http::HttpResponse> r1) {
        http::HttpRequest state;
        state.url = url + "/api/v1/chain/header/state/" + testing::FakeBHS::HashAt(h);
        state.headers.emplace_back("Authorization", "Bearer bench");
        bool bad = !r1.ok() || r1->status != 200;
        multi.Submit(state, {}, [&, bad](Result<http::HttpResponse> r2) {
          {
            std::lock_guard<std::mutex> lock(mu);
            if (bad || !r2.ok() || r2->status != 200) failed = true;
            done++;
          }
          cv.notify_all();
          one();
        });
      });
    };
    for (int64_t i = 0; i < concurrency; i++) one();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == heights || failed; });
  }
  if (failed) Fail("plain client: a request failed");
  Report("multi", concurrency, heights, Seconds(std::chrono::steady_clock::now() - t0), CpuSeconds() - c0);
  return 0;
}

int Sync(const std::string& url, int64_t in_flight, int64_t heights) {
  const int64_t tip = Tip(url);
  const int64_t start = tip - heights + 1;
  fs::path dir = fs::temp_directory_path() / ("tallyrig-bench-headers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  {
    db::Database db;
    if (!db.Open((dir / "bench.db").string()).ok()) Fail("db open");
    headers::HeaderStore store(db);
    if (!store.EnsureSchema().ok()) Fail("schema");
    // Rows below the measured range, so the sync starts where it should.
    std::vector<headers::BlockHeader> below;
    for (int64_t h = 0; h < start; h++) {
      below.push_back(headers::BlockHeader{h, std::string(64, '0'), 1, std::string(64, '0'), 0, 0, 0,
                                           std::string(64, '0')});
      if (below.size() == 10000 || h + 1 == start) {
        if (!store.InsertBatch(below).second.ok()) Fail("prefill");
        below.clear();
      }
    }
    headers::SyncConfig cfg;
    cfg.BHSURL = url;
    cfg.BHSAPIKey = "bench";
    cfg.SyncOnBoot = true;
    cfg.PollInterval = 1h;
    cfg.HeightsInFlight = in_flight;
    headers::SyncService svc(cfg, store);
    std::mutex mu;
    std::condition_variable cv;
    bool complete = false;
    bool errors = false;
    SetLogSink([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      if (line.find("Error at height") != std::string_view::npos) errors = true;
      if (line.find("Initial sync complete") != std::string_view::npos) complete = true;
      cv.notify_all();
    });
    double c0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    svc.Start();
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return complete; });
    }
    double wall = Seconds(std::chrono::steady_clock::now() - t0);
    double cpu = CpuSeconds() - c0;
    svc.Stop();
    SetLogSink([](std::string_view) {});
    if (store.Count().value_or(0) != tip + 1) {
      std::fprintf(stderr, "sync stored %lld headers\n", static_cast<long long>(store.Count().value_or(0)));
      rc = 1;
    } else {
      if (errors) std::fprintf(stderr, "note: the sync retried heights\n");
      Report("sync", in_flight, heights, wall, cpu);
    }
    db.Close();
  }
  fs::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  SetLogSink([](std::string_view) {});
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(std::atoll(argv[2]), std::atoll(argv[3]));
  if (mode == "sync" && argc == 5) return Sync(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  if (mode == "plain" && argc == 5) return Plain(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  if (mode == "multi" && argc == 5) return PlainMulti(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  std::fprintf(stderr,
               "usage: bench_headers_sync serve <delay_ms> <tip>\n"
               "       bench_headers_sync sync|plain|multi <url> <in_flight> <heights>\n");
  return 2;
}
