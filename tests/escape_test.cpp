// The escape plan steers the pipeline's next expansion: a wrong action, a
// wrong order or a missing admissibility block changes what is searched and
// whether an answer may be given.

#include "tessarin/escape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

using A = EscapeAction;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<EscapeAction> actions_of(const EscapePlan& plan) {
  std::vector<EscapeAction> actions;
  for (const EscapeTask& task : plan.tasks) {
    actions.push_back(task.action);
  }
  return actions;
}

// Renders actions as their integer values, each followed by a space. Comparing these strings
// checks both membership and order in one assertion, and a failure prints both whole sequences.
std::string names(const std::vector<EscapeAction>& actions) {
  std::string out;
  for (EscapeAction action : actions) {
    out += std::to_string(static_cast<int>(action)) + " ";
  }
  return out;
}

// An assessment that satisfies no rule, so each case shows exactly what one
// change plans.
StabilityAssessment quiet() {
  // Each assignment switches off a rule that the default assessment fires in the first test:
  // temporal validity below 1, the verifier flag, low route diversity in theoretical mode, and the
  // block. The fields left at their defaults fire nothing, as the "quiet" case confirms.
  StabilityAssessment a;
  a.temporal_validity = 1.0;
  a.route_diversity = 1.0;
  a.external_verification_required = false;
  a.lyapunov_energy = 0.0;
  return a;
}

// Builds one fiber per node. The tests expect every task to carry the node of a single-fiber
// bundle, and node 0 when the bundle has no fibers.
FiberBundle bundle_with_targets(std::vector<NodeId> targets) {
  FiberBundle bundle;
  for (NodeId node : targets) {
    TargetFiber fiber;
    fiber.target_node = node;
    bundle.fibers.push_back(fiber);
  }
  return bundle;
}

// With a default assessment, every mode plans the time-valid search, the verifier and the block.
// Theoretical mode also inserts the labelled analogy before the block. Mode values outside the
// named ones, 3 and 255, must plan exactly as standard does.
TEST(CorrectiveEscapePlan, DefaultAssessmentDependsOnMode) {
  const FiberBundle bundle = bundle_with_targets({42});
  const StabilityAssessment a;
  struct Case {
    QueryMode mode;
    std::vector<EscapeAction> expected;
  };
  const std::vector<Case> cases = {
      {QueryMode::standard,
       {A::find_time_valid_evidence, A::obtain_external_verifier, A::admissibility_blocked}},
      {QueryMode::factual,
       {A::find_time_valid_evidence, A::obtain_external_verifier, A::admissibility_blocked}},
      {QueryMode::theoretical,
       {A::find_time_valid_evidence, A::obtain_external_verifier, A::explore_labelled_analogy,
        A::admissibility_blocked}},
      // Unknown modes act as standard.
      {static_cast<QueryMode>(3),
       {A::find_time_valid_evidence, A::obtain_external_verifier, A::admissibility_blocked}},
      {static_cast<QueryMode>(255),
       {A::find_time_valid_evidence, A::obtain_external_verifier, A::admissibility_blocked}},
  };
  for (const Case& c : cases) {
    const EscapePlan plan = CorrectiveEscape{}.plan(bundle, a, c.mode);
    const int mode = static_cast<int>(c.mode);
    EXPECT_EQ(names(actions_of(plan)), names(c.expected)) << "mode " << mode;
    // The flag is expected to be set here because the block is the last action, and no_action is
    // expected to be false because tasks exist.
    EXPECT_TRUE(plan.admissibility_blocked) << "mode " << mode;
    EXPECT_FALSE(plan.no_action) << "mode " << mode;
    // The bundle has one fiber, so every task must point at node 42.
    for (const EscapeTask& task : plan.tasks) {
      EXPECT_EQ(task.target_node, 42U) << "mode " << mode;
    }
  }
}

// Each case starts from quiet() and changes one or two fields, so the expected list is what that
// change alone plans. Boundary cases use std::nextafter to pin whether a threshold is strict. For
// example, chain completeness of exactly 0.75 plans nothing, while the next double below it plans
// retrieve_missing_edge.
TEST(CorrectiveEscapePlan, EachRuleFiresOnItsCondition) {
  struct Case {
    const char* name;
    std::function<void(StabilityAssessment&)> change;
    QueryMode mode;
    std::vector<EscapeAction> expected;
  };
  const QueryMode std_mode = QueryMode::standard;
  const QueryMode theo = QueryMode::theoretical;
  const std::vector<Case> cases = {
      {"quiet", [](StabilityAssessment&) {}, theo, {}},
      {"irrelevant",
       [](StabilityAssessment& a) { a.irrelevant_fraction = 1e-9; },
       std_mode,
       {A::quarantine_irrelevant}},
      {"contradiction",
       [](StabilityAssessment& a) { a.material_contradiction = 0.2; },
       std_mode,
       {A::seek_discriminating_evidence, A::define_discriminating_test}},
      {"chain 0.75", [](StabilityAssessment& a) { a.chain_completeness = 0.75; }, std_mode, {}},
      {"chain below 0.75",
       [](StabilityAssessment& a) { a.chain_completeness = std::nextafter(0.75, 0.0); },
       std_mode,
       {A::retrieve_missing_edge}},
      {"incompleteness",
       [](StabilityAssessment& a) { a.incompleteness = 0.01; },
       std_mode,
       {A::retrieve_missing_edge}},
      {"chain and incompleteness",
       [](StabilityAssessment& a) {
         // Low chain completeness and incompleteness both lead to the same action, and it is
         // expected once, not twice.
         a.chain_completeness = 0.1;
         a.incompleteness = 0.9;
       },
       std_mode,
       {A::retrieve_missing_edge}},
      {"family 0.75", [](StabilityAssessment& a) { a.family_support = 0.75; }, std_mode, {}},
      {"family 0.74",
       [](StabilityAssessment& a) { a.family_support = 0.74; },
       std_mode,
       {A::search_new_family}},
      {"temporal 1", [](StabilityAssessment& a) { a.temporal_validity = 1.0; }, std_mode, {}},
      {"temporal below 1",
       [](StabilityAssessment& a) { a.temporal_validity = std::nextafter(1.0, 0.0); },
       std_mode,
       {A::find_time_valid_evidence}},
      {"lock 0.55", [](StabilityAssessment& a) { a.pattern_lock = 0.55; }, std_mode, {}},
      {"lock 0.6",
       [](StabilityAssessment& a) { a.pattern_lock = 0.6; },
       std_mode,
       {A::reopen_minority}},
      {"lock with noise",
       [](StabilityAssessment& a) {
         // Any noise, here 0.05, stops the lock from reopening the minority, and only the
         // quarantine is planned.
         a.pattern_lock = 0.6;
         a.irrelevant_fraction = 0.05;
       },
       std_mode,
       {A::quarantine_irrelevant}},
      {"lock with NaN noise",
       [](StabilityAssessment& a) {
         // NaN noise also suppresses reopening, yet NaN does not trigger the quarantine either, so
         // the plan is empty.
         a.pattern_lock = 0.6;
         a.irrelevant_fraction = kNaN;
       },
       std_mode,
       {}},
      {"lock with negative zero noise",
       [](StabilityAssessment& a) {
         // Negative zero compares equal to 0.0, so it counts as no noise and the minority is
         // reopened.
         a.pattern_lock = 0.6;
         a.irrelevant_fraction = -0.0;
       },
       std_mode,
       {A::reopen_minority}},
      {"verifier",
       [](StabilityAssessment& a) { a.external_verification_required = true; },
       std_mode,
       {A::obtain_external_verifier}},
      {"diversity 0.3 standard",
       [](StabilityAssessment& a) { a.route_diversity = 0.3; },
       std_mode,
       {}},
      {"diversity 0.3 factual",
       [](StabilityAssessment& a) { a.route_diversity = 0.3; },
       QueryMode::factual,
       {}},
      {"diversity 0.3 theoretical",
       [](StabilityAssessment& a) { a.route_diversity = 0.3; },
       theo,
       {A::explore_labelled_analogy}},
      {"diversity 0.5 theoretical",
       [](StabilityAssessment& a) { a.route_diversity = 0.5; },
       theo,
       {}},
      {"energy 0.7", [](StabilityAssessment& a) { a.lyapunov_energy = 0.7; }, std_mode, {}},
      {"energy above 0.7",
       [](StabilityAssessment& a) { a.lyapunov_energy = std::nextafter(0.7, 1.0); },
       std_mode,
       {A::admissibility_blocked}},
      {"energy infinite",
       [](StabilityAssessment& a) { a.lyapunov_energy = kInf; },
       std_mode,
       {A::admissibility_blocked}},
      {"abstain",
       [](StabilityAssessment& a) { a.abstain_required = true; },
       std_mode,
       {A::admissibility_blocked}},
  };
  // This test does not check targets, so two fibers are enough to show the planned actions do not
  // depend on how many fibers the bundle has.
  const FiberBundle bundle = bundle_with_targets({7, 9});
  for (const Case& c : cases) {
    StabilityAssessment a = quiet();
    c.change(a);
    const EscapePlan plan = CorrectiveEscape{}.plan(bundle, a, c.mode);
    EXPECT_EQ(names(actions_of(plan)), names(c.expected)) << c.name;
    // no_action must hold exactly when no task is planned. admissibility_blocked must hold exactly
    // when the block is the final action.
    EXPECT_EQ(plan.no_action, c.expected.empty()) << c.name;
    EXPECT_EQ(plan.admissibility_blocked,
              !c.expected.empty() && c.expected.back() == A::admissibility_blocked)
        << c.name;
  }
}

TEST(CorrectiveEscapePlan, TasksFollowRuleOrderWithFixedTexts) {
  // Everything fires except reopening the minority, which noise forbids.
  StabilityAssessment a;
  // With noise at 0.3 and the lock at 0.9, quarantine fires and reopening is forbidden.
  // Contradiction 0.4, chain 0.5, family 0.2 and temporal validity 0.5 each fire their rule.
  // Diversity 0.1 in theoretical mode plans the analogy, and abstain plans the block. The verifier
  // comes from the default assessment.
  a.irrelevant_fraction = 0.3;
  a.material_contradiction = 0.4;
  a.chain_completeness = 0.5;
  a.family_support = 0.2;
  a.temporal_validity = 0.5;
  a.pattern_lock = 0.9;
  a.route_diversity = 0.1;
  a.abstain_required = true;
  const EscapePlan plan =
      CorrectiveEscape{}.plan(bundle_with_targets({5}), a, QueryMode::theoretical);
  const std::vector<std::pair<EscapeAction, std::string>> expected = {
      {A::quarantine_irrelevant, "quarantine irrelevant paths before any wider search"},
      {A::seek_discriminating_evidence,
       "seek discriminating evidence for the strongest material opposition"},
      {A::define_discriminating_test, "define a test that can resolve the competing explanations"},
      {A::retrieve_missing_edge,
       "retrieve the missing critical edge rather than widening all paths"},
      {A::search_new_family, "search for a new evidence family with independent ancestry"},
      {A::find_time_valid_evidence, "find evidence valid at the requested query time"},
      {A::obtain_external_verifier, "obtain an external verifier result before final resolution"},
      {A::explore_labelled_analogy,
       "explore a labelled analogy without treating it as empirical support"},
      {A::admissibility_blocked,
       "available evidence remains outside the governed admissibility set"},
  };
  // ASSERT stops the test on a size mismatch, so the indexed loop below cannot read past the end
  // of the tasks.
  ASSERT_EQ(plan.tasks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan.tasks[i].action, expected[i].first) << "task " << i;
    // Rationales are compared verbatim, so any rewording of a task text fails this test.
    EXPECT_EQ(plan.tasks[i].rationale, expected[i].second) << "task " << i;
    EXPECT_EQ(plan.tasks[i].target_node, 5U) << "task " << i;
  }

  // Without noise the minority is reopened, between the time-valid search and
  // the verifier, although its action value is the smallest.
  a.irrelevant_fraction = 0.0;
  // Standard mode drops the analogy even at diversity 0.1. Zero noise drops the quarantine and
  // allows reopening. The empty bundle leaves every target at 0.
  const EscapePlan clean = CorrectiveEscape{}.plan(FiberBundle{}, a, QueryMode::standard);
  EXPECT_EQ(names(actions_of(clean)),
            names({A::seek_discriminating_evidence, A::define_discriminating_test,
                   A::retrieve_missing_edge, A::search_new_family, A::find_time_valid_evidence,
                   A::reopen_minority, A::obtain_external_verifier, A::admissibility_blocked}));
  // Index 5 is reopen_minority in the order expected above.
  EXPECT_EQ(clean.tasks[5].rationale,
            "reopen a relevant minority explanation without rewarding noise");
  for (const EscapeTask& task : clean.tasks) {
    EXPECT_EQ(task.target_node, 0U) << "a bundle without fibers targets nothing";
  }
}

TEST(CorrectiveEscapePlan, NotANumberAddsNothing) {
  // Every score a rule compares, set to NaN on a quiet assessment.
  const std::vector<std::pair<const char*, double StabilityAssessment::*>> fields = {
      {"irrelevant_fraction", &StabilityAssessment::irrelevant_fraction},
      {"material_contradiction", &StabilityAssessment::material_contradiction},
      {"chain_completeness", &StabilityAssessment::chain_completeness},
      {"incompleteness", &StabilityAssessment::incompleteness},
      {"family_support", &StabilityAssessment::family_support},
      {"temporal_validity", &StabilityAssessment::temporal_validity},
      {"pattern_lock", &StabilityAssessment::pattern_lock},
      {"route_diversity", &StabilityAssessment::route_diversity},
      {"lyapunov_energy", &StabilityAssessment::lyapunov_energy},
  };
  for (const auto& [name, field] : fields) {
    StabilityAssessment a = quiet();
    // A pointer to member lets one loop set each compared score to NaN in turn. Theoretical mode
    // is used so that the diversity rule is reachable.
    a.*field = kNaN;
    const EscapePlan plan = CorrectiveEscape{}.plan(FiberBundle{}, a, QueryMode::theoretical);
    // No task is expected for any NaN field. This covers rules that fire below a bound, such as
    // temporal validity below 1 and chain completeness below 0.75, as well as rules that fire
    // above one, such as energy above 0.7.
    EXPECT_TRUE(plan.tasks.empty()) << name;
    EXPECT_TRUE(plan.no_action) << name;
    EXPECT_FALSE(plan.admissibility_blocked) << name;
  }
}

// The search bounds are expected to stay at 200 paths, 512 nodes, 2 hops and a budget of 500
// whatever the assessment. This holds for the quiet one, the default one and a busy one with full
// noise and infinite energy.
TEST(CorrectiveEscapePlan, BoundsAreFixed) {
  StabilityAssessment busy;
  busy.irrelevant_fraction = 1.0;
  busy.lyapunov_energy = kInf;
  for (const StabilityAssessment& a : {quiet(), StabilityAssessment{}, busy}) {
    const EscapePlan plan =
        CorrectiveEscape{}.plan(bundle_with_targets({1}), a, QueryMode::factual);
    EXPECT_EQ(plan.search_paths, 200U);
    EXPECT_EQ(plan.search_nodes, 512U);
    EXPECT_EQ(plan.search_hops, 2U);
    EXPECT_EQ(plan.search_budget, 500U);
  }
}

}  // namespace
}  // namespace tessarin
