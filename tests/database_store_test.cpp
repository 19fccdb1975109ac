// The graph store in PostgreSQL against the memory store: every read at
// every snapshot, the single writer, a writer killed mid-batch, and the
// addresses it refuses.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/records.h"
#include "support/test_database.h"
#include "tessarin/collaborators.h"
#include "tessarin/store.h"

namespace tessarin {
namespace {

using test_support::escaped;
using test_support::render;

constexpr std::uint32_t kDimension = 8;

std::vector<float> embedding(std::initializer_list<std::pair<std::uint32_t, float>> values) {
  std::vector<float> out(kDimension, 0.0F);
  for (const auto& [index, value] : values) {
    out[index] = value;
  }
  return out;
}

// Puts a store whose records exercise every stored field and every index,
// calling `batch` where a writer would flush: names sharing and repeating
// words, sparse, dense, -0.0, NaN-payload and infinite coordinates, edges of
// several relations and classes, a self-loop, retractions and catalogs
// between the records, and a duplicate refused.
void build(TessarinDB& db, const std::function<void()>& batch) {
  const auto node = [&](const std::string& text, std::vector<float> values, Metadata metadata,
                        bool lattice = false) {
    NodeId id = 0;
    NodeInput input{.text = text,
                    .embedding = std::move(values),
                    .signature = 0xFEDCBA9876543210ULL ^ text.size(),
                    .group = static_cast<std::uint32_t>(text.size()),
                    .primary = text.size() % 2 == 0,
                    .tertiary = text.size() % 3 == 0,
                    .metadata = std::move(metadata),
                    .extra_flag = text.size() % 5 == 0};
    if (lattice) {
      input.lattice_position = HexCoord{.q = -3, .r = 7, .layer = 2};
    }
    EXPECT_TRUE(db.put_node(input, &id).is_ok()) << text;
    return id;
  };
  const auto edge = [&](NodeId from, NodeId to, const std::string& relation, RelationClass cls,
                        double confidence, Metadata metadata = {}) {
    if (!relation.empty()) {
      metadata["relation_id"] = relation;
    }
    EdgeId id = 0;
    EXPECT_TRUE(db.put_edge({.source = from,
                             .target = to,
                             .kind = static_cast<EdgeKind>(from % 5),
                             .relation_class = cls,
                             .confidence = confidence,
                             .metadata = std::move(metadata),
                             .link_kind = static_cast<std::uint8_t>(to % 3),
                             .link_class = static_cast<std::uint8_t>(from % 4),
                             .layout_link = (from + to) % 2 == 0,
                             .weight = to % 2 == 0 ? -0.0 : 0.1 + 0.2},
                            &id)
                    .is_ok());
    return id;
  };
  float nan_payload = std::bit_cast<float>(0x7FC12345U);
  const NodeId ada = node("Ada Lovelace", embedding({{0, 1.0F}, {3, 0.5F}}),
                          {{"entity_key", "ada lovelace"}, {"entity_type", "person"}}, true);
  const NodeId charles = node("Charles Babbage", embedding({{0, 0.5F}, {1, 0.5F}, {2, -0.0F}}),
                              {{"entity_key", "charles babbage"}, {"entity_type", "person"}});
  const NodeId engine =
      node("Analytical Engine",
           embedding({{1, nan_payload}, {2, std::numeric_limits<float>::infinity()}, {4, 2.0F}}),
           {{"entity_key", "analytical engine"}, {"shared", "x"}});
  std::vector<float> dense(kDimension, 0.25F);
  dense[5] = -0.0F;
  const NodeId repeat =
      node("ada ada", dense, {{"entity_key", "ada  ada"}, {"shared", "x"}, {"bytes", "\x01\xFF"}});
  // A node whose text is a relation name that no edge carries.
  const NodeId named = node("mentors", embedding({{6, 1.0F}}), {{"shared", "x"}});
  edge(ada, charles, "works_with", RelationClass::causal, 0.9, {{"source_id", "letters"}});
  edge(charles, ada, "works_with", RelationClass::causal, 0.1 + 0.7);
  edge(ada, ada, "knows", RelationClass::association, 1.0, {{"source_id", "letters"}});
  edge(engine, ada, "", RelationClass::contradiction, 0.5);
  batch();
  edge(charles, engine, "designed", RelationClass::supersession, 0.75, {{"source_id", "plans"}});
  EXPECT_TRUE(db.put_catalog("catalog one\n").is_ok());
  EXPECT_TRUE(db.retract_edges({2, 1, 2}, {{"via", "test"}, {"why", "wrong"}}).is_ok());
  edge(repeat, named, "knows", RelationClass::contradiction, 0.25);
  batch();
  // A longer run, interleaved, so that lists grow across batches.
  std::vector<NodeId> items;
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245U + 12345U;
    return (state >> 16) & 0x7FFFU;
  };
  for (std::uint32_t i = 0; i < 18; ++i) {
    items.push_back(node(
        "Item " + std::to_string(i),
        embedding({{i % kDimension, 1.0F + static_cast<float>(i)}, {(i * 3) % kDimension, 0.5F}}),
        {{"entity_key", "item " + std::to_string(i % 7) + " part"},
         {"entity_type", i % 2 == 0 ? "part" : "thing"}}));
    for (int e = 0; e < 3; ++e) {
      const NodeId from = items[next() % items.size()];
      const NodeId to = e == 0 ? ada : items[next() % items.size()];
      const char* relations[] = {"works_with", "knows", "part_of"};
      const RelationClass classes[] = {RelationClass::causal, RelationClass::contradiction,
                                       RelationClass::supersession, RelationClass::association};
      edge(from, to, relations[next() % 3], classes[next() % 4], (next() % 100) / 100.0,
           {{"source_id", next() % 2 == 0 ? "letters" : "notes"}});
    }
    if (i == 9) {
      EXPECT_TRUE(db.retract_edges({7, 12}, {{"via", "test"}}).is_ok());
      EXPECT_TRUE(db.put_catalog("catalog two\n").is_ok());
      batch();
    }
  }
  db.refuse_duplicate_edges(true);
  EdgeId duplicate = 0;
  EXPECT_EQ(db.put_edge({.source = ada,
                         .target = ada,
                         .kind = static_cast<EdgeKind>(ada % 5),
                         .relation_class = RelationClass::association,
                         .confidence = 1.0,
                         .metadata = {{"relation_id", "knows"}, {"source_id", "letters"}},
                         .link_kind = static_cast<std::uint8_t>(ada % 3),
                         .link_class = static_cast<std::uint8_t>(ada % 4),
                         .layout_link = true,
                         .weight = 0.1 + 0.2},
                        &duplicate)
                .code,
            StatusCode::already_exists);
  EXPECT_EQ(duplicate, 3U);
  batch();
}

std::string ids(const std::vector<std::uint32_t>& list) {
  std::string text;
  for (const std::uint32_t id : list) {
    text += std::to_string(id) + " ";
  }
  return text;
}

std::string words(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& word : list) {
    text += escaped(word) + " ";
  }
  return text;
}

// Every read beyond the records at `snapshot`: walks stopped early and run
// out, the name index, relations, curation and tallies.
std::string render_rest(const TessarinDB& db, std::uint64_t snapshot) {
  std::string out;
  const std::uint64_t nodes = db.node_count(snapshot);
  const std::vector<std::string> relations = {"works_with", "knows", "missing", "mentors",
                                              "entity_type"};
  const std::vector<RelationClass> classes = {RelationClass::causal, RelationClass::contradiction,
                                              RelationClass::supersession};
  for (NodeId node = 0; node <= nodes + 1; ++node) {
    for (const bool incoming : {false, true}) {
      for (const std::size_t stop : {std::size_t{1}, std::size_t{1000}}) {
        const auto walk = [&](auto&& visit_with) {
          std::vector<std::uint32_t> shown;
          const std::uint64_t passed = visit_with([&](const Edge& edge) {
            shown.push_back(edge.id);
            return shown.size() < stop;
          });
          return std::to_string(passed) + ": " + ids(shown);
        };
        for (const RelationClass cls : classes) {
          out += "node " + std::to_string(node) + (incoming ? " in" : " out") + " class " +
                 std::to_string(static_cast<int>(cls)) + " " + walk([&](const auto& visit) {
                   return db.visit_edges(node, incoming, cls, snapshot, visit);
                 }) +
                 "\n";
        }
        for (const std::string& relation : relations) {
          out += "node " + std::to_string(node) + (incoming ? " in " : " out ") + relation + " " +
                 walk([&](const auto& visit) {
                   return db.visit_relation(node, incoming, relation, snapshot, visit);
                 }) +
                 "\n";
        }
      }
    }
    out += "relations of " + std::to_string(node) + ": " +
           words(db.node_relations(node, snapshot)) + "\n";
  }
  out += "relations: " + words(db.relation_names(snapshot)) + "\n";
  for (const std::string word : {"ada", "item", "part", "lovelace", "nothing"}) {
    out += "word " + word + ": " + ids(db.nodes_with_word(word, 3, snapshot)) + "/ " +
           std::to_string(db.nodes_with_word_count(word, snapshot)) + "\n";
  }
  for (const std::string name : {"ada lovelace", "item 3 part", "ada  ada", "none"}) {
    out += "named " + escaped(name) + ": " + ids(db.nodes_named(name, snapshot)) + "\n";
  }
  for (const std::string word : {"ada", "itme", "lovelase", "engnie", "prat", "x"}) {
    out += "near " + word + ": " + words(db.name_words_near(word, 1, 5, snapshot)) + "| " +
           words(db.name_words_near(word, 2, 2, snapshot)) + "\n";
  }
  out += "search: " + ids(db.metadata_search("shared", "x", 2)) + "| " +
         ids(db.metadata_search("entity_type", "part", 100)) + "| " +
         ids(db.metadata_search("entity_type", "person", 0)) + "\n";
  for (const std::vector<float>& query :
       {embedding({{0, 1.0F}}), embedding({{1, 1.0F}, {2, -1.0F}, {4, 0.5F}}),
        std::vector<float>(kDimension, 1.0F), embedding({}), std::vector<float>(3, 1.0F)}) {
    out += "nearest: " + ids(db.nearest_nodes(query, 4, snapshot)) + "| " +
           ids(db.nearest_nodes(query, 100, snapshot)) + "\n";
  }
  for (EdgeId edge = 0; edge <= db.edge_count(snapshot) + 1; ++edge) {
    if (const auto at = db.retracted_at(edge, snapshot)) {
      out += "edge " + std::to_string(edge) + " retracted at " + std::to_string(*at) + "\n";
    }
  }
  out += "catalog: " + escaped(db.catalog_text(snapshot).value_or("(none)")) + "\n";
  for (const std::uint64_t after : {std::uint64_t{0}, snapshot / 2}) {
    for (const CurationRecord& record : db.curation_records(after, snapshot)) {
      out += "curation " + std::to_string(record.snapshot) + " kind " +
             std::to_string(static_cast<int>(record.kind)) + " edges " + ids(record.edges) +
             test_support::render(record.metadata) + " " + escaped(record.text) + "\n";
    }
  }
  for (const std::string key : {"relation_id", "source_id", "evidence_state", "missing"}) {
    for (const auto& [value, tally] : db.edge_tally(key, snapshot)) {
      out += "tally " + key + " " + escaped(value) + ": " + std::to_string(tally.edges) + " " +
             std::to_string(tally.retracted) + " edges " +
             ids(db.edges_with(key, value, snapshot)) + "\n";
    }
  }
  return out;
}

// The lines of `a` and `b` compared one by one, so that a difference names
// its line instead of printing two whole stores.
void expect_same_reads(const std::string& a, const std::string& b, const std::string& what) {
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  for (int line = 1; at_a < a.size() || at_b < b.size(); ++line) {
    const std::size_t end_a = std::min(a.find('\n', at_a), a.size());
    const std::size_t end_b = std::min(b.find('\n', at_b), b.size());
    const std::string line_a = a.substr(at_a, end_a - at_a);
    const std::string line_b = b.substr(at_b, end_b - at_b);
    if (line_a != line_b) {
      ADD_FAILURE() << what << ", line " << line << "\n memory:   " << line_a
                    << "\n database: " << line_b;
      return;
    }
    at_a = end_a + 1;
    at_b = end_b + 1;
  }
}

// The snapshots worth reading: every one up to the head and one past it.
std::vector<std::uint64_t> snapshots(std::uint64_t head) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = 0; s <= head + 1; s += (s % 5 == 0 ? 1 : 4)) {
    out.push_back(s);
  }
  out.push_back(head);
  out.push_back(head + 1);
  return out;
}

enum class Opened { reader, writer };

class DatabaseStoreReads : public ::testing::TestWithParam<Opened> {};

TEST_P(DatabaseStoreReads, AnswerEveryReadAsTheMemoryStoreAtEverySnapshot) {
  TESSARIN_FRESH_DATABASE(address);
  TessarinDB memory(kDimension);
  build(memory, [] {});
  {
    std::unique_ptr<Store> writer;
    StoreFileReport report;
    ASSERT_TRUE(open_store(address, {.create = true, .dimension = kDimension, .writer = true},
                           &writer, &report)
                    .message.empty());
    EXPECT_TRUE(report.created);
    build(writer->db(), [&] {
      const auto guard = writer->writer_guard();
      ASSERT_TRUE(writer->flush().is_ok());
    });
    EXPECT_EQ(writer->flushed_snapshot(), memory.snapshot());
  }
  std::unique_ptr<Store> store;
  StoreFileReport report;
  const Status opened =
      open_store(address, {.writer = GetParam() == Opened::writer}, &store, &report);
  ASSERT_TRUE(opened.is_ok()) << opened.message;
  EXPECT_FALSE(report.created);
  EXPECT_EQ(report.puts, memory.snapshot());
  const TessarinDB& db = store->db();
  ASSERT_EQ(db.snapshot(), memory.snapshot());
  ASSERT_EQ(db.dimension(), kDimension);
  for (const std::uint64_t snapshot : snapshots(memory.snapshot())) {
    const std::string what = "snapshot " + std::to_string(snapshot);
    expect_same_reads(render(memory, snapshot), render(db, snapshot), what);
    expect_same_reads(render_rest(memory, snapshot), render_rest(db, snapshot), what);
  }
}

INSTANTIATE_TEST_SUITE_P(OpenedAs, DatabaseStoreReads,
                         ::testing::Values(Opened::reader, Opened::writer),
                         [](const ::testing::TestParamInfo<Opened>& opened) {
                           return opened.param == Opened::reader ? "Reader" : "ReopenedWriter";
                         });

// The fixture written and flushed by a writer that then closes, and a reader
// opened on it; null, with the failure recorded, when a step fails.
std::unique_ptr<Store> reader_of_built(const std::string& address) {
  {
    std::unique_ptr<Store> writer;
    StoreFileReport report;
    const Status created = open_store(
        address, {.create = true, .dimension = kDimension, .writer = true}, &writer, &report);
    EXPECT_TRUE(created.is_ok()) << created.message;
    if (!created.is_ok()) {
      return nullptr;
    }
    build(writer->db(), [] {});
    const Status flushed = writer->flush();
    EXPECT_TRUE(flushed.is_ok()) << flushed.message;
    if (!flushed.is_ok()) {
      return nullptr;
    }
  }
  std::unique_ptr<Store> store;
  StoreFileReport report;
  const Status opened = open_store(address, {}, &store, &report);
  EXPECT_TRUE(opened.is_ok()) << opened.message;
  return opened.is_ok() ? std::move(store) : nullptr;
}

TEST(DatabaseStore, AReadKeepsItsRoundTripsBoundedAndFetchesOnce) {
  TESSARIN_FRESH_DATABASE(address);
  const std::unique_ptr<Store> store = reader_of_built(address);
  ASSERT_NE(store, nullptr);
  const TessarinDB& db = store->db();
  const std::uint64_t snapshot = db.snapshot();
  // Walking a hub's relation costs two exchanges, and the preparing of
  // their statements on first use, however many edges it shows: the name's
  // check, and the node with both its lists whole, the nodes at their far
  // ends included.
  const std::uint64_t before = store->round_trips();
  std::vector<NodeId> far_ends;
  db.visit_relation(1, true, "works_with", snapshot, [&](const Edge& edge) {
    far_ends.push_back(edge.source);
    return true;
  });
  EXPECT_GT(far_ends.size(), 1U);
  EXPECT_LE(store->round_trips() - before, 6U);
  // What it fetched is kept: the walk again, the other list and the far
  // ends cost nothing.
  const std::uint64_t warm = store->round_trips();
  db.visit_relation(1, true, "works_with", snapshot, [](const Edge&) { return true; });
  (void)db.outgoing_edges(1, snapshot);
  (void)db.node_relations(1, snapshot);
  for (const NodeId node : far_ends) {
    EXPECT_TRUE(db.get_node(node, snapshot).has_value());
  }
  EXPECT_EQ(store->round_trips(), warm);
  // A far end's own lists come in one exchange, then are kept too.
  for (const NodeId node : far_ends) {
    const std::uint64_t cold = store->round_trips();
    (void)db.node_relations(node, snapshot);
    (void)db.incoming_edges(node, snapshot);
    (void)db.outgoing_edges(node, snapshot);
    EXPECT_LE(store->round_trips() - cold, 1U);
  }
  const std::uint64_t kept = store->round_trips();
  for (const NodeId node : far_ends) {
    (void)db.node_relations(node, snapshot);
  }
  EXPECT_EQ(store->round_trips(), kept);
}

// A name is looked up with every run of its words in one exchange, which
// brings the named nodes with their lists, and a run with a word that no
// name holds costs none: reading every run of a question's words costs at
// most an exchange per word, and walking from the node found nothing more.
TEST(DatabaseStore, ANameLookupFetchesItsRunsAndTheNamedNodesNeighbourhood) {
  TESSARIN_FRESH_DATABASE(address);
  TessarinDB memory(kDimension);
  build(memory, [] {});
  {
    std::unique_ptr<Store> writer;
    StoreFileReport report;
    ASSERT_TRUE(open_store(address, {.create = true, .dimension = kDimension, .writer = true},
                           &writer, &report)
                    .is_ok());
    build(writer->db(), [] {});
    ASSERT_TRUE(writer->flush().is_ok());
  }
  std::unique_ptr<Store> store;
  StoreFileReport report;
  ASSERT_TRUE(open_store(address, {}, &store, &report).is_ok());
  const TessarinDB& db = store->db();
  const std::uint64_t snapshot = db.snapshot();
  // Prepare the statements first, so that the exchanges below count alone.
  (void)db.nodes_named("x y", snapshot);
  const std::vector<std::string> words = {"who", "knows", "ada", "lovelace"};
  const std::uint64_t before = store->round_trips();
  const auto read_runs = [&] {
    for (std::size_t begin = 0; begin < words.size(); ++begin) {
      std::string run;
      for (std::size_t end = begin; end < words.size(); ++end) {
        run += (end == begin ? "" : " ") + words[end];
        EXPECT_EQ(db.nodes_named(run, snapshot), memory.nodes_named(run, snapshot)) << run;
      }
    }
  };
  read_runs();
  EXPECT_LE(store->round_trips() - before, words.size());
  const std::uint64_t warm = store->round_trips();
  read_runs();
  const std::vector<NodeId> named = db.nodes_named("ada lovelace", snapshot);
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(db.incoming_edges(named.front(), snapshot).size(),
            memory.incoming_edges(named.front(), snapshot).size());
  EXPECT_EQ(db.outgoing_edges(named.front(), snapshot).size(),
            memory.outgoing_edges(named.front(), snapshot).size());
  EXPECT_EQ(db.node_relations(named.front(), snapshot),
            memory.node_relations(named.front(), snapshot));
  EXPECT_EQ(store->round_trips(), warm);
}

// A read that fails reads as nothing, which an answer must not rest on: the
// store says so, and the commands give no answer.
TEST(DatabaseStore, AReaderWhoseConnectionIsCutSaysSo) {
  TESSARIN_FRESH_DATABASE(address);
  const std::unique_ptr<Store> store = reader_of_built(address);
  ASSERT_NE(store, nullptr);
  const std::uint64_t snapshot = store->db().snapshot();
  ASSERT_TRUE(store->db().get_node(1, snapshot).has_value());
  EXPECT_TRUE(store->read_failure().is_ok());
  EXPECT_TRUE(tessarin::testing::run_on_cluster(
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name "
                  "LIKE 'tessarin reader: process " +
                  std::to_string(getpid()) + " on %'")
                  .empty());
  EXPECT_TRUE(store->db().get_node(1, snapshot).has_value());  // kept from before
  EXPECT_FALSE(store->db().get_node(2, snapshot).has_value());
  EXPECT_EQ(store->read_failure().code, StatusCode::io_error);
  EXPECT_NE(store->read_failure().message.find(address), std::string::npos)
      << store->read_failure().message;
}

TEST(DatabaseStore, ASecondWriterIsRefusedWithTheHoldersName) {
  TESSARIN_FRESH_DATABASE(address);
  std::unique_ptr<Store> first;
  StoreFileReport report;
  ASSERT_TRUE(open_store(address, {.create = true, .dimension = kDimension, .writer = true}, &first,
                         &report)
                  .is_ok());
  std::unique_ptr<Store> second;
  const Status refused = open_store(
      address, {.create = true, .dimension = kDimension, .writer = true}, &second, &report);
  EXPECT_EQ(refused.code, StatusCode::already_exists);
  EXPECT_NE(refused.message.find("another writer holds the store: \"tessarin writer: process " +
                                 std::to_string(getpid())),
            std::string::npos)
      << refused.message;
  // Readers are not held back by the writer.
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(open_store(address, {}, &reader, &report).is_ok());
  first.reset();
  EXPECT_TRUE(open_store(address, {.writer = true}, &second, &report).is_ok());
}

TEST(DatabaseStore, AWriterKilledMidBatchLeavesNothingOfItAndTheNextWriterTakesOver) {
  TESSARIN_FRESH_DATABASE(address);
  constexpr int kNodes = 3000;
  constexpr int kEdges = 20000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<Store> store;
    StoreFileReport report;
    if (!open_store(address, {.create = true, .dimension = kDimension, .writer = true}, &store,
                    &report)
             .is_ok()) {
      _exit(2);
    }
    TessarinDB& db = store->db();
    for (int i = 0; i < kNodes; ++i) {
      NodeId id = 0;
      (void)db.put_node({.text = "node " + std::to_string(i),
                         .embedding = embedding({{static_cast<std::uint32_t>(i % 8), 1.0F}}),
                         .metadata = {{"entity_key", "node " + std::to_string(i)}}},
                        &id);
    }
    for (int i = 0; i < kEdges; ++i) {
      EdgeId id = 0;
      (void)db.put_edge({.source = static_cast<NodeId>(1 + i % kNodes),
                         .target = static_cast<NodeId>(1 + (i * 7) % kNodes),
                         .metadata = {{"relation_id", "r" + std::to_string(i % 13)},
                                      {"span", std::string(200, 'x')}}},
                        &id);
    }
    _exit(store->flush().is_ok() ? 0 : 1);
  }
  // Killed while its batch is being copied in (or, on a fast machine, just
  // after): either way the store holds the whole batch or none of it.
  const std::string name = "tessarin writer: process " + std::to_string(child) + " %";
  bool copying = false;
  for (int tries = 0; tries < 20000 && !copying; ++tries) {
    PGconn* connection = PQconnectdb(address.c_str());
    const char* values[] = {name.c_str()};
    PGresult* result =
        PQexecParams(connection,
                     "SELECT 1 FROM pg_stat_activity WHERE application_name LIKE $1 AND "
                     "query LIKE 'COPY%' AND state = 'active'",
                     1, nullptr, values, nullptr, nullptr, 0);
    copying = PQntuples(result) > 0;
    PQclear(result);
    PQfinish(connection);
    int status = 0;
    if (!copying && waitpid(child, &status, WNOHANG) == child) {
      FAIL() << "the writer ended before it was seen copying, status " << status;
    }
  }
  ASSERT_TRUE(copying);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The server lets the lock go once it sees the connection gone.
  std::unique_ptr<Store> next;
  StoreFileReport report;
  Status opened;
  for (int tries = 0; tries < 500; ++tries) {
    opened = open_store(address, {.create = true, .dimension = kDimension, .writer = true}, &next,
                        &report);
    if (opened.code != StatusCode::already_exists) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(opened.is_ok()) << opened.message;
  const TessarinDB& db = next->db();
  const std::uint64_t head = db.snapshot();
  EXPECT_TRUE(head == 0 || head == kNodes + kEdges) << head;
  EXPECT_EQ(db.node_count(head) + db.edge_count(head), head);
  NodeId id = 0;
  ASSERT_TRUE(next->db().put_node({.text = "after", .embedding = embedding({})}, &id).is_ok());
  ASSERT_TRUE(next->flush().is_ok());
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(open_store(address, {}, &reader, &report).is_ok());
  EXPECT_EQ(reader->db().snapshot(), head + 1);
  EXPECT_EQ(reader->db().node_text(id, head + 1), "after");
}

TEST(DatabaseStore, AnAddressHoldingAPasswordIsRefusedWithoutRepeatingIt) {
  const char* const refused[] = {
      "postgresql://user:s3cret-word@localhost/tessarin",
      "postgres://user:s3cret-word@db.example:5432/tessarin",
      "postgresql:///tessarin?password=s3cret-word",
      "postgresql://localhost/tessarin?sslmode=disable&password=s3cret-word",
  };
  for (const char* address : refused) {
    std::unique_ptr<Store> store;
    StoreFileReport report;
    const Status status = open_store(address, {.writer = true}, &store, &report);
    EXPECT_EQ(status.code, StatusCode::invalid_argument) << address;
    EXPECT_NE(status.message.find("holds a password"), std::string::npos) << address;
    EXPECT_EQ(status.message.find("s3cret"), std::string::npos) << status.message;
    EXPECT_EQ(store, nullptr) << address;
  }
  EXPECT_TRUE(is_database_address("postgresql:///tessarin"));
  EXPECT_TRUE(is_database_address("postgres://host/db"));
  EXPECT_FALSE(is_database_address("store.tsdb"));
  EXPECT_FALSE(is_database_address("postgresql.tsdb"));
}

TEST(DatabaseStore, AReaderRefusesPutsAndADatabaseWithoutAStore) {
  TESSARIN_FRESH_DATABASE(address);
  std::unique_ptr<Store> store;
  StoreFileReport report;
  EXPECT_EQ(open_store(address, {}, &store, &report).code, StatusCode::invalid_argument);
  ASSERT_TRUE(open_store(address, {.create = true, .dimension = kDimension, .writer = true}, &store,
                         &report)
                  .is_ok());
  store.reset();
  EXPECT_EQ(open_store(address, {.dimension = kDimension + 1}, &store, &report).code,
            StatusCode::invalid_argument);
  ASSERT_TRUE(open_store(address, {}, &store, &report).is_ok());
  NodeId id = 0;
  EXPECT_EQ(store->db().put_node({.embedding = embedding({})}, &id).code,
            StatusCode::invalid_argument);
  EXPECT_EQ(store->flush().code, StatusCode::invalid_argument);
}

// The edges' indexes are built by the batch that brings the first edges,
// which need not be the first batch; a walk over a store without them would
// read every edge.
TEST(DatabaseStore, TheBatchThatBringsTheFirstEdgesIndexesThem) {
  TESSARIN_FRESH_DATABASE(address);
  std::unique_ptr<Store> writer;
  StoreFileReport report;
  ASSERT_TRUE(open_store(address, {.create = true, .dimension = kDimension, .writer = true},
                         &writer, &report)
                  .is_ok());
  const auto indexes = [&] {
    PGconn* connection = PQconnectdb(address.c_str());
    PGresult* result =
        PQexec(connection,
               "SELECT count(*) FROM pg_indexes WHERE tablename = 'tessarin_edges' AND indexname "
               "IN ('tessarin_edges_pkey', 'tessarin_edges_out', 'tessarin_edges_in')");
    const std::string count = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                                  ? PQgetvalue(result, 0, 0)
                                  : PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return count;
  };
  NodeId a = 0;
  NodeId b = 0;
  ASSERT_TRUE(writer->db().put_node({.embedding = embedding({{0, 1.0F}})}, &a).is_ok());
  ASSERT_TRUE(writer->db().put_node({.embedding = embedding({{1, 1.0F}})}, &b).is_ok());
  ASSERT_TRUE(writer->flush().is_ok());
  EXPECT_EQ(indexes(), "0");
  EdgeId edge = 0;
  ASSERT_TRUE(
      writer->db()
          .put_edge({.source = a, .target = b, .relation_class = RelationClass::causal}, &edge)
          .is_ok());
  ASSERT_TRUE(writer->flush().is_ok());
  EXPECT_EQ(indexes(), "3");
  ASSERT_TRUE(
      writer->db()
          .put_edge({.source = b, .target = a, .relation_class = RelationClass::causal}, &edge)
          .is_ok());
  ASSERT_TRUE(writer->flush().is_ok());
  writer.reset();
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(open_store(address, {}, &reader, &report).is_ok());
  EXPECT_EQ(reader->db().incoming_edges(a, reader->db().snapshot()).size(), 1U);
  EXPECT_EQ(reader->db().outgoing_edges(a, reader->db().snapshot()).size(), 1U);
}

}  // namespace
}  // namespace tessarin
