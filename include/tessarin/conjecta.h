// Conjecta: a set of competing, uncommitted hypotheses for a query.
//
// `ConjectaEngine::propose` runs the server's dialectic reasoning once over
// the store and turns every target of the bundle set that the reasoning ended
// with into a `HypothesisProposal`: the target node, its stored text, the
// target's score as a confidence and the nodes of every candidate path that
// leads to it. When no target names a node that the store still has, the
// engine proposes the nodes the expansion reached instead, without evidence,
// and marks the set with "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY". It never
// selects or commits to a hypothesis; that is the caller's decision.
//
// The engine keeps no state between calls: concurrent `propose` calls on one
// engine are safe as far as the store's `get_node` and a `DialecticEngine`
// over the same store allow concurrent use.

#ifndef TESSARIN_CONJECTA_H_
#define TESSARIN_CONJECTA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/reasoning.h"

namespace tessarin {

// One hypothesis.
struct HypothesisProposal {
  NodeId node_id = 0;  // the hypothesised node (a target node or a reached node)
  std::string label;   // the node's text as stored
  EdgeKind kind = EdgeKind::hypothesized;  // always hypothesized from `propose`
  double confidence = 0.0;                 // the target's score clamped into [0, 1]; 0 in fallback
  std::vector<NodeId> supporting_nodes;    // ascending, unique; empty in fallback
  std::vector<std::string> reasoning_notes;  // same list as the set's
  bool selected = false;                     // always false from `propose`
};

// The result of `ConjectaEngine::propose`.
struct HypothesisSet {
  std::uint64_t snapshot = 0;  // the working bundle set's snapshot
  // In the order of the working set's targets (or reached nodes); at most 16.
  std::vector<HypothesisProposal> proposals;
  std::vector<std::string> reasoning_notes;  // the reasoning run's notes, unchanged
  // The working set's notes, then "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY" once
  // when no target yielded a proposal.
  std::vector<std::string> diagnostics;
  std::string status = "abstain";  // the reasoning run's status text
  bool committed = false;          // always false from `propose`
};

class ConjectaEngine {
 public:
  // `db` must outlive the engine.
  explicit ConjectaEngine(const TessarinDB& db) : db_(db) {}

  // Calls `DialecticEngine::reason(query, k, options, snapshot)` once, with
  // the arguments unchanged (a `kCurrentSnapshot` is not resolved here), and
  // builds the hypothesis set from its `revised_bundles` when `revised` is
  // true, else from its `initial_bundles`; nothing is taken from the other
  // set. Every node is read from the store at the working set's snapshot;
  // nodes the store does not return are skipped.
  //
  // `max_hypotheses` bounds the proposals: 0 counts as 1, values above 16
  // count as 16. Proposals keep the working set's order; none is selected and
  // the set is never committed. A target score that is NaN gives confidence 0
  // (doubtful evidence fails closed); ±infinity clamps like any other score.
  //
  // Reports no errors of its own; exceptions thrown by the reasoning engine
  // or the store pass through unchanged.
  [[nodiscard]] HypothesisSet propose(const std::vector<float>& query, std::uint64_t k,
                                      const DialecticOptions& options, std::uint64_t max_hypotheses,
                                      std::uint64_t snapshot) const;

 private:
  const TessarinDB& db_;
};

}  // namespace tessarin

#endif  // TESSARIN_CONJECTA_H_
