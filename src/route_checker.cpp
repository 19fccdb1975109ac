#include "tessarin/route_checker.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace tessarin {

namespace {

// Below 0 becomes 0, otherwise the smaller of the value and 1. NaN is handled
// by the caller.
double clamp_score(double value) {
  return value < 0.0 ? 0.0 : std::min(value, 1.0);
}

// The checker can only lower a score. A NaN on either side is doubtful
// evidence and fails closed to 0 instead of slipping past the comparisons.
double capped_score(double candidate, double checker) {
  if (std::isnan(candidate) || std::isnan(checker)) {
    return 0.0;
  }
  return std::min(clamp_score(candidate), clamp_score(checker));
}

// 0 no verdict, 1 verified, 2 contradicted. A contradiction always wins; two
// different positive verdicts cancel out to "no verdict".
std::uint8_t merge_verification(std::uint8_t old_value, std::uint8_t new_value) {
  if (old_value == 2 || new_value == 2) {
    return 2;
  }
  if (old_value == 0) {
    return new_value;
  }
  if (new_value == old_value || new_value == 0) {
    return old_value;
  }
  return 0;
}

void sort_unique(std::vector<std::string>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

}  // namespace

void apply_route_checker(BundleSet* set, const RouteChecker& checker,
                         const std::vector<float>& query, std::size_t top_k, QueryMode mode) {
  if (set == nullptr) {
    return;
  }
  std::set<std::string> versions;
  for (BundleTarget& target : set->targets) {
    for (PathCandidate& candidate : target.candidates) {
      const RouteCheckContext context{.query = &query,
                                      .top_k = top_k,
                                      .snapshot = set->snapshot,
                                      .target_node = target.target_node,
                                      .mode = mode};
      RouteCheckResult verdict = checker.verify(candidate, context);
      candidate.relevance = capped_score(candidate.relevance, verdict.relevance);
      candidate.consistency = capped_score(candidate.consistency, verdict.consistency);
      candidate.confidence = capped_score(candidate.confidence, verdict.confidence);
      if (verdict.quarantined != 0) {
        candidate.quarantined = verdict.quarantined;
      }
      candidate.semantic_verification =
          merge_verification(candidate.semantic_verification, verdict.semantic_verification);
      if (!verdict.version.empty()) {
        candidate.checker_version = verdict.version;
        versions.insert(std::move(verdict.version));
      }
      candidate.notes.insert(candidate.notes.end(), verdict.notes.begin(), verdict.notes.end());
      sort_unique(&candidate.notes);
    }
  }
  for (const std::string& version : versions) {
    set->notes.push_back("ROUTE_CHECKER_VERSION:" + version);
  }
  sort_unique(&set->notes);
}

}  // namespace tessarin
