// The dialectic engine: expansion through the shared walker, and a reasoning
// run that looks again, wider and closer, when the first look shows
// opposition.

#include <algorithm>
#include <string>
#include <vector>

#include "evidence.h"
#include "tessarin/collaborators.h"

namespace tessarin {
namespace {

using namespace host_internal;

struct Survey {
  std::size_t answers = 0;     // targets with a usable supporting path
  std::size_t opposition = 0;  // opposing paths
};

Survey survey(const BundleSet& set) {
  Survey result;
  for (const BundleTarget& target : set.targets) {
    bool answer = false;
    for (const PathCandidate& candidate : target.candidates) {
      if (is_opposition(candidate)) {
        ++result.opposition;
      } else if (find_annotation(candidate, kExcluded) == nullptr) {
        answer = true;
      }
    }
    result.answers += answer ? 1 : 0;
  }
  return result;
}

}  // namespace

BundleSet DialecticEngine::expand(const std::vector<float>& query, std::uint64_t k,
                                  const DialecticOptions& options, std::uint64_t snapshot) const {
  return walk_evidence(*db_, query, k, options, snapshot);
}

// The revised look concentrates on every candidate answer, one step deeper
// and with twice the path budget, so that evidence behind a rival or behind
// a contradiction is read as well.
DialecticResult DialecticEngine::reason(const std::vector<float>& query, std::uint64_t k,
                                        const DialecticOptions& options,
                                        std::uint64_t snapshot) const {
  DialecticResult result;
  result.initial_bundles = expand(query, k, options, snapshot);
  const Survey first = survey(result.initial_bundles);
  result.notes.push_back("initial expansion found " + std::to_string(first.answers) +
                         " supported candidate answer(s) and " + std::to_string(first.opposition) +
                         " opposing path(s)");
  if (first.answers == 0) {
    result.status = "abstain";
    return result;
  }
  if (first.opposition == 0 && first.answers == 1) {
    result.status = "answered";
    return result;
  }
  DialecticOptions wider = options;
  for (const BundleTarget& target : result.initial_bundles.targets) {
    if (std::find(wider.focus_nodes.begin(), wider.focus_nodes.end(), target.target_node) ==
        wider.focus_nodes.end()) {
      wider.focus_nodes.push_back(target.target_node);
    }
  }
  wider.max_depth = std::min<std::uint32_t>(options.max_depth, 15) + 1;
  wider.max_paths = options.max_paths > UINT64_MAX / 2 ? UINT64_MAX : options.max_paths * 2;
  result.revised_bundles = expand(query, k, wider, snapshot);
  result.revised = true;
  const Survey second = survey(result.revised_bundles);
  result.notes.push_back("revised expansion around the competing answers found " +
                         std::to_string(second.answers) + " supported candidate answer(s) and " +
                         std::to_string(second.opposition) + " opposing path(s)");
  result.status =
      second.opposition > 0 ? "contested" : (second.answers > 1 ? "competing" : "answered");
  return result;
}

BundleSet TessarinEvidenceExpander::expand(const std::vector<float>& query, std::uint64_t k,
                                           const DialecticOptions& options,
                                           std::uint64_t snapshot) const {
  return walk_evidence(*db_, query, k, options, snapshot);
}

}  // namespace tessarin
