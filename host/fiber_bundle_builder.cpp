// The fiber bundle builder: one fiber per candidate answer.
//
// A path supports its answer when its stance is support and nothing excludes
// it (inactive evidence, a window that does not hold at the evidence
// instant, a superseded answer, a quarantine); it opposes when its stance is
// opposition (a contradiction edge, or a refuted statement of the answer)
// under the same conditions. Paths whose evidence families overlap are
// correlated: they form one group and count once. The bundle hash depends on
// the content only: not on the order of fibers or paths, nor on the snapshot
// at which the same evidence was read.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "evidence.h"
#include "tessarin/collaborators.h"
#include "tessarin/fnv1a.h"
#include "tessarin/host/fiber_path.h"

namespace tessarin {
namespace {

using namespace host_internal;

// Numbers and reals as their eight bytes, strings as their length and bytes.
struct Hasher : Fnv1a {
  void real(double d) { word(double_bits(d)); }
  void text(const std::string& s) {
    word(s.size());
    bytes(s);
  }
};

std::uint64_t path_hash(const FiberPath& path) {
  Hasher h;
  h.word(path.nodes.size());
  for (NodeId id : path.nodes) {
    h.word(id);
  }
  h.word(path.edges.size());
  for (EdgeId id : path.edges) {
    h.word(id);
  }
  h.word(path.evidence_families.size());
  for (const std::string& family : path.evidence_families) {
    h.text(family);
  }
  for (double score : {path.support_weight, path.coherence, path.relevance, path.completeness,
                       path.temporal_validity, path.provenance}) {
    h.real(score);
  }
  h.word((path.support_eligible ? 1U : 0U) | (path.opposition_eligible ? 2U : 0U));
  h.word(path_verdict(path));
  return h.value();
}

std::uint64_t combine_sorted(std::vector<std::uint64_t> hashes, std::uint64_t seed) {
  std::sort(hashes.begin(), hashes.end());
  Hasher h;
  h.word(seed);
  for (std::uint64_t value : hashes) {
    h.word(value);
  }
  return h.value();
}

// Union-find over the paths of one stance: paths that share a family are one
// correlated group.
std::vector<std::size_t> correlate(const std::vector<FiberPath>& paths,
                                   const std::vector<std::size_t>& members) {
  std::vector<std::size_t> parent(members.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const auto& a = paths[members[i]].evidence_families;
      const auto& b = paths[members[j]].evidence_families;
      std::vector<std::string> shared;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
      if (!shared.empty()) {
        parent[find(i)] = find(j);
      }
    }
  }
  std::vector<std::size_t> roots(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    roots[i] = find(i);
  }
  return roots;
}

FiberPath make_path(const PathCandidate& candidate, std::uint64_t path_id) {
  FiberPath path;
  path.path_id = path_id;
  path.path_tag = candidate.path_id;
  path.nodes = candidate.nodes;
  for (const CandidateSegment& segment : candidate.segments) {
    path.edges.insert(path.edges.end(), segment.carried_edges.begin(), segment.carried_edges.end());
  }
  path.evidence = candidate.evidence;
  for (const EvidenceRef& evidence : candidate.evidence) {
    if (!evidence_family(evidence).empty()) {
      path.evidence_families.push_back(evidence_family(evidence));
    }
  }
  std::sort(path.evidence_families.begin(), path.evidence_families.end());
  path.evidence_families.erase(
      std::unique(path.evidence_families.begin(), path.evidence_families.end()),
      path.evidence_families.end());
  // An edge without any family leaves the path partly unsourced.
  if (path.evidence_families.empty() ||
      std::any_of(candidate.evidence.begin(), candidate.evidence.end(),
                  [](const EvidenceRef& e) { return evidence_family(e).empty(); })) {
    path.evidence_families.clear();
  }

  const bool opposition = is_opposition(candidate);
  bool excluded = candidate.quarantined != 0;
  for (const CandidateAnnotation& annotation : candidate.annotations) {
    if (annotation.carried_key == kExcluded) {
      path.audit_labels.push_back(annotation.carried_text);
      excluded = excluded || annotation.carried_text != kAmbiguousSeed;
    }
  }
  if (candidate.quarantined != 0) {
    path.audit_labels.emplace_back("quarantined");
  }
  std::sort(path.audit_labels.begin(), path.audit_labels.end());
  path.audit_tags.emplace_back(opposition ? kOpposition : kSupport);
  set_host_path_fields({.answer = annotation_text(candidate, kTarget),
                        .written = annotation_text(candidate, kRendered),
                        .start = annotation_text(candidate, kSeed),
                        .stance = std::string(opposition ? kOpposition : kSupport)},
                       candidate.semantic_verification, &path);
  path.audit_note = path_written(path);
  const auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  path.support_weight = clamp(candidate.confidence);
  path.coherence = clamp(candidate.consistency);
  path.relevance = clamp(candidate.relevance);
  path.completeness = clamp(annotation_value(candidate, kCompleteness, 0.0));
  path.temporal_validity = clamp(annotation_value(candidate, kTemporal, 0.0));
  path.provenance = clamp(annotation_value(candidate, kProvenance, 0.0));
  path.support_eligible = !opposition && !excluded;
  path.opposition_eligible = opposition && !excluded;
  return path;
}

TargetFiber make_fiber(const BundleTarget& target) {
  TargetFiber fiber{.target_node = target.target_node};
  std::uint64_t next = 1;
  for (const PathCandidate& candidate : target.candidates) {
    fiber.paths.push_back(make_path(candidate, next++));
    fiber.quarantined_paths += candidate.quarantined != 0 ? 1 : 0;
  }

  std::vector<std::size_t> support;
  std::vector<std::size_t> opposition;
  for (std::size_t i = 0; i < fiber.paths.size(); ++i) {
    if (fiber.paths[i].support_eligible) {
      support.push_back(i);
    } else if (fiber.paths[i].opposition_eligible) {
      opposition.push_back(i);
    }
  }
  std::vector<std::string> support_families;
  std::uint64_t group_id = 1;
  const auto add_groups = [&](const std::vector<std::size_t>& members, std::uint8_t stance) {
    const std::vector<std::size_t> roots = correlate(fiber.paths, members);
    std::size_t groups = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (roots[i] != i) {
        continue;
      }
      EvidenceCorrelationGroup group{.group_id = group_id++, .stance = stance};
      // The group stands on its strongest path (the first among equals).
      std::size_t best = members[i];
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (roots[j] != i) {
          continue;
        }
        const FiberPath& path = fiber.paths[members[j]];
        group.member_ids.push_back(path.path_id);
        group.carried_list_0.insert(group.carried_list_0.end(), path.evidence_families.begin(),
                                    path.evidence_families.end());
        if (path.support_weight > fiber.paths[best].support_weight) {
          best = members[j];
        }
      }
      std::sort(group.carried_list_0.begin(), group.carried_list_0.end());
      group.carried_list_0.erase(
          std::unique(group.carried_list_0.begin(), group.carried_list_0.end()),
          group.carried_list_0.end());
      group.path_id = fiber.paths[best].path_id;
      fiber.groups.push_back(std::move(group));
      ++groups;
    }
    return groups;
  };
  const std::size_t support_groups = add_groups(support, 0);
  for (std::size_t i : support) {
    const auto& families = fiber.paths[i].evidence_families;
    support_families.insert(support_families.end(), families.begin(), families.end());
  }
  std::sort(support_families.begin(), support_families.end());
  const std::size_t groups_before = fiber.groups.size();
  add_groups(opposition, 1);
  // Opposition is material when it comes from a family that none of the
  // answer's support shares.
  std::size_t independent_opposition = 0;
  for (std::size_t g = groups_before; g < fiber.groups.size(); ++g) {
    const auto& families = fiber.groups[g].carried_list_0;
    const bool independent =
        !families.empty() && std::none_of(families.begin(), families.end(), [&](const auto& f) {
          return std::binary_search(support_families.begin(), support_families.end(), f);
        });
    independent_opposition += independent ? 1 : 0;
  }

  // Each distinct supporting path is a route; each independent family halves
  // the remaining doubt.
  fiber.route_diversity = support.empty() ? 0.0 : 1.0 - 1.0 / static_cast<double>(support.size());
  fiber.family_independence = 1.0 - std::pow(0.5, static_cast<double>(support_groups));
  fiber.material_contradiction =
      support_groups == 0 ? 0.0
                          : static_cast<double>(independent_opposition) /
                                static_cast<double>(support_groups + independent_opposition);
  fiber.audit_count = fiber.paths.size();
  fiber.audit_score = std::isnan(target.score) ? 0.0 : std::clamp(target.score, 0.0, 1.0);
  fiber.carried_u64 = support_groups;
  // What the walker knew of the target that the controller needs: the
  // reading's flags (kTarget*, small integers, exact in a double) and the
  // profile's confidence floor.
  fiber.carried_d0 = static_cast<double>(target.carried_3);
  fiber.carried_d1 = bits_double(target.carried_4);
  return fiber;
}

}  // namespace

FiberBundle FiberBundleBuilder::build(const BundleSet& set) const {
  FiberBundle bundle;
  bundle.mode = set.targets.empty() ? static_cast<std::uint32_t>(QueryMode::standard)
                                    : static_cast<std::uint32_t>(set.targets.front().carried_0);
  bundle.snapshot = set.snapshot;
  bundle.notes = set.notes;
  bundle.expansion_count = set.expansion_count;
  bundle.budget_bound = set.budget_bound;
  std::vector<std::uint64_t> fiber_hashes;
  for (const BundleTarget& target : set.targets) {
    TargetFiber fiber = make_fiber(target);
    std::vector<std::uint64_t> paths;
    for (const FiberPath& path : fiber.paths) {
      paths.push_back(path_hash(path));
    }
    fiber_hashes.push_back(combine_sorted(std::move(paths), fiber.target_node));
    bundle.fibers.push_back(std::move(fiber));
  }
  bundle.bundle_hash = combine_sorted(std::move(fiber_hashes), 0);
  return bundle;
}

}  // namespace tessarin
