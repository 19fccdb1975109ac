// Recursive auto-repair planner: a bounded, safe repair proposal after each
// governed pass.
//
// RecursiveAutoRepairController combines the stability critic's assessment,
// the dialectic opposition and the corrective escape plan into an
// AutoRepairPlan: a summary of the critic's reasons with the Lyapunov energy
// and state norm, copies of the opposition's objections and test proposals,
// the repairs that may be done without inventing evidence, and whether the
// pipeline should reopen its search or stop instead of answering.
//
// RecursiveAutoRepairController has no state; any number of threads may call
// `plan` on the same or different instances without synchronisation.

#ifndef TESSARIN_AUTO_REPAIR_H_
#define TESSARIN_AUTO_REPAIR_H_

#include "tessarin/reasoning.h"

namespace tessarin {

class RecursiveAutoRepairController {
 public:
  // Returns the repair plan. `summary` is `assessment.reasons` followed by the
  // line "Lyapunov energy=<E>, state_norm=<N>", both numbers formatted as
  // printf's "%f" formats them in the "C" numeric locale (six decimals; "inf",
  // "-inf", "nan" or "-nan" for non-finite values). `objections` and
  // `test_proposals` are copies of the opposition's. Repairs appear in the
  // order of the planner's rules, then those taken over from `escape`
  // (`quarantine_irrelevant` and `obtain_external_verifier`, with the escape
  // task's rationale as text); each action occurs at most once and keeps the
  // text of its first planning, and every task has `executed` false.
  // `stop_required` is set by `abstain_required` or by an
  // `admissibility_blocked` escape task; `reopen_required` is
  // `assessment.escape_required` or `opposition.reopen_requested`. A
  // not-a-number score satisfies no condition. Only `objections`,
  // `test_proposals`, `pressure` and `reopen_requested` of the opposition are
  // read. Never throws except on memory exhaustion.
  [[nodiscard]] AutoRepairPlan plan(const StabilityAssessment& assessment,
                                    const OppositionReport& opposition,
                                    const EscapePlan& escape) const;
};

}  // namespace tessarin

#endif  // TESSARIN_AUTO_REPAIR_H_
