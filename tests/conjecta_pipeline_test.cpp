// Pipeline entry and the evidence-only mode, driven through the scripted host.

#include "tessarin/conjecta_pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_host/scripted_host.h"

namespace tessarin {
namespace {

using scripted::script;

FiberPath path(std::vector<EdgeId> edges, std::vector<std::string> families) {
  return FiberPath{.edges = std::move(edges), .evidence_families = std::move(families)};
}

// Two fibers whose paths share an edge and a family.
FiberBundle two_fiber_bundle() {
  FiberBundle bundle;
  bundle.bundle_hash = 0xABCDEF;
  bundle.fibers.push_back(TargetFiber{
      .target_node = 8, .paths = {path({5, 3}, {"fam-b"}), path({3, 9}, {"fam-a", "fam-b"})}});
  bundle.fibers.push_back(TargetFiber{.target_node = 4, .paths = {path({7, 1}, {"fam-c"})}});
  return bundle;
}

class RecordingChecker : public RouteChecker {
 public:
  RouteCheckResult verify(const PathCandidate&, const RouteCheckContext& context) const override {
    ++calls;
    last_snapshot = context.snapshot;
    return {.relevance = 0.5, .consistency = 0.5, .confidence = 0.5, .version = "v1"};
  }
  mutable int calls = 0;
  mutable std::uint64_t last_snapshot = 0;
};

class PipelineEntry : public ::testing::Test {
 protected:
  void SetUp() override { scripted::reset_script(); }

  TessarinDB db_{4};
  CompleteConjectaPipeline pipeline_{db_, nullptr};
  std::vector<float> query_{0.25F, 0.5F};
};

TEST_F(PipelineEntry, DwmWithoutConjectaThrowsBeforeAnyStoreAccess) {
  RuntimeOptions options;
  options.enable_conjecta = false;
  options.enable_dwm = true;
  try {
    (void)pipeline_.reason(query_, 3, options, kCurrentSnapshot);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "DWM requires Conjecta; disable enable_dwm before requesting G0");
  }
  EXPECT_TRUE(script().calls.empty());
}

TEST_F(PipelineEntry, SnapshotIsReadOnlyForTheAllOnesValue) {
  script().snapshot = 41;
  RuntimeOptions options;
  (void)pipeline_.reason(query_, 3, options, 0);
  EXPECT_EQ(script().count("snapshot"), 0);
  ASSERT_EQ(script().expand_calls.size(), 1U);
  EXPECT_EQ(script().expand_calls[0].snapshot, 0U);

  const ConjectaPipelineResult result = pipeline_.reason(query_, 3, options, kCurrentSnapshot);
  EXPECT_EQ(script().count("snapshot"), 1);
  EXPECT_EQ(script().expand_calls[1].snapshot, 41U);
  EXPECT_EQ(result.receipt.snapshot, 41U);
}

TEST_F(PipelineEntry, EvidenceOnlyModeProjectsAbstainWithEveryEdgeOnce) {
  script().bundles = {two_fiber_bundle()};
  RuntimeOptions options;
  options.dialectic.max_depth = 3;
  options.dialectic.passthrough_label = "label";
  const ConjectaPipelineResult result = pipeline_.reason(query_, 7, options, 12);

  EXPECT_EQ(script().calls, (std::vector<std::string>{"evidence.expand", "build"}));
  const scripted::ExpandCall& call = script().expand_calls.at(0);
  EXPECT_EQ(call.query, query_);
  EXPECT_EQ(call.k, 7U);
  EXPECT_EQ(call.options.max_depth, 3U);
  EXPECT_EQ(call.options.passthrough_label, "label");

  EXPECT_EQ(result.status, GovernedEpistemicStatus::abstain);
  EXPECT_EQ(result.operative_node, 0U);
  EXPECT_EQ(result.confidence, 0.0);
  EXPECT_EQ(result.evidence_edges, (std::vector<EdgeId>{1, 3, 5, 7, 9}));
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "G0 exposes persistent evidence/provenance state without hypothesis "
                              "selection"}));
  EXPECT_EQ(result.initial_bundle.bundle_hash, 0xABCDEFU);
  EXPECT_EQ(result.bundle.fibers.size(), 2U);

  ASSERT_EQ(result.receipt.events.size(), 1U);
  const NativeEpistemicEvent& event = result.receipt.events[0];
  EXPECT_EQ(event.sequence, 1U);
  EXPECT_EQ(event.round, 0U);
  EXPECT_EQ(event.source, EpistemicEventSource::tessarin_core);
  EXPECT_EQ(event.type, EpistemicEventType::terminal);
  EXPECT_EQ(event.previous_node, 0U);
  EXPECT_EQ(event.node, 0U);
  EXPECT_TRUE(event.hypothesis_nodes.empty());
  EXPECT_TRUE(event.focus_nodes.empty());
  EXPECT_EQ(event.evidence_edges, result.evidence_edges);
  EXPECT_EQ(event.evidence_families, (std::vector<std::string>{"fam-a", "fam-b", "fam-c"}));
  EXPECT_EQ(event.state, "abstain");
  EXPECT_EQ(event.detail,
            "G0 evidence-state projection completed without Conjecta or DWM execution");

  const ReasoningReceipt& receipt = result.receipt;
  EXPECT_EQ(receipt.snapshot, 12U);
  EXPECT_EQ(receipt.initial_bundle_hash, 0xABCDEFU);
  EXPECT_EQ(receipt.final_bundle_hash, 0xABCDEFU);
  EXPECT_EQ(receipt.reason_code, "g0_evidence_projection_no_hypothesis_selection");
  for (bool flag : {receipt.evidence_projected, receipt.bundle_built,
                    receipt.evidence_edges_collected, receipt.terminal_emitted,
                    receipt.silent_resolution_allowed, receipt.admissibility_audit_flag}) {
    EXPECT_TRUE(flag);
  }
  for (bool flag :
       {receipt.route_checker_executed, receipt.hypotheses_competed, receipt.stability_assessed,
        receipt.admissibility_assessed, receipt.lyapunov_analysis_valid,
        receipt.final_energy_in_stability_set, receipt.escape_planned, receipt.auto_repair_planned,
        receipt.dwm_executed, receipt.recovery_executed, receipt.model_world_recorded,
        receipt.conjecta_enabled, receipt.dwm_enabled, receipt.dwm_reexpansion, receipt.stalled}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(receipt.rounds.empty());
  EXPECT_TRUE(receipt.stop_reason.empty());
  EXPECT_TRUE(result.trajectory.observations.empty());
  EXPECT_FALSE(result.answer.has_answer);
}

TEST_F(PipelineEntry, EvidenceOnlyModeRunsTheRouteCheckerOnTheExpansion) {
  BundleSet set;
  set.snapshot = 5;
  set.targets.push_back(BundleTarget{.target_node = 2, .candidates = {{.relevance = 0.9}, {}}});
  script().expansions = {set};
  RecordingChecker checker;
  RuntimeOptions options;
  options.route_checker = &checker;
  options.record_in_model_world = true;
  ModelWorld world;
  const CompleteConjectaPipeline recording(db_, &world);
  const ConjectaPipelineResult result = recording.reason(query_, 2, options, 9);

  EXPECT_EQ(checker.calls, 2);
  EXPECT_EQ(checker.last_snapshot, 5U);
  ASSERT_EQ(script().built_sets.size(), 1U);
  const BundleSet& built = script().built_sets[0];
  EXPECT_EQ(built.targets[0].candidates[0].relevance, 0.5);
  EXPECT_EQ(built.notes, (std::vector<std::string>{"ROUTE_CHECKER_VERSION:v1"}));
  EXPECT_TRUE(result.receipt.route_checker_executed);
  EXPECT_EQ(script().count("add"), 0) << "the evidence-only mode never records";
  EXPECT_FALSE(result.receipt.model_world_recorded);
}

TEST_F(PipelineEntry, CallerOptionsAreNeverModified) {
  RuntimeOptions options;
  options.max_recovery_rounds = 7;
  options.max_stagnant_rounds = 9;
  const RuntimeOptions copy = options;
  (void)pipeline_.reason(query_, 1, options, 0);
  EXPECT_EQ(options.max_recovery_rounds, copy.max_recovery_rounds);
  EXPECT_EQ(options.max_stagnant_rounds, copy.max_stagnant_rounds);
}

TEST_F(PipelineEntry, CollaboratorExceptionsPassThrough) {
  script().throw_in = "build";
  RuntimeOptions options;
  EXPECT_THROW((void)pipeline_.reason(query_, 1, options, 0), std::runtime_error);
}

}  // namespace
}  // namespace tessarin
