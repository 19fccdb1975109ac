/*
 * Runs one governed reasoning call and records everything it did in a single
 * ConjectaPipelineResult. When Conjecta is disabled, the call only projects evidence. Otherwise
 * GovernedRun makes an initial expansion and judgement, then up to three bounded recovery rounds,
 * then a terminal status projection. Its loop state (round options, escape plan, status,
 * stagnation count and Lyapunov samples) carries from round to round. Each round grows the options
 * from the current escape plan and opposition, re-expands, and replaces the final state, while the
 * initial state stays as it was. Every event goes through append_epistemic_event, which numbers
 * the receipt's log in append order.
 */
#include "tessarin/conjecta_pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "fixed_format.h"
#include "tessarin/auto_repair.h"
#include "tessarin/escape.h"
#include "tessarin/fnv1a.h"
#include "tessarin/route_checker.h"
#include "tessarin/steadiness_judge.h"

namespace tessarin {

namespace {

// --- Sorted unique lists and the event log -----------------------------------

template <typename T>
void sort_unique_values(std::vector<T>* values) {
  // std::unique only drops adjacent duplicates, so the sort must come first: {3, 1, 3} sorts to
  // {1, 3, 3} and then shrinks to {1, 3}.
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Several fibers on the same target count once, so the result holds the distinct targets in
// ascending order.
std::vector<NodeId> hypothesis_nodes(const FiberBundle& bundle) {
  std::vector<NodeId> nodes;
  // One slot per fiber is the most the list can need before duplicates are removed.
  nodes.reserve(bundle.fibers.size());
  for (const TargetFiber& fiber : bundle.fibers) {
    nodes.push_back(fiber.target_node);
  }
  sort_unique_values(&nodes);
  return nodes;
}

// The `field` lists of every path of every fiber whose target is one of
// `nodes` (in any order, duplicates allowed), sorted and unique. The targets
// are looked up in a sorted copy of `nodes`, so a bundle of F fibers and N
// nodes costs O((F + N) log N) plus the sort of what is collected: the
// evidence-only mode and the hypothesis event pass every target of bundles
// that may hold very many fibers.
template <typename T>
std::vector<T> collect_for_nodes(const FiberBundle& bundle, const std::vector<NodeId>& nodes,
                                 std::vector<T> FiberPath::*field) {
  // The copy leaves the caller's list untouched and gives std::binary_search the sorted range it
  // requires; duplicates in `nodes` are harmless after this.
  std::vector<NodeId> wanted = nodes;
  sort_unique_values(&wanted);
  std::vector<T> values;
  for (const TargetFiber& fiber : bundle.fibers) {
    // Fibers on targets outside the wanted set add nothing; an empty `nodes` therefore yields an
    // empty result.
    if (!std::binary_search(wanted.begin(), wanted.end(), fiber.target_node)) {
      continue;
    }
    for (const FiberPath& path : fiber.paths) {
      // The pointer to member picks which list is gathered, for example &FiberPath::edges for edge
      // ids or &FiberPath::evidence_families for family names.
      const std::vector<T>& more = path.*field;
      values.insert(values.end(), more.begin(), more.end());
    }
  }
  sort_unique_values(&values);
  return values;
}

// All edges of all paths of the fibers on the given targets, sorted and unique.
std::vector<EdgeId> evidence_edges_for_nodes(const FiberBundle& bundle,
                                             const std::vector<NodeId>& nodes) {
  return collect_for_nodes(bundle, nodes, &FiberPath::edges);
}

// All evidence family names of all paths of the fibers on the given targets, sorted byte-wise and
// unique.
std::vector<std::string> evidence_families_for_nodes(const FiberBundle& bundle,
                                                     const std::vector<NodeId>& nodes) {
  return collect_for_nodes(bundle, nodes, &FiberPath::evidence_families);
}

// For each selected path, in order, the evidence families of that path of the
// first fiber on its target, when the fiber exists and has the path. The
// first fiber of every referenced target is found in one pass over the
// bundle, so R references cost O((F + R) log R) rather than one scan each.
std::vector<std::string> selected_evidence_families(const FiberBundle& bundle,
                                                    const ConvergedAnswer& answer) {
  std::vector<std::string> families;
  // With nothing selected there is nothing to look up, so the slot table is never built.
  if (answer.selected_paths.empty()) {
    return families;
  }
  std::vector<NodeId> targets;
  targets.reserve(answer.selected_paths.size());
  for (const PathReference& reference : answer.selected_paths) {
    targets.push_back(reference.target_node);
  }
  sort_unique_values(&targets);
  // lower_bound gives the position where a node would sit. For a node not among the targets, that
  // is the slot of a larger target or one past the end. With targets {4, 9}, node 7 maps to slot 1
  // (holding 9) and node 12 maps to slot 2, so the caller must check both the bound and equality.
  const auto slot_of = [&](NodeId node) {
    return static_cast<std::size_t>(std::lower_bound(targets.begin(), targets.end(), node) -
                                    targets.begin());
  };
  std::vector<const TargetFiber*> first_fiber(targets.size(), nullptr);
  for (const TargetFiber& fiber : bundle.fibers) {
    const std::size_t slot = slot_of(fiber.target_node);
    // Only the first fiber in bundle order fills a slot; later fibers on the same target are
    // ignored.
    if (slot < targets.size() && targets[slot] == fiber.target_node &&
        first_fiber[slot] == nullptr) {
      first_fiber[slot] = &fiber;
    }
  }
  for (const PathReference& reference : answer.selected_paths) {
    // Every reference's target is in `targets`, so this lookup always lands on that target's own
    // slot. The slot is null when the bundle has no fiber on the target.
    const TargetFiber* fiber = first_fiber[slot_of(reference.target_node)];
    // A reference to a missing fiber, or a path index at or beyond the fiber's path count,
    // contributes nothing and is not reported.
    if (fiber == nullptr || reference.path_index >= fiber->paths.size()) {
      continue;
    }
    const FiberPath& path = fiber->paths[static_cast<std::size_t>(reference.path_index)];
    families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
  }
  sort_unique_values(&families);
  return families;
}

// Works on a copy, so the answer's own list keeps its order and duplicates.
std::vector<EdgeId> all_evidence_edges(const ConvergedAnswer& answer) {
  std::vector<EdgeId> edges = answer.evidence_edges;
  sort_unique_values(&edges);
  return edges;
}

void append_epistemic_event(ReasoningReceipt* receipt, NativeEpistemicEvent event) {
  // Sequence numbers start at 1 and equal the event's position in the log: with two events already
  // logged, the next one gets 3.
  event.sequence = static_cast<std::uint32_t>(receipt->events.size() + 1);
  // Normalising here means every event's lists are sorted and unique, however the caller filled
  // them.
  sort_unique_values(&event.hypothesis_nodes);
  sort_unique_values(&event.focus_nodes);
  sort_unique_values(&event.evidence_edges);
  sort_unique_values(&event.evidence_families);
  receipt->events.push_back(std::move(event));
}

// --- The evidence-only mode ---------------------------------------------------

// One expansion, the optional route check and one bundle; no hypothesis is
// selected and no judge runs, so the status is always `abstain`.
void project_evidence_only(const TessarinDB& db, const std::vector<float>& query, std::uint64_t k,
                           const RuntimeOptions& options, std::uint64_t snapshot,
                           ConjectaPipelineResult* result) {
  // The evidence-only mode expands with the caller's dialectic options unchanged; nothing grows
  // them.
  const TessarinEvidenceExpander expander(db);
  BundleSet set = expander.expand(query, k, options.dialectic, snapshot);
  // The route checker edits the expansion result before bundling, so the bundle and its hash
  // reflect the checked routes.
  if (options.route_checker != nullptr) {
    apply_route_checker(&set, *options.route_checker, query, k, options.dialectic.mode);
  }
  result->initial_bundle = FiberBundleBuilder{}.build(set);
  // No round runs, so the initial and final bundles are the same, and both receipt hashes below
  // come from it.
  result->bundle = result->initial_bundle;
  const FiberBundle& bundle = result->bundle;

  result->status = GovernedEpistemicStatus::abstain;
  // Node 0 is the "no node" value throughout this file, as answer_node and committed_node show.
  result->operative_node = 0;
  result->confidence = 0.0;
  // Every target in the bundle is treated as a hypothesis, so the edges collected are those of
  // every path of every fiber.
  const std::vector<NodeId> hypotheses = hypothesis_nodes(bundle);
  result->evidence_edges = evidence_edges_for_nodes(bundle, hypotheses);
  result->notes.push_back(
      "G0 exposes persistent evidence/provenance state without hypothesis selection");

  ReasoningReceipt& receipt = result->receipt;
  append_epistemic_event(
      &receipt,
      NativeEpistemicEvent{
          .source = EpistemicEventSource::tessarin_core,
          .type = EpistemicEventType::terminal,
          .evidence_edges = result->evidence_edges,
          .evidence_families = evidence_families_for_nodes(bundle, hypotheses),
          .state = "abstain",
          .detail = "G0 evidence-state projection completed without Conjecta or DWM execution"});

  receipt.snapshot = snapshot;
  receipt.initial_bundle_hash = bundle.bundle_hash;
  receipt.final_bundle_hash = bundle.bundle_hash;
  receipt.evidence_projected = true;
  receipt.bundle_built = true;
  receipt.evidence_edges_collected = true;
  receipt.terminal_emitted = true;
  // The status here is abstain and no resolution is emitted, so the governed path's
  // non-observed-edge check has nothing to guard.
  receipt.silent_resolution_allowed = true;
  receipt.route_checker_executed = options.route_checker != nullptr;
  receipt.hypotheses_competed = false;
  receipt.stability_assessed = false;
  receipt.admissibility_assessed = false;
  receipt.lyapunov_analysis_valid = false;
  receipt.final_energy_in_stability_set = false;
  receipt.escape_planned = false;
  receipt.auto_repair_planned = false;
  receipt.dwm_executed = false;
  receipt.reason_code = "g0_evidence_projection_no_hypothesis_selection";
}

// --- Status projection ----------------------------------------------------------

struct StatusProjection {
  // The default only shows until project_status returns; every return path sets both fields.
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  std::string reason_code;
};

// The first matching rule decides. Comparisons follow IEEE rules: a NaN
// strength blocks nothing in the opposition rule and fails the earned
// resolution; NaN completeness or provenance fails the evidence rule.
StatusProjection project_status(bool has_answer, const OppositionReport& opposition,
                                const StabilityAssessment& assessment,
                                const EpistemicAdmissibility& admissibility, QueryMode mode,
                                const StabilityThresholds& /*thresholds*/) {
  using S = GovernedEpistemicStatus;
  // Without an answer the order decides: a material contradiction wins over a semantic tie, and a
  // tie wins over missing evidence. With no contradiction, a tie and incompleteness 0.3, the
  // status is open.
  if (!has_answer) {
    if (admissibility.material_contradiction) {
      return {S::contested, "material_contradiction_without_earned_replacement"};
    }
    if (admissibility.semantic_tie) {
      return {S::open, "unresolved_semantic_tie"};
    }
    if (assessment.incompleteness > 0.0) {
      return {S::evidence_required, "no_answer_missing_evidence"};
    }
    return {S::abstain, "no_answer_abstain"};
  }
  // A semantic verification value of 2 makes an answered result contested before any other
  // answered rule is looked at.
  if (admissibility.semantic_verification == 2) {
    return {S::contested, "semantic_verification_contradicted"};
  }
  if (admissibility.material_contradiction) {
    return {S::contested, "material_contradiction_blocks_resolution"};
  }
  // A strength of exactly 0.5 already blocks; 0.49 falls through to the evidence rules.
  if (opposition.strength >= 0.5) {
    return {S::contested, "dialectic_opposition_blocks_resolution"};
  }
  // Evidence is required only for inadmissible evidence that is also weak. With chain completeness
  // 0.6 and provenance 0.3, neither bound is crossed, so the next rule gives abstain.
  if (!admissibility.admissible &&
      (assessment.chain_completeness < 0.5 || assessment.provenance < 0.25)) {
    return {S::evidence_required, "evidence_incomplete_or_low_provenance"};
  }
  if (!admissibility.admissible) {
    return {S::abstain, "evidence_not_admissible"};
  }
  // Coming before the resolution rule, this means a theoretical query with verification 0 can
  // never become resolved or provisionally resolved.
  if (mode == QueryMode::theoretical && admissibility.semantic_verification == 0) {
    return {S::speculative, "theoretical_claim_unverified"};
  }
  // Resolution needs zero opposition strength, not merely strength below 0.5: a strength of 0.2
  // passes the opposition rule but ends as provisionally_resolved here.
  if (assessment.resolution_earned && opposition.strength == 0.0 && admissibility.resolution_gate &&
      admissibility.semantic_verification == 1) {
    return {S::resolved, "earned_resolution"};
  }
  return {S::provisionally_resolved, "resolution_conditions_not_fully_earned"};
}

// The two statuses under which the answer's node counts as committed.
bool is_committing(GovernedEpistemicStatus status) {
  return status == GovernedEpistemicStatus::resolved ||
         status == GovernedEpistemicStatus::provisionally_resolved;
}

// 0 when there is no answer, so events and traces can always carry a node value.
NodeId answer_node(const ConvergedAnswer& answer) {
  return answer.has_answer ? answer.node : 0;
}

// An answer that is contested, open, speculative or abstaining commits nothing: with answer node 7
// and status contested, the result is 0.
NodeId committed_node(const ConvergedAnswer& answer, GovernedEpistemicStatus status) {
  return answer.has_answer && is_committing(status) ? answer.node : 0;
}

// --- Reasoning-state hash -------------------------------------------------------

// Truncates toward zero into the 64 bits of the hash: values of 2^63 and above
// convert as unsigned, negative values keep their two's-complement bits. The
// language leaves the conversion undefined outside the integer range, so the
// ends saturate: NaN gives 0, +infinity and values at or above 2^64 give
// 2^64 - 1, -infinity and values below -2^63 give the bits of -2^63.
std::uint64_t truncated_word(double value) {
  // Both constants are exact powers of two, so they are represented exactly as doubles and the
  // comparisons below are exact.
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isnan(value)) {
    return 0;
  }
  // The order of tests matters. Values of 2^64 and above would be undefined even for the unsigned
  // cast. Values in [2^63, 2^64) fit only the unsigned type, so they are cast directly and never
  // through int64_t.
  if (value >= kTwo64) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (value >= kTwo63) {
    return static_cast<std::uint64_t>(value);
  }
  if (value < -kTwo63) {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  }
  // Example: -1.5 truncates to int64_t -1, whose bits read as 2^64 - 1; 3.9 gives 3.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// FNV-1a seeded with the bundle's own hash, over exactly the fields that the
// recovery rounds change: two equal states hash equally whatever else the
// options carry.
std::uint64_t reasoning_state_hash(const FiberBundle& bundle, const DialecticOptions& options) {
  // Seeding with the bundle hash makes equal options on different bundles hash differently.
  Fnv1a hash(bundle.bundle_hash);
  hash.word(bundle.expansion_count);
  hash.word(bundle.budget_bound ? 1 : 0);
  hash.word(options.max_targets);
  hash.word(options.max_depth);
  hash.word(options.max_paths);
  hash.word(options.max_paths_per_target);
  hash.word(options.max_expansions);
  // The relevance enters at millionths. 0.25 becomes 250000, while 0.2500001 becomes 250000.1 and
  // truncates to the same word.
  hash.word(truncated_word(options.min_relevance * 1000000.0));
  // Focus nodes go in in list order, so [1, 2] and [2, 1] give different hashes.
  for (NodeId node : options.focus_nodes) {
    hash.word(node);
  }
  // This value is the state's identity in the Lyapunov samples that the critic analyses.
  return hash.value();
}

// --- Expansion opportunity and option growth ---------------------------------------

bool has_action(const EscapePlan& plan, std::initializer_list<EscapeAction> actions) {
  // True when any task in the plan carries any of the listed actions; an empty plan or list gives
  // false.
  return std::any_of(plan.tasks.begin(), plan.tasks.end(), [&](const EscapeTask& task) {
    return std::find(actions.begin(), actions.end(), task.action) != actions.end();
  });
}

// These are the actions that some expansion could serve. admissibility_blocked and
// obtain_external_verifier are not among them, so a plan holding only those never counts as
// searchable.
bool has_searchable_action(const EscapePlan& plan) {
  using A = EscapeAction;
  return has_action(
      plan, {A::reopen_minority, A::seek_discriminating_evidence, A::find_time_valid_evidence,
             A::search_new_family, A::retrieve_missing_edge, A::quarantine_irrelevant,
             A::explore_labelled_analogy});
}

// Depth repair takes over option growth in grow_options and relaxes the stop rules in run_round.
bool depth_repair_active(const EscapePlan& plan) {
  return has_action(plan,
                    {EscapeAction::retrieve_missing_edge, EscapeAction::find_time_valid_evidence});
}

struct ExpansionOpportunity {
  // `code` holds the reason the trace records for the decision: NO_EXPANSION_OPPORTUNITY,
  // NEW_ELIGIBLE_NODE_AVAILABLE or BUDGET_BOUND_AND_EXPANDABLE.
  bool expandable = false;
  std::string code;
};

// The lifecycle word decides before anything else: a present but empty
// "evidence_state" is not "active", so the edge is not eligible.
bool lifecycle_eligible(const Metadata& metadata) {
  // Without either key, an edge counts as active. The current key wins over the legacy one when
  // both are present, and any word other than "active" or "refuted" makes the edge ineligible.
  std::string word = "active";
  if (auto found = metadata.find("evidence_state"); found != metadata.end()) {
    word = found->second;
  } else if (auto legacy = metadata.find("tessarin_evidence_state"); legacy != metadata.end()) {
    word = legacy->second;
  }
  return word == "active" || word == "refuted";
}

// A mode value outside the three named ones is filtered as `standard`
// (hypothesized edges skipped), deliberately not left unfiltered: everywhere
// else such a value acts as `standard` (the critic, the planners, the status
// projection), and a value nobody defined must never admit more evidence
// than a defined one.
bool mode_admits(const Edge& edge, QueryMode mode) {
  // Factual queries reject every edge kind whose underlying value exceeds 1 and every analogy.
  // They accept a compressed shortcut only when it names a non-empty derived_from source.
  if (mode == QueryMode::factual) {
    if (static_cast<std::uint8_t>(edge.kind) > 1 || edge.relation_class == RelationClass::analogy) {
      return false;
    }
    if (edge.relation_class == RelationClass::compressed_shortcut) {
      auto derived = edge.metadata.find("derived_from");
      return derived != edge.metadata.end() && !derived->second.empty();
    }
    return true;
  }
  // Theoretical queries admit every edge, hypothesized ones included.
  if (mode == QueryMode::theoretical) {
    return true;
  }
  return edge.kind != EdgeKind::hypothesized;
}

ExpansionOpportunity assess_expansion_opportunity(const TessarinDB& db, const FiberBundle& bundle,
                                                  const OppositionReport& opposition,
                                                  const DialecticOptions& options,
                                                  std::uint64_t snapshot) {
  // Without a reopen request or a challenged node, there is nowhere to look, and the store is not
  // read at all.
  if (!opposition.reopen_requested || opposition.challenged_nodes.empty()) {
    return {false, "NO_EXPANSION_OPPORTUNITY"};
  }
  // Known nodes are every fiber target plus every node on any path; an edge into one of them would
  // find nothing new.
  std::set<NodeId> known;
  for (const TargetFiber& fiber : bundle.fibers) {
    known.insert(fiber.target_node);
    for (const FiberPath& path : fiber.paths) {
      known.insert(path.nodes.begin(), path.nodes.end());
    }
  }
  for (NodeId node : opposition.challenged_nodes) {
    // The first eligible outgoing edge of a challenged node that reaches an unknown node settles
    // the question; later edges are not read.
    for (const Edge& edge : db.outgoing_edges(node, snapshot)) {
      if (!lifecycle_eligible(edge.metadata) || !mode_admits(edge, options.mode)) {
        continue;
      }
      // With an empty bundle, every eligible edge counts as leading somewhere new.
      if (known.empty() || known.count(edge.target) == 0) {
        return {true, "NEW_ELIGIBLE_NODE_AVAILABLE"};
      }
    }
  }
  // Otherwise the bundle is expandable only if some budget was hit. That can be the builder's own
  // flag, the expansion cap, the total path cap, or a single fiber at its per-target cap: with
  // max_paths_per_target 4, one fiber holding 4 paths is enough.
  std::uint64_t total_paths = 0;
  bool fiber_at_bound = false;
  for (const TargetFiber& fiber : bundle.fibers) {
    total_paths += fiber.paths.size();
    fiber_at_bound = fiber_at_bound || fiber.paths.size() >= options.max_paths_per_target;
  }
  if (bundle.budget_bound || bundle.expansion_count >= options.max_expansions ||
      total_paths >= options.max_paths || fiber_at_bound) {
    return {true, "BUDGET_BOUND_AND_EXPANDABLE"};
  }
  return {false, "NO_EXPANSION_OPPORTUNITY"};
}

// Bounded growth. The caller's options may hold any value, so the sums and
// doublings saturate at their bound, deliberately: a wrapped sum would turn a
// request to widen the search into a tiny one, and a bound that holds however
// many rounds run is the point of having it.
template <typename T>
T add_at_most(T value, std::uint64_t increment, std::uint64_t bound) {
  // Widening to 64 bits lets one template serve uint32_t and uint64_t fields. Testing the
  // remaining headroom instead of adding avoids overflow. With bound 16, 14 + 4 gives 16, 15 + 1
  // gives 16, and 10 + 4 gives 14.
  const std::uint64_t wide = value;
  return static_cast<T>(wide >= bound || bound - wide <= increment ? bound : wide + increment);
}

std::uint64_t doubled_within(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  // Values above high / 2 would pass `high` when doubled, and doubling them could wrap, so they go
  // straight to `high`. With high 256, 129 gives 256, 128 doubles to 256, and 0 is raised to the
  // floor of 2.
  if (value >= high / 2 + 1) {
    return high;
  }
  return std::clamp<std::uint64_t>(2 * value, low, high);
}

DialecticOptions grow_options(const DialecticOptions& round, const EscapePlan& plan,
                              const OppositionReport& opposition, bool dwm_reopen) {
  using A = EscapeAction;
  // Starting from the round's options keeps every field not grown below, the mode included.
  DialecticOptions candidate = round;
  // Depth repair excludes the other growth rules for the round: only depth and expansions grow.
  // Depth 3 and 1000 expansions become 4 and 2000.
  if (depth_repair_active(plan)) {
    candidate.max_depth = add_at_most<std::uint32_t>(round.max_depth, 1, 16);
    candidate.max_expansions = doubled_within(round.max_expansions, 2, 200000);
  } else {
    // A new family asks for more targets and more paths: 8 targets and 16 paths become 12 and 32.
    if (has_action(plan, {A::search_new_family})) {
      candidate.max_targets = add_at_most<std::uint64_t>(round.max_targets, 4, 64);
      candidate.max_paths = doubled_within(round.max_paths, 2, 256);
    }
    // This doubles the candidate's max_paths, not the round's. With both rules active, 16 paths
    // become 32 and then 64.
    if (has_action(plan, {A::seek_discriminating_evidence, A::reopen_minority})) {
      candidate.max_paths_per_target =
          add_at_most<std::uint64_t>(round.max_paths_per_target, 4, 64);
      candidate.max_paths = doubled_within(candidate.max_paths, 2, 256);
    }
    if (has_action(plan, {A::quarantine_irrelevant})) {
      // Each quarantine raises the relevance floor by 0.05 up to 0.95; a NaN floor jumps straight
      // to 0.95.
      const double raised = round.min_relevance + 0.05;
      candidate.min_relevance = std::isnan(raised) ? 0.95 : std::min(raised, 0.95);
    }
    // Expansions double from the round's value once, however many searchable actions the plan
    // holds.
    if (has_searchable_action(plan)) {
      candidate.max_expansions = doubled_within(round.max_expansions, 2, 200000);
    }
  }
  // A DWM reopen applies on top of either branch. Targets and per-target paths grow by the
  // challenged count, capped at 4 (seven challenged nodes add 4). Paths and expansions double
  // again from the candidate, so depth repair plus a reopen takes 1000 expansions to 4000.
  if (dwm_reopen && opposition.reopen_requested && !opposition.challenged_nodes.empty()) {
    const std::uint64_t n = std::min<std::uint64_t>(opposition.challenged_nodes.size(), 4);
    // The focus is replaced by the challenged nodes, not merged with the previous focus.
    candidate.focus_nodes = opposition.challenged_nodes;
    candidate.max_targets = add_at_most<std::uint64_t>(candidate.max_targets, n, 64);
    candidate.max_paths = doubled_within(candidate.max_paths, 2, 256);
    candidate.max_paths_per_target =
        add_at_most<std::uint64_t>(candidate.max_paths_per_target, n, 64);
    candidate.max_expansions = doubled_within(candidate.max_expansions, 2, 200000);
  }
  return candidate;
}

// Exact comparison of the grown fields; a NaN relevance is never equal.
bool same_growth_fields(const DialecticOptions& a, const DialecticOptions& b) {
  // Focus lists compare element by element in order, so the same nodes in another order count as a
  // change.
  return a.max_targets == b.max_targets && a.max_depth == b.max_depth &&
         a.max_paths == b.max_paths && a.max_paths_per_target == b.max_paths_per_target &&
         a.max_expansions == b.max_expansions && a.min_relevance == b.min_relevance &&
         a.focus_nodes == b.focus_nodes;
}

// --- Events ---------------------------------------------------------------------------

NativeEpistemicEvent make_event(EpistemicEventSource source, EpistemicEventType type,
                                std::uint32_t round, NodeId previous, NodeId node,
                                std::string state, std::string detail) {
  // Lists and the sequence stay default here: callers fill the lists, and append_epistemic_event
  // sets the sequence.
  return NativeEpistemicEvent{.round = round,
                              .source = source,
                              .type = type,
                              .previous_node = previous,
                              .node = node,
                              .state = std::move(state),
                              .detail = std::move(detail)};
}

// A linear scan that compares type and both nodes only; state, detail and round are ignored.
bool has_matching_event(const ReasoningReceipt& receipt, EpistemicEventType type, NodeId previous,
                        NodeId node) {
  return std::any_of(
      receipt.events.begin(), receipt.events.end(), [&](const NativeEpistemicEvent& event) {
        return event.type == type && event.previous_node == previous && event.node == node;
      });
}

// --- The governed call ------------------------------------------------------------------

// Everything one governed call works with. The engines are stateless and live
// for the call only.
class GovernedRun {
 public:
  // The run keeps references to the query, options and result, so it must not outlive the caller's
  // objects; reason() uses it as a temporary.
  GovernedRun(const TessarinDB& db, ModelWorld* world, const std::vector<float>& query,
              std::uint64_t k, const RuntimeOptions& options, std::uint64_t snapshot,
              ConjectaPipelineResult* result)
      : db_(db),
        world_(world),
        engine_(db),
        query_(query),
        k_(k),
        opts_(options),
        snapshot_(snapshot),
        result_(*result) {}

  // The stages build on each other: the initial pass fixes the state that
  // the rounds may widen, the rounds only ever replace the final state (the
  // initial one stays as evidence of where reasoning started), and the
  // terminal projection comes last because its overrides read the whole
  // trajectory. Recording in the model world is the very last step, so the
  // world never holds a result whose status could still change.
  void run() {
    initial_pass();
    recovery_rounds();
    terminal_projection();
  }

 private:
  // One expansion with the optional route check, bundled.
  FiberBundle expand_and_build(const DialecticOptions& options) const {
    // The options passed in may be grown round options, not the caller's, so the expansion can
    // differ from round to round.
    BundleSet set = engine_.expand(query_, k_, options, snapshot_);
    if (opts_.route_checker != nullptr) {
      // The route checker is given the mode of these options, the same mode the expansion used.
      apply_route_checker(&set, *opts_.route_checker, query_, k_, options.mode);
    }
    return builder_.build(set);
  }

  // Weights and thresholds always come from the runtime options; only the bundle and mode vary.
  StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode) const {
    return critic_.assess(bundle, mode, opts_.stability_weights, opts_.stability_thresholds,
                          opts_.lyapunov_weights, opts_.lyapunov_targets);
  }

  // The analysis covers every sample gathered so far, so each round judges the whole trajectory,
  // not just the last step.
  LyapunovAnalysis analyse(QueryMode mode) const {
    return critic_.analyse(samples_, mode, opts_.lyapunov_weights, opts_.lyapunov_targets);
  }

  // Every event of the governed call passes here, so the whole log is numbered and normalised in
  // one way.
  void append(NativeEpistemicEvent event) {
    append_epistemic_event(&result_.receipt, std::move(event));
  }

  void initial_pass() {
    const DialecticOptions& options = opts_.dialectic;
    const QueryMode mode = options.mode;
    const StabilityThresholds& thresholds = opts_.stability_thresholds;
    ConjectaPipelineResult& r = result_;

    // The initial pass uses the caller's dialectic options as given.
    r.initial_bundle = expand_and_build(options);
    r.initial_assessment = assess(r.initial_bundle, mode);
    r.initial_admissibility =
        controller_.assess(r.initial_bundle, r.initial_assessment, mode, thresholds);
    r.initial_escape_plan = escape_.plan(r.initial_bundle, r.initial_assessment, mode);
    r.initial_answer = controller_.converge(r.initial_bundle, r.initial_admissibility,
                                            r.initial_assessment, options, thresholds);
    // Without DWM the opposition stays a default report, and the repair plan, status projection
    // and rounds all read that default.
    if (opts_.enable_dwm) {
      r.initial_opposition =
          controller_.oppose(r.initial_bundle, r.initial_answer, r.initial_admissibility,
                             r.initial_assessment, options);
    }
    // The repair plan reads the opposition, so it must follow the optional DWM step.
    r.initial_repair_plan =
        repair_.plan(r.initial_assessment, r.initial_opposition, r.initial_escape_plan);

    // Every target fiber is listed as a competing hypothesis, and the hypothesis_set event
    // precedes the decision event in the log.
    const std::vector<NodeId> hypotheses = hypothesis_nodes(r.initial_bundle);
    NativeEpistemicEvent competing = make_event(
        EpistemicEventSource::conjecta, EpistemicEventType::hypothesis_set, 0, 0, 0, "competing",
        "runtime-observed target fibers available for governed competition");
    competing.hypothesis_nodes = hypotheses;
    competing.evidence_edges = evidence_edges_for_nodes(r.initial_bundle, hypotheses);
    competing.evidence_families = evidence_families_for_nodes(r.initial_bundle, hypotheses);
    append(std::move(competing));

    // The decision event carries node 0 and the state "abstain" when convergence produced no
    // answer.
    const bool answered = r.initial_answer.has_answer;
    NativeEpistemicEvent decision =
        make_event(EpistemicEventSource::conjecta, EpistemicEventType::decision, 0, 0,
                   answer_node(r.initial_answer), answered ? "selected" : "abstain",
                   answered ? "initial governed convergence selected a hypothesis"
                            : "initial governed convergence emitted no answer");
    decision.hypothesis_nodes = hypotheses;
    decision.evidence_edges = all_evidence_edges(r.initial_answer);
    decision.evidence_families = selected_evidence_families(r.initial_bundle, r.initial_answer);
    append(std::move(decision));

    // The final state starts as a copy of the initial one. Each round that reaches its commit
    // replaces it, and the initial fields are never written again.
    r.bundle = r.initial_bundle;
    r.assessment = r.initial_assessment;
    r.admissibility = r.initial_admissibility;
    r.answer = r.initial_answer;
    r.opposition = r.initial_opposition;
    r.repair_plan = r.initial_repair_plan;

    // A previous state hash of 0 is treated as absent even when has_previous_state is set. Only a
    // nonzero hash puts the earlier call's state at the front of the trajectory.
    if (opts_.has_previous_state && opts_.previous_state_hash != 0) {
      samples_.push_back({opts_.previous_state_hash, opts_.previous_assessment});
    }
    // The initial state is always sampled, so the trajectory holds at least one point before any
    // round runs.
    samples_.push_back({reasoning_state_hash(r.bundle, options), r.assessment});

    // The first round grows from the caller's options and plans from the initial escape plan.
    // status_ gives that round's status_before and committed_before values.
    round_options_ = options;
    plan_ = r.initial_escape_plan;
    status_ = project_status(r.answer.has_answer, r.opposition, r.assessment, r.admissibility, mode,
                             thresholds)
                  .status;
  }

  // Ends the loop: the trace carries the reason and joins the receipt.
  void stop(RecoveryRoundTrace* trace, const char* reason) {
    // The trace is moved into the receipt, so it must not be read afterwards; the receipt's stop
    // reason is the last one written.
    trace->stop_reason = reason;
    result_.receipt.stop_reason = reason;
    result_.receipt.rounds.push_back(std::move(*trace));
  }

  // Runs the bounded recovery rounds; returns when a stop rule fires.
  void recovery_rounds() {
    // The counter is advanced inside the body. A limit of 0 runs no round and records no stop
    // reason. A limit of 3 runs rounds 0 to 2, and a round 2 that would go on is stopped as
    // exhausted.
    for (std::uint32_t round = 0; round < opts_.max_recovery_rounds;) {
      RecoveryRoundTrace trace = open_trace(round);
      const char* reason = run_round(round, &trace);
      if (reason != nullptr) {
        stop(&trace, reason);
        return;
      }
      // Only a round that asked to go on reaches this point; if it was the last allowed, its trace
      // takes the exhaustion reason.
      ++round;
      if (round == opts_.max_recovery_rounds) {
        stop(&trace, "max_recursive_cycles_exhausted");
        return;
      }
      // A round that continues joins the receipt without a stop reason.
      result_.receipt.rounds.push_back(std::move(trace));
    }
  }

  // Each after-field starts equal to its before-field, so a round that stops early still records
  // the state it left unchanged.
  RecoveryRoundTrace open_trace(std::uint32_t round) const {
    const ConjectaPipelineResult& r = result_;
    const DialecticOptions& o = round_options_;
    RecoveryRoundTrace t;
    t.round = round;
    // The count of rounds that reached their commit before this one, not the round index.
    t.rounds_before = r.receipt.recovery_rounds;
    t.hash_before = t.hash_after = r.bundle.bundle_hash;
    t.expansion_count_before = t.expansion_count_after = r.bundle.expansion_count;
    t.budget_bound_before = t.budget_bound_after = r.bundle.budget_bound;
    t.answer_before = t.answer_after = r.answer.has_answer;
    t.node_before = t.node_after = answer_node(r.answer);
    t.status_before = t.status_after = status_;
    // Uses status_, which may already carry the previous round's Lyapunov overrides, rather than a
    // fresh projection.
    t.committed_before = t.committed_after = committed_node(r.answer, status_);
    t.depth_before = t.depth_after = o.max_depth;
    t.targets_before = t.targets_after = o.max_targets;
    t.paths_before = t.paths_after = o.max_paths;
    t.paths_per_target_before = t.paths_per_target_after = o.max_paths_per_target;
    t.expansions_before = t.expansions_after = o.max_expansions;
    t.relevance_before = t.relevance_after = o.min_relevance;
    t.focus_before = t.focus_after = o.focus_nodes.size();
    // Inspected targets of the current bundle; only a round that re-expands updates the
    // after-value.
    t.targets_inspected_before = controller_.inspect_targets(r.bundle);
    t.targets_inspected_after = t.targets_inspected_before;
    return t;
  }

  // Copies the grown limits into the trace even when the round then stops with the options
  // unchanged.
  static void record_after_options(const DialecticOptions& o, RecoveryRoundTrace* t) {
    t->depth_after = o.max_depth;
    t->targets_after = o.max_targets;
    t->paths_after = o.max_paths;
    t->paths_per_target_after = o.max_paths_per_target;
    t->expansions_after = o.max_expansions;
    t->relevance_after = o.min_relevance;
    t->focus_after = o.focus_nodes.size();
  }

  // One round; returns the stop reason, or null to go on.
  const char* run_round(std::uint32_t round, RecoveryRoundTrace* t) {
    ConjectaPipelineResult& r = result_;
    ReasoningReceipt& receipt = r.receipt;
    const StabilityThresholds& thresholds = opts_.stability_thresholds;

    // Signals of the current state.
    t->escape_required = r.assessment.escape_required;
    // A search is warranted only when the assessment requires an escape and the current plan has a
    // searchable action.
    t->searchable = has_searchable_action(plan_);
    t->search_requested = t->escape_required && t->searchable;
    // Challenges count only with DWM enabled. Corroboration requests are taken from the opposition
    // either way, and that report is the default when DWM is off.
    t->challenge_requested = opts_.enable_dwm && r.opposition.challenge_requested;
    t->corroboration_requested = r.opposition.corroboration_requested;
    t->plan_has_no_action = plan_.no_action;
    t->depth_repair = depth_repair_active(plan_);
    // Judged on the current bundle and the current round options, so a round grown earlier changes
    // which caps count as reached.
    const ExpansionOpportunity opportunity =
        assess_expansion_opportunity(db_, r.bundle, r.opposition, round_options_, snapshot_);
    t->expandable = opportunity.expandable;
    t->opportunity_code = opportunity.code;
    // A reopen needs DWM, re-expansion allowed, a reopen request and a real expansion opportunity;
    // all four must hold.
    t->dwm_reopen =
        opts_.enable_dwm && opts_.dwm_reexpansion && r.opposition.reopen_requested && t->expandable;

    const std::vector<NodeId> current_hypotheses = hypothesis_nodes(r.bundle);
    if (t->challenge_requested) {
      // One challenge event per challenged target. Its state says whether a reopen will follow
      // this round or the frontier has no opportunity.
      for (NodeId target : r.opposition.challenged_targets) {
        NativeEpistemicEvent challenge =
            make_event(EpistemicEventSource::dwm, EpistemicEventType::challenge, round, 0, target,
                       t->dwm_reopen ? "challenged_expandable" : "challenged_frontier_exhausted",
                       "material opposition challenges target " + std::to_string(target));
        challenge.hypothesis_nodes = current_hypotheses;
        if (t->dwm_reopen) {
          challenge.focus_nodes = r.opposition.challenged_nodes;
        }
        // The braced list makes a one-element node list, so the evidence is that of the challenged
        // target's fibers only.
        challenge.evidence_edges = evidence_edges_for_nodes(r.bundle, {target});
        challenge.evidence_families = evidence_families_for_nodes(r.bundle, {target});
        append(std::move(challenge));
      }
    }
    if (t->corroboration_requested) {
      // The detail is the first corroboration request when there is one, otherwise a fixed
      // sentence.
      NativeEpistemicEvent corroboration =
          make_event(EpistemicEventSource::conjecta, EpistemicEventType::corroboration_search,
                     round, 0, answer_node(r.answer), "evidence_insufficient",
                     r.opposition.corroboration_requests.empty()
                         ? "additional independent corroboration is required"
                         : r.opposition.corroboration_requests.front());
      corroboration.hypothesis_nodes = current_hypotheses;
      corroboration.evidence_edges = all_evidence_edges(r.answer);
      corroboration.evidence_families = selected_evidence_families(r.bundle, r.answer);
      append(std::move(corroboration));
    }

    // Search gate and option growth: nothing is expanded unless a search is
    // both warranted and able to look somewhere new.
    if (!t->search_requested && !t->dwm_reopen) {
      // Challenge and corroboration events are already logged, so a round that stops here still
      // leaves them in the receipt.
      return "no_search_requested";
    }
    // Growth is computed from the round options and the current plan before anything is expanded.
    const DialecticOptions candidate =
        grow_options(round_options_, plan_, r.opposition, t->dwm_reopen);
    // The trace's after-limits show the candidate, even if the round stops on the next test.
    record_after_options(candidate, t);
    const bool unchanged = same_growth_fields(candidate, round_options_);
    // Unchanged options stop the round only when the plan has actions and there is no reopen. A
    // plan without actions, or a reopen, expands again with the same limits.
    if (unchanged && !plan_.no_action && !t->dwm_reopen) {
      return "options_unchanged_before_expansion";
    }
    // Records whether the candidate differed, not whether the round goes on:
    // a round that continues with unchanged options (a DWM reopen, or a plan
    // without actions) records false. The stop reason already tells a round
    // that ended here; this flag tells what the round expanded with.
    t->options_changed = !unchanged;
    // Adopted before expansion, so later rounds grow from these and the state hash uses them.
    round_options_ = candidate;

    // The answer node before this round; reopen and revision events pair it with the new one.
    const NodeId previous = answer_node(r.answer);
    if (t->dwm_reopen && !round_options_.focus_nodes.empty()) {
      // The reopen event names the unchanged previous node on both sides and lists the new focus
      // with the current bundle's evidence for it.
      NativeEpistemicEvent reopen =
          make_event(EpistemicEventSource::dwm, EpistemicEventType::reopen, round, previous,
                     previous, "reopened", "DWM opposition request activated bounded re-expansion");
      reopen.hypothesis_nodes = current_hypotheses;
      reopen.focus_nodes = round_options_.focus_nodes;
      reopen.evidence_edges = evidence_edges_for_nodes(r.bundle, round_options_.focus_nodes);
      reopen.evidence_families = evidence_families_for_nodes(r.bundle, round_options_.focus_nodes);
      append(std::move(reopen));
    }

    // Re-expansion and judgement.
    const QueryMode mode = round_options_.mode;
    // Judged in the same order as the initial pass: bundle, assessment, admissibility,
    // convergence, optional opposition, escape plan.
    FiberBundle bundle = expand_and_build(round_options_);
    StabilityAssessment assessment = assess(bundle, mode);
    EpistemicAdmissibility admissibility = controller_.assess(bundle, assessment, mode, thresholds);
    ConvergedAnswer answer =
        controller_.converge(bundle, admissibility, assessment, round_options_, thresholds);
    OppositionReport opposition;
    if (opts_.enable_dwm) {
      opposition = controller_.oppose(bundle, answer, admissibility, assessment, round_options_);
    }
    // The new escape plan becomes plan_ only at the commit, so checks before the commit still see
    // the plan that drove this round.
    EscapePlan plan = escape_.plan(bundle, assessment, mode);
    // The plain projection for the new state; the trajectory overrides further down may still
    // change it.
    const GovernedEpistemicStatus round_status =
        project_status(answer.has_answer, opposition, assessment, admissibility, mode, thresholds)
            .status;
    t->answer_after = answer.has_answer;
    t->node_after = answer_node(answer);
    t->status_after = round_status;
    t->committed_after = committed_node(answer, round_status);
    t->targets_inspected_after = controller_.inspect_targets(bundle);

    // A revision is logged when an answer appears, disappears or moves to another node. It is
    // attributed to DWM when a reopen drove the round.
    if (answer.has_answer != r.answer.has_answer ||
        (answer.has_answer && answer.node != r.answer.node)) {
      NativeEpistemicEvent revision = make_event(
          t->dwm_reopen ? EpistemicEventSource::dwm : EpistemicEventSource::conjecta,
          EpistemicEventType::revision, round, previous, answer_node(answer),
          answer.has_answer ? "revised" : "abstain",
          t->dwm_reopen ? "post-reopen governed convergence changed the operative hypothesis"
                        : "bounded recovery changed the operative hypothesis");
      revision.hypothesis_nodes = hypothesis_nodes(bundle);
      revision.evidence_edges = all_evidence_edges(answer);
      revision.evidence_families = selected_evidence_families(bundle, answer);
      append(std::move(revision));
    }

    // Progress: more expansion work, a newly reached budget, or a deeper
    // search asked for by depth repair.
    t->hash_after = bundle.bundle_hash;
    // The after-values describe the new bundle even if the stop rules then end the loop.
    t->expansion_count_after = bundle.expansion_count;
    t->budget_bound_after = bundle.budget_bound;
    // Compared with the bundle hash at the start of the round, which is still the committed one.
    t->hash_changed = bundle.bundle_hash != t->hash_before;
    // Read before plan_ is replaced, so it reflects the plan that drove this round's growth.
    const bool drove_depth_repair = depth_repair_active(plan_);
    // Progress means the expansion count rose (40 to 55) or a budget was newly reached. A bundle
    // that stays at its budget is not progress.
    bool frontier = bundle.expansion_count > r.bundle.expansion_count ||
                    (bundle.budget_bound && !r.bundle.budget_bound);
    // Under depth repair, a deeper limit counts as progress even when the bundle did not change:
    // max_depth 3 grown to 4 qualifies.
    if (!frontier && drove_depth_repair) {
      frontier = round_options_.max_depth > t->depth_before;
    }
    t->frontier_progress = frontier;
    if (frontier) {
      ++receipt.frontier_progress_rounds;
    }
    // Counts consecutive rounds whose bundle hash did not change; any change resets it to 0. Two
    // unchanged rounds in a row give 2.
    stagnation_ = t->hash_changed ? 0 : stagnation_ + 1;

    // Commit: every round that gets this far replaces the final state.
    receipt.stagnant_rounds = stagnation_;
    t->stagnant_rounds = stagnation_;
    // The commit is unconditional: a round that reaches here replaces the final state even when
    // its answer is weaker.
    r.bundle = std::move(bundle);
    r.assessment = std::move(assessment);
    r.admissibility = std::move(admissibility);
    r.answer = std::move(answer);
    r.opposition = std::move(opposition);
    // The repair plan pairs the new assessment and opposition with the escape plan of the new
    // bundle.
    r.repair_plan = repair_.plan(r.assessment, r.opposition, plan);
    plan_ = std::move(plan);
    // Counts committed rounds only; a round that stopped before expanding does not add to it.
    ++receipt.recovery_rounds;

    // Hashed with the grown round options, so two rounds with the same bundle but different limits
    // are distinct samples.
    samples_.push_back({reasoning_state_hash(r.bundle, round_options_), r.assessment});
    const LyapunovAnalysis analysis = analyse(round_options_.mode);
    t->limit_cycle = analysis.limit_cycle;
    t->oscillation = analysis.oscillating;

    // A limit cycle or oscillation voids any commitment: an answered state becomes contested, an
    // unanswered one abstains.
    if (t->limit_cycle || t->oscillation) {
      t->status_after = r.answer.has_answer ? GovernedEpistemicStatus::contested
                                            : GovernedEpistemicStatus::abstain;
      t->committed_after = 0;
    } else if (t->status_after == GovernedEpistemicStatus::resolved &&
               !analysis.practically_stable) {
      // Otherwise a resolution is kept only when the trajectory is practically stable.
      t->status_after = GovernedEpistemicStatus::provisionally_resolved;
    }
    // The overridden status becomes the next round's status_before, so the overrides carry
    // forward.
    status_ = t->status_after;

    // Commitment events compare this trace's before and after, so they use the overridden status,
    // not the plain projection.
    emit_commitment_events(round, *t);

    // A limit cycle is reported in preference to an oscillation when both hold.
    if (t->limit_cycle) {
      return "lyapunov_limit_cycle";
    }
    if (t->oscillation) {
      return "lyapunov_oscillation";
    }
    // Depth repair keeps going without progress while stagnation stays within the limit. With a
    // limit of 1, a first unchanged round continues and a second falls through to the next tests.
    if (drove_depth_repair && stagnation_ <= opts_.max_stagnant_rounds) {
      return nullptr;
    }
    // Any frontier progress or changed hash earns another round; only a round with neither is
    // stalled.
    if (t->frontier_progress || t->hash_after != t->hash_before) {
      return nullptr;
    }
    receipt.stalled = true;
    return "no_progress_after_expansion";
  }

  void emit_commitment_events(std::uint32_t round, const RecoveryRoundTrace& t) {
    const ConjectaPipelineResult& r = result_;
    // Each commitment event carries the evidence of the final state just committed, not the state
    // the round started from.
    const auto with_evidence = [&](NativeEpistemicEvent event) {
      event.hypothesis_nodes = hypothesis_nodes(r.bundle);
      event.evidence_edges = all_evidence_edges(r.answer);
      event.evidence_families = selected_evidence_families(r.bundle, r.answer);
      return event;
    };
    using T = EpistemicEventType;
    const auto source = EpistemicEventSource::conjecta;
    // A commitment that changed is withdrawn first. Moving from 5 to 8 logs a decommitment of 5
    // and then a recommitment from 5 to 8; moving from 5 to 0 logs only the decommitment.
    if (t.committed_before != 0 && t.committed_before != t.committed_after) {
      append(with_evidence(make_event(source, T::decommitment, round, t.committed_before, 0,
                                      "decommitted",
                                      "governed projection withdrew the previous commitment")));
      if (t.committed_after != 0) {
        append(with_evidence(
            make_event(source, T::recommitment, round, t.committed_before, t.committed_after,
                       "recommitted", "governed projection committed to the revised hypothesis")));
      }
    }
    // A resolution event marks only the entry into resolved with a committed node; staying
    // resolved logs nothing new.
    if (t.status_before != GovernedEpistemicStatus::resolved &&
        t.status_after == GovernedEpistemicStatus::resolved && t.committed_after != 0) {
      append(
          with_evidence(make_event(source, T::resolution, round, 0, t.committed_after, "resolved",
                                   "all governed resolution conditions were earned")));
    }
  }

  void terminal_projection() {
    ConjectaPipelineResult& r = result_;
    ReasoningReceipt& receipt = r.receipt;
    const QueryMode mode = opts_.dialectic.mode;
    using S = GovernedEpistemicStatus;

    // The final trajectory covers every sample, including any previous-state sample, and the
    // reason code starts as the projection's.
    r.trajectory = analyse(mode);
    StatusProjection projection = project_status(r.answer.has_answer, r.opposition, r.assessment,
                                                 r.admissibility, mode, opts_.stability_thresholds);
    r.status = projection.status;
    receipt.reason_code = std::move(projection.reason_code);
    // The same overrides as in the rounds, applied to the final state, so the terminal status
    // agrees with the dynamics across all rounds.
    if (r.trajectory.limit_cycle || r.trajectory.oscillating) {
      r.status = r.answer.has_answer ? S::contested : S::abstain;
      receipt.reason_code = "lyapunov_limit_cycle_or_oscillation";
    } else if (r.status == S::resolved && !r.trajectory.practically_stable) {
      r.status = S::provisionally_resolved;
      receipt.reason_code = "practical_stability_not_observed";
    }

    r.operative_node = r.answer.node;
    r.confidence = r.answer.confidence;
    r.evidence_edges = all_evidence_edges(r.answer);
    r.notes = r.answer.notes;
    // Notes are gathered from answer, assessment, admissibility and trajectory, then sorted and
    // deduplicated further down.
    r.notes.insert(r.notes.end(), r.assessment.reasons.begin(), r.assessment.reasons.end());
    r.notes.insert(r.notes.end(), r.admissibility.notes.begin(), r.admissibility.notes.end());
    r.notes.insert(r.notes.end(), r.trajectory.messages.begin(), r.trajectory.messages.end());

    // A resolution must not rest silently on evidence that was never
    // observed. Every edge is read even when the status cannot be resolved,
    // so the store sees the same reads for every outcome.
    receipt.silent_resolution_allowed = true;
    for (EdgeId id : r.evidence_edges) {
      // Edges absent at the call's snapshot are skipped, so they neither demote the status nor
      // count as observed.
      const std::optional<Edge> edge = db_.get_edge(id, snapshot_);
      if (!edge.has_value()) {
        continue;
      }
      // Inferred, reinforced and hypothesized edges count as non-observed; every other kind
      // passes.
      const bool non_observed = edge->kind == EdgeKind::inferred ||
                                edge->kind == EdgeKind::reinforced ||
                                edge->kind == EdgeKind::hypothesized;
      if (non_observed && r.status == S::resolved) {
        r.status = S::provisionally_resolved;
        receipt.reason_code = "non_observed_evidence_prevented_silent_resolution";
        r.notes.push_back(
            "selected evidence contains a non-observed edge and cannot be silently resolved");
        receipt.silent_resolution_allowed = false;
        break;
      }
    }

    // Computed after the demotion, so a result moved to provisionally_resolved still commits its
    // node.
    const NodeId committed = committed_node(r.answer, r.status);
    const NodeId final_node = answer_node(r.answer);
    // Cross-call reconciliation runs only when the caller supplied a previous state.
    if (opts_.has_previous_state) {
      revise_across_update(committed, final_node);
    }
    sort_unique_values(&r.notes);

    // The terminal event uses round 0. Its detail is the reason code, or a fixed sentence when the
    // code is empty.
    NativeEpistemicEvent terminal = make_event(
        EpistemicEventSource::tessarin_core, EpistemicEventType::terminal, 0, 0, final_node,
        governed_status_name(r.status),
        receipt.reason_code.empty() ? "governed projection emitted the terminal epistemic state"
                                    : receipt.reason_code);
    terminal.hypothesis_nodes = hypothesis_nodes(r.bundle);
    terminal.evidence_edges = r.evidence_edges;
    terminal.evidence_families = selected_evidence_families(r.bundle, r.answer);
    append(std::move(terminal));

    receipt.snapshot = snapshot_;
    receipt.initial_bundle_hash = r.initial_bundle.bundle_hash;
    receipt.final_bundle_hash = r.bundle.bundle_hash;
    receipt.evidence_projected = true;
    receipt.bundle_built = true;
    receipt.evidence_edges_collected = true;
    receipt.hypotheses_competed = true;
    receipt.stability_assessed = true;
    receipt.admissibility_assessed = true;
    receipt.escape_planned = true;
    receipt.auto_repair_planned = true;
    receipt.terminal_emitted = true;
    receipt.route_checker_executed = opts_.route_checker != nullptr;
    // The analysis counts as valid only when its weights, states and energies all passed their
    // checks.
    receipt.lyapunov_analysis_valid =
        r.trajectory.weights_valid && r.trajectory.states_bounded && r.trajectory.energies_valid;
    receipt.final_energy_in_stability_set = r.trajectory.final_in_set;
    receipt.admissibility_audit_flag = r.admissibility.audit_flag;
    receipt.dwm_executed = opts_.enable_dwm;
    // True when at least one round reached its commit.
    receipt.recovery_executed = receipt.recovery_rounds != 0;

    // Recording comes after every status change, so the world sees the final status.
    record_in_model_world();
  }

  // Reconciles the answer with the previously governed one. Each event is
  // appended only when the log holds no event of its type for the same pair
  // of nodes, so a round that already recorded the change is not repeated.
  void revise_across_update(NodeId committed, NodeId final_node) {
    const ConjectaPipelineResult& r = result_;
    // Events from reconciliation take the committed round count as their round and the final
    // state's evidence.
    const auto append_once = [&](EpistemicEventType type, NodeId previous, NodeId node,
                                 const char* state, const char* detail) {
      if (has_matching_event(r.receipt, type, previous, node)) {
        return;
      }
      NativeEpistemicEvent event =
          make_event(EpistemicEventSource::conjecta, type, r.receipt.recovery_rounds, previous,
                     node, state, detail);
      event.hypothesis_nodes = hypothesis_nodes(r.bundle);
      event.evidence_edges = r.evidence_edges;
      event.evidence_families = selected_evidence_families(r.bundle, r.answer);
      append(std::move(event));
    };
    using T = EpistemicEventType;
    const char* recommitted =
        "new persistent evidence earned a governed commitment after a previous commitment";

    // Tracks the operative node across calls. A final node of 0 is logged with the state
    // "revised_to_no_operative".
    if (opts_.track_operative_revision && opts_.previous_operative_node != 0 &&
        opts_.previous_operative_node != final_node) {
      append_once(T::revision, opts_.previous_operative_node, final_node,
                  final_node != 0 ? "revised_across_evidence_update" : "revised_to_no_operative",
                  "new persistent evidence changed the previously governed operative hypothesis");
    }
    // A changed commitment is withdrawn. The early return for a commitment of 0 also skips the
    // resolution check, which needs a commitment anyway.
    if (opts_.previous_committed_node != 0 && opts_.previous_committed_node != committed) {
      append_once(T::decommitment, opts_.previous_committed_node, 0, "decommitted",
                  "new persistent evidence withdrew the previous governed commitment");
      if (committed == 0) {
        return;
      }
      append_once(T::recommitment, opts_.previous_committed_node, committed, "recommitted",
                  recommitted);
    } else if (opts_.previous_committed_node == 0 && opts_.earlier_commitment_node != 0 &&
               committed != 0) {
      // With no previous commitment but an earlier one, a new commitment is logged against the
      // earlier node: earlier 3, previous 0 and committed 7 give a recommitment from 3 to 7.
      append_once(T::recommitment, opts_.earlier_commitment_node, committed, "recommitted",
                  recommitted);
    }
    // A resolution event is added only when the options ask for one, the final status is resolved
    // and a node is committed.
    if (opts_.require_resolution_event && r.status == GovernedEpistemicStatus::resolved &&
        committed != 0) {
      append_once(T::resolution, 0, committed, "resolved",
                  "persistent evidence updates satisfied governed resolution and stability "
                  "requirements");
    }
  }

  void record_in_model_world() {
    ConjectaPipelineResult& r = result_;
    // Recording needs a world, the option turned on and an answer; otherwise the receipt's event
    // log hash stays untouched.
    if (world_ == nullptr || !opts_.record_in_model_world || !r.answer.has_answer) {
      return;
    }
    // Every recorded node sits on layer 4 and carries the final evidence edges; the kind and
    // variant are fixed per call site.
    const auto world_node = [&](std::uint8_t kind, std::uint8_t variant, std::string text) {
      return ModelWorldNode{.kind = kind,
                            .variant = variant,
                            .text = std::move(text),
                            .layer = 4,
                            .edges = r.evidence_edges};
    };
    // The result node's variant is 2 when the status is contested and 1 otherwise.
    ModelWorldNode result_node =
        world_node(2, r.status == GovernedEpistemicStatus::contested ? 2 : 1,
                   "Reasoning result for Tessarin node " + std::to_string(r.operative_node));
    result_node.metadata = {
        {"epistemic_status", governed_status_name(r.status)},
        {"bundle_hash", std::to_string(r.bundle.bundle_hash)},
        {"lyapunov_energy", internal::format_fixed6(r.trajectory.final_energy)},
        {"evidence_admissible", r.admissibility.admissible ? "true" : "false"},
        {"semantic_verification", std::to_string(r.admissibility.semantic_verification)},
        {"route_checker_executed", r.receipt.route_checker_executed ? "true" : "false"},
        {"frontier_progress_rounds", std::to_string(r.receipt.frontier_progress_rounds)}};
    // Nodes go in a fixed order: the result, then the first objection, then one node per repair
    // action in plan order.
    world_->add(std::move(result_node), "record governed reasoning result");
    if (opts_.enable_dwm && !r.opposition.objections.empty()) {
      world_->add(world_node(5, 1, r.opposition.objections.front()), "record dialectic opposition");
    }
    for (const SafeRepairTask& task : r.repair_plan.actions) {
      world_->add(world_node(7, 0, task.text), "record bounded auto-repair proposal");
    }
    // Taken after all additions, so the hash covers this call's records.
    r.receipt.event_log_hash = world_->event_log_hash();
    r.receipt.model_world_recorded = true;
  }

  // References to the store, query, options and result; all must outlive the run.
  const TessarinDB& db_;
  ModelWorld* world_;
  const DialecticEngine engine_;
  const FiberBundleBuilder builder_{};
  const EpistemicController controller_{};
  const LyapunovCritic critic_{};
  const CorrectiveEscape escape_{};
  const RecursiveAutoRepairController repair_{};
  const std::vector<float>& query_;
  const std::uint64_t k_;
  const RuntimeOptions& opts_;
  const std::uint64_t snapshot_;
  ConjectaPipelineResult& result_;

  // Loop state: the round options, the current escape plan, the current
  // status, the stagnation count and the trajectory's samples.
  DialecticOptions round_options_;
  EscapePlan plan_;
  // Overwritten by initial_pass before any round reads it.
  GovernedEpistemicStatus status_ = GovernedEpistemicStatus::abstain;
  std::uint32_t stagnation_ = 0;
  std::vector<LyapunovSample> samples_;
};

}  // namespace

ConjectaPipelineResult CompleteConjectaPipeline::reason(const std::vector<float>& query,
                                                        std::uint64_t k,
                                                        const RuntimeOptions& options,
                                                        std::uint64_t snapshot) const {
  // A local copy, so the caps below never change the caller's options.
  RuntimeOptions opts = options;
  // Checked before anything touches the store: a refused call reads nothing.
  if (!opts.enable_conjecta && opts.enable_dwm) {
    throw std::invalid_argument("DWM requires Conjecta; disable enable_dwm before requesting G0");
  }
  // Both caps are at most 3 whatever the caller asks: 10 recovery rounds become 3.
  opts.max_recovery_rounds = std::min<std::uint32_t>(opts.max_recovery_rounds, 3);
  opts.max_stagnant_rounds = std::min<std::uint32_t>(opts.max_stagnant_rounds, 3);
  // The current snapshot is resolved once, so every read in the call, across all rounds, sees the
  // same store state.
  if (snapshot == kCurrentSnapshot) {
    snapshot = db_->snapshot();
  }

  ConjectaPipelineResult result;
  result.receipt.conjecta_enabled = opts.enable_conjecta;
  result.receipt.dwm_enabled = opts.enable_dwm;
  // Re-expansion is recorded as enabled only when DWM is enabled as well.
  result.receipt.dwm_reexpansion = opts.enable_dwm && opts.dwm_reexpansion;

  // With Conjecta disabled, only the evidence-only projection runs: no hypothesis is selected and
  // no round runs.
  if (!opts.enable_conjecta) {
    project_evidence_only(*db_, query, k, opts, snapshot, &result);
    return result;
  }
  // The run is a temporary that lives only for this statement; it fills `result` through its
  // stored reference.
  GovernedRun(*db_, world_, query, k, opts, snapshot, &result).run();
  return result;
}

}  // namespace tessarin
