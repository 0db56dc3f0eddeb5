// The gossip receive pipeline against plain JSON parsing of the same bytes.
//
// ReceivePipeline runs what a reader task does per message (decode with the
// raw payload kept, content hash, seen-set check and insert, validation,
// dispatch to a handler that does nothing) over distinct ~600-byte
// BLOCK_ANNOUNCE envelopes; NlohmannParse only parses those bytes into a
// document. Both run on one thread in the same process; the figure that
// matters is their ratio, printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "gossip/local_pubsub.h"
#include "gossip/node.h"
#include "gossip/topics.h"

namespace tallyrig::gossip {
namespace {

constexpr size_t kDistinct = 8192;

std::vector<std::string> MakeEnvelopes() {
  std::vector<std::string> out;
  out.reserve(kDistinct);
  for (size_t i = 0; i < kDistinct; i++) {
    BlockAnnouncePayload p;
    p.Hash = "000" + std::string(61, 'a');
    p.Height = static_cast<int64_t>(i) + 1;
    p.MinerAddress = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
    p.Timestamp = 1765000000000;
    p.Bits = 3;
    p.TargetHex = "000" + std::string(61, 'f');
    p.MerkleRoot = std::string(64, 'b');
    p.PrevHash = std::string(64, 'c');
    p.Nonce = 1000000 + static_cast<int64_t>(i);
    p.Version = 1;
    p.ItemCount = 12;
    GossipMessage m = NewBlockAnnounce("9f86d081884c7d659a2feaa0c55ad015", p);
    out.push_back(EncodeEnvelope(m));
  }
  return out;
}

const std::vector<std::string>& Envelopes() {
  static const std::vector<std::string> env = MakeEnvelopes();
  return env;
}

void NlohmannParse(benchmark::State& state) {
  const auto& env = Envelopes();
  size_t i = 0;
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(env[i]);
    benchmark::DoNotOptimize(doc);
    if (++i == env.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_envelope"] = static_cast<double>(env[0].size());
}

void ReceivePipeline(benchmark::State& state) {
  const auto& env = Envelopes();
  auto hub = LocalHub::Create();
  std::vector<ReceivedMessage> msgs;
  for (const auto& e : env) msgs.push_back({e, "12D3KooWPeer"});
  uint64_t handled = 0;
  std::unique_ptr<Node> node;
  size_t i = env.size();
  for (auto _ : state) {
    if (i == env.size()) {
      // A fresh seen set for every pass, so that no envelope is a duplicate.
      state.PauseTiming();
      node = std::make_unique<Node>("bench", 0, 50, false, hub->NewNetwork("self"));
      node->SetHandler([&handled](const GossipMessage&) { handled++; });
      i = 0;
      state.ResumeTiming();
    }
    node->HandleReceived(kTopicBlocks, msgs[i++]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (handled != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("not every envelope reached the handler");
}

BENCHMARK(NlohmannParse)->MinTime(2.0);
BENCHMARK(ReceivePipeline)->MinTime(2.0);

// Keeps the rates so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tallyrig::gossip

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tallyrig::gossip::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double parse = reporter.rates["NlohmannParse/min_time:2.000"];
  double pipeline = reporter.rates["ReceivePipeline/min_time:2.000"];
  if (parse > 0 && pipeline > 0) {
    std::printf("envelope bytes: %zu\n", tallyrig::gossip::Envelopes()[0].size());
    std::printf("receive pipeline: %.0f envelopes/s; nlohmann parse: %.0f/s; ratio pipeline/parse: %.2f\n", pipeline,
                parse, pipeline / parse);
  }
  benchmark::Shutdown();
  return 0;
}
