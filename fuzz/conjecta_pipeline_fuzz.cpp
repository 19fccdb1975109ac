// Fuzz target: CompleteConjectaPipeline::reason over the scripted host, and
// build_compact_audit_card of its result.
//
// Everything the pipeline meets comes from the input: the runtime options
// (mode, limits near their growth bounds, thresholds and weights or sane
// defaults, evidence-update fields, round counts beyond 3), a route checker
// or none, the store's edges (kinds and lifecycle words that the expansion
// test and the silent-resolution guard read), and the queues of expansions,
// bundles, verdicts, answers, oppositions and inspections that the scripted
// engines replay. An input may also make one collaborator throw. Node and
// edge ids and bundle hashes come from small ranges, so that answers meet
// their fibers, rounds stagnate and trajectories cycle.
//
// The real critic and planners run inside the pipeline; the checks read the
// result against plain readings of the documented rules: the entry checks,
// the G0 projection, the event log's numbering and sorted lists, option
// growth within its hard bounds round by round, the trace links between
// rounds, the status table with its terminal overrides and the
// silent-resolution guard, the receipt flags, the model-world recording, and
// the audit card, which must copy and sort the result and give the same
// fingerprint for the same input twice.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "scripted_host/scripted_host.h"
#include "tessarin/audit_card.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/escape.h"
#include "tessarin/steadiness_judge.h"

namespace tessarin {
namespace {

using fuzz::Input;
using fuzz::require;
using scripted::script;
using S = GovernedEpistemicStatus;

// The word pool for every string field. "alpha" and "alpha " differ only by a trailing space, so
// sorting and deduplication must keep them as two entries.
constexpr std::array<std::string_view, 6> kWords = {"", "alpha", "beta", "gamma", "alpha ", "\xff"};
// Budget limits placed around the caps that grown() applies: 63 and 64 beside 64, 200 and 256
// beside 256, and 150000 to 300000 around 200000. The 0 and UINT64_MAX at the ends give add_capped
// and doubled both a zero start and a value whose sum or double would wrap.
constexpr std::array<std::uint64_t, 14> kLimits = {
    0, 1, 2, 4, 20, 60, 63, 64, 200, 256, 150000, 200000, 300000, UINT64_MAX};
// Depths at the depth cap 16 and on either side of it, with 0 and UINT32_MAX at the ends.
constexpr std::array<std::uint32_t, 7> kDepths = {0, 1, 2, 15, 16, 17, UINT32_MAX};
// Operation names as the scripted host logs them. fuzz_one may pick one of them as the
// collaborator that throws, on its first, second or third call.
constexpr std::array<std::string_view, 13> kOperations = {
    "snapshot", "dialectic.expand", "evidence.expand", "build",    "assess",
    "converge", "oppose",           "inspect_targets", "get_edge", "outgoing_edges",
    "add",      "event_log_hash",   "verify"};
// The only stop reasons a last round trace may carry; check_rounds rejects any other text.
constexpr std::array<std::string_view, 6> kStopReasons = {
    "no_search_requested",  "options_unchanged_before_expansion", "lyapunov_limit_cycle",
    "lyapunov_oscillation", "no_progress_after_expansion",        "max_recursive_cycles_exhausted"};

// --- Reading the input ------------------------------------------------------

std::string word(Input& in) {
  // The index comes from the input, and the largest count selects the last word.
  return std::string(kWords[in.count(kWords.size() - 1)]);
}

// The length is read first and then each word, so a list holds from zero to `most` words and
// repeats are common.
std::vector<std::string> words(Input& in, std::size_t most) {
  std::vector<std::string> out(in.count(most));
  for (std::string& w : out) {
    w = word(in);
  }
  return out;
}

// Ids from 0 to 8 only, so nodes in answers, fibers, edges and oppositions often coincide.
std::uint32_t small_id(Input& in) {
  return static_cast<std::uint32_t>(in.count(8));
}

// Same shape as words(): a length, then that many small ids, unsorted and possibly repeated. This
// is what the sorted_unique checks later need to meet.
std::vector<std::uint32_t> ids(Input& in, std::size_t most) {
  std::vector<std::uint32_t> out(in.count(most));
  for (std::uint32_t& id : out) {
    id = small_id(in);
  }
  return out;
}

// Draws one of kLimits, so every budget field can start at or across a growth cap.
std::uint64_t limit(Input& in) {
  return kLimits[in.count(kLimits.size() - 1)];
}

// Builds a bundle of at most two fibers with at most two paths each. Every score comes straight
// from in.real() without clamping, and path ids stay within 0 to 3, so route-checker verdicts and
// selected path references repeat.
FiberBundle read_bundle(Input& in) {
  FiberBundle bundle;
  bundle.fibers.resize(in.count(2));
  for (TargetFiber& fiber : bundle.fibers) {
    fiber.target_node = small_id(in);
    fiber.paths.resize(in.count(2));
    for (FiberPath& path : fiber.paths) {
      path.path_id = in.count(3);
      path.nodes = ids(in, 2);
      path.edges = ids(in, 2);
      path.evidence_families = words(in, 2);
      path.audit_labels = words(in, 1);
      path.audit_tags = words(in, 1);
      path.audit_note = word(in);
      // The six path scores are read in this fixed order. Reordering the list changes which input
      // bytes feed which score.
      for (double* value : {&path.support_weight, &path.coherence, &path.relevance,
                            &path.completeness, &path.temporal_validity, &path.provenance}) {
        *value = in.real();
      }
      // Two flags share one byte, and the other six bits are ignored.
      const std::uint8_t bits = in.byte();
      path.support_eligible = (bits & 1) != 0;
      path.opposition_eligible = (bits & 2) != 0;
    }
    fiber.groups.resize(in.count(2));
    for (EvidenceCorrelationGroup& group : fiber.groups) {
      group.stance = static_cast<std::uint8_t>(in.count(2));
      group.path_id = in.count(3);
    }
    fiber.route_diversity = in.real();
    fiber.family_independence = in.real();
    fiber.material_contradiction = in.real();
    fiber.quarantined_paths = in.count(3);
    fiber.audit_count = in.count(5);
    fiber.audit_score = in.real();
  }
  bundle.notes = words(in, 2);
  // Usually a small count, but a flag lets the expansion count take any 64-bit value, so the
  // budget test in opportunity() can meet counts far above max_expansions.
  bundle.expansion_count = in.flag() ? in.u64() : in.count(4);
  bundle.budget_bound = in.flag();
  // Hashes are mostly 0 to 3, so consecutive rounds often repeat a hash and hash_changed stays
  // false. The flag allows a full 64-bit hash for the other case.
  bundle.bundle_hash = in.flag() ? in.u64() : in.count(3);
  return bundle;
}

// Builds an expansion set for the scripted expanders to replay. No check below reads these sets,
// so they only shape what the pipeline sees.
BundleSet read_expansion(Input& in) {
  BundleSet set;
  set.snapshot = in.count(3);
  set.reached_nodes = ids(in, 2);
  set.targets.resize(in.count(2));
  for (BundleTarget& target : set.targets) {
    target.target_node = small_id(in);
    target.score = in.real();
    target.candidates.resize(in.count(2));
    for (PathCandidate& candidate : target.candidates) {
      candidate.path_id = in.count(3);
      candidate.nodes = ids(in, 2);
      candidate.relevance = in.real();
      candidate.consistency = in.real();
      candidate.confidence = in.real();
    }
  }
  set.notes = words(in, 1);
  return set;
}

// Five admissibility flags come from one byte. semantic_verification takes values up to 3:
// project() treats 0, 1 and 2 specially, and 3 falls through to the general cases.
EpistemicAdmissibility read_admissibility(Input& in) {
  EpistemicAdmissibility m;
  const std::uint8_t bits = in.byte();
  m.admissible = (bits & 1) != 0;
  m.material_contradiction = (bits & 2) != 0;
  m.semantic_tie = (bits & 4) != 0;
  m.resolution_gate = (bits & 8) != 0;
  m.audit_flag = (bits & 16) != 0;
  m.semantic_verification = static_cast<std::uint8_t>(in.count(3));
  m.notes = words(in, 2);
  return m;
}

// has_answer may be false while node and paths are still filled. Checks such as the terminal
// event's node therefore consult has_answer rather than the node value.
ConvergedAnswer read_answer(Input& in) {
  ConvergedAnswer a;
  a.has_answer = in.flag();
  a.node = small_id(in);
  a.confidence = in.real();
  a.selected_paths.resize(in.count(3));
  for (PathReference& reference : a.selected_paths) {
    reference.target_node = small_id(in);
    // A flag lets path_index reach far beyond any fiber's path count, and check_card's range test
    // must skip such references.
    reference.path_index = in.flag() ? in.u64() : in.count(3);
  }
  a.evidence_edges = ids(in, 3);
  a.notes = words(in, 2);
  return a;
}

// Up to six challenged nodes, more than the four grown() counts, so the min in the reopen growth
// is reached.
OppositionReport read_opposition(Input& in) {
  OppositionReport o;
  o.objections = words(in, 2);
  o.corroboration_requests = words(in, 1);
  o.challenged_nodes = ids(in, 6);
  const std::uint8_t bits = in.byte();
  o.challenge_requested = (bits & 1) != 0;
  o.corroboration_requested = (bits & 2) != 0;
  o.reopen_requested = (bits & 4) != 0;
  o.strength = in.real();
  o.challenged_targets = ids(in, 2);
  return o;
}

Edge read_edge(Input& in) {
  Edge edge;
  // Adding 1 keeps edge ids between 1 and 9, so no edge has id 0.
  edge.id = small_id(in) + 1;
  edge.source = small_id(in);
  edge.target = small_id(in);
  edge.kind = static_cast<EdgeKind>(in.count(5));  // 5 lies outside the enumeration
  edge.relation_class = static_cast<RelationClass>(in.count(7));
  constexpr std::array<std::string_view, 5> kLifecycle = {"", "active", "refuted", "revoked",
                                                          "absent"};
  // Each of the three metadata keys gets a lifecycle word or is left out when "absent" is drawn.
  // opportunity() thus meets the primary state key, the fallback key, both or neither.
  for (const char* key : {"evidence_state", "tessarin_evidence_state", "derived_from"}) {
    const std::string_view value = kLifecycle[in.count(4)];
    if (value != "absent") {
      edge.metadata[key] = std::string(value);
    }
  }
  return edge;
}

// Reads a count, then that many entries through `read`, appending to the scripted queue. The
// reader is a plain function pointer, so a lambda must be converted with unary plus, as fuzz_one
// does for inspections.
template <typename T>
void read_queue(Input& in, std::size_t most, std::deque<T>* queue, T (*read)(Input&)) {
  const std::size_t count = in.count(most);
  for (std::size_t i = 0; i < count; ++i) {
    queue->push_back(read(in));
  }
}

// A route checker whose verdicts come from the input; a candidate's verdict
// depends on its path id only, so that two runs see the same verdicts. It
// notes whether every call got the query, k and mode of the call.
class ScriptedChecker : public RouteChecker {
 public:
  // At least one verdict is built, since count(2) + 1 is never zero, so the modulo in verify()
  // never divides by zero.
  ScriptedChecker(Input& in, const std::vector<float>& query, std::uint64_t k, QueryMode mode)
      : query_(query), k_(k), mode_(mode) {
    verdicts_.resize(in.count(2) + 1);
    for (RouteCheckResult& v : verdicts_) {
      v.relevance = in.real();
      v.consistency = in.real();
      v.confidence = in.real();
      v.quarantined = static_cast<std::uint8_t>(in.count(1));
      v.semantic_verification = static_cast<std::uint8_t>(in.count(3));
      v.version = word(in);
      v.notes = words(in, 2);
    }
  }

  RouteCheckResult verify(const PathCandidate& candidate,
                          const RouteCheckContext& context) const override {
    // Once any call sees a null or different query, another k or another mode, the flag stays
    // false for the rest of the run. It is mutable because verify() is const.
    context_kept_ = context_kept_ && context.query != nullptr && *context.query == query_ &&
                    context.top_k == k_ && context.mode == mode_;
    // The call is logged before the throw test, so count("verify") already includes this call, and
    // throw_at 1 fails the first call.
    script().calls.emplace_back("verify");
    if (script().throw_in == "verify" && script().count("verify") == script().throw_at) {
      throw std::runtime_error("scripted failure");
    }
    // Example: with two verdicts, path ids 1 and 3 both get verdict 1. Equal path ids therefore
    // get equal verdicts in both runs.
    return verdicts_[candidate.path_id % verdicts_.size()];
  }

  bool context_kept() const { return context_kept_; }

 private:
  std::vector<RouteCheckResult> verdicts_;
  // A reference to the case's query, so the Case must outlive the checker. fuzz_one ensures this
  // by declaring the checker after the Case.
  const std::vector<float>& query_;
  std::uint64_t k_;
  QueryMode mode_;
  mutable bool context_kept_ = true;
};

// Everything one run needs. `script` stays as the recipe while script() holds the live copy, so
// checks read queue entries from here and call counts from script().
struct Case {
  std::vector<float> query;
  std::uint64_t k = 0;
  std::uint64_t snapshot = 0;
  RuntimeOptions options;
  bool with_world = false;
  scripted::Script script;
};

// The order of reads fixes how input bytes map to options. The branches below read different
// amounts, so one flag shifts every later field.
void read_options(Input& in, RuntimeOptions* o) {
  DialecticOptions& d = o->dialectic;
  d.mode = static_cast<QueryMode>(in.count(3));  // 3 lies outside the enumeration
  d.max_targets = limit(in);
  d.max_depth = kDepths[in.count(kDepths.size() - 1)];
  d.max_paths = limit(in);
  d.max_paths_per_target = limit(in);
  d.max_expansions = limit(in);
  // Without the flag min_relevance is 0.9. A read value may be NaN, which grown() maps to 0.95
  // when it raises the threshold.
  d.min_relevance = in.flag() ? in.real() : 0.9;
  d.focus_nodes = ids(in, 2);
  d.passthrough_label = word(in);

  // Either all eleven weights come from the input in this order, or all are set to 1.
  if (in.flag()) {
    for (double* w : {&o->stability_weights.temporal_validity,
                      &o->stability_weights.route_diversity, &o->stability_weights.family_support,
                      &o->stability_weights.provenance, &o->stability_weights.contradiction,
                      &o->stability_weights.pattern_lock, &o->stability_weights.incompleteness,
                      &o->stability_weights.coherence, &o->stability_weights.relevance,
                      &o->stability_weights.completeness, &o->stability_weights.irrelevance}) {
      *w = in.real();
    }
  } else {
    o->stability_weights = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  }
  StabilityThresholds& t = o->stability_thresholds;
  // Either twelve thresholds come from the input, or a designated initializer sets six of them and
  // leaves the others at the struct's defaults.
  if (in.flag()) {
    for (double* value :
         {&t.resolution_support_min, &t.escape_support_min, &t.opposition_contradiction_min,
          &t.abstain_support_min, &t.energy_reason_max, &t.escape_energy_max, &t.abstain_energy_max,
          &t.coherence_min, &t.relevance_min, &t.completeness_min, &t.contradiction_block_min,
          &t.irrelevance_max}) {
      *value = in.real();
    }
  } else {
    t = {.escape_support_min = in.flag() ? 2.0 : 0.0,  // 2 asks for an escape every time
         .energy_reason_max = 1,
         .escape_energy_max = 1,
         .abstain_energy_max = 1,
         .contradiction_block_min = 1,
         .irrelevance_max = 1};
  }
  // Two Lyapunov setups: a tight one with pattern_lock_max 1 and a single dwell sample, or one
  // whose energy ceiling, dwell count and contradiction weight come from the input.
  if (in.flag()) {
    o->lyapunov_targets.pattern_lock_max = 1.0;
    o->lyapunov_targets.dwell_samples = 1;
  } else {
    o->lyapunov_targets.energy_ceiling = in.real();
    o->lyapunov_targets.dwell_samples = in.count(3);
    o->lyapunov_weights.contradiction = in.real();
  }

  // Seven switches share one byte. Bit 16 also decides whether the previous-state fields below are
  // read at all.
  const std::uint8_t bits = in.byte();
  o->enable_conjecta = (bits & 1) != 0;
  o->enable_dwm = (bits & 2) != 0;
  o->dwm_reexpansion = (bits & 4) != 0;
  o->record_in_model_world = (bits & 8) != 0;
  o->has_previous_state = (bits & 16) != 0;
  o->track_operative_revision = (bits & 32) != 0;
  o->require_resolution_event = (bits & 64) != 0;
  // Usually 0 to 4 rounds, but a flag allows any 32-bit count; check_rounds still expects at most
  // 3 traces.
  o->max_recovery_rounds = in.flag() ? in.u32() : static_cast<std::uint32_t>(in.count(4));
  o->max_stagnant_rounds = static_cast<std::uint32_t>(in.count(4));
  // The previous-state fields are read only when that state exists, so without it they keep their
  // defaults and consume no input.
  if (o->has_previous_state) {
    o->previous_operative_node = small_id(in);
    o->previous_committed_node = small_id(in);
    o->earlier_commitment_node = small_id(in);
    o->previous_state_hash = in.count(3);
    o->previous_assessment.relevance = in.real();
    o->previous_assessment.contradiction_share = in.real();
  }
}

// --- Plain readings of the documented rules ----------------------------------

template <typename T>
std::vector<T> sorted_unique(std::vector<T> values) {
  // The argument is taken by value, so callers keep their own order. Sort followed by unique
  // leaves one copy of each value in ascending order.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

template <typename T>
bool is_sorted_unique(const std::vector<T>& values) {
  // Finds the first neighbouring pair that is not strictly increasing, so a repeat such as {2, 2}
  // fails like a descent. Empty and one-element lists pass.
  return std::adjacent_find(values.begin(), values.end(),
                            [](const T& a, const T& b) { return !(a < b); }) == values.end();
}

bool same_double(double a, double b) {
  // NaN counts as equal to NaN, so NaN scores from the input compare equal between a result and
  // its recomputation. +0 and -0 are also equal here.
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The entry a scripted queue gives on its `index`-th call.
template <typename T>
const T& nth(const std::deque<T>& queue, std::size_t index) {
  // Example: a queue of two entries read at index 5 gives its second entry. An empty queue gives a
  // default-built T, held in a function-local static so the reference stays valid.
  static const T kEmpty{};
  return queue.empty() ? kEmpty : queue[std::min(index, queue.size() - 1)];
}

// True when any task in the plan carries one of the listed actions; a plan without tasks has none.
bool has_action(const EscapePlan& plan, std::initializer_list<EscapeAction> actions) {
  return std::any_of(plan.tasks.begin(), plan.tasks.end(), [&](const EscapeTask& task) {
    return std::find(actions.begin(), actions.end(), task.action) != actions.end();
  });
}

bool searchable(const EscapePlan& plan) {
  using A = EscapeAction;
  // Seven escape actions count as searchable. A round requests a search only when escape is
  // required and the plan holds one of them.
  return has_action(
      plan, {A::reopen_minority, A::seek_discriminating_evidence, A::find_time_valid_evidence,
             A::search_new_family, A::retrieve_missing_edge, A::quarantine_irrelevant,
             A::explore_labelled_analogy});
}

bool depth_repair(const EscapePlan& plan) {
  // Missing edges and time-valid evidence count as depth repairs, which in grown() take precedence
  // over every other action.
  return has_action(plan,
                    {EscapeAction::retrieve_missing_edge, EscapeAction::find_time_valid_evidence});
}

// min(value + increment, bound) without wrapping.
std::uint64_t add_capped(std::uint64_t value, std::uint64_t increment, std::uint64_t bound) {
  // Returns the bound before any addition that could wrap. Examples: add_capped(63, 4, 64) = 64,
  // add_capped(20, 4, 64) = 24 and add_capped(UINT64_MAX, 4, 64) = 64.
  return value >= bound ? bound : std::min(value + increment, bound);
}

// clamp(2 * value, low, high) without wrapping.
std::uint64_t doubled(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  // value > high / 2 catches every value whose double would pass high, including ones that would
  // wrap. Examples: doubled(200, 2, 256) = 256, doubled(0, 2, 256) = 2 and doubled(UINT64_MAX, 2,
  // 256) = 256.
  return value > high / 2 ? high : std::clamp<std::uint64_t>(2 * value, low, high);
}

// Computes the options a round should expand with, as its trace must record them. A depth repair
// grows only depth and expansions and shuts out every other action. A reopen from the opposition
// adds its growth on top in either case.
DialecticOptions grown(const DialecticOptions& r, const EscapePlan& plan,
                       const OppositionReport& opposition, bool dwm_reopen) {
  using A = EscapeAction;
  DialecticOptions c = r;
  if (depth_repair(plan)) {
    c.max_depth = static_cast<std::uint32_t>(add_capped(r.max_depth, 1, 16));
    // Example: max_depth 15 becomes 16, and max_expansions 150000 becomes 200000.
    c.max_expansions = doubled(r.max_expansions, 2, 200000);
  } else {
    if (has_action(plan, {A::search_new_family})) {
      c.max_targets = add_capped(r.max_targets, 4, 64);
      c.max_paths = doubled(r.max_paths, 2, 256);
    }
    if (has_action(plan, {A::seek_discriminating_evidence, A::reopen_minority})) {
      c.max_paths_per_target = add_capped(r.max_paths_per_target, 4, 64);
      // This doubles c.max_paths, not r's. A plan with both search_new_family and a discriminating
      // or minority action therefore doubles paths twice: 20 becomes 40, then 80.
      c.max_paths = doubled(c.max_paths, 2, 256);
    }
    if (has_action(plan, {A::quarantine_irrelevant})) {
      // A NaN threshold becomes 0.95. From the default 0.9 the sum reaches the cap, so the result
      // is 0.95.
      c.min_relevance = std::isnan(r.min_relevance) ? 0.95 : std::min(r.min_relevance + 0.05, 0.95);
    }
    if (searchable(plan)) {
      // Uses r.max_expansions, so expansions double only once however many searchable actions the
      // plan holds.
      c.max_expansions = doubled(r.max_expansions, 2, 200000);
    }
  }
  // n counts at most four challenged nodes, so six challenged nodes add 4 to targets and to paths
  // per target, and one node adds 1. The focus list becomes the challenged nodes as given, repeats
  // included.
  if (dwm_reopen && opposition.reopen_requested && !opposition.challenged_nodes.empty()) {
    const std::uint64_t n = std::min<std::uint64_t>(opposition.challenged_nodes.size(), 4);
    c.focus_nodes = opposition.challenged_nodes;
    c.max_targets = add_capped(c.max_targets, n, 64);
    c.max_paths = doubled(c.max_paths, 2, 256);
    c.max_paths_per_target = add_capped(c.max_paths_per_target, n, 64);
    c.max_expansions = doubled(c.max_expansions, 2, 200000);
  }
  return c;
}

// The expansion-opportunity code for the current state, reading the scripted
// store's edges. A mode outside the three named ones filters as `standard`.
std::string opportunity(const FiberBundle& bundle, const OppositionReport& o,
                        const DialecticOptions& r) {
  // Without a reopen request or without any challenged node there is no opportunity, whatever the
  // store holds.
  if (!o.reopen_requested || o.challenged_nodes.empty()) {
    return "NO_EXPANSION_OPPORTUNITY";
  }
  // known collects every fiber target and every node on a fiber path, that is, the nodes the
  // bundle has already reached.
  std::set<NodeId> known;
  for (const TargetFiber& fiber : bundle.fibers) {
    known.insert(fiber.target_node);
    for (const FiberPath& path : fiber.paths) {
      known.insert(path.nodes.begin(), path.nodes.end());
    }
  }
  const auto value = [](const Edge& edge, const char* key) -> const std::string* {
    const auto found = edge.metadata.find(key);
    return found == edge.metadata.end() ? nullptr : &found->second;
  };
  // Scans every stored edge for each challenged node in the store's map order. The first eligible
  // edge into an unknown node ends the search.
  for (const NodeId node : o.challenged_nodes) {
    for (const auto& [id, edge] : script().edges) {
      if (edge.source != node) {
        continue;
      }
      // evidence_state wins when present, and tessarin_evidence_state is read only without it. An
      // edge carrying neither key passes the lifecycle test.
      const std::string* state = value(edge, "evidence_state");
      if (state == nullptr) {
        state = value(edge, "tessarin_evidence_state");
      }
      // Only "active" and "refuted" pass; "revoked" and any other stored word skip the edge.
      if (state != nullptr && *state != "active" && *state != "refuted") {
        continue;
      }
      const auto kind = static_cast<std::uint8_t>(edge.kind);
      const auto relation_class = static_cast<std::uint8_t>(edge.relation_class);
      // The factual mode keeps only kinds 0 and 1, drops relation class 2, and keeps class 1 only
      // with a non-empty derived_from. The theoretical mode keeps every kind; any other mode drops
      // kind 4.
      if (r.mode == QueryMode::factual) {
        const std::string* derived = value(edge, "derived_from");
        if (kind > 1 || relation_class == 2 ||
            (relation_class == 1 && (derived == nullptr || derived->empty()))) {
          continue;
        }
      } else if (r.mode != QueryMode::theoretical && kind == 4) {
        continue;
      }
      // An eligible edge into a known node is no opportunity, and the scan continues.
      if (known.count(edge.target) == 0) {
        return "NEW_ELIGIBLE_NODE_AVAILABLE";
      }
    }
  }
  // Without a new node, a reached budget still counts: the bundle's budget flag, an expansion
  // count at max_expansions, a path total at max_paths, or any one fiber at max_paths_per_target.
  // Example: with max_paths_per_target 2, a two-path fiber is full; with 0, every fiber is.
  std::uint64_t total = 0;
  bool fiber_full = false;
  for (const TargetFiber& fiber : bundle.fibers) {
    total += fiber.paths.size();
    fiber_full = fiber_full || fiber.paths.size() >= r.max_paths_per_target;
  }
  if (bundle.budget_bound || bundle.expansion_count >= r.max_expansions || total >= r.max_paths ||
      fiber_full) {
    return "BUDGET_BOUND_AND_EXPANDABLE";
  }
  return "NO_EXPANSION_OPPORTUNITY";
}

// Compares only the fields grown() may change; check_rounds uses it to decide whether a candidate
// left the round's options as they were.
bool same_growth(const DialecticOptions& a, const DialecticOptions& b) {
  return a.max_targets == b.max_targets && a.max_depth == b.max_depth &&
         a.max_paths == b.max_paths && a.max_paths_per_target == b.max_paths_per_target &&
         a.max_expansions == b.max_expansions && a.min_relevance == b.min_relevance &&
         a.focus_nodes == b.focus_nodes;
}

// Compares every option field, with NaN-aware tests for the two doubles, so an expansion call must
// receive exactly the expected options.
bool same_options(const DialecticOptions& a, const DialecticOptions& b) {
  return a.mode == b.mode && a.max_targets == b.max_targets && a.max_depth == b.max_depth &&
         a.max_paths == b.max_paths && a.max_paths_per_target == b.max_paths_per_target &&
         a.max_expansions == b.max_expansions && a.passthrough_limit == b.passthrough_limit &&
         a.passthrough_count == b.passthrough_count &&
         same_double(a.min_relevance, b.min_relevance) &&
         same_double(a.passthrough_value, b.passthrough_value) && a.focus_nodes == b.focus_nodes &&
         a.passthrough_label == b.passthrough_label;
}

// The sixteen scores are compared NaN-aware, then the flags and the reason list. This lets a fresh
// critic run be matched against the pipeline's assessment.
bool same_assessment(const StabilityAssessment& a, const StabilityAssessment& b) {
  const std::array<double, 16> x = {a.temporal_validity,
                                    a.route_diversity,
                                    a.family_independence,
                                    a.provenance,
                                    a.contradiction_share,
                                    a.pattern_lock,
                                    a.incompleteness,
                                    a.coherence,
                                    a.relevance,
                                    a.chain_completeness,
                                    a.family_support,
                                    a.irrelevant_fraction,
                                    a.material_contradiction,
                                    a.support_score,
                                    a.lyapunov_energy,
                                    a.state_norm};
  const std::array<double, 16> y = {b.temporal_validity,
                                    b.route_diversity,
                                    b.family_independence,
                                    b.provenance,
                                    b.contradiction_share,
                                    b.pattern_lock,
                                    b.incompleteness,
                                    b.coherence,
                                    b.relevance,
                                    b.chain_completeness,
                                    b.family_support,
                                    b.irrelevant_fraction,
                                    b.material_contradiction,
                                    b.support_score,
                                    b.lyapunov_energy,
                                    b.state_norm};
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!same_double(x[i], y[i])) {
      return false;
    }
  }
  return a.resolution_earned == b.resolution_earned && a.escape_required == b.escape_required &&
         a.admissible == b.admissible && a.reasons == b.reasons;
}

// A status together with the reason code the receipt must carry for it.
struct Projection {
  S status;
  std::string code;
};

// Reads the status table top to bottom, and the first match wins. Example: an answer whose
// admissibility has both semantic_verification 2 and a material contradiction gets
// "semantic_verification_contradicted", because that test comes first.
Projection project(const ConvergedAnswer& answer, const OppositionReport& o,
                   const StabilityAssessment& a, const EpistemicAdmissibility& m, QueryMode mode) {
  // Without an answer the table looks only at contradiction, semantic tie and incompleteness, in
  // that order.
  if (!answer.has_answer) {
    if (m.material_contradiction) {
      return {S::contested, "material_contradiction_without_earned_replacement"};
    }
    if (m.semantic_tie) {
      return {S::open, "unresolved_semantic_tie"};
    }
    if (a.incompleteness > 0) {
      return {S::evidence_required, "no_answer_missing_evidence"};
    }
    return {S::abstain, "no_answer_abstain"};
  }
  if (m.semantic_verification == 2) {
    return {S::contested, "semantic_verification_contradicted"};
  }
  if (m.material_contradiction) {
    return {S::contested, "material_contradiction_blocks_resolution"};
  }
  // Opposition of strength 0.5 or more blocks a commitment. A full resolution later needs strength
  // exactly 0, so 0.3 leaves at most provisionally_resolved.
  if (o.strength >= 0.5) {
    return {S::contested, "dialectic_opposition_blocks_resolution"};
  }
  // Inadmissible evidence asks for more evidence when the chain is under half complete or
  // provenance is under 0.25; otherwise it abstains.
  if (!m.admissible && (a.chain_completeness < 0.5 || a.provenance < 0.25)) {
    return {S::evidence_required, "evidence_incomplete_or_low_provenance"};
  }
  if (!m.admissible) {
    return {S::abstain, "evidence_not_admissible"};
  }
  // A theoretical claim with semantic_verification 0 stays speculative even when every other test
  // passes.
  if (mode == QueryMode::theoretical && m.semantic_verification == 0) {
    return {S::speculative, "theoretical_claim_unverified"};
  }
  // Full resolution needs all four at once: an earned resolution, zero opposition, the resolution
  // gate and semantic_verification exactly 1. Anything short falls to provisionally_resolved.
  if (a.resolution_earned && o.strength == 0 && m.resolution_gate && m.semantic_verification == 1) {
    return {S::resolved, "earned_resolution"};
  }
  return {S::provisionally_resolved, "resolution_conditions_not_fully_earned"};
}

// The two statuses under which a round's answer becomes the committed node.
bool committing(S status) {
  return status == S::resolved || status == S::provisionally_resolved;
}

// --- Checks -----------------------------------------------------------------

void check_events(const ReasoningReceipt& receipt) {
  // Walks the log once in order. Each event must carry sequence i + 1, so the first is 1 and no
  // number is skipped or repeated.
  for (std::size_t i = 0; i < receipt.events.size(); ++i) {
    const NativeEpistemicEvent& e = receipt.events[i];
    require(e.sequence == i + 1, "events are numbered from 1 in log order");
    // The four lists are checked on the result as logged; check_card later feeds them in scrambled
    // order to show that the card sorts them again.
    require(is_sorted_unique(e.hypothesis_nodes) && is_sorted_unique(e.focus_nodes) &&
                is_sorted_unique(e.evidence_edges) && is_sorted_unique(e.evidence_families),
            "an event's id and family lists are sorted and unique");
    // A corroboration search quotes the opposition's request, which may be
    // empty; every other detail is the pipeline's own text.
    require(!e.state.empty() &&
                (!e.detail.empty() || e.type == EpistemicEventType::corroboration_search),
            "every event has a state and a detail");
    // Types and sources are cast to bytes, so any value past the named ones fails; types 0 to 9
    // and sources 0 to 2 pass.
    require(static_cast<std::uint8_t>(e.type) <= 9 && static_cast<std::uint8_t>(e.source) <= 2,
            "events carry named types and sources");
    // The equality demands a terminal event at the end and forbids one anywhere earlier. An empty
    // log passes this loop, so check_g0 and check_terminal count events separately.
    require((e.type == EpistemicEventType::terminal) == (i + 1 == receipt.events.size()),
            "exactly the last event is terminal");
    if (e.type == EpistemicEventType::challenge) {
      // Example: a challenge on node 7 must read "material opposition challenges target 7".
      require(e.detail == "material opposition challenges target " + std::to_string(e.node),
              "a challenge names its target");
    }
  }
}

void check_g0(const Case& c, const ConjectaPipelineResult& result) {
  // Runs only with Conjecta off, and fuzz_one has already returned for DWM without Conjecta. G0
  // calls the evidence expander once, builds once, and makes no controller call.
  const scripted::Script& s = script();
  require(s.count("evidence.expand") == 1 && s.count("build") == 1 &&
              s.count("dialectic.expand") == 0 && s.controller_calls.empty(),
          "G0 expands once with the evidence expander, builds once and judges nothing");
  // G0's bundle is the first scripted bundle. With an empty queue, nth gives a default bundle
  // without fibers, and the expected edge list is empty.
  const FiberBundle& bundle = nth(c.script.bundles, 0);
  std::vector<EdgeId> edges;
  for (const TargetFiber& fiber : bundle.fibers) {
    for (const FiberPath& path : fiber.paths) {
      edges.insert(edges.end(), path.edges.begin(), path.edges.end());
    }
  }
  require(result.evidence_edges == sorted_unique(edges),
          "G0 exposes every edge of every fiber, sorted and unique");
  // G0 reports abstain with node 0 and confidence 0 whatever the bundle holds.
  require(result.status == S::abstain && result.operative_node == 0 && result.confidence == 0.0,
          "G0 abstains without an operative node");
  require(result.receipt.events.size() == 1 && result.receipt.events[0].sequence == 1 &&
              result.receipt.events[0].type == EpistemicEventType::terminal,
          "G0 logs exactly one terminal event");
  require(result.receipt.reason_code == "g0_evidence_projection_no_hypothesis_selection" &&
              result.notes.size() == 1,
          "G0 has its reason code and one note");
  // The receipt must show a terminal event without competition, stability assessment, rounds or
  // model-world writes.
  require(!result.receipt.hypotheses_competed && !result.receipt.stability_assessed &&
              result.receipt.terminal_emitted && result.receipt.rounds.empty() &&
              !result.receipt.model_world_recorded && s.count("add") == 0,
          "G0 runs no judge, no round and records nothing");
}

void check_rounds(const Case& c, const ConjectaPipelineResult& result) {
  // Checks the recovery loop from outside: call counts first, then a replay of each round from the
  // initial pass, comparing every trace field with what grown(), opportunity() and a fresh critic
  // give.
  const scripted::Script& s = script();
  const RuntimeOptions& o = c.options;
  const ReasoningReceipt& receipt = result.receipt;
  // Rounds exceed neither max_recovery_rounds nor 3; with max_recovery_rounds 0 no trace is
  // expected.
  const std::uint32_t most = std::min<std::uint32_t>(o.max_recovery_rounds, 3);
  // A fresh critic recomputes each committed round's assessment from the scripted bundle it
  // received.
  const LyapunovCritic critic;

  require(receipt.rounds.size() <= most && receipt.recovery_rounds <= receipt.rounds.size(),
          "at most max_recovery_rounds (3 at most) rounds, each traced");
  // Example: one committed round means two dialectic expansions and two builds, the initial pass
  // plus that round.
  require(s.count("dialectic.expand") == static_cast<int>(1 + receipt.recovery_rounds) &&
              s.count("build") == s.count("dialectic.expand"),
          "one expansion and one bundle per committed round, beside the initial pass");
  // Example: two traces with one committed round mean three inspections, one when each round opens
  // and one after the committed re-expansion.
  require(s.count("inspect_targets") ==
              static_cast<int>(receipt.rounds.size() + receipt.recovery_rounds),
          "targets are inspected when a round opens and after its re-expansion");
  // With DWM each convergence is followed by one opposition; without it, no opposition runs at
  // all.
  require(s.count("oppose") == (o.enable_dwm ? s.count("converge") : 0),
          "opposition runs after every convergence exactly with DWM");
  if (most == 0) {
    require(receipt.rounds.empty() && receipt.stop_reason.empty(),
            "no round: no trace and no stop reason");
  } else {
    // The receipt's stop reason is the last trace's, and it must be one of kStopReasons.
    require(!receipt.rounds.empty() && receipt.stop_reason == receipt.rounds.back().stop_reason &&
                std::find(kStopReasons.begin(), kStopReasons.end(), receipt.stop_reason) !=
                    kStopReasons.end(),
            "the last trace carries one of the six stop reasons");
  }
  // stalled is true for no_progress_after_expansion and for no other stop reason.
  require(receipt.stalled == (receipt.stop_reason == "no_progress_after_expansion"),
          "stalled exactly when no progress stopped the rounds");
  require(receipt.frontier_progress_rounds <= receipt.recovery_rounds &&
              receipt.stagnant_rounds <= receipt.recovery_rounds,
          "progress and stagnation count committed rounds");

  // Follow the loop state the rounds start from, rebuilt from the script.
  DialecticOptions round_options = o.dialectic;
  // The replay starts from the result's initial plan, opposition, assessment and bundle; each
  // committed round replaces all four from the scripted queues.
  EscapePlan plan = result.initial_escape_plan;
  OppositionReport opposition = result.initial_opposition;
  StabilityAssessment assessment = result.initial_assessment;
  const FiberBundle* bundle = &result.initial_bundle;
  // committed counts rounds that passed both gates. It indexes the expansion calls and the
  // scripted queues, where index 0 is the initial pass.
  std::uint32_t committed = 0;
  for (std::size_t r = 0; r < receipt.rounds.size(); ++r) {
    const RecoveryRoundTrace& t = receipt.rounds[r];
    const bool last = r + 1 == receipt.rounds.size();
    // Traces are numbered from 0, and rounds_before equals the commits made before this round.
    require(t.round == r && t.rounds_before == committed, "traces follow the rounds");
    require(last || t.stop_reason.empty(), "only the last trace has a stop reason");
    // The signals must come from the state before growth: the plan the round started with and its
    // assessment.
    require(t.searchable == searchable(plan) && t.depth_repair == depth_repair(plan) &&
                t.plan_has_no_action == plan.no_action &&
                t.escape_required == assessment.escape_required &&
                t.search_requested == (t.escape_required && t.searchable),
            "a round's signals come from the current plan and assessment");
    // opportunity() is run again on the bundle, opposition and options the round started with, so
    // the code and expandable flag must match it.
    require(t.opportunity_code == opportunity(*bundle, opposition, round_options) &&
                t.expandable == (t.opportunity_code != "NO_EXPANSION_OPPORTUNITY"),
            "a challenged node's eligible edge to a new node, or a reached budget, is an "
            "expansion opportunity");
    // A reopen needs all four: DWM, re-expansion, a reopen request and an expansion opportunity.
    require(t.dwm_reopen ==
                (o.enable_dwm && o.dwm_reexpansion && opposition.reopen_requested && t.expandable),
            "a DWM reopen needs DWM, re-expansion, a reopen request and an opportunity");
    // Every before-field must equal the options carried over from the previous committed round, or
    // the caller's options in round 0.
    require(t.depth_before == round_options.max_depth &&
                t.targets_before == round_options.max_targets &&
                t.paths_before == round_options.max_paths &&
                t.paths_per_target_before == round_options.max_paths_per_target &&
                t.expansions_before == round_options.max_expansions &&
                same_double(t.relevance_before, round_options.min_relevance) &&
                t.focus_before == round_options.focus_nodes.size(),
            "a trace starts from the round options");

    // The gate may stop a round only when neither a search nor a reopen is asked for, and then
    // depth, paths and expansions must stay as they were.
    if (t.stop_reason == "no_search_requested") {
      require(!t.search_requested && !t.dwm_reopen, "the gate stops only an unrequested search");
      require(t.depth_after == t.depth_before && t.paths_after == t.paths_before &&
                  t.expansions_after == t.expansions_before,
              "a gated round leaves the options");
      break;
    }
    require(t.search_requested || t.dwm_reopen, "a requested search passes the gate");
    // The candidate grows from the round's starting options, and every after-field must match it
    // exactly, caps included.
    const DialecticOptions candidate = grown(round_options, plan, opposition, t.dwm_reopen);
    require(t.depth_after == candidate.max_depth && t.targets_after == candidate.max_targets &&
                t.paths_after == candidate.max_paths &&
                t.paths_per_target_after == candidate.max_paths_per_target &&
                t.expansions_after == candidate.max_expansions &&
                same_double(t.relevance_after, candidate.min_relevance) &&
                t.focus_after == candidate.focus_nodes.size(),
            "option growth follows the plan and the opposition within its bounds");
    const bool unchanged = same_growth(candidate, round_options);
    // A round may stop before expanding only when growth changed nothing, the plan holds an action
    // and no reopen is pending.
    if (t.stop_reason == "options_unchanged_before_expansion") {
      require(unchanged && !plan.no_action && !t.dwm_reopen,
              "only unchanged options without reopen or empty plan stop before expansion");
      break;
    }
    // The converse: a round in that state must not go on to expand.
    require(!(unchanged && !plan.no_action && !t.dwm_reopen),
            "unchanged options stop the round before expansion");
    require(t.options_changed == !unchanged, "options_changed records that the candidate differed");
    // Passing both gates, the candidate becomes the options for this round's expansion and the
    // next round's start.
    round_options = candidate;

    // The round expanded with the grown options and committed.
    ++committed;
    // expand_calls[0] is the initial pass, so the first committed round reads entry 1.
    const scripted::ExpandCall& call = s.expand_calls[committed];
    require(same_options(call.options, round_options) && call.query == c.query && call.k == c.k &&
                call.snapshot == receipt.snapshot,
            "a round expands with the grown options, the query, k and the snapshot");
    // Bundles past the end of the queue repeat the last one, which gives equal hashes and lets
    // rounds stagnate.
    bundle = &nth(c.script.bundles, committed);
    assessment = critic.assess(*bundle, round_options.mode, o.stability_weights,
                               o.stability_thresholds, o.lyapunov_weights, o.lyapunov_targets);
    // The next round's plan is rebuilt by a fresh CorrectiveEscape from the new bundle and
    // assessment in the round's mode.
    plan = CorrectiveEscape{}.plan(*bundle, assessment, round_options.mode);
    // Without DWM no opposition is replayed, so the next round's opposition is empty and a reopen
    // cannot follow.
    opposition = o.enable_dwm ? nth(c.script.oppositions, committed) : OppositionReport{};
    const ConvergedAnswer& answer = nth(c.script.answers, committed);
    // hash_changed compares the round's two hashes; with hashes mostly 0 to 3, equal hashes are
    // frequent.
    require(t.answer_after == answer.has_answer &&
                t.node_after == (answer.has_answer ? answer.node : 0) &&
                t.hash_after == bundle->bundle_hash &&
                t.hash_changed == (t.hash_after != t.hash_before),
            "a trace records the round's answer and bundle");
    // Example: a limit cycle after an answer on node 3 leaves committed_after 0 with status
    // contested; without an answer the status is abstain. Either way the round must be the last.
    if (t.limit_cycle || t.oscillation) {
      require(t.committed_after == 0 &&
                  t.status_after == (answer.has_answer ? S::contested : S::abstain),
              "a limit cycle or oscillation withdraws the commitment");
      require(last && t.stop_reason ==
                          (t.limit_cycle ? "lyapunov_limit_cycle" : "lyapunov_oscillation"),
              "a limit cycle or oscillation stops the rounds");
    }
    // The committed node is the answer's node only under resolved or provisionally_resolved, and 0
    // otherwise.
    require(
        t.committed_after == (answer.has_answer && committing(t.status_after) ? answer.node : 0),
        "the committed node is the answer's under a committing status");
    // Each next trace's before-fields must repeat this trace's after-fields for hash, status,
    // committed node and answer node.
    if (!last) {
      const RecoveryRoundTrace& next = receipt.rounds[r + 1];
      require(next.hash_before == t.hash_after && next.status_before == t.status_after &&
                  next.committed_before == t.committed_after && next.node_before == t.node_after,
              "a round starts where the previous one ended");
    }
  }
  // Every round that passed the gates committed, so the replay's count must equal the receipt's.
  require(committed == receipt.recovery_rounds, "every round past the gates commits");
  // Every expansion's options stay within the bounds, or where the caller
  // already put them.
  for (const scripted::ExpandCall& call : s.expand_calls) {
    const DialecticOptions& e = call.options;
    const DialecticOptions& d = o.dialectic;
    require(e.max_depth <= std::max<std::uint32_t>(d.max_depth, 16) &&
                e.max_targets <= std::max<std::uint64_t>(d.max_targets, 64) &&
                e.max_paths <= std::max<std::uint64_t>(d.max_paths, 256) &&
                e.max_paths_per_target <= std::max<std::uint64_t>(d.max_paths_per_target, 64) &&
                e.max_expansions <= std::max<std::uint64_t>(d.max_expansions, 200000),
            "options never grow past their bounds");
    // Growth never touches the mode or the passthrough label.
    require(e.mode == d.mode && e.passthrough_label == d.passthrough_label,
            "growth changes only the grown fields");
  }
}

void check_terminal(const Case& c, const ConjectaPipelineResult& result) {
  // Checks the final result: critic recomputation, trajectory size and energy, the status table
  // with its overrides, notes, the event log's ends, receipt flags and model-world recording.
  const RuntimeOptions& o = c.options;
  const ReasoningReceipt& receipt = result.receipt;
  const QueryMode mode = o.dialectic.mode;
  const LyapunovCritic critic;

  // Both the initial and final assessments must equal a fresh critic's on the same bundle, with
  // the caller's weights, thresholds, Lyapunov settings and mode.
  require(
      same_assessment(
          result.initial_assessment,
          critic.assess(result.initial_bundle, mode, o.stability_weights, o.stability_thresholds,
                        o.lyapunov_weights, o.lyapunov_targets)) &&
          same_assessment(result.assessment, critic.assess(result.bundle, mode, o.stability_weights,
                                                           o.stability_thresholds,
                                                           o.lyapunov_weights, o.lyapunov_targets)),
      "the critic judges each bundle with the caller's weights, thresholds and targets");
  // Example: a previous state with hash 5 and two committed rounds gives 1 + 1 + 2 = 4
  // observations; a previous state with hash 0 adds none.
  const std::size_t samples =
      (o.has_previous_state && o.previous_state_hash != 0 ? 1 : 0) + 1 + receipt.recovery_rounds;
  require(result.trajectory.observations.size() == samples,
          "the trajectory holds the previous state, the initial pass and every round");
  // The final energy must be the critic's energy of the state built from the final assessment.
  require(same_double(result.trajectory.final_energy,
                      critic.energy(critic.state(result.assessment, mode, o.lyapunov_targets), mode,
                                    o.lyapunov_weights)),
          "the trajectory ends at the final assessment");

  // The status table, its trajectory overrides and the guard.
  Projection p =
      project(result.answer, result.opposition, result.assessment, result.admissibility, mode);
  // The trajectory override replaces the table's verdict whatever it was. Only when it does not
  // apply can a resolved verdict drop to provisionally_resolved for lack of observed practical
  // stability.
  if (result.trajectory.limit_cycle || result.trajectory.oscillating) {
    p = {result.answer.has_answer ? S::contested : S::abstain,
         "lyapunov_limit_cycle_or_oscillation"};
  } else if (p.status == S::resolved && !result.trajectory.practically_stable) {
    p = {S::provisionally_resolved, "practical_stability_not_observed"};
  }
  // The guard walks the answer's distinct evidence edges in ascending order.
  const std::vector<EdgeId> edges = sorted_unique(result.answer.evidence_edges);
  bool guarded = false;
  // While the verdict is still resolved, a stored edge of kind inferred, reinforced or
  // hypothesized downgrades it. After that the condition fails, so the guard fires at most once.
  // Edges missing from the store never fire it.
  for (const EdgeId id : edges) {
    const auto stored = script().edges.find(id);
    if (p.status == S::resolved && stored != script().edges.end() &&
        (stored->second.kind == EdgeKind::inferred || stored->second.kind == EdgeKind::reinforced ||
         stored->second.kind == EdgeKind::hypothesized)) {
      p = {S::provisionally_resolved, "non_observed_evidence_prevented_silent_resolution"};
      guarded = true;
    }
  }
  require(result.status == p.status && receipt.reason_code == p.code,
          "the terminal status follows the table, the trajectory and the guard");
  require(receipt.silent_resolution_allowed == !guarded,
          "the guard clears silent_resolution_allowed exactly when it fires");
  // The read count is pinned only when the guard stays silent: then there is one get_edge per
  // distinct evidence edge.
  if (!guarded) {
    require(script().count("get_edge") == static_cast<int>(edges.size()),
            "every evidence edge is read when the guard does not fire");
  }
  // Every recorded edge read must use the receipt's snapshot, the store's own when the caller
  // asked for the current one.
  for (const auto& [id, read_snapshot] : script().edge_reads) {
    require(read_snapshot == receipt.snapshot, "edges are read at the call's snapshot");
  }

  // operative_node copies answer.node as it stands, with or without has_answer.
  require(result.operative_node == result.answer.node &&
              same_double(result.confidence, result.answer.confidence),
          "the operative node and confidence are the final answer's");
  require(result.evidence_edges == edges, "the evidence edges are the answer's, sorted and unique");
  // Expected notes merge the answer's, the assessment's, the admissibility's and the trajectory's,
  // plus the guard's note when it fired, then are sorted and deduplicated.
  std::vector<std::string> notes;
  for (const std::vector<std::string>* part :
       {&result.answer.notes, &result.assessment.reasons, &result.admissibility.notes,
        &result.trajectory.messages}) {
    notes.insert(notes.end(), part->begin(), part->end());
  }
  if (guarded) {
    notes.emplace_back(
        "selected evidence contains a non-observed edge and cannot be silently resolved");
  }
  require(result.notes == sorted_unique(notes),
          "notes are the answer's, the assessment's, the admissibility's and the trajectory's, "
          "sorted and unique");

  // At least three events are expected: the hypothesis set, the decision and the terminal event.
  require(receipt.events.size() >= 3 &&
              receipt.events[0].type == EpistemicEventType::hypothesis_set &&
              receipt.events[1].type == EpistemicEventType::decision,
          "the log opens with the hypothesis set and the decision");
  // The hypothesis set lists the target nodes of the initial bundle's fibers, sorted and unique.
  require(
      receipt.events[0].hypothesis_nodes ==
          [&] {
            std::vector<NodeId> nodes;
            for (const TargetFiber& fiber : result.initial_bundle.fibers) {
              nodes.push_back(fiber.target_node);
            }
            return sorted_unique(nodes);
          }(),
      "the hypothesis set names every fiber of the initial bundle");
  // The terminal event's node is 0 without an answer, and its edges are the result's sorted
  // evidence edges.
  const NativeEpistemicEvent& terminal = receipt.events.back();
  require(terminal.state == governed_status_name(result.status) &&
              terminal.detail == receipt.reason_code &&
              terminal.node == (result.answer.has_answer ? result.answer.node : 0) &&
              terminal.evidence_edges == result.evidence_edges,
          "the terminal event states the status, the reason code and the final node");

  // Every governed call runs every stage, whatever the answer.
  require(receipt.hypotheses_competed && receipt.stability_assessed &&
              receipt.admissibility_assessed && receipt.escape_planned &&
              receipt.auto_repair_planned && receipt.terminal_emitted && receipt.conjecta_enabled,
          "a governed call runs every stage");
  // dwm_executed follows enable_dwm, and recovery_executed is true exactly when a round committed.
  require(receipt.dwm_executed == o.enable_dwm &&
              receipt.recovery_executed == (receipt.recovery_rounds != 0) &&
              receipt.route_checker_executed == (o.route_checker != nullptr) &&
              receipt.admissibility_audit_flag == result.admissibility.audit_flag &&
              receipt.final_energy_in_stability_set == result.trajectory.final_in_set,
          "the receipt flags follow the call");

  // Recording needs a model world, the option and an answer; any of them missing means no write
  // and an event log hash of 0.
  const bool records = c.with_world && o.record_in_model_world && result.answer.has_answer;
  // Example: DWM on, one objection and two repair actions give 1 + 1 + 2 = 4 model-world writes;
  // without DWM the same result gives 3.
  const std::size_t adds =
      records ? 1 + (o.enable_dwm && !result.opposition.objections.empty() ? 1 : 0) +
                    result.repair_plan.actions.size()
              : 0;
  require(script().world_adds.size() == adds && receipt.model_world_recorded == records &&
              script().count("event_log_hash") == (records ? 1 : 0) &&
              receipt.event_log_hash == (records ? script().event_log_hash : 0),
          "the model world gets the result, the opposition and each repair, only with an answer");
}

bool same_events(const std::vector<NativeEpistemicEvent>& a,
                 const std::vector<NativeEpistemicEvent>& b) {
  // The four-iterator form of std::equal returns false when the lengths differ.
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const NativeEpistemicEvent& x, const NativeEpistemicEvent& y) {
        return x.sequence == y.sequence && x.round == y.round && x.source == y.source &&
               x.type == y.type && x.previous_node == y.previous_node && x.node == y.node &&
               x.hypothesis_nodes == y.hypothesis_nodes && x.focus_nodes == y.focus_nodes &&
               x.evidence_edges == y.evidence_edges && x.evidence_families == y.evidence_families &&
               x.state == y.state && x.detail == y.detail;
      });
}

bool same_card(const CompactAuditCard& a, const CompactAuditCard& b) {
  // Compares every card field, with NaN-aware tests for the doubles and same_events for the log.
  return a.format_version == b.format_version && a.snapshot == b.snapshot &&
         a.bundle_hash == b.bundle_hash && a.fingerprint == b.fingerprint &&
         a.operative_node == b.operative_node && a.status == b.status &&
         same_double(a.confidence, b.confidence) &&
         same_double(a.lyapunov_energy, b.lyapunov_energy) &&
         a.semantic_verification == b.semantic_verification &&
         a.evidence_edges == b.evidence_edges && a.reason_code == b.reason_code &&
         a.fiber_node == b.fiber_node && a.path_ids == b.path_ids &&
         a.audit_labels == b.audit_labels && a.evidence_families == b.evidence_families &&
         a.audit_tags == b.audit_tags && a.audit_notes == b.audit_notes &&
         a.audit_count == b.audit_count &&
         same_double(a.material_contradiction, b.material_contradiction) &&
         same_double(a.audit_score, b.audit_score) && same_events(a.events, b.events) &&
         a.notes == b.notes;
}

void check_card(const ConjectaPipelineResult& result, const CompactAuditCard& card) {
  const ReasoningReceipt& receipt = result.receipt;
  // Checks that the card copies the verdict, the flags and the event log, sorts its lists, and
  // draws its audit fields from the operative fiber.
  require(card.format_version == 3, "the card format is 3");
  // The card's scalars must equal the result's, and its energy must be the final assessment's.
  require(card.snapshot == receipt.snapshot && card.bundle_hash == result.bundle.bundle_hash &&
              card.operative_node == result.operative_node && card.status == result.status &&
              same_double(card.confidence, result.confidence) &&
              same_double(card.lyapunov_energy, result.assessment.lyapunov_energy) &&
              card.semantic_verification == result.admissibility.semantic_verification &&
              card.reason_code == receipt.reason_code,
          "the card copies the verdict");
  // Each flag copies the receipt's flag of the same name.
  require(card.conjecta_enabled == receipt.conjecta_enabled &&
              card.dwm_enabled == receipt.dwm_enabled &&
              card.dwm_reexpansion == receipt.dwm_reexpansion &&
              card.evidence_projected == receipt.evidence_projected &&
              card.route_checker_executed == receipt.route_checker_executed &&
              card.hypotheses_competed == receipt.hypotheses_competed &&
              card.stability_assessed == receipt.stability_assessed &&
              card.auto_repair_planned == receipt.auto_repair_planned &&
              card.dwm_executed == receipt.dwm_executed &&
              card.recovery_executed == receipt.recovery_executed &&
              card.terminal_emitted == receipt.terminal_emitted &&
              card.model_world_recorded == receipt.model_world_recorded,
          "the card copies the twelve flags");
  // Edges and notes are sorted again on the card even though the result's already are.
  require(card.evidence_edges == sorted_unique(result.evidence_edges) &&
              card.notes == sorted_unique(result.notes),
          "the card's edges and notes are sorted and unique");
  require(same_events(card.events, receipt.events),
          "the card keeps the event log (already sorted and unique)");

  // The operative fiber and the selected paths within it.
  const TargetFiber* fiber = nullptr;
  // The first fiber on the operative node is taken, and later fibers on the same node are ignored.
  for (const TargetFiber& candidate : result.bundle.fibers) {
    if (candidate.target_node == result.operative_node) {
      fiber = &candidate;
      break;
    }
  }
  std::vector<std::uint64_t> path_ids;
  std::vector<std::string> labels;
  std::vector<std::string> families;
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  // When no fiber matches, every list stays empty and the card's fiber fields are expected to be
  // 0.
  if (fiber != nullptr) {
    // References to other targets or to indexes past the fiber's path count are skipped; for
    // example, path_index 5 in a two-path fiber adds nothing.
    for (const PathReference& reference : result.answer.selected_paths) {
      if (reference.target_node != fiber->target_node ||
          reference.path_index >= fiber->paths.size()) {
        continue;
      }
      const FiberPath& path = fiber->paths[static_cast<std::size_t>(reference.path_index)];
      path_ids.push_back(path.path_id);
      labels.insert(labels.end(), path.audit_labels.begin(), path.audit_labels.end());
      families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
      tags.insert(tags.end(), path.audit_tags.begin(), path.audit_tags.end());
      // Empty audit notes are left out of the card's note list.
      if (!path.audit_note.empty()) {
        notes.push_back(path.audit_note);
      }
    }
  }
  require(card.fiber_node == (fiber != nullptr ? fiber->target_node : 0) &&
              card.audit_count == (fiber != nullptr ? fiber->audit_count : 0) &&
              same_double(card.audit_score, fiber != nullptr ? fiber->audit_score : 0.0) &&
              same_double(card.material_contradiction,
                          fiber != nullptr ? fiber->material_contradiction : 0.0),
          "the card copies the operative fiber, the first on the operative node");
  // Each audit list is gathered over the selected paths, then sorted and deduplicated.
  require(card.path_ids == sorted_unique(path_ids) && card.audit_labels == sorted_unique(labels) &&
              card.evidence_families == sorted_unique(families) &&
              card.audit_tags == sorted_unique(tags) && card.audit_notes == sorted_unique(notes),
          "the card lists the selected paths of the operative fiber, sorted and unique");
}

// Runs the case on `fresh`, a copy of its script; fills `*thrown` with the
// message of a collaborator's exception instead of returning a result.
ConjectaPipelineResult run(const Case& c, scripted::Script fresh, std::string* thrown,
                           bool* invalid) {
  // script() is one global host. Replacing it with a fresh copy restarts its call log and queues,
  // so a second run replays the same script.
  script() = std::move(fresh);
  const TessarinDB db(4);
  ModelWorld world;
  // The pipeline gets a model world only when the case asks for one, and check_terminal expects
  // recording only then.
  const CompleteConjectaPipeline pipeline(db, c.with_world ? &world : nullptr);
  // invalid_argument marks the pipeline's refusal, and runtime_error covers scripted failures. Any
  // other exception type leaves the fuzz target.
  try {
    return pipeline.reason(c.query, c.k, c.options, c.snapshot);
  } catch (const std::invalid_argument& e) {
    *invalid = true;
    *thrown = e.what();
  } catch (const std::runtime_error& e) {
    *thrown = e.what();
  }
  // An empty result after a throw; fuzz_one returns before reading any of it.
  return {};
}

// Leaves the scripted host as a fresh one holds it: libFuzzer runs a full
// leak check after every input that ends with more blocks allocated than it
// started with, which would slow the fuzzer down many times over.
struct ScriptReset {
  ScriptReset() = default;
  ScriptReset(const ScriptReset&) = delete;
  ScriptReset& operator=(const ScriptReset&) = delete;
  // The destructor runs on every exit from fuzz_one, including the early returns after a refusal
  // or a scripted failure.
  ~ScriptReset() { scripted::reset_script(); }
};

void fuzz_one(Input& in) {
  // Declared first, so it is destroyed last, after the checker and the Case.
  const ScriptReset reset;
  Case c;
  // A query of 0 to 2 components, each 0.25. Checks compare it by content with what the expanders
  // and the checker received.
  c.query.assign(in.count(2), 0.25F);
  c.k = in.count(8);
  // kCurrentSnapshot makes the pipeline ask the store; any other value from 0 to 40 is used as
  // given.
  c.snapshot = in.flag() ? kCurrentSnapshot : in.count(40);
  c.with_world = in.flag();
  read_options(in, &c.options);

  scripted::Script& s = c.script;
  // The store's own snapshot, which the receipt must carry when the case asks for the current one.
  s.snapshot = in.count(40);
  // The hash the model world reports, which the receipt must carry only when recording happened.
  s.event_log_hash = in.count(3);
  // Up to six edges whose ids from 1 to 9 may repeat; add_edge decides what a repeated id does.
  const std::size_t edge_count = in.count(6);
  for (std::size_t i = 0; i < edge_count; ++i) {
    s.add_edge(read_edge(in));
  }
  // Queues stay short, so later rounds often run past the end and reuse the last entry, as nth
  // does in the checks.
  read_queue(in, 2, &s.expansions, read_expansion);
  read_queue(in, 4, &s.bundles, read_bundle);
  read_queue(in, 3, &s.admissibilities, read_admissibility);
  read_queue(in, 3, &s.answers, read_answer);
  read_queue(in, 3, &s.oppositions, read_opposition);
  read_queue(
      in, 2, &s.inspections, +[](Input& input) { return ids(input, 2); });
  // Only 8 of the 256 byte values reach this branch, so most inputs run without a failing
  // collaborator.
  if (in.byte() >= 0xF8) {
    s.throw_in = kOperations[in.count(kOperations.size() - 1)];
    // throw_at, from 1 to 3, is the call number of the named operation that throws.
    s.throw_at = static_cast<int>(in.count(2)) + 1;
  }
  // The checker reads its verdicts from the input whether or not it is installed, so the flag
  // after it decides only whether the pipeline sees it.
  ScriptedChecker checker(in, c.query, c.k, c.options.dialectic.mode);
  if (in.flag()) {
    c.options.route_checker = &checker;
  }

  std::string thrown;
  bool invalid = false;
  // run gets a copy, so c.script keeps the queues the checks replay.
  const ConjectaPipelineResult result = run(c, c.script, &thrown, &invalid);
  // DWM without Conjecta must be refused with this exact message before any collaborator is
  // called; nothing else in the case is checked.
  if (!c.options.enable_conjecta && c.options.enable_dwm) {
    require(invalid && thrown == "DWM requires Conjecta; disable enable_dwm before requesting G0",
            "DWM without Conjecta is refused with the documented message");
    require(script().calls.empty(), "a refused call touches no collaborator");
    return;
  }
  require(!invalid, "only DWM without Conjecta is refused");
  // A scripted failure must surface with its own message, and only after the named operation ran
  // throw_at times.
  if (!thrown.empty()) {
    require(thrown == "scripted failure" && script().count(script().throw_in) == script().throw_at,
            "a collaborator's exception passes out unchanged");
    return;
  }
  // When nothing was thrown, the named operation must have run fewer than throw_at times.
  require(script().throw_in.empty() || script().count(script().throw_in) < script().throw_at,
          "no failure is swallowed");

  const ReasoningReceipt& receipt = result.receipt;
  // Only the current-snapshot sentinel calls "snapshot", once; the receipt then holds the store's
  // snapshot, and otherwise the caller's.
  require(script().count("snapshot") == (c.snapshot == kCurrentSnapshot ? 1 : 0) &&
              receipt.snapshot == (c.snapshot == kCurrentSnapshot ? s.snapshot : c.snapshot),
          "only the all-ones snapshot asks the store, once");
  // Every expansion, the initial one and each round's, gets the caller's query and k and the
  // resolved snapshot.
  for (const scripted::ExpandCall& call : script().expand_calls) {
    require(call.query == c.query && call.k == c.k && call.snapshot == receipt.snapshot,
            "every expansion gets the query, k and the call's snapshot");
  }
  // The initial expansion, with or without Conjecta, uses the caller's dialectic options
  // unchanged.
  require(same_options(script().expand_calls.front().options, c.options.dialectic),
          "the first expansion gets the caller's options");
  require(receipt.initial_bundle_hash == result.initial_bundle.bundle_hash &&
              receipt.final_bundle_hash == result.bundle.bundle_hash,
          "the receipt names the initial and final bundles");
  // The trajectory's two flags must always agree.
  require(result.trajectory.converged == result.trajectory.practically_stable,
          "converged equals practically_stable");
  // An uninstalled checker is never called, so its flag stays true.
  require(checker.context_kept(), "the route checker gets the query, k and the mode");
  check_events(receipt);
  // G0 and the governed path have separate rules; check_events above applies to both.
  if (!c.options.enable_conjecta) {
    check_g0(c, result);
  } else {
    check_rounds(c, result);
    check_terminal(c, result);
  }

  const CompactAuditCard card = build_compact_audit_card(result);
  check_card(result, card);

  // The same input gives the same result, down to the card's fingerprint.
  // Nothing reads the case's script any more, so the second run takes it.
  const std::vector<std::string> calls = script().calls;
  // thrown and invalid are reused; thrown is empty here because any earlier exception returned, so
  // a message now can only come from the second run.
  ConjectaPipelineResult again = run(c, std::move(c.script), &thrown, &invalid);
  // Same call sequence and same events show that nothing in the pipeline depends on state outside
  // the script and the case.
  require(thrown.empty() && script().calls == calls &&
              same_events(again.receipt.events, receipt.events),
          "the same input makes the same calls and logs the same events");
  require(same_card(build_compact_audit_card(again), card),
          "the same input gives the same audit card and fingerprint");

  // The card sorts what it lists, whatever the order in the result.
  const auto doubled_reversed = [](auto* values) {
    auto copy = *values;
    values->insert(values->end(), copy.rbegin(), copy.rend());
  };
  doubled_reversed(&again.notes);
  doubled_reversed(&again.evidence_edges);
  for (NativeEpistemicEvent& event : again.receipt.events) {
    doubled_reversed(&event.hypothesis_nodes);
    doubled_reversed(&event.evidence_edges);
    // Families are only reversed, not doubled, so the card must sort them again.
    std::reverse(event.evidence_families.begin(), event.evidence_families.end());
  }
  require(same_card(build_compact_audit_card(again), card),
          "the card's lists are sorted and unique whatever the result's order");

  // The fields outside the fingerprint may change freely.
  for (TargetFiber& fiber : again.bundle.fibers) {
    // Both fields change here, and the card's fingerprint must stay the same.
    fiber.audit_score += 1.0;
    fiber.material_contradiction = -fiber.material_contradiction + 0.5;
  }
  require(build_compact_audit_card(again).fingerprint == card.fingerprint,
          "audit score and material contradiction stay out of the fingerprint");
}

}  // namespace
}  // namespace tessarin

// The libFuzzer entry point. Failures surface through require rather than the return value, which
// is always 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessarin::fuzz::Input in(data, size);
  tessarin::fuzz_one(in);
  return 0;
}
