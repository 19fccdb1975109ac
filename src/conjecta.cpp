#include "tessarin/conjecta.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "clamp.h"

namespace tessarin {

namespace {

using internal::clamp_confidence;

// Never fewer than one proposal may be asked for, and never more than this.
constexpr std::uint64_t kMaxProposals = 16;

constexpr const char* kNoCausalEvidence = "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY";

// [1, 16]
std::size_t effective_limit(std::uint64_t max_hypotheses) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_hypotheses, 1, kMaxProposals));
}

std::vector<NodeId> supporting_nodes_of(const BundleTarget& target) {
  std::vector<NodeId> nodes;
  for (const PathCandidate& candidate : target.candidates) {
    nodes.insert(nodes.end(), candidate.nodes.begin(), candidate.nodes.end());
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

HypothesisProposal make_proposal(NodeId id, std::string label, double confidence,
                                 std::vector<NodeId> supporting_nodes,
                                 const std::vector<std::string>& reasoning_notes) {
  HypothesisProposal proposal;
  proposal.node_id = id;
  proposal.label = std::move(label);
  proposal.kind = EdgeKind::hypothesized;
  proposal.confidence = confidence;
  proposal.supporting_nodes = std::move(supporting_nodes);
  proposal.reasoning_notes = reasoning_notes;
  proposal.selected = false;
  return proposal;
}

}  // namespace

HypothesisSet ConjectaEngine::propose(const std::vector<float>& query, std::uint64_t k,
                                      const DialecticOptions& options, std::uint64_t max_hypotheses,
                                      std::uint64_t snapshot) const {
  HypothesisSet set;
  const std::size_t limit = effective_limit(max_hypotheses);

  const DialecticEngine dialectic(db_);
  DialecticResult reasoning = dialectic.reason(query, k, options, snapshot);
  // Only one of the two sets is read: mixing the revised targets with the
  // initial reached nodes or notes would describe a state that never existed.
  BundleSet& working = reasoning.revised ? reasoning.revised_bundles : reasoning.initial_bundles;

  set.snapshot = working.snapshot;
  set.status = std::move(reasoning.status);
  set.reasoning_notes = std::move(reasoning.notes);
  set.diagnostics = std::move(working.notes);

  for (const BundleTarget& target : working.targets) {
    if (set.proposals.size() >= limit) {
      break;
    }
    std::optional<Node> node = db_.get_node(target.target_node, working.snapshot);
    if (!node) {
      continue;  // the target vanished from the store; nothing to hypothesise
    }
    set.proposals.push_back(make_proposal(target.target_node, std::move(node->text),
                                          clamp_confidence(target.score),
                                          supporting_nodes_of(target), set.reasoning_notes));
  }
  if (!set.proposals.empty()) {
    return set;
  }

  // No target survived: offer what the expansion reached, with no evidence
  // behind it, and say so in the diagnostics.
  for (const NodeId id : working.reached_nodes) {
    if (set.proposals.size() >= limit) {
      break;
    }
    std::optional<Node> node = db_.get_node(id, working.snapshot);
    if (!node) {
      continue;
    }
    set.proposals.push_back(make_proposal(id, std::move(node->text), 0.0, {}, set.reasoning_notes));
  }
  if (std::find(set.diagnostics.begin(), set.diagnostics.end(), kNoCausalEvidence) ==
      set.diagnostics.end()) {
    set.diagnostics.emplace_back(kNoCausalEvidence);
  }
  return set;
}

}  // namespace tessarin
