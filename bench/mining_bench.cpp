// Nonce search throughput against the SHA-256 limit of the same machine.
//
// Rates are per CPU second of the benchmark thread (Google Benchmark's
// default), so a busy machine lowers both sides of each share alike.
//
// The limit: compressions per second of the SHA-256 code the miner uses,
// hashing a large buffer, divided by the compressions one nonce needs once
// the constant part of the header text (everything before the nonce) has
// been absorbed: the tail blocks of the first hash plus one block for the
// second. The figure reported is the search's hashes per second as a share
// of that limit, measured in the same run (absolute rates drift on shared
// machines).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "chain/block.h"
#include "chain/pow.h"
#include "crypto/sha256.h"
#include "mining/search/mine.h"

namespace tallyrig {
namespace {

constexpr int64_t kNonces = 1000000;

chain::BlockHeader BenchHeader() {
  return chain::BlockHeader{
      1, std::string(64, 'a'), std::string(64, 'b'), 1700000000000, 3, 0, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"};
}

// Compressions for one nonce at the given nonce digit count.
double CompressionsPerNonce(const chain::BlockHeader& h, size_t nonceDigits) {
  std::string text = chain::SerializeHeader(h);
  size_t prefix = text.rfind(':', text.size() - h.MinerAddress.size() - 2) + 1;  // up to the nonce
  size_t tail = nonceDigits + 1 + h.MinerAddress.size();
  size_t total = (prefix + tail + 9 + 63) / 64;
  return static_cast<double>(total - prefix / 64) + 1.0;
}

void BM_Sha256Compressions(benchmark::State& state) {
  std::vector<unsigned char> buf(1 << 20, 0x5a);
  unsigned char out[32];
  for (auto _ : state) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, buf.data(), buf.size());
    SHA256_Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  state.counters["compressions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (buf.size() / 64),
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Compressions)->Unit(benchmark::kMillisecond);

void BM_MineBlockWithTarget(benchmark::State& state) {
  for (auto _ : state) {
    chain::BlockHeader h = BenchHeader();
    // A target of 0 is met by no hash: every nonce is tried.
    auto sol = mining::MineBlockWithTarget(h, chain::Target(0), kNonces);
    benchmark::DoNotOptimize(sol);
  }
  state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kNonces,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineBlockWithTarget)->Unit(benchmark::kMillisecond);

// The same search forced onto the portable kernel (what a processor without
// SHA extensions gets).
void BM_PortableKernel(benchmark::State& state) {
  FakeClock clock;
  const mining::HashThreshold none = mining::ThresholdFromTarget(chain::Target(0));
  for (auto _ : state) {
    chain::BlockHeader h = BenchHeader();
    auto sol = mining::SearchNonces(h, none, kNonces / 10, clock, nullptr, mining::SearchKernel::kPortable);
    benchmark::DoNotOptimize(sol);
  }
  state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (kNonces / 10),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PortableKernel)->Unit(benchmark::kMillisecond);

// For comparison: the whole text formatted and hashed twice with one-shot
// calls for every nonce.
void BM_StraightforwardSearch(benchmark::State& state) {
  for (auto _ : state) {
    chain::BlockHeader h = BenchHeader();
    for (int64_t i = 0; i < kNonces / 10; ++i) {
      h.Nonce = i;
      std::string text = chain::SerializeHeader(h);
      unsigned char h1[32], h2[32];
      SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h1);
      SHA256(h1, 32, h2);
      benchmark::DoNotOptimize(h2);
    }
  }
  state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (kNonces / 10),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StraightforwardSearch)->Unit(benchmark::kMillisecond);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      for (const auto& [k, c] : r.counters) rates[r.benchmark_name() + "/" + k] = c.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tallyrig

int main(int argc, char** argv) {
  using namespace tallyrig;
  benchmark::Initialize(&argc, argv);
  CollectingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  auto get = [&](const std::string& k) { return rep.rates.count(k) ? rep.rates[k] : 0.0; };
  double comp = get("BM_Sha256Compressions/compressions_per_s");
  double mine = get("BM_MineBlockWithTarget/hashes_per_s");
  double naive = get("BM_StraightforwardSearch/hashes_per_s");
  double portable = get("BM_PortableKernel/hashes_per_s");
  // Read by bench/mining-speed, which runs only the compression benchmark.
  if (comp > 0) std::printf("\nsingle-core SHA-256 compressions per CPU second: %.6g\n", comp);
  if (comp <= 0 || mine <= 0) return 0;  // filtered run
  // Nonces 0..999999: weight each digit count by how many nonces have it.
  chain::BlockHeader h = BenchHeader();
  double perNonce = 0;
  int64_t lo = 0;
  for (size_t digits = 1, hi = 10; lo < kNonces; ++digits, hi *= 10) {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(hi), kNonces) - lo;
    perNonce += CompressionsPerNonce(h, digits) * static_cast<double>(n);
    lo += n;
  }
  perNonce /= static_cast<double>(kNonces);
  double limit = comp / perNonce;
  std::printf("\nSHA-256 limit: %.3g compressions/s / %.2f compressions per nonce = %.3g nonces/s\n", comp, perNonce,
              limit);
  std::printf("MineBlockWithTarget (%s kernel): %.3f of the limit\n",
              mining::SearchKernelName(mining::BestSearchKernel()), mine / limit);
  if (portable > 0) std::printf("portable kernel: %.3f of the limit\n", portable / limit);
  if (naive > 0) std::printf("straightforward search: %.3f of the limit\n", naive / limit);
  return 0;
}
