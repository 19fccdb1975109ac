// The repair plan is what the pipeline records as its bounded proposal and
// what tells it to stop or reopen: a wrong flag answers when it must not, and
// a wrong summary line breaks every consumer that reads the energy back.

#include "tessarin/auto_repair.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

using R = SafeRepairAction;

// NaN makes every ordered comparison false. That is why a NaN pressure fires nothing while
// infinity fires.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes the action enum values as space-separated integers, so one string comparison checks both
// which actions were planned and their order.
std::string names(const AutoRepairPlan& plan) {
  std::string out;
  for (const SafeRepairTask& task : plan.actions) {
    out += std::to_string(static_cast<int>(task.action)) + " ";
  }
  return out;
}

// The same encoding for an expected list, so both sides of an EXPECT_EQ match in form.
std::string names(const std::vector<SafeRepairAction>& actions) {
  std::string out;
  for (SafeRepairAction action : actions) {
    out += std::to_string(static_cast<int>(action)) + " ";
  }
  return out;
}

// An assessment and opposition that satisfy no rule, so each case shows
// exactly what one change plans.
StabilityAssessment quiet() {
  // These four fields override the defaults that DefaultInputs shows firing rules. The remaining
  // defaults fire nothing.
  StabilityAssessment a;
  a.route_diversity = 1.0;
  a.provenance = 1.0;
  a.temporal_validity = 1.0;
  a.practically_stable = true;
  a.external_verification_required = false;
  return a;
}

// Each pair becomes one task with the same fixed middle field; only the action and the text vary
// between tests.
EscapePlan escape_with(std::vector<std::pair<EscapeAction, std::string>> tasks) {
  EscapePlan plan;
  for (auto& [action, text] : tasks) {
    plan.tasks.push_back(EscapeTask{action, 3, std::move(text)});
  }
  return plan;
}

const char kEscapeQuarantine[] = "quarantine irrelevant paths before any wider search";
const char kEscapeVerifier[] = "obtain an external verifier result before final resolution";

TEST(RecursiveAutoRepairPlan, DefaultInputs) {
  const AutoRepairPlan plan =
      RecursiveAutoRepairController{}.plan(StabilityAssessment{}, OppositionReport{}, EscapePlan{});
  // A default assessment has energy and norm 1.0 and no reasons, so the summary is just the
  // formatted line.
  EXPECT_EQ(plan.summary,
            std::vector<std::string>{"Lyapunov energy=1.000000, state_norm=1.000000"});
  EXPECT_EQ(names(plan),
            names({R::retain_minority_paths, R::request_source_evidence, R::rerun_validity_window,
                   R::independent_test, R::external_semantic_verification}));
  EXPECT_FALSE(plan.stop_required);
  EXPECT_FALSE(plan.reopen_required);
  EXPECT_TRUE(plan.objections.empty());
  EXPECT_TRUE(plan.test_proposals.empty());
}

TEST(RecursiveAutoRepairPlan, EachRuleFiresOnItsCondition) {
  struct Case {
    const char* name;
    std::function<void(StabilityAssessment&, OppositionReport&)> change;
    std::vector<SafeRepairAction> expected;
  };
  using S = StabilityAssessment;
  using O = OppositionReport;
  // Thresholds in these pairs: pattern_lock fires above 0.55, route_diversity below 0.25,
  // provenance and chain_completeness below 0.75, and temporal_validity below 1. Pressure fires at
  // 0.5 and above, including infinity; one ulp under 0.5 and NaN fire nothing.
  const std::vector<Case> cases = {
      {"quiet", [](S&, O&) {}, {}},
      {"lock 0.55", [](S& a, O&) { a.pattern_lock = 0.55; }, {}},
      {"lock 0.56", [](S& a, O&) { a.pattern_lock = 0.56; }, {R::retain_minority_paths}},
      {"diversity 0.25", [](S& a, O&) { a.route_diversity = 0.25; }, {}},
      {"diversity 0.24", [](S& a, O&) { a.route_diversity = 0.24; }, {R::retain_minority_paths}},
      {"incompleteness", [](S& a, O&) { a.incompleteness = 0.1; }, {R::request_source_evidence}},
      {"provenance 0.75", [](S& a, O&) { a.provenance = 0.75; }, {}},
      {"provenance 0.74", [](S& a, O&) { a.provenance = 0.74; }, {R::request_source_evidence}},
      {"chain 0.75", [](S& a, O&) { a.chain_completeness = 0.75; }, {}},
      {"chain 0.74", [](S& a, O&) { a.chain_completeness = 0.74; }, {R::request_source_evidence}},
      {"material contradiction",
       [](S& a, O&) { a.material_contradiction = 0.01; },
       {R::preserve_contested}},
      {"contradiction share",
       [](S& a, O&) { a.contradiction_share = 0.01; },
       {R::preserve_contested}},
      {"pressure 0.5", [](S&, O& o) { o.pressure = 0.5; }, {R::preserve_contested}},
      {"pressure 0.49", [](S&, O& o) { o.pressure = 0.49; }, {}},
      {"pressure below 0.5", [](S&, O& o) { o.pressure = std::nextafter(0.5, 0.0); }, {}},
      {"pressure infinite", [](S&, O& o) { o.pressure = kInf; }, {R::preserve_contested}},
      {"pressure NaN", [](S&, O& o) { o.pressure = kNaN; }, {}},
      {"temporal 1", [](S& a, O&) { a.temporal_validity = 1.0; }, {}},
      {"temporal 0.99", [](S& a, O&) { a.temporal_validity = 0.99; }, {R::rerun_validity_window}},
      {"test proposal", [](S&, O& o) { o.test_proposals = {"measure it"}; }, {R::independent_test}},
      {"not practically stable",
       [](S& a, O&) { a.practically_stable = false; },
       {R::independent_test}},
      {"irrelevant", [](S& a, O&) { a.irrelevant_fraction = 0.2; }, {R::quarantine_irrelevant}},
      {"verifier",
       [](S& a, O&) { a.external_verification_required = true; },
       {R::external_semantic_verification}},
      {"abstain", [](S& a, O&) { a.abstain_required = true; }, {R::stop_without_evidence}},
      {"all",
       [](S& a, O& o) {
         // Starting again from the raw defaults brings back the rules those defaults fire. The
         // expected list then shows every rule, in its fixed order.
         a = StabilityAssessment{};
         a.pattern_lock = 0.9;
         a.material_contradiction = 0.3;
         a.irrelevant_fraction = 0.5;
         a.abstain_required = true;
         o.test_proposals = {"t"};
       },
       {R::retain_minority_paths, R::request_source_evidence, R::preserve_contested,
        R::rerun_validity_window, R::independent_test, R::quarantine_irrelevant,
        R::external_semantic_verification, R::stop_without_evidence}},
  };
  for (const Case& c : cases) {
    StabilityAssessment a = quiet();
    OppositionReport o;
    c.change(a, o);
    const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, o, EscapePlan{});
    EXPECT_EQ(names(plan), names(c.expected)) << c.name;
    // With an empty escape plan, stop_required follows abstain_required alone.
    EXPECT_EQ(plan.stop_required, a.abstain_required) << c.name;
    for (const SafeRepairTask& task : plan.actions) {
      // The plan only proposes repairs; none is marked executed.
      EXPECT_FALSE(task.executed) << c.name;
    }
  }
}

TEST(RecursiveAutoRepairPlan, RulesCarryTheirFixedTexts) {
  StabilityAssessment a;
  a.pattern_lock = 0.9;
  a.material_contradiction = 0.3;
  a.irrelevant_fraction = 0.5;
  a.abstain_required = true;
  const AutoRepairPlan plan =
      RecursiveAutoRepairController{}.plan(a, OppositionReport{}, EscapePlan{});
  const std::vector<std::string> expected = {
      "retain relevant minority paths before convergence",
      "request source evidence for unsupported or incomplete critical edges",
      "preserve the conclusion as contested until discriminating evidence arrives",
      "rerun retrieval at the requested validity window",
      "execute or request an independent test that reduces the dominant epistemic error "
      "coordinate",
      "quarantine irrelevant paths before any wider retrieval",
      "obtain external semantic verification before final resolution",
      "stop rather than converting missing evidence into a fluent answer",
  };
  // One text per fired rule, in the same order as the actions.
  ASSERT_EQ(plan.actions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan.actions[i].text, expected[i]) << "action " << i;
  }
}

TEST(RecursiveAutoRepairPlan, NotANumberAddsNothing) {
  const std::vector<std::pair<const char*, double StabilityAssessment::*>> fields = {
      {"pattern_lock", &StabilityAssessment::pattern_lock},
      {"route_diversity", &StabilityAssessment::route_diversity},
      {"incompleteness", &StabilityAssessment::incompleteness},
      {"provenance", &StabilityAssessment::provenance},
      {"chain_completeness", &StabilityAssessment::chain_completeness},
      {"material_contradiction", &StabilityAssessment::material_contradiction},
      {"contradiction_share", &StabilityAssessment::contradiction_share},
      {"temporal_validity", &StabilityAssessment::temporal_validity},
      {"irrelevant_fraction", &StabilityAssessment::irrelevant_fraction},
  };
  for (const auto& [name, field] : fields) {
    StabilityAssessment a = quiet();
    // Assigns through the member pointer on a quiet assessment. Any action planned is then caused
    // by NaN alone, and none should be, since both "above" and "below" tests are false for NaN.
    a.*field = kNaN;
    const AutoRepairPlan plan =
        RecursiveAutoRepairController{}.plan(a, OppositionReport{}, EscapePlan{});
    EXPECT_TRUE(plan.actions.empty()) << name;
  }
}

TEST(RecursiveAutoRepairPlan, TakesOverEscapeTasksAfterTheRules) {
  // find_time_valid_evidence is not taken over, so its "ignored" text never appears in any of the
  // plans below.
  const EscapePlan escape =
      escape_with({{EscapeAction::quarantine_irrelevant, kEscapeQuarantine},
                   {EscapeAction::find_time_valid_evidence, "ignored"},
                   {EscapeAction::obtain_external_verifier, kEscapeVerifier}});
  {
    // Neither rule 6 nor rule 7 fires: both repairs come from the escape plan,
    // in its order and with its texts, after the rule repairs.
    StabilityAssessment a = quiet();
    // Fires only the validity-window rule, so the plan has one rule repair before the escape tasks
    // are appended.
    a.temporal_validity = 0.5;
    const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, OppositionReport{}, escape);
    ASSERT_EQ(names(plan), names({R::rerun_validity_window, R::quarantine_irrelevant,
                                  R::external_semantic_verification}));
    EXPECT_EQ(plan.actions[1].text, kEscapeQuarantine);
    EXPECT_EQ(plan.actions[2].text, kEscapeVerifier);
    EXPECT_FALSE(plan.stop_required);
  }
  {
    // Both rules fire: the escape tasks change nothing, the rule texts stay.
    StabilityAssessment a = quiet();
    a.irrelevant_fraction = 0.2;
    a.external_verification_required = true;
    const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, OppositionReport{}, escape);
    ASSERT_EQ(names(plan), names({R::quarantine_irrelevant, R::external_semantic_verification}));
    EXPECT_EQ(plan.actions[0].text, "quarantine irrelevant paths before any wider retrieval");
    EXPECT_EQ(plan.actions[1].text,
              "obtain external semantic verification before final resolution");
  }
  {
    // The verifier rule fires but not quarantine: the quarantine repair is
    // taken over after the verifier, out of action-value order.
    StabilityAssessment a = quiet();
    a.external_verification_required = true;
    const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, OppositionReport{}, escape);
    ASSERT_EQ(names(plan), names({R::external_semantic_verification, R::quarantine_irrelevant}));
    EXPECT_EQ(plan.actions[1].text, kEscapeQuarantine);
  }
  {
    // A hand-made plan that repeats an action: the first rationale wins.
    const EscapePlan repeated = escape_with({{EscapeAction::quarantine_irrelevant, "first"},
                                             {EscapeAction::quarantine_irrelevant, "second"}});
    // Two tasks with the same action yield one repair. Its text comes from the first task.
    const AutoRepairPlan plan =
        RecursiveAutoRepairController{}.plan(quiet(), OppositionReport{}, repeated);
    ASSERT_EQ(names(plan), names({R::quarantine_irrelevant}));
    EXPECT_EQ(plan.actions[0].text, "first");
  }
}

TEST(RecursiveAutoRepairPlan, StopAndReopenFlags) {
  struct Case {
    const char* name;
    bool abstain;
    bool blocked_task;
    bool escape_required;
    bool reopen_requested;
    bool stop;
    bool reopen;
  };
  // Columns after the name are the inputs (abstain, blocked task, escape required, reopen
  // requested) and then the expected stop and reopen flags. Stop follows abstain or a blocked
  // task; reopen follows either escape or opposition.
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false, false, false},
      {"abstain", true, false, false, false, true, false},
      {"blocked escape task", false, true, false, false, true, false},
      {"both stops", true, true, false, false, true, false},
      {"escape required", false, false, true, false, false, true},
      {"opposition reopens", false, false, false, true, false, true},
      {"both reopen", false, false, true, true, false, true},
  };
  for (const Case& c : cases) {
    StabilityAssessment a = quiet();
    a.abstain_required = c.abstain;
    a.escape_required = c.escape_required;
    OppositionReport o;
    o.reopen_requested = c.reopen_requested;
    EscapePlan escape;
    if (c.blocked_task) {
      escape = escape_with({{EscapeAction::admissibility_blocked, "blocked"}});
    }
    const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, o, escape);
    EXPECT_EQ(plan.stop_required, c.stop) << c.name;
    EXPECT_EQ(plan.reopen_required, c.reopen) << c.name;
    // A blocked escape stops the answer but plans no repair of its own.
    EXPECT_EQ(names(plan), c.abstain ? names({R::stop_without_evidence}) : std::string()) << c.name;
  }
  // Only the task stops: the plan's flag alone, without the task, does not.
  EscapePlan flag_only;
  // Sets the plan-level flag with no admissibility_blocked task in the list.
  flag_only.admissibility_blocked = true;
  EXPECT_FALSE(
      RecursiveAutoRepairController{}.plan(quiet(), OppositionReport{}, flag_only).stop_required);
}

TEST(RecursiveAutoRepairPlan, CopiesReasonsObjectionsAndProposals) {
  StabilityAssessment a = quiet();
  a.reasons = {"relevant independent route diversity is low",
               "the bundle shows premature pattern lock"};
  a.lyapunov_energy = 0.08;
  a.state_norm = 0.5;
  OppositionReport o;
  o.objections = {"b objection", "a objection", "b objection"};
  o.test_proposals = {"second test", "first test"};
  // Corroboration requests are not carried into the plan, so there is nothing to compare them
  // against.
  o.corroboration_requests = {"not copied"};
  const AutoRepairPlan plan = RecursiveAutoRepairController{}.plan(a, o, EscapePlan{});
  // The reasons come first, in their given order, and the formatted energy line is appended after
  // them.
  EXPECT_EQ(plan.summary,
            (std::vector<std::string>{"relevant independent route diversity is low",
                                      "the bundle shows premature pattern lock",
                                      "Lyapunov energy=0.080000, state_norm=0.500000"}));
  // Copied as they are: neither sorted nor de-duplicated.
  EXPECT_EQ(plan.objections, o.objections);
  EXPECT_EQ(plan.test_proposals, o.test_proposals);
}

std::string printf_fixed(double value) {
  // %f of DBL_MAX needs 309 integer digits, a sign, a point, six decimals and a terminator, which
  // fits in 400 bytes.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

TEST(RecursiveAutoRepairPlan, SummaryLineFormatsLikePrintf) {
  struct Case {
    double energy;
    double norm;
    const char* expected;  // nullptr: compare with snprintf only
  };
  // nullptr rows are checked only against snprintf, because their last digit depends on binary
  // rounding rather than on the decimal written here.
  const std::vector<Case> cases = {
      {0.08, 0.5, "Lyapunov energy=0.080000, state_norm=0.500000"},
      {0.0, std::sqrt(11.0), "Lyapunov energy=0.000000, state_norm=3.316625"},
      {-0.0, 1e-7, "Lyapunov energy=-0.000000, state_norm=0.000000"},
      {0.0000005, 0.0000015, nullptr},  // ties in decimal, not in binary
      {0.1234565, 2.5e-7, nullptr},
      {1e-300, -1e-300, "Lyapunov energy=0.000000, state_norm=-0.000000"},
      {123456789.123456789, 9.9999995, nullptr},
      {1e20, 4.94065645841246544e-324,
       "Lyapunov energy=100000000000000000000.000000, "
       "state_norm=0.000000"},
      {kInf, -kInf, "Lyapunov energy=inf, state_norm=-inf"},
      {kNaN, -kNaN, "Lyapunov energy=nan, state_norm=-nan"},
      {DBL_MAX, -DBL_MAX, nullptr},
  };
  for (const Case& c : cases) {
    StabilityAssessment a = quiet();
    a.lyapunov_energy = c.energy;
    a.state_norm = c.norm;
    const AutoRepairPlan plan =
        RecursiveAutoRepairController{}.plan(a, OppositionReport{}, EscapePlan{});
    ASSERT_EQ(plan.summary.size(), 1U);
    const std::string reference =
        "Lyapunov energy=" + printf_fixed(c.energy) + ", state_norm=" + printf_fixed(c.norm);
    // Every row must match snprintf's "%f" output byte for byte; the literal, where given, is
    // checked on top.
    EXPECT_EQ(plan.summary.back(), reference) << c.energy << " " << c.norm;
    if (c.expected != nullptr) {
      EXPECT_EQ(plan.summary.back(), c.expected) << c.energy << " " << c.norm;
    }
  }
}

}  // namespace
}  // namespace tessarin
