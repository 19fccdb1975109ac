// An independent check of the stability critic: a deliberately plain second
// implementation of the state, energy, bundle assessment and trajectory
// analysis, compared bit for bit with the library on many seeded random
// inputs. The inputs mix ordinary scores with the values where the rules
// switch (the fixed constants, the version-0 targets, 1e-12, 0 and 1), with
// out-of-range numbers, NaN and both infinities.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tessarin/steadiness_judge.h"

namespace tessarin {
namespace {

// fin compares magnitudes against kMax, which is false for NaN and for either infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// ---------------------------------------------------------------------------
// The second implementation. Coordinates and weights are handled as plain
// arrays indexed 0 to 10 in coordinate order.

using Eleven = std::array<double, 11>;

bool fin(double v) {
  return std::fabs(v) <= kMax;  // false for NaN and both infinities
}

// NaN fails both comparisons and so clamps to 1.0, the worst score. -0.0 is not below 0.0, so it
// comes back as -0.0, a difference that same() below detects.
double clamp_unit(double v) {
  if (v < 0.0) {
    return 0.0;
  }
  return v < 1.0 ? v : 1.0;
}

int mode_kind(QueryMode mode) {  // 0 factual, 2 theoretical, 1 anything else
  const int m = static_cast<int>(mode);
  return m == 0 || m == 2 ? m : 1;
}

// A NaN target is left as NaN rather than raised to the bound.
void at_least(double& target, double bound) {
  if (!std::isnan(target) && target < bound) {
    target = bound;
  }
}

void at_most(double& target, double bound) {
  // Like at_least, this leaves a NaN target as it is.
  if (!std::isnan(target) && target > bound) {
    target = bound;
  }
}

// Factual mode tightens every listed bound, for example raising provenance_min 0.5 to 0.85.
// Theoretical mode raises diversity and family support and caps provenance_min, so 0.9 becomes
// 0.6. Every mode gets a dwell of at least 1 and a history window of at least 3.
LyapunovTargets ref_targets(const LyapunovTargets& in, QueryMode mode) {
  LyapunovTargets t = in;
  if (mode_kind(mode) == 0) {
    at_least(t.temporal_validity_min, 0.95);
    at_least(t.provenance_min, 0.85);
    at_least(t.coherence_min, 0.7);
    at_least(t.relevance_min, 0.7);
    at_least(t.completeness_min, 0.85);
    at_most(t.contradiction_max, 0.1);
    at_most(t.incompleteness_max, 0.05);
    at_most(t.irrelevance_max, 0.05);
  } else if (mode_kind(mode) == 2) {
    at_least(t.route_diversity_min, 0.35);
    at_least(t.family_support_min, 0.5);
    at_most(t.provenance_min, 0.6);
  }
  t.dwell_samples = std::max<std::uint64_t>(t.dwell_samples, 1);
  t.history_window = std::max<std::uint64_t>(t.history_window, 3);
  return t;
}

// Eleven weights after the mode's additions, in coordinate order.
Eleven ref_lyapunov_weights(const LyapunovWeights& w, QueryMode mode) {
  Eleven v = {w.temporal_validity, w.route_diversity, w.family_support, w.provenance,
              w.contradiction,     w.pattern_lock,    w.incompleteness, w.coherence,
              w.relevance,         w.completeness,    w.irrelevance};
  // The additions go to the raw weights, so a NaN or negative weight stays invalid after them.
  // Factual adds to temporal validity, provenance, contradiction and completeness (0, 3, 4, 9),
  // and theoretical adds to route diversity and coherence (1, 7).
  if (mode_kind(mode) == 0) {
    v[0] += 0.04;
    v[3] += 0.06;
    v[4] += 0.06;
    v[9] += 0.04;
  } else if (mode_kind(mode) == 2) {
    v[1] += 0.04;
    v[7] += 0.03;
  }
  return v;
}

// The relative gap below the target, clamped to [0, 1]. For example, v 0.6 against t 0.75 gives
// 0.15 / 0.75 = 0.2, and any v at or above t clamps to 0. A non-finite input, or a target at or
// below 1e-12 (zero included), counts as the full gap 1.0.
double ref_shortfall(double v, double t) {
  if (fin(v) && fin(t) && t > 1e-12) {
    return clamp_unit((t - v) / t);
  }
  return 1.0;
}

double ref_excess(double v, double t) {
  if (!(fin(v) && fin(t))) {
    return 1.0;
  }
  if (v <= t) {
    return 0.0;
  }
  const double room = 1.0 - t > 1e-12 ? 1.0 - t : 1e-12;
  return clamp_unit((v - t) / room);
}

Eleven ref_coordinates(const StabilityAssessment& a, QueryMode mode,
                       const LyapunovTargets& targets) {
  // The mode-adjusted bounds are used here, so callers pass the raw targets.
  const LyapunovTargets t = ref_targets(targets, mode);
  // A non-finite measured contradiction is doubtful and stays the worst.
  const double c = (a.material_contradiction > 0.0 || !fin(a.material_contradiction))
                       ? a.material_contradiction
                       : a.contradiction_share;
  return {ref_shortfall(a.temporal_validity, t.temporal_validity_min),
          ref_shortfall(a.route_diversity, t.route_diversity_min),
          ref_shortfall(a.family_support, t.family_support_min),
          ref_shortfall(a.provenance, t.provenance_min),
          ref_excess(c, t.contradiction_max),
          ref_excess(a.pattern_lock, t.pattern_lock_max),
          ref_excess(a.incompleteness, t.incompleteness_max),
          ref_shortfall(a.coherence, t.coherence_min),
          ref_shortfall(a.relevance, t.relevance_min),
          ref_shortfall(a.chain_completeness, t.completeness_min),
          ref_excess(a.irrelevant_fraction, t.irrelevance_max)};
}

// The sum runs in index order with a separate multiply and add. Keeping that order is part of what
// makes the bitwise comparison meaningful.
double ref_norm_squared(const Eleven& x) {
  double s = 0.0;
  for (int i = 0; i < 11; ++i) {
    s = s + x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
  }
  return s;
}

Eleven as_eleven(const LyapunovState& s) {
  return {s.temporal_gap,
          s.route_gap,
          s.family_gap,
          s.provenance_gap,
          s.contradiction_excess,
          s.lock_excess,
          s.incompleteness_excess,
          s.coherence_gap,
          s.relevance_gap,
          s.completeness_gap,
          s.irrelevance_excess};
}

// Every weight must be finite and strictly positive, so a zero or -0.0 weight fails.
bool ref_weights_ok(const Eleven& w) {
  return std::all_of(w.begin(), w.end(), [](double v) { return fin(v) && v > 0.0; });
}

// Each coordinate may lie 1e-12 outside [0, 1] and the norm squared 1e-12 outside [0, 11]. The
// norm squared is checked as given and never recomputed from the coordinates.
bool ref_in_domain(const Eleven& x, double norm_squared) {
  for (const double c : x) {
    if (!fin(c) || c < -1e-12 || c > 1.000000000001) {
      return false;
    }
  }
  return fin(norm_squared) && norm_squared >= -1e-12 && norm_squared <= 11.000000000001;
}

double ref_energy(const Eleven& x, double norm_squared, QueryMode mode,
                  const LyapunovWeights& weights) {
  const Eleven w = ref_lyapunov_weights(weights, mode);
  if (!ref_weights_ok(w) || !ref_in_domain(x, norm_squared)) {
    return kInf;
  }
  double top = 0.0;
  double bottom = 0.0;
  // The numerator and the weight total are summed in two separate passes in index order.
  for (std::size_t i = 0; i < 11; ++i) {
    top += w[i] * (x[i] * x[i]);
  }
  for (std::size_t i = 0; i < 11; ++i) {
    bottom += w[i];
  }
  if (!fin(top) || !fin(bottom)) {
    return kInf;
  }
  // Valid weights already make bottom positive; the 1e-12 floor only bounds the division.
  double v = top / (bottom > 1e-12 ? bottom : 1e-12);
  if (!fin(v)) {
    return kInf;
  }
  if (x[4] > 0.0) {
    const double floor = 0.6 * x[4] + 0.35;
    v = floor > v ? floor : v;
  }
  if (x[10] > 0.0) {
    const double floor = 0.35 * x[10] + 0.15;
    v = floor > v ? floor : v;
  }
  if (x[7] > 0.5 || x[8] > 0.5) {
    v = 0.45 > v ? 0.45 : v;
  }
  return clamp_unit(v);
}

double ref_energy_of(const StabilityAssessment& a, QueryMode mode, const LyapunovWeights& w,
                     const LyapunovTargets& t) {
  const Eleven x = ref_coordinates(a, mode, t);
  return ref_energy(x, ref_norm_squared(x), mode, w);
}

// This plain re-derivation of the bundle assessment runs from path averages through pattern lock,
// a support score and threshold flags to the Lyapunov state and energy.
StabilityAssessment ref_assess(const FiberBundle& bundle, QueryMode mode,
                               const StabilityWeights& sw, const StabilityThresholds& th,
                               const LyapunovWeights& lw, const LyapunovTargets& lt) {
  StabilityAssessment r;
  // An empty bundle returns at once with fixed worst values and a single reason; energy and the
  // other scores keep their defaults.
  if (bundle.fibers.size() == 0) {
    r.incompleteness = 1.0;
    r.coherence = r.relevance = r.chain_completeness = r.family_support = 0.0;
    r.escape_required = r.abstain_required = true;
    r.reasons.push_back("no causal fibers were produced");
    return r;
  }
  // ok replaces a non-finite value with the given worst case, which is 0 for scores and 1 for
  // contradiction.
  const auto ok = [](double v, double worst) { return fin(v) ? v : worst; };
  std::uint64_t n = 0;
  double tv = 0.0, pv = 0.0, co = 0.0, re = 0.0, cm = 0.0;
  std::vector<double> wl;
  std::uint64_t unsourced = 0;
  std::uint64_t f = 0;
  double div = 0.0, share = 0.0;
  std::uint64_t total = 0, quarantined = 0;
  double fam = 0.0, con = 0.0;
  // total and quarantined count every fiber, and the two maxima take every fiber too, before
  // fibers without groups are skipped.
  for (const TargetFiber& fiber : bundle.fibers) {
    total += fiber.paths.size();
    quarantined += fiber.quarantined_paths;
    if (ok(fiber.family_independence, 0.0) > fam) {
      fam = ok(fiber.family_independence, 0.0);
    }
    if (ok(fiber.material_contradiction, 1.0) > con) {
      con = ok(fiber.material_contradiction, 1.0);
    }
    if (fiber.groups.empty()) {
      continue;
    }
    std::uint64_t sup = 0, opp = 0;
    // Each group is matched to the first path carrying its path_id, and groups naming no path are
    // ignored. Stance 0 counts as support only on a support-eligible path, and stance 1 counts as
    // opposition only on an opposition-eligible one; any other stance is ignored. Several groups
    // naming one path each count.
    for (const EvidenceCorrelationGroup& g : fiber.groups) {
      const FiberPath* hit = nullptr;
      for (const FiberPath& p : fiber.paths) {
        if (p.path_id == g.path_id) {
          hit = &p;
          break;
        }
      }
      if (hit == nullptr) {
        continue;
      }
      if (g.stance == 0 && hit->support_eligible) {
        sup++;
        n++;
        tv += ok(hit->temporal_validity, 0.0);
        pv += ok(hit->provenance, 0.0);
        co += ok(hit->coherence, 0.0);
        re += ok(hit->relevance, 0.0);
        cm += ok(hit->completeness, 0.0);
        wl.push_back(ok(hit->support_weight, 0.0));
        if (hit->evidence_families.empty()) {
          unsourced++;
        }
      } else if (g.stance == 1 && hit->opposition_eligible) {
        opp++;
      }
    }
    // Only fibers with some support count toward diversity and share. With 3 supporting and 1
    // opposing group the share is 1 / 4 = 0.25.
    if (sup > 0) {
      f++;
      div += ok(fiber.route_diversity, 0.0);
      share += static_cast<double>(opp) / static_cast<double>(sup + opp);
    }
  }
  // Here material_contradiction takes the raw maximum, without the clamp applied further down.
  if (n == 0) {
    r.coherence = r.relevance = r.chain_completeness = r.family_support = 0.0;
    r.irrelevant_fraction =
        total == 0 ? 0.0 : static_cast<double>(quarantined) / static_cast<double>(total);
    r.material_contradiction = con;
    r.incompleteness = 1.0;
    r.escape_required = r.abstain_required = true;
    r.reasons.push_back("no support-eligible evidence groups remain");
    return r;
  }
  const double nn = static_cast<double>(n);
  r.temporal_validity = clamp_unit(tv / nn);
  r.provenance = clamp_unit(pv / nn);
  r.coherence = clamp_unit(co / nn);
  r.relevance = clamp_unit(re / nn);
  r.chain_completeness = clamp_unit(cm / nn);
  r.route_diversity = clamp_unit(div / static_cast<double>(f));
  r.contradiction_share = clamp_unit(share / static_cast<double>(f));
  const double m = clamp_unit(fam);
  r.family_independence = m;
  r.family_support = m;
  r.material_contradiction = clamp_unit(con);
  // n > 0 means some fiber has a path, so total is at least 1 and the division is defined.
  const double q = static_cast<double>(quarantined) / static_cast<double>(total);
  r.irrelevant_fraction = q < 1.0 ? q : 1.0;
  // For example, with 1 of 4 supporting groups unsourced and completeness 0.9, this gives 0.25 +
  // 0.1 = 0.35, plus 0.2 more if the budget was hit.
  r.incompleteness = clamp_unit(static_cast<double>(unsourced) / nn + (1.0 - r.chain_completeness) +
                                (bundle.budget_bound ? 0.2 : 0.0));

  // Pattern lock.
  double sum = 0.0, top = wl[0], pos = 0.0;
  for (const double w : wl) {
    sum += w;
    if (w > top) {
      top = w;
    }
    pos += w > 0.0 ? w : 0.0;
  }
  // If no weights sum to a positive total, dominance takes its full 0.45.
  const double dominance = sum > 0.0 ? 0.45 * top / sum : 0.45;
  double evenness;
  // A single weight, or no positive weight, takes the full evenness penalty 0.35.
  if (pos <= 0.0 || wl.size() == 1) {
    evenness = 0.35;
  } else {
    double h = 0.0;
    for (const double w : wl) {
      if (w > 0.0) {
        const double p = w / pos;
        if (p > 0.0) {
          h -= p * std::log(p);
        }
      }
    }
    // The entropy covers only positive weights, but it is divided by the log of the count of all
    // weights.
    const double j = h / std::log(static_cast<double>(wl.size()));
    evenness = j < 0.0 ? 0.35 : (j > 1.0 ? 0.0 : 0.35 * (1.0 - j));
  }
  // A family independence of 0 takes the full 0.2 diversity term.
  const double diversity = m > 0.0 ? 0.2 * (1.0 - m / (m + 0.5)) : 0.2;
  r.pattern_lock = clamp_unit(dominance + evenness + diversity);

  // Support score.
  StabilityWeights w = sw;
  if (mode_kind(mode) == 0) {
    w.temporal_validity += 0.04;
    w.provenance += 0.06;
    w.contradiction += 0.06;
    w.completeness += 0.04;
  } else if (mode_kind(mode) == 2) {
    w.route_diversity += 0.04;
    w.coherence += 0.03;
  }
  // The family_support weight is applied to family_independence.
  const double pos_sum = w.temporal_validity + w.route_diversity + w.family_support + w.provenance +
                         w.coherence + w.relevance + w.completeness;
  const double positive =
      (w.temporal_validity * r.temporal_validity + w.route_diversity * r.route_diversity +
       w.family_support * r.family_independence + w.provenance * r.provenance +
       w.coherence * r.coherence + w.relevance * r.relevance +
       w.completeness * r.chain_completeness) /
      (pos_sum > 1e-12 ? pos_sum : 1e-12);
  const double pen_sum = w.contradiction + w.pattern_lock + w.incompleteness + w.irrelevance;
  const double penalty =
      (w.contradiction * r.material_contradiction + w.pattern_lock * r.pattern_lock +
       w.incompleteness * r.incompleteness + w.irrelevance * r.irrelevant_fraction) /
      (pen_sum > 1e-12 ? pen_sum : 1e-12);
  const double raw = 0.72 * positive + 0.28 * (1.0 - penalty);
  // A NaN raw score becomes 0 here; clamp_unit alone would have turned it into 1.
  r.support_score = fin(raw) ? clamp_unit(raw) : 0.0;

  r.contradiction_blocks = r.material_contradiction >= th.contradiction_block_min;
  // Besides the thresholds, admissibility always needs a provenance of at least 0.25.
  r.admissible = r.coherence >= th.coherence_min && r.relevance >= th.relevance_min &&
                 r.chain_completeness >= th.completeness_min && r.provenance >= 0.25 &&
                 !r.contradiction_blocks && r.irrelevant_fraction <= th.irrelevance_max;
  r.external_verification_required = true;

  // r already holds the averaged scores, so the state is built from the assessment itself, with
  // material_contradiction taking priority when positive.
  const Eleven x = ref_coordinates(r, mode, lt);
  const double ns = ref_norm_squared(x);
  r.state_norm = std::sqrt(ns);
  const double e = ref_energy(x, ns, mode, lw);
  r.lyapunov_energy = e;
  const double ceiling = ref_targets(lt, mode).energy_ceiling;

  // An infinite energy never earns stability, whatever the ceiling.
  r.practically_stable = e <= ceiling && e != std::numeric_limits<double>::infinity();
  r.resolution_earned =
      r.admissible && r.support_score >= th.resolution_support_min && r.practically_stable;
  r.escape_required = !r.admissible || r.support_score < th.escape_support_min ||
                      e > th.escape_energy_max || r.pattern_lock > 0.7 || r.incompleteness > 0.25 ||
                      r.irrelevant_fraction > 0.1;
  // A bundle with more than one fiber always asks for opposition.
  r.opposition_required = r.material_contradiction >= th.opposition_contradiction_min ||
                          r.contradiction_share > 0.0 || r.pattern_lock > 0.55 ||
                          bundle.fibers.size() > 1;
  r.abstain_required = r.support_score < th.abstain_support_min || e > th.abstain_energy_max ||
                       r.provenance < 0.25 || r.temporal_validity < 0.25 || r.coherence < 0.25 ||
                       r.relevance < 0.25;

  // Reasons are pushed in this fixed order, and the vectors are compared in order.
  const std::pair<bool, const char*> reasons[] = {
      {r.route_diversity < 0.25, "relevant independent route diversity is low"},
      {r.family_support < 0.5, "independent evidence-family support is weak"},
      {r.material_contradiction > 0.0, "material contradictory evidence is present"},
      {r.contradiction_blocks, "unresolved material contradiction blocks resolution"},
      {r.pattern_lock > 0.55, "the bundle shows premature pattern lock"},
      {r.incompleteness > 0.0, "the evidence chain is incomplete or under-sourced"},
      {r.irrelevant_fraction > 0.0, "irrelevant retrieval paths were quarantined"},
      {e > th.energy_reason_max, "Lyapunov energy remains outside the practical stability set"},
  };
  for (const auto& [holds, text] : reasons) {
    if (holds) {
      r.reasons.push_back(text);
    }
  }
  return r;
}

// The trajectory analysis classifies each sample by its energy change and then judges stability
// from the whole run.
LyapunovAnalysis ref_analyse(const std::vector<LyapunovSample>& samples, QueryMode mode,
                             const LyapunovWeights& weights, const LyapunovTargets& targets) {
  LyapunovAnalysis r;
  const Eleven w = ref_lyapunov_weights(weights, mode);
  const LyapunovTargets t = ref_targets(targets, mode);
  r.weights_valid = ref_weights_ok(w);
  // The shares are the smallest and largest weight over the sum of all eleven.
  if (r.weights_valid) {
    double s = 0.0;
    double lo = w[0];
    double hi = w[0];
    for (const double v : w) {
      s += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    r.min_weight_share = lo / s;
    r.max_weight_share = hi / s;
    r.positive_definite = true;
  }
  // With no samples only the weight fields and one message are set; every trajectory flag keeps
  // its default.
  if (samples.empty()) {
    r.messages.push_back("no Lyapunov samples were provided");
    return r;
  }
  r.states_bounded = true;
  r.energies_valid = r.weights_valid;
  r.non_increasing = r.increase_free = true;
  std::uint64_t trail = 0;
  std::map<std::uint64_t, std::uint64_t> first;
  std::vector<double> steps;
  std::vector<double> ratios;
  const double ceil = t.energy_ceiling;
  for (std::uint64_t i = 0; i < samples.size(); ++i) {
    LyapunovObservation o;
    o.index = i;
    o.bundle_hash = samples[i].bundle_hash;
    // ref_coordinates and ref_energy apply the mode adjustments themselves, so the raw targets and
    // weights are passed to them.
    const Eleven x = ref_coordinates(samples[i].assessment, mode, targets);
    o.state = {x[0], x[1], x[2], x[3], x[4],  x[5],
               x[6], x[7], x[8], x[9], x[10], ref_norm_squared(x)};
    o.energy = ref_energy(x, o.state.norm_squared, mode, weights);
    const double e = o.energy;
    // Each flag can only go from true to false, and once false it stays so.
    if (r.states_bounded && !ref_in_domain(x, o.state.norm_squared)) {
      r.states_bounded = false;
    }
    if (r.energies_valid && !(fin(e) && e >= -1e-12)) {
      r.energies_valid = false;
    }
    // Only the first index of each hash is kept. A, B, A is a cycle because 0 + 1 < 2. A, A is
    // not, but A, A, A is, because at index 2 the first A is two steps back.
    const auto it = first.find(o.bundle_hash);
    if (it != first.end() && it->second + 1 < i) {
      r.limit_cycle = true;
    } else if (it == first.end()) {
      first[o.bundle_hash] = i;
    }
    // The first sample has no step. It is an equilibrium if it is inside the ceiling, otherwise
    // its history is insufficient, and the dwell run starts at 1 or 0 to match.
    if (i == 0) {
      r.initial_energy = e;
      o.regime = e <= ceil ? LyapunovRegime::equilibrium : LyapunovRegime::insufficient_history;
      trail = e <= ceil ? trail + 1 : 0;
    } else {
      const LyapunovObservation p = r.observations[i - 1];
      const double d = e - p.energy;
      o.delta = d;
      // The previous energy is floored at 1e-12, so a zero previous energy still divides.
      o.relative_delta = d / std::max(p.energy, 1e-12);
      o.descent_met = d <= -t.decrease_rate * p.state.norm_squared;
      steps.push_back(d);
      // Contraction ratios come only from steps that start outside the set at a positive, finite
      // energy and end at a finite one.
      if (p.energy > 1e-12 && p.energy > ceil && fin(p.energy) && fin(e)) {
        ratios.push_back(e / p.energy);
      }
      // An increase beyond tolerance outranks being in the set, which outranks a descent beyond
      // tolerance; anything else is marginal. Tolerances compare strictly and the ceiling
      // inclusively. A diverging step that ends inside the set still extends the dwell run.
      if (d > t.increase_tolerance) {
        o.regime = LyapunovRegime::diverging;
        r.increasing_steps++;
        r.max_increase = std::max(r.max_increase, d);
        r.non_increasing = r.increase_free = false;
        trail = e <= ceil ? trail + 1 : 0;
      } else if (e <= ceil) {
        o.regime = LyapunovRegime::equilibrium;
        trail++;
      } else if (d < -t.descent_tolerance) {
        o.regime = LyapunovRegime::descending;
        r.descending_steps++;
        trail = 0;
      } else {
        o.regime = LyapunovRegime::marginal;
        r.marginal_steps++;
        trail = 0;
      }
    }
    r.observations.push_back(o);
  }
  // At least three steps are needed. A flip needs two adjacent steps of opposite sign, both
  // strictly beyond the deadband. Steps +0.1, -0.1, +0.1 with deadband 0.05 give two flips, which
  // is oscillating.
  if (steps.size() >= 3) {
    int flips = 0;
    for (std::size_t k = 1; k < steps.size(); ++k) {
      const double a = steps[k - 1];
      const double b = steps[k];
      const bool big =
          std::fabs(a) > t.oscillation_deadband && std::fabs(b) > t.oscillation_deadband;
      const bool opposite = (a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0);
      if (big && opposite) {
        flips++;
      }
    }
    r.oscillating = flips >= 2;
  }
  // observations is non-empty here because samples was.
  r.final_energy = r.observations.back().energy;
  r.final_in_set = r.final_energy <= ceil;
  // trail is the length of the final unbroken run of in-set samples.
  r.dwell_met = trail >= t.dwell_samples;
  r.practically_stable = r.weights_valid && r.states_bounded && r.energies_valid &&
                         r.non_increasing && r.final_in_set && r.dwell_met && !r.oscillating &&
                         !r.limit_cycle;
  r.converged = r.practically_stable;
  // Without any qualifying ratio both contraction fields keep their defaults.
  if (!ratios.empty()) {
    double s = 0.0;
    double hi = ratios[0];
    for (const double v : ratios) {
      s += v;
      hi = v > hi ? v : hi;
    }
    r.mean_contraction = s / static_cast<double>(ratios.size());
    r.max_contraction = hi;
  }
  // A limit cycle replaces the oscillation message; the other messages follow in fixed order.
  if (r.limit_cycle) {
    r.messages.push_back("bundle hash entered a limit cycle");
  } else if (r.oscillating) {
    r.messages.push_back("Lyapunov energy oscillated");
  }
  if (!r.weights_valid) {
    r.messages.push_back("Lyapunov weights must be finite and positive");
  }
  if (!r.states_bounded) {
    r.messages.push_back("Lyapunov state escaped the bounded domain");
  }
  if (!r.energies_valid) {
    r.messages.push_back("Lyapunov energy is invalid");
  }
  if (!r.non_increasing) {
    r.messages.push_back("Lyapunov energy increased");
  }
  return r;
}

// ---------------------------------------------------------------------------
// Bitwise comparison: two doubles agree when their bits agree, except that
// any two NaNs agree.

bool same(double a, double b) {
  // Any NaN payload matches any other NaN. Otherwise bits must match, so +0.0 and -0.0 differ.
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b);
  }
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The tag and both values are streamed so that a failing seed can be replayed.
#define EXPECT_SAME(a, b, tag) \
  EXPECT_TRUE(same(a, b)) << tag << ": " << #a << " " << (a) << " vs " << (b)

void expect_same_state(const LyapunovState& got, const LyapunovState& want,
                       const std::string& tag) {
  const Eleven g = as_eleven(got);
  const Eleven w = as_eleven(want);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_SAME(g[i], w[i], tag + " coordinate " + std::to_string(i));
    // Beyond matching the reference, no coordinate may be NaN.
    EXPECT_FALSE(std::isnan(g[i])) << tag;
  }
  EXPECT_SAME(got.norm_squared, want.norm_squared, tag);
}

void expect_same_assessment(const StabilityAssessment& g, const StabilityAssessment& w,
                            const std::string& tag) {
  EXPECT_SAME(g.temporal_validity, w.temporal_validity, tag);
  EXPECT_SAME(g.route_diversity, w.route_diversity, tag);
  EXPECT_SAME(g.family_independence, w.family_independence, tag);
  EXPECT_SAME(g.provenance, w.provenance, tag);
  EXPECT_SAME(g.contradiction_share, w.contradiction_share, tag);
  EXPECT_SAME(g.pattern_lock, w.pattern_lock, tag);
  EXPECT_SAME(g.incompleteness, w.incompleteness, tag);
  EXPECT_SAME(g.coherence, w.coherence, tag);
  EXPECT_SAME(g.relevance, w.relevance, tag);
  EXPECT_SAME(g.chain_completeness, w.chain_completeness, tag);
  EXPECT_SAME(g.family_support, w.family_support, tag);
  EXPECT_SAME(g.irrelevant_fraction, w.irrelevant_fraction, tag);
  EXPECT_SAME(g.material_contradiction, w.material_contradiction, tag);
  EXPECT_SAME(g.support_score, w.support_score, tag);
  EXPECT_SAME(g.lyapunov_energy, w.lyapunov_energy, tag);
  EXPECT_SAME(g.state_norm, w.state_norm, tag);
  EXPECT_EQ(g.practically_stable, w.practically_stable) << tag;
  EXPECT_EQ(g.admissible, w.admissible) << tag;
  EXPECT_EQ(g.contradiction_blocks, w.contradiction_blocks) << tag;
  EXPECT_EQ(g.external_verification_required, w.external_verification_required) << tag;
  EXPECT_EQ(g.resolution_earned, w.resolution_earned) << tag;
  EXPECT_EQ(g.escape_required, w.escape_required) << tag;
  EXPECT_EQ(g.opposition_required, w.opposition_required) << tag;
  EXPECT_EQ(g.abstain_required, w.abstain_required) << tag;
  EXPECT_EQ(g.reasons, w.reasons) << tag;
}

void expect_same_analysis(const LyapunovAnalysis& g, const LyapunovAnalysis& w,
                          const std::string& tag) {
  // With unequal lengths the per-observation loop is skipped; ASSERT returns from this helper
  // only.
  ASSERT_EQ(g.observations.size(), w.observations.size()) << tag;
  for (std::size_t i = 0; i < g.observations.size(); ++i) {
    const LyapunovObservation& a = g.observations[i];
    const LyapunovObservation& b = w.observations[i];
    const std::string at = tag + " observation " + std::to_string(i);
    EXPECT_EQ(a.index, b.index) << at;
    EXPECT_EQ(a.bundle_hash, b.bundle_hash) << at;
    expect_same_state(a.state, b.state, at);
    EXPECT_SAME(a.energy, b.energy, at);
    EXPECT_SAME(a.delta, b.delta, at);
    EXPECT_SAME(a.relative_delta, b.relative_delta, at);
    EXPECT_EQ(a.descent_met, b.descent_met) << at;
    EXPECT_EQ(a.regime, b.regime) << at;
  }
  EXPECT_EQ(g.weights_valid, w.weights_valid) << tag;
  EXPECT_EQ(g.states_bounded, w.states_bounded) << tag;
  EXPECT_EQ(g.energies_valid, w.energies_valid) << tag;
  EXPECT_EQ(g.positive_definite, w.positive_definite) << tag;
  EXPECT_EQ(g.non_increasing, w.non_increasing) << tag;
  EXPECT_EQ(g.increase_free, w.increase_free) << tag;
  EXPECT_EQ(g.final_in_set, w.final_in_set) << tag;
  EXPECT_EQ(g.dwell_met, w.dwell_met) << tag;
  EXPECT_EQ(g.practically_stable, w.practically_stable) << tag;
  EXPECT_EQ(g.converged, w.converged) << tag;
  EXPECT_EQ(g.oscillating, w.oscillating) << tag;
  EXPECT_EQ(g.limit_cycle, w.limit_cycle) << tag;
  EXPECT_SAME(g.initial_energy, w.initial_energy, tag);
  EXPECT_SAME(g.final_energy, w.final_energy, tag);
  EXPECT_SAME(g.min_weight_share, w.min_weight_share, tag);
  EXPECT_SAME(g.max_weight_share, w.max_weight_share, tag);
  EXPECT_SAME(g.mean_contraction, w.mean_contraction, tag);
  EXPECT_SAME(g.max_contraction, w.max_contraction, tag);
  EXPECT_SAME(g.max_increase, w.max_increase, tag);
  EXPECT_EQ(g.descending_steps, w.descending_steps) << tag;
  EXPECT_EQ(g.marginal_steps, w.marginal_steps) << tag;
  EXPECT_EQ(g.increasing_steps, w.increasing_steps) << tag;
  EXPECT_EQ(g.messages, w.messages) << tag;
}

// ---------------------------------------------------------------------------
// Random inputs.

class Draw {
 public:
  // The engine's sequence is fixed by its seed. The distributions that map it to values are not
  // fixed by the standard, so a seed may yield other inputs under another standard library.
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  bool chance(double p) { return unit() < p; }
  std::uint64_t below(std::uint64_t n) {
    // n must be at least 1, since n - 1 would wrap at 0; every caller checks that its range is
    // non-empty.
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  template <typename T>
  T pick(const std::vector<T>& values) {
    return values[below(values.size())];
  }

  // The values where the rules switch, and the hostile ones.
  double special() {
    // The list mixes the constants the rules compare against with out-of-range, subnormal,
    // signed-zero and non-finite values.
    static const std::vector<double> kSpecial = {
        0.0,   1.0,   -1.0,  0.5,  1e-12, 1e-13, 2e-12, 0.25,  0.55,           0.7,    0.1,
        0.15,  0.9,   0.75,  0.6,  0.08,  0.2,   0.35,  0.45,  0.95,           0.85,   0.05,
        1.5,   2.0,   1e308, kMax, -kMax, kNaN,  kInf,  -kInf, 1.000000000001, -1e-12, 5e-324,
        0.005, 0.002, 0.02,  -0.0};
    return pick(kSpecial);
  }

  // A score: mostly in [0, 1], sometimes special, sometimes out of range.
  double score() {
    // 60 percent plain unit scores, 25 percent special values, and 15 percent spread over [-0.5,
    // 1.5).
    const double r = unit();
    if (r < 0.6) {
      return unit();
    }
    if (r < 0.85) {
      return special();
    }
    return unit() * 2.0 - 0.5;
  }

  // A score from a small grid, so that means land exactly on thresholds.
  double grid() { return pick(std::vector<double>{0.0, 0.25, 0.5, 0.6, 0.75, 0.9, 1.0, 0.1}); }

  double positive_weight() { return chance(0.9) ? 0.01 + unit() : special(); }

  // Half the time the defaults are kept. Otherwise each weight is drawn fresh from [0.01, 1.01),
  // and in the top 15 percent of draws each weight has a 20 percent chance of a special value.
  LyapunovWeights lyapunov_weights() {
    LyapunovWeights w;
    const double r = unit();
    if (r < 0.5) {
      return w;
    }
    for (double* v : {&w.temporal_validity, &w.route_diversity, &w.family_support, &w.provenance,
                      &w.contradiction, &w.pattern_lock, &w.incompleteness, &w.coherence,
                      &w.relevance, &w.completeness, &w.irrelevance}) {
      *v = r < 0.85 ? 0.01 + unit() : (chance(0.2) ? special() : 0.01 + unit());
    }
    return w;
  }

  StabilityWeights stability_weights() {
    StabilityWeights w;
    // In about 15 percent of draws some weights become special. Any weight is zero with 10 percent
    // chance, which tests the 1e-12 floor on weight sums.
    const bool hostile = chance(0.15);
    for (double* v : {&w.temporal_validity, &w.route_diversity, &w.family_support, &w.provenance,
                      &w.contradiction, &w.pattern_lock, &w.incompleteness, &w.coherence,
                      &w.relevance, &w.completeness, &w.irrelevance}) {
      *v = hostile && chance(0.3) ? special() : (chance(0.1) ? 0.0 : unit());
    }
    return w;
  }

  LyapunovTargets targets() {
    LyapunovTargets t;
    if (chance(0.5)) {
      return t;
    }
    for (double* v :
         {&t.temporal_validity_min, &t.route_diversity_min, &t.family_support_min,
          &t.provenance_min, &t.contradiction_max, &t.pattern_lock_max, &t.incompleteness_max,
          &t.coherence_min, &t.relevance_min, &t.completeness_min, &t.irrelevance_max,
          &t.energy_ceiling, &t.descent_tolerance, &t.increase_tolerance, &t.oscillation_deadband,
          &t.decrease_rate}) {
      if (chance(0.3)) {
        *v = chance(0.7) ? unit() : special();
      }
    }
    // A dwell of 0 and windows of 0 to 2 fall below the minimums ref_targets enforces.
    t.dwell_samples = below(4);
    t.history_window = below(6);
    return t;
  }

  // Healthy-looking thresholds in [0, 0.6] most of the time, the grid or
  // hostile values otherwise.
  StabilityThresholds thresholds(bool on_grid) {
    StabilityThresholds t;
    for (double* v :
         {&t.resolution_support_min, &t.escape_support_min, &t.opposition_contradiction_min,
          &t.abstain_support_min, &t.energy_reason_max, &t.escape_energy_max, &t.abstain_energy_max,
          &t.coherence_min, &t.relevance_min, &t.completeness_min, &t.contradiction_block_min,
          &t.irrelevance_max}) {
      *v = on_grid ? grid() : (chance(0.9) ? 0.6 * unit() : special());
    }
    return t;
  }

  // Values 1, 3 and 200 all fall into mode_kind's middle case.
  QueryMode mode() { return static_cast<QueryMode>(pick(std::vector<int>{0, 1, 2, 3, 200})); }

  FiberBundle bundle() {
    FiberBundle b;
    // Healthy bundles reach the branches that only good evidence reaches:
    // admissibility, earned resolution, no escape.
    const bool healthy = chance(0.3);
    // On-grid bundles usually share one value across every path, so the averages equal that value
    // exactly.
    const bool on_grid = !healthy && chance(0.4);
    const double shared = grid();
    const auto quality = [&]() {
      if (healthy) {
        return chance(0.9) ? 0.7 + 0.3 * unit() : score();
      }
      return on_grid ? (chance(0.8) ? shared : grid()) : score();
    };
    // About 8 percent of bundles have no fibers, which exercises the early return.
    const std::uint64_t fibers = chance(0.08) ? 0 : 1 + below(3);
    for (std::uint64_t i = 0; i < fibers; ++i) {
      TargetFiber f;
      f.target_node = static_cast<NodeId>(i + 1);
      const std::uint64_t paths = healthy ? 2 + below(4) : below(5);
      for (std::uint64_t j = 0; j < paths; ++j) {
        FiberPath p;
        // Healthy paths get distinct ids. Others draw ids from 0 to 4, so repeated ids and groups
        // naming no path both occur.
        p.path_id = healthy ? j : below(5);
        p.support_weight = chance(0.3) ? 1.0 : (healthy ? 0.5 + unit() : score());
        p.temporal_validity = quality();
        p.provenance = quality();
        p.coherence = quality();
        p.relevance = quality();
        p.completeness = quality();
        if (chance(healthy ? 0.95 : 0.7)) {
          p.evidence_families = {"family"};
        }
        p.support_eligible = chance(healthy ? 0.95 : 0.85);
        p.opposition_eligible = chance(0.5);
        f.paths.push_back(p);
      }
      // Every healthy path gets a supporting group, so support is never empty for them.
      if (healthy) {
        for (const FiberPath& p : f.paths) {
          f.groups.push_back({.stance = 0, .path_id = p.path_id});
        }
      }
      const std::uint64_t groups = healthy ? below(2) : below(6);
      for (std::uint64_t j = 0; j < groups; ++j) {
        const bool on_path = !f.paths.empty() && chance(0.7);
        // Stance 2 is never counted by the assessment. Off-path ids up to 5 may match a path or
        // none.
        f.groups.push_back(
            {.stance = static_cast<std::uint8_t>(pick(std::vector<int>{0, 0, 0, 1, 1, 2})),
             .path_id = on_path ? f.paths[below(f.paths.size())].path_id : below(6)});
      }
      // The quarantined count is drawn apart from the path count, so it can exceed it.
      f.quarantined_paths = chance(healthy ? 0.9 : 0.7) ? 0 : below(4);
      f.route_diversity = healthy ? 0.2 + 0.8 * unit() : (on_grid ? grid() : score());
      f.family_independence = healthy ? 0.4 + 0.6 * unit() : (on_grid ? grid() : score());
      f.material_contradiction = chance(healthy ? 0.8 : 0.5) ? 0.0 : score();
      b.fibers.push_back(f);
    }
    b.budget_bound = chance(healthy ? 0.1 : 0.3);
    return b;
  }

  // An assessment near the version-0 targets, so that energies land in and
  // around the practical stability set.
  StabilityAssessment assessment() {
    // These base values sit near the version-0 targets. Each field has a 30 percent chance of
    // being lowered by up to 0.4, possibly below zero, and a 10 percent chance of being replaced
    // by a random score.
    StabilityAssessment a;
    a.temporal_validity = 0.9;
    a.route_diversity = 0.25;
    a.family_support = 0.5;
    a.provenance = 0.75;
    a.coherence = 0.6;
    a.relevance = 0.6;
    a.chain_completeness = 0.75;
    a.material_contradiction = 0.0;
    a.contradiction_share = 0.1;
    a.pattern_lock = 0.3;
    a.incompleteness = 0.05;
    a.irrelevant_fraction = 0.05;
    for (double* v :
         {&a.temporal_validity, &a.route_diversity, &a.family_support, &a.provenance, &a.coherence,
          &a.relevance, &a.chain_completeness, &a.material_contradiction, &a.contradiction_share,
          &a.pattern_lock, &a.incompleteness, &a.irrelevant_fraction}) {
      const double r = unit();
      if (r < 0.3) {
        *v -= 0.4 * unit();
      } else if (r < 0.4) {
        *v = score();
      }
    }
    return a;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(LyapunovCriticCheck, StateAndEnergyAgreeOnRandomInputs) {
  const LyapunovCritic critic;
  for (std::uint64_t seed = 1; seed <= 20000; ++seed) {
    Draw d(seed);
    // Half of the runs start from a default assessment. Either way, about half of them then get
    // random fields overwritten.
    StabilityAssessment a = d.chance(0.5) ? d.assessment() : StabilityAssessment{};
    if (d.chance(0.5)) {
      for (double* v :
           {&a.temporal_validity, &a.route_diversity, &a.family_support, &a.provenance,
            &a.coherence, &a.relevance, &a.chain_completeness, &a.material_contradiction,
            &a.contradiction_share, &a.pattern_lock, &a.incompleteness, &a.irrelevant_fraction}) {
        if (d.chance(0.3)) {
          *v = d.score();
        }
      }
    }
    const QueryMode mode = d.mode();
    const LyapunovTargets targets = d.targets();
    const LyapunovWeights weights = d.lyapunov_weights();
    const std::string tag = "seed " + std::to_string(seed);

    // The state is checked first. Energy is then computed from the library's own state and
    // compared with the reference run of the whole chain.
    const LyapunovState x = critic.state(a, mode, targets);
    const Eleven want = ref_coordinates(a, mode, targets);
    LyapunovState want_state{want[0], want[1], want[2], want[3], want[4],  want[5],
                             want[6], want[7], want[8], want[9], want[10], ref_norm_squared(want)};
    expect_same_state(x, want_state, tag);
    const double e = critic.energy(x, mode, weights);
    EXPECT_SAME(e, ref_energy_of(a, mode, weights, targets), tag);
    // Energy is always either infinity or inside [0, 1].
    EXPECT_TRUE(e == kInf || (e >= 0.0 && e <= 1.0)) << tag << ": " << e;

    // Arbitrary states, inside and outside the bounded domain.
    LyapunovState raw;
    double* coords[] = {&raw.temporal_gap,
                        &raw.route_gap,
                        &raw.family_gap,
                        &raw.provenance_gap,
                        &raw.contradiction_excess,
                        &raw.lock_excess,
                        &raw.incompleteness_excess,
                        &raw.coherence_gap,
                        &raw.relevance_gap,
                        &raw.completeness_gap,
                        &raw.irrelevance_excess};
    for (double* c : coords) {
      *c = d.chance(0.9) ? d.unit() : d.special();
    }
    // One state in five gets a norm squared unrelated to its coordinates, so that the domain check
    // on the norm is exercised apart from the coordinate checks.
    raw.norm_squared = d.chance(0.8) ? ref_norm_squared(as_eleven(raw)) : d.special() * 11.0;
    const double raw_energy = critic.energy(raw, mode, weights);
    EXPECT_SAME(raw_energy, ref_energy(as_eleven(raw), raw.norm_squared, mode, weights), tag);
    EXPECT_TRUE(raw_energy == kInf || (raw_energy >= 0.0 && raw_energy <= 1.0)) << tag;
  }
}

TEST(LyapunovCriticCheck, AssessmentAgreesOnRandomBundles) {
  const LyapunovCritic critic;
  const SteadinessJudgeV0 judge;
  for (std::uint64_t seed = 1; seed <= 20000; ++seed) {
    // Multiplying the seed keeps these sequences apart from the first test's.
    Draw d(seed * 7919);
    const FiberBundle bundle = d.bundle();
    const QueryMode mode = d.mode();
    const StabilityWeights weights = d.stability_weights();
    const StabilityThresholds thresholds = d.thresholds(d.chance(0.4));
    const LyapunovWeights lyapunov_weights = d.lyapunov_weights();
    const LyapunovTargets targets = d.targets();
    const std::string tag = "seed " + std::to_string(seed);
    const StabilityAssessment got =
        critic.assess(bundle, mode, weights, thresholds, lyapunov_weights, targets);
    expect_same_assessment(
        got, ref_assess(bundle, mode, weights, thresholds, lyapunov_weights, targets), tag);
    for (const double v : {got.temporal_validity, got.route_diversity, got.provenance,
                           got.coherence, got.relevance, got.chain_completeness, got.pattern_lock,
                           got.support_score, got.incompleteness, got.contradiction_share}) {
      EXPECT_TRUE(v >= 0.0 && v <= 1.0) << tag << ": " << v;
    }
    // The version-0 judge must equal the reference run with default Lyapunov weights and targets.
    expect_same_assessment(judge.assess(bundle, mode, weights, thresholds),
                           ref_assess(bundle, mode, weights, thresholds, {}, {}), tag + " v0");
    if (HasFailure()) {
      // Stopping at the first failing seed keeps the report short.
      return;  // one seed's report is enough to debug
    }
  }
}

TEST(LyapunovCriticCheck, AnalysisAgreesOnRandomTrajectories) {
  const LyapunovCritic critic;
  for (std::uint64_t seed = 1; seed <= 10000; ++seed) {
    Draw d(seed * 104729);
    // A few assessments reused along the trajectory give flat steps,
    // returns to earlier states and oscillations.
    std::vector<StabilityAssessment> pool;
    // A small pool of 1 to 4 assessments lets samples repeat. The hash is the pool index 70
    // percent of the time, so equal hashes usually mean equal states, which lets limit cycles
    // arise.
    const std::uint64_t kinds = 1 + d.below(4);
    for (std::uint64_t k = 0; k < kinds; ++k) {
      pool.push_back(d.assessment());
    }
    std::vector<LyapunovSample> samples;
    // Lengths of 0 to 8 include the empty trajectory and ones too short to oscillate.
    const std::uint64_t length = d.below(9);
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::uint64_t k = d.below(pool.size());
      samples.push_back({.bundle_hash = d.chance(0.7) ? k : d.below(1000), .assessment = pool[k]});
    }
    const QueryMode mode = d.mode();
    const LyapunovWeights weights = d.lyapunov_weights();
    const LyapunovTargets targets = d.targets();
    const std::string tag = "seed " + std::to_string(seed);
    const LyapunovAnalysis want = ref_analyse(samples, mode, weights, targets);
    expect_same_analysis(critic.analyse(samples, mode, weights, targets), want, tag);

    // Again with one tolerance set to exactly a step or energy of this very
    // trajectory, where "beyond" and "at or beyond" part ways.
    if (want.observations.size() >= 2) {
      // An observation from index 1 on is picked, because only those carry a step.
      const LyapunovObservation& o = want.observations[1 + d.below(want.observations.size() - 1)];
      LyapunovTargets edge = targets;
      switch (d.below(4)) {
        case 0:
          // Each case sets one tolerance to exactly this step or energy, where strict and
          // non-strict comparisons give different answers.
          edge.oscillation_deadband = std::fabs(o.delta);
          break;
        case 1:
          edge.increase_tolerance = o.delta;
          break;
        case 2:
          edge.descent_tolerance = -o.delta;
          break;
        default:
          edge.energy_ceiling = o.energy;
          break;
      }
      expect_same_analysis(critic.analyse(samples, mode, weights, edge),
                           ref_analyse(samples, mode, weights, edge), tag + " at a boundary");
    }
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace tessarin
