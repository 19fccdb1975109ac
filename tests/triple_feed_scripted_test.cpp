// The ingestor against the scripted store: failing puts, exceptions and the
// order of store calls, none of which the reference store can produce.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_host/scripted_host.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/triple_feed.h"
#include "triple_feed_fixtures.h"

namespace tessarin {
namespace {

using scripted::script;

// Both the store and the options get this width, so ingest accepts them; the zero-width test
// changes only the options so the two no longer match.
constexpr std::uint32_t kDimension = 4;

// Each record has the relation "supports" and nothing else set, so a test changes only the fields
// it checks.
TripleFeedRecord record(std::string subject, std::string object) {
  TripleFeedRecord r;
  r.subject = std::move(subject);
  r.relation = "supports";
  r.object = std::move(object);
  return r;
}

// SetUp clears the shared script before each test, so call logs, queued results and stored records
// never carry over. `result` starts as the fixture's previous result, so a failing ingest can be
// checked for leaving it untouched.
class ScriptedIngestTest : public ::testing::Test {
 protected:
  void SetUp() override { scripted::reset_script(); }

  // A new ingestor is used for each call, but the store, catalog, options and result are the
  // fixture's, so tests can adjust them before calling.
  Status ingest(const std::vector<TripleFeedRecord>& records) {
    return TripleFeedIngestor{}.ingest(db, records, catalog, options, &result);
  }

  TessarinDB db{kDimension};
  PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  GenericIngestOptions options{.dimension = kDimension};
  GenericIngestResult result = previous_result();
};

TEST_F(ScriptedIngestTest, FailedPutNodeSkipsTheRecordAndIsTriedAgainLater) {
  // Subject fails, object succeeds; on the next record the subject succeeds.
  script().put_node_results = {Status::io_error("disk full"), Status::ok()};
  ASSERT_TRUE(ingest({record("Ada", "Charles"), record("Ada", "Charles")}).is_ok());
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"RELATION_SKIPPED_AMBIGUOUS_ENTITY:Ada->Charles"});
  // Ids follow the puts that succeed: Charles succeeds first and gets 1, and Ada's second try gets
  // 2; the failed put uses no id. Charles is not put again for the second record.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"ada", 2}, {"charles", 1}}));
  EXPECT_EQ(result.created_node_ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(result.edge_ids, std::vector<EdgeId>{1});
  EXPECT_EQ(script().count("put_node"), 3);
  EXPECT_EQ(script().count("put_edge"), 1);
}

TEST_F(ScriptedIngestTest, FailedPutEdgeIsReturnedUnchangedAndPublishesNothing) {
  script().put_edge_results = {Status::ok(), Status::ok(), Status::io_error("edge 3: disk full")};
  const Status status =
      ingest({record("a", "b"), record("b", "c"), record("c", "d"), record("d", "e")});
  // The failing status comes back exactly as the store gave it.
  EXPECT_EQ(status, Status::io_error("edge 3: disk full"));
  expect_previous_result(result);
  // The first two edges stay in the store; the fourth record is never read.
  EXPECT_EQ(script().edges.size(), 2U);
  EXPECT_EQ(script().count("put_edge"), 3);
  // Nodes a to d exist; e belongs only to the fourth record, which is never reached.
  EXPECT_EQ(script().nodes.size(), 4U);
}

// A store that answers already_exists holds the statement: the record is
// counted as already stored, gets no edge id, and the records after it are
// read as usual.
TEST_F(ScriptedIngestTest, AnEdgeTheStoreHoldsIsCountedAndTheCallGoesOn) {
  script().put_edge_results = {Status::ok(), Status::already_exists("the same edge is stored"),
                               Status::ok()};
  ASSERT_TRUE(ingest({record("a", "b"), record("a", "b"), record("b", "c")}).is_ok());
  // Only the first and third records get edge ids; the held statement adds no warning.
  EXPECT_EQ(result.already_stored, 1U);
  EXPECT_EQ(result.edge_ids.size(), 2U);
  EXPECT_EQ(script().count("put_edge"), 3);
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(ScriptedIngestTest, AStoreExceptionPassesThroughAndPublishesNothing) {
  script().throw_in = "put_node";
  // The script throws on a put_node call during the second record, after the first record's nodes
  // are already in the store.
  script().throw_at = 3;
  EXPECT_THROW(static_cast<void>(ingest({record("a", "b"), record("c", "d")})), std::runtime_error);
  expect_previous_result(result);
}

TEST_F(ScriptedIngestTest, AsksTheStoreOncePerDistinctName) {
  Node twin_one{.id = 10, .metadata = {{"entity_key", "twin"}}};
  Node twin_two{.id = 11, .metadata = {{"entity_key", "twin"}}};
  Node known{.id = 12, .metadata = {{"entity_key", "known"}}};
  script().add_node(twin_one);
  script().add_node(twin_two);
  script().add_node(known);
  ASSERT_TRUE(ingest({record("New", "Known"), record("new", "KNOWN!"), record("Twin", "new"),
                      record("twin", "known")})
                  .is_ok());
  // "new" and "KNOWN!" match names already resolved in this call, so the second record needs no
  // search. "Twin" and "twin" find two stored nodes each and are searched again because an
  // ambiguous name is not kept.
  EXPECT_EQ(script().calls,
            (std::vector<std::string>{"dimension", "metadata_search", "put_node", "metadata_search",
                                      "put_edge", "put_edge",
                                      // An ambiguous name is searched at every mention.
                                      "metadata_search", "metadata_search"}));
  // "New" becomes 13, the next id after the three stored nodes.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"known", 12}, {"new", 13}}));
  EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                 "AMBIGUOUS_ENTITY:Twin",
                                 "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Twin->new",
                                 "AMBIGUOUS_ENTITY:twin",
                                 "RELATION_SKIPPED_AMBIGUOUS_ENTITY:twin->known",
                             }));
}

TEST_F(ScriptedIngestTest, SearchesWithoutALimitAndZeroesEachOutputId) {
  // With two stored twins a limit of 2 or more would still show the
  // ambiguity, so only the recorded argument catches a wrong limit.
  script().add_node(Node{.id = 10, .metadata = {{"entity_key", "twin"}}});
  script().add_node(Node{.id = 11, .metadata = {{"entity_key", "twin"}}});
  ASSERT_TRUE(ingest({record("Ada Lovelace", "Twin"), record("ADA  LOVELACE", "Charles")}).is_ok());
  constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  // "Ada Lovelace" and "ADA  LOVELACE" map to the same key "ada lovelace", so it is searched once.
  // Twin is searched once because it appears in only one record here.
  EXPECT_EQ(script().metadata_searches,
            (std::vector<scripted::MetadataSearchCall>{
                {.key = "entity_key", .value = "ada lovelace", .limit = kNoLimit},
                {.key = "entity_key", .value = "twin", .limit = kNoLimit},
                {.key = "entity_key", .value = "charles", .limit = kNoLimit}}));
  // Ada and Charles are put, and each out id is 0 when the store receives it.
  EXPECT_EQ(script().put_node_out_on_entry, (std::vector<std::optional<NodeId>>{0, 0}));
  EXPECT_EQ(script().put_edge_out_on_entry, std::vector<std::optional<EdgeId>>{0});
}

TEST_F(ScriptedIngestTest, PassesTheNodeAndEdgeAsBuilt) {
  TripleFeedRecord r = record("Ada Lovelace", "Analytical Engine");
  // "Caused" leads to the relation id "caused" and the causal class below.
  r.relation = "Caused";
  r.subject_type = "person";
  // A confidence of 2.5 arrives at the store as 1.0.
  r.confidence = 2.5;
  // The primary list is matched against the normalised key, so "Ada Lovelace" is marked primary.
  options.primary_entities = {"ada lovelace"};
  ASSERT_TRUE(ingest({r}).is_ok());
  ASSERT_EQ(script().put_nodes.size(), 2U);
  const NodeInput& ada = script().put_nodes[0];
  EXPECT_EQ(ada.text, "Ada Lovelace");
  EXPECT_EQ(ada.embedding, deterministic_text_vector("Ada Lovelace", kDimension));
  EXPECT_EQ(ada.signature, deterministic_text_signature("Ada Lovelace"));
  EXPECT_TRUE(ada.primary);
  EXPECT_FALSE(ada.secondary);
  EXPECT_EQ(ada.metadata, (Metadata{{"entity_key", "ada lovelace"},
                                    {"entity_type", "person"},
                                    {"source", "triple-feed-ingestor"}}));
  ASSERT_EQ(script().put_edges.size(), 1U);
  const EdgeInput& edge = script().put_edges[0];
  // Source and target are the ids from the two puts, 1 for the subject and 2 for the object.
  EXPECT_EQ(edge.source, 1U);
  EXPECT_EQ(edge.target, 2U);
  EXPECT_EQ(edge.kind, EdgeKind::observed);
  EXPECT_EQ(edge.relation_class, RelationClass::causal);
  EXPECT_EQ(edge.confidence, 1.0);
  EXPECT_EQ(edge.weight, 1.0);
  EXPECT_FALSE(edge.layout_link);
  EXPECT_EQ(edge.metadata, (Metadata{{"relation_id", "caused"}, {"source_id", "generic-input"}}));
}

TEST_F(ScriptedIngestTest, AZeroWidthNeverReachesTheStore) {
  options.dimension = 0;
  EXPECT_EQ(ingest({record("a", "b")}),
            Status::invalid_argument("generic ingest dimension must match the open database"));
  // The width is checked before any store call, including the dimension query.
  EXPECT_TRUE(script().calls.empty());
  expect_previous_result(result);
}

}  // namespace
}  // namespace tessarin
