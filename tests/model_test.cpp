// Defaults of the shared records: the pipeline, the critic and the ingestor
// rely on them, so a wrong constant here changes answers everywhere.

#include <gtest/gtest.h>

#include "tessarin/tessarin.h"

namespace tessarin {
namespace {

// Stored embeddings and fingerprints are FNV-1a: the published 64-bit
// vectors hold, and a number goes in as its eight little-endian bytes.
TEST(Fnv1a, PublishedVectorsAndLittleEndianWords) {
  // Hashes the text from a fresh default hasher, so every call starts from the same initial state
  // and earlier calls leave nothing behind.
  const auto of = [](std::string_view text) {
    Fnv1a hash;
    hash.bytes(text);
    return hash.value();
  };
  // Hashing no bytes leaves the starting value untouched, so this line pins the default initial
  // state; the next two pin the per-byte step.
  EXPECT_EQ(of(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(of("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(of("foobar"), 0x85944171f73967e8ULL);
  // A separate hasher, so word() is checked from the same default start as of().
  Fnv1a word;
  word.word(0x0807060504030201ULL);
  // The word 0x0807060504030201 must hash like the bytes 01, 02, up to 08 in that order: the least
  // significant byte goes in first, whatever the host's byte order. The explicit length keeps the
  // view at exactly these eight bytes.
  EXPECT_EQ(word.value(), of(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  // A hasher built from a value starts there, and value() works in a constant expression.
  static_assert(Fnv1a(7).value() == 7);
}

// Doubles are compared with exact equality, so each default must be stored as exactly this
// literal, not as a value computed to lie near it.
TEST(GraphRecords, DefaultsAreTheDocumentedOnes) {
  const EdgeInput edge;
  EXPECT_EQ(edge.source, 0U);
  EXPECT_EQ(edge.target, 0U);
  EXPECT_EQ(edge.kind, EdgeKind::observed);
  EXPECT_EQ(edge.relation_class, RelationClass::causal);
  EXPECT_EQ(edge.confidence, 0.9);
  EXPECT_EQ(edge.link_kind, 0);
  EXPECT_EQ(edge.link_class, 0);
  EXPECT_FALSE(edge.layout_link);
  EXPECT_EQ(edge.weight, 1.0);
  EXPECT_TRUE(edge.metadata.empty());

  const NodeInput node;
  EXPECT_EQ(node.signature, 0U);
  EXPECT_EQ(node.group, 0U);
  // One combined check: any of the four flags set by default fails it, though the message will not
  // say which.
  EXPECT_FALSE(node.primary || node.secondary || node.tertiary || node.extra_flag);
  EXPECT_FALSE(node.lattice_position.has_value());
}

// The test treats these numbers as part of the interface: inserting or reordering an enumerator
// shifts the later values and fails here.
TEST(GraphRecords, EnumerationValuesAreInterface) {
  EXPECT_EQ(static_cast<int>(EdgeKind::hypothesized), 4);
  EXPECT_EQ(static_cast<int>(RelationClass::compressed_shortcut), 1);
  EXPECT_EQ(static_cast<int>(RelationClass::analogy), 2);
  EXPECT_EQ(static_cast<int>(RelationClass::causal), 4);
  EXPECT_EQ(static_cast<int>(RelationClass::contradiction), 5);
  EXPECT_EQ(static_cast<int>(RelationClass::association), 6);
  EXPECT_EQ(static_cast<int>(RelationClass::supersession), 7);
  EXPECT_EQ(static_cast<int>(StatusCode::io_error), 3);
  EXPECT_EQ(static_cast<int>(StatusCode::invalid_argument), 10);
  EXPECT_EQ(static_cast<int>(StatusCode::already_exists), 11);
  EXPECT_EQ(static_cast<int>(EscapeAction::admissibility_blocked), 9);
  EXPECT_EQ(static_cast<int>(SafeRepairAction::rerun_validity_window), 4);
  EXPECT_EQ(static_cast<int>(SafeRepairAction::stop_without_evidence), 8);
}

// Edge metadata behaves as a value: after the copy, changing the copy's entry leaves the
// original's entry as it was.
TEST(GraphRecords, CopiesShareNothing) {
  Edge original;
  original.metadata["evidence_state"] = "active";
  Edge copy = original;
  copy.metadata["evidence_state"] = "refuted";
  EXPECT_EQ(original.metadata.at("evidence_state"), "active");
  // Lookups are exact bytes.
  EXPECT_EQ(original.metadata.count("Evidence_State"), 0U);
  // A trailing space is part of the key too; keys are neither trimmed nor case-folded.
  EXPECT_EQ(original.metadata.count("evidence_state "), 0U);
}

// Six scores default to 1.0 and ten to 0.0; a field added to the record is not covered unless it
// is listed in one of these loops.
TEST(StabilityRecords, DefaultsAreTheDocumentedOnes) {
  const StabilityAssessment a;
  for (double value : {a.coherence, a.relevance, a.chain_completeness, a.family_support,
                       a.lyapunov_energy, a.state_norm}) {
    EXPECT_EQ(value, 1.0);
  }
  for (double value : {a.temporal_validity, a.route_diversity, a.family_independence, a.provenance,
                       a.contradiction_share, a.pattern_lock, a.incompleteness,
                       a.irrelevant_fraction, a.material_contradiction, a.support_score}) {
    EXPECT_EQ(value, 0.0);
  }
  // External verification is the only flag that starts true; every decision flag below starts
  // false.
  EXPECT_TRUE(a.external_verification_required);
  EXPECT_FALSE(a.practically_stable || a.admissible || a.contradiction_blocks ||
               a.resolution_earned || a.escape_required || a.opposition_required ||
               a.abstain_required);
  EXPECT_TRUE(a.reasons.empty());

  // The default search limits; the pipeline result's initial escape plan is expected to carry the
  // same 200 and 500.
  const EscapePlan plan;
  EXPECT_EQ(plan.search_paths, 200U);
  EXPECT_EQ(plan.search_nodes, 512U);
  EXPECT_EQ(plan.search_hops, 2U);
  EXPECT_EQ(plan.search_budget, 500U);
  EXPECT_TRUE(plan.tasks.empty());

  const LyapunovAnalysis analysis;
  EXPECT_EQ(analysis.mean_contraction, 1.0);
  EXPECT_EQ(analysis.max_contraction, 1.0);
}

// The eleven weights in this order add up to 1.0 (0.12 + 0.06 + 0.08 + 0.12 + 0.16 + 0.08 + 0.08 +
// 0.08 + 0.06 + 0.08 + 0.08); the loop bound 11 must track both arrays.
TEST(StabilityRecords, VersionZeroWeightsAndTargets) {
  const LyapunovWeights w;
  const double weights[] = {w.temporal_validity, w.route_diversity, w.family_support, w.provenance,
                            w.contradiction,     w.pattern_lock,    w.incompleteness, w.coherence,
                            w.relevance,         w.completeness,    w.irrelevance};
  const double expected[] = {0.12, 0.06, 0.08, 0.12, 0.16, 0.08, 0.08, 0.08, 0.06, 0.08, 0.08};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(weights[i], expected[i]) << "weight " << i;
  }

  const LyapunovTargets t;
  const double targets[] = {
      t.temporal_validity_min, t.route_diversity_min, t.family_support_min,   t.provenance_min,
      t.contradiction_max,     t.pattern_lock_max,    t.incompleteness_max,   t.coherence_min,
      t.relevance_min,         t.completeness_min,    t.irrelevance_max,      t.energy_ceiling,
      t.descent_tolerance,     t.increase_tolerance,  t.oscillation_deadband, t.decrease_rate};
  // Listed in the same order as the targets above: index 11 is energy_ceiling at 0.08 and index 15
  // decrease_rate at 0.02. The loop bound 16 must match both arrays.
  const double expected_targets[] = {0.9, 0.25, 0.5, 0.75, 0.15,  0.55,  0.1,   0.6,
                                     0.6, 0.75, 0.1, 0.08, 0.005, 0.005, 0.002, 0.02};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(targets[i], expected_targets[i]) << "target " << i;
  }
  EXPECT_EQ(t.dwell_samples, 2U);
  EXPECT_EQ(t.history_window, 4U);
}

// A default pipeline result abstains with no stage run: every progress flag in the receipt is
// false, and only the audit and silent-resolution flags start true.
TEST(ReasoningRecords, DefaultResultAndVerdicts) {
  const ConjectaPipelineResult result;
  EXPECT_EQ(result.status, GovernedEpistemicStatus::abstain);
  EXPECT_EQ(result.initial_bundle.mode, 2U);
  // Both the initial and the final bundle default to mode 2.
  EXPECT_EQ(result.bundle.mode, 2U);
  EXPECT_EQ(result.initial_escape_plan.search_paths, 200U);
  EXPECT_EQ(result.initial_escape_plan.search_budget, 500U);
  const ReasoningReceipt& r = result.receipt;
  EXPECT_TRUE(r.admissibility_audit_flag);
  EXPECT_TRUE(r.silent_resolution_allowed);
  for (bool flag :
       {r.stalled, r.dwm_reexpansion, r.conjecta_enabled, r.dwm_enabled, r.evidence_projected,
        r.route_checker_executed, r.bundle_built, r.evidence_edges_collected, r.hypotheses_competed,
        r.stability_assessed, r.admissibility_assessed, r.lyapunov_analysis_valid,
        r.final_energy_in_stability_set, r.escape_planned, r.auto_repair_planned, r.dwm_executed,
        r.recovery_executed, r.terminal_emitted, r.model_world_recorded}) {
    EXPECT_FALSE(flag);
  }

  const EpistemicAdmissibility admissibility;
  EXPECT_TRUE(admissibility.audit_flag);
  EXPECT_EQ(admissibility.semantic_verification, 0);

  const RecoveryRoundTrace trace;
  EXPECT_EQ(trace.status_before, GovernedEpistemicStatus::abstain);
  EXPECT_EQ(trace.status_after, GovernedEpistemicStatus::abstain);
}

// Nested vectors in the bundle and the receipt are copied, so edits through the copy leave the
// original's fiber target and event state unchanged.
TEST(ReasoningRecords, ResultCopiesAreDeep) {
  ConjectaPipelineResult original;
  original.bundle.fibers.push_back(TargetFiber{.target_node = 3});
  original.receipt.events.push_back(NativeEpistemicEvent{.state = "selected"});
  ConjectaPipelineResult copy = original;
  copy.bundle.fibers[0].target_node = 4;
  copy.receipt.events[0].state = "abstain";
  EXPECT_EQ(original.bundle.fibers[0].target_node, 3U);
  EXPECT_EQ(original.receipt.events[0].state, "selected");
}

// Indices 0 to 6, 0 to 9 and 0 to 2 map to these names in declaration order.
TEST(NameFunctions, NamesAndFallbacks) {
  const char* statuses[] = {
      "resolved",   "provisionally_resolved", "contested", "evidence_required", "open", "abstain",
      "speculative"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(governed_status_name(static_cast<GovernedEpistemicStatus>(i)), statuses[i]);
  }
  const char* types[] = {"hypothesis_set", "decision", "challenge",    "corroboration_search",
                         "reopen",         "revision", "decommitment", "recommitment",
                         "resolution",     "terminal"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(epistemic_event_type_name(static_cast<EpistemicEventType>(i)), types[i]);
  }
  const char* sources[] = {"tessarin_core", "conjecta", "dwm"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(epistemic_event_source_name(static_cast<EpistemicEventSource>(i)), sources[i]);
  }
  // Past the last enumerator each name function falls back to the name of a valid value: status to
  // "abstain" as statuses[5], event type to "decision" as types[1], source to "tessarin_core" as
  // sources[0].
  for (int out_of_range : {7, 200, 255}) {
    EXPECT_STREQ(governed_status_name(static_cast<GovernedEpistemicStatus>(out_of_range)),
                 "abstain");
  }
  for (int out_of_range : {10, 255}) {
    EXPECT_STREQ(epistemic_event_type_name(static_cast<EpistemicEventType>(out_of_range)),
                 "decision");
  }
  for (int out_of_range : {3, 255}) {
    EXPECT_STREQ(epistemic_event_source_name(static_cast<EpistemicEventSource>(out_of_range)),
                 "tessarin_core");
  }
}

}  // namespace
}  // namespace tessarin
