// The governed path of the pipeline, driven through the scripted host with the
// real critic and planners. Bundles are built so that the critic's verdict is
// known: a "stable" bundle meets every target (energy 0, no search action but
// the external verifier), variants lower one quality to make the escape
// planner ask for a particular kind of search.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_host/scripted_host.h"
#include "tessarin/conjecta_pipeline.h"

namespace tessarin {
namespace {

using scripted::script;
using S = GovernedEpistemicStatus;
using T = EpistemicEventType;

// Quiet NaN and infinity are fed to options, bundles and opposition strengths to check that the
// pipeline stays defined on them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every member defaults to the value a stable bundle has; the helpers below lower one member to
// change what the escape planner asks for.
struct Quality {
  double coherence = 1.0;
  double temporal_validity = 1.0;
  double family_independence = 1.0;
  double completeness = 1.0;
  double provenance = 1.0;
  double material_contradiction = 0.0;
};

// One fiber on `node` with two equally weighted, fully sourced support paths.
FiberBundle bundle_on(NodeId node, std::uint64_t hash, std::uint64_t expansion_count = 1,
                      Quality quality = {}) {
  // family_independence and material_contradiction belong to the fiber, while the other qualities
  // are set on each path.
  TargetFiber fiber{.target_node = node,
                    .route_diversity = 1.0,
                    .family_independence = quality.family_independence,
                    .material_contradiction = quality.material_contradiction};
  for (std::uint64_t id : {1U, 2U}) {
    // Edge ids are 10 * node + path id, so node 5 gives edges 51 and 52 and node 3 gives 31 and
    // 32, the numbers the tests expect; the second node of each path, 101 or 102, is what the
    // opportunity tests call a known path node.
    fiber.paths.push_back(FiberPath{.path_id = id,
                                    .nodes = {node, static_cast<NodeId>(100 + id)},
                                    .edges = {static_cast<EdgeId>(10 * node + id)},
                                    .evidence_families = {"family-" + std::to_string(id)},
                                    .support_weight = 1.0,
                                    .coherence = quality.coherence,
                                    .relevance = 1.0,
                                    .completeness = quality.completeness,
                                    .temporal_validity = quality.temporal_validity,
                                    .provenance = quality.provenance,
                                    .support_eligible = true});
    // One correlation group per path, both of stance 0.
    fiber.groups.push_back(EvidenceCorrelationGroup{.stance = 0, .path_id = id});
  }
  // expansion_count defaults to 1; several tests vary it to show frontier progress without a
  // change of hash.
  return FiberBundle{.fibers = {fiber}, .expansion_count = expansion_count, .bundle_hash = hash};
}

// Lowers family support: the planner asks for a new evidence family, a
// searchable action that does not deepen the search.
FiberBundle family_bundle(NodeId node, std::uint64_t hash, std::uint64_t count = 1,
                          double coherence = 1.0) {
  return bundle_on(node, hash, count, {.coherence = coherence, .family_independence = 0.5});
}

// Lowers temporal validity: the planner asks for time-valid evidence, which
// deepens the search.
FiberBundle depth_bundle(NodeId node, std::uint64_t hash, std::uint64_t count = 1) {
  return bundle_on(node, hash, count, {.temporal_validity = 0.5});
}

// A material contradiction: the planner asks for discriminating evidence,
// a searchable action on the seek/reopen branch of option growth.
FiberBundle seek_bundle(NodeId node, std::uint64_t hash, double family_independence = 1.0) {
  // material_contradiction 0.3 asks for discriminating evidence; lowering family_independence as
  // well makes the plan ask for a new family too, so both growths apply.
  return bundle_on(node, hash, 1,
                   {.family_independence = family_independence, .material_contradiction = 0.3});
}

// A single support path locks the pattern: the planner asks to reopen a
// minority explanation, the other action of that branch.
FiberBundle locked_bundle(NodeId node, std::uint64_t hash) {
  FiberBundle bundle = bundle_on(node, hash);
  // Removing the second path and its group leaves one path, on edge 10 * node + 1, in family-1.
  bundle.fibers[0].paths.pop_back();
  bundle.fibers[0].groups.pop_back();
  return bundle;
}

ConvergedAnswer answer_for(NodeId node, std::vector<EdgeId> edges = {},
                           std::vector<std::string> notes = {}) {
  // Confidence 0.75 and path index 0 of the node's fiber; the edges and notes are passed in as
  // given, unsorted or duplicated, so the tests can check that the pipeline sorts them.
  return ConvergedAnswer{.has_answer = true,
                         .node = node,
                         .confidence = 0.75,
                         .selected_paths = {{.target_node = node, .path_index = 0}},
                         .evidence_edges = std::move(edges),
                         .notes = std::move(notes)};
}

// Admissible, resolution gate passed and semantic verification 1: the verdict that, with the other
// conditions met, gives a resolved status.
const EpistemicAdmissibility kEarned{
    .admissible = true, .resolution_gate = true, .semantic_verification = 1};

class GovernedPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is state shared across calls: it queues the host's answers and logs its calls, so
    // it must be cleared whenever a loop starts a new case with SetUp.
    scripted::reset_script();
    options_ = RuntimeOptions{};  // loops call SetUp again: start every case afresh
    options_.enable_conjecta = true;
    options_.dialectic.mode = QueryMode::standard;
    options_.dialectic.max_targets = 8;
    options_.dialectic.max_depth = 2;
    options_.dialectic.max_paths = 20;
    options_.dialectic.max_paths_per_target = 4;
    options_.dialectic.max_expansions = 100;
    options_.stability_weights = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Setting these maxima to 1 leaves room for the energies the tests build; thresholds not named
    // keep their defaults.
    options_.stability_thresholds = {.energy_reason_max = 1,
                                     .escape_energy_max = 1,
                                     .abstain_energy_max = 1,
                                     .contradiction_block_min = 1,
                                     .irrelevance_max = 1};
    // Two equal support paths lock at about 0.29; allow that, and let one
    // sample in the stability set count as dwelling there.
    options_.lyapunov_targets.pattern_lock_max = 1.0;
    options_.lyapunov_targets.dwell_samples = 1;
  }

  // Makes every assessment ask for an escape, so that a searchable plan
  // leads to a recovery round.
  void require_escape() { options_.stability_thresholds.escape_support_min = 2.0; }

  // Every call uses k = 6 and snapshot 33 unless given another, which is what the call-argument
  // checks look for.
  ConjectaPipelineResult reason(std::uint64_t snapshot = 33) {
    return pipeline_.reason(query_, 6, options_, snapshot);
  }

  std::vector<T> event_types(const ConjectaPipelineResult& result) const {
    std::vector<T> types;
    for (const NativeEpistemicEvent& event : result.receipt.events) {
      types.push_back(event.type);
    }
    return types;
  }

  int count_events(const ConjectaPipelineResult& result, T type) const {
    int n = 0;
    for (const NativeEpistemicEvent& event : result.receipt.events) {
      n += event.type == type ? 1 : 0;
    }
    return n;
  }

  // Declared before pipeline_, so db_ and world_ are constructed first and pipeline_ gets
  // references to live objects.
  TessarinDB db_{2};
  ModelWorld world_;
  CompleteConjectaPipeline pipeline_{db_, &world_};
  std::vector<float> query_{1.0F, 0.0F};
  RuntimeOptions options_;
};

// --- Initial pass and status projection -------------------------------------------------

TEST_F(GovernedPipeline, InitialPassCallsCollaboratorsInOrderWithTheCallsArguments) {
  // DWM on makes the pipeline call oppose and record dwm_executed.
  options_.enable_dwm = true;
  script().bundles = {bundle_on(5, 1)};
  script().answers = {answer_for(5, {52, 51})};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult result = reason(33);

  // Two get_edge reads follow oppose: the final answer's edges are read after every collaborator
  // call of the pass.
  EXPECT_EQ(script().calls,
            (std::vector<std::string>{"dialectic.expand", "build", "assess", "converge", "oppose",
                                      "get_edge", "get_edge"}));
  const scripted::ExpandCall& expand = script().expand_calls.at(0);
  EXPECT_EQ(expand.query, query_);
  EXPECT_EQ(expand.k, 6U);
  EXPECT_EQ(expand.snapshot, 33U);
  EXPECT_EQ(expand.options.max_paths, 20U);
  EXPECT_EQ(script().controller_calls.at(0).mode, QueryMode::standard);
  // The controller calls here are assess, converge and oppose, so index 2 is oppose and index 0 is
  // assess.
  EXPECT_EQ(script().controller_calls.at(2).answer.node, 5U) << "oppose sees the answer";
  // The answer listed 52 before 51, but the reads go in ascending id order, each at the query's
  // snapshot.
  EXPECT_EQ(script().edge_reads,
            (std::vector<std::pair<EdgeId, std::uint64_t>>{{51, 33}, {52, 33}}));

  EXPECT_EQ(result.initial_bundle.bundle_hash, 1U);
  EXPECT_EQ(result.initial_answer.node, 5U);
  EXPECT_EQ(result.answer.node, 5U);
  // The stable bundle meets every target, so its energy is exactly 0.
  EXPECT_EQ(result.initial_assessment.lyapunov_energy, 0.0);
  EXPECT_EQ(result.status, S::resolved);
  EXPECT_EQ(result.receipt.reason_code, "earned_resolution");
  EXPECT_EQ(result.operative_node, 5U);
  EXPECT_EQ(result.confidence, 0.75);
  // Sorted from the answer's 52, 51.
  EXPECT_EQ(result.evidence_edges, (std::vector<EdgeId>{51, 52}));
  EXPECT_TRUE(result.receipt.dwm_executed);
  EXPECT_FALSE(result.receipt.recovery_executed);
  // No recovery round runs for this bundle, so neither the rounds list nor a stop reason is
  // filled.
  EXPECT_TRUE(result.receipt.rounds.empty());
  EXPECT_TRUE(result.receipt.stop_reason.empty());
}

TEST_F(GovernedPipeline, InitialEventsAndTerminalEvent) {
  FiberBundle bundle = bundle_on(5, 1);
  // A second fiber on node 3, after the fiber on 5, to show that the event lists are sorted rather
  // than kept in fiber order.
  bundle.fibers.push_back(bundle_on(3, 1).fibers[0]);
  script().bundles = {bundle};
  // The duplicate 51 appears in the decision event only once, sorted after 52 is moved ahead.
  script().answers = {answer_for(5, {52, 51, 51})};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(event_types(result), (std::vector<T>{T::hypothesis_set, T::decision, T::terminal}));
  const auto& events = result.receipt.events;
  EXPECT_EQ(events[0].sequence, 1U);
  EXPECT_EQ(events[0].source, EpistemicEventSource::conjecta);
  // Sorted, although the fiber on 5 comes first in the bundle.
  EXPECT_EQ(events[0].hypothesis_nodes, (std::vector<NodeId>{3, 5}));
  // The hypothesis event takes the edges of every fiber, sorted: 31, 32 from node 3 and 51, 52
  // from node 5.
  EXPECT_EQ(events[0].evidence_edges, (std::vector<EdgeId>{31, 32, 51, 52}));
  EXPECT_EQ(events[0].evidence_families, (std::vector<std::string>{"family-1", "family-2"}));
  EXPECT_EQ(events[0].state, "competing");
  EXPECT_EQ(events[0].detail, "runtime-observed target fibers available for governed competition");
  EXPECT_EQ(events[1].sequence, 2U);
  EXPECT_EQ(events[1].node, 5U);
  EXPECT_EQ(events[1].evidence_edges, (std::vector<EdgeId>{51, 52}));
  // The decision event takes the families of the selected paths only: path index 0 on node 5 is in
  // family-1.
  EXPECT_EQ(events[1].evidence_families, (std::vector<std::string>{"family-1"}));
  EXPECT_EQ(events[1].state, "selected");
  EXPECT_EQ(events[1].detail, "initial governed convergence selected a hypothesis");
  EXPECT_EQ(events[2].sequence, 3U);
  EXPECT_EQ(events[2].source, EpistemicEventSource::tessarin_core);
  EXPECT_EQ(events[2].node, 5U);
  EXPECT_EQ(events[2].state, "resolved");
  EXPECT_EQ(events[2].detail, result.receipt.reason_code);
  EXPECT_EQ(events[2].evidence_edges, result.evidence_edges);
}

// A selected path is looked up on the first fiber of its target: a later fiber
// on the same target never lends its paths, an index at the path count and an
// absent target contribute nothing. Every fiber on a listed target lends its
// edges to the hypothesis event, however the targets are ordered.
TEST_F(GovernedPipeline, EventEvidenceFollowsTheFibersOfItsTargets) {
  // The later fiber gets a third path (a copy of path 1), so index 2 exists only in it, while the
  // first fiber on 5 has two paths.
  FiberBundle bundle = bundle_on(5, 1);                // edges 51, 52
  bundle.fibers.push_back(bundle_on(3, 1).fibers[0]);  // edges 31, 32
  FiberBundle later = bundle_on(5, 1);                 // a second fiber on 5
  later.fibers[0].paths[0].edges = {57};
  later.fibers[0].paths[0].evidence_families = {"later-0"};
  later.fibers[0].paths[1].evidence_families = {"later-1"};
  later.fibers[0].paths.push_back(later.fibers[0].paths[1]);
  later.fibers[0].paths[2].evidence_families = {"later-2"};
  bundle.fibers.push_back(later.fibers[0]);
  script().bundles = {bundle};
  ConvergedAnswer answer = answer_for(5, {52});
  // Index 2 equals the path count of the first fiber on 5, so it adds nothing, even though the
  // later fiber on 5 has such a path.
  answer.selected_paths = {{.target_node = 5, .path_index = 2},   // past the first fiber
                           {.target_node = 3, .path_index = 1},   // family-2
                           {.target_node = 9, .path_index = 0},   // no fiber
                           {.target_node = 5, .path_index = 0}};  // family-1
  script().answers = {answer};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(event_types(result), (std::vector<T>{T::hypothesis_set, T::decision, T::terminal}));
  const NativeEpistemicEvent& competing = result.receipt.events[0];
  EXPECT_EQ(competing.hypothesis_nodes, (std::vector<NodeId>{3, 5}));
  // 57 comes from the later fiber on 5: every fiber on a listed target lends its edges to the
  // hypothesis event.
  EXPECT_EQ(competing.evidence_edges, (std::vector<EdgeId>{31, 32, 51, 52, 57}));
  EXPECT_EQ(competing.evidence_families,
            (std::vector<std::string>{"family-1", "family-2", "later-0", "later-1", "later-2"}));
  // Only two selected paths count: node 3's index 1 (family-2) and node 5's index 0 (family-1).
  for (const NativeEpistemicEvent& event : {result.receipt.events[1], result.receipt.events[2]}) {
    EXPECT_EQ(event.evidence_families, (std::vector<std::string>{"family-1", "family-2"}))
        << event.sequence;
  }
}

TEST_F(GovernedPipeline, DecisionWithoutAnswerAbstains) {
  // No answer is queued in the script, and the test expects the decision event to abstain with no
  // node.
  script().bundles = {bundle_on(5, 1)};
  const ConjectaPipelineResult result = reason();
  const NativeEpistemicEvent& decision = result.receipt.events.at(1);
  EXPECT_EQ(decision.node, 0U);
  EXPECT_EQ(decision.state, "abstain");
  EXPECT_EQ(decision.detail, "initial governed convergence emitted no answer");
  EXPECT_EQ(result.receipt.events.at(2).node, 0U);
  EXPECT_EQ(script().count("add"), 0) << "nothing is recorded without an answer";
  EXPECT_FALSE(result.receipt.model_world_recorded);
  // With nothing recorded the event log hash stays 0.
  EXPECT_EQ(result.receipt.event_log_hash, 0U);
}

// Each case sets one verdict, and the cases show which rule wins: semantic verification 2 gives
// contested even with an empty bundle and an inadmissible answer, and a material contradiction
// blocks even an admissible one.
TEST_F(GovernedPipeline, StatusProjectionRules) {
  struct Case {
    const char* name;
    bool empty_bundle;
    bool has_answer;
    EpistemicAdmissibility admissibility;
    double strength;  // NaN: no DWM
    QueryMode mode;
    S status;
    const char* reason;
  };
  // A default verdict: not admissible, no gate, no contradiction, no tie.
  const EpistemicAdmissibility none{};
  const Case cases[] = {
      {"contradiction without answer",
       false,
       false,
       {.material_contradiction = true, .semantic_tie = true},
       kNaN,
       QueryMode::standard,
       S::contested,
       "material_contradiction_without_earned_replacement"},
      {"tie",
       false,
       false,
       {.semantic_tie = true},
       kNaN,
       QueryMode::standard,
       S::open,
       "unresolved_semantic_tie"},
      {"missing evidence", true, false, none, kNaN, QueryMode::standard, S::evidence_required,
       "no_answer_missing_evidence"},
      {"plain abstain", false, false, none, kNaN, QueryMode::standard, S::abstain,
       "no_answer_abstain"},
      {"contradicted before inadmissible",
       true,
       true,
       {.semantic_verification = 2},
       kNaN,
       QueryMode::standard,
       S::contested,
       "semantic_verification_contradicted"},
      {"contradiction blocks",
       false,
       true,
       {.admissible = true, .material_contradiction = true},
       kNaN,
       QueryMode::standard,
       S::contested,
       "material_contradiction_blocks_resolution"},
      {"opposition at 0.5", false, true, kEarned, 0.5, QueryMode::standard, S::contested,
       "dialectic_opposition_blocks_resolution"},
      {"incomplete", true, true, none, kNaN, QueryMode::standard, S::evidence_required,
       "evidence_incomplete_or_low_provenance"},
      {"inadmissible", false, true, none, kNaN, QueryMode::standard, S::abstain,
       "evidence_not_admissible"},
      {"theoretical unverified",
       false,
       true,
       {.admissible = true, .resolution_gate = true},
       kNaN,
       QueryMode::theoretical,
       S::speculative,
       "theoretical_claim_unverified"},
      {"earned", false, true, kEarned, kNaN, QueryMode::theoretical, S::resolved,
       "earned_resolution"},
      {"earned with zero opposition", false, true, kEarned, 0.0, QueryMode::standard, S::resolved,
       "earned_resolution"},
      {"opposition below 0.5", false, true, kEarned, 0.25, QueryMode::standard,
       S::provisionally_resolved, "resolution_conditions_not_fully_earned"},
      {"NaN opposition", false, true, kEarned, kNaN + 0.0, QueryMode::standard,
       S::provisionally_resolved, "resolution_conditions_not_fully_earned"},
      {"no gate",
       false,
       true,
       {.admissible = true, .semantic_verification = 1},
       kNaN,
       QueryMode::standard,
       S::provisionally_resolved,
       "resolution_conditions_not_fully_earned"},
  };
  // SetUp clears the script and the options, so each case starts from the fixture defaults.
  for (const Case& c : cases) {
    SetUp();
    options_.dialectic.mode = c.mode;
    // kNaN + 0.0 is still NaN, so the case name is the only thing that turns DWM on for the
    // NaN-opposition case; every other NaN case runs without DWM.
    const bool dwm = !std::isnan(c.strength) || std::string(c.name) == "NaN opposition";
    options_.enable_dwm = dwm;
    // FiberBundle{} has no fibers, which is what separates evidence_required from a plain abstain
    // in the cases above.
    script().bundles = {c.empty_bundle ? FiberBundle{} : bundle_on(5, 1)};
    if (c.has_answer) {
      script().answers = {answer_for(5)};
    }
    script().admissibilities = {c.admissibility};
    // Queued in every case, but without DWM oppose is not called, so the strength counts only
    // where DWM is on.
    script().oppositions = {OppositionReport{.strength = c.strength}};
    const ConjectaPipelineResult result = reason();
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.receipt.reason_code, c.reason) << c.name;
  }
}

// An inadmissible answer needs more evidence only below a completeness of 0.5
// or a provenance of 0.25; at either bound it is merely not admissible.
TEST_F(GovernedPipeline, EvidenceRuleBoundaries) {
  struct Case {
    double completeness;
    double provenance;
    S status;
    const char* reason;
  };
  // Completeness 0.5 and provenance 0.25 are not below their bounds; 0.49 and 0.24 are.
  const Case cases[] = {
      {0.5, 1.0, S::abstain, "evidence_not_admissible"},
      {0.49, 1.0, S::evidence_required, "evidence_incomplete_or_low_provenance"},
      {1.0, 0.25, S::abstain, "evidence_not_admissible"},
      {1.0, 0.24, S::evidence_required, "evidence_incomplete_or_low_provenance"},
  };
  for (const Case& c : cases) {
    SetUp();
    script().bundles = {
        bundle_on(5, 1, 1, {.completeness = c.completeness, .provenance = c.provenance})};
    script().answers = {answer_for(5)};
    // Explicitly inadmissible, so only the completeness and provenance decide between abstain and
    // evidence_required.
    script().admissibilities = {{.admissible = false}};
    const ConjectaPipelineResult result = reason();
    // std::to_string gives six decimals, such as "0.490000 / 1.000000".
    const std::string label = std::to_string(c.completeness) + " / " + std::to_string(c.provenance);
    // Both paths carry the same value, so the assessment must report it unchanged for the boundary
    // to be tested at that exact value.
    ASSERT_EQ(result.assessment.chain_completeness, c.completeness) << label;
    ASSERT_EQ(result.assessment.provenance, c.provenance) << label;
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.receipt.reason_code, c.reason) << label;
  }
}

TEST_F(GovernedPipeline, ResolutionNeedsAnObservedPracticallyStableTrajectory) {
  // One pass gives one trajectory sample, as the state-hash test shows, so two dwell samples
  // cannot be met although the final energy lies in the stability set.
  options_.lyapunov_targets.dwell_samples = 2;
  script().bundles = {bundle_on(5, 1)};
  script().answers = {answer_for(5)};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult result = reason();
  EXPECT_EQ(result.status, S::provisionally_resolved);
  EXPECT_EQ(result.receipt.reason_code, "practical_stability_not_observed");
  EXPECT_TRUE(result.receipt.final_energy_in_stability_set);
  EXPECT_TRUE(result.receipt.lyapunov_analysis_valid);
}

TEST_F(GovernedPipeline, NonObservedEvidenceCannotBeSilentlyResolved) {
  struct Case {
    EdgeKind kind;
    bool downgraded;
  };
  for (const Case& c : {Case{EdgeKind::inferred, true}, Case{EdgeKind::reinforced, true},
                        Case{EdgeKind::hypothesized, true}, Case{EdgeKind::discovered, false}}) {
    // The store holds edge 1 observed, edge 3 of the case's kind and edge 4 inferred; edge 2 is
    // absent.
    SetUp();
    script().add_edge(Edge{.id = 1, .kind = EdgeKind::observed});
    script().add_edge(Edge{.id = 3, .kind = c.kind});
    script().add_edge(Edge{.id = 4, .kind = EdgeKind::inferred});
    script().bundles = {bundle_on(5, 1)};
    // Given in descending order; the reads go up from 1.
    script().answers = {answer_for(5, {4, 3, 2, 1}, {"z note"})};
    script().admissibilities = {kEarned};
    const ConjectaPipelineResult result = reason();
    // Printed as an integer because EdgeKind is an enum.
    const int kind = static_cast<int>(c.kind);
    if (c.downgraded) {
      EXPECT_EQ(result.status, S::provisionally_resolved) << kind;
      EXPECT_EQ(result.receipt.reason_code, "non_observed_evidence_prevented_silent_resolution")
          << kind;
      EXPECT_FALSE(result.receipt.silent_resolution_allowed) << kind;
      EXPECT_EQ(
          result.notes,
          (std::vector<std::string>{
              "selected evidence contains a non-observed edge and cannot be silently resolved",
              "z note"}))
          << kind;
      // Ascending ids; the absent edge 2 is skipped and the scan stops at 3.
      EXPECT_EQ(script().count("get_edge"), 3) << kind;
    } else {
      // Edge 4 is inferred too, so the scan goes on to it.
      EXPECT_EQ(result.receipt.reason_code, "non_observed_evidence_prevented_silent_resolution");
      EXPECT_EQ(script().count("get_edge"), 4) << kind;
    }
    // The terminal event's detail is always the receipt's reason code.
    EXPECT_EQ(result.receipt.events.back().detail, result.receipt.reason_code) << kind;
  }

  SetUp();
  // Only an observed and a discovered edge: discovered alone does not stop a silent resolution.
  script().add_edge(Edge{.id = 1, .kind = EdgeKind::observed});
  script().add_edge(Edge{.id = 2, .kind = EdgeKind::discovered});
  script().bundles = {bundle_on(5, 1)};
  script().answers = {answer_for(5, {2, 1})};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult observed = reason();
  EXPECT_EQ(observed.status, S::resolved);
  EXPECT_TRUE(observed.receipt.silent_resolution_allowed);

  // A status that cannot be resolved still reads every edge.
  SetUp();
  // Edges 2 and 3 are absent, and the admissible answer without a gate is only provisional, so the
  // downgrade never applies and all three ids are read.
  script().add_edge(Edge{.id = 1, .kind = EdgeKind::inferred});
  script().bundles = {bundle_on(5, 1)};
  script().answers = {answer_for(5, {1, 2, 3})};
  script().admissibilities = {{.admissible = true}};
  const ConjectaPipelineResult provisional = reason();
  EXPECT_EQ(provisional.status, S::provisionally_resolved);
  EXPECT_EQ(script().count("get_edge"), 3);
  // The flag stays true, because the status was not going to be resolved.
  EXPECT_TRUE(provisional.receipt.silent_resolution_allowed);
}

TEST_F(GovernedPipeline, NotesAreMergedSortedAndUnique) {
  // An empty bundle with an answer, so the notes come only from the answer and the verdict.
  script().bundles = {FiberBundle{}};
  script().answers = {answer_for(5, {}, {"b", "a", "no causal fibers were produced"})};
  script().admissibilities = {{.notes = {"b", "c"}}};
  const ConjectaPipelineResult result = reason();
  // Answer notes {b, a, ...} and verdict notes {b, c} merge into one sorted list with a single
  // "b".
  EXPECT_EQ(result.notes,
            (std::vector<std::string>{"a", "b", "c", "no causal fibers were produced"}));
}

// --- The state hash --------------------------------------------------------------------

// FNV-1a over little-endian 64-bit words, seeded with the bundle hash.
std::uint64_t expected_state_hash(std::uint64_t seed, const std::vector<std::uint64_t>& words) {
  // The seed is the bundle hash rather than the usual FNV offset basis; 0x100000001b3 is the
  // 64-bit FNV prime, and each word is fed as eight bytes, lowest first.
  std::uint64_t hash = seed;
  for (std::uint64_t word : words) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (word >> (8 * i)) & 0xFF;
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

TEST_F(GovernedPipeline, StateHashCoversExactlyTheGrownOptions) {
  struct Case {
    double min_relevance;
    std::uint64_t word;
  };
  // min_relevance enters the hash scaled by a million and truncated: 0.1234567 gives 123456, -0.5
  // gives -500000 as two's complement, and 1e13 gives 1e19; NaN gives 0, values too large go to
  // all ones, and values too small go to the top bit alone.
  const Case cases[] = {{0.1234567, 123456},
                        {-0.5, static_cast<std::uint64_t>(-500000)},
                        {1e13, 10000000000000000000ULL},
                        {kNaN, 0},
                        {kInf, ~std::uint64_t{0}},
                        {1e20, ~std::uint64_t{0}},
                        {-kInf, 0x8000000000000000ULL},
                        {-1e20, 0x8000000000000000ULL}};
  for (const Case& c : cases) {
    SetUp();
    FiberBundle bundle = bundle_on(5, 0xFEED, 7);
    // budget_bound true contributes the word 1 after the expansion count 7.
    bundle.budget_bound = true;
    script().bundles = {bundle};
    options_.dialectic.min_relevance = c.min_relevance;
    options_.dialectic.focus_nodes = {9, 4};
    // The passthrough fields are set but absent from the expected words, so changing them must
    // leave the hash unchanged.
    options_.dialectic.passthrough_label = "ignored";
    options_.dialectic.passthrough_value = 12.5;
    const ConjectaPipelineResult result = reason();
    ASSERT_EQ(result.trajectory.observations.size(), 1U);
    // The words are expansion count 7, budget bound 1, then max_targets 8, max_depth 2, max_paths
    // 20, paths per target 4, max_expansions 100, the relevance word and the focus nodes 9, 4 in
    // the order given, not sorted.
    EXPECT_EQ(result.trajectory.observations[0].bundle_hash,
              expected_state_hash(0xFEED, {7, 1, 8, 2, 20, 4, 100, c.word, 9, 4}))
        << c.min_relevance;
  }
}

TEST_F(GovernedPipeline, EvidenceUpdateStartsTheTrajectoryWithThePreviousSample) {
  // With a previous state, its hash becomes the first trajectory sample, ahead of this call's
  // sample.
  options_.has_previous_state = true;
  options_.previous_state_hash = 77;
  script().bundles = {bundle_on(5, 1)};
  EXPECT_EQ(reason().trajectory.observations.size(), 2U);
  EXPECT_EQ(reason().trajectory.observations[0].bundle_hash, 77U);

  // A previous hash of 0 counts as no previous state even with the flag set.
  options_.previous_state_hash = 0;
  EXPECT_EQ(reason().trajectory.observations.size(), 1U);
  options_.previous_state_hash = 77;
  options_.has_previous_state = false;
  EXPECT_EQ(reason().trajectory.observations.size(), 1U);
}

// --- Recovery rounds ---------------------------------------------------------------------

TEST_F(GovernedPipeline, NoSearchWithoutASearchableAction) {
  // The stable bundle plans only the external verifier, so the escape that require_escape forces
  // finds nothing to search.
  require_escape();
  options_.max_recovery_rounds = 3;
  script().bundles = {bundle_on(5, 1)};  // only the external verifier is planned
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(result.receipt.rounds.size(), 1U);
  const RecoveryRoundTrace& trace = result.receipt.rounds[0];
  EXPECT_EQ(trace.stop_reason, "no_search_requested");
  EXPECT_TRUE(trace.escape_required);
  EXPECT_FALSE(trace.searchable);
  EXPECT_FALSE(trace.search_requested);
  EXPECT_EQ(trace.opportunity_code, "NO_EXPANSION_OPPORTUNITY");
  EXPECT_EQ(trace.depth_after, trace.depth_before);
  EXPECT_EQ(result.receipt.stop_reason, "no_search_requested");
  // The trace is recorded but the round does not count, because no search ran.
  EXPECT_EQ(result.receipt.recovery_rounds, 0U);
  EXPECT_FALSE(result.receipt.recovery_executed);
  // Only the initial expansion and the round's inspect_targets; without a reopen request the
  // store's edges are never read.
  EXPECT_EQ(script().count("dialectic.expand"), 1);
  EXPECT_EQ(script().count("inspect_targets"), 1);
  EXPECT_EQ(script().count("outgoing_edges"), 0);
}

TEST_F(GovernedPipeline, RoundLimitIsClampedToThree) {
  require_escape();
  // Seven are asked for but at most three run: the initial expansion plus three rounds makes four.
  options_.max_recovery_rounds = 7;
  // Five bundles are queued, but only four are consumed.
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2), family_bundle(5, 3),
                      family_bundle(5, 4), family_bundle(5, 5)};
  const ConjectaPipelineResult result = reason();
  EXPECT_EQ(result.receipt.recovery_rounds, 3U);
  EXPECT_EQ(result.receipt.stop_reason, "max_recursive_cycles_exhausted");
  EXPECT_EQ(script().count("dialectic.expand"), 4);
  ASSERT_EQ(result.receipt.rounds.size(), 3U);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.receipt.rounds[i].round, i);
    EXPECT_EQ(result.receipt.rounds[i].rounds_before, i);
    // Each round's bundle hash differs: 1, 2, 3 and then 4.
    EXPECT_TRUE(result.receipt.rounds[i].hash_changed);
    EXPECT_EQ(result.receipt.rounds[i].stop_reason, i == 2 ? "max_recursive_cycles_exhausted" : "");
  }
  // The final bundle comes from the last round, while the initial one is kept unchanged alongside
  // it.
  EXPECT_EQ(result.bundle.bundle_hash, 4U);
  EXPECT_EQ(result.initial_bundle.bundle_hash, 1U);
  EXPECT_EQ(result.receipt.final_bundle_hash, 4U);
  EXPECT_EQ(result.receipt.initial_bundle_hash, 1U);
  EXPECT_TRUE(result.receipt.recovery_executed);

  SetUp();
  require_escape();
  // Zero rounds: no trace is made, even though an escape is required.
  options_.max_recovery_rounds = 0;
  script().bundles = {family_bundle(5, 1)};
  EXPECT_TRUE(reason().receipt.rounds.empty());
}

TEST_F(GovernedPipeline, OptionGrowthFollowsThePlan) {
  require_escape();
  options_.max_recovery_rounds = 3;
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2), family_bundle(5, 3),
                      family_bundle(5, 4)};
  // The new-family plan adds 4 targets up to 64, doubles the paths up to 256 and doubles the
  // expansions up to 200000: round 1 gives 62, 200 and 200000 (300000 capped).
  options_.dialectic.max_targets = 58;
  options_.dialectic.max_paths = 100;
  options_.dialectic.max_expansions = 150000;
  const ConjectaPipelineResult result = reason();
  // The third round finds every grown option at its bound and stops before
  // expanding.
  ASSERT_EQ(script().expand_calls.size(), 3U);
  // Round 2 gives 64 targets and 256 paths, with expansions already at the cap; round 3 would
  // change nothing, so it stops without a third expansion.
  EXPECT_EQ(result.receipt.stop_reason, "options_unchanged_before_expansion");
  const DialecticOptions& first = script().expand_calls[1].options;
  // 58 + 4.
  EXPECT_EQ(first.max_targets, 62U);
  EXPECT_EQ(first.max_paths, 200U);
  // 150000 doubled is 300000, capped at 200000.
  EXPECT_EQ(first.max_expansions, 200000U);
  EXPECT_EQ(first.max_depth, 2U) << "no depth repair";
  EXPECT_EQ(first.max_paths_per_target, 4U);
  const DialecticOptions& second = script().expand_calls[2].options;
  // 62 + 4 = 64 reaches the cap; 200 doubled is 400, capped at 256.
  EXPECT_EQ(second.max_targets, 64U);
  EXPECT_EQ(second.max_paths, 256U);
  const RecoveryRoundTrace& trace = result.receipt.rounds[0];
  EXPECT_EQ(trace.targets_before, 58U);
  EXPECT_EQ(trace.targets_after, 62U);
  EXPECT_EQ(trace.paths_before, 100U);
  EXPECT_EQ(trace.paths_after, 200U);
  EXPECT_EQ(trace.expansions_after, 200000U);
  EXPECT_TRUE(trace.options_changed);
  EXPECT_TRUE(trace.searchable);
  EXPECT_FALSE(trace.depth_repair);
}

// A plan that seeks discriminating evidence (a material contradiction) or
// reopens a minority explanation (a locked pattern) widens each target by 4
// paths, capped at 64, and doubles the total paths again on top of what a new
// family search already doubled, capped at 256.
TEST_F(GovernedPipeline, SeekAndReopenPlansWidenEveryTarget) {
  struct Case {
    const char* name;
    FiberBundle bundle;
    std::uint64_t targets, paths, per_target;                    // round options
    std::uint64_t targets_after, paths_after, per_target_after;  // grown
  };
  // Seek and reopen leave the targets alone, add 4 to each target's paths (62 + 4 capped at 64)
  // and double the paths (20 to 40); with a new family as well the targets gain 4 and the paths
  // double twice, 20 to 80, or 100 to 400 capped at 256.
  const Case cases[] = {
      {"seek", seek_bundle(5, 1), 8, 20, 4, 8, 40, 8},
      {"reopen a minority", locked_bundle(5, 1), 8, 20, 4, 8, 40, 8},
      {"seek at the per-target cap", seek_bundle(5, 1), 8, 20, 62, 8, 40, 64},
      {"seek past the per-target cap", seek_bundle(5, 1), 8, 20, 64, 8, 40, 64},
      {"seek after a new family", seek_bundle(5, 1, 0.5), 8, 20, 4, 12, 80, 8},
      {"seek after a new family, path cap", seek_bundle(5, 1, 0.5), 8, 100, 4, 12, 256, 8},
  };
  for (const Case& c : cases) {
    SetUp();
    require_escape();
    options_.max_recovery_rounds = 1;
    options_.dialectic.max_targets = c.targets;
    options_.dialectic.max_paths = c.paths;
    options_.dialectic.max_paths_per_target = c.per_target;
    script().bundles = {c.bundle};
    const ConjectaPipelineResult result = reason();
    ASSERT_EQ(script().expand_calls.size(), 2U) << c.name;
    const DialecticOptions& grown = script().expand_calls[1].options;
    EXPECT_EQ(grown.max_targets, c.targets_after) << c.name;
    EXPECT_EQ(grown.max_paths, c.paths_after) << c.name;
    EXPECT_EQ(grown.max_paths_per_target, c.per_target_after) << c.name;
    // Expansions double once from 100 in every case, and the depth never grows, since no plan here
    // asks for time-valid evidence.
    EXPECT_EQ(grown.max_expansions, 200U) << c.name;
    EXPECT_EQ(grown.max_depth, 2U) << c.name;
    const RecoveryRoundTrace& trace = result.receipt.rounds.at(0);
    EXPECT_FALSE(trace.depth_repair) << c.name;
    EXPECT_FALSE(trace.dwm_reopen) << c.name;
    EXPECT_EQ(trace.paths_per_target_before, c.per_target) << c.name;
    EXPECT_EQ(trace.paths_per_target_after, c.per_target_after) << c.name;
    EXPECT_EQ(trace.paths_after, c.paths_after) << c.name;
  }
}

// A DWM reopen widens by the number of challenged nodes, at most 4, on top of
// the plan's growth, and focuses the expansion on them; the reopen event
// carries the evidence of every fiber on a focus node.
TEST_F(GovernedPipeline, DwmReopenWidensByAtMostFourChallengedNodes) {
  struct Case {
    std::vector<NodeId> challenged;
    std::uint64_t targets, per_target;              // round options
    std::uint64_t targets_after, per_target_after;  // grown
  };
  // The targets grow by the number of challenged entries, capped at 4: three nodes give 8 + 3 =
  // 11, and six give 8 + 4 = 12; each target's paths get the seek plan's 4 first, then the same
  // count (4 + 4 + 3 = 11).
  const Case cases[] = {
      // The seek plan adds 4 to each target's paths before the reopen does.
      {{9, 5, 12}, 8, 4, 11, 11},
      {{9, 5, 12, 13}, 8, 4, 12, 12},
      {{9, 5, 12, 13, 14, 5}, 8, 4, 12, 12},
      // Here the seek plan takes the per-target bound to its cap first.
      {{9, 5, 12, 13, 14, 5}, 62, 62, 64, 64},
  };
  for (const Case& c : cases) {
    SetUp();
    require_escape();
    options_.enable_dwm = true;
    options_.dwm_reexpansion = true;
    options_.max_recovery_rounds = 1;
    options_.dialectic.max_targets = c.targets;
    options_.dialectic.max_paths_per_target = c.per_target;
    // An edge from the challenged node 9 to 999, a node on no path of the bundle, gives the reopen
    // a new node to reach.
    script().add_edge(Edge{.id = 1, .source = 9, .target = 999});
    FiberBundle bundle = seek_bundle(5, 1);
    bundle.fibers.push_back(bundle_on(3, 1).fibers[0]);
    // The initial bundle has a seek fiber on 5 and a plain fiber on 3; the round uses the plain
    // bundle with hash 2.
    script().bundles = {bundle, bundle_on(5, 2)};
    script().oppositions = {
        OppositionReport{.challenged_nodes = c.challenged, .reopen_requested = true}};
    const ConjectaPipelineResult result = reason();
    const std::string label = std::to_string(c.challenged.size()) + " challenged, " +
                              std::to_string(c.targets) + " targets";
    ASSERT_EQ(script().expand_calls.size(), 2U) << label;
    const DialecticOptions& grown = script().expand_calls[1].options;
    // The expansion's focus keeps the challenged list as given, order and duplicates included,
    // while the reopen event below sorts and de-duplicates it.
    EXPECT_EQ(grown.focus_nodes, c.challenged) << label;
    EXPECT_EQ(grown.max_targets, c.targets_after) << label;
    EXPECT_EQ(grown.max_paths_per_target, c.per_target_after) << label;
    // 20 doubled by the seek plan, then again by the reopen.
    EXPECT_EQ(grown.max_paths, 80U) << "seek, then reopen, each doubles: " << label;
    // 100 doubled twice, once for the plan and once for the reopen.
    EXPECT_EQ(grown.max_expansions, 400U) << label;
    const RecoveryRoundTrace& trace = result.receipt.rounds.at(0);
    EXPECT_TRUE(trace.dwm_reopen) << label;
    EXPECT_EQ(trace.targets_after, c.targets_after) << label;
    // Counts the entries of the focus list, duplicates included: six for the last two cases.
    EXPECT_EQ(trace.focus_after, c.challenged.size()) << label;

    ASSERT_EQ(event_types(result),
              (std::vector<T>{T::hypothesis_set, T::decision, T::reopen, T::terminal}))
        << label;
    const NativeEpistemicEvent& reopen = result.receipt.events[2];
    std::vector<NodeId> focus = c.challenged;
    std::sort(focus.begin(), focus.end());
    focus.erase(std::unique(focus.begin(), focus.end()), focus.end());
    EXPECT_EQ(reopen.focus_nodes, focus) << label;
    // Node 5 is in every challenged list and is the only focus node with a fiber, so its edges and
    // families are the only ones lent; the fiber on 3 is not a focus node.
    EXPECT_EQ(reopen.evidence_edges, (std::vector<EdgeId>{51, 52})) << label;
    EXPECT_EQ(reopen.evidence_families, (std::vector<std::string>{"family-1", "family-2"}))
        << label;
  }
}

TEST_F(GovernedPipeline, UnchangedSearchWithoutProgressStalls) {
  require_escape();
  options_.max_recovery_rounds = 3;
  // The round finds neither a new hash nor more expansion work, and the new-family plan does not
  // deepen, so nothing counts as progress.
  script().bundles = {family_bundle(5, 1)};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(result.receipt.rounds.size(), 1U);
  EXPECT_EQ(result.receipt.rounds[0].stop_reason, "no_progress_after_expansion");
  EXPECT_FALSE(result.receipt.rounds[0].frontier_progress);
  EXPECT_EQ(result.receipt.rounds[0].stagnant_rounds, 1U);
  EXPECT_TRUE(result.receipt.stalled);
  EXPECT_EQ(result.receipt.stagnant_rounds, 1U);
  EXPECT_EQ(result.receipt.recovery_rounds, 1U) << "the round still commits";

  // Options already at their bounds never reach an expansion.
  SetUp();
  require_escape();
  options_.max_recovery_rounds = 3;
  // 64, 256 and 200000 are the caps of option growth, so the new-family plan changes nothing and
  // the round stops before expanding.
  options_.dialectic.max_targets = 64;
  options_.dialectic.max_paths = 256;
  options_.dialectic.max_expansions = 200000;
  script().bundles = {family_bundle(5, 1)};
  const ConjectaPipelineResult bounded = reason();
  EXPECT_EQ(bounded.receipt.stop_reason, "options_unchanged_before_expansion");
  EXPECT_EQ(bounded.receipt.recovery_rounds, 0U);
  EXPECT_EQ(script().count("dialectic.expand"), 1);
}

TEST_F(GovernedPipeline, FrontierProgressFromExpansionWork) {
  require_escape();
  options_.max_recovery_rounds = 2;
  // All three bundles have hash 1; the expansion count rises from 1 to 4 in the first round, which
  // is progress, and stays at 4 in the second, which is not.
  script().bundles = {family_bundle(5, 1, 1), family_bundle(5, 1, 4), family_bundle(5, 1, 4)};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(result.receipt.rounds.size(), 2U);
  EXPECT_TRUE(result.receipt.rounds[0].frontier_progress);
  EXPECT_FALSE(result.receipt.rounds[0].hash_changed);
  EXPECT_EQ(result.receipt.rounds[0].expansion_count_after, 4U);
  EXPECT_EQ(result.receipt.rounds[1].stop_reason, "no_progress_after_expansion");
  EXPECT_EQ(result.receipt.frontier_progress_rounds, 1U);
  // Both rounds leave the hash unchanged and so both count as stagnant, progress or not; only the
  // first showed frontier progress.
  EXPECT_EQ(result.receipt.stagnant_rounds, 2U);
}

TEST_F(GovernedPipeline, DepthRepairDeepensAndToleratesStagnation) {
  require_escape();
  options_.max_recovery_rounds = 3;
  // No stagnant round is allowed, yet the rounds go on, because deepening counts as progress.
  options_.max_stagnant_rounds = 0;
  script().bundles = {depth_bundle(5, 1)};
  const ConjectaPipelineResult result = reason();
  // A deeper search counts as progress even when the bundle is unchanged.
  ASSERT_EQ(result.receipt.rounds.size(), 3U);
  EXPECT_EQ(result.receipt.stop_reason, "max_recursive_cycles_exhausted");
  EXPECT_EQ(result.receipt.frontier_progress_rounds, 3U);
  // The depth grows by one from 2 each round, and expansions double from 100.
  const std::uint32_t depths[] = {3, 4, 5};
  const std::uint64_t expansions[] = {200, 400, 800};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(script().expand_calls[i + 1].options.max_depth, depths[i]);
    EXPECT_EQ(script().expand_calls[i + 1].options.max_expansions, expansions[i]);
    EXPECT_TRUE(result.receipt.rounds[i].depth_repair);
  }

  // At depth 16 only the stagnation allowance keeps the rounds going.
  for (std::uint32_t allowance : {0U, 1U}) {
    SetUp();
    require_escape();
    options_.max_recovery_rounds = 3;
    options_.max_stagnant_rounds = allowance;
    // Depth 16 is the ceiling of growth, so the plan cannot deepen; 25000 expansions still double
    // to 50000, so the options change and the round expands.
    options_.dialectic.max_depth = 16;
    options_.dialectic.max_expansions = 25000;
    script().bundles = {depth_bundle(5, 1)};
    const ConjectaPipelineResult deep = reason();
    EXPECT_EQ(script().expand_calls[1].options.max_depth, 16U);
    if (allowance == 0) {
      EXPECT_EQ(deep.receipt.stop_reason, "no_progress_after_expansion");
      EXPECT_EQ(deep.receipt.rounds.size(), 1U);
    } else {
      ASSERT_EQ(deep.receipt.rounds.size(), 2U);
      // The second stagnant round goes past an allowance of 1, so the rounds stop there.
      EXPECT_EQ(deep.receipt.rounds[1].stagnant_rounds, 2U);
      EXPECT_EQ(deep.receipt.stop_reason, "no_progress_after_expansion");
    }
  }
}

TEST_F(GovernedPipeline, RoundsReplaceTheFinalStateAndKeepTheInitialOne) {
  require_escape();
  options_.max_recovery_rounds = 1;
  options_.enable_dwm = true;
  // DWM runs oppose, but without re-expansion there is no reopen, so the revision comes from the
  // round's own convergence.
  options_.dwm_reexpansion = false;
  script().bundles = {family_bundle(5, 1), family_bundle(6, 2)};
  script().answers = {answer_for(5), answer_for(6, {61})};
  // The initial verdict is admissible without the gate, so the first status is provisional; the
  // round's earned verdict resolves on node 6.
  script().admissibilities = {{.admissible = true}, kEarned};
  script().oppositions = {OppositionReport{.objections = {"first"}},
                          OppositionReport{.objections = {"second"}}};
  // The inspection queue gives target lists for the initial pass and for the round, and the trace
  // keeps both.
  script().inspections = {{5}, {6, 7}};
  const ConjectaPipelineResult result = reason();
  EXPECT_EQ(result.initial_answer.node, 5U);
  EXPECT_EQ(result.answer.node, 6U);
  EXPECT_EQ(result.initial_opposition.objections.at(0), "first");
  EXPECT_EQ(result.opposition.objections.at(0), "second");
  EXPECT_EQ(result.initial_admissibility.resolution_gate, false);
  EXPECT_TRUE(result.admissibility.resolution_gate);
  EXPECT_EQ(result.bundle.fibers.at(0).target_node, 6U);
  const RecoveryRoundTrace& trace = result.receipt.rounds.at(0);
  EXPECT_EQ(trace.targets_inspected_before, (std::vector<NodeId>{5}));
  EXPECT_EQ(trace.targets_inspected_after, (std::vector<NodeId>{6, 7}));
  EXPECT_TRUE(trace.answer_before && trace.answer_after);
  EXPECT_EQ(trace.node_before, 5U);
  EXPECT_EQ(trace.node_after, 6U);
  EXPECT_EQ(trace.status_before, S::provisionally_resolved);
  EXPECT_EQ(trace.status_after, S::resolved);
  EXPECT_EQ(trace.committed_before, 5U);
  EXPECT_EQ(trace.committed_after, 6U);
  // The round's controller calls see the round's bundle and options.
  const scripted::ControllerCall& converge = script().controller_calls.at(5);
  // Controller calls go assess, converge, oppose and inspect_targets for each pass, so index 5 is
  // the round's converge; its options carry the grown 8 + 4 = 12 targets.
  EXPECT_EQ(converge.operation, "converge");
  EXPECT_EQ(converge.bundle.bundle_hash, 2U);
  EXPECT_EQ(converge.options.max_targets, 12U);

  // Moving the commitment from 5 to 6 emits a revision, a withdrawal of 5, a recommitment on 6
  // and, since 6 is earned, a resolution, all before the terminal event.
  EXPECT_EQ(event_types(result),
            (std::vector<T>{T::hypothesis_set, T::decision, T::revision, T::decommitment,
                            T::recommitment, T::resolution, T::terminal}));
  const auto& revision = result.receipt.events[2];
  EXPECT_EQ(revision.source, EpistemicEventSource::conjecta);
  EXPECT_EQ(revision.previous_node, 5U);
  EXPECT_EQ(revision.node, 6U);
  EXPECT_EQ(revision.state, "revised");
  EXPECT_EQ(revision.detail, "bounded recovery changed the operative hypothesis");
  const auto& decommitment = result.receipt.events[3];
  EXPECT_EQ(decommitment.previous_node, 5U);
  // A decommitment names the withdrawn node as previous_node and leaves node at 0.
  EXPECT_EQ(decommitment.node, 0U);
  EXPECT_EQ(decommitment.detail, "governed projection withdrew the previous commitment");
  const auto& recommitment = result.receipt.events[4];
  EXPECT_EQ(recommitment.previous_node, 5U);
  EXPECT_EQ(recommitment.node, 6U);
  EXPECT_EQ(recommitment.state, "recommitted");
  EXPECT_EQ(recommitment.evidence_edges, (std::vector<EdgeId>{61}));
  const auto& resolution = result.receipt.events[5];
  EXPECT_EQ(resolution.node, 6U);
  EXPECT_EQ(resolution.detail, "all governed resolution conditions were earned");
  EXPECT_EQ(result.status, S::resolved);
}

TEST_F(GovernedPipeline, LosingTheAnswerRevisesToAbstainThenDecommits) {
  require_escape();
  options_.max_recovery_rounds = 1;
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2)};
  // The round's answer is empty and its verdict default, so the operative hypothesis is lost.
  script().answers = {answer_for(5), ConvergedAnswer{}};
  script().admissibilities = {kEarned, {}};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(event_types(result), (std::vector<T>{T::hypothesis_set, T::decision, T::revision,
                                                 T::decommitment, T::terminal}));
  // The revision moves to abstain, with no node, before 5 is withdrawn.
  EXPECT_EQ(result.receipt.events[2].state, "abstain");
  EXPECT_EQ(result.receipt.events[2].node, 0U);
  EXPECT_EQ(result.receipt.events[3].previous_node, 5U);
}

TEST_F(GovernedPipeline, UnstableResolvedRoundIsOnlyProvisional) {
  require_escape();
  options_.max_recovery_rounds = 1;
  // Three dwell samples are more than this one-round run reaches, so the earned round counts only
  // as provisional.
  options_.lyapunov_targets.dwell_samples = 3;
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2)};
  script().answers = {answer_for(5)};
  script().admissibilities = {{.admissible = true}, kEarned};
  const ConjectaPipelineResult result = reason();
  const RecoveryRoundTrace& trace = result.receipt.rounds.at(0);
  EXPECT_EQ(trace.status_after, S::provisionally_resolved);
  EXPECT_EQ(trace.committed_after, 5U);
  EXPECT_EQ(count_events(result, T::resolution), 0);
  EXPECT_EQ(result.receipt.reason_code, "practical_stability_not_observed");
}

TEST_F(GovernedPipeline, OscillationStopsAndContestsTheAnswer) {
  require_escape();
  options_.max_recovery_rounds = 3;
  // Coherence alternates between 1 and 0.25 from round to round, so the energy rises and falls and
  // the reversals show up by the third round.
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2, 1, 0.25), family_bundle(5, 3),
                      family_bundle(5, 4, 1, 0.25)};
  script().answers = {answer_for(5)};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(result.receipt.rounds.size(), 3U);
  const RecoveryRoundTrace& last = result.receipt.rounds[2];
  EXPECT_TRUE(last.oscillation);
  EXPECT_FALSE(last.limit_cycle);
  EXPECT_EQ(last.stop_reason, "lyapunov_oscillation");
  EXPECT_EQ(last.status_after, S::contested);
  // The oscillation withdraws the commitment on 5 in the last round.
  EXPECT_EQ(last.committed_after, 0U);
  EXPECT_EQ(result.status, S::contested);
  EXPECT_EQ(result.receipt.reason_code, "lyapunov_limit_cycle_or_oscillation");
  EXPECT_EQ(result.receipt.rounds[0].status_after, S::provisionally_resolved)
      << "low coherence fails the earned resolution, no override before the reversals";
  EXPECT_EQ(result.receipt.rounds[0].committed_after, 5U);
  EXPECT_GE(count_events(result, T::decommitment), 1);
}

// DWM reopen with options at their bounds: the rounds go on although the
// options no longer change, and a bundle that comes back two rounds later
// closes a limit cycle.
TEST_F(GovernedPipeline, DwmReopenAndLimitCycle) {
  options_.enable_dwm = true;
  options_.dwm_reexpansion = true;
  options_.max_recovery_rounds = 3;
  // Every option starts at its cap, so in round 0 only the focus nodes change the options, and
  // later rounds change nothing.
  options_.dialectic.max_targets = 64;
  options_.dialectic.max_paths = 256;
  options_.dialectic.max_paths_per_target = 64;
  options_.dialectic.max_expansions = 200000;
  script().add_edge(Edge{.id = 1, .source = 9, .target = 999});
  // The hashes alternate 10, 11, 10, 11; the third round's bundle repeats the first round's.
  script().bundles = {bundle_on(5, 10), bundle_on(5, 11), bundle_on(5, 10), bundle_on(5, 11)};
  // Only one opposition is queued; it asks for challenge, corroboration and reopen together, which
  // yields three events in round 0.
  script().oppositions = {OppositionReport{.corroboration_requests = {"find a second source"},
                                           .challenged_nodes = {9},
                                           .challenge_requested = true,
                                           .corroboration_requested = true,
                                           .reopen_requested = true,
                                           .challenged_targets = {5}}};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(result.receipt.rounds.size(), 3U);
  const RecoveryRoundTrace& first = result.receipt.rounds[0];
  EXPECT_TRUE(first.dwm_reopen);
  EXPECT_TRUE(first.expandable);
  EXPECT_EQ(first.opportunity_code, "NEW_ELIGIBLE_NODE_AVAILABLE");
  EXPECT_TRUE(first.options_changed) << "focus nodes were added";
  EXPECT_EQ(first.focus_after, 1U);
  EXPECT_FALSE(result.receipt.rounds[1].options_changed);
  EXPECT_TRUE(result.receipt.rounds[2].limit_cycle);
  EXPECT_EQ(result.receipt.stop_reason, "lyapunov_limit_cycle");
  // No answer is queued, so the limit cycle ends in abstain rather than contested.
  EXPECT_EQ(result.status, S::abstain) << "no answer";
  EXPECT_EQ(result.receipt.reason_code, "lyapunov_limit_cycle_or_oscillation");
  EXPECT_EQ(script().expand_calls[1].options.focus_nodes, (std::vector<NodeId>{9}));
  // The challenged node's outgoing edges are read at the query's snapshot.
  EXPECT_EQ(script().outgoing_edge_reads.at(0), (std::pair<NodeId, std::uint64_t>{9, 33}));

  // Round 0: challenge, corroboration and reopen, in that order.
  const auto& events = result.receipt.events;
  ASSERT_GE(events.size(), 5U);
  EXPECT_EQ(events[2].type, T::challenge);
  EXPECT_EQ(events[2].source, EpistemicEventSource::dwm);
  EXPECT_EQ(events[2].node, 5U);
  EXPECT_EQ(events[2].focus_nodes, (std::vector<NodeId>{9}));
  EXPECT_EQ(events[2].evidence_edges, (std::vector<EdgeId>{51, 52}));
  // The state says expandable because the edge from 9 to 999 reaches a new node; with no such edge
  // the state is challenged_frontier_exhausted.
  EXPECT_EQ(events[2].state, "challenged_expandable");
  EXPECT_EQ(events[2].detail, "material opposition challenges target 5");
  EXPECT_EQ(events[3].type, T::corroboration_search);
  EXPECT_EQ(events[3].state, "evidence_insufficient");
  // The detail is the opposition's own corroboration request text.
  EXPECT_EQ(events[3].detail, "find a second source");
  EXPECT_EQ(events[4].type, T::reopen);
  EXPECT_EQ(events[4].focus_nodes, (std::vector<NodeId>{9}));
  EXPECT_EQ(events[4].state, "reopened");
  EXPECT_EQ(events[4].detail, "DWM opposition request activated bounded re-expansion");
  EXPECT_EQ(events[4].round, 0U);
}

TEST_F(GovernedPipeline, ExpansionOpportunityFilters) {
  struct Case {
    const char* name;
    QueryMode mode;
    Edge edge;
    bool expandable;
  };
  // Each case differs only in the edge from 9: its evidence state, kind, relation class or target;
  // 101 lies on a bundle path and is already known. A cast mode of 3 is named here as acting as
  // standard.
  const Case cases[] = {
      {"active observed", QueryMode::factual, {.target = 999}, true},
      {"empty state is not active",
       QueryMode::standard,
       {.target = 999, .metadata = {{"evidence_state", ""}, {"tessarin_evidence_state", "active"}}},
       false},
      {"legacy refuted",
       QueryMode::standard,
       {.target = 999, .metadata = {{"tessarin_evidence_state", "refuted"}}},
       true},
      {"superseded",
       QueryMode::standard,
       {.target = 999, .metadata = {{"evidence_state", "superseded"}}},
       false},
      {"legacy superseded",
       QueryMode::standard,
       {.target = 999, .metadata = {{"tessarin_evidence_state", "superseded"}}},
       false},
      {"legacy key present but empty",
       QueryMode::standard,
       {.target = 999, .metadata = {{"tessarin_evidence_state", ""}}},
       false},
      {"inferred in factual",
       QueryMode::factual,
       {.target = 999, .kind = EdgeKind::inferred},
       false},
      {"inferred in standard",
       QueryMode::standard,
       {.target = 999, .kind = EdgeKind::inferred},
       true},
      {"hypothesized in standard",
       QueryMode::standard,
       {.target = 999, .kind = EdgeKind::hypothesized},
       false},
      {"hypothesized in mode 3, which acts as standard",
       static_cast<QueryMode>(3),
       {.target = 999, .kind = EdgeKind::hypothesized},
       false},
      {"inferred in mode 3",
       static_cast<QueryMode>(3),
       {.target = 999, .kind = EdgeKind::inferred},
       true},
      {"hypothesized in theoretical",
       QueryMode::theoretical,
       {.target = 999, .kind = EdgeKind::hypothesized},
       true},
      {"analogy in factual",
       QueryMode::factual,
       {.target = 999, .relation_class = RelationClass::analogy},
       false},
      {"shortcut without derivation",
       QueryMode::factual,
       {.target = 999, .relation_class = RelationClass::compressed_shortcut},
       false},
      {"shortcut with derivation",
       QueryMode::factual,
       {.target = 999,
        .relation_class = RelationClass::compressed_shortcut,
        .metadata = {{"derived_from", "rule-7"}}},
       true},
      {"known path node", QueryMode::standard, {.target = 101}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    options_.enable_dwm = true;
    options_.max_recovery_rounds = 1;
    options_.dialectic.mode = c.mode;
    Edge edge = c.edge;
    // Every case's edge is id 1 from node 9, the challenged node, so only the case's fields vary.
    edge.id = 1;
    edge.source = 9;
    script().add_edge(edge);
    script().bundles = {bundle_on(5, 1)};
    // The reopen request is what makes the pipeline read node 9's edges; with re-expansion off, no
    // reopen runs.
    script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true}};
    const ConjectaPipelineResult result = reason();
    const RecoveryRoundTrace& trace = result.receipt.rounds.at(0);
    EXPECT_EQ(trace.expandable, c.expandable) << c.name;
    EXPECT_EQ(trace.opportunity_code,
              c.expandable ? "NEW_ELIGIBLE_NODE_AVAILABLE" : "NO_EXPANSION_OPPORTUNITY")
        << c.name;
    EXPECT_FALSE(trace.dwm_reopen) << "re-expansion is off: " << c.name;
  }

  // A known target is still expandable when a budget bound holds.
  SetUp();
  options_.enable_dwm = true;
  options_.max_recovery_rounds = 1;
  // Two paths per target equals the two paths on node 5, so a budget bound holds even though 101
  // is known.
  options_.dialectic.max_paths_per_target = 2;
  script().add_edge(Edge{.id = 1, .source = 9, .target = 101});
  script().bundles = {bundle_on(5, 1)};
  script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true}};
  EXPECT_EQ(reason().receipt.rounds.at(0).opportunity_code, "BUDGET_BOUND_AND_EXPANDABLE");

  // Without a reopen request the store is not read.
  SetUp();
  options_.enable_dwm = true;
  options_.max_recovery_rounds = 1;
  script().bundles = {bundle_on(5, 1)};
  // Challenged nodes without a reopen request.
  script().oppositions = {OppositionReport{.challenged_nodes = {9}}};
  (void)reason();
  EXPECT_EQ(script().count("outgoing_edges"), 0);
}

// With no new node in reach, a search is still possible when any one budget
// bound of the bundle holds; each bound counts from equality.
TEST_F(GovernedPipeline, ExpansionOpportunityBudgetBounds) {
  struct Case {
    const char* name;
    bool budget_bound;
    std::uint64_t expansion_count;
    std::uint64_t max_expansions, max_paths, max_paths_per_target;
    bool expandable;
  };
  // Two fibers of two paths each: 4 paths in all, 2 on each target.
  const Case cases[] = {
      {"no bound reached", false, 99, 100, 5, 3, false},
      {"budget bound", true, 1, 100, 5, 3, true},
      {"expansions used up", false, 100, 100, 5, 3, true},
      {"total paths at the bound", false, 1, 100, 4, 3, true},
      {"one target at its bound", false, 1, 100, 5, 2, true},
  };
  // The store has only an edge from 9 to a known node, so no new node is in reach and only a
  // budget bound can make a search possible; in the first case the expansions are at 99 of 100,
  // the paths at 4 of 5 and each target at 2 of 3.
  for (const Case& c : cases) {
    SetUp();
    options_.enable_dwm = true;
    options_.max_recovery_rounds = 1;
    options_.dialectic.max_expansions = c.max_expansions;
    options_.dialectic.max_paths = c.max_paths;
    options_.dialectic.max_paths_per_target = c.max_paths_per_target;
    script().add_edge(Edge{.id = 1, .source = 9, .target = 101});  // a known path node
    FiberBundle bundle = bundle_on(5, 1, c.expansion_count);
    // A second fiber on node 6 gives two targets of two paths each.
    bundle.fibers.push_back(bundle_on(6, 1).fibers[0]);
    bundle.budget_bound = c.budget_bound;
    script().bundles = {bundle};
    script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true}};
    const RecoveryRoundTrace trace = reason().receipt.rounds.at(0);
    EXPECT_EQ(trace.expandable, c.expandable) << c.name;
    EXPECT_EQ(trace.opportunity_code,
              c.expandable ? "BUDGET_BOUND_AND_EXPANDABLE" : "NO_EXPANSION_OPPORTUNITY")
        << c.name;
  }
}

// --- Evidence update ----------------------------------------------------------------------

TEST_F(GovernedPipeline, EvidenceUpdateRevisionEvents) {
  struct Case {
    const char* name;
    NodeId operative;
    NodeId committed;
    NodeId earlier;
    std::vector<T> expected;
  };
  // Commitments already on 5 need only a resolution; commitments on 4 are revised, withdrawn and
  // renewed on 5; with no previous commitment but an earlier one on 2, a recommitment follows.
  const Case cases[] = {
      {"same commitment", 5, 5, 0, {T::resolution}},
      {"changed commitment",
       4,
       4,
       0,
       {T::revision, T::decommitment, T::recommitment, T::resolution}},
      {"earlier commitment", 0, 0, 2, {T::recommitment, T::resolution}},
  };
  for (const Case& c : cases) {
    SetUp();
    options_.has_previous_state = true;
    options_.track_operative_revision = true;
    options_.require_resolution_event = true;
    options_.previous_operative_node = c.operative;
    options_.previous_committed_node = c.committed;
    options_.earlier_commitment_node = c.earlier;
    script().bundles = {bundle_on(5, 1)};
    script().answers = {answer_for(5, {51})};
    script().admissibilities = {kEarned};
    const ConjectaPipelineResult result = reason();
    std::vector<T> types = event_types(result);
    ASSERT_GE(types.size(), 3U) << c.name;
    // The events between the decision and the terminal one.
    EXPECT_EQ(std::vector<T>(types.begin() + 2, types.end() - 1), c.expected) << c.name;
    for (std::size_t i = 2; i + 1 < types.size(); ++i) {
      const NativeEpistemicEvent& event = result.receipt.events[i];
      EXPECT_EQ(event.source, EpistemicEventSource::conjecta) << c.name;
      EXPECT_EQ(event.evidence_edges, (std::vector<EdgeId>{51})) << c.name;
      EXPECT_EQ(event.hypothesis_nodes, (std::vector<NodeId>{5})) << c.name;
    }
  }

  // Withdrawn without a replacement; the revision names no operative node.
  SetUp();
  options_.has_previous_state = true;
  options_.track_operative_revision = true;
  options_.require_resolution_event = true;
  options_.previous_operative_node = 4;
  options_.previous_committed_node = 4;
  script().bundles = {bundle_on(5, 1)};
  // No answer is queued, so the earlier commitment on 4 is withdrawn with nothing to replace it.
  const ConjectaPipelineResult withdrawn = reason();
  ASSERT_EQ(event_types(withdrawn), (std::vector<T>{T::hypothesis_set, T::decision, T::revision,
                                                    T::decommitment, T::terminal}));
  EXPECT_EQ(withdrawn.receipt.events[2].state, "revised_to_no_operative");
  EXPECT_EQ(withdrawn.receipt.events[2].detail,
            "new persistent evidence changed the previously governed operative hypothesis");
  EXPECT_EQ(withdrawn.receipt.events[3].detail,
            "new persistent evidence withdrew the previous governed commitment");
}

TEST_F(GovernedPipeline, EvidenceUpdateDoesNotRepeatEventsTheRoundsRecorded) {
  require_escape();
  options_.max_recovery_rounds = 1;
  options_.has_previous_state = true;
  options_.previous_committed_node = 4;
  // The initial answer keeps 4, and the round moves to 5, recording the withdrawal and the
  // recommitment itself.
  script().bundles = {family_bundle(4, 1), family_bundle(5, 2)};
  script().answers = {answer_for(4), answer_for(5)};
  script().admissibilities = {kEarned};
  const ConjectaPipelineResult result = reason();
  // The evidence update sees the same pair of commitments, from 4 to 5, and adds nothing.
  EXPECT_EQ(count_events(result, T::decommitment), 1);
  EXPECT_EQ(count_events(result, T::recommitment), 1);
  EXPECT_EQ(result.operative_node, 5U);
}

// Rounds already recorded the withdrawal of 4 and the move to 5; the update
// adds only what is new (the withdrawal of 3), numbered with the rounds run.
TEST_F(GovernedPipeline, EvidenceUpdateAddsOnlyNewPairsAfterTheRounds) {
  require_escape();
  options_.max_recovery_rounds = 1;
  options_.has_previous_state = true;
  options_.track_operative_revision = true;
  options_.previous_operative_node = 4;
  // The previous operative node 4 differs from the committed node 3, so the update has a
  // withdrawal of 3 that the rounds did not record.
  options_.previous_committed_node = 3;
  script().bundles = {family_bundle(4, 1), family_bundle(5, 2)};
  script().answers = {answer_for(4), answer_for(5, {52})};
  script().admissibilities = {{.admissible = true}};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(event_types(result),
            (std::vector<T>{T::hypothesis_set, T::decision, T::revision, T::decommitment,
                            T::recommitment, T::decommitment, T::recommitment, T::terminal}));
  const auto& events = result.receipt.events;
  EXPECT_EQ(events[2].previous_node, 4U) << "the round's revision stands for the update's";
  EXPECT_EQ(events[2].node, 5U);
  EXPECT_EQ(events[2].state, "revised");
  EXPECT_EQ(events[5].previous_node, 3U);
  EXPECT_EQ(events[5].node, 0U);
  EXPECT_EQ(events[5].detail, "new persistent evidence withdrew the previous governed commitment");
  EXPECT_EQ(events[6].previous_node, 3U);
  EXPECT_EQ(events[6].node, 5U);
  EXPECT_EQ(events[6].state, "recommitted");
  EXPECT_EQ(events[6].detail,
            "new persistent evidence earned a governed commitment after a previous commitment");
  for (std::size_t i = 5; i < 7; ++i) {
    // Round 1 is the number of rounds run, not the index of the round.
    EXPECT_EQ(events[i].round, 1U) << i;
    EXPECT_EQ(events[i].source, EpistemicEventSource::conjecta) << i;
    EXPECT_EQ(events[i].hypothesis_nodes, (std::vector<NodeId>{5})) << i;
    EXPECT_EQ(events[i].evidence_edges, (std::vector<EdgeId>{52})) << i;
    // family-1 is the family of path 0, the path answer_for selects.
    EXPECT_EQ(events[i].evidence_families, (std::vector<std::string>{"family-1"})) << i;
  }

  // Without tracking, a changed operative node records no revision; a
  // resolution is asked for but the status is only provisional.
  SetUp();
  options_.has_previous_state = true;
  options_.previous_operative_node = 4;
  options_.previous_committed_node = 5;
  options_.require_resolution_event = true;
  script().bundles = {bundle_on(5, 1)};
  script().answers = {answer_for(5)};
  script().admissibilities = {{.admissible = true}};
  // The previous commitment is already 5, the new answer, so no commitment event is added either.
  EXPECT_EQ(event_types(reason()), (std::vector<T>{T::hypothesis_set, T::decision, T::terminal}));
}

// --- Model world ---------------------------------------------------------------------------

TEST_F(GovernedPipeline, RecordsResultOppositionAndRepairsInTheModelWorld) {
  options_.record_in_model_world = true;
  options_.enable_dwm = true;
  // The script's world returns this hash when the pipeline asks for the event log hash.
  script().event_log_hash = 0xC0FFEE;
  script().bundles = {bundle_on(42, 1)};
  script().answers = {answer_for(42, {7, 3})};
  // Semantic verification 2 makes the status contested, as in the status-projection cases.
  script().admissibilities = {{.admissible = true, .semantic_verification = 2}};
  script().oppositions = {OppositionReport{.objections = {"first objection", "second"}}};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(result.status, S::contested);
  const auto& adds = script().world_adds;
  // One node for the result, one for the opposition, and one per repair action.
  ASSERT_EQ(adds.size(), 2U + result.repair_plan.actions.size());
  ASSERT_GE(result.repair_plan.actions.size(), 1U);
  const ModelWorldNode& node = adds[0].first;
  EXPECT_EQ(adds[0].second, "record governed reasoning result");
  // Id 0 is passed for every new node.
  EXPECT_EQ(node.id, 0U);
  EXPECT_EQ(node.kind, 2);
  // The status changes the variant: a provisionally resolved result is recorded with variant 1 in
  // the metadata test further down.
  EXPECT_EQ(node.variant, 2);
  EXPECT_EQ(node.layer, 4);
  EXPECT_EQ(node.text, "Reasoning result for Tessarin node 42");
  // Sorted from the answer's 7, 3.
  EXPECT_EQ(node.edges, (std::vector<EdgeId>{3, 7}));
  EXPECT_TRUE(node.references.empty());
  // The energy is formatted with %f, six decimals; the bundle hash and counts are in decimal.
  EXPECT_EQ(node.metadata, (std::map<std::string, std::string>{{"epistemic_status", "contested"},
                                                               {"bundle_hash", "1"},
                                                               {"lyapunov_energy", "0.000000"},
                                                               {"evidence_admissible", "true"},
                                                               {"semantic_verification", "2"},
                                                               {"route_checker_executed", "false"},
                                                               {"frontier_progress_rounds", "0"}}));
  EXPECT_EQ(adds[1].second, "record dialectic opposition");
  EXPECT_EQ(adds[1].first.kind, 5);
  EXPECT_EQ(adds[1].first.variant, 1);
  // Only the first objection becomes the node's text; the second gets no node of its own, as the
  // add count above shows.
  EXPECT_EQ(adds[1].first.text, "first objection");
  EXPECT_TRUE(adds[1].first.metadata.empty());
  for (std::size_t i = 0; i < result.repair_plan.actions.size(); ++i) {
    EXPECT_EQ(adds[2 + i].second, "record bounded auto-repair proposal");
    EXPECT_EQ(adds[2 + i].first.kind, 7);
    EXPECT_EQ(adds[2 + i].first.variant, 0);
    EXPECT_EQ(adds[2 + i].first.text, result.repair_plan.actions[i].text);
  }
  EXPECT_EQ(script().count("event_log_hash"), 1);
  // The event log hash is read last, after every add.
  EXPECT_EQ(script().calls.back(), "event_log_hash");
  EXPECT_EQ(result.receipt.event_log_hash, 0xC0FFEEU);
  EXPECT_TRUE(result.receipt.model_world_recorded);
}

TEST_F(GovernedPipeline, ModelWorldRecordingNeedsAWorldAndTheOption) {
  script().bundles = {bundle_on(42, 1)};
  script().answers = {answer_for(42)};
  // The option is off, so nothing is recorded even with a world.
  EXPECT_FALSE(reason().receipt.model_world_recorded);
  options_.record_in_model_world = true;
  // No world is given, so nothing is recorded even with the option on; reason is called on a const
  // pipeline.
  const CompleteConjectaPipeline without_world(db_, nullptr);
  EXPECT_FALSE(without_world.reason(query_, 1, options_, 0).receipt.model_world_recorded);
  EXPECT_EQ(script().count("add"), 0);
  // Without DWM the opposition is never recorded, objections or not.
  const ConjectaPipelineResult recorded = reason();
  EXPECT_TRUE(recorded.receipt.model_world_recorded);
  EXPECT_EQ(script().count("add"), 1 + static_cast<int>(recorded.repair_plan.actions.size()));
}

// --- Call order, event fields, trace members and receipt flags ----------------------------

// Logs each verification into the host's call list, so that its place among
// the collaborator calls is visible, and keeps the contexts it was given.
class LoggingChecker : public RouteChecker {
 public:
  // Logs each verification among the host's calls and keeps a copy of its context; the copies live
  // in a mutable member because verify is const.
  RouteCheckResult verify(const PathCandidate& /*candidate*/,
                          const RouteCheckContext& context) const override {
    script().calls.push_back("verify");
    contexts.push_back(context);
    // Full relevance, consistency and confidence for every candidate.
    return {.relevance = 1, .consistency = 1, .confidence = 1};
  }
  mutable std::vector<RouteCheckContext> contexts;
};

// One target, node 5, with one candidate path; snapshot 21 differs from the query's 33, so the
// context shows which snapshot the checker is given.
BundleSet one_candidate_set(std::uint64_t snapshot) {
  BundleSet set;
  set.snapshot = snapshot;
  set.targets.push_back(BundleTarget{.target_node = 5, .candidates = {{.path_id = 1}}});
  return set;
}

TEST_F(GovernedPipeline, RoundCallsCollaboratorsInOrderWithTheRoundsArguments) {
  require_escape();
  options_.max_recovery_rounds = 1;
  options_.enable_dwm = true;
  options_.dialectic.mode = QueryMode::theoretical;
  LoggingChecker checker;
  options_.route_checker = &checker;
  script().expansions = {one_candidate_set(21)};
  // The round bundle, on node 6 with count 3 and coherence 0.25, has a different energy, so a
  // stale assessment would be noticed.
  script().bundles = {family_bundle(5, 1), family_bundle(6, 2, 3, 0.25)};
  script().answers = {answer_for(5, {51}), answer_for(6, {61})};
  script().admissibilities = {{.admissible = true, .notes = {"initial"}},
                              {.admissible = true, .notes = {"round"}}};
  script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true},
                          OppositionReport{.objections = {"round"}}};
  const ConjectaPipelineResult result = reason(33);

  // verify runs after each expansion and before build; outgoing_edges is read only between the
  // first pass and the round's expansion, since only the first opposition asks for a reopen;
  // get_edge reads only the final answer's edge 61.
  EXPECT_EQ(script().calls,
            (std::vector<std::string>{"dialectic.expand", "verify", "build", "assess", "converge",
                                      "oppose", "inspect_targets", "outgoing_edges",
                                      "dialectic.expand", "verify", "build", "assess", "converge",
                                      "oppose", "inspect_targets", "get_edge"}));
  ASSERT_EQ(script().expand_calls.size(), 2U);
  for (const scripted::ExpandCall& call : script().expand_calls) {
    EXPECT_EQ(call.engine, "dialectic.expand");
    EXPECT_EQ(call.query, query_);
    EXPECT_EQ(call.k, 6U);
    EXPECT_EQ(call.snapshot, 33U);
    EXPECT_EQ(call.options.mode, QueryMode::theoretical);
  }
  EXPECT_EQ(script().expand_calls[0].options.max_targets, 8U);
  // Targets 8 + 4 and paths 20 x 2 by the new-family plan; re-expansion is off, so the reopen
  // request adds nothing.
  EXPECT_EQ(script().expand_calls[1].options.max_targets, 12U);
  EXPECT_EQ(script().expand_calls[1].options.max_paths, 40U);
  EXPECT_EQ(script().expand_calls[1].options.max_expansions, 200U);
  EXPECT_EQ(script().outgoing_edge_reads, (std::vector<std::pair<NodeId, std::uint64_t>>{{9, 33}}));

  ASSERT_EQ(checker.contexts.size(), 2U);
  for (const RouteCheckContext& context : checker.contexts) {
    EXPECT_EQ(context.query, &query_);
    EXPECT_EQ(context.top_k, 6U);
    // The context takes the bundle set's snapshot, 21, not the query's 33.
    EXPECT_EQ(context.snapshot, 21U) << "the bundle set's snapshot";
    EXPECT_EQ(context.target_node, 5U);
    EXPECT_EQ(context.mode, QueryMode::theoretical);
  }

  // The round judges its own bundle with its own verdicts and options.
  const auto& calls = script().controller_calls;
  // Four controller calls per pass: assess, converge, oppose and inspect_targets.
  ASSERT_EQ(calls.size(), 8U);
  EXPECT_EQ(calls[3].operation, "inspect_targets");
  EXPECT_EQ(calls[3].bundle.bundle_hash, 1U);
  EXPECT_EQ(calls[4].operation, "assess");
  EXPECT_EQ(calls[4].bundle.bundle_hash, 2U);
  EXPECT_EQ(calls[4].mode, QueryMode::theoretical);
  EXPECT_EQ(calls[4].assessment.reasons, result.assessment.reasons);
  EXPECT_EQ(calls[4].assessment.lyapunov_energy, result.assessment.lyapunov_energy);
  EXPECT_NE(result.assessment.lyapunov_energy, result.initial_assessment.lyapunov_energy)
      << "the round bundle must differ from the first for this check to bite";
  EXPECT_EQ(calls[5].operation, "converge");
  EXPECT_EQ(calls[5].bundle.bundle_hash, 2U);
  EXPECT_EQ(calls[5].admissibility.notes, (std::vector<std::string>{"round"}));
  EXPECT_EQ(calls[5].assessment.lyapunov_energy, result.assessment.lyapunov_energy);
  EXPECT_EQ(calls[5].options.max_targets, 12U);
  EXPECT_EQ(calls[6].operation, "oppose");
  EXPECT_EQ(calls[6].answer.node, 6U);
  EXPECT_EQ(calls[6].admissibility.notes, (std::vector<std::string>{"round"}));
  EXPECT_EQ(calls[6].options.max_paths, 40U);
  EXPECT_EQ(calls[7].operation, "inspect_targets");
  EXPECT_EQ(calls[7].bundle.bundle_hash, 2U);
  EXPECT_EQ(result.opposition.objections, (std::vector<std::string>{"round"}));
  EXPECT_EQ(script().edge_reads, (std::vector<std::pair<EdgeId, std::uint64_t>>{{61, 33}}));
}

TEST_F(GovernedPipeline, ChallengeAndCorroborationEventsOfEachRound) {
  require_escape();
  options_.max_recovery_rounds = 2;
  options_.enable_dwm = true;
  // Three bundles for two rounds and one answer; the opposition challenges target 5 without asking
  // for a reopen.
  script().bundles = {family_bundle(5, 1), family_bundle(5, 2), family_bundle(5, 3)};
  script().answers = {answer_for(5, {52, 51})};
  script().oppositions = {OppositionReport{.challenged_nodes = {9},
                                           .challenge_requested = true,
                                           .corroboration_requested = true,
                                           .challenged_targets = {5}}};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(event_types(result),
            (std::vector<T>{T::hypothesis_set, T::decision, T::challenge, T::corroboration_search,
                            T::challenge, T::corroboration_search, T::terminal}));
  for (std::uint32_t round = 0; round < 2; ++round) {
    // Each round emits its challenge and then its corroboration event, at indices 2 + 2r and 3 +
    // 2r.
    const NativeEpistemicEvent& challenge = result.receipt.events[2 + 2 * round];
    EXPECT_EQ(challenge.round, round);
    EXPECT_EQ(challenge.source, EpistemicEventSource::dwm);
    EXPECT_EQ(challenge.previous_node, 0U);
    EXPECT_EQ(challenge.node, 5U);
    EXPECT_EQ(challenge.hypothesis_nodes, (std::vector<NodeId>{5}));
    EXPECT_TRUE(challenge.focus_nodes.empty()) << "no re-expansion";
    EXPECT_EQ(challenge.evidence_edges, (std::vector<EdgeId>{51, 52}));
    EXPECT_EQ(challenge.evidence_families, (std::vector<std::string>{"family-1", "family-2"}));
    // No reopen is asked for, so the store is not read, and the challenge reports the frontier as
    // exhausted.
    EXPECT_EQ(challenge.state, "challenged_frontier_exhausted");
    EXPECT_EQ(challenge.detail, "material opposition challenges target 5");

    const NativeEpistemicEvent& corroboration = result.receipt.events[3 + 2 * round];
    EXPECT_EQ(corroboration.round, round);
    EXPECT_EQ(corroboration.source, EpistemicEventSource::conjecta);
    EXPECT_EQ(corroboration.previous_node, 0U);
    EXPECT_EQ(corroboration.node, 5U);
    EXPECT_EQ(corroboration.hypothesis_nodes, (std::vector<NodeId>{5}));
    EXPECT_TRUE(corroboration.focus_nodes.empty());
    EXPECT_EQ(corroboration.evidence_edges, (std::vector<EdgeId>{51, 52}));
    // The challenge lends the families of every path on target 5, while the corroboration lends
    // only the selected path's family-1.
    EXPECT_EQ(corroboration.evidence_families, (std::vector<std::string>{"family-1"}));
    EXPECT_EQ(corroboration.state, "evidence_insufficient");
    EXPECT_EQ(corroboration.detail, "additional independent corroboration is required");

    const RecoveryRoundTrace& trace = result.receipt.rounds.at(round);
    EXPECT_TRUE(trace.challenge_requested);
    EXPECT_TRUE(trace.corroboration_requested);
    EXPECT_FALSE(trace.dwm_reopen);
    EXPECT_FALSE(trace.expandable);
  }
  EXPECT_EQ(script().count("outgoing_edges"), 0) << "no reopen request, no store read";
}

// A DWM reopen grows the options on top of the plan's growth and records
// every before and after member of the trace.
TEST_F(GovernedPipeline, DwmReopenRoundTraceAndRevision) {
  require_escape();
  options_.max_recovery_rounds = 1;
  options_.enable_dwm = true;
  options_.dwm_reexpansion = true;
  options_.dialectic.min_relevance = 0.25;
  script().add_edge(Edge{.id = 1, .source = 9, .target = 999});
  // The round's bundle on 6 has expansion count 5 and a budget bound, so the trace shows both
  // values before and after.
  FiberBundle round_bundle = family_bundle(6, 2, 5);
  round_bundle.budget_bound = true;
  script().bundles = {family_bundle(5, 1, 3), round_bundle};
  script().answers = {answer_for(5, {51}), answer_for(6, {62, 61})};
  script().admissibilities = {{.admissible = true}};
  // Node 9 is challenged twice; the duplicate counts in the growth and the focus list, but the
  // reopen event lists 9 once.
  script().oppositions = {OppositionReport{.challenged_nodes = {9, 9}, .reopen_requested = true}};
  script().inspections = {{5}, {6}};
  const ConjectaPipelineResult result = reason();

  ASSERT_EQ(result.receipt.rounds.size(), 1U);
  const RecoveryRoundTrace& t = result.receipt.rounds[0];
  EXPECT_EQ(t.round, 0U);
  EXPECT_EQ(t.rounds_before, 0U);
  EXPECT_TRUE(t.escape_required);
  EXPECT_TRUE(t.searchable);
  EXPECT_TRUE(t.search_requested);
  EXPECT_TRUE(t.dwm_reopen);
  EXPECT_FALSE(t.challenge_requested);
  EXPECT_FALSE(t.corroboration_requested);
  EXPECT_TRUE(t.expandable);
  EXPECT_EQ(t.opportunity_code, "NEW_ELIGIBLE_NODE_AVAILABLE");
  EXPECT_FALSE(t.plan_has_no_action);
  EXPECT_TRUE(t.options_changed);
  EXPECT_FALSE(t.depth_repair);
  // New family: targets 8 + 4, paths 20 x 2; the reopen then adds the two
  // challenged nodes and doubles again on top of that.
  EXPECT_EQ(t.depth_before, 2U);
  // Targets 8 + 4 + 2, paths 20 x 2 x 2, and each target 4 + 2, since the new-family plan does not
  // widen targets; expansions are 100 doubled twice.
  EXPECT_EQ(t.depth_after, 2U);
  EXPECT_EQ(t.targets_before, 8U);
  EXPECT_EQ(t.targets_after, 14U);
  EXPECT_EQ(t.paths_before, 20U);
  EXPECT_EQ(t.paths_after, 80U);
  EXPECT_EQ(t.paths_per_target_before, 4U);
  EXPECT_EQ(t.paths_per_target_after, 6U);
  EXPECT_EQ(t.expansions_before, 100U);
  EXPECT_EQ(t.expansions_after, 400U);
  // No path is quarantined, so the relevance floor is unchanged.
  EXPECT_EQ(t.relevance_before, 0.25);
  EXPECT_EQ(t.relevance_after, 0.25);
  EXPECT_EQ(t.focus_before, 0U);
  EXPECT_EQ(t.focus_after, 2U);
  EXPECT_EQ(t.hash_before, 1U);
  EXPECT_EQ(t.hash_after, 2U);
  EXPECT_EQ(t.expansion_count_before, 3U);
  EXPECT_EQ(t.expansion_count_after, 5U);
  EXPECT_FALSE(t.budget_bound_before);
  EXPECT_TRUE(t.budget_bound_after);
  EXPECT_TRUE(t.answer_before);
  EXPECT_TRUE(t.answer_after);
  EXPECT_EQ(t.node_before, 5U);
  EXPECT_EQ(t.node_after, 6U);
  EXPECT_EQ(t.targets_inspected_before, (std::vector<NodeId>{5}));
  EXPECT_EQ(t.targets_inspected_after, (std::vector<NodeId>{6}));
  EXPECT_TRUE(t.hash_changed);
  EXPECT_TRUE(t.frontier_progress);
  EXPECT_EQ(t.stagnant_rounds, 0U);
  EXPECT_EQ(t.stop_reason, "max_recursive_cycles_exhausted");
  // The duplicate reaches the expansion's focus unchanged.
  EXPECT_EQ(script().expand_calls.at(1).options.focus_nodes, (std::vector<NodeId>{9, 9}));

  ASSERT_EQ(event_types(result),
            (std::vector<T>{T::hypothesis_set, T::decision, T::reopen, T::revision, T::decommitment,
                            T::recommitment, T::terminal}));
  const NativeEpistemicEvent& reopen = result.receipt.events[2];
  EXPECT_EQ(reopen.source, EpistemicEventSource::dwm);
  EXPECT_EQ(reopen.previous_node, 5U);
  EXPECT_EQ(reopen.node, 5U);
  EXPECT_EQ(reopen.hypothesis_nodes, (std::vector<NodeId>{5}));
  EXPECT_EQ(reopen.focus_nodes, (std::vector<NodeId>{9}));
  EXPECT_TRUE(reopen.evidence_edges.empty()) << "no fiber on the focus node";
  const NativeEpistemicEvent& revision = result.receipt.events[3];
  EXPECT_EQ(revision.round, 0U);
  // After a DWM reopen the revision comes from DWM; without re-expansion, as in the rounds-replace
  // test, it comes from conjecta.
  EXPECT_EQ(revision.source, EpistemicEventSource::dwm);
  EXPECT_EQ(revision.previous_node, 5U);
  EXPECT_EQ(revision.node, 6U);
  EXPECT_EQ(revision.hypothesis_nodes, (std::vector<NodeId>{6}));
  EXPECT_TRUE(revision.focus_nodes.empty());
  EXPECT_EQ(revision.evidence_edges, (std::vector<EdgeId>{61, 62}));
  EXPECT_EQ(revision.evidence_families, (std::vector<std::string>{"family-1"}));
  EXPECT_EQ(revision.state, "revised");
  EXPECT_EQ(revision.detail, "post-reopen governed convergence changed the operative hypothesis");
  for (std::size_t i = 4; i < 6; ++i) {
    const NativeEpistemicEvent& event = result.receipt.events[i];
    EXPECT_EQ(event.source, EpistemicEventSource::conjecta) << i;
    EXPECT_EQ(event.round, 0U) << i;
    EXPECT_EQ(event.hypothesis_nodes, (std::vector<NodeId>{6})) << i;
    EXPECT_EQ(event.evidence_edges, (std::vector<EdgeId>{61, 62})) << i;
    EXPECT_EQ(event.evidence_families, (std::vector<std::string>{"family-1"})) << i;
  }
}

// A bundle that newly reached its budget is frontier progress even when its
// hash and its expansion count did not move; quarantine raises the relevance
// floor up to 0.95.
TEST_F(GovernedPipeline, QuarantineAndNewlyBoundBudget) {
  options_.max_recovery_rounds = 1;
  // 0.93 + 0.05 would be 0.98, above the 0.95 ceiling.
  options_.dialectic.min_relevance = 0.93;
  FiberBundle quarantined = bundle_on(5, 1, 2);
  quarantined.fibers[0].quarantined_paths = 1;  // irrelevant fraction 0.5 asks for an escape
  FiberBundle bound = quarantined;
  bound.budget_bound = true;
  // The second bundle has the same hash and expansion count and differs only in its budget bound.
  script().bundles = {quarantined, bound};
  const ConjectaPipelineResult result = reason();
  ASSERT_EQ(script().expand_calls.size(), 2U);
  EXPECT_EQ(script().expand_calls[1].options.min_relevance, 0.95);
  const RecoveryRoundTrace& t = result.receipt.rounds.at(0);
  EXPECT_EQ(t.relevance_before, 0.93);
  EXPECT_EQ(t.relevance_after, 0.95);
  EXPECT_FALSE(t.hash_changed);
  EXPECT_EQ(t.expansion_count_after, t.expansion_count_before);
  EXPECT_TRUE(t.frontier_progress);
  // The unchanged hash counts the round as stagnant, but the new budget bound is progress, so the
  // run does not stall.
  EXPECT_EQ(t.stagnant_rounds, 1U);
  EXPECT_EQ(result.receipt.frontier_progress_rounds, 1U);
  EXPECT_EQ(result.receipt.stop_reason, "max_recursive_cycles_exhausted");
  EXPECT_FALSE(result.receipt.stalled);
}

// Quarantine raises the relevance floor by 0.05 up to 0.95; a floor above the
// ceiling comes down to it, and one that is not a number becomes the ceiling.
TEST_F(GovernedPipeline, QuarantineRaisesTheRelevanceFloorToItsCeiling) {
  struct Case {
    double before;
    double after;
  };
  // 0.25 rises to 0.3 and 0.9 to 0.95; 0.93 stops at 0.95, 0.99 comes down to it, and NaN and
  // infinity become it.
  for (const Case& c : {Case{0.25, 0.3}, Case{0.9, 0.95}, Case{0.93, 0.95}, Case{0.99, 0.95},
                        Case{kNaN, 0.95}, Case{kInf, 0.95}}) {
    SetUp();
    options_.max_recovery_rounds = 1;
    options_.dialectic.min_relevance = c.before;
    // No require_escape here: the quarantined path alone asks for the escape that starts the
    // round.
    FiberBundle quarantined = bundle_on(5, 1, 2);
    quarantined.fibers[0].quarantined_paths = 1;
    script().bundles = {quarantined};
    const ConjectaPipelineResult result = reason();
    ASSERT_EQ(script().expand_calls.size(), 2U) << c.before;
    // DOUBLE_EQ allows a few units in the last place, since 0.25 + 0.05 need not equal the double
    // nearest 0.3.
    EXPECT_DOUBLE_EQ(script().expand_calls[1].options.min_relevance, c.after) << c.before;
    EXPECT_DOUBLE_EQ(result.receipt.rounds.at(0).relevance_after, c.after) << c.before;
  }
}

TEST_F(GovernedPipeline, ReceiptFlagsOfAGovernedCall) {
  struct Case {
    bool dwm;
    bool reexpansion;
    bool checker;
  };
  // Every combination of DWM and re-expansion, with and without a checker; re-expansion without
  // DWM must not show up in the receipt.
  const Case cases[] = {
      {false, false, false}, {false, true, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SetUp();
    options_.enable_dwm = c.dwm;
    options_.dwm_reexpansion = c.reexpansion;
    LoggingChecker checker;
    options_.route_checker = c.checker ? &checker : nullptr;
    // Asking for kCurrentSnapshot makes the pipeline ask the host for its snapshot exactly once,
    // and 88 is then used for the expansion, the edge reads and the receipt.
    script().snapshot = 88;
    script().bundles = {bundle_on(5, 1)};
    script().answers = {answer_for(5, {51})};
    // The audit flag is false here, so the receipt's copy of it must be false too.
    script().admissibilities = {{.admissible = true, .audit_flag = false}};
    const ConjectaPipelineResult result = reason(kCurrentSnapshot);
    const ReasoningReceipt& receipt = result.receipt;
    const std::string label =
        std::to_string(c.dwm) + std::to_string(c.reexpansion) + std::to_string(c.checker);
    EXPECT_EQ(script().count("snapshot"), 1) << label;
    EXPECT_EQ(script().expand_calls.at(0).snapshot, 88U) << label;
    EXPECT_EQ(script().edge_reads.at(0).second, 88U) << label;
    EXPECT_EQ(receipt.snapshot, 88U) << label;
    for (bool flag :
         {receipt.conjecta_enabled, receipt.evidence_projected, receipt.bundle_built,
          receipt.evidence_edges_collected, receipt.hypotheses_competed, receipt.stability_assessed,
          receipt.admissibility_assessed, receipt.escape_planned, receipt.auto_repair_planned,
          receipt.terminal_emitted, receipt.lyapunov_analysis_valid,
          receipt.final_energy_in_stability_set, receipt.silent_resolution_allowed}) {
      EXPECT_TRUE(flag) << label;
    }
    EXPECT_FALSE(receipt.admissibility_audit_flag) << "copied from the final verdict " << label;
    EXPECT_EQ(receipt.dwm_enabled, c.dwm) << label;
    EXPECT_EQ(receipt.dwm_executed, c.dwm) << label;
    // Re-expansion is reported only when DWM is on as well.
    EXPECT_EQ(receipt.dwm_reexpansion, c.dwm && c.reexpansion) << label;
    EXPECT_EQ(receipt.route_checker_executed, c.checker) << label;
    EXPECT_EQ(script().count("oppose"), c.dwm ? 1 : 0) << label;
    EXPECT_FALSE(receipt.recovery_executed) << label;
    EXPECT_FALSE(receipt.model_world_recorded) << label;
    EXPECT_FALSE(receipt.stalled) << label;
  }
}

TEST_F(GovernedPipeline, ModelWorldMetadataOfAnUncontestedResult) {
  for (const bool valid_weights : {true, false}) {
    SetUp();
    require_escape();
    options_.max_recovery_rounds = 1;
    options_.record_in_model_world = true;
    if (!valid_weights) {
      options_.lyapunov_weights.coherence = kNaN;  // every energy is infinite
    }
    LoggingChecker checker;
    options_.route_checker = &checker;
    // The round bundle, hash 9 and count 4 with coherence 0.5, has a positive energy; the count
    // going from 1 to 4 is the one frontier-progress round.
    script().bundles = {family_bundle(7, 1, 1), family_bundle(7, 9, 4, 0.5)};
    script().answers = {answer_for(7, {72})};
    script().admissibilities = {{.admissible = true, .semantic_verification = 1}};
    const ConjectaPipelineResult result = reason();
    ASSERT_EQ(result.status, S::provisionally_resolved) << valid_weights;
    ASSERT_FALSE(script().world_adds.empty()) << valid_weights;
    const ModelWorldNode& node = script().world_adds[0].first;
    EXPECT_EQ(node.variant, 1) << valid_weights;
    EXPECT_EQ(node.text, "Reasoning result for Tessarin node 7") << valid_weights;
    // Formats the energy with %f, as the recorded metadata is expected to; an infinite energy
    // prints as "inf".
    std::array<char, 64> energy{};
    std::snprintf(energy.data(), energy.size(), "%f", result.trajectory.final_energy);
    EXPECT_EQ(node.metadata.at("lyapunov_energy"), energy.data()) << valid_weights;
    if (valid_weights) {
      EXPECT_GT(result.trajectory.final_energy, 0.0);
    } else {
      EXPECT_EQ(node.metadata.at("lyapunov_energy"), "inf");
    }
    EXPECT_EQ(node.metadata.at("epistemic_status"), "provisionally_resolved");
    // The final bundle's hash, from the round, not the initial 1.
    EXPECT_EQ(node.metadata.at("bundle_hash"), "9");
    EXPECT_EQ(node.metadata.at("evidence_admissible"), "true");
    EXPECT_EQ(node.metadata.at("semantic_verification"), "1");
    EXPECT_EQ(node.metadata.at("route_checker_executed"), "true");
    EXPECT_EQ(node.metadata.at("frontier_progress_rounds"), "1");
    EXPECT_EQ(node.edges, (std::vector<EdgeId>{72}));
  }
}

// --- Failures and doubtful numbers ---------------------------------------------------------

TEST_F(GovernedPipeline, CollaboratorExceptionsPassThrough) {
  // The script throws in the named operation; DWM, recording, a reopen round, an answer edge and a
  // depth plan together make every one of them reached, and the exception must leave reason.
  for (const char* operation :
       {"dialectic.expand", "build", "assess", "converge", "oppose", "inspect_targets",
        "outgoing_edges", "get_edge", "add", "event_log_hash"}) {
    SetUp();
    options_.enable_dwm = true;
    options_.record_in_model_world = true;
    options_.max_recovery_rounds = 1;
    require_escape();
    // The depth bundle asks for time-valid evidence, so the round has a searchable plan and
    // reaches its expansion.
    script().bundles = {depth_bundle(5, 1)};
    script().answers = {answer_for(5, {1})};
    script().oppositions = {OppositionReport{.challenged_nodes = {9}, .reopen_requested = true}};
    script().throw_in = operation;
    EXPECT_THROW((void)reason(), std::runtime_error) << operation;
  }

  // The route checker's exception passes out as well, on the first expansion.
  class ThrowingChecker : public RouteChecker {
   public:
    RouteCheckResult verify(const PathCandidate& /*candidate*/,
                            const RouteCheckContext& /*context*/) const override {
      // Thrown on the first verify, during the initial expansion, so build is never reached.
      throw std::runtime_error("checker failed");
    }
  };
  SetUp();
  const ThrowingChecker checker;
  options_.route_checker = &checker;
  script().expansions = {one_candidate_set(1)};
  EXPECT_THROW((void)reason(), std::runtime_error);
  EXPECT_EQ(script().count("build"), 0);
}

TEST_F(GovernedPipeline, NonFiniteInputsStayDefined) {
  options_.max_recovery_rounds = 3;
  options_.enable_dwm = true;
  options_.dwm_reexpansion = true;
  // Non-finite values and maxima throughout; the only demands are that reason returns, reports the
  // analysis as invalid, and gives the same trajectory hashes on both calls.
  options_.dialectic.min_relevance = kNaN;
  options_.dialectic.max_depth = std::numeric_limits<std::uint32_t>::max();
  options_.dialectic.max_targets = std::numeric_limits<std::uint64_t>::max();
  options_.dialectic.max_expansions = std::numeric_limits<std::uint64_t>::max();
  options_.stability_weights.coherence = kInf;
  options_.stability_thresholds.escape_support_min = kNaN;
  options_.lyapunov_weights.relevance = kNaN;
  FiberBundle bundle = bundle_on(5, 1, 1, {.coherence = kNaN, .temporal_validity = -kInf});
  bundle.fibers[0].material_contradiction = kInf;
  script().bundles = {bundle};
  script().answers = {ConvergedAnswer{.has_answer = true, .node = 5, .confidence = kNaN}};
  script().oppositions = {OppositionReport{.strength = kNaN}};
  const ConjectaPipelineResult first = reason();
  const ConjectaPipelineResult second = reason();
  EXPECT_FALSE(first.receipt.lyapunov_analysis_valid);
  ASSERT_EQ(first.trajectory.observations.size(), second.trajectory.observations.size());
  for (std::size_t i = 0; i < first.trajectory.observations.size(); ++i) {
    EXPECT_EQ(first.trajectory.observations[i].bundle_hash,
              second.trajectory.observations[i].bundle_hash);
  }
}

TEST_F(GovernedPipeline, OptionGrowthSaturatesAtItsBounds) {
  require_escape();
  options_.max_recovery_rounds = 1;
  // Growth clamps instead of wrapping: the largest depth comes out at the ceiling of 16, and the
  // largest expansion count at 200000.
  options_.dialectic.max_depth = std::numeric_limits<std::uint32_t>::max();
  options_.dialectic.max_expansions = std::numeric_limits<std::uint64_t>::max();
  script().bundles = {depth_bundle(5, 1)};
  (void)reason();
  ASSERT_EQ(script().expand_calls.size(), 2U);
  EXPECT_EQ(script().expand_calls[1].options.max_depth, 16U);
  EXPECT_EQ(script().expand_calls[1].options.max_expansions, 200000U);

  SetUp();
  require_escape();
  options_.max_recovery_rounds = 1;
  // Zero expansions come out as 2, where doubling alone would stay at 0.
  options_.dialectic.max_expansions = 0;
  script().bundles = {depth_bundle(5, 1)};
  (void)reason();
  EXPECT_EQ(script().expand_calls.at(1).options.max_expansions, 2U);
}

}  // namespace
}  // namespace tessarin
