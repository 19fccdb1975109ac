// The reference host's starting profile, evidence instant, question vectors
// and provenance route checker.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "evidence.h"
#include "tessarin/host.h"
#include "tessarin/name_linker.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

constexpr std::string_view kInstantPrefix = "as_of=";

const ProvenanceRouteChecker kProvenanceChecker;

}  // namespace

RuntimeOptions reference_runtime_options() {
  RuntimeOptions options;

  // Expansion. A question seldom has more than a handful of credible
  // answers; eight leaves room for rivals while objections stay readable.
  options.dialectic.mode = QueryMode::standard;
  options.dialectic.max_targets = 8;
  // Causal chains of three steps plus one for a cause behind them; the
  // recovery rounds may go deeper when a chain was cut.
  options.dialectic.max_depth = 4;
  options.dialectic.max_paths = 32;
  options.dialectic.max_paths_per_target = 8;
  // Edges read per expansion: enough for hubs with thousands of edges while
  // bounding the work of one question; the recovery rounds double it when the
  // budget cut the walk.
  options.dialectic.max_expansions = 10000;
  // Paths that cover less than 30% of the question's words are noise; the
  // walker's relative floor does the finer selection.
  options.dialectic.min_relevance = 0.3;
  // The combined confidence a resolved answer needs (the engines read it
  // from `passthrough_value`). Two independent families at 0.3 each reach
  // 0.51; two at 0.1, 0.19: agreeing weak witnesses are still weak, and
  // such an answer stays provisional.
  options.dialectic.passthrough_value = 0.5;

  // Support score: provenance, independent families and the absence of
  // contradiction weigh most, because they are what makes evidence
  // trustworthy; route diversity and pattern lock least, because one-step
  // facts have a single route by nature.
  options.stability_weights = {.temporal_validity = 0.12,
                               .route_diversity = 0.06,
                               .family_support = 0.14,
                               .provenance = 0.14,
                               .contradiction = 0.16,
                               .pattern_lock = 0.06,
                               .incompleteness = 0.1,
                               .coherence = 0.08,
                               .relevance = 0.12,
                               .completeness = 0.1,
                               .irrelevance = 0.06};

  StabilityThresholds& t = options.stability_thresholds;
  // A clean answer from two families scores about 0.85; 0.75 leaves room for
  // a weaker relevance but not for missing provenance.
  t.resolution_support_min = 0.75;
  // Below 0.6 the evidence is too thin to stand without a wider search.
  t.escape_support_min = 0.6;
  // One independent contradicting family against four supporting ones (0.2)
  // already calls for dialectic opposition.
  t.opposition_contradiction_min = 0.2;
  // Below 0.35 the evidence is too weak to answer at all.
  t.abstain_support_min = 0.35;
  // The reasons name an energy outside the practical stability set.
  t.energy_reason_max = 0.08;
  // An energy above 0.25 means several targets are missed: search wider.
  t.escape_energy_max = 0.25;
  // Above 0.6 the bundle is dominated by contradiction or missing evidence.
  t.abstain_energy_max = 0.6;
  // Chains whose steps cannot hold at the same time are incoherent.
  t.coherence_min = 0.5;
  // Matches the expansion's own relevance floor.
  t.relevance_min = 0.3;
  // In factual mode an uncorroborated statement counts as half a chain or
  // less, so a single source never passes there.
  t.completeness_min = 0.5;
  // One contradicting family against one supporting family (0.5) blocks a
  // resolution; one against two (0.33) leaves it contested but admissible.
  t.contradiction_block_min = 0.34;
  // Quarantine by a user's route checker may take a quarter of the paths.
  t.irrelevance_max = 0.25;

  // The version-0 Lyapunov weights and targets, with one change: the host's
  // engines are deterministic, so a second pass over unchanged evidence would
  // repeat the first; one governed pass in the practical stability set is
  // enough dwell.
  options.lyapunov_weights = LyapunovWeights{};
  options.lyapunov_targets = LyapunovTargets{};
  options.lyapunov_targets.dwell_samples = 1;

  options.route_checker = &kProvenanceChecker;
  options.max_recovery_rounds = 3;
  options.max_stagnant_rounds = 1;
  options.enable_conjecta = true;
  options.enable_dwm = true;
  options.dwm_reexpansion = true;
  options.record_in_model_world = true;
  return options;
}

Rfc3339Instant current_instant() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return {.unix_seconds = seconds.count(), .nanos = static_cast<std::uint32_t>(nanos.count())};
}

Status set_evidence_instant(const std::string& instant, DialecticOptions* options) {
  if (options == nullptr) {
    return Status::invalid_argument("evidence instant output pointer is null");
  }
  Rfc3339Instant parsed;
  Status status = parse_rfc3339(instant, &parsed);
  if (!status.is_ok()) {
    return status;
  }
  // The instant is the label's first line; a question's reading may follow.
  const std::string& label = options->passthrough_label;
  const std::size_t reading = label.find('\n');
  options->passthrough_label = std::string(kInstantPrefix) + instant +
                               (reading == std::string::npos ? "" : label.substr(reading));
  return Status::ok();
}

bool evidence_instant(const DialecticOptions& options, Rfc3339Instant* out) {
  const std::string& label = options.passthrough_label;
  if (out == nullptr || !label.starts_with(kInstantPrefix)) {
    return false;
  }
  const std::size_t end = label.find('\n');
  const std::size_t length =
      end == std::string::npos ? std::string::npos : end - kInstantPrefix.size();
  Rfc3339Instant parsed;
  if (!parse_rfc3339(label.substr(kInstantPrefix.size(), length), &parsed).is_ok()) {
    return false;
  }
  *out = parsed;
  return true;
}

std::vector<float> question_vector(const std::string& question, std::uint32_t dimension) {
  static const std::set<std::string, std::less<>> kFunctionWords = {
      "a",     "an",    "and",   "any",  "are",   "as",  "at",   "be",   "can",   "could", "did",
      "do",    "does",  "for",   "from", "had",   "has", "have", "how",  "i",     "in",    "is",
      "it",    "its",   "me",    "much", "many",  "of",  "on",   "or",   "tell",  "that",  "the",
      "their", "there", "these", "this", "those", "to",  "was",  "we",   "were",  "what",  "when",
      "where", "which", "who",   "whom", "whose", "why", "will", "with", "would", "you"};
  const std::string normalised = normalise_entity_name(question);
  std::string kept;
  std::size_t start = 0;
  while (start < normalised.size()) {
    std::size_t end = normalised.find(' ', start);
    if (end == std::string::npos) {
      end = normalised.size();
    }
    const std::string_view word(normalised.data() + start, end - start);
    if (!kFunctionWords.contains(word)) {
      kept += kept.empty() ? "" : " ";
      kept += word;
    }
    start = end + 1;
  }
  // A question made only of function words is still asked as written.
  return deterministic_text_vector(kept.empty() ? question : kept, dimension);
}

RouteCheckResult ProvenanceRouteChecker::verify(const PathCandidate& candidate,
                                                const RouteCheckContext& /*context*/) const {
  using namespace host_internal;
  RouteCheckResult result{.relevance = 1.0, .consistency = 1.0, .confidence = 1.0};
  result.version = "provenance-route-checker/1";
  if (candidate.segments.empty()) {
    return result;
  }
  bool verified = true;
  for (const CandidateSegment& segment : candidate.segments) {
    const std::uint64_t flags = segment.carried_value;
    if ((flags & kHopRefuted) != 0) {
      result.semantic_verification = 2;
      return result;
    }
    verified = verified && (flags & kHopSourced) != 0 && (flags & kHopFindings) == 0 &&
               (flags & kHopActive) != 0;
  }
  result.semantic_verification = verified ? 1 : 0;
  return result;
}

}  // namespace tessarin
