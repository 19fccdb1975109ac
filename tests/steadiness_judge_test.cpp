/*
 * Tests LyapunovCritic and SteadinessJudgeV0 by checking exact numbers against small hand-built
 * fixtures. The critic works in three stages. assess turns a FiberBundle into a
 * StabilityAssessment of averaged qualities, gate flags and ordered reasons. state maps that
 * assessment onto eleven normalised shortfall or excess coordinates, and energy weighs the squared
 * coordinates into a value in [0, 1], or infinity when the weights or the state are invalid.
 * analyse runs state and energy over a sequence of samples and classifies each step into a regime,
 * then judges the whole trajectory. The query mode adjusts targets and weights before any
 * comparison, and the fixtures rely on those adjusted values.
 */
#include "tessarin/steadiness_judge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace tessarin {
namespace {

// Quiet NaN and infinity are fed into scores, weights, targets and states; the tests expect every
// non-finite input to count as the worst value, never as a perfect one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Fixtures.

// Meets every version-0 target exactly.
StabilityAssessment targets_met() {
  // Every value here sits exactly on its standard-mode default target, so state() returns all
  // eleven coordinates at zero. For example, material_contradiction 0.15 is the contradiction
  // maximum and temporal_validity 0.9 is the temporal minimum.
  StabilityAssessment a;
  a.temporal_validity = 0.9;
  a.route_diversity = 0.25;
  a.family_support = 0.5;
  a.family_independence = 0.5;
  a.provenance = 0.75;
  a.coherence = 0.6;
  a.relevance = 0.6;
  a.chain_completeness = 0.75;
  a.material_contradiction = 0.15;
  a.pattern_lock = 0.55;
  a.incompleteness = 0.1;
  a.irrelevant_fraction = 0.1;
  return a;
}

// Eleven weights, one per Lyapunov coordinate in declaration order. With equal weights the energy
// is the plain mean of the squared coordinates, because the common factor cancels between
// numerator and divisor.
LyapunovWeights uniform_weights(double w) {
  return {w, w, w, w, w, w, w, w, w, w, w};
}

// Eleven equal support-score weights. A value of 0 leaves only what the query mode adds, and a
// non-finite or overflowing value drives support_score to 0.
StabilityWeights uniform_stability_weights(double w) {
  return {w, w, w, w, w, w, w, w, w, w, w};
}

// Designated initializers must follow the declaration order of StabilityThresholds. Tests copy
// this set and override single fields to probe one gate at a time.
StabilityThresholds lenient_thresholds() {
  return {.resolution_support_min = 0.5,
          .escape_support_min = 0.3,
          .opposition_contradiction_min = 0.5,
          .abstain_support_min = 0.2,
          .energy_reason_max = 0.08,
          .escape_energy_max = 0.3,
          .abstain_energy_max = 0.6,
          .coherence_min = 0.5,
          .relevance_min = 0.5,
          .completeness_min = 0.5,
          .contradiction_block_min = 0.5,
          .irrelevance_max = 0.1};
}

// A fully sourced path whose five qualities are all `quality`.
FiberPath path(std::uint64_t id, double weight = 1.0, double quality = 1.0) {
  // Setting all five quality fields to one value lets a test move every average at once. The
  // single evidence family marks the path as sourced, and clearing it raises incompleteness by
  // that path's share of the counted paths.
  FiberPath p;
  p.path_id = id;
  p.support_weight = weight;
  p.coherence = quality;
  p.relevance = quality;
  p.completeness = quality;
  p.temporal_validity = quality;
  p.provenance = quality;
  p.evidence_families = {"family"};
  p.support_eligible = true;
  p.opposition_eligible = true;
  return p;
}

// Stance 0 counts as support. Stance 1 is opposition and feeds contradiction_share. Any other
// stance, such as 2, counts as neither.
EvidenceCorrelationGroup support(std::uint64_t path_id) {
  return {.stance = 0, .path_id = path_id};
}

EvidenceCorrelationGroup opposition(std::uint64_t path_id) {
  return {.stance = 1, .path_id = path_id};
}

// A fiber with one support group per path.
TargetFiber supported_fiber(std::vector<FiberPath> paths) {
  // Route diversity and family independence start at 1, so fiber-level terms meet their targets
  // unless a test lowers them.
  TargetFiber f;
  f.target_node = 7;
  for (const FiberPath& p : paths) {
    f.groups.push_back(support(p.path_id));
  }
  // The paths are moved only after the loop has read every path_id. Moving them first would leave
  // the loop iterating a moved-from vector.
  f.paths = std::move(paths);
  f.route_diversity = 1.0;
  f.family_independence = 1.0;
  return f;
}

// Four equal, perfect paths in one fiber: every target met, little lock.
FiberBundle healthy_bundle() {
  // With four equal weights the dominance term is 0.45 × (4 × 0.25²) = 0.1125. Family independence
  // 1 adds 0.2 × (1 − 1/1.5) = 0.0667, so the lock is about 0.179, below the 0.55 lock reason.
  FiberBundle b;
  b.fibers.push_back(supported_fiber({path(1), path(2), path(3), path(4)}));
  return b;
}

// The helper takes thresholds before weights, but LyapunovCritic::assess takes weights before
// thresholds. Keep this order when adding arguments. Default Lyapunov weights and targets are the
// ones SteadinessJudgeV0 is shown to use.
StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode = QueryMode::standard,
                           const StabilityThresholds& thresholds = lenient_thresholds(),
                           const StabilityWeights& weights = uniform_stability_weights(1.0),
                           const LyapunovWeights& lyapunov_weights = {},
                           const LyapunovTargets& targets = {}) {
  return LyapunovCritic().assess(bundle, mode, weights, thresholds, lyapunov_weights, targets);
}

// NaN never compares equal to itself, so a plain == would fail whenever both assessments carry NaN
// in the same field. Two NaNs count as the same here, and 0.0 still equals -0.0.
bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void expect_same_assessment(const StabilityAssessment& a, const StabilityAssessment& b,
                            const std::string& tag) {
  // The two arrays list the same sixteen numeric fields in the same order. The index printed on a
  // failure is a position in this list, so add any new field to both arrays at the same place.
  const double fa[] = {a.temporal_validity,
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
  const double fb[] = {b.temporal_validity,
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
  for (std::size_t i = 0; i < std::size(fa); ++i) {
    EXPECT_TRUE(same_double(fa[i], fb[i]))
        << tag << " number " << i << ": " << fa[i] << " vs " << fb[i];
  }
  // Besides the numbers, all eight flags and the exact reason strings, including their order, must
  // match.
  EXPECT_EQ(a.practically_stable, b.practically_stable) << tag;
  EXPECT_EQ(a.admissible, b.admissible) << tag;
  EXPECT_EQ(a.contradiction_blocks, b.contradiction_blocks) << tag;
  EXPECT_EQ(a.external_verification_required, b.external_verification_required) << tag;
  EXPECT_EQ(a.resolution_earned, b.resolution_earned) << tag;
  EXPECT_EQ(a.escape_required, b.escape_required) << tag;
  EXPECT_EQ(a.opposition_required, b.opposition_required) << tag;
  EXPECT_EQ(a.abstain_required, b.abstain_required) << tag;
  EXPECT_EQ(a.reasons, b.reasons) << tag;
}

// This order fixes the coordinate indices used throughout: 0 temporal, 1 route, 2 family, 3
// provenance, 4 contradiction, 5 lock, 6 incompleteness, 7 coherence, 8 relevance, 9 completeness,
// 10 irrelevance. norm_squared is left out.
std::vector<double> coordinates(const LyapunovState& x) {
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

// ---------------------------------------------------------------------------
// State.

TEST(LyapunovCriticState, TargetsMetExactlyGiveTheOrigin) {
  const LyapunovCritic critic;
  // A second route to the origin. With no material contradiction measured, the opposition share
  // 0.15 stands in for it and exactly meets the same maximum.
  StabilityAssessment by_share = targets_met();
  by_share.material_contradiction = 0.0;
  by_share.contradiction_share = 0.15;
  for (const StabilityAssessment& a : {targets_met(), by_share}) {
    const LyapunovState x = critic.state(a, QueryMode::standard, LyapunovTargets{});
    for (const double c : coordinates(x)) {
      EXPECT_EQ(c, 0.0);
    }
    EXPECT_EQ(x.norm_squared, 0.0);
    EXPECT_EQ(critic.energy(x, QueryMode::standard, LyapunovWeights{}), 0.0);
  }
}

TEST(LyapunovCriticState, ShortfallAndExcessEdges) {
  struct Case {
    const char* name;
    double value;
    double target;
    bool minimum;  // shortfall coordinate (temporal) or excess coordinate (incompleteness)
    double expected;
  };
  // A shortfall is (min − value)/min clamped to [0, 1], for example (0.9 − 0.45)/0.9 = 0.5. A
  // minimum target that is zero, at or below 1e-12, negative or non-finite gives 1 whatever the
  // value. An excess is (value − max)/(1 − max), for example (0.55 − 0.1)/0.9 = 0.5. Once the
  // value is exceeded, a maximum of 1 or more gives 1. Any non-finite value gives 1 in either
  // direction.
  const Case cases[] = {
      {"half of the minimum", 0.45, 0.9, true, 0.5},
      {"above the minimum", 1.0, 0.9, true, 0.0},
      {"negative value", -5.0, 0.9, true, 1.0},
      {"minimum target 0", 1.0, 0.0, true, 1.0},
      {"minimum target below 1e-12", 1.0, 1e-13, true, 1.0},
      {"minimum target exactly 1e-12", 1.0, 1e-12, true, 1.0},
      {"negative minimum target", 1.0, -0.5, true, 1.0},
      {"NaN value below a minimum", kNaN, 0.9, true, 1.0},
      {"infinite value below a minimum", kInf, 0.9, true, 1.0},
      {"NaN minimum target", 1.0, kNaN, true, 1.0},
      {"infinite minimum target", 1.0, kInf, true, 1.0},
      {"at the maximum", 0.1, 0.1, false, 0.0},
      {"halfway to 1 above the maximum", 0.55, 0.1, false, 0.5},
      {"maximum target 1 exceeded", 1.5, 1.0, false, 1.0},
      {"maximum target above 1 exceeded", 2.0, 1.5, false, 1.0},
      {"far above the maximum", 50.0, 0.1, false, 1.0},
      {"NaN value above a maximum", kNaN, 0.1, false, 1.0},
      {"negative infinite value", -kInf, 0.1, false, 1.0},
      {"NaN maximum target", 0.0, kNaN, false, 1.0},
  };
  const LyapunovCritic critic;
  for (const Case& c : cases) {
    StabilityAssessment a = targets_met();
    LyapunovTargets t;
    if (c.minimum) {
      a.temporal_validity = c.value;
      t.temporal_validity_min = c.target;
    } else {
      a.incompleteness = c.value;
      t.incompleteness_max = c.target;
    }
    const LyapunovState x = critic.state(a, QueryMode::standard, t);
    EXPECT_NEAR(c.minimum ? x.temporal_gap : x.incompleteness_excess, c.expected, 1e-15) << c.name;
    // Only one coordinate differs from zero, so norm_squared must equal its square.
    EXPECT_NEAR(x.norm_squared, c.expected * c.expected, 1e-15) << c.name;
  }
}

TEST(LyapunovCriticState, EveryNonFiniteAssessmentValueGivesTheWorstCoordinate) {
  using Field = double StabilityAssessment::*;
  struct Case {
    Field field;
    std::size_t coordinate;
  };
  // The map shows which assessment field drives each coordinate. Coordinate 2 reads
  // family_support, not family_independence, and coordinate 4 reads material_contradiction.
  const Case cases[] = {{&StabilityAssessment::temporal_validity, 0},
                        {&StabilityAssessment::route_diversity, 1},
                        {&StabilityAssessment::family_support, 2},
                        {&StabilityAssessment::provenance, 3},
                        {&StabilityAssessment::material_contradiction, 4},
                        {&StabilityAssessment::pattern_lock, 5},
                        {&StabilityAssessment::incompleteness, 6},
                        {&StabilityAssessment::coherence, 7},
                        {&StabilityAssessment::relevance, 8},
                        {&StabilityAssessment::chain_completeness, 9},
                        {&StabilityAssessment::irrelevant_fraction, 10}};
  const LyapunovCritic critic;
  for (const double bad : {kNaN, kInf, -kInf}) {
    for (const Case& c : cases) {
      StabilityAssessment a = targets_met();
      // With material contradiction zeroed, coordinate 4 falls back to the share. When the field
      // under test is material_contradiction itself, the non-finite value counts as a measured
      // contradiction and gives the worst coordinate.
      a.material_contradiction = 0.0;  // the share alone meets its target
      a.contradiction_share = 0.15;
      a.*c.field = bad;
      const std::vector<double> x = coordinates(critic.state(a, QueryMode::standard, {}));
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i], i == c.coordinate ? 1.0 : 0.0)
            << "value " << bad << " in coordinate " << c.coordinate << ", checking " << i;
      }
    }
  }
  // The opposition share stands in for a contradiction that was not measured.
  StabilityAssessment a = targets_met();
  a.material_contradiction = 0.0;
  a.contradiction_share = kNaN;
  EXPECT_EQ(critic.state(a, QueryMode::standard, {}).contradiction_excess, 1.0);
}

TEST(LyapunovCriticState, OppositionShareCountsOnlyWithoutMaterialContradiction) {
  const LyapunovCritic critic;
  StabilityAssessment a = targets_met();
  a.material_contradiction = 0.0;
  a.contradiction_share = 0.2;
  const LyapunovState x = critic.state(a, QueryMode::standard, {});
  // The share is measured against the same 0.15 maximum: (0.2 − 0.15)/(1 − 0.15) = 0.05/0.85 ≈
  // 0.0588.
  EXPECT_NEAR(x.contradiction_excess, 0.05 / 0.85, 1e-15);
  // A positive contradiction excess floors the energy at 0.35 + 0.6 × excess, so even a small
  // share lifts the energy to about 0.385.
  EXPECT_GE(critic.energy(x, QueryMode::standard, {}), 0.35 + 0.6 * 0.05 / 0.85);

  a.material_contradiction = 0.1;  // measured and below the target: the share is ignored
  a.contradiction_share = 0.9;
  EXPECT_EQ(critic.state(a, QueryMode::standard, {}).contradiction_excess, 0.0);
}

TEST(LyapunovCriticState, ModeAdjustsTargets) {
  struct Case {
    const char* name;
    QueryMode mode;
    std::function<void(StabilityAssessment*, LyapunovTargets*)> setup;
    std::size_t coordinate;
    double expected;
  };
  const auto none = [](StabilityAssessment*, LyapunovTargets*) {};
  // Factual mode raises the minimums: temporal to 0.95, provenance and completeness to 0.85,
  // coherence and relevance to 0.7. It lowers the maxima: contradiction to 0.1, incompleteness and
  // irrelevance to 0.05. Lock stays unchanged. A stricter caller target is kept, and a NaN target
  // stays NaN and gives 1. Theoretical raises the route minimum to 0.35 and a family-support
  // minimum of 0.2 to 0.5, and accepts provenance 0.6 where standard's 0.75 does not. Mode values
  // outside the three named ones act as standard.
  const Case cases[] = {
      {"factual temporal", QueryMode::factual, none, 0, 0.05 / 0.95},
      {"factual provenance", QueryMode::factual, none, 3, 0.1 / 0.85},
      {"factual coherence", QueryMode::factual, none, 7, 0.1 / 0.7},
      {"factual relevance", QueryMode::factual, none, 8, 0.1 / 0.7},
      {"factual completeness", QueryMode::factual, none, 9, 0.1 / 0.85},
      {"factual contradiction", QueryMode::factual, none, 4, 0.05 / 0.9},
      {"factual incompleteness", QueryMode::factual, none, 6, 0.05 / 0.95},
      {"factual irrelevance", QueryMode::factual, none, 10, 0.05 / 0.95},
      {"factual leaves lock", QueryMode::factual, none, 5, 0.0},
      {"factual keeps a stricter target", QueryMode::factual,
       [](StabilityAssessment*, LyapunovTargets* t) { t->temporal_validity_min = 0.99; }, 0,
       0.09 / 0.99},
      {"factual keeps a stricter maximum", QueryMode::factual,
       [](StabilityAssessment* a, LyapunovTargets* t) {
         t->irrelevance_max = 0.0;
         a->irrelevant_fraction = 0.5;
       },
       10, 0.5},
      {"factual leaves a NaN target", QueryMode::factual,
       [](StabilityAssessment* a, LyapunovTargets* t) {
         t->temporal_validity_min = kNaN;
         a->temporal_validity = 1.0;
       },
       0, 1.0},
      {"theoretical route diversity", QueryMode::theoretical, none, 1, 0.1 / 0.35},
      {"theoretical family support", QueryMode::theoretical,
       [](StabilityAssessment*, LyapunovTargets* t) { t->family_support_min = 0.2; }, 2, 0.0},
      {"theoretical family support raised", QueryMode::theoretical,
       [](StabilityAssessment* a, LyapunovTargets* t) {
         t->family_support_min = 0.2;
         a->family_support = 0.25;
       },
       2, 0.25 / 0.5},
      {"theoretical provenance relaxed", QueryMode::theoretical,
       [](StabilityAssessment* a, LyapunovTargets*) { a->provenance = 0.6; }, 3, 0.0},
      {"theoretical keeps temporal", QueryMode::theoretical, none, 0, 0.0},
      {"standard provenance", QueryMode::standard,
       [](StabilityAssessment* a, LyapunovTargets*) { a->provenance = 0.6; }, 3, 0.15 / 0.75},
      {"unknown mode acts as standard", static_cast<QueryMode>(3), none, 0, 0.0},
      {"unknown mode 255", static_cast<QueryMode>(255), none, 1, 0.0},
  };
  const LyapunovCritic critic;
  for (const Case& c : cases) {
    StabilityAssessment a = targets_met();
    LyapunovTargets t;
    c.setup(&a, &t);
    const std::vector<double> x = coordinates(critic.state(a, c.mode, t));
    EXPECT_NEAR(x[c.coordinate], c.expected, 1e-15) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Energy.

TEST(LyapunovCriticEnergy, WeightedMeanOfSquaredCoordinates) {
  const LyapunovCritic critic;
  LyapunovState x;
  x.temporal_gap = 1.0;
  x.route_gap = 0.5;
  x.norm_squared = 1.25;
  // Energy is Σ wᵢxᵢ² / Σ wᵢ. Here x = (1, 0.5, 0, …), so eleven unit weights give 1.25/11 ≈
  // 0.1136, and weights of 3 give the same.
  EXPECT_DOUBLE_EQ(critic.energy(x, QueryMode::standard, uniform_weights(1.0)), 1.25 / 11.0);
  EXPECT_DOUBLE_EQ(critic.energy(x, QueryMode::standard, uniform_weights(3.0)), 1.25 / 11.0);
  // Factual raises the temporal weight by 0.04 and the total by 0.2.
  EXPECT_NEAR(critic.energy(x, QueryMode::factual, uniform_weights(1.0)), (1.04 + 0.25) / 11.2,
              1e-15);
  // Theoretical raises route diversity by 0.04 and coherence by 0.03.
  EXPECT_NEAR(critic.energy(x, QueryMode::theoretical, uniform_weights(1.0)),
              (1.0 + 1.04 * 0.25) / 11.07, 1e-15);
  // Mode 9 gets no weight adjustment, the same as standard.
  EXPECT_DOUBLE_EQ(critic.energy(x, static_cast<QueryMode>(9), uniform_weights(1.0)), 1.25 / 11.0);

  // Every coordinate at 1 with a norm of 11 is the worst bounded state, and its energy is exactly
  // 1 under the default weights.
  LyapunovState worst;
  for (double* c : {&worst.temporal_gap, &worst.route_gap, &worst.family_gap, &worst.provenance_gap,
                    &worst.contradiction_excess, &worst.lock_excess, &worst.incompleteness_excess,
                    &worst.coherence_gap, &worst.relevance_gap, &worst.completeness_gap,
                    &worst.irrelevance_excess}) {
    *c = 1.0;
  }
  worst.norm_squared = 11.0;
  EXPECT_EQ(critic.energy(worst, QueryMode::standard, LyapunovWeights{}), 1.0);
}

TEST(LyapunovCriticEnergy, FloorsForSeriousErrors) {
  struct Case {
    const char* name;
    double LyapunovState::*coordinate;
    double value;
    double floor;  // 0: no floor applies, the weighted mean stands
  };
  // Serious-error floors. Contradiction excess above 0 gives 0.35 + 0.6x, so even 1e-9 gives about
  // 0.35. Irrelevance gives 0.15 + 0.35x, so 0.2 gives 0.22. A coherence or relevance gap strictly
  // above 0.5 gives 0.45, while exactly 0.5 leaves the plain weighted mean.
  const Case cases[] = {
      {"contradiction", &LyapunovState::contradiction_excess, 0.1, 0.6 * 0.1 + 0.35},
      {"tiny contradiction", &LyapunovState::contradiction_excess, 1e-9, 0.6 * 1e-9 + 0.35},
      {"irrelevance", &LyapunovState::irrelevance_excess, 0.2, 0.35 * 0.2 + 0.15},
      {"coherence above one half", &LyapunovState::coherence_gap, 0.51, 0.45},
      {"relevance above one half", &LyapunovState::relevance_gap, 0.75, 0.45},
      {"coherence exactly one half", &LyapunovState::coherence_gap, 0.5, 0.0},
      {"relevance exactly one half", &LyapunovState::relevance_gap, 0.5, 0.0},
  };
  const LyapunovCritic critic;
  const LyapunovWeights weights = uniform_weights(1.0);
  for (const Case& c : cases) {
    LyapunovState x;
    x.*c.coordinate = c.value;
    x.norm_squared = c.value * c.value;
    // Without a floor the expected energy is the single squared coordinate over the eleven unit
    // weights.
    const double mean = c.value * c.value / 11.0;
    EXPECT_DOUBLE_EQ(critic.energy(x, QueryMode::standard, weights), c.floor > 0.0 ? c.floor : mean)
        << c.name;
  }
  // Every floor applies; the largest wins.
  LyapunovState x;
  x.contradiction_excess = 0.01;
  x.irrelevance_excess = 1.0;
  x.coherence_gap = 0.6;
  x.norm_squared = 0.01 * 0.01 + 1.0 + 0.36;
  EXPECT_DOUBLE_EQ(critic.energy(x, QueryMode::standard, weights), 0.5);
}

TEST(LyapunovCriticEnergy, InvalidWeightsOrUnboundedStatesGiveInfinity) {
  using WeightField = double LyapunovWeights::*;
  const LyapunovCritic critic;
  const LyapunovState origin;
  // A zero, negative or non-finite weight in any of these coordinates makes the energy infinite,
  // even for the origin where the weight multiplies nothing.
  for (const WeightField field : {&LyapunovWeights::temporal_validity,
                                  &LyapunovWeights::contradiction, &LyapunovWeights::irrelevance}) {
    for (const double bad : {0.0, -0.1, kNaN, kInf, -kInf}) {
      LyapunovWeights w;
      w.*field = bad;
      EXPECT_EQ(critic.energy(origin, QueryMode::standard, w), kInf) << bad;
      LyapunovState worst;
      worst.temporal_gap = 1.0;
      worst.norm_squared = 1.0;
      EXPECT_EQ(critic.energy(worst, QueryMode::standard, w), kInf) << bad;
    }
  }
  // The mode adjustment comes first: factual makes a zero temporal weight
  // valid and a weight of -0.04 zero.
  LyapunovWeights zero_temporal;
  zero_temporal.temporal_validity = 0.0;
  // Factual adds 0.04 to the temporal weight, so 0 becomes 0.04 and is valid. −0.04 becomes
  // exactly 0 and is rejected.
  EXPECT_EQ(critic.energy(origin, QueryMode::factual, zero_temporal), 0.0);
  zero_temporal.temporal_validity = -0.04;
  EXPECT_EQ(critic.energy(origin, QueryMode::factual, zero_temporal), kInf);
  LyapunovWeights zero_route;
  zero_route.route_diversity = 0.0;
  // Theoretical adds 0.04 to the route weight, which rescues a zero route weight. Standard does
  // not, so the same weights give infinity there.
  EXPECT_EQ(critic.energy(origin, QueryMode::theoretical, zero_route), 0.0);
  EXPECT_EQ(critic.energy(origin, QueryMode::standard, zero_route), kInf);

  struct StateCase {
    const char* name;
    double LyapunovState::*field;
    double value;
    double norm_squared;
    bool bounded;
  };
  // Each coordinate may lie in [0, 1] give or take a slack of about 1e-12, and norm_squared in [0,
  // 11] with the same slack. Anything past the slack, negative or non-finite makes the energy
  // infinite. Bounded states always give an energy in [0, 1].
  const StateCase states[] = {
      {"coordinate 1.5", &LyapunovState::route_gap, 1.5, 2.25, false},
      {"coordinate at the upper slack", &LyapunovState::route_gap, 1.000000000001, 1.0, true},
      {"coordinate past the upper slack", &LyapunovState::route_gap, 1.000000000002, 1.0, false},
      {"coordinate at the lower slack", &LyapunovState::route_gap, -1e-12, 0.0, true},
      {"coordinate past the lower slack", &LyapunovState::route_gap, -2e-12, 0.0, false},
      {"NaN coordinate", &LyapunovState::lock_excess, kNaN, 0.0, false},
      {"infinite coordinate", &LyapunovState::lock_excess, kInf, 0.0, false},
      {"norm at the upper slack", &LyapunovState::norm_squared, 11.000000000001, 11.000000000001,
       true},
      {"norm past the upper slack", &LyapunovState::norm_squared, 11.5, 11.5, false},
      {"negative norm", &LyapunovState::norm_squared, -1e-9, -1e-9, false},
      {"NaN norm", &LyapunovState::norm_squared, kNaN, kNaN, false},
  };
  for (const StateCase& c : states) {
    LyapunovState x;
    x.norm_squared = c.norm_squared;
    x.*c.field = c.value;
    const double e = critic.energy(x, QueryMode::standard, LyapunovWeights{});
    if (c.bounded) {
      EXPECT_TRUE(e >= 0.0 && e <= 1.0) << c.name << ": " << e;
    } else {
      EXPECT_EQ(e, kInf) << c.name;
    }
  }
}

TEST(LyapunovCriticEnergy, OverflowingWeightSumsGiveInfinityNotNaN) {
  const LyapunovCritic critic;
  LyapunovState x;
  x.temporal_gap = 0.5;
  x.norm_squared = 0.25;
  for (const LyapunovState& state : {LyapunovState{}, x}) {
    for (const QueryMode mode : {QueryMode::factual, QueryMode::standard}) {
      // Eleven weights of 1e308 sum past the largest double to infinity. The expected result is
      // infinity rather than the NaN or 0 that a raw division would give.
      EXPECT_EQ(critic.energy(state, mode, uniform_weights(1e308)), kInf);
      EXPECT_EQ(critic.energy(state, mode, uniform_weights(std::numeric_limits<double>::max())),
                kInf);
    }
  }
  // Large weights that do not overflow still give the weighted mean.
  EXPECT_NEAR(critic.energy(x, QueryMode::standard, uniform_weights(1e300)), 0.25 / 11.0, 1e-15);
}

// ---------------------------------------------------------------------------
// Bundle assessment.

TEST(LyapunovCriticAssess, NoFibersGivesTheShortAssessment) {
  // Only these fields differ from a default-constructed assessment. Because expect_same_assessment
  // compares every field, the defaults of the rest, including energy 1, state_norm 1 and external
  // verification, are part of the expected short result.
  StabilityAssessment expected;
  expected.incompleteness = 1.0;
  expected.coherence = 0.0;
  expected.relevance = 0.0;
  expected.chain_completeness = 0.0;
  expected.family_support = 0.0;
  expected.escape_required = true;
  expected.abstain_required = true;
  expected.reasons = {"no causal fibers were produced"};
  FiberBundle empty;
  // Neither budget_bound nor factual mode changes the short assessment. No fibers yields exactly
  // one reason.
  empty.budget_bound = true;
  const StabilityAssessment a = assess(empty, QueryMode::factual);
  expect_same_assessment(a, expected, "no fibers");
  EXPECT_EQ(a.lyapunov_energy, 1.0);
  EXPECT_EQ(a.state_norm, 1.0);
  EXPECT_TRUE(a.external_verification_required);
}

TEST(LyapunovCriticAssess, NoCountedSupportGivesTheShortAssessment) {
  struct Case {
    const char* name;
    FiberBundle bundle;
    double irrelevant_fraction;
    double material_contradiction;
  };
  std::vector<Case> cases;
  {
    // A support group on a path that may not carry support counts for nothing.
    FiberPath p = path(1);
    p.support_eligible = false;
    TargetFiber f = supported_fiber({p, path(2)});
    // Only the ineligible path carries a group, so the eligible path 2 contributes nothing. The
    // irrelevant fraction is 1 quarantined path over 2 paths, or 0.5.
    f.groups = {support(1)};
    f.quarantined_paths = 1;
    f.material_contradiction = 0.4;
    FiberBundle b;
    b.fibers = {f};
    cases.push_back({"support group on an ineligible path", b, 0.5, 0.4});
  }
  {
    // A group stands only on a path of its own fiber.
    TargetFiber has_path = supported_fiber({path(5)});
    has_path.groups.clear();
    TargetFiber orphan = supported_fiber({path(6)});
    // support(5) points at a path in the other fiber, so it is not counted. The fraction here is 3
    // quarantined over 2 paths, or 1.5, and the short assessment reports it uncapped, as it does
    // the contradiction 1.7.
    orphan.groups = {support(5), opposition(6)};
    orphan.quarantined_paths = 3;
    orphan.material_contradiction = 1.7;
    FiberBundle b;
    b.fibers = {has_path, orphan};
    cases.push_back({"group without a path in its fiber", b, 1.5, 1.7});
  }
  {
    // Quarantine counts without any path, and a non-finite contradiction is
    // the worst one.
    TargetFiber f;
    // With no paths at all, the expected irrelevant fraction is 0 even with 5 quarantined. The NaN
    // contradiction becomes 1.
    f.quarantined_paths = 5;
    f.groups = {support(1)};
    f.material_contradiction = kNaN;
    FiberBundle b;
    b.fibers = {f};
    cases.push_back({"no paths at all", b, 0.0, 1.0});
  }
  {
    TargetFiber f = supported_fiber({path(1)});
    // Neither stance 2 nor opposition counts as support, so the fiber has no support despite
    // having two groups.
    f.groups = {{.stance = 2, .path_id = 1}, opposition(1)};
    FiberBundle b;
    b.fibers = {f};
    cases.push_back({"only unknown and opposition stances", b, 0.0, 0.0});
  }
  for (const Case& c : cases) {
    StabilityAssessment expected;
    expected.coherence = 0.0;
    expected.relevance = 0.0;
    expected.chain_completeness = 0.0;
    expected.family_support = 0.0;
    expected.irrelevant_fraction = c.irrelevant_fraction;
    expected.material_contradiction = c.material_contradiction;
    expected.incompleteness = 1.0;
    expected.escape_required = true;
    expected.abstain_required = true;
    expected.reasons = {"no support-eligible evidence groups remain"};
    expect_same_assessment(assess(c.bundle), expected, c.name);
  }
}

TEST(LyapunovCriticAssess, HealthyBundleEarnsResolution) {
  const StabilityAssessment a = assess(healthy_bundle());
  EXPECT_EQ(a.temporal_validity, 1.0);
  EXPECT_EQ(a.route_diversity, 1.0);
  EXPECT_EQ(a.family_support, 1.0);
  EXPECT_EQ(a.family_independence, 1.0);
  EXPECT_EQ(a.incompleteness, 0.0);
  // Four equal weights give a squared-share sum of 0.25, times 0.45. Full family independence adds
  // 0.2/3.
  EXPECT_DOUBLE_EQ(a.pattern_lock, 0.45 * 0.25 + 0.2 / 3.0);
  // Every other term is perfect, so under unit weights the score depends only on the lock, through
  // the 0.28 share.
  EXPECT_DOUBLE_EQ(a.support_score, 0.72 + 0.28 * (1.0 - a.pattern_lock / 4.0));
  EXPECT_EQ(a.lyapunov_energy, 0.0);
  EXPECT_EQ(a.state_norm, 0.0);
  EXPECT_TRUE(a.admissible);
  EXPECT_TRUE(a.practically_stable);
  EXPECT_TRUE(a.resolution_earned);
  // External verification stays required even for a fully healthy bundle that earns resolution.
  EXPECT_TRUE(a.external_verification_required);
  EXPECT_FALSE(a.escape_required);
  EXPECT_FALSE(a.opposition_required);
  EXPECT_FALSE(a.abstain_required);
  EXPECT_FALSE(a.contradiction_blocks);
  EXPECT_TRUE(a.reasons.empty());
}

TEST(LyapunovCriticAssess, QualitiesAverageCountedPathsAndSupportedFibers) {
  // Fiber A: paths of quality 0.2 and 0.6, one opposition group, route 0.3.
  // Fiber B: one path of quality 1.0, route 0.9, no opposition.
  // Fiber C: no support, but its quarantine, family and contradiction count.
  TargetFiber a = supported_fiber({path(1, 1.0, 0.2), path(2, 1.0, 0.6)});
  a.groups.push_back(opposition(2));
  a.route_diversity = 0.3;
  a.family_independence = 0.4;
  a.quarantined_paths = 1;
  TargetFiber b = supported_fiber({path(1, 1.0, 1.0)});
  b.route_diversity = 0.9;
  b.family_independence = 0.2;
  b.paths[0].evidence_families.clear();
  TargetFiber c;
  c.paths = {path(3)};
  c.groups = {opposition(3)};
  c.route_diversity = 0.0;
  c.family_independence = 0.7;
  c.material_contradiction = 0.05;
  c.quarantined_paths = 1;
  FiberBundle bundle;
  bundle.fibers = {a, b, c};
  const StabilityAssessment s = assess(bundle);
  EXPECT_DOUBLE_EQ(s.temporal_validity, 0.6);
  EXPECT_DOUBLE_EQ(s.provenance, 0.6);
  EXPECT_DOUBLE_EQ(s.coherence, 0.6);
  EXPECT_DOUBLE_EQ(s.relevance, 0.6);
  EXPECT_DOUBLE_EQ(s.chain_completeness, 0.6);
  EXPECT_DOUBLE_EQ(s.route_diversity, 0.6);
  EXPECT_DOUBLE_EQ(s.contradiction_share, (1.0 / 3.0) / 2.0);
  EXPECT_EQ(s.family_support, 0.7);
  EXPECT_EQ(s.family_independence, 0.7);
  EXPECT_EQ(s.material_contradiction, 0.05);
  EXPECT_DOUBLE_EQ(s.irrelevant_fraction, 2.0 / 4.0);
  EXPECT_DOUBLE_EQ(s.incompleteness, 1.0 / 3.0 + 0.4);
  EXPECT_TRUE(s.opposition_required);
}

TEST(LyapunovCriticAssess, QualitiesAreClampedAndQuarantineCapped) {
  TargetFiber f = supported_fiber({path(1, 1.0, 3.0), path(2, 1.0, 3.0)});
  f.route_diversity = 4.0;
  f.family_independence = 2.0;
  f.material_contradiction = -1.0;
  f.quarantined_paths = 9;
  FiberBundle b;
  b.fibers = {f};
  // Qualities above 1 clamp to 1 and a negative contradiction clamps to 0. Nine quarantined over
  // two paths caps the irrelevant fraction at 1.
  const StabilityAssessment s = assess(b);
  EXPECT_EQ(s.temporal_validity, 1.0);
  EXPECT_EQ(s.chain_completeness, 1.0);
  EXPECT_EQ(s.route_diversity, 1.0);
  EXPECT_EQ(s.family_support, 1.0);
  EXPECT_EQ(s.material_contradiction, 0.0);
  EXPECT_EQ(s.irrelevant_fraction, 1.0);
  EXPECT_EQ(s.incompleteness, 0.0);
}

// Quarantine counts are the builder's and may be absurd; their total must
// not wrap around to look like a clean bundle.
TEST(LyapunovCriticAssess, QuarantineTotalDoesNotWrap) {
  FiberBundle b = healthy_bundle();
  b.fibers.push_back(supported_fiber({path(1)}));
  // 2⁶³ + 2⁶³ wraps to 0 in 64-bit unsigned arithmetic. An irrelevant fraction of 1 shows that the
  // total was not kept in a wrapping counter.
  b.fibers[0].quarantined_paths = std::uint64_t{1} << 63;
  b.fibers[1].quarantined_paths = std::uint64_t{1} << 63;
  EXPECT_EQ(assess(b).irrelevant_fraction, 1.0);
  b.fibers[0].groups.clear();
  b.fibers[1].groups.clear();
  // Without support the short assessment reports the fraction uncapped: about 1.8e19 quarantined
  // over 5 paths is roughly 3.7e18.
  EXPECT_GT(assess(b).irrelevant_fraction, 1e18);
}

TEST(LyapunovCriticAssess, GroupStandsOnTheFirstPathWithItsId) {
  FiberPath first = path(1, 1.0, 0.3);
  FiberPath second = path(1, 1.0, 0.9);
  TargetFiber f = supported_fiber({first, second});
  f.groups = {support(1)};
  FiberBundle b;
  b.fibers = {f};
  // Both paths share id 1. The group takes the first one's quality, 0.3, not the average and not
  // the second path's 0.9.
  EXPECT_DOUBLE_EQ(assess(b).temporal_validity, 0.3);

  // The first path is not eligible: the later eligible duplicate is not used.
  b.fibers[0].paths[0].support_eligible = false;
  EXPECT_EQ(assess(b).reasons,
            std::vector<std::string>{"no support-eligible evidence groups remain"});
}

TEST(LyapunovCriticAssess, PatternLockTerms) {
  struct Case {
    const char* name;
    std::vector<double> weights;
    double family;
    double expected;
  };
  const Case cases[] = {
      {"single path, full family", {1.0}, 1.0, 0.45 + 0.35 + 0.2 / 3.0},
      {"single path, half family", {2.0}, 0.5, 0.45 + 0.35 + 0.1},
      {"single path, no family", {1.0}, 0.0, 1.0},
      {"two equal weights", {0.5, 0.5}, 1.0, 0.45 * 0.5 + 0.2 / 3.0},
      {"four equal weights", {1.0, 1.0, 1.0, 1.0}, 0.5, 0.45 * 0.25 + 0.1},
      {"uneven weights", {3.0, 1.0}, 1.0, 0.47021932310597014},
      {"one weight carries all", {1.0, 0.0}, 1.0, 0.45 + 0.35 + 0.2 / 3.0},
      {"all weights zero", {0.0, 0.0}, 1.0, 0.45 + 0.35 + 0.2 / 3.0},
      {"negative sum", {-1.0, -1.0}, 1.0, 0.45 + 0.35 + 0.2 / 3.0},
      {"negative weight inflates dominance", {-1.0, 2.0}, 1.0, 1.0},
      {"tiny family", {1.0, 1.0}, 1e-9, 0.225 + 0.2 * (1.0 - 1e-9 / (1e-9 + 0.5))},
  };
  for (const Case& c : cases) {
    std::vector<FiberPath> paths;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      paths.push_back(path(i + 1, c.weights[i]));
    }
    TargetFiber f = supported_fiber(paths);
    f.family_independence = c.family;
    FiberBundle b;
    b.fibers = {f};
    const StabilityAssessment s = assess(b);
    EXPECT_NEAR(s.pattern_lock, c.expected, 1e-15) << c.name;
    const bool lock_reason =
        std::find(s.reasons.begin(), s.reasons.end(), "the bundle shows premature pattern lock") !=
        s.reasons.end();
    EXPECT_EQ(lock_reason, s.pattern_lock > 0.55) << c.name;
    if (c.weights.size() == 1) {
      EXPECT_TRUE(s.opposition_required) << c.name;
    }
  }
}

TEST(LyapunovCriticAssess, IncompletenessCountsUnsourcedPathsAndBudget) {
  FiberBundle b = healthy_bundle();
  b.budget_bound = true;
  StabilityAssessment s = assess(b);
  // A budget-bound bundle adds 0.2 incompleteness even though every path is sourced, and that
  // alone produces the incomplete-chain reason.
  EXPECT_DOUBLE_EQ(s.incompleteness, 0.2);
  EXPECT_EQ(s.reasons,
            std::vector<std::string>{"the evidence chain is incomplete or under-sourced"});

  b.budget_bound = false;
  b.fibers[0].paths[2].evidence_families.clear();
  s = assess(b);
  // One unsourced path out of four counted gives 0.25.
  EXPECT_DOUBLE_EQ(s.incompleteness, 0.25);
  EXPECT_FALSE(s.escape_required);  // 0.25 is not above the limit

  b.fibers[0].paths[3].evidence_families.clear();
  s = assess(b);
  // Two unsourced paths out of four give 0.5, which is above the escape limit.
  EXPECT_DOUBLE_EQ(s.incompleteness, 0.5);
  EXPECT_TRUE(s.escape_required);
}

// A non-finite score is doubtful evidence: it must count as the worst value,
// never as a perfect one and never as NaN slipping past the "below" tests.
TEST(LyapunovCriticAssess, NonFiniteScoresCountAsTheWorstValue) {
  using PathField = double FiberPath::*;
  using FiberField = double TargetFiber::*;
  struct Case {
    const char* name;
    PathField path_field;
    FiberField fiber_field;
    double worst;
  };
  // Each case names a score and its worst finite value: 0 for qualities, weights, route and
  // family, and 1 for contradiction. Exactly one of the two member pointers is set.
  const Case cases[] = {
      {"temporal validity", &FiberPath::temporal_validity, nullptr, 0.0},
      {"provenance", &FiberPath::provenance, nullptr, 0.0},
      {"coherence", &FiberPath::coherence, nullptr, 0.0},
      {"relevance", &FiberPath::relevance, nullptr, 0.0},
      {"completeness", &FiberPath::completeness, nullptr, 0.0},
      {"support weight", &FiberPath::support_weight, nullptr, 0.0},
      {"route diversity", nullptr, &TargetFiber::route_diversity, 0.0},
      {"family independence", nullptr, &TargetFiber::family_independence, 0.0},
      {"material contradiction", nullptr, &TargetFiber::material_contradiction, 1.0},
  };
  for (const Case& c : cases) {
    // Distinct finite values in the first fiber, so that a non-finite value
    // in the second cannot hide behind a maximum.
    FiberBundle worst = healthy_bundle();
    worst.fibers[0].route_diversity = 0.6;
    worst.fibers[0].family_independence = 0.3;
    worst.fibers[0].material_contradiction = 0.2;
    worst.fibers.push_back(supported_fiber({path(9)}));
    if (c.path_field != nullptr) {
      worst.fibers[0].paths[1].*c.path_field = c.worst;
    } else {
      worst.fibers[1].*c.fiber_field = c.worst;
    }
    // The reference assessment uses the finite worst value. Each of NaN, +∞ and −∞ must then
    // reproduce it in every field.
    const StabilityAssessment expected = assess(worst);
    for (const double bad : {kNaN, kInf, -kInf}) {
      FiberBundle b = worst;
      if (c.path_field != nullptr) {
        b.fibers[0].paths[1].*c.path_field = bad;
      } else {
        b.fibers[1].*c.fiber_field = bad;
      }
      expect_same_assessment(assess(b), expected, std::string(c.name) + " " + std::to_string(bad));
    }
  }
  // The worst values really hurt: an infinite provenance is no provenance.
  FiberBundle b;
  b.fibers = {supported_fiber({path(1)})};
  b.fibers[0].paths[0].provenance = kInf;
  const StabilityAssessment s = assess(b);
  EXPECT_EQ(s.provenance, 0.0);
  // Provenance 0 fails the fixed provenance gate, so the single-path bundle is not admissible and
  // must abstain.
  EXPECT_FALSE(s.admissible);
  EXPECT_TRUE(s.abstain_required);
}

TEST(LyapunovCriticAssess, SupportScoreFollowsModeAdjustedWeights) {
  struct Case {
    QueryMode mode;
    double expected;
  };
  // With every caller weight 0 only the mode's additions weigh anything.
  const Case cases[] = {{QueryMode::standard, 0.28},
                        {QueryMode::factual, 1.0},
                        {QueryMode::theoretical, 1.0},
                        {static_cast<QueryMode>(4), 0.28}};
  for (const Case& c : cases) {
    const StabilityAssessment s =
        assess(healthy_bundle(), c.mode, lenient_thresholds(), uniform_stability_weights(0.0));
    EXPECT_DOUBLE_EQ(s.support_score, c.expected) << static_cast<int>(c.mode);
  }
  // Factual: a material contradiction is the whole penalty.
  FiberBundle b = healthy_bundle();
  b.fibers[0].material_contradiction = 0.5;
  EXPECT_DOUBLE_EQ(
      assess(b, QueryMode::factual, lenient_thresholds(), uniform_stability_weights(0.0))
          .support_score,
      0.72 + 0.28 * 0.5);
}

TEST(LyapunovCriticAssess, NonFiniteSupportScoreIsZero) {
  StabilityWeights nan_weight = uniform_stability_weights(1.0);
  nan_weight.coherence = kNaN;
  StabilityWeights inf_weight = uniform_stability_weights(1.0);
  inf_weight.pattern_lock = kInf;
  StabilityWeights negative_inf = uniform_stability_weights(1.0);
  negative_inf.provenance = -kInf;
  // A non-finite weight, or weights whose sum overflows, forces support_score to 0. That score
  // then triggers both the escape and abstain gates and blocks resolution in every mode tried.
  const StabilityWeights cases[] = {nan_weight, inf_weight, negative_inf,
                                    uniform_stability_weights(1e308),
                                    uniform_stability_weights(std::numeric_limits<double>::max())};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (const QueryMode mode : {QueryMode::factual, QueryMode::standard}) {
      const StabilityAssessment s = assess(healthy_bundle(), mode, lenient_thresholds(), cases[i]);
      EXPECT_EQ(s.support_score, 0.0) << "case " << i;
      EXPECT_TRUE(s.escape_required) << "case " << i;
      EXPECT_TRUE(s.abstain_required) << "case " << i;
      EXPECT_FALSE(s.resolution_earned) << "case " << i;
    }
  }
}

// Each threshold is tried at the computed value itself and one step beyond,
// so that "at or above" and "above" cannot be confused.
TEST(LyapunovCriticAssess, ThresholdBoundaries) {
  // Moderate evidence: qualities 0.8, two fibers' worth of contradiction.
  FiberBundle base;
  // Three paths of quality 0.8 with contradiction 0.3 leave every coordinate short of perfect, and
  // the asserts keep the energy strictly inside (0, 1) so the energy boundaries can be probed.
  base.fibers = {supported_fiber({path(1, 1.0, 0.8), path(2, 1.0, 0.8), path(3, 1.0, 0.8)})};
  base.fibers[0].material_contradiction = 0.3;
  const StabilityAssessment v = assess(base);
  ASSERT_GT(v.lyapunov_energy, 0.0);
  ASSERT_LT(v.lyapunov_energy, 1.0);

  using Threshold = double StabilityThresholds::*;
  using Flag = bool StabilityAssessment::*;
  struct Case {
    const char* name;
    Threshold threshold;
    double value;  // the computed quantity the threshold is compared with
    Flag flag;
    bool at_value;     // the flag when the threshold equals the value
    bool above_value;  // the flag when the threshold is just above it
  };
  const double support_value = v.support_score;
  const double energy = v.lyapunov_energy;
  const double contradiction = v.material_contradiction;
  // As traced by these cases, admissible needs coherence, relevance and completeness at or above
  // their minima. Contradiction blocks, and opposition is required, at or above their thresholds,
  // and a block makes the bundle inadmissible. Escape and abstain fire when support is strictly
  // below their minima. Neither fires when energy equals its maximum.
  const Case cases[] = {
      {"coherence_min", &StabilityThresholds::coherence_min, v.coherence,
       &StabilityAssessment::admissible, true, false},
      {"relevance_min", &StabilityThresholds::relevance_min, v.relevance,
       &StabilityAssessment::admissible, true, false},
      {"completeness_min", &StabilityThresholds::completeness_min, v.chain_completeness,
       &StabilityAssessment::admissible, true, false},
      {"contradiction_block_min", &StabilityThresholds::contradiction_block_min, contradiction,
       &StabilityAssessment::contradiction_blocks, true, false},
      {"contradiction_block_min gate", &StabilityThresholds::contradiction_block_min, contradiction,
       &StabilityAssessment::admissible, false, true},
      {"opposition_contradiction_min", &StabilityThresholds::opposition_contradiction_min,
       contradiction, &StabilityAssessment::opposition_required, true, false},
      {"escape_support_min", &StabilityThresholds::escape_support_min, support_value,
       &StabilityAssessment::escape_required, false, true},
      {"abstain_support_min", &StabilityThresholds::abstain_support_min, support_value,
       &StabilityAssessment::abstain_required, false, true},
      {"escape_energy_max", &StabilityThresholds::escape_energy_max, energy,
       &StabilityAssessment::escape_required, false, false},
      {"abstain_energy_max", &StabilityThresholds::abstain_energy_max, energy,
       &StabilityAssessment::abstain_required, false, false},
  };
  for (const Case& c : cases) {
    // Contradiction thresholds of 0.9 and energy maxima of 1 keep the other gates quiet, so each
    // case sees only the threshold it overwrites.
    StabilityThresholds t = lenient_thresholds();
    t.contradiction_block_min = 0.9;
    t.opposition_contradiction_min = 0.9;
    t.escape_energy_max = 1.0;
    t.abstain_energy_max = 1.0;
    t.*c.threshold = c.value;
    EXPECT_EQ(assess(base, QueryMode::standard, t).*c.flag, c.at_value) << c.name << " at";
    // nextafter towards 2.0 gives the smallest double above the value, which separates "at" from
    // "above" with no tolerance.
    t.*c.threshold = std::nextafter(c.value, 2.0);
    EXPECT_EQ(assess(base, QueryMode::standard, t).*c.flag, c.above_value) << c.name << " above";
  }

  // The energy thresholds: just below the energy they fire.
  StabilityThresholds t = lenient_thresholds();
  // One step below the energy, all three energy comparisons fire. The energy reason is appended
  // last.
  t.escape_energy_max = std::nextafter(energy, 0.0);
  t.abstain_energy_max = std::nextafter(energy, 0.0);
  t.energy_reason_max = std::nextafter(energy, 0.0);
  StabilityAssessment s = assess(base, QueryMode::standard, t);
  EXPECT_TRUE(s.escape_required);
  EXPECT_TRUE(s.abstain_required);
  EXPECT_EQ(s.reasons.back(), "Lyapunov energy remains outside the practical stability set");
  t.energy_reason_max = energy;
  EXPECT_NE(assess(base, QueryMode::standard, t).reasons.back(),
            "Lyapunov energy remains outside the practical stability set");

  // The practical set and resolution follow the mode-adjusted ceiling.
  LyapunovTargets ceiling;
  // Practical stability needs energy at or below the ceiling. Resolution also needs support at or
  // above resolution_support_min, set here to the support itself. Lowering the ceiling by one step
  // removes both.
  ceiling.energy_ceiling = energy;
  t = lenient_thresholds();
  t.contradiction_block_min = 0.9;
  t.resolution_support_min = support_value;
  s = assess(base, QueryMode::standard, t, uniform_stability_weights(1.0), {}, ceiling);
  EXPECT_TRUE(s.practically_stable);
  EXPECT_TRUE(s.resolution_earned);
  ceiling.energy_ceiling = std::nextafter(energy, 0.0);
  s = assess(base, QueryMode::standard, t, uniform_stability_weights(1.0), {}, ceiling);
  EXPECT_FALSE(s.practically_stable);
  EXPECT_FALSE(s.resolution_earned);
}

TEST(LyapunovCriticAssess, FixedGateAndFlagConstants) {
  struct Case {
    const char* name;
    std::function<void(FiberBundle*)> setup;
    bool admissible;
    bool escape;
    bool abstain;
  };
  const auto set_quality = [](FiberBundle* b, double FiberPath::*field, double value) {
    for (FiberPath& p : b->fibers[0].paths) {
      p.*field = value;
    }
  };
  // Provenance 0.25 passes and 0.2 fails admission, also forcing escape and abstain. Temporal
  // validity 0.2 only forces abstain, and 0.25 does not. One quarantined path among 10 paths is
  // exactly 0.1 and passes. Among 9 paths it is 1/9 ≈ 0.111, which fails admission and forces
  // escape.
  const Case cases[] = {
      {"provenance 0.25 passes",
       [&](FiberBundle* b) { set_quality(b, &FiberPath::provenance, 0.25); }, true, false, false},
      {"provenance 0.2 fails", [&](FiberBundle* b) { set_quality(b, &FiberPath::provenance, 0.2); },
       false, true, true},
      {"temporal validity 0.2 abstains",
       [&](FiberBundle* b) { set_quality(b, &FiberPath::temporal_validity, 0.2); }, true, false,
       true},
      {"temporal validity 0.25 does not",
       [&](FiberBundle* b) { set_quality(b, &FiberPath::temporal_validity, 0.25); }, true, false,
       false},
      {"quarantine of exactly 0.1",
       [](FiberBundle* b) {
         for (std::uint64_t id = 5; id <= 10; ++id) {
           b->fibers[0].paths.push_back(path(id));
         }
         b->fibers[0].quarantined_paths = 1;
       },
       true, false, false},
      {"quarantine above 0.1",
       [](FiberBundle* b) {
         for (std::uint64_t id = 5; id <= 9; ++id) {
           b->fibers[0].paths.push_back(path(id));
         }
         b->fibers[0].quarantined_paths = 1;
       },
       false, true, false},
  };
  for (const Case& c : cases) {
    FiberBundle b = healthy_bundle();
    c.setup(&b);
    StabilityThresholds t = lenient_thresholds();
    // Energy maxima of 1 silence the energy gates, so the flags come only from the fixed
    // constants.
    t.escape_energy_max = 1.0;
    t.abstain_energy_max = 1.0;
    const StabilityAssessment s = assess(b, QueryMode::standard, t);
    EXPECT_EQ(s.admissible, c.admissible) << c.name;
    EXPECT_EQ(s.escape_required, c.escape) << c.name;
    EXPECT_EQ(s.abstain_required, c.abstain) << c.name;
  }

  // A pattern lock above 0.7 calls for an escape; at 0.55 or below it does
  // not call for opposition either.
  FiberBundle lock;
  // A single path gives a lock of 0.45 + 0.35 + 0.2/3 ≈ 0.867, above both 0.7 and 0.55.
  lock.fibers = {supported_fiber({path(1)})};
  StabilityThresholds t = lenient_thresholds();
  t.escape_energy_max = 1.0;
  const StabilityAssessment locked = assess(lock, QueryMode::standard, t);
  ASSERT_GT(locked.pattern_lock, 0.7);
  EXPECT_TRUE(locked.escape_required);
  EXPECT_TRUE(locked.opposition_required);
}

TEST(LyapunovCriticAssess, OppositionFromFiberCountAndShare) {
  FiberBundle two;
  // Two healthy fibers keep the lock near 0.179 and the share at 0, yet opposition is still
  // required. A single healthy fiber does not require it.
  two.fibers = {supported_fiber({path(1), path(2), path(3), path(4)}),
                supported_fiber({path(1), path(2), path(3), path(4)})};
  StabilityAssessment s = assess(two);
  EXPECT_EQ(s.contradiction_share, 0.0);
  EXPECT_LE(s.pattern_lock, 0.55);
  EXPECT_TRUE(s.opposition_required);
  EXPECT_FALSE(assess(healthy_bundle()).opposition_required);

  FiberBundle contested = healthy_bundle();
  contested.fibers[0].groups.push_back(opposition(4));
  s = assess(contested);
  // One opposition group among five gives a share of 0.2, which counts as contradiction. The
  // excess 0.05/0.85 floors the energy at about 0.385.
  EXPECT_DOUBLE_EQ(s.contradiction_share, 0.2);
  EXPECT_TRUE(s.opposition_required);
  EXPECT_GE(s.lyapunov_energy, 0.35);  // the share counts as contradiction
}

TEST(LyapunovCriticAssess, ReasonsInTheirFixedOrder) {
  TargetFiber f = supported_fiber({path(1), path(2)});
  f.route_diversity = 0.1;
  f.family_independence = 0.2;
  f.material_contradiction = 0.6;
  f.quarantined_paths = 1;
  f.groups = {support(1)};  // a single counted path: pattern lock
  FiberBundle b;
  b.fibers = {f};
  b.budget_bound = true;
  // Reading the values above: route 0.1 and family 0.2 are low, contradiction 0.6 both counts and
  // blocks, the budget and quarantine each add a reason, and the energy leaves the set. The
  // reasons always come in this order.
  const std::vector<std::string> all = {
      "relevant independent route diversity is low",
      "independent evidence-family support is weak",
      "material contradictory evidence is present",
      "unresolved material contradiction blocks resolution",
      "the bundle shows premature pattern lock",
      "the evidence chain is incomplete or under-sourced",
      "irrelevant retrieval paths were quarantined",
      "Lyapunov energy remains outside the practical stability set",
  };
  EXPECT_EQ(assess(b).reasons, all);

  // Route diversity exactly 0.25 and family support exactly 0.5 are enough.
  FiberBundle edge = healthy_bundle();
  edge.fibers[0].route_diversity = 0.25;
  edge.fibers[0].family_independence = 0.5;
  EXPECT_TRUE(assess(edge).reasons.empty());
}

TEST(LyapunovCriticAssess, InvalidLyapunovWeightsFailClosed) {
  LyapunovWeights w;
  w.pattern_lock = kNaN;
  StabilityThresholds t = lenient_thresholds();
  t.escape_energy_max = 1.0;
  t.abstain_energy_max = 1.0;
  t.energy_reason_max = 1.0;
  // A NaN lock weight makes the energy infinite while the state, and so state_norm, is unaffected.
  // Admission ignores energy, but infinite energy exceeds the maxima of 1, forcing escape, abstain
  // and the energy reason.
  const StabilityAssessment s =
      assess(healthy_bundle(), QueryMode::standard, t, uniform_stability_weights(1.0), w);
  EXPECT_EQ(s.lyapunov_energy, kInf);
  EXPECT_EQ(s.state_norm, 0.0);
  EXPECT_TRUE(s.admissible);
  EXPECT_FALSE(s.practically_stable);
  EXPECT_FALSE(s.resolution_earned);
  EXPECT_TRUE(s.escape_required);
  EXPECT_TRUE(s.abstain_required);
  EXPECT_EQ(s.reasons, std::vector<std::string>{
                           "Lyapunov energy remains outside the practical stability set"});
}

TEST(LyapunovCriticAssess, InfiniteEnergyIsNeverStableEvenUnderAnInfiniteCeiling) {
  LyapunovWeights w;
  // A zero coherence weight is invalid, and infinite energy is not treated as within an infinite
  // ceiling.
  w.coherence = 0.0;
  LyapunovTargets targets;
  targets.energy_ceiling = kInf;
  const StabilityAssessment s = assess(healthy_bundle(), QueryMode::standard, lenient_thresholds(),
                                       uniform_stability_weights(1.0), w, targets);
  EXPECT_EQ(s.lyapunov_energy, kInf);
  EXPECT_TRUE(s.admissible);
  EXPECT_FALSE(s.practically_stable);
  EXPECT_FALSE(s.resolution_earned);
}

TEST(LyapunovCriticAssess, LyapunovMeasuresUseModeAndTargets) {
  const LyapunovCritic critic;
  FiberBundle b = healthy_bundle();
  for (FiberPath& p : b.fibers[0].paths) {
    p.temporal_validity = 0.9;
  }
  for (const QueryMode mode : {QueryMode::factual, QueryMode::standard, QueryMode::theoretical}) {
    const StabilityAssessment s = assess(b, mode);
    // Recomputing state and energy from the returned assessment must reproduce state_norm (the
    // square root of norm_squared) and lyapunov_energy exactly, in each mode.
    const LyapunovState x = critic.state(s, mode, {});
    EXPECT_EQ(s.state_norm, std::sqrt(x.norm_squared)) << static_cast<int>(mode);
    EXPECT_EQ(s.lyapunov_energy, critic.energy(x, mode, {})) << static_cast<int>(mode);
  }
  // Only factual mode sees a temporal validity of 0.9 as short of its target.
  EXPECT_NEAR(assess(b, QueryMode::factual).state_norm, 0.05 / 0.95, 1e-15);
  EXPECT_EQ(assess(b, QueryMode::standard).state_norm, 0.0);
}

TEST(SteadinessJudgeV0Assess, EqualsTheCriticWithVersionZeroDefaults) {
  std::vector<FiberBundle> bundles = {FiberBundle{}, healthy_bundle()};
  FiberBundle weak = healthy_bundle();
  weak.fibers[0].paths[0].provenance = 0.1;
  weak.fibers[0].material_contradiction = 0.2;
  weak.budget_bound = true;
  bundles.push_back(weak);
  const SteadinessJudgeV0 judge;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    for (const QueryMode mode : {QueryMode::factual, QueryMode::standard, QueryMode::theoretical}) {
      // The judge takes weights before thresholds. It must match the critic with default Lyapunov
      // weights and targets for the empty, healthy and weak bundles in all three modes.
      expect_same_assessment(
          judge.assess(bundles[i], mode, uniform_stability_weights(1.0), lenient_thresholds()),
          assess(bundles[i], mode), "bundle " + std::to_string(i));
    }
  }
}

// ---------------------------------------------------------------------------
// Trajectory analysis.

// Under these weights the energy is, to rounding, the squared temporal gap.
LyapunovWeights temporal_only_weights() {
  // The other ten weights stay positive and so valid, but their total of 1e-299 is negligible. The
  // energy is then the squared temporal gap divided by about 1.
  LyapunovWeights w = uniform_weights(1e-300);
  w.temporal_validity = 1.0;
  return w;
}

LyapunovSample sample_with_energy(double energy, std::uint64_t hash = 0) {
  StabilityAssessment a = targets_met();
  // Temporal validity 0.9 − 0.9√e gives a gap of (0.9 − v)/0.9 = √e. For example, e = 0.25 gives v
  // = 0.45, gap 0.5 and energy 0.25.
  a.temporal_validity = 0.9 - 0.9 * std::sqrt(energy);
  return {.bundle_hash = hash, .assessment = a};
}

std::vector<LyapunovSample> trajectory(const std::vector<double>& energies) {
  std::vector<LyapunovSample> samples;
  for (std::size_t i = 0; i < energies.size(); ++i) {
    // Hashes i + 100 are all distinct, so no trajectory built here can form a limit cycle.
    samples.push_back(sample_with_energy(energies[i], i + 100));
  }
  return samples;
}

LyapunovAnalysis analyse(const std::vector<LyapunovSample>& samples,
                         const LyapunovTargets& targets = {},
                         const LyapunovWeights& weights = temporal_only_weights(),
                         QueryMode mode = QueryMode::standard) {
  // analyse takes mode before weights and targets, unlike this helper's order.
  return LyapunovCritic().analyse(samples, mode, weights, targets);
}

TEST(LyapunovCriticAnalyse, EmptyTrajectoryGivesOnlyItsMessage) {
  const LyapunovAnalysis a = analyse({}, {}, LyapunovWeights{});
  EXPECT_TRUE(a.weights_valid);
  EXPECT_TRUE(a.positive_definite);
  // The listed weights sum to 1.0, so with the default weights the expected shares are 0.06 and
  // 0.16 themselves.
  double total = 0.0;
  for (const double w : {0.12, 0.06, 0.08, 0.12, 0.16, 0.08, 0.08, 0.08, 0.06, 0.08, 0.08}) {
    total += w;
  }
  EXPECT_DOUBLE_EQ(a.min_weight_share, 0.06 / total);
  EXPECT_DOUBLE_EQ(a.max_weight_share, 0.16 / total);
  EXPECT_FALSE(a.states_bounded || a.energies_valid || a.non_increasing || a.increase_free ||
               a.final_in_set || a.dwell_met || a.practically_stable || a.converged);
  EXPECT_TRUE(a.observations.empty());
  // A mean contraction of 1 is the value reported when no ratio was formed.
  EXPECT_EQ(a.mean_contraction, 1.0);
  EXPECT_EQ(a.messages, std::vector<std::string>{"no Lyapunov samples were provided"});

  // Weight validity is judged even without samples. All-zero weights are invalid, and their
  // minimum share is 0.
  const LyapunovAnalysis invalid = analyse({}, {}, uniform_weights(0.0));
  EXPECT_FALSE(invalid.weights_valid);
  EXPECT_FALSE(invalid.positive_definite);
  EXPECT_EQ(invalid.min_weight_share, 0.0);
  EXPECT_EQ(invalid.messages, std::vector<std::string>{"no Lyapunov samples were provided"});
}

TEST(LyapunovCriticAnalyse, ClassifiesEachStep) {
  struct Case {
    const char* name;
    std::vector<double> energies;
    std::vector<LyapunovRegime> regimes;
    bool final_in_set;
    bool dwell_met;
    bool non_increasing;
    bool practically_stable;
    std::vector<std::string> messages;
  };
  using R = LyapunovRegime;
  const std::vector<std::string> none;
  const std::vector<std::string> increased = {"Lyapunov energy increased"};
  // From the cases: the first sample is equilibrium in the set and insufficient_history outside
  // it. Later steps are equilibrium when they end in the set, unless the rise is beyond tolerance
  // (0.004 is within it, 0.07 is not). Outside the set, a rise of 0.002 or a fall of 0.003 is
  // marginal, a fall of 0.2 is descending and a rise of 0.01 diverges. With default targets the
  // dwell needs two consecutive in-set samples, and any diverging step makes the trajectory
  // non-increasing false and blocks stability.
  const Case cases[] = {
      {"one sample in the set", {0.05}, {R::equilibrium}, true, false, true, false, none},
      {"one sample outside", {0.5}, {R::insufficient_history}, false, false, true, false, none},
      {"two in the set",
       {0.05, 0.04},
       {R::equilibrium, R::equilibrium},
       true,
       true,
       true,
       true,
       none},
      {"small rise inside the set",
       {0.05, 0.054},
       {R::equilibrium, R::equilibrium},
       true,
       true,
       true,
       true,
       none},
      {"descending",
       {0.5, 0.3},
       {R::insufficient_history, R::descending},
       false,
       false,
       true,
       false,
       none},
      {"descending into the set",
       {0.5, 0.03, 0.02},
       {R::insufficient_history, R::equilibrium, R::equilibrium},
       true,
       true,
       true,
       true,
       none},
      {"marginal rise",
       {0.3, 0.302},
       {R::insufficient_history, R::marginal},
       false,
       false,
       true,
       false,
       none},
      {"marginal fall",
       {0.3, 0.297},
       {R::insufficient_history, R::marginal},
       false,
       false,
       true,
       false,
       none},
      {"diverging",
       {0.3, 0.31},
       {R::insufficient_history, R::diverging},
       false,
       false,
       false,
       false,
       increased},
      {"diverging into the set counts as dwell",
       {0.0, 0.07},
       {R::equilibrium, R::diverging},
       true,
       true,
       false,
       false,
       increased},
      {"leaving the set resets the dwell",
       {0.05, 0.5, 0.05},
       {R::equilibrium, R::diverging, R::equilibrium},
       true,
       false,
       false,
       false,
       increased},
  };
  for (const Case& c : cases) {
    const LyapunovAnalysis a = analyse(trajectory(c.energies));
    ASSERT_EQ(a.observations.size(), c.regimes.size()) << c.name;
    for (std::size_t i = 0; i < c.regimes.size(); ++i) {
      EXPECT_EQ(a.observations[i].regime, c.regimes[i]) << c.name << " step " << i;
      EXPECT_EQ(a.observations[i].index, i) << c.name;
      EXPECT_EQ(a.observations[i].bundle_hash, i + 100) << c.name;
      EXPECT_NEAR(a.observations[i].energy, c.energies[i], 1e-12) << c.name;
    }
    EXPECT_TRUE(a.weights_valid && a.positive_definite && a.states_bounded && a.energies_valid)
        << c.name;
    EXPECT_EQ(a.final_in_set, c.final_in_set) << c.name;
    EXPECT_EQ(a.dwell_met, c.dwell_met) << c.name;
    EXPECT_EQ(a.non_increasing, c.non_increasing) << c.name;
    EXPECT_EQ(a.increase_free, c.non_increasing) << c.name;
    EXPECT_EQ(a.practically_stable, c.practically_stable) << c.name;
    EXPECT_EQ(a.converged, c.practically_stable) << c.name;
    EXPECT_EQ(a.messages, c.messages) << c.name;
    EXPECT_EQ(a.initial_energy, a.observations.front().energy) << c.name;
    EXPECT_EQ(a.final_energy, a.observations.back().energy) << c.name;
    // The first observation is not a step and is skipped. Index 2 counts descending, 3 marginal
    // and 4 diverging, matching the regime numbering checked at the end of the file.
    std::uint64_t counts[5] = {};
    for (std::size_t i = 1; i < c.regimes.size(); ++i) {
      ++counts[static_cast<int>(c.regimes[i])];
    }
    EXPECT_EQ(a.descending_steps, counts[2]) << c.name;
    EXPECT_EQ(a.marginal_steps, counts[3]) << c.name;
    EXPECT_EQ(a.increasing_steps, counts[4]) << c.name;
  }
}

TEST(LyapunovCriticAnalyse, StepFields) {
  LyapunovAnalysis a = analyse(trajectory({0.3, 0.31}));
  const LyapunovObservation& first = a.observations[0];
  // The first observation has no predecessor, so its delta and relative delta are 0 and it cannot
  // meet the descent condition.
  EXPECT_EQ(first.delta, 0.0);
  EXPECT_EQ(first.relative_delta, 0.0);
  EXPECT_FALSE(first.descent_met);
  const LyapunovObservation& second = a.observations[1];
  EXPECT_EQ(second.delta, second.energy - first.energy);
  EXPECT_NEAR(second.delta, 0.01, 1e-12);
  EXPECT_EQ(second.relative_delta, second.delta / first.energy);
  EXPECT_EQ(a.max_increase, second.delta);

  // From energy 0 the relative change divides by 1e-12.
  a = analyse(trajectory({0.0, 0.07}));
  // A previous energy of 0 is replaced by 1e-12 as the divisor, giving a relative delta of
  // 0.07/1e-12 = 7e10.
  EXPECT_EQ(a.observations[0].energy, 0.0);
  EXPECT_EQ(a.observations[1].relative_delta, a.observations[1].delta / 1e-12);

  // The decrease condition compares the fall with the rate times the
  // previous squared norm (here the previous energy, 0.05).
  struct Case {
    double rate;
    bool met;
  };
  // The fall is 0.05 − 0.04 = 0.01. The previous squared norm is the temporal gap squared, 0.05.
  // Rate 0.19 asks for 0.0095 and is met; rate 0.21 asks for 0.0105 and is not.
  for (const Case c : {Case{0.02, true}, Case{0.19, true}, Case{0.21, false}, Case{1.0, false}}) {
    LyapunovTargets t;
    t.decrease_rate = c.rate;
    a = analyse(trajectory({0.05, 0.04}), t);
    EXPECT_EQ(a.observations[1].descent_met, c.met) << c.rate;
  }
  // The condition is recorded but does not decide the regime.
  LyapunovTargets strict;
  strict.decrease_rate = 1.0;
  a = analyse(trajectory({0.5, 0.3}), strict);
  EXPECT_FALSE(a.observations[1].descent_met);
  EXPECT_EQ(a.observations[1].regime, LyapunovRegime::descending);
}

TEST(LyapunovCriticAnalyse, ContractionOutsideThePracticalSet) {
  LyapunovAnalysis a = analyse(trajectory({0.5, 0.3}));
  // A contraction is the energy ratio of a step that starts outside the set: 0.3/0.5 = 0.6.
  EXPECT_NEAR(a.mean_contraction, 0.6, 1e-12);
  EXPECT_NEAR(a.max_contraction, 0.6, 1e-12);

  a = analyse(trajectory({0.5, 0.3, 0.05, 0.04}));
  // The ratios are 0.6 and 0.05/0.3 ≈ 0.167. The step from 0.05 starts inside the set and is
  // excluded, so the mean is about 0.383 and the maximum is 0.6.
  EXPECT_NEAR(a.mean_contraction, (0.6 + 0.05 / 0.3) / 2.0, 1e-12);
  EXPECT_NEAR(a.max_contraction, 0.6, 1e-12);

  // Steps that start inside the set, or from zero energy, give no ratio.
  for (const std::vector<double>& energies :
       {std::vector<double>{0.05, 0.04}, std::vector<double>{0.0, 0.5}, std::vector<double>{0.2}}) {
    a = analyse(trajectory(energies));
    EXPECT_EQ(a.mean_contraction, 1.0) << energies.size();
    EXPECT_EQ(a.max_contraction, 1.0) << energies.size();
  }
  // With a ceiling below 1e-12 a step from 1e-13 gives no ratio either.
  LyapunovTargets t;
  // A ceiling of −1 puts every energy outside the set. The previous energy 1e-13 is still below
  // 1e-12 and yields no ratio.
  t.energy_ceiling = -1.0;
  a = analyse(trajectory({1e-13, 0.5}), t);
  EXPECT_EQ(a.max_contraction, 1.0);
}

TEST(LyapunovCriticAnalyse, LimitCycleNeedsAReturnAfterAnotherState) {
  struct Case {
    std::vector<std::uint64_t> hashes;
    bool cycle;
  };
  // From the cases, a cycle is flagged when a hash equals the hash of a sample at least two
  // positions earlier. An immediate repeat such as 1, 1 does not count, and 1, 1, 1 does. A zero
  // hash is not special.
  const Case cases[] = {
      {{1, 2, 1}, true},    {{1, 1}, false},       {{1, 1, 1}, true},     {{1, 2, 2}, false},
      {{1, 2, 3, 2}, true}, {{1, 2, 3, 4}, false}, {{7, 7, 8, 8}, false}, {{0, 5, 0}, true},
  };
  for (const Case& c : cases) {
    std::vector<LyapunovSample> samples;
    for (const std::uint64_t h : c.hashes) {
      samples.push_back(sample_with_energy(0.04, h));
    }
    const LyapunovAnalysis a = analyse(samples);
    std::string tag;
    for (const std::uint64_t h : c.hashes) {
      tag += std::to_string(h) + " ";
    }
    EXPECT_EQ(a.limit_cycle, c.cycle) << tag;
    // All energies here are 0.04 and inside the set, so the cycle alone decides stability and the
    // message. No observation is ever labelled limit_cycle.
    EXPECT_EQ(a.practically_stable, !c.cycle) << tag;
    EXPECT_EQ(a.messages.empty(), !c.cycle) << tag;
    if (c.cycle) {
      EXPECT_EQ(a.messages.front(), "bundle hash entered a limit cycle") << tag;
    }
    for (const LyapunovObservation& o : a.observations) {
      EXPECT_NE(o.regime, LyapunovRegime::limit_cycle) << tag;
    }
  }
}

TEST(LyapunovCriticAnalyse, OscillationCountsReversalsBeyondTheDeadband) {
  struct Case {
    const char* name;
    std::vector<double> energies;
    bool oscillating;
  };
  // From the cases, a reversal counts only between two adjacent steps that are both larger than
  // the deadband and of opposite sign. A flat or small step in between breaks the pair, and two
  // reversals are needed. In "reversals apart", up-down, flat, up-down gives two separate
  // reversals.
  const Case cases[] = {
      {"up, down, up", {0.3, 0.4, 0.3, 0.4}, true},
      {"down, up, down", {0.4, 0.3, 0.4, 0.3}, true},
      {"up, down: too few steps", {0.3, 0.4, 0.3}, false},
      {"one reversal", {0.3, 0.4, 0.5, 0.4}, false},
      {"monotone", {0.6, 0.5, 0.4, 0.3}, false},
      {"steps within the deadband", {0.3, 0.3015, 0.3, 0.3015, 0.3}, false},
      {"small step breaks the pair", {0.3, 0.4, 0.401, 0.3, 0.4}, false},
      {"flat steps are no sign", {0.3, 0.4, 0.4, 0.3, 0.3}, false},
      {"reversals apart", {0.3, 0.4, 0.3, 0.3, 0.4, 0.3}, true},
  };
  for (const Case& c : cases) {
    const LyapunovAnalysis a = analyse(trajectory(c.energies));
    EXPECT_EQ(a.oscillating, c.oscillating) << c.name;
    EXPECT_FALSE(a.practically_stable) << c.name;
    if (c.oscillating) {
      EXPECT_EQ(a.messages.front(), "Lyapunov energy oscillated") << c.name;
    }
    for (const LyapunovObservation& o : a.observations) {
      EXPECT_NE(o.regime, LyapunovRegime::oscillating) << c.name;
    }
  }
  // The deadband comes from the targets.
  LyapunovTargets wide;
  wide.oscillation_deadband = 0.2;
  // With a deadband of 0.2, steps of 0.1 no longer count, so the same up-down-up trajectory is not
  // oscillating.
  EXPECT_FALSE(analyse(trajectory({0.3, 0.4, 0.3, 0.4}), wide).oscillating);
}

// Each tolerance is set to the exact quantity it is compared with, then one
// step towards 0, so that "beyond" and "at or beyond" cannot be confused.
TEST(LyapunovCriticAnalyse, TolerancesAtTheirExactBoundary) {
  using R = LyapunovRegime;
  struct Case {
    const char* name;
    std::vector<double> energies;
    double LyapunovTargets::*field;
    std::function<double(const LyapunovObservation&)> boundary;  // of the last step
    R at;      // last regime when the tolerance equals the boundary
    R beyond;  // last regime when it is one step closer to 0
  };
  // A rise equal to increase_tolerance stays marginal, and a fall equal to descent_tolerance stays
  // marginal. An energy equal to the ceiling is in the set. Moving each tolerance one double
  // towards 0 flips the last regime.
  const Case cases[] = {
      {"increase tolerance",
       {0.3, 0.31},
       &LyapunovTargets::increase_tolerance,
       [](const LyapunovObservation& o) { return o.delta; },
       R::marginal,
       R::diverging},
      {"descent tolerance",
       {0.5, 0.3},
       &LyapunovTargets::descent_tolerance,
       [](const LyapunovObservation& o) { return -o.delta; },
       R::marginal,
       R::descending},
      {"energy ceiling",
       {0.5, 0.3},
       &LyapunovTargets::energy_ceiling,
       [](const LyapunovObservation& o) { return o.energy; },
       R::equilibrium,
       R::descending},
  };
  for (const Case& c : cases) {
    const std::vector<LyapunovSample> samples = trajectory(c.energies);
    const double boundary = c.boundary(analyse(samples).observations.back());
    LyapunovTargets t;
    t.*c.field = boundary;
    EXPECT_EQ(analyse(samples, t).observations.back().regime, c.at) << c.name;
    t.*c.field = std::nextafter(boundary, 0.0);
    EXPECT_EQ(analyse(samples, t).observations.back().regime, c.beyond) << c.name;
  }

  // A step whose magnitude equals the deadband does not count for a reversal.
  const std::vector<LyapunovSample> samples = trajectory({0.3, 0.4, 0.3, 0.4});
  double smallest = 1.0;
  for (const LyapunovObservation& o : analyse(samples).observations) {
    if (o.index > 0) {
      smallest = std::min(smallest, std::fabs(o.delta));
    }
  }
  LyapunovTargets t;
  t.oscillation_deadband = smallest;
  // A step exactly equal to the deadband does not count towards a reversal. One double below it,
  // every step counts and oscillation is detected.
  EXPECT_FALSE(analyse(samples, t).oscillating);
  t.oscillation_deadband = std::nextafter(smallest, 0.0);
  EXPECT_TRUE(analyse(samples, t).oscillating);
}

TEST(LyapunovCriticAnalyse, MessageOrder) {
  // Cycle and oscillation together: only the cycle is named, then the rest.
  std::vector<LyapunovSample> samples = {sample_with_energy(0.3, 1), sample_with_energy(0.4, 2),
                                         sample_with_energy(0.3, 1), sample_with_energy(0.4, 2)};
  LyapunovAnalysis a = analyse(samples);
  EXPECT_TRUE(a.limit_cycle);
  EXPECT_TRUE(a.oscillating);
  // With a cycle present, only the cycle is named and the oscillation message is left out, even
  // though oscillating is still true. The increase message follows.
  EXPECT_EQ(a.messages, (std::vector<std::string>{"bundle hash entered a limit cycle",
                                                  "Lyapunov energy increased"}));

  // Invalid weights: every energy is infinite, and nothing is a contraction.
  LyapunovWeights invalid;
  invalid.relevance = -1.0;
  // A −1 relevance weight invalidates every energy. The states themselves remain bounded, and the
  // weight message precedes the energy message.
  a = analyse(trajectory({0.5, 0.3, 0.2}), {}, invalid);
  EXPECT_FALSE(a.weights_valid);
  EXPECT_FALSE(a.positive_definite);
  EXPECT_TRUE(a.states_bounded);
  EXPECT_FALSE(a.energies_valid);
  EXPECT_FALSE(a.practically_stable);
  EXPECT_EQ(a.initial_energy, kInf);
  EXPECT_EQ(a.final_energy, kInf);
  EXPECT_EQ(a.mean_contraction, 1.0);
  EXPECT_EQ(a.max_contraction, 1.0);
  EXPECT_EQ(a.messages, (std::vector<std::string>{"Lyapunov weights must be finite and positive",
                                                  "Lyapunov energy is invalid"}));

  // Valid but overflowing weights: energies are infinite, weights are not
  // to blame.
  samples = trajectory({0.0, 0.5});
  // Each energy sums weights of 1e308 to infinity. The weights are valid, so only the energy
  // message appears.
  a = analyse(samples, {}, uniform_weights(1e308));
  EXPECT_TRUE(a.weights_valid);
  EXPECT_FALSE(a.energies_valid);
  EXPECT_EQ(a.max_contraction, 1.0);
  EXPECT_EQ(a.messages, std::vector<std::string>{"Lyapunov energy is invalid"});
}

TEST(LyapunovCriticAnalyse, DwellSamplesAndModeComeFromAdjustedTargets) {
  LyapunovTargets t;
  // A dwell of 0 acts as 1, so one in-set sample is enough. A final sample of 0.5 outside the set
  // fails it.
  t.dwell_samples = 0;  // acts as 1
  LyapunovAnalysis a = analyse(trajectory({0.05}), t);
  EXPECT_TRUE(a.dwell_met);
  EXPECT_TRUE(a.practically_stable);
  a = analyse(trajectory({0.05, 0.5}), t);
  EXPECT_FALSE(a.dwell_met);

  t.dwell_samples = 3;
  a = analyse(trajectory({0.05, 0.04}), t);
  EXPECT_FALSE(a.dwell_met);
  // With three required, the last three samples 0.05, 0.04 and 0.03 must all be in the set. The
  // first sample, 0.5, does not matter.
  a = analyse(trajectory({0.5, 0.05, 0.04, 0.03}), t);
  EXPECT_TRUE(a.dwell_met);
  EXPECT_TRUE(a.practically_stable);

  // Factual mode tightens the temporal target: the version-0 assessment that
  // meets every standard target is no longer at the origin.
  const std::vector<LyapunovSample> met = {{.bundle_hash = 1, .assessment = targets_met()},
                                           {.bundle_hash = 2, .assessment = targets_met()}};
  a = analyse(met, {}, LyapunovWeights{}, QueryMode::standard);
  EXPECT_EQ(a.final_energy, 0.0);
  // analyse applies the factual targets, so temporal validity 0.9 falls short of 0.95 and the
  // final energy matches the critic's factual energy for the same assessment.
  a = analyse(met, {}, LyapunovWeights{}, QueryMode::factual);
  const LyapunovCritic critic;
  const double expected = critic.energy(critic.state(targets_met(), QueryMode::factual, {}),
                                        QueryMode::factual, LyapunovWeights{});
  EXPECT_GT(expected, 0.0);
  EXPECT_EQ(a.final_energy, expected);
}

TEST(LyapunovRegimeName, NamesAndFallback) {
  struct Case {
    int value;
    const char* name;
  };
  // The values 0 to 6 have their own names. Any other value, such as 7 or 255, falls back to
  // insufficient_history.
  const Case cases[] = {{0, "insufficient_history"},
                        {1, "equilibrium"},
                        {2, "descending"},
                        {3, "marginal"},
                        {4, "diverging"},
                        {5, "oscillating"},
                        {6, "limit_cycle"},
                        {7, "insufficient_history"},
                        {255, "insufficient_history"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(lyapunov_regime_name(static_cast<LyapunovRegime>(c.value)), c.name) << c.value;
  }
}

}  // namespace
}  // namespace tessarin
