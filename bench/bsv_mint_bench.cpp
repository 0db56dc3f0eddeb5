// Building and signing a native mint transaction with 1, 10 and 100 inputs
// (no network): FORKID digests, one ECDSA signature per input,
// serialisation and transaction ID. The aim is under 1 ms per input; the
// summary prints each figure as a ratio to that limit, and beside it the
// cost of one bare signature measured in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mint/bsv/broadcaster.h"
#include "wallet/wallet.h"

namespace tallyrig {
namespace {

const std::string kToken = "a9c8c7f2ceab83fc25c537f422d4876c4fd949907ce578ce92b9566125b7610c_0";
const std::string kMerkle = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMiner = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

const wallet::Wallet& BenchWallet() {
  static wallet::Wallet w = *wallet::Wallet::Generate();
  return w;
}

std::vector<mint::UTXO> Coins(size_t n) {
  std::string lock = HexEncode(*mint::P2PKHLockingScript(crypto::Hash160(BenchWallet().PublicKey())));
  std::vector<mint::UTXO> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(mint::UTXO{HexEncode(crypto::Sha256(AsBytes(std::to_string(i)))), static_cast<uint32_t>(i), 100000,
                             lock});
  }
  return out;
}

void BM_BuildMint(benchmark::State& state) {
  auto coins = Coins(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = mint::BuildMintTransaction(BenchWallet().PrivateKey(), coins, kToken, kMerkle, kMiner);
    if (!m.ok()) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["per_input_us"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert,
                                                      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_BuildMint)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SignDigest(benchmark::State& state) {
  crypto::Digest32 d = crypto::Sha256(AsBytes("digest"));
  for (auto _ : state) {
    auto sig = BenchWallet().PrivateKey().SignDigest(d);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignDigest)->Unit(benchmark::kMicrosecond);

double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Per-input time of each size as a share of the 1 ms aim, and as a multiple
// of one bare signature, timed here directly so the ratios come from one run.
// Thread CPU time: the machines are shared, and wall time would count other
// processes' turns.
void PrintSummary() {
  auto time = [](auto&& fn, int reps) {
    double t0 = ThreadCPUMicros();
    for (int i = 0; i < reps; ++i) fn();
    return (ThreadCPUMicros() - t0) / reps;
  };
  crypto::Digest32 d = crypto::Sha256(AsBytes("digest"));
  double sign = time([&] { benchmark::DoNotOptimize(BenchWallet().PrivateKey().SignDigest(d)); }, 2000);
  std::printf("\nthread CPU time; one signature: %.1f us\n", sign);
  for (size_t n : {1, 10, 100}) {
    auto coins = Coins(n);
    int reps = n == 100 ? 20 : 200;
    double total = time(
        [&] {
          benchmark::DoNotOptimize(mint::BuildMintTransaction(BenchWallet().PrivateKey(), coins, kToken, kMerkle,
                                                              kMiner));
        },
        reps);
    double per = total / static_cast<double>(n);
    std::printf("%3zu inputs: %.1f us total, %.1f us per input = %.3f of the 1 ms limit, %.2fx one signature\n", n,
                total, per, per / 1000.0, per / sign);
  }
}

}  // namespace
}  // namespace tallyrig

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tallyrig::PrintSummary();
  return 0;
}
