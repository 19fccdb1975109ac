#include "tessarin/auto_repair.h"

#include <set>
#include <string>
#include <utility>

#include "fixed_format.h"

namespace tessarin {
namespace {

// Appends one repair per action: an action planned earlier keeps its place
// and its text, so rule repairs precede those taken over from the escape plan.
class RepairList {
 public:
  explicit RepairList(AutoRepairPlan* plan) : plan_(plan) {}

  void add(SafeRepairAction action, std::string text) {
    if (!planned_.insert(action).second) {
      return;
    }
    plan_->actions.push_back(SafeRepairTask{action, std::move(text), false});
  }

 private:
  AutoRepairPlan* plan_;
  std::set<SafeRepairAction> planned_;
};

}  // namespace

AutoRepairPlan RecursiveAutoRepairController::plan(const StabilityAssessment& assessment,
                                                   const OppositionReport& opposition,
                                                   const EscapePlan& escape) const {
  const StabilityAssessment& a = assessment;
  AutoRepairPlan plan;
  plan.summary = a.reasons;
  plan.summary.push_back("Lyapunov energy=" + internal::format_fixed6(a.lyapunov_energy) +
                         ", state_norm=" + internal::format_fixed6(a.state_norm));
  plan.objections = opposition.objections;
  plan.test_proposals = opposition.test_proposals;

  // Every condition is written as a comparison that is false for a
  // not-a-number score, so an uncomputable score plans nothing by itself.
  RepairList repairs(&plan);
  // Minority paths must survive convergence while one pattern dominates or
  // the routes are too few to tell a pattern from a coincidence.
  if (a.pattern_lock > 0.55 || a.route_diversity < 0.25) {
    repairs.add(SafeRepairAction::retain_minority_paths,
                "retain relevant minority paths before convergence");
  }
  if (a.incompleteness > 0 || a.provenance < 0.75 || a.chain_completeness < 0.75) {
    repairs.add(SafeRepairAction::request_source_evidence,
                "request source evidence for unsupported or incomplete critical edges");
  }
  if (a.material_contradiction > 0 || a.contradiction_share > 0 || opposition.pressure >= 0.5) {
    repairs.add(SafeRepairAction::preserve_contested,
                "preserve the conclusion as contested until discriminating evidence arrives");
  }
  if (a.temporal_validity < 1) {
    repairs.add(SafeRepairAction::rerun_validity_window,
                "rerun retrieval at the requested validity window");
  }
  if (!opposition.test_proposals.empty() || !a.practically_stable) {
    repairs.add(SafeRepairAction::independent_test,
                "execute or request an independent test that reduces the dominant epistemic "
                "error coordinate");
  }
  if (a.irrelevant_fraction > 0) {
    repairs.add(SafeRepairAction::quarantine_irrelevant,
                "quarantine irrelevant paths before any wider retrieval");
  }
  if (a.external_verification_required) {
    repairs.add(SafeRepairAction::external_semantic_verification,
                "obtain external semantic verification before final resolution");
  }
  if (a.abstain_required) {
    repairs.add(SafeRepairAction::stop_without_evidence,
                "stop rather than converting missing evidence into a fluent answer");
    plan.stop_required = true;
  }

  // The escape plan may ask for the same safe repairs on grounds the rules
  // above do not see; those follow the rule repairs, with the escape text.
  for (const EscapeTask& task : escape.tasks) {
    switch (task.action) {
      case EscapeAction::admissibility_blocked:
        plan.stop_required = true;
        break;
      case EscapeAction::quarantine_irrelevant:
        repairs.add(SafeRepairAction::quarantine_irrelevant, task.rationale);
        break;
      case EscapeAction::obtain_external_verifier:
        repairs.add(SafeRepairAction::external_semantic_verification, task.rationale);
        break;
      default:
        break;
    }
  }

  plan.reopen_required = a.escape_required || opposition.reopen_requested;
  return plan;
}

}  // namespace tessarin
