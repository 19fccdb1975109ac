// The pipeline's evidence collectors over bundles of many fibers, driven
// through the scripted host so that only the library's own work is measured:
// the evidence-only mode (every edge and family of every fiber) and a
// governed call without rounds (the hypothesis event collects the same, and
// the critic and planners run once over the bundle). Both must grow as
// n log n in the number of fibers. A call over 10^5 fibers moves a few hundred
// megabytes, so each size warms up first and runs for several seconds: a
// single cold iteration measures the page faults of fresh memory instead.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scripted_host/scripted_host.h"
#include "tessarin/conjecta_pipeline.h"

namespace tessarin {
namespace {

// `fibers` fibers, each on its own target with two fully sourced support
// paths of two edges; edges are shared between neighbouring fibers and the
// families repeat every 64 fibers, so the sort-unique step has work to do.
FiberBundle many_fibers(std::int64_t fibers) {
  FiberBundle bundle;
  bundle.bundle_hash = 0xB0B;
  bundle.expansion_count = 1;
  bundle.fibers.reserve(static_cast<std::size_t>(fibers));
  for (std::int64_t i = 0; i < fibers; ++i) {
    const auto target = static_cast<NodeId>(i + 1);
    const auto edge = static_cast<EdgeId>(2 * i + 1);
    TargetFiber fiber{.target_node = target, .route_diversity = 1.0, .family_independence = 1.0};
    for (std::uint64_t p = 0; p < 2; ++p) {
      fiber.paths.push_back(FiberPath{
          .path_id = p + 1,
          .nodes = {target, static_cast<NodeId>(target + 1)},
          .edges = {static_cast<EdgeId>(edge + p), static_cast<EdgeId>(edge + p + 1)},
          .evidence_families = {"family-" + std::to_string(i % 64) + "-" + std::to_string(p)},
          .support_weight = 1.0,
          .coherence = 1.0,
          .relevance = 1.0,
          .completeness = 1.0,
          .temporal_validity = 1.0,
          .provenance = 1.0,
          .support_eligible = true});
      fiber.groups.push_back(EvidenceCorrelationGroup{.stance = 0, .path_id = p + 1});
    }
    bundle.fibers.push_back(std::move(fiber));
  }
  return bundle;
}

void run_pipeline(benchmark::State& state, bool governed) {
  const FiberBundle bundle = many_fibers(state.range(0));
  TessarinDB db(2);
  const CompleteConjectaPipeline pipeline(db, nullptr);
  const std::vector<float> query{1.0F, 0.0F};
  RuntimeOptions options;
  options.enable_conjecta = governed;
  std::size_t edges = 0;
  for (auto _ : state) {
    // The doubles record every call; a fresh script per call keeps their
    // records from piling up across iterations.
    state.PauseTiming();
    scripted::reset_script();
    scripted::script().bundles = {bundle};
    state.ResumeTiming();
    const ConjectaPipelineResult result = pipeline.reason(query, 8, options, 1);
    edges = result.receipt.events.front().evidence_edges.size();
    benchmark::DoNotOptimize(edges);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.SetComplexityN(state.range(0));
}

void BM_EvidenceOnlyMode(benchmark::State& state) {
  run_pipeline(state, false);
}
BENCHMARK(BM_EvidenceOnlyMode)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(100000)
    ->MinWarmUpTime(1.0)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_GovernedHypothesisEvent(benchmark::State& state) {
  run_pipeline(state, true);
}
BENCHMARK(BM_GovernedHypothesisEvent)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(100000)
    ->MinWarmUpTime(1.0)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace tessarin

BENCHMARK_MAIN();
