/*
 * Exercises ConjectaEngine::propose, which makes one dialectic reasoning run and turns its bundle
 * set into uncommitted, hypothesized proposals. The tests check which set is used: the revised set
 * when the result is marked revised, otherwise the initial set. They check that each target's node
 * is read from the store at that set's snapshot and skipped when missing, and that its score is
 * clamped to [0,1] as the confidence. Supporting nodes are the sorted union of its candidate
 * paths, and the proposal count is capped between 1 and 16. When no target survives, proposals
 * fall back to the set's reached nodes and the no-evidence code joins the diagnostics once.
 */
#include "tessarin/conjecta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scripted_host/scripted_host.h"

namespace tessarin {
namespace {

using scripted::reset_script;
using scripted::script;

// The diagnostic the engine adds whenever proposals come from reached nodes or there are none at
// all. It is never added when at least one target yields a proposal.
constexpr const char* kCode = "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY";

// The text stored for each node, which the tests expect back as the proposal label.
std::string text_of(NodeId id) {
  return "node " + std::to_string(id);
}

// Makes `ids` visible in the scripted store, each with text "node <id>".
void store_nodes(const std::vector<NodeId>& ids) {
  // Adds one node per id to the scripted store, each with text "node <id>".
  for (NodeId id : ids) {
    Node node;
    node.id = id;
    node.text = text_of(id);
    script().add_node(node);
  }
}

// Each inner vector becomes one candidate's node list. With no paths, the target has no candidates
// and so no supporting nodes.
BundleTarget target(NodeId node, double score, std::vector<std::vector<NodeId>> paths = {}) {
  BundleTarget t;
  t.target_node = node;
  t.score = score;
  for (auto& path : paths) {
    PathCandidate candidate;
    candidate.nodes = std::move(path);
    t.candidates.push_back(std::move(candidate));
  }
  return t;
}

// Collects the proposals' node ids in order, so tests can compare order as well as content.
std::vector<NodeId> proposed_ids(const HypothesisSet& set) {
  std::vector<NodeId> ids;
  for (const HypothesisProposal& p : set.proposals) {
    ids.push_back(p.node_id);
  }
  return ids;
}

// Runs propose with a fixed query, k=7 and default options. The default caller snapshot 5 differs
// from the snapshots the tests script into bundle sets, so a read at the wrong snapshot would
// show.
HypothesisSet run(std::uint64_t max_hypotheses, std::uint64_t snapshot = 5) {
  const TessarinDB db(3);
  const ConjectaEngine engine(db);
  return engine.propose({0.5F, 0.25F}, 7, DialecticOptions{}, max_hypotheses, snapshot);
}

// propose makes exactly one dialectic.reason call and forwards the query, k, options and snapshot
// unchanged. It does not itself resolve kCurrentSnapshot, as the zero "snapshot" count shows.
TEST(ConjectaEnginePropose, HandsItsArgumentsToOneReasoningRunUnchanged) {
  reset_script();
  const TessarinDB db(3);
  const ConjectaEngine engine(db);
  DialecticOptions options;
  options.max_depth = 4;
  options.focus_nodes = {9, 2};
  options.passthrough_label = "carried";

  // The special "current snapshot" value is the reasoning engine's to
  // resolve, not the hypothesis engine's.
  (void)engine.propose({1.0F, 2.0F}, 11, options, 4, kCurrentSnapshot);

  EXPECT_EQ(script().count("dialectic.reason"), 1);
  EXPECT_EQ(script().count("snapshot"), 0);
  ASSERT_EQ(script().expand_calls.size(), 1U);
  const scripted::ExpandCall& call = script().expand_calls[0];
  EXPECT_EQ(call.engine, "dialectic.reason");
  EXPECT_EQ(call.query, (std::vector<float>{1.0F, 2.0F}));
  EXPECT_EQ(call.k, 11U);
  EXPECT_EQ(call.snapshot, kCurrentSnapshot);
  EXPECT_EQ(call.options.max_depth, 4U);
  EXPECT_EQ(call.options.focus_nodes, (std::vector<NodeId>{9, 2}));
  EXPECT_EQ(call.options.passthrough_label, "carried");
}

// Proposals follow target order (4 then 2), and the status, notes and diagnostics come from the
// run and its set. Target 4's score of 0.8 becomes its confidence, and its one path {1,4} becomes
// its support.
TEST(ConjectaEnginePropose, BuildsOneUncommittedProposalPerTargetFromTheStore) {
  reset_script();
  DialecticResult& result = script().dialectic_result;
  result.status = "contested";
  result.notes = {"note b", "note a"};
  result.initial_bundles.snapshot = 42;
  result.initial_bundles.notes = {"set note"};
  result.initial_bundles.targets = {target(4, 0.8, {{1, 4}}), target(2, 0.6)};
  store_nodes({2, 4});

  // The caller passes snapshot 5, but the set says 42, and every node read below uses 42.
  const HypothesisSet set = run(8, 5);

  EXPECT_EQ(set.snapshot, 42U);
  EXPECT_EQ(set.status, "contested");
  EXPECT_EQ(set.reasoning_notes, (std::vector<std::string>{"note b", "note a"}));
  EXPECT_EQ(set.diagnostics, std::vector<std::string>{"set note"});
  EXPECT_FALSE(set.committed);
  ASSERT_EQ(proposed_ids(set), (std::vector<NodeId>{4, 2}));
  for (const HypothesisProposal& p : set.proposals) {
    EXPECT_EQ(p.label, text_of(p.node_id)) << p.node_id;
    EXPECT_EQ(p.kind, EdgeKind::hypothesized) << p.node_id;
    EXPECT_EQ(p.reasoning_notes, set.reasoning_notes) << p.node_id;
    EXPECT_FALSE(p.selected) << p.node_id;
  }
  EXPECT_DOUBLE_EQ(set.proposals[0].confidence, 0.8);
  EXPECT_EQ(set.proposals[0].supporting_nodes, (std::vector<NodeId>{1, 4}));
  EXPECT_TRUE(set.proposals[1].supporting_nodes.empty());
  // Nodes are read at the bundle set's snapshot, not the caller's.
  ASSERT_EQ(script().node_reads.size(), 2U);
  EXPECT_EQ(script().node_reads[0], (std::pair<NodeId, std::uint64_t>{4, 42}));
  EXPECT_EQ(script().node_reads[1], (std::pair<NodeId, std::uint64_t>{2, 42}));
}

// The limit is clamped into [1,16]: 0 gives 1, 17 gives 16, and the uint64 maximum gives 16.
// Twenty stored targets are offered in each case.
TEST(ConjectaEnginePropose, LimitIsAtLeastOneAndAtMostSixteen) {
  const struct {
    std::uint64_t max_hypotheses;
    std::size_t expected;
  } cases[] = {
      {0, 1},   {1, 1},   {3, 3},    {15, 15},
      {16, 16}, {17, 16}, {100, 16}, {std::numeric_limits<std::uint64_t>::max(), 16},
  };
  for (const auto& c : cases) {
    reset_script();
    std::vector<NodeId> ids;
    for (NodeId id = 1; id <= 20; ++id) {
      ids.push_back(id);
      script().dialectic_result.initial_bundles.targets.push_back(target(id, 0.5));
    }
    store_nodes(ids);

    const HypothesisSet set = run(c.max_hypotheses);

    EXPECT_EQ(set.proposals.size(), c.expected) << c.max_hypotheses;
    // The store is not read past the limit.
    EXPECT_EQ(script().node_reads.size(), c.expected) << c.max_hypotheses;
  }
}

// With a limit of 3 and target 2 missing, the engine reads 1, 2, 3 and 4 (four get_node calls) to
// fill three proposals. Target 5 is never read.
TEST(ConjectaEnginePropose, SkipsTargetsTheStoreNoLongerHas) {
  reset_script();
  script().dialectic_result.initial_bundles.targets = {
      target(1, 0.9), target(2, 0.9), target(3, 0.9), target(4, 0.9), target(5, 0.9)};
  store_nodes({1, 3, 4, 5});

  const HypothesisSet set = run(3);

  EXPECT_EQ(proposed_ids(set), (std::vector<NodeId>{1, 3, 4}));
  EXPECT_EQ(script().count("get_node"), 4);
  // A skipped target is not a reason to fall back.
  EXPECT_TRUE(set.diagnostics.empty());
}

// Scores are clamped to [0,1]: 1.7 gives 1, -0.2 gives 0, +inf gives 1, -inf gives 0, and NaN
// gives 0.
TEST(ConjectaEnginePropose, ClampsTheTargetScoreIntoTheUnitInterval) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double score;
    double expected;
  } cases[] = {
      {1.7, 1.0}, {-0.2, 0.0}, {0.35, 0.35}, {0.0, 0.0},
      {1.0, 1.0}, {kInf, 1.0}, {-kInf, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const auto& c : cases) {
    reset_script();
    script().dialectic_result.initial_bundles.targets = {target(6, c.score)};
    store_nodes({6});

    const HypothesisSet set = run(1);

    ASSERT_EQ(set.proposals.size(), 1U) << c.score;
    EXPECT_EQ(set.proposals[0].confidence, c.expected) << c.score;
  }
}

// Worked union: target 12's paths {7,3,9} and {3,12} give {3,7,9,12}. Target 20's paths {5,5,1},
// {} and {1} give {1,5}, because duplicates drop out and an empty path adds nothing.
TEST(ConjectaEnginePropose, SupportingNodesAreTheSortedUnionOfAllCandidatePaths) {
  reset_script();
  script().dialectic_result.initial_bundles.targets = {
      target(12, 0.5, {{7, 3, 9}, {3, 12}}),
      target(20, 0.5, {{5, 5, 1}, {}, {1}}),
  };
  store_nodes({12, 20});

  const HypothesisSet set = run(4);

  ASSERT_EQ(set.proposals.size(), 2U);
  EXPECT_EQ(set.proposals[0].supporting_nodes, (std::vector<NodeId>{3, 7, 9, 12}));
  EXPECT_EQ(set.proposals[1].supporting_nodes, (std::vector<NodeId>{1, 5}));
}

// When the result is revised, the snapshot, notes, targets and reached nodes all come from the
// revised set. The initial set is filled with distinct values, including kCode, so that any leak
// would show.
TEST(ConjectaEnginePropose, RevisedResultTakesEverythingFromTheRevisedSet) {
  // The initial set holds what would be used if it leaked into the result.
  BundleSet initial;
  initial.snapshot = 10;
  initial.notes = {"initial note", kCode};
  initial.reached_nodes = {31, 32};
  initial.targets = {target(30, 0.9, {{30, 31}})};

  {
    SCOPED_TRACE("revised set with targets");
    reset_script();
    DialecticResult& result = script().dialectic_result;
    result.revised = true;
    result.initial_bundles = initial;
    result.revised_bundles.snapshot = 20;
    result.revised_bundles.notes = {"revised note"};
    result.revised_bundles.targets = {target(40, 0.4, {{41}})};
    store_nodes({30, 31, 32, 40, 41});

    const HypothesisSet set = run(4);

    EXPECT_EQ(set.snapshot, 20U);
    EXPECT_EQ(set.diagnostics, std::vector<std::string>{"revised note"});
    ASSERT_EQ(proposed_ids(set), std::vector<NodeId>{40});
    EXPECT_EQ(set.proposals[0].supporting_nodes, std::vector<NodeId>{41});
    // The only node read is 40, at the revised snapshot 20. Initial target 30 is never looked up.
    EXPECT_EQ(script().node_reads, (std::vector<std::pair<NodeId, std::uint64_t>>{{40, 20}}));
  }
  {
    // The revised set has no targets, so the fallback uses its own reached nodes (42), not the
    // initial set's 31 and 32. The diagnostics hold only kCode, because the revised notes are
    // empty.
    SCOPED_TRACE("revised set without targets falls back to its own reached nodes");
    reset_script();
    DialecticResult& result = script().dialectic_result;
    result.revised = true;
    result.initial_bundles = initial;
    result.revised_bundles.snapshot = 21;
    result.revised_bundles.reached_nodes = {42};
    store_nodes({30, 31, 32, 42});

    const HypothesisSet set = run(4);

    EXPECT_EQ(set.snapshot, 21U);
    EXPECT_EQ(proposed_ids(set), std::vector<NodeId>{42});
    EXPECT_EQ(set.diagnostics, std::vector<std::string>{kCode});
  }
  {
    // When the result is not revised, the initial set is used throughout (snapshot 10, target 30),
    // even though the revised set has a target.
    SCOPED_TRACE("not revised: the revised set is ignored");
    reset_script();
    DialecticResult& result = script().dialectic_result;
    result.revised = false;
    result.initial_bundles = initial;
    result.revised_bundles.targets = {target(40, 0.4)};
    store_nodes({30, 40});

    const HypothesisSet set = run(4);

    EXPECT_EQ(set.snapshot, 10U);
    EXPECT_EQ(proposed_ids(set), std::vector<NodeId>{30});
  }
}

// The fallback proposals have confidence 0 and no supporting nodes. From reached nodes
// {2,3,4,5,6}, node 3 is skipped and the limit of 3 stops after 5, giving {2,4,5}. The last read,
// (5, 8), shows that 6 is never read and that reads use the set's snapshot 8.
TEST(ConjectaEnginePropose, FallsBackToReachedNodesWhenNoTargetSurvives) {
  const struct {
    const char* name;
    std::vector<BundleTarget> targets;
  } cases[] = {
      {"no targets", {}},
      {"every target missing from the store", {target(90, 0.9, {{91}}), target(92, 0.8)}},
  };
  for (const auto& c : cases) {
    reset_script();
    BundleSet& set_in = script().dialectic_result.initial_bundles;
    set_in.snapshot = 8;
    set_in.notes = {"expansion note"};
    set_in.targets = c.targets;
    // 3 is gone from the store; the limit of 3 stops before 6.
    set_in.reached_nodes = {2, 3, 4, 5, 6};
    store_nodes({2, 4, 5, 6});

    const HypothesisSet set = run(3);

    EXPECT_EQ(proposed_ids(set), (std::vector<NodeId>{2, 4, 5})) << c.name;
    for (const HypothesisProposal& p : set.proposals) {
      EXPECT_EQ(p.label, text_of(p.node_id)) << c.name;
      EXPECT_EQ(p.kind, EdgeKind::hypothesized) << c.name;
      EXPECT_EQ(p.confidence, 0.0) << c.name;
      EXPECT_TRUE(p.supporting_nodes.empty()) << c.name;
      EXPECT_FALSE(p.selected) << c.name;
    }
    EXPECT_FALSE(set.committed) << c.name;
    EXPECT_EQ(set.diagnostics, (std::vector<std::string>{"expansion note", kCode})) << c.name;
    EXPECT_EQ(script().node_reads.back(), (std::pair<NodeId, std::uint64_t>{5, 8})) << c.name;
  }
}

// The code is appended only when the exact string is absent; an existing copy keeps its position.
// A note that merely starts with the code does not count.
TEST(ConjectaEnginePropose, NoEvidenceCodeAppearsExactlyOnce) {
  const struct {
    const char* name;
    std::vector<std::string> notes;
    std::vector<std::string> expected;
  } cases[] = {
      {"absent", {"a"}, {"a", kCode}},
      {"already first", {kCode, "a"}, {kCode, "a"}},
      {"already last", {"a", kCode}, {"a", kCode}},
      // Only the exact string counts as present.
      {"with a detail", {std::string(kCode) + ":x"}, {std::string(kCode) + ":x", kCode}},
  };
  for (const auto& c : cases) {
    reset_script();
    script().dialectic_result.initial_bundles.notes = c.notes;
    script().dialectic_result.initial_bundles.reached_nodes = {1};
    store_nodes({1});

    EXPECT_EQ(run(2).diagnostics, c.expected) << c.name;
  }
}

// With no targets and no reached nodes, there are no proposals and no node reads. The run's status
// is still carried over, and kCode is the only diagnostic.
TEST(ConjectaEnginePropose, EmptyReasoningGivesNoProposalsButTheCodeAndStatus) {
  reset_script();
  script().dialectic_result.status = "open";

  const HypothesisSet set = run(5);

  EXPECT_TRUE(set.proposals.empty());
  EXPECT_EQ(set.diagnostics, std::vector<std::string>{kCode});
  EXPECT_EQ(set.status, "open");
  EXPECT_FALSE(set.committed);
  EXPECT_EQ(script().count("get_node"), 0);
}

// Exceptions from either collaborator, the reasoning run or a node read, propagate out of propose.
TEST(ConjectaEnginePropose, CollaboratorExceptionsPassThrough) {
  for (const char* operation : {"dialectic.reason", "get_node"}) {
    reset_script();
    script().dialectic_result.initial_bundles.targets = {target(1, 0.5)};
    store_nodes({1});
    script().throw_in = operation;

    EXPECT_THROW((void)run(2), std::runtime_error) << operation;
  }
}

// A default-constructed set is snapshot 0, status "abstain" and uncommitted. A default proposal is
// hypothesized, with confidence 0 and not selected.
TEST(HypothesisRecords, DefaultsAreUncommittedAbstainAndHypothesized) {
  const HypothesisSet set;
  EXPECT_EQ(set.snapshot, 0U);
  EXPECT_EQ(set.status, "abstain");
  EXPECT_FALSE(set.committed);
  const HypothesisProposal proposal;
  EXPECT_EQ(proposal.kind, EdgeKind::hypothesized);
  EXPECT_EQ(proposal.confidence, 0.0);
  EXPECT_FALSE(proposal.selected);
}

}  // namespace
}  // namespace tessarin
