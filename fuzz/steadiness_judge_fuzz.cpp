// Fuzz target: LyapunovCritic::assess on a fiber bundle, or
// LyapunovCritic::analyse on a trajectory, built from arbitrary bytes.
//
// Input: a byte whose bit 0 picks analyse over assess, then the records. Every
// double is read by `Input::real`: a tag byte selects a special value (0, 1,
// -0, NaN, infinities, the smallest subnormal, the largest and the lowest
// finite value, ...), a fraction byte / 255, or eight raw bytes of the bit
// pattern. Weight and target records are either the caller's defaults or
// read in full, so that short inputs still reach the bundle.
//
// Whatever the numbers, energies lie in [0, 1] or are +infinity (never NaN),
// state coordinates lie in [0, 1], and assessment scores stay finite.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tessarin/reasoning.h"
#include "tessarin/steadiness_judge.h"

namespace {

using tessarin::fuzz::Input;
using tessarin::fuzz::kInfinity;
using tessarin::fuzz::require;

// Casts a small count straight to the enumeration, so assess and analyse also meet a mode value
// that no enumerator names.
tessarin::QueryMode read_mode(Input& in) {
  // 3 stands for every value outside the enumeration.
  return static_cast<tessarin::QueryMode>(in.count(3));
}

// Keeps every Lyapunov weight at its default unless a flag byte asks for all eleven to be read
// from the input, so a short input still reaches the bundle with usable weights.
tessarin::LyapunovWeights read_lyapunov_weights(Input& in) {
  tessarin::LyapunovWeights w;
  if (in.flag()) {
    // The pointer list fixes the order in which input numbers land; a new weight field has to be
    // added here and in surely_invalid, or the invalid-weight check will not see it.
    for (double* value : {&w.temporal_validity, &w.route_diversity, &w.family_support,
                          &w.provenance, &w.contradiction, &w.pattern_lock, &w.incompleteness,
                          &w.coherence, &w.relevance, &w.completeness, &w.irrelevance}) {
      *value = in.real();
    }
  }
  return w;
}

// Uses the same all-or-nothing scheme for targets: sixteen thresholds and tolerances are read as
// reals, then the two integer settings.
tessarin::LyapunovTargets read_targets(Input& in) {
  tessarin::LyapunovTargets t;
  if (in.flag()) {
    for (double* value :
         {&t.temporal_validity_min, &t.route_diversity_min, &t.family_support_min,
          &t.provenance_min, &t.contradiction_max, &t.pattern_lock_max, &t.incompleteness_max,
          &t.coherence_min, &t.relevance_min, &t.completeness_min, &t.irrelevance_max,
          &t.energy_ceiling, &t.descent_tolerance, &t.increase_tolerance, &t.oscillation_deadband,
          &t.decrease_rate}) {
      *value = in.real();
    }
    // A second flag chooses a raw 64-bit dwell count, which reaches the extremes of the type, or
    // else a small count.
    t.dwell_samples = in.flag() ? in.u64() : in.count(4);
    t.history_window = in.count(6);
  }
  return t;
}

// Invalid weights must give an infinite energy whatever the mode adds: the
// mode adds at most 0.06 to a weight, so a weight below -0.1 stays invalid.
bool surely_invalid(const tessarin::LyapunovWeights& w) {
  // Checks the same eleven weights that read_lyapunov_weights fills; NaN and both infinities count
  // as invalid because isfinite rejects them.
  for (const double value : {w.temporal_validity, w.route_diversity, w.family_support, w.provenance,
                             w.contradiction, w.pattern_lock, w.incompleteness, w.coherence,
                             w.relevance, w.completeness, w.irrelevance}) {
    // For example, a weight read as -0.2 is still -0.14 after the largest mode addition of 0.06,
    // so it counts. A weight of -0.05 could become 0.01, so it does not.
    if (!std::isfinite(value) || value < -0.1) {
      return true;
    }
  }
  return false;
}

// Both ends are inclusive; NaN fails both comparisons, so check_state and check_energy reject it.
bool in_unit(double value) {
  return value >= 0.0 && value <= 1.0;
}

void check_energy(double energy) {
  // Tested before the range, so a NaN energy is reported under this message and not the range one.
  require(!std::isnan(energy), "an energy is never NaN");
  require(in_unit(energy) || energy == kInfinity, "an energy lies in [0, 1] or is +infinity");
}

void check_state(const tessarin::LyapunovState& x) {
  for (const double c :
       {x.temporal_gap, x.route_gap, x.family_gap, x.provenance_gap, x.contradiction_excess,
        x.lock_excess, x.incompleteness_excess, x.coherence_gap, x.relevance_gap,
        x.completeness_gap, x.irrelevance_excess}) {
    require(in_unit(c), "a state coordinate lies in [0, 1]");
  }
  // Eleven coordinates, each in [0, 1], bound the sum of their squares by 11.
  require(x.norm_squared >= 0.0 && x.norm_squared <= 11.0, "a squared norm lies in [0, 11]");
}

// Fills thirteen assessment fields from the input and leaves support_score, the energy, the norm
// and the reasons at their defaults; feeds analyse and state with numbers no real assessment would
// carry.
tessarin::StabilityAssessment read_assessment(Input& in) {
  tessarin::StabilityAssessment a;
  for (double* value : {&a.temporal_validity, &a.route_diversity, &a.family_independence,
                        &a.provenance, &a.contradiction_share, &a.pattern_lock, &a.incompleteness,
                        &a.coherence, &a.relevance, &a.chain_completeness, &a.family_support,
                        &a.irrelevant_fraction, &a.material_contradiction}) {
    *value = in.real();
  }
  return a;
}

// Builds the four settings objects and a bundle of a few fibers, then calls assess once. It checks
// the result's bounds, then the state and energy recomputed from that result.
void fuzz_assess(Input& in) {
  const tessarin::QueryMode mode = read_mode(in);
  // Each weight defaults to 0.1 and is replaced only when the next flag asks for input-read
  // weights.
  tessarin::StabilityWeights weights{.temporal_validity = 0.1,
                                     .route_diversity = 0.1,
                                     .family_support = 0.1,
                                     .provenance = 0.1,
                                     .contradiction = 0.1,
                                     .pattern_lock = 0.1,
                                     .incompleteness = 0.1,
                                     .coherence = 0.1,
                                     .relevance = 0.1,
                                     .completeness = 0.1,
                                     .irrelevance = 0.1};
  if (in.flag()) {
    for (double* value : {&weights.temporal_validity, &weights.route_diversity,
                          &weights.family_support, &weights.provenance, &weights.contradiction,
                          &weights.pattern_lock, &weights.incompleteness, &weights.coherence,
                          &weights.relevance, &weights.completeness, &weights.irrelevance}) {
      *value = in.real();
    }
  }
  // These default thresholds are kept when the next flag is clear, which leaves the input's bytes
  // for the bundle.
  tessarin::StabilityThresholds thresholds{.resolution_support_min = 0.7,
                                           .escape_support_min = 0.5,
                                           .opposition_contradiction_min = 0.3,
                                           .abstain_support_min = 0.2,
                                           .energy_reason_max = 0.08,
                                           .escape_energy_max = 0.3,
                                           .abstain_energy_max = 0.8,
                                           .coherence_min = 0.6,
                                           .relevance_min = 0.6,
                                           .completeness_min = 0.75,
                                           .contradiction_block_min = 0.5,
                                           .irrelevance_max = 0.1};
  if (in.flag()) {
    for (double* value : {&thresholds.resolution_support_min, &thresholds.escape_support_min,
                          &thresholds.opposition_contradiction_min, &thresholds.abstain_support_min,
                          &thresholds.energy_reason_max, &thresholds.escape_energy_max,
                          &thresholds.abstain_energy_max, &thresholds.coherence_min,
                          &thresholds.relevance_min, &thresholds.completeness_min,
                          &thresholds.contradiction_block_min, &thresholds.irrelevance_max}) {
      *value = in.real();
    }
  }
  // The Lyapunov settings are read after the stability settings, so their flags consume the bytes
  // that follow; reordering these calls changes what every saved input means.
  const tessarin::LyapunovWeights lyapunov_weights = read_lyapunov_weights(in);
  const tessarin::LyapunovTargets targets = read_targets(in);

  tessarin::FiberBundle bundle;
  bundle.budget_bound = in.flag();
  // Fibers, paths and groups all come from small counts, so the nested loops stay short whatever
  // the input.
  bundle.fibers.resize(in.count(3));
  for (tessarin::TargetFiber& fiber : bundle.fibers) {
    fiber.paths.resize(in.count(3));
    for (tessarin::FiberPath& path : fiber.paths) {
      path.path_id = in.count(3);  // few ids, so that groups find their paths
      for (double* value : {&path.support_weight, &path.coherence, &path.relevance,
                            &path.completeness, &path.temporal_validity, &path.provenance}) {
        *value = in.real();
      }
      // One byte holds three switches: bit 0 for support, bit 1 for opposition, bit 2 for a single
      // evidence family. For example, 5 gives a support-eligible path with a family but no
      // opposition.
      const std::uint8_t bits = in.byte();
      path.support_eligible = (bits & 1) != 0;
      path.opposition_eligible = (bits & 2) != 0;
      if ((bits & 4) != 0) {
        path.evidence_families.emplace_back("family");
      }
    }
    fiber.groups.resize(in.count(4));
    for (tessarin::EvidenceCorrelationGroup& group : fiber.groups) {
      group.stance = static_cast<std::uint8_t>(in.count(2));
      group.path_id = in.count(4);
    }
    fiber.route_diversity = in.real();
    fiber.family_independence = in.real();
    fiber.material_contradiction = in.real();
    const std::uint8_t quarantined = in.byte();
    // Bytes below 0xF0 give a quarantined count from 0 to 4; for example, 0x17 is 23, which gives
    // 3. The top sixteen byte values read a full 64-bit count instead, reaching huge values.
    fiber.quarantined_paths = quarantined < 0xF0 ? quarantined % 5 : in.u64();
  }

  const tessarin::LyapunovCritic critic;
  const tessarin::StabilityAssessment a =
      critic.assess(bundle, mode, weights, thresholds, lyapunov_weights, targets);

  check_energy(a.lyapunov_energy);
  // This bound is the square root of the squared-norm bound of 11 used in check_state.
  require(a.state_norm >= 0.0 && a.state_norm <= std::sqrt(11.0),
          "the state norm lies in [0, sqrt(11)]");
  // An empty bundle is the only case whose reason count is pinned; other bundles may give any
  // number of reasons.
  if (bundle.fibers.empty()) {
    require(a.reasons.size() == 1, "a bundle without fibers gives exactly one reason");
  }
  // The short assessment of a bundle without support reports the share of
  // quarantined paths and the largest contradiction as measured; everything
  // else is a score in [0, 1].
  const bool short_without_support =
      a.reasons.size() == 1 && a.reasons.front() == "no support-eligible evidence groups remain";
  // Finiteness and non-negativity are required of all fourteen scores, including the two that a
  // short assessment may report above 1.
  for (const double score : {a.temporal_validity, a.route_diversity, a.family_independence,
                             a.provenance, a.contradiction_share, a.pattern_lock, a.incompleteness,
                             a.coherence, a.relevance, a.chain_completeness, a.family_support,
                             a.support_score, a.irrelevant_fraction, a.material_contradiction}) {
    require(std::isfinite(score), "every assessment score is finite");
    require(score >= 0.0, "no assessment score is negative");
  }
  for (const double score :
       {a.temporal_validity, a.route_diversity, a.family_independence, a.provenance,
        a.contradiction_share, a.pattern_lock, a.incompleteness, a.coherence, a.relevance,
        a.chain_completeness, a.family_support, a.support_score}) {
    // The upper bound of 1 applies directly to the twelve scores that are always fractions; the
    // other two depend on the short-assessment test above.
    require(score <= 1.0, "an assessment score lies in [0, 1]");
  }
  if (!short_without_support) {
    require(a.irrelevant_fraction <= 1.0 && a.material_contradiction <= 1.0,
            "an assessment score lies in [0, 1]");
  }

  // The state and energy of the result itself, and of the inputs' numbers.
  check_state(critic.state(a, mode, targets));
  // The state is computed again so that energy also runs on the input-read Lyapunov weights, which
  // may be invalid; check_energy then accepts only a unit value or +infinity.
  check_energy(critic.energy(critic.state(a, mode, targets), mode, lyapunov_weights));
}

// Builds a trajectory whose bundle hashes repeat and calls analyse on it. It checks each
// observation, then probes state and energy directly with input numbers.
void fuzz_analyse(Input& in) {
  const tessarin::QueryMode mode = read_mode(in);
  const tessarin::LyapunovWeights weights = read_lyapunov_weights(in);
  const tessarin::LyapunovTargets targets = read_targets(in);
  // The trajectory may be empty, and analyse must answer that with a single message and no
  // observations.
  std::vector<tessarin::LyapunovSample> samples(in.count(8));
  for (tessarin::LyapunovSample& sample : samples) {
    sample.bundle_hash = in.count(3);  // few hashes, so that cycles occur
    sample.assessment = read_assessment(in);
  }

  const tessarin::LyapunovCritic critic;
  const tessarin::LyapunovAnalysis analysis = critic.analyse(samples, mode, weights, targets);

  // On every input, analyse must report converged and practically_stable as the same value.
  require(analysis.converged == analysis.practically_stable,
          "converged always equals practically_stable");
  if (samples.empty()) {
    require(analysis.observations.empty() && analysis.messages.size() == 1,
            "an empty trajectory gives a single message");
  } else {
    require(analysis.observations.size() == samples.size(), "one observation per sample");
  }
  for (std::size_t i = 0; i < analysis.observations.size(); ++i) {
    const tessarin::LyapunovObservation& o = analysis.observations[i];
    // Observation i must carry index i and the hash of sample i, so analyse may not reorder, drop
    // or merge samples even when hashes repeat.
    require(o.index == i && o.bundle_hash == samples[i].bundle_hash,
            "observations follow the samples");
    check_state(o.state);
    check_energy(o.energy);
    // Whenever surely_invalid holds, every observation's energy must be +infinity, whatever the
    // sample's assessment.
    if (surely_invalid(weights)) {
      require(o.energy == kInfinity, "invalid weights give an infinite energy");
    }
  }

  // The two mappings on their own, with numbers no assessment would carry.
  const tessarin::StabilityAssessment raw = read_assessment(in);
  // This assessment is read after the trajectory, from whatever bytes remain.
  check_state(critic.state(raw, mode, targets));
  tessarin::LyapunovState x;
  bool outside = false;
  for (double* c :
       {&x.temporal_gap, &x.route_gap, &x.family_gap, &x.provenance_gap, &x.contradiction_excess,
        &x.lock_excess, &x.incompleteness_excess, &x.coherence_gap, &x.relevance_gap,
        &x.completeness_gap, &x.irrelevance_excess}) {
    *c = in.real();
    // The domain test allows a slack of 1e-6; the negated form also marks NaN as outside. For
    // example, 1.0000005 stays inside while 1.00001 is outside.
    outside = outside || !(*c >= -1e-6 && *c <= 1.0 + 1e-6);
  }
  x.norm_squared = in.real();
  // The squared norm gets the same slack around [0, 11].
  outside = outside || !(x.norm_squared >= -1e-6 && x.norm_squared <= 11.0 + 1e-6);
  const double energy = critic.energy(x, mode, weights);
  check_energy(energy);
  // Only a state clearly outside the domain, or weights that are surely invalid, pin the energy to
  // +infinity. A state within the slack may give any value that check_energy allows.
  if (outside || surely_invalid(weights)) {
    require(energy == kInfinity, "a state outside the domain or invalid weights give +infinity");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Only bit 0 of the first byte picks the branch, so 0x02 and 0x00 both run assess.
  if ((in.byte() & 1) == 0) {
    fuzz_assess(in);
  } else {
    fuzz_analyse(in);
  }
  // A regime outside the enumeration still has a name.
  require(tessarin::lyapunov_regime_name(
              static_cast<tessarin::LyapunovRegime>(size > 0 ? data[size - 1] : 0)) != nullptr,
          "every regime has a name");
  return 0;
}
