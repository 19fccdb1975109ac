// The epistemic controller: admissibility, convergence and opposition.
//
// Candidate answers are ranked by their independent evidence families (the
// correlated groups of supporting paths), less the independent families that
// contradict them, then by the summed confidence of those groups, then by
// ascending node id. The best answer is taken unless the two best cannot be
// told apart or the question named several entities equally well. The rules
// are written out with examples in docs/host.md.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "evidence.h"
#include "tessarin/collaborators.h"
#include "tessarin/host/fiber_path.h"

namespace tessarin {
namespace {

using namespace host_internal;

// Two answers with the same net family count whose support differs by no
// more than this are a tie: a confidence difference this small is noise of
// the feeds, not evidence.
constexpr double kTieMargin = 0.05;
// Objections and test proposals name at most this many rivals.
constexpr std::size_t kMaxRivalsNamed = 3;

struct Contender {
  std::size_t fiber = 0;
  NodeId node = 0;
  std::string text;
  std::int64_t families = 0;  // independent supporting families (groups)
  std::int64_t opposing = 0;  // independent contradicting families
  double weight = 0.0;        // summed confidence of the supporting groups
  std::vector<std::string> family_names;
  bool ambiguous = true;     // every supporting path starts at an ambiguous name
  bool opposed = false;      // some opposing path stands against it
  bool many_valued = false;  // the asked relation takes many values: others are no rivals
  bool unchecked = false;    // the budget cut its contradiction or supersession checks
  double confidence = 0.0;   // combined, as `converge` reports it
  double floor = 0.0;        // the profile's confidence floor for a resolution

  [[nodiscard]] std::int64_t net() const { return families - opposing; }
};

const FiberPath* path_by_id(const TargetFiber& fiber, std::uint64_t id) {
  for (const FiberPath& path : fiber.paths) {
    if (path.path_id == id) {
      return &path;
    }
  }
  return nullptr;
}

// Independent families corroborate like independent witnesses: the answer
// is wrong only if every one of them is; contradiction takes its share.
double combined_confidence(const TargetFiber& fiber) {
  double doubt = 1.0;
  for (const EvidenceCorrelationGroup& group : fiber.groups) {
    const FiberPath* path = path_by_id(fiber, group.path_id);
    if (group.stance == 0 && path != nullptr && path->support_eligible) {
      doubt *= 1.0 - path->support_weight;
    }
  }
  const double contradiction =
      std::isnan(fiber.material_contradiction) ? 1.0 : fiber.material_contradiction;
  return std::clamp((1.0 - doubt) * (1.0 - contradiction), 0.0, 1.0);
}

std::vector<Contender> rank(const FiberBundle& bundle) {
  std::vector<Contender> contenders;
  for (std::size_t f = 0; f < bundle.fibers.size(); ++f) {
    const TargetFiber& fiber = bundle.fibers[f];
    Contender c{.fiber = f, .node = fiber.target_node};
    std::vector<std::string> support_families;
    for (const EvidenceCorrelationGroup& group : fiber.groups) {
      const FiberPath* path = path_by_id(fiber, group.path_id);
      if (group.stance == 0 && path != nullptr && path->support_eligible) {
        ++c.families;
        c.weight += path->support_weight;
        support_families.insert(support_families.end(), group.carried_list_0.begin(),
                                group.carried_list_0.end());
      }
    }
    if (c.families == 0) {
      continue;
    }
    std::sort(support_families.begin(), support_families.end());
    support_families.erase(std::unique(support_families.begin(), support_families.end()),
                           support_families.end());
    for (const EvidenceCorrelationGroup& group : fiber.groups) {
      const FiberPath* path = path_by_id(fiber, group.path_id);
      if (group.stance != 1 || path == nullptr || !path->opposition_eligible) {
        continue;
      }
      c.opposed = true;
      const auto& families = group.carried_list_0;
      const bool independent =
          !families.empty() && std::none_of(families.begin(), families.end(), [&](const auto& x) {
            return std::binary_search(support_families.begin(), support_families.end(), x);
          });
      c.opposing += independent ? 1 : 0;
    }
    for (const FiberPath& path : fiber.paths) {
      if (path.support_eligible) {
        c.text = path_answer_text(path);
        c.ambiguous = c.ambiguous && std::find(path.audit_labels.begin(), path.audit_labels.end(),
                                               kAmbiguousSeed) != path.audit_labels.end();
      }
    }
    c.family_names = std::move(support_families);
    // Small integers from our builder; anything else reads as no flags.
    const double carried = fiber.carried_d0;
    const auto flags =
        carried >= 0.0 && carried < 1024.0 ? static_cast<std::uint64_t>(carried) : 0U;
    c.many_valued = (flags & kTargetManyValued) != 0;
    c.unchecked = (flags & kTargetUnchecked) != 0;
    c.confidence = combined_confidence(fiber);
    c.floor = std::isnan(fiber.carried_d1) ? 1.0 : fiber.carried_d1;
    contenders.push_back(std::move(c));
  }
  std::stable_sort(contenders.begin(), contenders.end(),
                   [](const Contender& a, const Contender& b) {
                     if (a.net() != b.net()) {
                       return a.net() > b.net();
                     }
                     if (a.weight != b.weight) {
                       return a.weight > b.weight;
                     }
                     return a.node < b.node;
                   });
  return contenders;
}

// Two values of a many-valued relation are both answers when some evidence
// family states both (the studio credits both directors). Values that no
// family states together are rivals: one source names one director and
// another a different one, which is a dispute, not a co-direction.
bool co_answers(const Contender& a, const Contender& b) {
  if (!a.many_valued || !b.many_valued) {
    return false;
  }
  return std::any_of(a.family_names.begin(), a.family_names.end(), [&](const std::string& family) {
    return std::binary_search(b.family_names.begin(), b.family_names.end(), family);
  });
}

bool tied(const std::vector<Contender>& contenders) {
  return contenders.size() >= 2 && !co_answers(contenders[0], contenders[1]) &&
         contenders[0].net() == contenders[1].net() &&
         std::abs(contenders[0].weight - contenders[1].weight) <= kTieMargin;
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string families_phrase(const Contender& c) {
  std::string phrase =
      std::to_string(c.families) +
      (c.families == 1 ? " independent evidence family" : " independent evidence families");
  if (!c.family_names.empty()) {
    phrase += " (";
    for (std::size_t i = 0; i < c.family_names.size(); ++i) {
      phrase += (i == 0 ? "" : ", ") + c.family_names[i];
    }
    phrase += ")";
  }
  return phrase;
}

std::uint8_t verification_of(const TargetFiber& fiber) {
  bool all_verified = true;
  bool any = false;
  for (const FiberPath& path : fiber.paths) {
    if (!path.support_eligible) {
      continue;
    }
    any = true;
    if (path_verdict(path) == kPathContradicted) {
      return kPathContradicted;
    }
    all_verified = all_verified && path_verdict(path) == kPathVerified;
  }
  return any && all_verified ? kPathVerified : kPathNoVerdict;
}

}  // namespace

EpistemicAdmissibility EpistemicController::assess(const FiberBundle& bundle,
                                                   const StabilityAssessment& assessment,
                                                   QueryMode /*mode*/,
                                                   const StabilityThresholds& thresholds) const {
  EpistemicAdmissibility result;
  const std::vector<Contender> contenders = rank(bundle);
  result.admissible = assessment.admissible && !contenders.empty();
  result.material_contradiction =
      assessment.material_contradiction > 0.0 &&
      assessment.material_contradiction >= thresholds.opposition_contradiction_min;
  const bool ambiguous = !contenders.empty() && contenders.front().ambiguous;
  result.semantic_tie = !ambiguous && tied(contenders);
  if (!contenders.empty()) {
    const Contender& best = contenders.front();
    // Fail closed: a check the budget cut short, or a combined confidence
    // under the profile's floor, keeps the answer provisional at best.
    result.resolution_gate = best.families >= 2 && !best.opposed && !ambiguous && !best.unchecked &&
                             best.confidence >= best.floor;
    result.semantic_verification = verification_of(bundle.fibers[best.fiber]);
    result.controller_metrics[0] = static_cast<double>(best.net());
    result.controller_metrics[1] = best.weight;
    result.controller_metrics[4] = static_cast<double>(best.families);
  }
  if (contenders.size() >= 2) {
    result.controller_metrics[2] = static_cast<double>(contenders[1].net());
    result.controller_metrics[3] = contenders[1].weight;
  }
  result.controller_metrics[5] = static_cast<double>(contenders.size());
  result.controller_metrics[6] = kTieMargin;

  if (contenders.empty()) {
    result.notes.emplace_back("no candidate answer has usable supporting evidence");
  } else if (ambiguous) {
    result.notes.emplace_back(
        "the question names several entities equally well, so no answer is chosen");
  } else if (result.semantic_tie) {
    result.notes.push_back("answers " + quoted(contenders[0].text) + " and " +
                           quoted(contenders[1].text) +
                           " are supported equally well and cannot be told apart");
  }
  if (!contenders.empty() && !ambiguous && contenders.front().families < 2) {
    result.notes.push_back("the best answer " + quoted(contenders.front().text) +
                           " rests on a single evidence family");
  }
  if (!contenders.empty() && contenders.front().unchecked) {
    result.notes.push_back("the search was cut by its budget before " +
                           quoted(contenders.front().text) +
                           " was checked for contradiction and supersession");
  }
  if (!contenders.empty() && contenders.front().confidence < contenders.front().floor) {
    char text[96];
    std::snprintf(text, sizeof text, "combined confidence %.2f is below the floor %.2f",
                  contenders.front().confidence, contenders.front().floor);
    result.notes.push_back("the best answer " + quoted(contenders.front().text) + "'s " + text +
                           " that a resolved answer needs");
  }
  return result;
}

ConvergedAnswer EpistemicController::converge(const FiberBundle& bundle,
                                              const EpistemicAdmissibility& /*admissibility*/,
                                              const StabilityAssessment& /*assessment*/,
                                              const DialecticOptions& /*options*/,
                                              const StabilityThresholds& /*thresholds*/) const {
  ConvergedAnswer answer;
  const std::vector<Contender> contenders = rank(bundle);
  const bool ambiguous = !contenders.empty() && contenders.front().ambiguous;
  const bool answerable = !contenders.empty() && !ambiguous && !tied(contenders);
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    const TargetFiber& fiber = bundle.fibers[contenders[i].fiber];
    const bool chosen = answerable && i == 0;
    for (std::size_t p = 0; p < fiber.paths.size(); ++p) {
      const FiberPath& path = fiber.paths[p];
      if (!path.support_eligible) {
        continue;
      }
      PathReference reference{
          .target_node = fiber.target_node, .path_index = p, .path_key = path_written(path)};
      if (chosen) {
        answer.selected_paths.push_back(std::move(reference));
        answer.evidence_edges.insert(answer.evidence_edges.end(), path.edges.begin(),
                                     path.edges.end());
      } else if (!answerable || !co_answers(contenders[0], contenders[i])) {
        // Co-answers of a many-valued relation answer beside the chosen one;
        // they are no alternatives to it.
        answer.alternative_paths.push_back(std::move(reference));
      }
    }
  }
  if (contenders.size() >= 2 && !co_answers(contenders[0], contenders[1])) {
    answer.secondary_score = contenders[1].weight;
  }
  if (!answerable) {
    return answer;
  }
  const Contender& best = contenders.front();
  const TargetFiber& fiber = bundle.fibers[best.fiber];
  answer.has_answer = true;
  answer.node = best.node;
  answer.confidence = combined_confidence(fiber);
  std::sort(answer.evidence_edges.begin(), answer.evidence_edges.end());
  answer.evidence_edges.erase(
      std::unique(answer.evidence_edges.begin(), answer.evidence_edges.end()),
      answer.evidence_edges.end());
  answer.notes.push_back("answer " + quoted(best.text) + " rests on " + families_phrase(best));
  return answer;
}

// The opposition speaks against the chosen answer: every contradiction that
// stands against it, every rival that has support of its own, and the lack
// of a second family. Without an answer it speaks against every contender,
// which explains why none was chosen.
OppositionReport EpistemicController::oppose(const FiberBundle& bundle,
                                             const ConvergedAnswer& answer,
                                             const EpistemicAdmissibility& /*admissibility*/,
                                             const StabilityAssessment& /*assessment*/,
                                             const DialecticOptions& /*options*/) const {
  OppositionReport report;
  const std::vector<Contender> contenders = rank(bundle);
  if (contenders.empty()) {
    return report;
  }
  const auto chosen = std::find_if(contenders.begin(), contenders.end(), [&](const Contender& c) {
    return answer.has_answer && c.node == answer.node;
  });
  const bool has_chosen = chosen != contenders.end();

  // Contradictions against the answer, or against every contender.
  double strength = 0.0;
  bool opposed = false;
  for (const Contender& c : contenders) {
    if (has_chosen && c.node != chosen->node) {
      continue;
    }
    const TargetFiber& fiber = bundle.fibers[c.fiber];
    for (const FiberPath& path : fiber.paths) {
      if (!path.opposition_eligible) {
        continue;
      }
      opposed = true;
      const EvidenceRef* evidence = path.evidence.empty() ? nullptr : &path.evidence.front();
      std::string objection = quoted(c.text) + " is contradicted by " + path_written(path);
      if (evidence != nullptr && !evidence->source_id.empty()) {
        objection += " (source " + evidence->source_id;
        if (!evidence->evidence_family_id.empty()) {
          objection += ", family " + evidence->evidence_family_id;
        }
        objection += ")";
      }
      report.objections.push_back(std::move(objection));
      report.test_proposals.push_back("check the contradicting claim " + path_written(path) +
                                      " against an independent source");
      for (NodeId node : path.nodes) {
        if (node != c.node) {
          report.challenged_nodes.push_back(node);
        }
      }
    }
    const double share =
        std::isnan(fiber.material_contradiction) ? 1.0 : fiber.material_contradiction;
    strength = std::max(strength, std::clamp(share, 0.0, 1.0));
  }

  // Rivals with support of their own.
  std::size_t named = 0;
  bool equal_rival = false;
  std::int64_t strongest_rival = 0;
  for (const Contender& rival : contenders) {
    if (has_chosen && (rival.node == chosen->node || co_answers(*chosen, rival))) {
      continue;
    }
    strongest_rival = std::max(strongest_rival, rival.families);
    equal_rival = equal_rival || !has_chosen || rival.net() >= chosen->net();
    report.challenged_nodes.push_back(rival.node);
    report.challenged_targets.push_back(rival.node);
    if (named < kMaxRivalsNamed) {
      ++named;
      const std::string kind = has_chosen ? "rival answer " : "candidate answer ";
      report.objections.push_back(kind + quoted(rival.text) + " is supported by " +
                                  families_phrase(rival));
      if (has_chosen) {
        report.test_proposals.push_back("find evidence that tells " + quoted(chosen->text) +
                                        " from " + quoted(rival.text));
      }
    }
  }
  if (has_chosen && chosen->families < 2) {
    report.corroboration_requested = true;
    report.corroboration_requests.push_back("find a second independent source for " +
                                            quoted(chosen->text));
  }
  std::sort(report.challenged_nodes.begin(), report.challenged_nodes.end());
  report.challenged_nodes.erase(
      std::unique(report.challenged_nodes.begin(), report.challenged_nodes.end()),
      report.challenged_nodes.end());
  std::sort(report.challenged_targets.begin(), report.challenged_targets.end());

  report.strength = strength;
  report.challenge_requested = opposed || (equal_rival && !report.challenged_targets.empty());
  report.reopen_requested = opposed;
  const std::int64_t own = has_chosen ? chosen->families : 0;
  const double rival_share = strongest_rival == 0 ? 0.0
                                                  : static_cast<double>(strongest_rival) /
                                                        static_cast<double>(strongest_rival + own);
  report.pressure = std::max(report.strength, has_chosen ? rival_share : 0.0);
  return report;
}

std::vector<NodeId> EpistemicController::inspect_targets(const FiberBundle& bundle) const {
  std::vector<NodeId> targets;
  for (const Contender& c : rank(bundle)) {
    targets.push_back(c.node);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

}  // namespace tessarin
