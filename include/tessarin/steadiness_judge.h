// Lyapunov stability critic: judges whether governed reasoning is settling.
//
// `LyapunovCritic` condenses a fiber bundle into a StabilityAssessment (a dozen
// evidence qualities, a support score, decision flags and reasons), maps an
// assessment onto an eleven-coordinate error state, measures that state with
// a weighted quadratic energy, and analyses a sequence of samples for descent,
// dwell in the practical stability set, oscillation and limit cycles.
// `SteadinessJudgeV0` is the same assessment with the built-in version-0
// Lyapunov weights and targets.
//
// Doubtful evidence fails closed: a non-finite score counts as the worst value
// and invalid weights give an infinite energy; nothing throws except on memory
// exhaustion. Both classes are stateless; any number of threads may call their
// const operations concurrently without external synchronisation.

#ifndef TESSARIN_STEADINESS_JUDGE_H_
#define TESSARIN_STEADINESS_JUDGE_H_

#include <vector>

#include "tessarin/reasoning.h"

namespace tessarin {

class LyapunovCritic {
 public:
  // Maps `assessment` onto the error state against `targets` adjusted for
  // `mode`. Every coordinate lies in [0, 1]; a non-finite value or target
  // gives the coordinate 1. `norm_squared` is the sum of the squares, [0, 11].
  [[nodiscard]] LyapunovState state(const StabilityAssessment& assessment, QueryMode mode,
                                    const LyapunovTargets& targets) const;

  // Weighted mean of the squared coordinates with floors for material
  // contradiction, irrelevance and weak coherence or relevance. Returns a
  // value in [0, 1], or +infinity when the mode-adjusted `weights` are not all
  // finite and positive, when `state` lies outside the bounded domain, or
  // when the arithmetic leaves the finite range.
  [[nodiscard]] double energy(const LyapunovState& state, QueryMode mode,
                              const LyapunovWeights& weights) const;

  // Condenses `bundle` into an assessment. A bundle without fibers, or
  // without any support-eligible evidence group, yields a short assessment
  // with exactly one reason. Non-finite path and fiber scores count as their
  // worst value; a support score that the weights make non-finite is 0.
  [[nodiscard]] StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode,
                                           const StabilityWeights& weights,
                                           const StabilityThresholds& thresholds,
                                           const LyapunovWeights& lyapunov_weights,
                                           const LyapunovTargets& targets) const;

  // Analyses the whole trajectory `samples` (in pass order). An empty list
  // gives a default analysis with validated weights and a single message.
  [[nodiscard]] LyapunovAnalysis analyse(const std::vector<LyapunovSample>& samples, QueryMode mode,
                                         const LyapunovWeights& weights,
                                         const LyapunovTargets& targets) const;
};

// The version-0 critic: LyapunovCritic::assess with the default-constructed
// LyapunovWeights and LyapunovTargets.
class SteadinessJudgeV0 {
 public:
  [[nodiscard]] StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode,
                                           const StabilityWeights& weights,
                                           const StabilityThresholds& thresholds) const;
};

// Name of `regime` ("equilibrium", "diverging", ...); a static string. Values
// outside the enumeration yield "insufficient_history".
const char* lyapunov_regime_name(LyapunovRegime regime);

}  // namespace tessarin

#endif  // TESSARIN_STEADINESS_JUDGE_H_
