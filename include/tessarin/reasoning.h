// Reasoning records: what carries one query through governed reasoning.
//
// The expander's raw candidate evidence (BundleSet), the evidence grouped into
// fibers (FiberBundle), the options that steer expansion and convergence, the
// stability critic's assessment and trajectory records, the planners' plans,
// the outside controller's verdicts, and what the pipeline hands back
// (ConjectaPipelineResult with its receipt, events and round traces). Also the
// RouteChecker interface that the library's user implements.
//
// Unless a comment says otherwise every number defaults to 0, every flag to
// false and every container to empty. Fields named `carried_*` belong to the
// outside expanders and builder: the library never interprets them and passes
// them on unchanged.
//
// Records are plain values without synchronisation: share them read-only
// between threads.

#ifndef TESSARIN_REASONING_H_
#define TESSARIN_REASONING_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessarin/graph.h"

namespace tessarin {

// Query mode. Every value other than these three acts exactly as `standard`.
enum class QueryMode : std::uint8_t {
  factual = 0,      // tightens evidence targets, observed evidence only
  standard = 1,     // no adjustment
  theoretical = 2,  // relaxes provenance, enables labelled analogies
};

// ---------------------------------------------------------------------------
// Candidate evidence, as expanded from the graph.

struct CandidateAnnotation {
  std::uint64_t carried_value = 0;
  std::string carried_key;
  std::string carried_text;
};

struct CandidateSegment {
  std::string carried_label;
  std::uint64_t carried_value = 0;
  std::vector<std::uint32_t> carried_nodes;
  std::vector<std::uint32_t> carried_edges;
  std::uint64_t carried_weight = 0;
};

// One candidate evidence path.
struct PathCandidate {
  std::uint64_t path_id = 0;
  std::vector<std::uint32_t> carried_ids;
  std::vector<NodeId> nodes;  // nodes along the path
  std::uint64_t carried_depth = 0;
  std::uint64_t carried_cost = 0;
  std::vector<EvidenceRef> evidence;
  std::vector<CandidateAnnotation> annotations;
  std::vector<CandidateSegment> segments;
  double relevance = 0.0;                  // capped by the route checker
  double consistency = 0.0;                // capped by the route checker
  double confidence = 0.0;                 // capped by the route checker
  std::uint8_t quarantined = 0;            // set by the route checker, never cleared
  std::uint8_t semantic_verification = 0;  // 0 no verdict, 1 verified, 2 contradicted
  std::string checker_version;             // of the last checker that gave one
  std::vector<std::string> notes;          // sorted, unique after a route check
};

// One candidate answer node of an expansion.
struct BundleTarget {
  NodeId target_node = 0;
  std::vector<PathCandidate> candidates;
  double score = 0.0;
  std::uint64_t carried_0 = 0;
  std::uint64_t carried_1 = 0;
  std::uint64_t carried_2 = 0;
  std::uint64_t carried_3 = 0;
  std::uint64_t carried_4 = 0;
};

// Output of an evidence expansion.
struct BundleSet {
  std::uint64_t snapshot = 0;         // snapshot at which the graph was read
  std::vector<NodeId> reached_nodes;  // in the expander's order
  std::vector<BundleTarget> targets;
  std::uint64_t expansion_count = 0;
  bool budget_bound = false;
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------
// Fibers: evidence grouped per candidate answer.

// One evidence path of a fiber. Scores lie in [0, 1].
struct FiberPath {
  std::uint64_t path_id = 0;  // identity within its fiber
  std::uint64_t path_tag = 0;
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
  std::vector<EvidenceRef> evidence;
  std::vector<std::string> audit_labels;
  std::vector<std::string> evidence_families;  // independent families behind the path
  std::vector<std::string> audit_tags;
  std::array<std::string, 4> carried_texts;
  std::string audit_note;
  std::vector<std::string> carried_list;
  double support_weight = 0.0;
  double coherence = 0.0;
  double relevance = 0.0;
  double completeness = 0.0;
  double temporal_validity = 0.0;
  double provenance = 0.0;
  std::uint32_t carried_u32 = 0;
  std::uint16_t carried_u16 = 0;
  std::uint64_t carried_u64_0 = 0;
  std::uint64_t carried_u64_1 = 0;
  std::vector<std::string> carried_strings;
  std::uint8_t carried_byte_0 = 0;
  std::uint8_t carried_byte_1 = 0;
  bool support_eligible = false;
  bool opposition_eligible = false;
  std::uint8_t carried_byte_2 = 0;
  std::uint8_t carried_byte_3 = 0;
  std::uint8_t carried_byte_4 = 0;
  std::uint8_t carried_byte_5 = 0;
};

// Correlated evidence over the paths of one fiber.
struct EvidenceCorrelationGroup {
  std::uint64_t group_id = 0;
  std::uint8_t stance = 0;  // 0 support, 1 opposition
  std::vector<std::uint64_t> member_ids;
  std::vector<std::string> carried_list_0;
  std::vector<std::string> carried_list_1;
  std::uint64_t path_id = 0;  // the path of the same fiber the group stands on
  std::uint8_t carried_byte = 0;
};

// One candidate answer of a FiberBundle.
struct TargetFiber {
  NodeId target_node = 0;
  std::vector<FiberPath> paths;
  std::vector<EvidenceCorrelationGroup> groups;
  double carried_d0 = 0.0;
  double carried_d1 = 0.0;
  double carried_d2 = 0.0;
  std::uint64_t quarantined_paths = 0;
  std::uint64_t carried_u64 = 0;
  std::uint64_t audit_count = 0;
  double carried_d3 = 0.0;
  double carried_d4 = 0.0;
  double route_diversity = 0.0;
  double family_independence = 0.0;
  double material_contradiction = 0.0;  // largest material contradiction
  double carried_d5 = 0.0;
  double carried_d6 = 0.0;
  double audit_score = 0.0;
  double carried_d7 = 0.0;
};

// The evidence of one query grouped into fibers.
struct FiberBundle {
  std::uint32_t mode = 2;  // set by the builder; carried
  std::uint64_t snapshot = 0;
  std::vector<TargetFiber> fibers;  // empty: no causal fiber was produced
  std::vector<std::string> notes;
  std::uint64_t expansion_count = 0;  // expansion work behind the bundle
  bool budget_bound = false;          // expansion stopped at its budget
  std::uint64_t bundle_hash = 0;      // deterministic hash of the content
};

// A reference to one path of a fiber. A reference whose node has no fiber, or
// whose index is not below the fiber's path count, refers to nothing.
struct PathReference {
  NodeId target_node = 0;
  std::uint64_t path_index = 0;
  std::string path_key;
};

// ---------------------------------------------------------------------------
// Options.

struct DialecticOptions {
  QueryMode mode = QueryMode::factual;
  std::uint64_t max_targets = 0;
  std::uint32_t max_depth = 0;
  std::uint64_t max_paths = 0;  // over all targets
  std::uint64_t max_paths_per_target = 0;
  std::uint64_t max_expansions = 0;     // compared with FiberBundle::expansion_count
  std::uint64_t passthrough_limit = 0;  // for the engines only
  std::uint32_t passthrough_count = 0;  // for the engines only
  double min_relevance = 0.0;           // relevance floor of the expansion
  double passthrough_value = 0.0;       // for the engines only
  std::vector<NodeId> focus_nodes;      // where a re-expansion concentrates
  std::string passthrough_label;        // for the engines only
};

// Weights of the support score; the caller supplies every value.
struct StabilityWeights {
  double temporal_validity = 0.0;
  double route_diversity = 0.0;
  double family_support = 0.0;
  double provenance = 0.0;
  double contradiction = 0.0;
  double pattern_lock = 0.0;
  double incompleteness = 0.0;
  double coherence = 0.0;
  double relevance = 0.0;
  double completeness = 0.0;
  double irrelevance = 0.0;
};

// Thresholds of the stability assessment; the caller supplies every value.
struct StabilityThresholds {
  double resolution_support_min = 0.0;
  double escape_support_min = 0.0;
  double opposition_contradiction_min = 0.0;
  double abstain_support_min = 0.0;
  double energy_reason_max = 0.0;
  double escape_energy_max = 0.0;
  double abstain_energy_max = 0.0;
  double coherence_min = 0.0;
  double relevance_min = 0.0;
  double completeness_min = 0.0;
  double contradiction_block_min = 0.0;
  double irrelevance_max = 0.0;
};

// One weight per Lyapunov coordinate; valid energies need every adjusted
// weight finite and strictly positive. Defaults are the version-0 weights,
// which sum to 1.
struct LyapunovWeights {
  double temporal_validity = 0.12;
  double route_diversity = 0.06;
  double family_support = 0.08;
  double provenance = 0.12;
  double contradiction = 0.16;
  double pattern_lock = 0.08;
  double incompleteness = 0.08;
  double coherence = 0.08;
  double relevance = 0.06;
  double completeness = 0.08;
  double irrelevance = 0.08;
};

// Targets of the Lyapunov coordinates and trajectory tolerances; defaults are
// the version-0 values.
struct LyapunovTargets {
  double temporal_validity_min = 0.9;
  double route_diversity_min = 0.25;
  double family_support_min = 0.5;
  double provenance_min = 0.75;
  double contradiction_max = 0.15;
  double pattern_lock_max = 0.55;
  double incompleteness_max = 0.1;
  double coherence_min = 0.6;
  double relevance_min = 0.6;
  double completeness_min = 0.75;
  double irrelevance_max = 0.1;
  double energy_ceiling = 0.08;         // practical stability set: energy <= ceiling
  double descent_tolerance = 0.005;     // a fall beyond it is descending
  double increase_tolerance = 0.005;    // a rise beyond it is an increase
  double oscillation_deadband = 0.002;  // smaller steps are ignored by the oscillation test
  double decrease_rate = 0.02;          // per-step decrease condition
  std::uint64_t dwell_samples = 2;      // raised to at least 1
  std::uint64_t history_window = 4;     // raised to at least 3; not read by the library
};

// ---------------------------------------------------------------------------
// Route checking.

struct RouteCheckContext {
  const std::vector<float>* query = nullptr;
  std::uint64_t top_k = 0;
  std::uint64_t snapshot = 0;  // the bundle set's snapshot
  std::uint32_t target_node = 0;
  QueryMode mode = QueryMode::factual;
};

struct RouteCheckResult {
  double relevance = 0.0;  // each caps the candidate's score of the same name
  double consistency = 0.0;
  double confidence = 0.0;
  std::uint8_t quarantined = 0;
  std::uint8_t semantic_verification = 0;  // 0 no verdict, 1 verified, 2 contradicted
  std::string version;                     // identifies the checker; may be empty
  std::vector<std::string> notes;
};

// Checks candidate evidence paths; implemented by the library's user.
// `verify` may be called concurrently only if the implementation allows it.
class RouteChecker {
 public:
  virtual ~RouteChecker() = default;
  virtual RouteCheckResult verify(const PathCandidate& candidate,
                                  const RouteCheckContext& context) const = 0;
};

// ---------------------------------------------------------------------------
// Stability assessment and trajectory.

// The critic's verdict on one bundle. Scores lie in [0, 1] unless noted.
struct StabilityAssessment {
  double temporal_validity = 0.0;
  double route_diversity = 0.0;
  double family_independence = 0.0;
  double provenance = 0.0;
  double contradiction_share = 0.0;
  double pattern_lock = 0.0;
  double incompleteness = 0.0;
  double coherence = 1.0;
  double relevance = 1.0;
  double chain_completeness = 1.0;
  double family_support = 1.0;
  double irrelevant_fraction = 0.0;     // unclamped (may exceed 1) when no support counts
  double material_contradiction = 0.0;  // unclamped (may exceed 1) when no support counts
  double support_score = 0.0;
  double lyapunov_energy = 1.0;  // [0, 1], or +infinity when invalid
  double state_norm = 1.0;       // Euclidean norm of the state, [0, sqrt(11)]
  bool practically_stable = false;
  bool admissible = false;
  bool contradiction_blocks = false;
  bool external_verification_required = true;
  bool resolution_earned = false;
  bool escape_required = false;
  bool opposition_required = false;
  bool abstain_required = false;
  std::vector<std::string> reasons;  // in the critic's fixed order
};

// Eleven error coordinates in [0, 1] (0: target met) and their squared norm.
struct LyapunovState {
  double temporal_gap = 0.0;
  double route_gap = 0.0;
  double family_gap = 0.0;
  double provenance_gap = 0.0;
  double contradiction_excess = 0.0;
  double lock_excess = 0.0;
  double incompleteness_excess = 0.0;
  double coherence_gap = 0.0;
  double relevance_gap = 0.0;
  double completeness_gap = 0.0;
  double irrelevance_excess = 0.0;
  double norm_squared = 0.0;  // [0, 11]
};

// One point of a reasoning trajectory.
struct LyapunovSample {
  std::uint64_t bundle_hash = 0;  // the pipeline's reasoning-state hash
  StabilityAssessment assessment;
};

enum class LyapunovRegime : std::uint8_t {
  insufficient_history = 0,
  equilibrium = 1,
  descending = 2,
  marginal = 3,
  diverging = 4,
  oscillating = 5,
  limit_cycle = 6,
};

struct LyapunovObservation {
  std::uint64_t index = 0;  // position in the sample sequence
  std::uint64_t bundle_hash = 0;
  LyapunovState state;
  double energy = 0.0;
  double delta = 0.0;           // energy minus the previous energy; 0 first
  double relative_delta = 0.0;  // delta / max(previous energy, 1e-12); 0 first
  bool descent_met = false;
  LyapunovRegime regime = LyapunovRegime::insufficient_history;
};

struct LyapunovAnalysis {
  std::vector<LyapunovObservation> observations;
  bool weights_valid = false;
  bool states_bounded = false;
  bool energies_valid = false;
  bool positive_definite = false;
  bool non_increasing = false;
  bool increase_free = false;
  bool final_in_set = false;
  bool dwell_met = false;
  bool practically_stable = false;
  bool converged = false;  // always equal to practically_stable
  bool oscillating = false;
  bool limit_cycle = false;
  double initial_energy = 0.0;
  double final_energy = 0.0;
  double min_weight_share = 0.0;
  double max_weight_share = 0.0;
  double mean_contraction = 1.0;
  double max_contraction = 1.0;
  double max_increase = 0.0;
  std::uint64_t descending_steps = 0;
  std::uint64_t marginal_steps = 0;
  std::uint64_t increasing_steps = 0;
  std::vector<std::string> messages;
};

// ---------------------------------------------------------------------------
// Corrective plans.

// Ordered by value; the escape planner de-duplicates through an ordered set.
enum class EscapeAction : std::uint8_t {
  reopen_minority = 0,
  seek_discriminating_evidence = 1,
  find_time_valid_evidence = 2,
  search_new_family = 3,
  define_discriminating_test = 4,
  retrieve_missing_edge = 5,
  quarantine_irrelevant = 6,
  obtain_external_verifier = 7,
  explore_labelled_analogy = 8,
  admissibility_blocked = 9,
};

struct EscapeTask {
  EscapeAction action = EscapeAction::reopen_minority;
  std::uint32_t target_node = 0;  // the bundle's first fiber, 0 without one
  std::string rationale;          // the action's fixed text
};

struct EscapePlan {
  std::vector<EscapeTask> tasks;  // each action at most once
  std::uint64_t search_paths = 200;
  std::uint64_t search_nodes = 512;
  std::uint32_t search_hops = 2;
  std::uint64_t search_budget = 500;
  bool admissibility_blocked = false;
  bool no_action = false;
};

// Ordered by value; value 3 is not used.
enum class SafeRepairAction : std::uint8_t {
  retain_minority_paths = 0,
  request_source_evidence = 1,
  preserve_contested = 2,
  rerun_validity_window = 4,
  independent_test = 5,
  quarantine_irrelevant = 6,
  external_semantic_verification = 7,
  stop_without_evidence = 8,
};

struct SafeRepairTask {
  SafeRepairAction action = SafeRepairAction::retain_minority_paths;
  std::string text;
  bool executed = false;  // false when planned
};

struct AutoRepairPlan {
  std::vector<std::string> summary;  // the reasons, then the energy line
  std::vector<std::string> objections;
  std::vector<SafeRepairTask> actions;  // each action at most once
  std::vector<std::string> test_proposals;
  bool reopen_required = false;
  bool stop_required = false;
};

// ---------------------------------------------------------------------------
// Options of one reasoning call.

struct RuntimeOptions {
  DialecticOptions dialectic;  // the first expansion; rounds start from a copy
  StabilityWeights stability_weights;
  StabilityThresholds stability_thresholds;
  LyapunovWeights lyapunov_weights;
  LyapunovTargets lyapunov_targets;
  const RouteChecker* route_checker = nullptr;  // borrowed for the call; may be null
  // Evidence update: this call re-answers a query that was governed before.
  bool has_previous_state = false;
  bool track_operative_revision = false;
  NodeId previous_operative_node = 0;
  NodeId previous_committed_node = 0;
  NodeId earlier_commitment_node = 0;  // consulted only without a previous commitment
  bool require_resolution_event = false;
  std::uint64_t previous_state_hash = 0;
  StabilityAssessment previous_assessment;
  std::uint32_t max_recovery_rounds = 0;  // above 3 counts as 3
  bool dwm_reexpansion = false;
  std::uint32_t max_stagnant_rounds = 0;  // above 3 counts as 3
  bool enable_conjecta = false;           // false requests the evidence-only mode G0
  bool enable_dwm = false;
  bool record_in_model_world = false;
};

// ---------------------------------------------------------------------------
// The outside controller's verdicts.

struct EpistemicAdmissibility {
  std::array<double, 7> controller_metrics{};
  bool admissible = false;
  bool material_contradiction = false;  // a material contradiction stands
  bool semantic_tie = false;            // competing hypotheses cannot be told apart
  bool resolution_gate = false;
  bool audit_flag = true;
  std::uint8_t semantic_verification = 0;  // 0 unverified, 1 verified, 2 contradicted
  std::vector<std::string> notes;
};

struct ConvergedAnswer {
  bool has_answer = false;
  NodeId node = 0;  // meaningful only with an answer
  double confidence = 0.0;
  double secondary_score = 0.0;
  std::vector<PathReference> selected_paths;  // the paths that carry the answer
  std::vector<PathReference> alternative_paths;
  std::vector<EdgeId> evidence_edges;
  std::vector<std::string> notes;
};

struct OppositionReport {
  std::vector<std::string> objections;
  std::vector<std::string> test_proposals;
  std::vector<std::string> corroboration_requests;
  std::vector<NodeId> challenged_nodes;  // nodes to re-expand
  double pressure = 0.0;
  bool challenge_requested = false;
  bool corroboration_requested = false;
  bool reopen_requested = false;
  double strength = 0.0;  // >= 0.5 blocks a resolution; earned resolution needs 0
  std::vector<NodeId> challenged_targets;
};

// ---------------------------------------------------------------------------
// What the pipeline hands back.

enum class GovernedEpistemicStatus : std::uint8_t {
  resolved = 0,
  provisionally_resolved = 1,
  contested = 2,
  evidence_required = 3,
  open = 4,
  abstain = 5,
  speculative = 6,
};

enum class EpistemicEventType : std::uint8_t {
  hypothesis_set = 0,
  decision = 1,
  challenge = 2,
  corroboration_search = 3,
  reopen = 4,
  revision = 5,
  decommitment = 6,
  recommitment = 7,
  resolution = 8,
  terminal = 9,
};

enum class EpistemicEventSource : std::uint8_t {
  tessarin_core = 0,
  conjecta = 1,
  dwm = 2,
};

// One entry of the event log. The id and family lists are sorted ascending
// without duplicates.
struct NativeEpistemicEvent {
  std::uint32_t sequence = 0;  // position in the log, from 1
  std::uint32_t round = 0;
  EpistemicEventSource source = EpistemicEventSource::tessarin_core;
  EpistemicEventType type = EpistemicEventType::hypothesis_set;
  NodeId previous_node = 0;
  NodeId node = 0;
  std::vector<NodeId> hypothesis_nodes;
  std::vector<NodeId> focus_nodes;
  std::vector<EdgeId> evidence_edges;
  std::vector<std::string> evidence_families;
  std::string state;
  std::string detail;
};

// One bounded recovery round. Each "after" member starts as a copy of its
// "before" member and is overwritten where the round changes it.
struct RecoveryRoundTrace {
  std::uint32_t round = 0;
  std::uint32_t rounds_before = 0;
  bool escape_required = false;
  bool searchable = false;
  bool search_requested = false;
  bool dwm_reopen = false;
  bool challenge_requested = false;
  bool corroboration_requested = false;
  bool expandable = false;
  std::string opportunity_code;
  bool plan_has_no_action = false;
  bool options_changed = false;
  bool depth_repair = false;
  std::uint32_t depth_before = 0;
  std::uint32_t depth_after = 0;
  std::uint64_t targets_before = 0;
  std::uint64_t targets_after = 0;
  std::uint64_t paths_before = 0;
  std::uint64_t paths_after = 0;
  std::uint64_t paths_per_target_before = 0;
  std::uint64_t paths_per_target_after = 0;
  std::uint64_t expansions_before = 0;
  std::uint64_t expansions_after = 0;
  double relevance_before = 0.0;
  double relevance_after = 0.0;
  std::uint64_t focus_before = 0;
  std::uint64_t focus_after = 0;
  std::uint64_t hash_before = 0;
  std::uint64_t hash_after = 0;
  std::uint64_t expansion_count_before = 0;
  std::uint64_t expansion_count_after = 0;
  bool budget_bound_before = false;
  bool budget_bound_after = false;
  bool answer_before = false;
  bool answer_after = false;
  NodeId node_before = 0;
  NodeId node_after = 0;
  GovernedEpistemicStatus status_before = GovernedEpistemicStatus::abstain;
  GovernedEpistemicStatus status_after = GovernedEpistemicStatus::abstain;
  NodeId committed_before = 0;
  NodeId committed_after = 0;
  std::vector<NodeId> targets_inspected_before;
  std::vector<NodeId> targets_inspected_after;
  bool hash_changed = false;
  bool frontier_progress = false;
  std::uint32_t stagnant_rounds = 0;
  bool limit_cycle = false;
  bool oscillation = false;
  std::string stop_reason;  // empty when the loop went on
};

// The audit trail of one reasoning call.
struct ReasoningReceipt {
  std::uint64_t snapshot = 0;
  std::uint64_t initial_bundle_hash = 0;
  std::uint64_t final_bundle_hash = 0;
  std::uint64_t event_log_hash = 0;  // 0 when nothing was recorded
  std::uint32_t recovery_rounds = 0;
  std::uint32_t frontier_progress_rounds = 0;
  std::uint32_t stagnant_rounds = 0;
  bool stalled = false;
  std::string stop_reason;
  std::vector<RecoveryRoundTrace> rounds;
  std::vector<NativeEpistemicEvent> events;  // in sequence order
  bool dwm_reexpansion = false;
  bool conjecta_enabled = false;
  bool dwm_enabled = false;
  bool evidence_projected = false;
  bool route_checker_executed = false;
  bool bundle_built = false;
  bool evidence_edges_collected = false;
  bool hypotheses_competed = false;
  bool stability_assessed = false;
  bool admissibility_assessed = false;
  bool lyapunov_analysis_valid = false;
  bool final_energy_in_stability_set = false;
  bool admissibility_audit_flag = true;
  bool escape_planned = false;
  bool auto_repair_planned = false;
  bool dwm_executed = false;
  bool recovery_executed = false;
  bool terminal_emitted = false;
  bool model_world_recorded = false;
  bool silent_resolution_allowed = true;
  std::string reason_code;  // machine code of the terminal status
};

struct ConjectaPipelineResult {
  FiberBundle initial_bundle;
  StabilityAssessment initial_assessment;
  EpistemicAdmissibility initial_admissibility;
  EscapePlan initial_escape_plan;
  ConvergedAnswer initial_answer;
  OppositionReport initial_opposition;
  AutoRepairPlan initial_repair_plan;
  // The final state: a copy of the initial pass, replaced by every executed
  // recovery round.
  FiberBundle bundle;
  StabilityAssessment assessment;
  EpistemicAdmissibility admissibility;
  ConvergedAnswer answer;
  OppositionReport opposition;
  AutoRepairPlan repair_plan;
  LyapunovAnalysis trajectory;
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  NodeId operative_node = 0;
  double confidence = 0.0;
  std::vector<EdgeId> evidence_edges;
  std::vector<std::string> notes;  // sorted, unique
  ReasoningReceipt receipt;
};

// A node submitted to the outside world model.
struct ModelWorldNode {
  std::uint64_t id = 0;  // 0 when submitted
  std::uint8_t kind = 0;
  std::uint8_t variant = 0;
  std::string text;
  std::uint8_t layer = 0;
  std::vector<EdgeId> edges;
  std::vector<std::uint64_t> references;  // left empty by the library
  std::map<std::string, std::string> metadata;
};

}  // namespace tessarin

#endif  // TESSARIN_REASONING_H_
