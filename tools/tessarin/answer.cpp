/*
 * Turns a natural-language question into one JSON report. question_options checks the text and the
 * as-of instant and builds runtime options; read_question pins the snapshot and reads the question
 * against the stored predicate catalog; ask_json then runs the Conjecta pipeline and builds the
 * answer, co-answers, yes/no and "when" fields, alternatives, candidates and the full audit trail.
 * Each helper in the anonymous namespace maps one engine structure to JSON. Node and edge text is
 * read back through one JsonParts bound to the same snapshot and instant. dump_json converts the
 * result to ordered_json so that a few headline keys print first.
 */
#include "answer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "catalog.h"
#include "json_parts.h"
#include "tessarin/audit_card.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/epistemic.h"
#include "tessarin/host.h"
#include "tessarin/host/fiber_path.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/question_reader.h"
#include "tessarin/steadiness_judge.h"

namespace tessarin::tools {
namespace {

using nlohmann::json;

// Any verdict byte other than the two known constants reads as "none", so the JSON never carries a
// raw number here.
const char* verification_name(std::uint8_t verdict) {
  switch (verdict) {
    case kPathVerified:
      return "verified";
    case kPathContradicted:
      return "contradicted";
    default:
      return "none";
  }
}

// Everything a path says, with its edges read back from the store.
json path_json(JsonParts& parts, const TargetFiber& fiber, const FiberPath& path) {
  // Edges and evidence are paired by index. Past the end of the evidence list an edge gets nullptr
  // instead of a read out of range: with 3 edges and 2 evidence entries, the third edge is passed
  // nullptr.
  json edges = json::array();
  for (std::size_t i = 0; i < path.edges.size(); ++i) {
    const EvidenceRef* evidence = i < path.evidence.size() ? &path.evidence[i] : nullptr;
    edges.push_back(parts.edge(path.edges[i], evidence));
  }
  // An empty stance is written as JSON null rather than as an empty string.
  const std::string& stance = path_stance(path);
  return {
      {"path_id", path.path_id},
      {"target", parts.node(fiber.target_node)},
      {"stance", stance.empty() ? json(nullptr) : json(stance)},
      {"written", path_written(path)},
      {"support_eligible", path.support_eligible},
      {"opposition_eligible", path.opposition_eligible},
      {"excluded_by", path.audit_labels},
      {"families", path.evidence_families},
      {"verification", verification_name(path_verdict(path))},
      {"scores",
       {{"support_weight", path.support_weight},
        {"relevance", path.relevance},
        {"coherence", path.coherence},
        {"completeness", path.completeness},
        {"temporal_validity", path.temporal_validity},
        {"provenance", path.provenance}}},
      {"edges", std::move(edges)},
  };
}

// Only support-eligible paths count. The std::set drops duplicates and sorts, so paths with
// {"b","a"} and {"c","b"} give ["a","b","c"].
std::vector<std::string> support_families(const TargetFiber& fiber) {
  std::set<std::string> families;
  for (const FiberPath& path : fiber.paths) {
    if (path.support_eligible) {
      families.insert(path.evidence_families.begin(), path.evidence_families.end());
    }
  }
  return {families.begin(), families.end()};
}

// Counts support-eligible and opposition-eligible paths, and emits every path in full. other_paths
// is the total minus both counts.
json candidate_json(JsonParts& parts, const TargetFiber& fiber, bool selected) {
  json paths = json::array();
  std::uint64_t support = 0;
  std::uint64_t opposing = 0;
  for (const FiberPath& path : fiber.paths) {
    support += path.support_eligible ? 1 : 0;
    opposing += path.opposition_eligible ? 1 : 0;
    paths.push_back(path_json(parts, fiber, path));
  }
  // The node is read once, only so its text can be copied into the candidate.
  json node = parts.node(fiber.target_node);
  // A fiber counts as superseded when any of its paths carries the "superseded" audit label. Only
  // then is JsonParts asked for the superseding nodes; otherwise the field is an empty array.
  const bool superseded = std::any_of(fiber.paths.begin(), fiber.paths.end(), [](const auto& p) {
    return std::find(p.audit_labels.begin(), p.audit_labels.end(), "superseded") !=
           p.audit_labels.end();
  });
  return {
      {"node", fiber.target_node},
      {"text", node["text"]},
      {"selected", selected},
      {"families", support_families(fiber)},
      {"support_paths", support},
      {"opposing_paths", opposing},
      {"other_paths", fiber.paths.size() - support - opposing},
      {"score", fiber.audit_score},
      {"material_contradiction", fiber.material_contradiction},
      {"superseded_by", superseded ? parts.superseded_by(fiber.target_node) : json::array()},
      {"paths", std::move(paths)},
  };
}

// A linear search that returns the first fiber whose target matches, or nullptr when none does.
// ask_json skips references that come back null.
const TargetFiber* fiber_of(const FiberBundle& bundle, NodeId node) {
  for (const TargetFiber& fiber : bundle.fibers) {
    if (fiber.target_node == node) {
      return &fiber;
    }
  }
  return nullptr;
}

// Source and type enums are written as names; every other field is copied as it stands.
json event_json(const NativeEpistemicEvent& event) {
  return {
      {"sequence", event.sequence},
      {"round", event.round},
      {"source", epistemic_event_source_name(event.source)},
      {"type", epistemic_event_type_name(event.type)},
      {"previous_node", event.previous_node},
      {"node", event.node},
      {"hypothesis_nodes", event.hypothesis_nodes},
      {"focus_nodes", event.focus_nodes},
      {"evidence_edges", event.evidence_edges},
      {"evidence_families", event.evidence_families},
      {"state", event.state},
      {"detail", event.detail},
  };
}

// Writes one entry per round trace. Energy and regime are null for rounds that did not commit.
// Example: recovery_rounds = 2 and 3 observations give round 0 observation 1, round 1 observation
// 2, and round 2 nulls.
json rounds_json(const ConjectaPipelineResult& result) {
  json rounds = json::array();
  const std::vector<LyapunovObservation>& observations = result.trajectory.observations;
  for (std::size_t i = 0; i < result.receipt.rounds.size(); ++i) {
    const RecoveryRoundTrace& t = result.receipt.rounds[i];
    // Rounds that expanded commit in order and each adds one sample after
    // the initial one, so the i-th committed round is observation i + 1.
    const bool committed = i < result.receipt.recovery_rounds;
    // If the trajectory holds fewer samples than committed rounds, the missing ones come out as
    // null rather than being read out of range.
    const LyapunovObservation* observation =
        committed && i + 1 < observations.size() ? &observations[i + 1] : nullptr;
    rounds.push_back({
        {"round", t.round},
        {"committed", committed},
        {"search_requested", t.search_requested},
        {"dwm_reopen", t.dwm_reopen},
        {"expandable", t.expandable},
        {"opportunity_code", t.opportunity_code},
        {"options_changed", t.options_changed},
        {"depth_before", t.depth_before},
        {"depth_after", t.depth_after},
        {"hash_changed", t.hash_changed},
        {"frontier_progress", t.frontier_progress},
        {"stagnant_rounds", t.stagnant_rounds},
        {"status_before", governed_status_name(t.status_before)},
        {"status_after", governed_status_name(t.status_after)},
        {"node_before", t.node_before},
        {"node_after", t.node_after},
        {"energy", observation != nullptr ? json(observation->energy) : json(nullptr)},
        {"regime",
         observation != nullptr ? json(lyapunov_regime_name(observation->regime)) : json(nullptr)},
        {"stop_reason", t.stop_reason},
    });
  }
  return rounds;
}

// Writes each observation with its regime as a name, alongside the trajectory's summary flags and
// messages.
json trajectory_json(const LyapunovAnalysis& trajectory) {
  json observations = json::array();
  for (const LyapunovObservation& o : trajectory.observations) {
    observations.push_back({{"index", o.index},
                            {"energy", o.energy},
                            {"delta", o.delta},
                            {"regime", lyapunov_regime_name(o.regime)}});
  }
  return {
      {"initial_energy", trajectory.initial_energy},
      {"final_energy", trajectory.final_energy},
      {"practically_stable", trajectory.practically_stable},
      {"final_in_set", trajectory.final_in_set},
      {"oscillating", trajectory.oscillating},
      {"limit_cycle", trajectory.limit_cycle},
      {"observations", std::move(observations)},
      {"messages", trajectory.messages},
  };
}

// Merges the stability assessment with the controller's admissibility verdict, which is nested
// under "controller".
json assessment_json(const StabilityAssessment& a, const EpistemicAdmissibility& m) {
  return {
      {"support_score", a.support_score},
      {"lyapunov_energy", a.lyapunov_energy},
      {"temporal_validity", a.temporal_validity},
      {"family_independence", a.family_independence},
      {"provenance", a.provenance},
      {"contradiction_share", a.contradiction_share},
      {"material_contradiction", a.material_contradiction},
      {"chain_completeness", a.chain_completeness},
      {"coherence", a.coherence},
      {"relevance", a.relevance},
      {"practically_stable", a.practically_stable},
      {"admissible", a.admissible},
      {"resolution_earned", a.resolution_earned},
      {"reasons", a.reasons},
      {"controller",
       {{"admissible", m.admissible},
        {"material_contradiction", m.material_contradiction},
        {"semantic_tie", m.semantic_tie},
        {"resolution_gate", m.resolution_gate},
        {"semantic_verification", verification_name(m.semantic_verification)},
        {"notes", m.notes}}},
  };
}

// The three 64-bit hashes are written through hex64. The boolean stage flags are grouped under
// "flags" so the top level stays short.
json receipt_json(const ReasoningReceipt& r) {
  return {
      {"snapshot", r.snapshot},
      {"initial_bundle_hash", hex64(r.initial_bundle_hash)},
      {"final_bundle_hash", hex64(r.final_bundle_hash)},
      {"event_log_hash", hex64(r.event_log_hash)},
      {"recovery_rounds", r.recovery_rounds},
      {"frontier_progress_rounds", r.frontier_progress_rounds},
      {"stagnant_rounds", r.stagnant_rounds},
      {"stalled", r.stalled},
      {"stop_reason", r.stop_reason},
      {"reason_code", r.reason_code},
      {"flags",
       {{"conjecta_enabled", r.conjecta_enabled},
        {"dwm_enabled", r.dwm_enabled},
        {"dwm_reexpansion", r.dwm_reexpansion},
        {"evidence_projected", r.evidence_projected},
        {"route_checker_executed", r.route_checker_executed},
        {"bundle_built", r.bundle_built},
        {"evidence_edges_collected", r.evidence_edges_collected},
        {"hypotheses_competed", r.hypotheses_competed},
        {"stability_assessed", r.stability_assessed},
        {"admissibility_assessed", r.admissibility_assessed},
        {"lyapunov_analysis_valid", r.lyapunov_analysis_valid},
        {"final_energy_in_stability_set", r.final_energy_in_stability_set},
        {"admissibility_audit_flag", r.admissibility_audit_flag},
        {"escape_planned", r.escape_planned},
        {"auto_repair_planned", r.auto_repair_planned},
        {"dwm_executed", r.dwm_executed},
        {"recovery_executed", r.recovery_executed},
        {"terminal_emitted", r.terminal_emitted},
        {"model_world_recorded", r.model_world_recorded},
        {"silent_resolution_allowed", r.silent_resolution_allowed}}},
  };
}

// Events are reported only as a count; ask_json writes the full event list separately.
json audit_card_json(const CompactAuditCard& c) {
  return {
      {"format_version", c.format_version},
      {"fingerprint", hex64(c.fingerprint)},
      {"snapshot", c.snapshot},
      {"bundle_hash", hex64(c.bundle_hash)},
      {"operative_node", c.operative_node},
      {"status", governed_status_name(c.status)},
      {"confidence", c.confidence},
      {"lyapunov_energy", c.lyapunov_energy},
      {"semantic_verification", verification_name(c.semantic_verification)},
      {"evidence_edges", c.evidence_edges},
      {"flags",
       {{"conjecta_enabled", c.conjecta_enabled},
        {"dwm_enabled", c.dwm_enabled},
        {"dwm_reexpansion", c.dwm_reexpansion},
        {"evidence_projected", c.evidence_projected},
        {"route_checker_executed", c.route_checker_executed},
        {"hypotheses_competed", c.hypotheses_competed},
        {"stability_assessed", c.stability_assessed},
        {"auto_repair_planned", c.auto_repair_planned},
        {"dwm_executed", c.dwm_executed},
        {"recovery_executed", c.recovery_executed},
        {"terminal_emitted", c.terminal_emitted},
        {"model_world_recorded", c.model_world_recorded}}},
      {"reason_code", c.reason_code},
      {"fiber_node", c.fiber_node},
      {"path_ids", c.path_ids},
      {"audit_labels", c.audit_labels},
      {"evidence_families", c.evidence_families},
      {"audit_tags", c.audit_tags},
      {"audit_notes", c.audit_notes},
      {"audit_count", c.audit_count},
      {"material_contradiction", c.material_contradiction},
      {"audit_score", c.audit_score},
      {"event_count", c.events.size()},
      {"notes", c.notes},
  };
}

// Rebuilds a json tree as ordered_json, one node at a time. Iterating a plain json object visits
// keys in sorted order, so nested objects come out alphabetical. Null, and any type not listed
// below, becomes null.
nlohmann::ordered_json ordered(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [key, item] : value.items()) {
        object[key] = ordered(item);
      }
      return object;
    }
    case json::value_t::array: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const json& item : value) {
        array.push_back(ordered(item));
      }
      return array;
    }
    case json::value_t::string:
      // Signed and unsigned integers are kept apart, so an unsigned value above the int64 range
      // keeps its value.
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// An instant written as a date, a month or a year ("1979", "1979-05-25")
// reads as its start, in RFC 3339.
std::optional<std::string> instant_of_text(const std::string& text) {
  Rfc3339Instant parsed;
  // Text that already parses as a full RFC 3339 instant is returned unchanged.
  if (parse_rfc3339(text, &parsed).is_ok()) {
    return text;
  }
  // The length picks the padding: "1979" becomes "1979-01-01T00:00:00Z", "1979-05" becomes
  // "1979-05-01T00:00:00Z". Any other length, such as "May 1979" with 8, gives nullopt. So does a
  // padded text that still fails to parse.
  std::string candidate;
  if (text.size() == 4) {
    candidate = text + "-01-01T00:00:00Z";
  } else if (text.size() == 7) {
    candidate = text + "-01T00:00:00Z";
  } else if (text.size() == 10) {
    candidate = text + "T00:00:00Z";
  } else {
    return std::nullopt;
  }
  if (!parse_rfc3339(candidate, &parsed).is_ok()) {
    return std::nullopt;
  }
  return candidate;
}

}  // namespace

// "failed" is filled only for a reading that was not understood. Relation and direction stay null
// unless the reading was understood and names a relation.
json reading_json(JsonParts& parts, const QuestionReading& reading) {
  json entities = json::array();
  for (const NamedEntity& entity : reading.entities) {
    json nodes = json::array();
    for (const NodeId node : entity.nodes) {
      nodes.push_back(parts.node(node));
    }
    entities.push_back({{"name", entity.name},
                        {"end", entity.is_subject ? "subject" : "object"},
                        {"nodes", std::move(nodes)}});
  }
  json failed = nullptr;
  if (!reading.understood()) {
    failed = {{"part", reading.failed_part},
              {"why", reading.failure},
              {"suggestions", reading.suggestions}};
  }
  const bool related = reading.understood() && !reading.relation.empty();
  return {
      {"text", describe_reading(reading)},
      {"entities", std::move(entities)},
      {"relation", related ? json(reading.relation) : json(nullptr)},
      {"direction",
       related ? json(reading.asks_subject ? "asks_subject" : "asks_object") : json(nullptr)},
      {"answer_kind", answer_kind_name(reading.kind)},
      {"values", reading.many_valued ? "many" : "one"},
      {"matched_words", reading.matched_words},
      {"failed", std::move(failed)},
  };
}

// A mode value outside the three cases falls through to "standard".
const char* query_mode_name(QueryMode mode) {
  switch (mode) {
    case QueryMode::factual:
      return "factual";
    case QueryMode::theoretical:
      return "theoretical";
    case QueryMode::standard:
    default:
      return "standard";
  }
}

// The match is exact and case-sensitive. On an unknown name, or a null out, the function returns
// false and *out is left untouched.
bool parse_query_mode(const std::string& name, QueryMode* out) {
  static const std::map<std::string, QueryMode, std::less<>> kModes = {
      {"factual", QueryMode::factual},
      {"standard", QueryMode::standard},
      {"theoretical", QueryMode::theoretical}};
  const auto found = kModes.find(name);
  if (found == kModes.end() || out == nullptr) {
    return false;
  }
  *out = found->second;
  return true;
}

// Empty text means the current instant. A full instant is kept as written, and a 10-character day
// gets midnight UTC. Unlike instant_of_text, a year or month alone is refused: "2024-06" gets the
// error, which carries the parser's own message.
Status read_instant(const std::string& text, std::string* out) {
  if (out == nullptr) {
    return Status::invalid_argument("instant output pointer is null");
  }
  if (text.empty()) {
    *out = current_instant_text();
    return Status::ok();
  }
  Rfc3339Instant parsed;
  const Status status = parse_rfc3339(text, &parsed);
  if (status.is_ok()) {
    *out = text;
    return Status::ok();
  }
  // A day alone is that day's midnight in UTC.
  if (text.size() == 10 && parse_rfc3339(text + "T00:00:00Z", &parsed).is_ok()) {
    *out = text + "T00:00:00Z";
    return Status::ok();
  }
  return Status::invalid_argument("instant '" + text + "' is not an RFC 3339 instant (" +
                                  status.message +
                                  "); write a day, 2024-06-01 (midnight UTC), or an instant "
                                  "with its offset, 2024-06-01T12:00:00Z or "
                                  "2024-06-01T14:00:00+02:00");
}

// Whole seconds, broken down in UTC and ending in "Z". A four-digit year gives 20 characters,
// within the 32-byte buffer.
std::string current_instant_text() {
  const auto now = static_cast<std::time_t>(current_instant().unix_seconds);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// For an object, "understood", "status", "reason_code" and "answer" are written first, in that
// order, when present. The remaining keys follow in json's sorted order. A non-object is only
// converted.
std::string dump_json(const json& object, int indent) {
  if (!object.is_object()) {
    return ordered(object).dump(indent);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : {"understood", "status", "reason_code", "answer"}) {
    if (object.contains(key)) {
      out[key] = ordered(object.at(key));
    }
  }
  for (const auto& [key, item] : object.items()) {
    if (!out.contains(key)) {
      out[key] = ordered(item);
    }
  }
  return out.dump(indent);
}

Status question_options(const std::string& question, const std::string& as_of, QueryMode mode,
                        std::string* instant, RuntimeOptions* options) {
  // A question that is empty or all whitespace is refused before the instant is read.
  if (question.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Status::invalid_argument("the question is empty");
  }
  if (const Status status = read_instant(as_of, instant); !status.is_ok()) {
    return status;
  }
  *options = reference_runtime_options();
  options->dialectic.mode = mode;
  (void)set_evidence_instant(*instant, &options->dialectic);
  return Status::ok();
}

Status read_question(const TessarinDB& db, const std::string& question, std::uint64_t* snapshot,
                     QuestionReading* reading, DialecticOptions* dialectic) {
  // kCurrentSnapshot is swapped for the database's current snapshot and written back, so the
  // caller walks and renders the same snapshot the question was read against.
  if (*snapshot == kCurrentSnapshot) {
    *snapshot = db.snapshot();
  }
  PredicateCatalog catalog;
  // The predicate catalog comes from that snapshot; if it fails to load, the failure is returned
  // before any reading happens.
  if (const Status status = store_catalog(db, *snapshot, &catalog); !status.is_ok()) {
    return status;
  }
  *reading = QuestionReader(db, catalog).read(question, *snapshot);
  // The reading is stored in the dialectic options, so the pipeline run that follows sees it.
  set_question_reading(*reading, dialectic);
  return Status::ok();
}

Status ask_json(const TessarinDB& db, const AskRequest& request, std::uint64_t snapshot,
                json* out) {
  if (out == nullptr) {
    return Status::invalid_argument("ask output pointer is null");
  }
  std::string instant;
  RuntimeOptions options;
  if (const Status status =
          question_options(request.question, request.as_of, request.mode, &instant, &options);
      !status.is_ok()) {
    return status;
  }
  // Recovery rounds are capped at 3: a request for 10 runs 3, and a request for 0 runs none.
  options.max_recovery_rounds = std::min<std::uint32_t>(request.rounds, 3);
  // Evidence-only mode turns off conjecture, DWM, re-expansion and model-world recording, so the
  // answer rests on stored evidence alone.
  if (request.evidence_only) {
    options.enable_conjecta = false;
    options.enable_dwm = false;
    options.dwm_reexpansion = false;
    options.record_in_model_world = false;
  }
  // The question is read before anything is walked.
  QuestionReading reading;
  if (const Status status =
          read_question(db, request.question, &snapshot, &reading, &options.dialectic);
      !status.is_ok()) {
    return status;
  }

  // The model world lives only for this call and is discarded with it.
  ModelWorld world;
  const ConjectaPipelineResult result =
      CompleteConjectaPipeline(db, &world)
          .reason(question_vector(request.question, db.dimension()), kAskTopK, options, snapshot);

  JsonParts parts(db, snapshot, instant);
  // There is an answer only when the pipeline says so and names a nonzero operative node; node 0
  // is treated as no answer.
  const bool has_answer = result.answer.has_answer && result.operative_node != 0;
  json answer = nullptr;
  if (has_answer) {
    answer = parts.node(result.operative_node);
    answer["confidence"] = result.confidence;
  }

  json paths = json::array();
  // Each selected path is found through its fiber. A reference whose fiber is missing, or whose
  // index is past that fiber's paths, is dropped.
  for (const PathReference& reference : result.answer.selected_paths) {
    const TargetFiber* fiber = fiber_of(result.bundle, reference.target_node);
    if (fiber != nullptr && reference.path_index < fiber->paths.size()) {
      paths.push_back(path_json(parts, *fiber, fiber->paths[reference.path_index]));
    }
  }
  json alternatives = json::array();
  json candidates = json::array();
  for (const TargetFiber& fiber : result.bundle.fibers) {
    const bool selected = has_answer && fiber.target_node == result.operative_node;
    json candidate = candidate_json(parts, fiber, selected);
    // An unselected candidate with at least one support-eligible path becomes an alternative,
    // listing only its support-eligible paths.
    if (!selected && candidate["support_paths"].get<std::uint64_t>() > 0) {
      json support = json::array();
      for (const json& path : candidate["paths"]) {
        if (path["support_eligible"].get<bool>()) {
          support.push_back(path);
        }
      }
      alternatives.push_back({{"node", candidate["node"]},
                              {"text", candidate["text"]},
                              {"families", candidate["families"]},
                              {"paths", std::move(support)}});
    }
    candidates.push_back(std::move(candidate));
  }

  // What the answer is, in the kind the question asked for. Only a
  // committed status commits to it.
  const bool committed =
      has_answer && (result.status == GovernedEpistemicStatus::resolved ||
                     result.status == GovernedEpistemicStatus::provisionally_resolved);
  // The first entry is always the operative node. Co-answers are added after it only for
  // many-valued readings.
  json answers = json::array();
  if (committed) {
    answers.push_back(parts.node(result.operative_node));
    // An undeclared relation is walked as many-valued for a yes/no (the
    // reader's rule), so its co-answers are read the same way.
    if (reading.many_valued || (reading.kind == AnswerKind::yes_no && !reading.valence_declared)) {
      // Other values with support of their own, nothing against them, and
      // an evidence family that states them beside the chosen one, answer
      // with it (the engines' rule for co-answers). A resolved answer set
      // holds only values that two independent families state, as the
      // chosen one does: a value one source adds (a past office holder
      // whose window the feed did not give) is shown as an alternative,
      // never settled on that source's word.
      const bool settled = result.status == GovernedEpistemicStatus::resolved;
      // Gathers the families of the selected candidate, so that co-answers can be required to
      // share one of them.
      std::set<std::string> chosen_families;
      for (const json& candidate : candidates) {
        if (candidate["selected"].get<bool>()) {
          for (const json& family : candidate["families"]) {
            chosen_families.insert(family.get<std::string>());
          }
        }
      }
      // Example: under provisionally_resolved, a candidate with families ["x"], where x is one of
      // the chosen families, 1 support path and 0 opposing paths is added. Under resolved it needs
      // two families, so it stays an alternative.
      for (const json& candidate : candidates) {
        const bool shares = std::any_of(
            candidate["families"].begin(), candidate["families"].end(), [&](const json& family) {
              return chosen_families.contains(family.get<std::string>());
            });
        if (!candidate["selected"].get<bool>() && shares &&
            candidate["support_paths"].get<std::uint64_t>() > 0 &&
            candidate["opposing_paths"].get<std::uint64_t>() == 0 &&
            (!settled || candidate["families"].size() >= 2)) {
          json also = parts.node(candidate["node"].get<NodeId>());
          also["families"] = candidate["families"];
          answers.push_back(std::move(also));
        }
      }
      // A value that answers is not also its own alternative.
      json kept = json::array();
      // Alternatives are rebuilt without any node that now appears among the answers.
      for (json& alternative : alternatives) {
        if (std::none_of(answers.begin(), answers.end(),
                         [&](const json& value) { return value["node"] == alternative["node"]; })) {
          kept.push_back(std::move(alternative));
        }
      }
      alternatives = std::move(kept);
    }
    // The first answer's families start as an empty array and are filled from the selected
    // candidate. If the operative node has no fiber, they stay empty.
    answers[0]["families"] = json::array();
    for (const json& candidate : candidates) {
      if (candidate["selected"].get<bool>()) {
        answers[0]["families"] = candidate["families"];
      }
    }
  }
  // A yes/no verdict is given only for an understood yes/no question with exactly two entities and
  // a committed answer; otherwise it stays null.
  json yes_no = nullptr;
  if (reading.understood() && reading.kind == AnswerKind::yes_no && reading.entities.size() == 2 &&
      committed) {
    const std::vector<NodeId>& asked = asked_entity(reading).nodes;
    // The asked value answers "yes" when it is the answer or one of its set.
    const bool named = std::any_of(answers.begin(), answers.end(), [&](const json& value) {
      return std::find(asked.begin(), asked.end(), value["node"].get<NodeId>()) != asked.end();
    });
    // "yes" when any answer node is among the asked entity's nodes. Otherwise "no" only for a
    // relation declared one-valued, and null in every other case.
    if (named) {
      yes_no = "yes";
    } else if (!reading.many_valued && reading.valence_declared) {
      // A relation declared one-valued that holds another value does not
      // hold this one. An undeclared one may hold both: no "no" on a guess.
      yes_no = "no";
    }
  }
  // The operative node's own text is tried first as an instant. Failing that, the value is the
  // first string valid_from found, walking the selected paths and their edges in order.
  json when = nullptr;
  if (reading.understood() && reading.kind == AnswerKind::when && committed) {
    if (const std::optional<std::string> stated =
            instant_of_text(parts.node(result.operative_node)["text"].get<std::string>())) {
      when = *stated;
    } else {
      for (const json& path : paths) {
        for (const json& edge : path["edges"]) {
          if (edge["valid_from"].is_string() && when.is_null()) {
            when = edge["valid_from"];
          }
        }
      }
    }
  }

  const OppositionReport& o = result.opposition;
  // Receipt events are written in full here, in receipt order.
  json events = json::array();
  for (const NativeEpistemicEvent& event : result.receipt.events) {
    events.push_back(event_json(event));
  }

  *out = {
      {"status", governed_status_name(result.status)},
      {"reason_code", result.receipt.reason_code},
      {"answer", std::move(answer)},
      {"understood", reading_json(parts, reading)},
      {"answers", std::move(answers)},
      {"yes_no", std::move(yes_no)},
      {"when", std::move(when)},
      {"question", request.question},
      {"mode", query_mode_name(request.mode)},
      {"as_of", instant},
      {"evidence_only", request.evidence_only},
      {"snapshot", snapshot},
      {"evidence_edges", result.evidence_edges},
      {"paths", std::move(paths)},
      {"alternatives", std::move(alternatives)},
      {"objections", o.objections},
      {"opposition",
       {{"strength", o.strength},
        {"pressure", o.pressure},
        {"test_proposals", o.test_proposals},
        {"corroboration_requests", o.corroboration_requests},
        {"challenged_nodes", o.challenged_nodes},
        {"challenge_requested", o.challenge_requested},
        {"corroboration_requested", o.corroboration_requested},
        {"reopen_requested", o.reopen_requested}}},
      {"candidates", std::move(candidates)},
      {"assessment", assessment_json(result.assessment, result.admissibility)},
      {"rounds", rounds_json(result)},
      {"trajectory", trajectory_json(result.trajectory)},
      {"notes", result.notes},
      {"receipt", receipt_json(result.receipt)},
      {"events", std::move(events)},
      {"audit_card", audit_card_json(build_compact_audit_card(result))},
  };
  // Pipeline failures show up in the status and receipt fields; this function returns an error
  // only for bad input or a failed question read.
  return Status::ok();
}

}  // namespace tessarin::tools
