#include "tessarin/steadiness_judge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin {

namespace {

constexpr std::size_t kCoordinates = 11;
constexpr double kTiny = 1e-12;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Below 0 becomes 0, otherwise the smaller of the value and 1. Callers make
// sure no NaN arrives here.
double clamp01(double value) {
  if (value < 0.0) {
    return 0.0;
  }
  return std::min(value, 1.0);
}

// Doubtful evidence fails closed: a non-finite score counts as `worst`.
double finite_or(double value, double worst) {
  return std::isfinite(value) ? value : worst;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A lower bound replaces a smaller target, an upper bound a larger one. A NaN
// target fails both comparisons and stays as it is.
void raise_to(double* target, double bound) {
  if (*target < bound) {
    *target = bound;
  }
}

void lower_to(double* target, double bound) {
  if (*target > bound) {
    *target = bound;
  }
}

// Factual answers demand observed, well-sourced, uncontradicted evidence;
// theoretical ones accept weaker provenance but want broader support.
LyapunovTargets adjusted(LyapunovTargets targets, QueryMode mode) {
  switch (mode) {
    case QueryMode::factual:
      raise_to(&targets.temporal_validity_min, 0.95);
      raise_to(&targets.provenance_min, 0.85);
      raise_to(&targets.coherence_min, 0.7);
      raise_to(&targets.relevance_min, 0.7);
      raise_to(&targets.completeness_min, 0.85);
      lower_to(&targets.contradiction_max, 0.1);
      lower_to(&targets.incompleteness_max, 0.05);
      lower_to(&targets.irrelevance_max, 0.05);
      break;
    case QueryMode::theoretical:
      raise_to(&targets.route_diversity_min, 0.35);
      raise_to(&targets.family_support_min, 0.5);
      lower_to(&targets.provenance_min, 0.6);
      break;
    case QueryMode::standard:
    default:
      break;
  }
  if (targets.dwell_samples == 0) {
    targets.dwell_samples = 1;
  }
  if (targets.history_window < 3) {
    targets.history_window = 3;
  }
  return targets;
}

// Shared by the Lyapunov weights and the support-score weights, which carry
// the same eleven names.
template <typename Weights>
Weights adjusted_weights(Weights weights, QueryMode mode) {
  switch (mode) {
    case QueryMode::factual:
      weights.temporal_validity += 0.04;
      weights.provenance += 0.06;
      weights.contradiction += 0.06;
      weights.completeness += 0.04;
      break;
    case QueryMode::theoretical:
      weights.route_diversity += 0.04;
      weights.coherence += 0.03;
      break;
    case QueryMode::standard:
    default:
      break;
  }
  return weights;
}

// The eleven weights in coordinate order.
std::array<double, kCoordinates> weight_values(const LyapunovWeights& w) {
  return {w.temporal_validity, w.route_diversity, w.family_support, w.provenance,
          w.contradiction,     w.pattern_lock,    w.incompleteness, w.coherence,
          w.relevance,         w.completeness,    w.irrelevance};
}

std::array<double, kCoordinates> coordinates(const LyapunovState& x) {
  return {x.temporal_gap,
          x.route_gap,
          x.family_gap,
          x.provenance_gap,
          x.contradiction_excess,
          x.lock_excess,
          x.incompleteness_excess,
          x.coherence_gap,
          x.relevance_gap,
          x.completeness_gap,
          x.irrelevance_excess};
}

bool positive_weights(const LyapunovWeights& weights) {
  for (const double w : weight_values(weights)) {
    if (!std::isfinite(w) || !(w > 0.0)) {
      return false;
    }
  }
  return true;
}

bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// The domain on which the energy is defined: coordinates in [0, 1] and their
// squared norm in [0, 11], with a little slack for rounding.
bool bounded(const LyapunovState& state) {
  for (const double c : coordinates(state)) {
    if (!within(c, -kTiny, 1.000000000001)) {
      return false;
    }
  }
  return within(state.norm_squared, -kTiny, 11.000000000001);
}

// [0, 1]; 1 when the value or the target is not finite, or the target is too
// small to divide by.
double shortfall(double value, double target) {
  if (std::isfinite(value) && std::isfinite(target) && target > kTiny) {
    return clamp01((target - value) / target);
  }
  return 1.0;
}

// [0, 1]; 1 when the value or the target is not finite.
double excess(double value, double target) {
  if (!std::isfinite(value) || !std::isfinite(target)) {
    return 1.0;
  }
  if (value <= target) {
    return 0.0;
  }
  return clamp01((value - target) / std::max(1.0 - target, kTiny));
}

// The share of opposition counts only when no material contradiction was
// measured. A non-finite material contradiction is doubtful evidence and must
// reach `excess` (which makes it the worst value) rather than fall back to
// the share.
double contradiction_value(const StabilityAssessment& a) {
  if (a.material_contradiction > 0.0 || !std::isfinite(a.material_contradiction)) {
    return a.material_contradiction;
  }
  return a.contradiction_share;
}

// Premature pattern lock: one dominant path, uneven support weights and a
// narrow family base each push the score up. `family` lies in [0, 1].
double pattern_lock_score(const std::vector<double>& weights, double family) {
  double total = 0.0;
  double largest = -kInfinity;
  double positive_total = 0.0;
  for (const double w : weights) {
    total += w;
    largest = std::max(largest, w);
    positive_total += std::max(w, 0.0);
  }
  // [0, 0.45] for non-negative weights; negative ones can push it higher.
  const double dominance = total > 0.0 ? 0.45 * largest / total : 0.45;

  double evenness = 0.35;  // [0, 0.35]
  if (positive_total > 0.0 && weights.size() != 1) {
    double entropy_sum = 0.0;
    for (const double w : weights) {
      if (w > 0.0) {
        const double p = w / positive_total;
        if (p > 0.0) {
          entropy_sum += p * std::log(p);
        }
      }
    }
    const double entropy = -entropy_sum;
    const double evenness_ratio = entropy / std::log(static_cast<double>(weights.size()));
    if (evenness_ratio < 0.0) {
      evenness = 0.35;
    } else if (evenness_ratio > 1.0) {
      evenness = 0.0;
    } else {
      evenness = 0.35 * (1.0 - evenness_ratio);
    }
  }

  const double diversity = family > 0.0 ? 0.2 * (1.0 - family / (family + 0.5)) : 0.2;  // [0, 0.2]
  return clamp01(dominance + evenness + diversity);
}

// Weighted support of the filled-in qualities; 0 when the caller's weights
// make it non-finite, so that a broken weight record cannot pass as support.
double weighted_support(const StabilityAssessment& a, const StabilityWeights& caller_weights,
                        QueryMode mode) {
  const StabilityWeights w = adjusted_weights(caller_weights, mode);
  const double positive =
      (w.temporal_validity * a.temporal_validity + w.route_diversity * a.route_diversity +
       w.family_support * a.family_independence + w.provenance * a.provenance +
       w.coherence * a.coherence + w.relevance * a.relevance +
       w.completeness * a.chain_completeness) /
      std::max(w.temporal_validity + w.route_diversity + w.family_support + w.provenance +
                   w.coherence + w.relevance + w.completeness,
               kTiny);
  const double penalty =
      (w.contradiction * a.material_contradiction + w.pattern_lock * a.pattern_lock +
       w.incompleteness * a.incompleteness + w.irrelevance * a.irrelevant_fraction) /
      std::max(w.contradiction + w.pattern_lock + w.incompleteness + w.irrelevance, kTiny);
  const double score = 0.72 * positive + 0.28 * (1.0 - penalty);
  if (!std::isfinite(score)) {
    return 0.0;
  }
  return clamp01(score);
}

// Per-call totals of the gathering pass over the fibers.
struct Gathered {
  std::uint64_t support_groups = 0;  // N
  double temporal_validity_sum = 0.0;
  double provenance_sum = 0.0;
  double coherence_sum = 0.0;
  double relevance_sum = 0.0;
  double completeness_sum = 0.0;
  std::vector<double> support_weights;  // in counting order
  std::uint64_t unsourced = 0;
  std::uint64_t supported_fibers = 0;  // F
  double diversity_sum = 0.0;
  double share_sum = 0.0;
  std::uint64_t paths = 0;
  std::uint64_t quarantined = 0;
  double family_max = 0.0;
  double contradiction_max = 0.0;
};

void gather_fiber(const TargetFiber& fiber, Gathered* g) {
  g->paths = saturating_add(g->paths, fiber.paths.size());
  g->quarantined = saturating_add(g->quarantined, fiber.quarantined_paths);
  g->family_max = std::max(g->family_max, finite_or(fiber.family_independence, 0.0));
  g->contradiction_max =
      std::max(g->contradiction_max, finite_or(fiber.material_contradiction, 1.0));
  if (fiber.groups.empty()) {
    return;
  }

  // A group stands on the first path of its own fiber with its id.
  std::unordered_map<std::uint64_t, const FiberPath*> first_path;
  first_path.reserve(fiber.paths.size());
  for (const FiberPath& path : fiber.paths) {
    first_path.try_emplace(path.path_id, &path);
  }

  std::uint64_t support = 0;
  std::uint64_t opposition = 0;
  for (const EvidenceCorrelationGroup& group : fiber.groups) {
    const auto found = first_path.find(group.path_id);
    if (found == first_path.end()) {
      continue;
    }
    const FiberPath& path = *found->second;
    if (group.stance == 0 && path.support_eligible) {
      ++support;
      ++g->support_groups;
      g->temporal_validity_sum += finite_or(path.temporal_validity, 0.0);
      g->provenance_sum += finite_or(path.provenance, 0.0);
      g->coherence_sum += finite_or(path.coherence, 0.0);
      g->relevance_sum += finite_or(path.relevance, 0.0);
      g->completeness_sum += finite_or(path.completeness, 0.0);
      g->support_weights.push_back(finite_or(path.support_weight, 0.0));
      if (path.evidence_families.empty()) {
        ++g->unsourced;
      }
    } else if (group.stance == 1 && path.opposition_eligible) {
      ++opposition;
    }
  }
  if (support > 0) {
    ++g->supported_fibers;
    g->diversity_sum += finite_or(fiber.route_diversity, 0.0);
    g->share_sum += static_cast<double>(opposition) / static_cast<double>(support + opposition);
  }
}

}  // namespace

LyapunovState LyapunovCritic::state(const StabilityAssessment& assessment, QueryMode mode,
                                    const LyapunovTargets& targets) const {
  const LyapunovTargets t = adjusted(targets, mode);
  const StabilityAssessment& a = assessment;
  LyapunovState x;
  x.temporal_gap = shortfall(a.temporal_validity, t.temporal_validity_min);
  x.route_gap = shortfall(a.route_diversity, t.route_diversity_min);
  x.family_gap = shortfall(a.family_support, t.family_support_min);
  x.provenance_gap = shortfall(a.provenance, t.provenance_min);
  x.contradiction_excess = excess(contradiction_value(a), t.contradiction_max);
  x.lock_excess = excess(a.pattern_lock, t.pattern_lock_max);
  x.incompleteness_excess = excess(a.incompleteness, t.incompleteness_max);
  x.coherence_gap = shortfall(a.coherence, t.coherence_min);
  x.relevance_gap = shortfall(a.relevance, t.relevance_min);
  x.completeness_gap = shortfall(a.chain_completeness, t.completeness_min);
  x.irrelevance_excess = excess(a.irrelevant_fraction, t.irrelevance_max);
  double norm_squared = 0.0;  // [0, 11]
  for (const double c : coordinates(x)) {
    norm_squared += c * c;
  }
  x.norm_squared = norm_squared;
  return x;
}

double LyapunovCritic::energy(const LyapunovState& state, QueryMode mode,
                              const LyapunovWeights& weights) const {
  const LyapunovWeights adjusted = adjusted_weights(weights, mode);
  if (!positive_weights(adjusted) || !bounded(state)) {
    return kInfinity;
  }
  const std::array<double, kCoordinates> w = weight_values(adjusted);
  const std::array<double, kCoordinates> c = coordinates(state);
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < kCoordinates; ++i) {
    weighted += w[i] * (c[i] * c[i]);
    total += w[i];
  }
  // Finite weights can still overflow their sum; an energy that cannot be
  // computed is no evidence of stability.
  if (!std::isfinite(weighted) || !std::isfinite(total)) {
    return kInfinity;
  }
  double v = weighted / std::max(total, kTiny);
  if (!std::isfinite(v)) {
    return kInfinity;
  }
  // Floors: a material contradiction, irrelevant retrieval or badly
  // incoherent or irrelevant evidence keeps the energy high however well the
  // other coordinates do.
  if (state.contradiction_excess > 0.0) {
    v = std::max(v, 0.6 * state.contradiction_excess + 0.35);  // >= 0.35
  }
  if (state.irrelevance_excess > 0.0) {
    v = std::max(v, 0.35 * state.irrelevance_excess + 0.15);  // >= 0.15
  }
  if (state.coherence_gap > 0.5 || state.relevance_gap > 0.5) {
    v = std::max(v, 0.45);
  }
  return clamp01(v);
}

StabilityAssessment LyapunovCritic::assess(const FiberBundle& bundle, QueryMode mode,
                                           const StabilityWeights& weights,
                                           const StabilityThresholds& thresholds,
                                           const LyapunovWeights& lyapunov_weights,
                                           const LyapunovTargets& targets) const {
  StabilityAssessment a;
  if (bundle.fibers.empty()) {
    a.incompleteness = 1.0;
    a.coherence = 0.0;
    a.relevance = 0.0;
    a.chain_completeness = 0.0;
    a.family_support = 0.0;
    a.escape_required = true;
    a.abstain_required = true;
    a.reasons.emplace_back("no causal fibers were produced");
    return a;
  }

  Gathered g;
  for (const TargetFiber& fiber : bundle.fibers) {
    gather_fiber(fiber, &g);
  }

  const double paths = static_cast<double>(g.paths);
  const double quarantined_share = g.paths == 0 ? 0.0 : static_cast<double>(g.quarantined) / paths;
  if (g.support_groups == 0) {
    a.coherence = 0.0;
    a.relevance = 0.0;
    a.chain_completeness = 0.0;
    a.family_support = 0.0;
    a.irrelevant_fraction = quarantined_share;  // may exceed 1
    a.material_contradiction = g.contradiction_max;
    a.incompleteness = 1.0;
    a.escape_required = true;
    a.abstain_required = true;
    a.reasons.emplace_back("no support-eligible evidence groups remain");
    return a;
  }

  // Qualities. N >= 1 here, and so F >= 1 and at least one path exists.
  const double n = static_cast<double>(g.support_groups);
  const double f = static_cast<double>(g.supported_fibers);
  a.temporal_validity = clamp01(g.temporal_validity_sum / n);
  a.provenance = clamp01(g.provenance_sum / n);
  a.coherence = clamp01(g.coherence_sum / n);
  a.relevance = clamp01(g.relevance_sum / n);
  a.chain_completeness = clamp01(g.completeness_sum / n);
  a.route_diversity = clamp01(g.diversity_sum / f);
  a.contradiction_share = clamp01(g.share_sum / f);
  const double family = clamp01(g.family_max);
  a.family_independence = family;
  a.family_support = family;
  a.material_contradiction = clamp01(g.contradiction_max);
  a.irrelevant_fraction = std::min(1.0, quarantined_share);
  // A bundle cut off by its expansion budget may be missing evidence that
  // was never reached.
  const double budget_penalty = bundle.budget_bound ? 0.2 : 0.0;
  a.incompleteness =
      clamp01(static_cast<double>(g.unsourced) / n + (1.0 - a.chain_completeness) + budget_penalty);

  a.pattern_lock = pattern_lock_score(g.support_weights, family);
  a.support_score = weighted_support(a, weights, mode);

  // Gate.
  a.contradiction_blocks = a.material_contradiction >= thresholds.contradiction_block_min;
  a.admissible = a.coherence >= thresholds.coherence_min &&
                 a.relevance >= thresholds.relevance_min &&
                 a.chain_completeness >= thresholds.completeness_min && a.provenance >= 0.25 &&
                 !a.contradiction_blocks && a.irrelevant_fraction <= thresholds.irrelevance_max;
  a.external_verification_required = true;

  // Lyapunov measures of the assessment filled in so far.
  const LyapunovState x = state(a, mode, targets);
  a.state_norm = std::sqrt(x.norm_squared);  // [0, sqrt(11)]
  const double e = energy(x, mode, lyapunov_weights);
  a.lyapunov_energy = e;
  const double ceiling = adjusted(targets, mode).energy_ceiling;

  // Flags. An infinite energy is an invalid one (weights or a state the
  // energy could not be computed from): it never lies in the practical set,
  // deliberately not even under an infinite ceiling, where a plain
  // comparison would admit it, because an energy nobody could compute is no
  // evidence of stability. It passes every finite "above" test.
  const bool in_set = std::isfinite(e) && e <= ceiling;
  a.practically_stable = in_set;
  a.resolution_earned =
      a.admissible && a.support_score >= thresholds.resolution_support_min && in_set;
  a.escape_required = !a.admissible || a.support_score < thresholds.escape_support_min ||
                      e > thresholds.escape_energy_max || a.pattern_lock > 0.7 ||
                      a.incompleteness > 0.25 || a.irrelevant_fraction > 0.1;
  a.opposition_required = a.material_contradiction >= thresholds.opposition_contradiction_min ||
                          a.contradiction_share > 0.0 || a.pattern_lock > 0.55 ||
                          bundle.fibers.size() >= 2;
  a.abstain_required = a.support_score < thresholds.abstain_support_min ||
                       e > thresholds.abstain_energy_max || a.provenance < 0.25 ||
                       a.temporal_validity < 0.25 || a.coherence < 0.25 || a.relevance < 0.25;

  if (a.route_diversity < 0.25) {
    a.reasons.emplace_back("relevant independent route diversity is low");
  }
  if (a.family_support < 0.5) {
    a.reasons.emplace_back("independent evidence-family support is weak");
  }
  if (a.material_contradiction > 0.0) {
    a.reasons.emplace_back("material contradictory evidence is present");
  }
  if (a.contradiction_blocks) {
    a.reasons.emplace_back("unresolved material contradiction blocks resolution");
  }
  if (a.pattern_lock > 0.55) {
    a.reasons.emplace_back("the bundle shows premature pattern lock");
  }
  if (a.incompleteness > 0.0) {
    a.reasons.emplace_back("the evidence chain is incomplete or under-sourced");
  }
  if (a.irrelevant_fraction > 0.0) {
    a.reasons.emplace_back("irrelevant retrieval paths were quarantined");
  }
  if (e > thresholds.energy_reason_max) {
    a.reasons.emplace_back("Lyapunov energy remains outside the practical stability set");
  }
  return a;
}

LyapunovAnalysis LyapunovCritic::analyse(const std::vector<LyapunovSample>& samples, QueryMode mode,
                                         const LyapunovWeights& weights,
                                         const LyapunovTargets& targets) const {
  LyapunovAnalysis out;
  const LyapunovWeights w = adjusted_weights(weights, mode);
  const LyapunovTargets t = adjusted(targets, mode);
  const double ceiling = t.energy_ceiling;

  out.weights_valid = positive_weights(w);
  if (out.weights_valid) {
    const std::array<double, kCoordinates> values = weight_values(w);
    double total = 0.0;
    for (const double v : values) {
      total += v;
    }
    out.min_weight_share = *std::min_element(values.begin(), values.end()) / total;
    out.max_weight_share = *std::max_element(values.begin(), values.end()) / total;
    out.positive_definite = true;
  }

  if (samples.empty()) {
    out.messages.emplace_back("no Lyapunov samples were provided");
    return out;
  }

  out.states_bounded = true;
  out.energies_valid = out.weights_valid;
  out.non_increasing = true;
  out.increase_free = true;
  std::uint64_t trailing = 0;  // samples at the end that lie in the practical set
  std::unordered_map<std::uint64_t, std::uint64_t> first_index;
  first_index.reserve(samples.size());
  std::vector<double> steps;
  std::vector<double> ratios;
  out.observations.reserve(samples.size());

  for (std::size_t position = 0; position < samples.size(); ++position) {
    const LyapunovSample& sample = samples[position];
    const std::uint64_t i = position;
    LyapunovObservation o;
    o.index = i;
    o.bundle_hash = sample.bundle_hash;
    o.state = state(sample.assessment, mode, targets);
    o.energy = energy(o.state, mode, weights);
    const double e = o.energy;

    if (out.states_bounded) {
      out.states_bounded = bounded(o.state);
    }
    if (out.energies_valid) {
      out.energies_valid = std::isfinite(e) && e >= -kTiny;
    }

    // Returning to a bundle seen two or more passes ago is a cycle; seeing
    // the same bundle twice in a row is merely a pass that changed nothing.
    const auto [seen, inserted] = first_index.try_emplace(sample.bundle_hash, i);
    if (!inserted && seen->second + 1 < i) {
      out.limit_cycle = true;
    }

    if (i == 0) {
      out.initial_energy = e;
      o.regime = e <= ceiling ? LyapunovRegime::equilibrium : LyapunovRegime::insufficient_history;
      trailing = e <= ceiling ? trailing + 1 : 0;
    } else {
      const LyapunovObservation& p = out.observations.back();
      const double d = e - p.energy;
      o.delta = d;
      o.relative_delta = d / std::max(p.energy, kTiny);
      o.descent_met = d <= -t.decrease_rate * p.state.norm_squared;
      steps.push_back(d);
      // A ratio of infinite energies means nothing; it would only turn the
      // contraction figures into NaN.
      if (p.energy > kTiny && p.energy > ceiling && std::isfinite(p.energy) && std::isfinite(e)) {
        ratios.push_back(e / p.energy);
      }
      if (d > t.increase_tolerance) {
        o.regime = LyapunovRegime::diverging;
        ++out.increasing_steps;
        out.max_increase = std::max(out.max_increase, d);
        out.non_increasing = false;
        out.increase_free = false;
        trailing = e <= ceiling ? trailing + 1 : 0;
      } else if (e <= ceiling) {
        o.regime = LyapunovRegime::equilibrium;
        ++trailing;
      } else if (d < -t.descent_tolerance) {
        o.regime = LyapunovRegime::descending;
        ++out.descending_steps;
        trailing = 0;
      } else {
        o.regime = LyapunovRegime::marginal;
        ++out.marginal_steps;
        trailing = 0;
      }
    }
    out.observations.push_back(o);
  }

  // Oscillation: the energy reversing direction twice, each time by more
  // than the deadband on both sides of the turn.
  if (steps.size() >= 3) {
    std::size_t reversals = 0;
    for (std::size_t k = 1; k < steps.size(); ++k) {
      const double before = steps[k - 1];
      const double after = steps[k];
      if (std::fabs(before) > t.oscillation_deadband && std::fabs(after) > t.oscillation_deadband &&
          ((before > 0.0 && after < 0.0) || (before < 0.0 && after > 0.0))) {
        ++reversals;
      }
    }
    out.oscillating = reversals >= 2;
  }

  out.final_energy = out.observations.back().energy;
  // The plain comparison: under an infinite ceiling an infinite final energy
  // compares in here, but `energies_valid` still keeps such a trajectory
  // from being practically stable, as `assess` keeps such a bundle.
  out.final_in_set = out.final_energy <= ceiling;
  out.dwell_met = trailing >= t.dwell_samples;
  out.practically_stable = out.weights_valid && out.states_bounded && out.energies_valid &&
                           out.non_increasing && out.final_in_set && out.dwell_met &&
                           !out.oscillating && !out.limit_cycle;
  out.converged = out.practically_stable;

  if (!ratios.empty()) {
    double sum = 0.0;
    for (const double r : ratios) {
      sum += r;
    }
    out.mean_contraction = sum / static_cast<double>(ratios.size());
    out.max_contraction = *std::max_element(ratios.begin(), ratios.end());
  }

  if (out.limit_cycle) {
    out.messages.emplace_back("bundle hash entered a limit cycle");
  } else if (out.oscillating) {
    out.messages.emplace_back("Lyapunov energy oscillated");
  }
  if (!out.weights_valid) {
    out.messages.emplace_back("Lyapunov weights must be finite and positive");
  }
  if (!out.states_bounded) {
    out.messages.emplace_back("Lyapunov state escaped the bounded domain");
  }
  if (!out.energies_valid) {
    out.messages.emplace_back("Lyapunov energy is invalid");
  }
  if (!out.non_increasing) {
    out.messages.emplace_back("Lyapunov energy increased");
  }
  return out;
}

StabilityAssessment SteadinessJudgeV0::assess(const FiberBundle& bundle, QueryMode mode,
                                              const StabilityWeights& weights,
                                              const StabilityThresholds& thresholds) const {
  return LyapunovCritic().assess(bundle, mode, weights, thresholds, LyapunovWeights{},
                                 LyapunovTargets{});
}

const char* lyapunov_regime_name(LyapunovRegime regime) {
  switch (regime) {
    case LyapunovRegime::equilibrium:
      return "equilibrium";
    case LyapunovRegime::descending:
      return "descending";
    case LyapunovRegime::marginal:
      return "marginal";
    case LyapunovRegime::diverging:
      return "diverging";
    case LyapunovRegime::oscillating:
      return "oscillating";
    case LyapunovRegime::limit_cycle:
      return "limit_cycle";
    case LyapunovRegime::insufficient_history:
    default:
      return "insufficient_history";
  }
}

}  // namespace tessarin
