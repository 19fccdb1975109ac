#include "tessarin/escape.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace tessarin {
namespace {

// Appends one task per action: an action planned by an earlier rule keeps its
// place and its text, so the tasks stay in rule order.
class EscapeTaskList {
 public:
  EscapeTaskList(EscapePlan* plan, std::uint32_t target) : plan_(plan), target_(target) {}

  void add(EscapeAction action, const char* rationale) {
    if (!planned_.insert(action).second) {
      return;
    }
    plan_->tasks.push_back(EscapeTask{action, target_, std::string(rationale)});
  }

 private:
  EscapePlan* plan_;
  std::uint32_t target_;
  std::set<EscapeAction> planned_;
};

}  // namespace

EscapePlan CorrectiveEscape::plan(const FiberBundle& bundle, const StabilityAssessment& assessment,
                                  QueryMode mode) const {
  EscapePlan plan;  // carries the fixed search bounds 200, 512, 2, 500
  const std::uint32_t target = bundle.fibers.empty() ? 0 : bundle.fibers.front().target_node;
  EscapeTaskList tasks(&plan, target);
  const StabilityAssessment& a = assessment;

  // Every condition is written as a comparison that is false for a
  // not-a-number score, so a score the critic could not compute never
  // triggers a search by itself.

  // Quarantine comes first: widening the search while noise is still in the
  // bundle would only pull in more of it.
  if (a.irrelevant_fraction > 0) {
    tasks.add(EscapeAction::quarantine_irrelevant,
              "quarantine irrelevant paths before any wider search");
  }
  if (a.material_contradiction > 0) {
    tasks.add(EscapeAction::seek_discriminating_evidence,
              "seek discriminating evidence for the strongest material opposition");
    tasks.add(EscapeAction::define_discriminating_test,
              "define a test that can resolve the competing explanations");
  }
  if (a.chain_completeness < 0.75 || a.incompleteness > 0) {
    tasks.add(EscapeAction::retrieve_missing_edge,
              "retrieve the missing critical edge rather than widening all paths");
  }
  if (a.family_support < 0.75) {
    tasks.add(EscapeAction::search_new_family,
              "search for a new evidence family with independent ancestry");
  }
  if (a.temporal_validity < 1) {
    tasks.add(EscapeAction::find_time_valid_evidence,
              "find evidence valid at the requested query time");
  }
  // A minority explanation is reopened only in a clean bundle: with
  // quarantined paths present, the "minority" may be the noise itself.
  if (a.pattern_lock > 0.55 && a.irrelevant_fraction == 0) {
    tasks.add(EscapeAction::reopen_minority,
              "reopen a relevant minority explanation without rewarding noise");
  }
  if (a.external_verification_required) {
    tasks.add(EscapeAction::obtain_external_verifier,
              "obtain an external verifier result before final resolution");
  }
  // Analogies are admissible only as labelled, non-empirical material, which
  // only a theoretical query accepts; unknown modes act as standard.
  if (mode == QueryMode::theoretical && a.route_diversity < 0.5) {
    tasks.add(EscapeAction::explore_labelled_analogy,
              "explore a labelled analogy without treating it as empirical support");
  }
  // Last, so that the plan still lists what evidence would be needed even
  // when no answer may be given from what is available.
  if (a.abstain_required || a.lyapunov_energy > 0.7) {
    tasks.add(EscapeAction::admissibility_blocked,
              "available evidence remains outside the governed admissibility set");
    plan.admissibility_blocked = true;
  }

  plan.no_action = plan.tasks.empty();
  return plan;
}

}  // namespace tessarin
