// An independent check of both corrective planners: a plain re-statement of
// their rules as data tables, compared with the library on seeded random
// assessments, oppositions and escape plans. Scores are drawn mostly from the
// rule thresholds, their floating-point neighbours, NaN and the infinities,
// where an off-by-one comparison or a NaN that slips through would show.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessarin/auto_repair.h"
#include "tessarin/escape.h"

namespace tessarin {
namespace {

// --- Reference planners ------------------------------------------------------

struct EscapeRule {
  // A reference escape rule: a predicate over the assessment and mode, the action it adds, and the
  // rationale text expected verbatim.
  bool (*fires)(const StabilityAssessment&, QueryMode);
  EscapeAction action;
  const char* text;
};

// The rules, in the order the library's tasks are expected to appear. Every comparison is false
// for NaN, so a NaN score fires only the rules that test other fields. For example, a NaN
// irrelevant_fraction fires neither quarantine nor reopen_minority, because `== 0` also fails.
// -0.0 does compare equal to 0.
const std::vector<EscapeRule>& escape_rules() {
  using S = const StabilityAssessment&;
  static const std::vector<EscapeRule> rules = {
      {[](S a, QueryMode) { return a.irrelevant_fraction > 0; },
       EscapeAction::quarantine_irrelevant, "quarantine irrelevant paths before any wider search"},
      {[](S a, QueryMode) { return a.material_contradiction > 0; },
       EscapeAction::seek_discriminating_evidence,
       "seek discriminating evidence for the strongest material opposition"},
      {[](S a, QueryMode) { return a.material_contradiction > 0; },
       EscapeAction::define_discriminating_test,
       "define a test that can resolve the competing explanations"},
      {[](S a, QueryMode) { return a.chain_completeness < 0.75 || a.incompleteness > 0; },
       EscapeAction::retrieve_missing_edge,
       "retrieve the missing critical edge rather than widening all paths"},
      {[](S a, QueryMode) { return a.family_support < 0.75; }, EscapeAction::search_new_family,
       "search for a new evidence family with independent ancestry"},
      {[](S a, QueryMode) { return a.temporal_validity < 1; },
       EscapeAction::find_time_valid_evidence, "find evidence valid at the requested query time"},
      {[](S a, QueryMode) { return a.pattern_lock > 0.55 && a.irrelevant_fraction == 0; },
       EscapeAction::reopen_minority,
       "reopen a relevant minority explanation without rewarding noise"},
      {[](S a, QueryMode) { return a.external_verification_required; },
       EscapeAction::obtain_external_verifier,
       "obtain an external verifier result before final resolution"},
      {[](S a, QueryMode m) { return static_cast<int>(m) == 2 && a.route_diversity < 0.5; },
       EscapeAction::explore_labelled_analogy,
       "explore a labelled analogy without treating it as empirical support"},
      {[](S a, QueryMode) { return a.abstain_required || a.lyapunov_energy > 0.7; },
       EscapeAction::admissibility_blocked,
       "available evidence remains outside the governed admissibility set"},
  };
  // The table is static, so every call shares the one vector.
  return rules;
}

// Reference escape plan. The search limits are fixed at 200/512/2/500 whatever the input. Every
// task targets the first fiber's node, or 0 when the bundle has no fibers.
EscapePlan reference_escape(const FiberBundle& bundle, const StabilityAssessment& a,
                            QueryMode mode) {
  EscapePlan plan;
  plan.search_paths = 200;
  plan.search_nodes = 512;
  plan.search_hops = 2;
  plan.search_budget = 500;
  std::uint32_t target = 0;
  if (!bundle.fibers.empty()) {
    target = bundle.fibers[0].target_node;
  }
  for (const EscapeRule& rule : escape_rules()) {
    if (!rule.fires(a, mode)) {
      continue;
    }
    // Skips an action already present, so when two firing rules name one action only the first
    // rationale is kept.
    bool seen = false;
    for (const EscapeTask& task : plan.tasks) {
      seen = seen || task.action == rule.action;
    }
    if (!seen) {
      plan.tasks.push_back({rule.action, target, rule.text});
    }
    // Blocked is set whenever the admissibility rule fires. That rule is last, so the task it adds
    // is never deduplicated away.
    if (rule.action == EscapeAction::admissibility_blocked) {
      plan.admissibility_blocked = true;
    }
  }
  // no_action holds exactly when no rule fired.
  plan.no_action = plan.tasks.size() == 0;
  return plan;
}

struct RepairRule {
  bool (*fires)(const StabilityAssessment&, const OppositionReport&);
  SafeRepairAction action;
  const char* text;
};

// Reference repair plan. Rules are applied in table order, and each action is kept at most once,
// with the text of whoever added it first. The escape tasks are then folded in.
AutoRepairPlan reference_repair(const StabilityAssessment& a, const OppositionReport& o,
                                const EscapePlan& escape) {
  using S = const StabilityAssessment&;
  using O = const OppositionReport&;
  static const std::vector<RepairRule> rules = {
      {[](S s, O) { return s.pattern_lock > 0.55 || s.route_diversity < 0.25; },
       SafeRepairAction::retain_minority_paths,
       "retain relevant minority paths before convergence"},
      {[](S s, O) {
         return s.incompleteness > 0 || s.provenance < 0.75 || s.chain_completeness < 0.75;
       },
       SafeRepairAction::request_source_evidence,
       "request source evidence for unsupported or incomplete critical edges"},
      {[](S s, O r) {
         return s.material_contradiction > 0 || s.contradiction_share > 0 || r.pressure >= 0.5;
       },
       SafeRepairAction::preserve_contested,
       "preserve the conclusion as contested until discriminating evidence arrives"},
      {[](S s, O) { return s.temporal_validity < 1; }, SafeRepairAction::rerun_validity_window,
       "rerun retrieval at the requested validity window"},
      {[](S s, O r) { return !r.test_proposals.empty() || !s.practically_stable; },
       SafeRepairAction::independent_test,
       "execute or request an independent test that reduces the dominant epistemic error "
       "coordinate"},
      {[](S s, O) { return s.irrelevant_fraction > 0; }, SafeRepairAction::quarantine_irrelevant,
       "quarantine irrelevant paths before any wider retrieval"},
      {[](S s, O) { return s.external_verification_required; },
       SafeRepairAction::external_semantic_verification,
       "obtain external semantic verification before final resolution"},
      {[](S s, O) { return s.abstain_required; }, SafeRepairAction::stop_without_evidence,
       "stop rather than converting missing evidence into a fluent answer"},
  };

  AutoRepairPlan plan;
  // The summary is the assessment's reasons in order, followed by one line giving the energy and
  // state norm formatted with %f.
  for (const std::string& reason : a.reasons) {
    plan.summary.push_back(reason);
  }
  // At 400 bytes the buffers hold the widest value drawn: 1e300 under %f prints 301 integer digits
  // plus ".000000", 308 characters in all.
  char energy[400];
  char norm[400];
  std::snprintf(energy, sizeof energy, "%f", a.lyapunov_energy);
  std::snprintf(norm, sizeof norm, "%f", a.state_norm);
  plan.summary.push_back(std::string("Lyapunov energy=") + energy + ", state_norm=" + norm);
  // Objections and test proposals are copied from the opposition unchanged.
  plan.objections = o.objections;
  plan.test_proposals = o.test_proposals;

  // Adds an action only if no task already has it. Because of this an escape rationale never
  // replaces a rule's text for the same action.
  auto add = [&plan](SafeRepairAction action, const std::string& text) {
    for (const SafeRepairTask& task : plan.actions) {
      if (task.action == action) {
        return;
      }
    }
    plan.actions.push_back({action, text, false});
  };
  for (const RepairRule& rule : rules) {
    if (rule.fires(a, o)) {
      add(rule.action, rule.text);
    }
  }
  // stop_required starts from abstain_required. Only an admissibility_blocked task sets it
  // further; the escape plan's own blocked and no_action flags are never read.
  plan.stop_required = a.abstain_required;
  for (const EscapeTask& task : escape.tasks) {
    if (task.action == EscapeAction::admissibility_blocked) {
      plan.stop_required = true;
    } else if (task.action == EscapeAction::quarantine_irrelevant) {
      add(SafeRepairAction::quarantine_irrelevant, task.rationale);
    } else if (task.action == EscapeAction::obtain_external_verifier) {
      add(SafeRepairAction::external_semantic_verification, task.rationale);
    }
  }
  // escape_required forces reopening; otherwise the opposition's reopen_requested decides.
  plan.reopen_required = a.escape_required ? true : o.reopen_requested;
  return plan;
}

// --- Random inputs -----------------------------------------------------------

class Draw {
 public:
  // Seeded with the case number, so each failing case can be rerun from the seed in its message.
  explicit Draw(std::uint64_t seed) : engine_(seed) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(engine_) == 1; }
  // Uniform over 0 to n-1 inclusive.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }

  // Of eight equally likely branches, two return an exact threshold and one returns its
  // floating-point neighbour above or below. The others return NaN of either sign, ±infinity, a
  // uniform value in [-1,2), -0.0 or 1e300, and a uniform value in [0,1).
  double score() {
    static const double kThresholds[] = {0.0, 0.25, 0.5, 0.55, 0.7, 0.75, 1.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    switch (below(8)) {
      case 0:
      case 1:
        return kThresholds[below(7)];
      case 2:
        // nextafter toward 2.0 gives the next double above the threshold, and toward -1.0 the next
        // below, which is where a wrong `<` or `<=` would show.
        return std::nextafter(kThresholds[below(7)], coin() ? 2.0 : -1.0);
      case 3:
        return coin() ? nan : -nan;
      case 4:
        return coin() ? inf : -inf;
      case 5:
        return std::uniform_real_distribution<double>(-1.0, 2.0)(engine_);
      case 6:
        return coin() ? -0.0 : 1e300;
      default:
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
    }
  }

  // Between 0 and 3 texts, each the stem followed by 0, 1 or 2, so repeats are common.
  std::vector<std::string> texts(const char* stem) {
    std::vector<std::string> out;
    const int n = below(4);
    for (int i = 0; i < n; ++i) {
      out.push_back(std::string(stem) + std::to_string(below(3)));
    }
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

StabilityAssessment random_assessment(Draw& d) {
  StabilityAssessment a;
  // Every listed score field is drawn from score(), so each rule predicate meets thresholds,
  // neighbours, NaN and the infinities.
  for (double* field :
       {&a.temporal_validity, &a.route_diversity, &a.family_independence, &a.provenance,
        &a.contradiction_share, &a.pattern_lock, &a.incompleteness, &a.coherence, &a.relevance,
        &a.chain_completeness, &a.family_support, &a.irrelevant_fraction, &a.material_contradiction,
        &a.support_score, &a.lyapunov_energy, &a.state_norm}) {
    *field = d.score();
  }
  for (bool* flag : {&a.practically_stable, &a.admissible, &a.contradiction_blocks,
                     &a.external_verification_required, &a.resolution_earned, &a.escape_required,
                     &a.opposition_required, &a.abstain_required}) {
    *flag = d.coin();
  }
  a.reasons = d.texts("reason ");
  return a;
}

OppositionReport random_opposition(Draw& d) {
  OppositionReport o;
  o.objections = d.texts("objection ");
  o.test_proposals = d.texts("test ");
  o.corroboration_requests = d.texts("corroborate ");
  o.pressure = d.score();
  o.strength = d.score();
  o.challenge_requested = d.coin();
  o.corroboration_requested = d.coin();
  o.reopen_requested = d.coin();
  return o;
}

FiberBundle random_bundle(Draw& d) {
  FiberBundle bundle;
  // Between 0 and 3 fibers. An empty bundle exercises the target-0 case in the escape plan.
  const int fibers = d.below(4);
  for (int i = 0; i < fibers; ++i) {
    TargetFiber fiber;
    fiber.target_node = static_cast<NodeId>(d.below(1000));
    bundle.fibers.push_back(fiber);
  }
  return bundle;
}

// A hand-made escape plan: any action, repeats allowed, free texts, even
// values outside the enumeration.
EscapePlan random_escape(Draw& d) {
  EscapePlan plan;
  const int n = d.below(6);
  for (int i = 0; i < n; ++i) {
    // Values 0 to 11, cast directly to EscapeAction; task targets are just the index.
    const int value = d.below(12);
    plan.tasks.push_back({static_cast<EscapeAction>(value), static_cast<std::uint32_t>(i),
                          "rationale " + std::to_string(d.below(100))});
  }
  // These flags are random so a check can show that the repair plan ignores them.
  plan.admissibility_blocked = d.coin();
  plan.no_action = d.coin();
  return plan;
}

// --- Comparison --------------------------------------------------------------

std::string describe(const EscapePlan& p) {
  // Renders a plan as one line for the failure message: the limits, the flags, then each task as
  // action@target:rationale.
  std::string out = std::to_string(p.search_paths) + "/" + std::to_string(p.search_nodes) + "/" +
                    std::to_string(p.search_hops) + "/" + std::to_string(p.search_budget) +
                    (p.admissibility_blocked ? " blocked" : "") + (p.no_action ? " none" : "");
  for (const EscapeTask& t : p.tasks) {
    out += " | " + std::to_string(static_cast<int>(t.action)) + "@" +
           std::to_string(t.target_node) + ":" + t.rationale;
  }
  return out;
}

std::string describe(const AutoRepairPlan& p) {
  // Renders the reopen and stop flags, the prefixed summary, objection and test lines, then each
  // action with "!" when executed.
  std::string out =
      std::string(p.reopen_required ? "reopen" : "-") + (p.stop_required ? " stop" : " -");
  for (const std::string& s : p.summary) {
    out += " S:" + s;
  }
  for (const std::string& s : p.objections) {
    out += " O:" + s;
  }
  for (const std::string& s : p.test_proposals) {
    out += " T:" + s;
  }
  for (const SafeRepairTask& t : p.actions) {
    out +=
        " | " + std::to_string(static_cast<int>(t.action)) + (t.executed ? "!" : "") + ":" + t.text;
  }
  return out;
}

// Compares every task field in order, then the limits and flags. Order matters because the rule
// order fixes the task order.
bool same(const EscapePlan& x, const EscapePlan& y) {
  if (x.tasks.size() != y.tasks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.tasks.size(); ++i) {
    if (x.tasks[i].action != y.tasks[i].action ||
        x.tasks[i].target_node != y.tasks[i].target_node ||
        x.tasks[i].rationale != y.tasks[i].rationale) {
      return false;
    }
  }
  return x.search_paths == y.search_paths && x.search_nodes == y.search_nodes &&
         x.search_hops == y.search_hops && x.search_budget == y.search_budget &&
         x.admissibility_blocked == y.admissibility_blocked && x.no_action == y.no_action;
}

// Compares every action field in order, then the copied lists and both flags.
bool same(const AutoRepairPlan& x, const AutoRepairPlan& y) {
  if (x.actions.size() != y.actions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.actions.size(); ++i) {
    if (x.actions[i].action != y.actions[i].action || x.actions[i].text != y.actions[i].text ||
        x.actions[i].executed != y.actions[i].executed) {
      return false;
    }
  }
  return x.summary == y.summary && x.objections == y.objections &&
         x.test_proposals == y.test_proposals && x.reopen_required == y.reopen_required &&
         x.stop_required == y.stop_required;
}

// Ten thousand deterministic cases compare the library with the reference. Mismatches are all
// counted, but only the first five of each kind are printed to keep the output short.
TEST(CorrectivePlanners, AgreeWithReferenceOnRandomInputs) {
  constexpr int kCases = 10000;
  int escape_mismatches = 0;
  int repair_mismatches = 0;
  for (int seed = 0; seed < kCases; ++seed) {
    Draw d(static_cast<std::uint64_t>(seed));
    const StabilityAssessment a = random_assessment(d);
    const OppositionReport o = random_opposition(d);
    const FiberBundle bundle = random_bundle(d);
    // Includes 255, a value outside the listed modes, alongside the underlying value 2 that the
    // analogy rule tests.
    static const int kModes[] = {0, 1, 2, 3, 255};
    const QueryMode mode = static_cast<QueryMode>(kModes[d.below(5)]);

    const EscapePlan escape = CorrectiveEscape{}.plan(bundle, a, mode);
    const EscapePlan want_escape = reference_escape(bundle, a, mode);
    // The counter advances only on a mismatch, and the report is printed only while it is five or
    // below.
    if (!same(escape, want_escape) && ++escape_mismatches <= 5) {
      ADD_FAILURE() << "seed " << seed << "\n got: " << describe(escape)
                    << "\nwant: " << describe(want_escape);
    }

    // Once with the escape plan the pipeline would pass, once with a
    // hand-made one.
    for (const EscapePlan& input : {escape, random_escape(d)}) {
      const AutoRepairPlan got = RecursiveAutoRepairController{}.plan(a, o, input);
      const AutoRepairPlan want = reference_repair(a, o, input);
      if (!same(got, want) && ++repair_mismatches <= 5) {
        ADD_FAILURE() << "seed " << seed << "\n got: " << describe(got)
                      << "\nwant: " << describe(want);
      }
    }
  }
  EXPECT_EQ(escape_mismatches, 0);
  EXPECT_EQ(repair_mismatches, 0);
}

}  // namespace
}  // namespace tessarin
