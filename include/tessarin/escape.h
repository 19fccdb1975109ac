// Corrective escape planner: how to get out of an unstable evidence bundle.
//
// CorrectiveEscape turns the stability critic's assessment of a bundle into an
// EscapePlan: which kinds of additional evidence to look for, which paths to
// drop, and whether an answer may be given at all. The plan is advisory: the
// pipeline widens or deepens its next expansion according to the actions it
// finds, and the auto-repair planner takes two of them over.
//
// CorrectiveEscape has no state; any number of threads may call `plan` on the
// same or different instances without synchronisation.

#ifndef TESSARIN_ESCAPE_H_
#define TESSARIN_ESCAPE_H_

#include "tessarin/reasoning.h"

namespace tessarin {

class CorrectiveEscape {
 public:
  // Returns the plan for `assessment`. Every task targets the `target_node` of
  // the first fiber of `bundle` (0 when the bundle has no fiber); nothing else
  // of the bundle is read. Tasks appear in the order of the planner's rules,
  // each action at most once, each with its action's fixed rationale. The
  // search bounds are always the defaults of EscapePlan (200, 512, 2, 500).
  // `admissibility_blocked` is true exactly when that action is planned and
  // `no_action` exactly when no task is. A not-a-number score satisfies no
  // condition. Modes other than `theoretical` never plan a labelled analogy.
  // Never throws except on memory exhaustion.
  [[nodiscard]] EscapePlan plan(const FiberBundle& bundle, const StabilityAssessment& assessment,
                                QueryMode mode) const;
};

}  // namespace tessarin

#endif  // TESSARIN_ESCAPE_H_
