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

// Builds a FiberPath from its edge ids and evidence family names, moving both vectors in.
FiberPath path(std::vector<EdgeId> edges, std::vector<std::string> families) {
  return FiberPath{.edges = std::move(edges), .evidence_families = std::move(families)};
}

// Two fibers whose paths share an edge and a family.
FiberBundle two_fiber_bundle() {
  // Two fibers whose three paths are {5,3}, {3,9} and {7,1}. Edge 3 and family "fam-b" each appear
  // twice, so the evidence-only test can check that the projection merges them into {1,3,5,7,9}
  // and {"fam-a","fam-b","fam-c"}.
  FiberBundle bundle;
  // The evidence-only test expects this hash as both the initial and the final bundle hash,
  // because no round replaces the bundle.
  bundle.bundle_hash = 0xABCDEF;
  bundle.fibers.push_back(TargetFiber{
      .target_node = 8, .paths = {path({5, 3}, {"fam-b"}), path({3, 9}, {"fam-a", "fam-b"})}});
  bundle.fibers.push_back(TargetFiber{.target_node = 4, .paths = {path({7, 1}, {"fam-c"})}});
  return bundle;
}

// Route checker that counts its calls and keeps the snapshot from the last context it saw. Its
// fixed 0.5 scores and version "v1" are what the evidence-only test expects to find written back
// into the built set.
class RecordingChecker : public RouteChecker {
 public:
  RouteCheckResult verify(const PathCandidate&, const RouteCheckContext& context) const override {
    ++calls;
    last_snapshot = context.snapshot;
    return {.relevance = 0.5, .consistency = 0.5, .confidence = 0.5, .version = "v1"};
  }
  // Both fields are mutable because verify is a const override and still has to record.
  mutable int calls = 0;
  mutable std::uint64_t last_snapshot = 0;
};

// SetUp resets the shared script, so each test starts with empty call logs and no scripted data.
class PipelineEntry : public ::testing::Test {
 protected:
  void SetUp() override { scripted::reset_script(); }

  TessarinDB db_{4};
  // Built without a model world. Tests that ask for recording build their own pipeline with a
  // ModelWorld.
  CompleteConjectaPipeline pipeline_{db_, nullptr};
  std::vector<float> query_{0.25F, 0.5F};
};

// Enabling DWM while Conjecta is off must fail with this exact message. The empty call log at the
// end shows the check runs before the store or any collaborator is touched.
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

// An explicit snapshot (0 here) is passed straight to the expansion without asking the store. Only
// kCurrentSnapshot triggers one "snapshot" read, whose value 41 then reaches both the expansion
// and the receipt.
TEST_F(PipelineEntry, SnapshotIsReadOnlyForTheAllOnesValue) {
  // The value the store reports when it is asked for the current snapshot.
  script().snapshot = 41;
  RuntimeOptions options;
  (void)pipeline_.reason(query_, 3, options, 0);
  EXPECT_EQ(script().count("snapshot"), 0);
  ASSERT_EQ(script().expand_calls.size(), 1U);
  EXPECT_EQ(script().expand_calls[0].snapshot, 0U);

  // A second call, now with kCurrentSnapshot. The count of "snapshot" reads goes from 0 to exactly
  // 1.
  const ConjectaPipelineResult result = pipeline_.reason(query_, 3, options, kCurrentSnapshot);
  EXPECT_EQ(script().count("snapshot"), 1);
  EXPECT_EQ(script().expand_calls[1].snapshot, 41U);
  EXPECT_EQ(result.receipt.snapshot, 41U);
}

// With default options the call takes the evidence-only path. It runs one expansion and one build,
// selects no hypothesis, and emits a single terminal event that carries every edge and family
// once.
TEST_F(PipelineEntry, EvidenceOnlyModeProjectsAbstainWithEveryEdgeOnce) {
  script().bundles = {two_fiber_bundle()};
  RuntimeOptions options;
  options.dialectic.max_depth = 3;
  options.dialectic.passthrough_label = "label";
  // The values k=7, max_depth 3, the label and snapshot 12 all have to reach the expansion call
  // unchanged.
  const ConjectaPipelineResult result = pipeline_.reason(query_, 7, options, 12);

  // The exact call order. The absence of any reasoning or DWM call is what makes this mode
  // evidence-only.
  EXPECT_EQ(script().calls, (std::vector<std::string>{"evidence.expand", "build"}));
  const scripted::ExpandCall& call = script().expand_calls.at(0);
  EXPECT_EQ(call.query, query_);
  EXPECT_EQ(call.k, 7U);
  EXPECT_EQ(call.options.max_depth, 3U);
  EXPECT_EQ(call.options.passthrough_label, "label");

  EXPECT_EQ(result.status, GovernedEpistemicStatus::abstain);
  EXPECT_EQ(result.operative_node, 0U);
  EXPECT_EQ(result.confidence, 0.0);
  // The union of the paths' edges, sorted and deduplicated: {5,3}+{3,9}+{7,1} gives {1,3,5,7,9}.
  EXPECT_EQ(result.evidence_edges, (std::vector<EdgeId>{1, 3, 5, 7, 9}));
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "G0 exposes persistent evidence/provenance state without hypothesis "
                              "selection"}));
  EXPECT_EQ(result.initial_bundle.bundle_hash, 0xABCDEFU);
  EXPECT_EQ(result.bundle.fibers.size(), 2U);

  // Exactly one event, and it is terminal, with sequence 1 and round 0.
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
  // Families are merged the same way: fam-b is listed twice in the bundle and appears here once,
  // in sorted order.
  EXPECT_EQ(event.evidence_families, (std::vector<std::string>{"fam-a", "fam-b", "fam-c"}));
  EXPECT_EQ(event.state, "abstain");
  EXPECT_EQ(event.detail,
            "G0 evidence-state projection completed without Conjecta or DWM execution");

  const ReasoningReceipt& receipt = result.receipt;
  EXPECT_EQ(receipt.snapshot, 12U);
  EXPECT_EQ(receipt.initial_bundle_hash, 0xABCDEFU);
  EXPECT_EQ(receipt.final_bundle_hash, 0xABCDEFU);
  EXPECT_EQ(receipt.reason_code, "g0_evidence_projection_no_hypothesis_selection");
  // Flags for the steps this mode does perform, each expected to be set.
  for (bool flag : {receipt.evidence_projected, receipt.bundle_built,
                    receipt.evidence_edges_collected, receipt.terminal_emitted,
                    receipt.silent_resolution_allowed, receipt.admissibility_audit_flag}) {
    EXPECT_TRUE(flag);
  }
  // Flags for every governed step that this mode skips, including the mode switches themselves.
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

// The route checker runs once per candidate, here twice. Its context carries the expansion set's
// snapshot 5, not the caller's 9.
TEST_F(PipelineEntry, EvidenceOnlyModeRunsTheRouteCheckerOnTheExpansion) {
  BundleSet set;
  set.snapshot = 5;
  set.targets.push_back(BundleTarget{.target_node = 2, .candidates = {{.relevance = 0.9}, {}}});
  script().expansions = {set};
  RecordingChecker checker;
  RuntimeOptions options;
  options.route_checker = &checker;
  // Recording is requested and a world is supplied, yet the evidence-only mode must not add
  // anything to it.
  options.record_in_model_world = true;
  ModelWorld world;
  const CompleteConjectaPipeline recording(db_, &world);
  const ConjectaPipelineResult result = recording.reason(query_, 2, options, 9);

  EXPECT_EQ(checker.calls, 2);
  EXPECT_EQ(checker.last_snapshot, 5U);
  ASSERT_EQ(script().built_sets.size(), 1U);
  const BundleSet& built = script().built_sets[0];
  // The checker's relevance of 0.5 replaces the candidate's original 0.9 in the set handed to
  // build, and its version is noted once.
  EXPECT_EQ(built.targets[0].candidates[0].relevance, 0.5);
  EXPECT_EQ(built.notes, (std::vector<std::string>{"ROUTE_CHECKER_VERSION:v1"}));
  EXPECT_TRUE(result.receipt.route_checker_executed);
  EXPECT_EQ(script().count("add"), 0) << "the evidence-only mode never records";
  EXPECT_FALSE(result.receipt.model_world_recorded);
}

// The fields from which the pipeline derives options of its own: the clamped
// counts, the grown round options and focus nodes, the mode switches.
void expect_same_options(const RuntimeOptions& now, const RuntimeOptions& before) {
  // Compares only the fields the pipeline may derive copies of. Any difference means the caller's
  // record was written through.
  const DialecticOptions& d = now.dialectic;
  const DialecticOptions& e = before.dialectic;
  EXPECT_EQ(d.mode, e.mode);
  EXPECT_EQ(d.max_targets, e.max_targets);
  EXPECT_EQ(d.max_depth, e.max_depth);
  EXPECT_EQ(d.max_paths, e.max_paths);
  EXPECT_EQ(d.max_paths_per_target, e.max_paths_per_target);
  EXPECT_EQ(d.max_expansions, e.max_expansions);
  EXPECT_EQ(d.min_relevance, e.min_relevance);
  EXPECT_EQ(d.focus_nodes, e.focus_nodes);
  EXPECT_EQ(now.route_checker, before.route_checker);
  EXPECT_EQ(now.max_recovery_rounds, before.max_recovery_rounds);
  EXPECT_EQ(now.max_stagnant_rounds, before.max_stagnant_rounds);
  EXPECT_EQ(now.enable_conjecta, before.enable_conjecta);
  EXPECT_EQ(now.enable_dwm, before.enable_dwm);
  EXPECT_EQ(now.dwm_reexpansion, before.dwm_reexpansion);
  EXPECT_EQ(now.record_in_model_world, before.record_in_model_world);
}

// Options under which every governed round asks for a search, reopened by
// DWM on a challenged node with a new neighbour: the rounds clamp, deepen,
// widen and focus their own copies.
RuntimeOptions growing_options() {
  RuntimeOptions options;
  options.enable_conjecta = true;
  options.enable_dwm = true;
  options.dwm_reexpansion = true;
  // Asks for 7 recovery rounds; the governed call is expected to run only 3.
  options.max_recovery_rounds = 7;
  options.max_stagnant_rounds = 9;
  options.dialectic.mode = QueryMode::standard;
  options.dialectic.max_targets = 4;
  options.dialectic.max_depth = 2;
  options.dialectic.max_paths = 8;
  options.dialectic.max_paths_per_target = 2;
  options.dialectic.max_expansions = 10;
  options.dialectic.min_relevance = 0.5;
  options.stability_thresholds.escape_support_min = 2.0;
  return options;
}

void script_a_reopening_opposition() {
  // Gives node 9 a neighbour (999), so a DWM reopening of node 9 has something new to reach.
  script().add_edge(Edge{.id = 1, .source = 9, .target = 999});
  // Every round's opposition challenges node 9 and asks to reopen. This keeps the governed loop
  // going and drives focus toward {9}.
  script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true}};
  script().bundles = {two_fiber_bundle()};
}

// Neither an evidence-only call nor a governed call whose rounds clamp, deepen, widen and focus
// may write back into the RuntimeOptions the caller passed.
TEST_F(PipelineEntry, CallerOptionsAreNeverModified) {
  RuntimeOptions options;
  options.max_recovery_rounds = 7;
  options.max_stagnant_rounds = 9;
  const RuntimeOptions copy = options;
  (void)pipeline_.reason(query_, 1, options, 0);
  EXPECT_EQ(options.max_recovery_rounds, copy.max_recovery_rounds);
  EXPECT_EQ(options.max_stagnant_rounds, copy.max_stagnant_rounds);

  // A governed call whose rounds grow every option they may grow.
  scripted::reset_script();
  script_a_reopening_opposition();
  RuntimeOptions governed = growing_options();
  const RuntimeOptions before = governed;
  const ConjectaPipelineResult result = pipeline_.reason(query_, 1, governed, 0);
  // Three rounds even though 7 were requested: the clamp acts on the call's own copy.
  ASSERT_EQ(result.receipt.recovery_rounds, 3U) << "clamped from 7";
  // The last expansion shows the grown options (deeper, more paths, focus {9}). The next check
  // shows that none of this reached `governed`.
  const DialecticOptions& last = script().expand_calls.back().options;
  ASSERT_GT(last.max_depth, before.dialectic.max_depth);
  ASSERT_GT(last.max_paths, before.dialectic.max_paths);
  ASSERT_EQ(last.focus_nodes, (std::vector<NodeId>{9}));
  expect_same_options(governed, before);
}

// Changes the caller's options record from inside the call, as a caller's own
// checker could, the first time it is asked.
class RewritingChecker : public RouteChecker {
 public:
  // Keeps a pointer to the caller's options record, which it rewrites on its first verify.
  explicit RewritingChecker(RuntimeOptions* caller) : caller_(caller) {}
  RouteCheckResult verify(const PathCandidate&, const RouteCheckContext&) const override {
    // The pointer is cleared after the first rewrite, so later calls only return scores and the
    // caller's record changes just once.
    if (caller_ != nullptr) {
      caller_->enable_dwm = !caller_->enable_dwm;
      caller_->dwm_reexpansion = !caller_->dwm_reexpansion;
      caller_->record_in_model_world = true;
      caller_->max_recovery_rounds = 0;
      caller_->dialectic.max_paths = 1;
      caller_->dialectic.focus_nodes = {77};
      caller_->route_checker = nullptr;
      caller_ = nullptr;
    }
    return {.relevance = 1, .consistency = 1, .confidence = 1};
  }

 private:
  // Mutable so that the const verify can clear it.
  mutable RuntimeOptions* caller_;
};

// The call reads only the copies it took on entry: what the caller's record
// says once the call is under way changes nothing.
TEST_F(PipelineEntry, CallerOptionsChangedDuringTheCallAreNotRead) {
  // One target with one default candidate, so the checker is called at least once in each mode.
  BundleSet set;
  set.targets.push_back(BundleTarget{.target_node = 8, .candidates = {{}}});

  // The evidence-only mode still reports the checker it was given.
  script().expansions = {set};
  RuntimeOptions g0;
  RewritingChecker g0_checker(&g0);
  g0.route_checker = &g0_checker;
  // The checker sets the caller's route_checker to nullptr during this call, yet the receipt still
  // reports the checker as run. That shows the checker pointer was taken on entry.
  EXPECT_TRUE(pipeline_.reason(query_, 1, g0, 0).receipt.route_checker_executed);

  scripted::reset_script();
  script_a_reopening_opposition();
  script().expansions = {set};
  // Gives the converge step an answer on node 8, the bundle's first target.
  script().answers = {ConvergedAnswer{.has_answer = true, .node = 8}};
  RuntimeOptions governed = growing_options();
  RewritingChecker checker(&governed);
  governed.route_checker = &checker;
  ModelWorld world;
  const CompleteConjectaPipeline recording(db_, &world);
  const ConjectaPipelineResult result = recording.reason(query_, 1, governed, 0);

  // These are the values from entry. The rewrite flipped enable_dwm and dwm_reexpansion, zeroed
  // the rounds and asked for recording, and none of that shows in the receipt.
  EXPECT_TRUE(result.receipt.route_checker_executed);
  EXPECT_TRUE(result.receipt.dwm_executed);
  EXPECT_TRUE(result.receipt.dwm_reexpansion);
  EXPECT_EQ(result.receipt.recovery_rounds, 3U);
  EXPECT_FALSE(result.receipt.model_world_recorded);
  EXPECT_EQ(script().count("add"), 0);
  // Four oppositions: one for the first pass and one for each of the three rounds.
  EXPECT_EQ(script().count("oppose"), 4) << "the first pass and every round";
  ASSERT_EQ(script().expand_calls.size(), 4U);
  EXPECT_EQ(script().controller_calls.at(1).operation, "converge");
  // The converge call still uses max_paths 8 from entry, not the 1 written mid-call.
  EXPECT_EQ(script().controller_calls.at(1).options.max_paths, 8U);
  // Focus comes from the challenged node 9, not from the {77} the checker wrote.
  EXPECT_EQ(script().expand_calls[1].options.focus_nodes, (std::vector<NodeId>{9}));
}

// A runtime_error thrown inside build propagates out of reason unchanged.
TEST_F(PipelineEntry, CollaboratorExceptionsPassThrough) {
  script().throw_in = "build";
  RuntimeOptions options;
  EXPECT_THROW((void)pipeline_.reason(query_, 1, options, 0), std::runtime_error);
}

}  // namespace
}  // namespace tessarin
