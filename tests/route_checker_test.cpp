/*
 * Tests apply_route_checker, which runs a RouteChecker over every candidate of a BundleSet and
 * merges each verdict into that candidate. ScriptedChecker replays fixed verdicts in call order
 * and logs each context and path id. That lets each test tie a verdict to a candidate and check
 * the context passed with it. The cases cover score capping, merging of semantic verification and
 * quarantine, versions and notes, context order, null and empty sets, and a checker that throws
 * partway through.
 */
#include "tessarin/route_checker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessarin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Answers with scripted verdicts, one per call in order, and records the
// contexts it was given.
class ScriptedChecker : public RouteChecker {
 public:
  // Verdicts are indexed by call number, so the nth call to verify gets the nth verdict, and at()
  // throws std::out_of_range if there are more calls than verdicts.
  ScriptedChecker(std::initializer_list<RouteCheckResult> verdicts) : verdicts_(verdicts) {}

  RouteCheckResult verify(const PathCandidate& candidate,
                          const RouteCheckContext& context) const override {
    contexts_.push_back(context);
    seen_paths_.push_back(candidate.path_id);
    // The comparison runs after the context is logged, so throw_at_ = 2 fails the second call with
    // its context already recorded; the default 0 never matches, because the size is at least 1
    // here.
    if (contexts_.size() == throw_at_) {
      throw std::runtime_error("checker failed");
    }
    return verdicts_.at(contexts_.size() - 1);
  }

  std::size_t throw_at_ = 0;
  // Mutable because verify is const yet must log every call.
  mutable std::vector<RouteCheckContext> contexts_;
  mutable std::vector<std::uint64_t> seen_paths_;

 private:
  std::vector<RouteCheckResult> verdicts_;
};

// Wraps a single candidate under target node 9, so each case checks exactly one checker call.
BundleSet one_candidate(PathCandidate candidate) {
  BundleSet set;
  set.targets.push_back(BundleTarget{.target_node = 9, .candidates = {std::move(candidate)}});
  return set;
}

TEST(ApplyRouteChecker, CapsScoresAndNeverRaisesThem) {
  struct Case {
    double candidate;
    double checker;
    double expected;
  };
  // The expected value is the smaller of candidate and checker, clamped to [0, 1], with NaN on
  // either side giving 0: {1.4, 2.0} takes 1.4 and clamps to 1.0, and {-0.3, 0.6} takes -0.3 and
  // clamps to 0.0.
  const Case cases[] = {{0.8, 0.5, 0.5},  {0.8, 1.7, 0.8},  {0.8, -0.1, 0.0},
                        {1.4, 2.0, 1.0},  {-0.3, 0.6, 0.0}, {0.4, 0.4, 0.4},
                        {0.8, kNaN, 0.0}, {kNaN, 0.5, 0.0}, {kNaN, kNaN, 0.0}};
  const std::vector<float> query{1.0F};
  for (const Case& c : cases) {
    BundleSet set = one_candidate(
        {.relevance = c.candidate, .consistency = c.candidate, .confidence = c.candidate});
    ScriptedChecker checker(
        {{.relevance = c.checker, .consistency = c.checker, .confidence = c.checker}});
    apply_route_checker(&set, checker, query, 5, QueryMode::standard);
    const PathCandidate& out = set.targets[0].candidates[0];
    EXPECT_EQ(out.relevance, c.expected) << c.candidate << " vs " << c.checker;
    EXPECT_EQ(out.consistency, c.expected) << c.candidate << " vs " << c.checker;
    EXPECT_EQ(out.confidence, c.expected) << c.candidate << " vs " << c.checker;
  }
}

TEST(ApplyRouteChecker, MergesSemanticVerification) {
  struct Case {
    std::uint8_t old_value;
    std::uint8_t new_value;
    std::uint8_t expected;
  };
  // Between 0, 1 and 2 the larger value wins, as in {1, 2} -> 2 and {2, 0} -> 2, while 3 against 1
  // yields 0 from either side and 3 against 0 yields 3.
  const Case cases[] = {{1, 2, 2}, {2, 0, 2}, {2, 1, 2}, {0, 1, 1}, {0, 0, 0},
                        {1, 0, 1}, {1, 1, 1}, {1, 3, 0}, {3, 1, 0}, {0, 3, 3}};
  for (const Case& c : cases) {
    BundleSet set = one_candidate({.semantic_verification = c.old_value});
    ScriptedChecker checker({{.semantic_verification = c.new_value}});
    apply_route_checker(&set, checker, {}, 1, QueryMode::factual);
    EXPECT_EQ(set.targets[0].candidates[0].semantic_verification, c.expected)
        << int{c.old_value} << " + " << int{c.new_value};
  }
}

TEST(ApplyRouteChecker, QuarantineIsSetButNeverCleared) {
  BundleSet set;
  set.targets.push_back(
      BundleTarget{.target_node = 1, .candidates = {{.quarantined = 0}, {.quarantined = 1}}});
  // The verdicts are used in candidate order: the first candidate receives 3, and the second
  // receives 0, which must leave its existing 1 in place.
  ScriptedChecker checker({{.quarantined = 3}, {.quarantined = 0}});
  apply_route_checker(&set, checker, {}, 1, QueryMode::factual);
  EXPECT_EQ(set.targets[0].candidates[0].quarantined, 3);
  EXPECT_EQ(set.targets[0].candidates[1].quarantined, 1);
}

TEST(ApplyRouteChecker, VersionsAndNotes) {
  BundleSet set;
  // The unsorted, duplicated set notes check that the call sorts and deduplicates them.
  set.notes = {"z-note", "a-note", "z-note"};
  set.targets.push_back(
      BundleTarget{.target_node = 1,
                   .candidates = {{.checker_version = "old", .notes = {"kept", "dup"}},
                                  {.checker_version = "old"},
                                  {.checker_version = "old"}}});
  set.targets.push_back(BundleTarget{.target_node = 2, .candidates = {{}}});
  // Four verdicts go to the four candidates across both targets in order; the empty version is the
  // third one, so the third candidate keeps "old".
  ScriptedChecker checker({{.version = "b", .notes = {"dup", "added"}},
                           {.version = "a"},
                           {.version = ""},
                           {.version = "a"}});
  apply_route_checker(&set, checker, {}, 1, QueryMode::factual);

  const auto& first = set.targets[0].candidates;
  EXPECT_EQ(first[0].checker_version, "b");
  // Candidate notes become the sorted union of old and checker notes: {"kept", "dup"} plus {"dup",
  // "added"} gives {"added", "dup", "kept"}.
  EXPECT_EQ(first[0].notes, (std::vector<std::string>{"added", "dup", "kept"}));
  EXPECT_EQ(first[1].checker_version, "a");
  EXPECT_EQ(first[2].checker_version, "old") << "an empty version changes nothing";
  EXPECT_EQ(set.targets[1].candidates[0].checker_version, "a");
  // Each distinct non-empty checker version adds one ROUTE_CHECKER_VERSION note, so "a" appears
  // once even though two verdicts carry it, and the result is sorted together with the existing
  // notes.
  EXPECT_EQ(set.notes, (std::vector<std::string>{"ROUTE_CHECKER_VERSION:a",
                                                 "ROUTE_CHECKER_VERSION:b", "a-note", "z-note"}));
}

TEST(ApplyRouteChecker, PassesContextInTargetAndCandidateOrder) {
  BundleSet set;
  set.snapshot = 77;
  set.targets.push_back(
      BundleTarget{.target_node = 5, .candidates = {{.path_id = 1}, {.path_id = 2}}});
  set.targets.push_back(BundleTarget{.target_node = 6, .candidates = {{.path_id = 3}}});
  ScriptedChecker checker({{}, {}, {}});
  const std::vector<float> query{0.5F, 0.25F};
  apply_route_checker(&set, checker, query, 12, QueryMode::theoretical);

  EXPECT_EQ(checker.seen_paths_, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(checker.contexts_.size(), 3U);
  const NodeId owners[] = {5, 5, 6};
  for (std::size_t i = 0; i < 3; ++i) {
    const RouteCheckContext& context = checker.contexts_[i];
    // The context carries the address of the caller's query vector, so the test compares pointers,
    // not contents.
    EXPECT_EQ(context.query, &query);
    EXPECT_EQ(context.top_k, 12U);
    EXPECT_EQ(context.snapshot, 77U);
    EXPECT_EQ(context.target_node, owners[i]);
    EXPECT_EQ(context.mode, QueryMode::theoretical);
  }
}

TEST(ApplyRouteChecker, EmptyAndNullSets) {
  ScriptedChecker checker({});
  // A null set must return without calling the checker; a checker with no verdicts would throw on
  // any call.
  apply_route_checker(nullptr, checker, {}, 1, QueryMode::factual);

  BundleSet set;
  set.notes = {"b", "a", "b"};
  apply_route_checker(&set, checker, {}, 1, QueryMode::factual);
  EXPECT_TRUE(checker.contexts_.empty());
  // Set notes are still sorted and deduplicated even when there are no candidates to check.
  EXPECT_EQ(set.notes, (std::vector<std::string>{"a", "b"}));
}

TEST(ApplyRouteChecker, ThrowingCheckerKeepsEarlierChangesAndLeavesSetNotes) {
  BundleSet set;
  set.notes = {"b", "a"};
  set.targets.push_back(
      BundleTarget{.target_node = 1, .candidates = {{.relevance = 0.9}, {.relevance = 0.9}}});
  ScriptedChecker checker({{.relevance = 0.1, .version = "v"}, {}});
  // The first verdict is applied before the second call throws.
  checker.throw_at_ = 2;
  EXPECT_THROW(apply_route_checker(&set, checker, {}, 1, QueryMode::factual), std::runtime_error);
  EXPECT_EQ(set.targets[0].candidates[0].relevance, 0.1);
  EXPECT_EQ(set.targets[0].candidates[1].relevance, 0.9);
  // The notes stay unsorted and get no version entry, which shows that the set-level note pass
  // runs only after every candidate has been checked.
  EXPECT_EQ(set.notes, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace tessarin
