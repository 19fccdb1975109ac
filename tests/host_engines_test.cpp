// The reference host's engines, end to end: feeds written here are ingested
// into the reference store and asked through the governed pipeline with the
// reference profile, and the answers must be the ones a reader expects.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessarin/audit_card.h"
#include "tessarin/collaborators.h"
#include "tessarin/conjecta.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/host.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/question_reader.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

// The store, ingestion and question_vector all use this dimension, so they must agree.
constexpr std::uint32_t kDimension = 256;
// The default evidence instant. It falls after the 2019 validity window used by
// AFactSupportsOnlyInsideItsWindow.
constexpr const char* kInstant = "2024-06-01T00:00:00Z";

// Owns one store and predicate catalog. Tests ingest feeds first and then ask, and each ask reads
// the store without changing it.
class World {
 public:
  // Ingests an annotated pipe feed; every line must be read.
  void ingest(const std::string& feed) {
    // Each line carries a subject, a relation, an object, two type fields (empty in several feeds)
    // and key=value annotations.
    const TripleFeedParseResult parsed =
        parse_triple_feeds(feed, "pipe", "test-feed", TripleFeedParseOptions{.annotated = true});
    // errors.front() is only evaluated when the assertion fails, which is when errors is
    // non-empty.
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
    GenericIngestResult result;
    // ASSERT inside this void helper returns from ingest only. The calling test keeps running and
    // fails on its own later checks.
    const Status status = TripleFeedIngestor().ingest(db_, parsed.records, catalog_,
                                                      {.dimension = kDimension}, &result);
    ASSERT_TRUE(status.is_ok()) << status.message;
  }

  [[nodiscard]] ConjectaPipelineResult ask(const std::string& question,
                                           QueryMode mode = QueryMode::standard,
                                           const std::string& instant = kInstant,
                                           std::uint64_t snapshot = kCurrentSnapshot) const {
    // Each ask starts from the reference profile and changes only the mode and the evidence
    // instant.
    RuntimeOptions options = reference_runtime_options();
    options.dialectic.mode = mode;
    // EXPECT is used here because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(set_evidence_instant(instant, &options.dialectic).is_ok());
    ModelWorld world;
    // The snapshot argument lets a test ask against an earlier state of the store.
    return CompleteConjectaPipeline(db_, &world)
        .reason(question_vector(question, kDimension), 8, options, snapshot);
  }

  // Asks as programs do: the question is read first and the walker follows
  // the reading. `max_expansions` 0 keeps the profile's budget.
  [[nodiscard]] ConjectaPipelineResult read_and_ask(const std::string& question,
                                                    std::uint64_t max_expansions = 0) const {
    RuntimeOptions options = reference_runtime_options();
    EXPECT_TRUE(set_evidence_instant(kInstant, &options.dialectic).is_ok());
    // A nonzero budget also turns recovery rounds off; 0 leaves both at the profile's values.
    if (max_expansions != 0) {
      options.dialectic.max_expansions = max_expansions;
      options.max_recovery_rounds = 0;
    }
    // The question is read against the current snapshot, and the reading is attached to the
    // dialectic options before reasoning.
    const QuestionReading reading = QuestionReader(db_, catalog_).read(question, db_.snapshot());
    EXPECT_TRUE(reading.understood()) << question << ": " << reading.failure;
    set_question_reading(reading, &options.dialectic);
    ModelWorld world;
    return CompleteConjectaPipeline(db_, &world)
        .reason(question_vector(question, kDimension), 8, options, db_.snapshot());
  }

  [[nodiscard]] NodeId node(const std::string& key) const {
    // Asking for up to 2 ids makes a duplicate key show up as a size failure instead of one id
    // being picked silently. Keys are lowercase with punctuation turned into spaces, for example
    // "v1 3" and "dan o bannon".
    const std::vector<NodeId> ids = db_.metadata_search("entity_key", key, 2);
    EXPECT_EQ(ids.size(), 1U) << key;
    // Returns 0 when no node matches, which never equals a found node in the comparisons below.
    return ids.empty() ? 0 : ids.front();
  }

  [[nodiscard]] std::string relation(EdgeId id) const {
    // Looked up at the current snapshot; an edge not found there reads as "?".
    const auto edge = db_.get_edge(id, db_.snapshot());
    return edge ? edge->metadata.at("relation_id") : "?";
  }

  [[nodiscard]] const TessarinDB& db() const { return db_; }
  TessarinDB& db() { return db_; }

 private:
  TessarinDB db_{kDimension};
  // Starts with the core relations, which the feeds' predicates must match to be ingested.
  PredicateCatalog catalog_ = PredicateCatalog::with_core_relations();
};

std::string status_name(const ConjectaPipelineResult& result) {
  return governed_status_name(result.status);
}

// Two relations from one evidence family. kSecondFamily repeats only directed_by from an
// independent family.
const char* kFilm =
    "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
    "evidence_family_id=studio|observed_at=2020-01-01T00:00:00Z|span=opening credits\n"
    "Alien|written_by|Dan O'Bannon|work|person|source_id=studio-archive|"
    "evidence_family_id=studio|observed_at=2020-01-01T00:00:00Z|span=opening credits\n";

const char* kSecondFamily =
    "Alien|directed_by|Ridley Scott|work|person|source_id=film-encyclopedia|"
    "evidence_family_id=encyclopedia|observed_at=2021-03-01T00:00:00Z|span=entry 4411\n";

TEST(HostEngines, TwoFamiliesResolveTheAnswerWithBothEdges) {
  World world;
  world.ingest(kFilm);
  world.ingest(kSecondFamily);
  // Two families support directed_by, and the test expects the answer resolved with both edges as
  // evidence.
  const ConjectaPipelineResult result = world.ask("Who directed Alien?");
  EXPECT_EQ(status_name(result), "resolved") << result.receipt.reason_code;
  EXPECT_EQ(result.operative_node, world.node("ridley scott"));
  ASSERT_EQ(result.evidence_edges.size(), 2U);
  for (EdgeId id : result.evidence_edges) {
    EXPECT_EQ(world.relation(id), "directed_by");
  }
  EXPECT_GT(result.confidence, 0.9);
}

TEST(HostEngines, OneSourceIsNeverResolved) {
  World world;
  world.ingest(kFilm);
  // With one family, standard mode still names the director but only provisionally, and factual
  // mode asks for more evidence.
  const ConjectaPipelineResult standard = world.ask("Who directed Alien?");
  EXPECT_EQ(status_name(standard), "provisionally_resolved") << standard.receipt.reason_code;
  EXPECT_EQ(standard.operative_node, world.node("ridley scott"));
  const ConjectaPipelineResult factual = world.ask("Who directed Alien?", QueryMode::factual);
  EXPECT_EQ(status_name(factual), "evidence_required") << factual.receipt.reason_code;
}

TEST(HostEngines, AnIndependentContradictionContestsAndShowsTheRival) {
  World world;
  // The rival cause comes from a second family, and the contradiction from a third.
  world.ingest(
      "disk failure|caused|storage outage|||source_id=ops-log|evidence_family_id=ops|"
      "observed_at=2024-03-01T10:00:00Z|span=incident 17\n"
      "network partition|caused|storage outage|||confidence=0.7|source_id=vendor-report|"
      "evidence_family_id=vendor|observed_at=2024-03-02T00:00:00Z|span=section 2\n"
      "network partition|contradicts|disk failure|||source_id=postmortem|"
      "evidence_family_id=review|observed_at=2024-03-05T00:00:00Z|span=finding 3\n");
  const ConjectaPipelineResult result = world.ask("What caused the storage outage?");
  EXPECT_EQ(status_name(result), "contested") << result.receipt.reason_code;
  const NodeId rival = world.node("network partition");
  const bool rival_in_alternatives =
      std::any_of(result.answer.alternative_paths.begin(), result.answer.alternative_paths.end(),
                  [&](const PathReference& ref) { return ref.target_node == rival; });
  // The rival must appear both as an alternative path and in the opposition's objections.
  EXPECT_TRUE(rival_in_alternatives);
  const bool rival_in_objections = std::any_of(
      result.opposition.objections.begin(), result.opposition.objections.end(),
      [](const std::string& text) { return text.find("network partition") != std::string::npos; });
  EXPECT_TRUE(rival_in_objections);
}

TEST(HostEngines, TheNewerFactAnswersAndTheSupersededOneIsNeither) {
  World world;
  world.ingest(
      "tls policy|current_version|v1.2|||source_id=policy-repo|evidence_family_id=repo\n"
      "tls policy|current_version|v1.3|||source_id=policy-repo|evidence_family_id=repo\n"
      "tls policy|current_version|v1.3|||source_id=security-bulletin|evidence_family_id=bulletin\n"
      "v1.3|supersedes|v1.2|||source_id=policy-repo|evidence_family_id=repo\n");
  const ConjectaPipelineResult result = world.ask("What is the current version of the tls policy?");
  EXPECT_EQ(result.operative_node, world.node("v1 3"));
  EXPECT_EQ(status_name(result), "resolved") << result.receipt.reason_code;
  const NodeId old_version = world.node("v1 2");
  for (const TargetFiber& fiber : result.bundle.fibers) {
    for (const FiberPath& path : fiber.paths) {
      // Paths ending at the superseded value may neither support nor oppose.
      if (fiber.target_node == old_version) {
        EXPECT_FALSE(path.support_eligible);
        EXPECT_FALSE(path.opposition_eligible);
      }
    }
  }
}

TEST(HostEngines, AFactSupportsOnlyInsideItsWindow) {
  World world;
  world.ingest(
      "acme corp|headquartered_in|boston|||source_id=registry|evidence_family_id=registry|"
      "valid_from=2010-01-01T00:00:00Z|valid_until=2019-12-31T23:59:59Z\n"
      "acme corp|headquartered_in|boston|||source_id=press|evidence_family_id=press|"
      "valid_from=2010-01-01T00:00:00Z|valid_until=2019-12-31T23:59:59Z\n");
  // The instant falls inside 2010–2019, so both families count.
  const ConjectaPipelineResult inside =
      world.ask("Where is Acme Corp headquartered?", QueryMode::standard, "2015-06-01T00:00:00Z");
  EXPECT_EQ(inside.operative_node, world.node("boston"));
  EXPECT_EQ(status_name(inside), "resolved") << inside.receipt.reason_code;
  // At the default 2024 instant both facts have expired, so no node is named.
  const ConjectaPipelineResult after = world.ask("Where is Acme Corp headquartered?");
  EXPECT_EQ(after.operative_node, 0U);
  EXPECT_TRUE(after.status == GovernedEpistemicStatus::evidence_required ||
              after.status == GovernedEpistemicStatus::abstain)
      << status_name(after);
}

TEST(HostEngines, AnAmbiguousNameOrNoEvidenceIsNeverAGuess) {
  World world;
  world.ingest(
      "michael jordan|born_in|brooklyn|||source_id=almanac|evidence_family_id=almanac\n"
      "jordan peele|born_in|new york city|||source_id=almanac|evidence_family_id=almanac\n");
  // "Jordan" matches two stored people, and nothing stored is about the Mona Lisa.
  for (const char* question : {"Where was Jordan born?", "Who painted the Mona Lisa?"}) {
    const ConjectaPipelineResult result = world.ask(question);
    EXPECT_EQ(result.operative_node, 0U) << question;
    EXPECT_TRUE(result.status == GovernedEpistemicStatus::abstain ||
                result.status == GovernedEpistemicStatus::evidence_required)
        << question << ": " << status_name(result);
  }
}

TEST(HostEngines, APathThatCoversNoAskedWordBeyondItsStartIsNoAnswer) {
  World world;
  world.ingest(kFilm);
  world.ingest(kSecondFamily);
  // "wrote" names no stored relation: the director's well-sourced edge
  // mentions Alien, but it does not answer who wrote it.
  const ConjectaPipelineResult result = world.ask("Who wrote Alien?");
  EXPECT_EQ(result.operative_node, 0U) << status_name(result);
  // "authored" is expected to reach the written_by edge's object, which "wrote" does not.
  EXPECT_EQ(world.ask("Who authored Alien?").operative_node, world.node("dan o bannon"));
}

TEST(HostEngines, ACausalChainComesBackAsOnePathInOrder) {
  World world;
  world.ingest(
      "expired certificate|caused|tls handshake failures|||source_id=ops-log|"
      "evidence_family_id=ops\n"
      "tls handshake failures|caused|api gateway errors|||source_id=ops-log|"
      "evidence_family_id=ops\n"
      "api gateway errors|caused|checkout outage|||source_id=ops-log|evidence_family_id=ops\n");
  const ConjectaPipelineResult result = world.ask("What caused the checkout outage?");
  const NodeId root = world.node("expired certificate");
  EXPECT_EQ(result.operative_node, root) << status_name(result);
  const auto fiber = std::find_if(result.bundle.fibers.begin(), result.bundle.fibers.end(),
                                  [&](const TargetFiber& f) { return f.target_node == root; });
  ASSERT_NE(fiber, result.bundle.fibers.end());
  ASSERT_EQ(fiber->paths.size(), 1U);
  const FiberPath& path = fiber->paths.front();
  // The path runs from the root cause to the asked outcome, one node per hop.
  EXPECT_EQ(path.nodes,
            (std::vector<NodeId>{root, world.node("tls handshake failures"),
                                 world.node("api gateway errors"), world.node("checkout outage")}));
  ASSERT_EQ(path.edges.size(), 3U);
  // The three edges come back with their ids ascending.
  EXPECT_TRUE(std::is_sorted(path.edges.begin(), path.edges.end()));
}

TEST(HostEngines, AnswersAreRepeatableAndSnapshotsHoldStill) {
  World world;
  world.ingest(kFilm);
  world.ingest(kSecondFamily);
  // Taken before the third ingest, so an ask at `before` must not see the wiki edge.
  const std::uint64_t before = world.db().snapshot();
  const ConjectaPipelineResult first = world.ask("Who directed Alien?");
  const ConjectaPipelineResult again = world.ask("Who directed Alien?");
  // Equal fingerprints show that two asks on an unchanged store give the same audit card.
  EXPECT_EQ(build_compact_audit_card(first).fingerprint,
            build_compact_audit_card(again).fingerprint);

  world.ingest(
      "Alien|directed_by|Jean-Pierre Jeunet|work|person|source_id=fan-wiki|"
      "evidence_family_id=wiki\n");
  const ConjectaPipelineResult later =
      world.ask("Who directed Alien?", QueryMode::standard, kInstant, before);
  EXPECT_EQ(later.status, first.status);
  EXPECT_EQ(later.operative_node, first.operative_node);
  EXPECT_EQ(build_compact_audit_card(later).fingerprint,
            build_compact_audit_card(first).fingerprint);
}

TEST(HostEngines, TheHypothesisEngineProposesCompetingSets) {
  World world;
  world.ingest(kFilm);
  world.ingest(
      "Alien|directed_by|Jean-Pierre Jeunet|work|person|source_id=fan-wiki|"
      "evidence_family_id=wiki\n");
  RuntimeOptions options = reference_runtime_options();
  ASSERT_TRUE(set_evidence_instant(kInstant, &options.dialectic).is_ok());
  // Calls the hypothesis engine directly, without the governed pipeline.
  const HypothesisSet set = ConjectaEngine(world.db())
                                .propose(question_vector("Who directed Alien?", kDimension), 8,
                                         options.dialectic, 4, world.db().snapshot());
  ASSERT_GE(set.proposals.size(), 2U);
  std::vector<std::string> labels;
  for (const HypothesisProposal& proposal : set.proposals) {
    labels.push_back(proposal.label);
    // Proposals only compete. None is selected and the set is not committed.
    EXPECT_FALSE(proposal.selected);
    EXPECT_FALSE(proposal.supporting_nodes.empty());
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Ridley Scott"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Jean-Pierre Jeunet"), labels.end());
  EXPECT_FALSE(set.committed);
}

// Fail closed: what the engines did not check, or what only weak witnesses
// say, is never resolved.
TEST(HostEngines, ABudgetCutOrWeakWitnessesLeaveTheAnswerProvisionalAtMost) {
  World world;
  world.ingest(std::string(kFilm) + kSecondFamily);
  // Baseline: the full budget on the same store resolves.
  ASSERT_EQ(status_name(world.read_and_ask("Who directed Alien?")), "resolved");
  // A budget of four edges reads Alien's three edges and little more: the
  // edges around the answer, where a contradiction or a replacement would
  // be, are not all read.
  const ConjectaPipelineResult cut = world.read_and_ask("Who directed Alien?", 4);
  EXPECT_EQ(status_name(cut), "provisionally_resolved");
  EXPECT_TRUE(std::any_of(
      cut.admissibility.notes.begin(), cut.admissibility.notes.end(),
      [](const std::string& note) { return note.find("cut by its budget") != std::string::npos; }));

  World weak;
  weak.ingest(
      "Kestrel|located_in|Oslo|company|city|source_id=a|evidence_family_id=a|confidence=0.1\n"
      "Kestrel|located_in|Oslo|company|city|source_id=b|evidence_family_id=b|confidence=0.1\n");
  const ConjectaPipelineResult result = weak.read_and_ask("Where is Kestrel located?");
  EXPECT_EQ(status_name(result), "provisionally_resolved");
  // 0.19 matches 1 − (1 − 0.1) × (1 − 0.1), the two 0.1 confidences taken as independent
  // witnesses.
  EXPECT_NEAR(result.confidence, 0.19, 1e-9);
}

// A replacement speaks about the statement whose value it replaced, not about
// every edge that reaches the old value.
TEST(HostEngines, SupersessionSetsAsideOnlyTheReplacedStatement) {
  World world;
  const std::string sources[] = {"source_id=repo|evidence_family_id=repo",
                                 "source_id=bulletin|evidence_family_id=bulletin"};
  // Both families ingest the same four lines, so each statement has two independent sources.
  for (const std::string& source : sources) {
    world.ingest("tls policy|current_version|v1.2||||" + source + "\n" +
                 "tls policy|current_version|v1.3||||" + source + "\n" +
                 "v1.3|supersedes|v1.2||||" + source + "\n" + "billing|depends_on|v1.2||||" +
                 source + "\n");
  }
  const ConjectaPipelineResult current =
      world.read_and_ask("What is the current version of the tls policy?");
  EXPECT_EQ(status_name(current), "resolved");
  EXPECT_EQ(current.operative_node, world.node("v1 3"));
  // billing depends_on v1.2 is not the replaced statement, so it still resolves to the old value.
  const ConjectaPipelineResult depends = world.read_and_ask("What does billing depend on?");
  EXPECT_EQ(status_name(depends), "resolved");
  EXPECT_EQ(depends.operative_node, world.node("v1 2"));
}

// Several stored entities with the asked name: each is walked, none decides.
TEST(HostEngines, HomonymsAreNamedAndNeverDecide) {
  World world;
  world.ingest(std::string(kFilm) + kSecondFamily);
  // A second "Alien" is stored directly with a zero embedding and the same entity_key, outside any
  // feed.
  NodeInput other{.text = "Alien", .embedding = std::vector<float>(kDimension, 0.0F)};
  other.metadata["entity_key"] = "alien";
  NodeId id = 0;
  ASSERT_TRUE(world.db().put_node(other, &id).is_ok());
  const ConjectaPipelineResult result = world.read_and_ask("Who directed Alien?");
  // The test expects the homonym to force abstention rather than a choice between the two.
  EXPECT_EQ(status_name(result), "abstain");
  EXPECT_FALSE(result.answer.has_answer);
}

}  // namespace
}  // namespace tessarin
