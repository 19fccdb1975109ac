// The reference store, tested against itself: snapshot isolation, index
// answers, adjacency and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../host/edit_distance.h"
#include "tessarin/collaborators.h"

namespace tessarin {
namespace {

// Builds a node whose text and "entity_key" metadata hold the same string, so lookups by key or by
// name find it. The two zero values suit the width-2 stores that most tests open.
NodeInput entity(const std::string& key) {
  return NodeInput{.text = key, .embedding = {0.0F, 0.0F}, .metadata = {{"entity_key", key}}};
}

// Puts a node and records a non-fatal failure with the store's message if it is refused. A refused
// put leaves the id at 0, because the store does not write the out-parameter on refusal.
NodeId put(TessarinDB* db, const NodeInput& node) {
  NodeId id = 0;
  const Status status = db->put_node(node, &id);
  EXPECT_TRUE(status.is_ok()) << status.message;
  return id;
}

// Only source and target are set, so every other edge field keeps its EdgeInput default.
EdgeId put(TessarinDB* db, NodeId source, NodeId target) {
  EdgeId id = 0;
  const Status status = db->put_edge({.source = source, .target = target}, &id);
  EXPECT_TRUE(status.is_ok()) << status.message;
  return id;
}

// Ids start at 1, and node ids and edge ids are counted apart, while the snapshot counts every
// put. Here a is node 1 at snapshot 1, b is node 2 at snapshot 2, and the edge a to b is edge 1 at
// snapshot 3.
TEST(ReferenceStore, IdsStartAtOneAndEveryPutAdvancesTheSnapshot) {
  TessarinDB db(2);
  EXPECT_EQ(db.snapshot(), 0U);
  EXPECT_EQ(db.dimension(), 2U);
  const NodeId a = put(&db, entity("a"));
  EXPECT_EQ(a, 1U);
  EXPECT_EQ(db.snapshot(), 1U);
  const NodeId b = put(&db, entity("b"));
  EXPECT_EQ(b, 2U);
  EXPECT_EQ(put(&db, a, b), 1U);
  EXPECT_EQ(db.snapshot(), 3U);
}

TEST(ReferenceStore, ReadsAtASnapshotSeeExactlyWhatExistedThen) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  const NodeId b = put(&db, entity("b"));
  // Two node puts have happened, so before_edges is 2. After the first edge, one_edge is 3.
  const std::uint64_t before_edges = db.snapshot();
  const EdgeId first = put(&db, a, b);
  const std::uint64_t one_edge = db.snapshot();
  const NodeId c = put(&db, entity("c"));
  const EdgeId second = put(&db, a, c);

  // A read at snapshot s sees a record only if it was created at or before s. Node a was created
  // at snapshot 1, so snapshot 0 does not see it.
  EXPECT_FALSE(db.get_node(a, 0).has_value());
  EXPECT_TRUE(db.get_node(a, 1).has_value());
  // Node c is created at snapshot 4, after one_edge (3), so it is absent there.
  EXPECT_FALSE(db.get_node(c, one_edge).has_value());
  EXPECT_TRUE(db.outgoing_edges(a, before_edges).empty());
  EXPECT_FALSE(db.get_edge(first, before_edges).has_value());

  // Later puts never change what an earlier snapshot shows.
  const auto at_one_edge = db.outgoing_edges(a, one_edge);
  ASSERT_EQ(at_one_edge.size(), 1U);
  EXPECT_EQ(at_one_edge[0].id, first);
  EXPECT_EQ(at_one_edge[0].target, b);
  // At the latest snapshot a has both edges. The earlier read above stays at one.
  EXPECT_EQ(db.outgoing_edges(a, db.snapshot()).size(), 2U);
  EXPECT_TRUE(db.get_edge(second, db.snapshot()).has_value());
  EXPECT_FALSE(db.get_edge(second, one_edge).has_value());
  // Outgoing lists go by source only. Node b is the target of the first edge, not its source.
  EXPECT_TRUE(db.outgoing_edges(b, db.snapshot()).empty());
}

// Every NodeInput and EdgeInput field must survive the round trip, including the lattice position
// and the flags.
TEST(ReferenceStore, ReturnsFullCopiesOfWhatWasPut) {
  TessarinDB db(3);
  NodeInput input{.text = "Ada",
                  .embedding = {0.5F, -1.0F, 2.0F},
                  .signature = 42,
                  .group = 7,
                  .primary = true,
                  .metadata = {{"entity_type", "person"}},
                  .lattice_position = HexCoord{1, -1, 2},
                  .extra_flag = true};
  const NodeId id = put(&db, input);
  const auto node = db.get_node(id, db.snapshot());
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->text, "Ada");
  EXPECT_EQ(node->embedding, input.embedding);
  EXPECT_EQ(node->signature, 42U);
  EXPECT_EQ(node->group, 7U);
  EXPECT_TRUE(node->primary);
  EXPECT_EQ(node->metadata, input.metadata);
  EXPECT_EQ(node->lattice_position, (HexCoord{1, -1, 2}));
  EXPECT_TRUE(node->extra_flag);

  EdgeId edge_id = 0;
  // The edge's source and target are the same node, so a self-loop is accepted.
  ASSERT_TRUE(db.put_edge({.source = id,
                           .target = id,
                           .kind = EdgeKind::inferred,
                           .relation_class = RelationClass::analogy,
                           .confidence = 0.25,
                           .metadata = {{"derived_from", "x"}},
                           .link_kind = 3,
                           .link_class = 4,
                           .layout_link = true,
                           .weight = 0.5},
                          &edge_id)
                  .is_ok());
  const auto edge = db.get_edge(edge_id, db.snapshot());
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->kind, EdgeKind::inferred);
  EXPECT_EQ(edge->relation_class, RelationClass::analogy);
  // Exact comparison is sound here because 0.25 and 0.5 are exactly representable as binary
  // floating point.
  EXPECT_EQ(edge->confidence, 0.25);
  EXPECT_EQ(edge->metadata.at("derived_from"), "x");
  EXPECT_EQ(edge->link_kind, 3);
  EXPECT_EQ(edge->link_class, 4);
  EXPECT_TRUE(edge->layout_link);
  EXPECT_EQ(edge->weight, 0.5);
}

// The store keeps embeddings sparse or dense and metadata pooled; what comes
// back must be bit for bit what went in, whichever way it was kept.
TEST(ReferenceStore, EmbeddingsAndMetadataComeBackBitForBit) {
  // NaN never compares equal to itself, so the embeddings below are checked with memcmp rather
  // than ==.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negative zero must also come back as negative zero, not 0.0, because the check is bit for bit.
  const struct {
    const char* name;
    std::vector<float> embedding;
  } cases[] = {
      {"all zero", {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F}},
      {"sparse", {0.0F, -0.0F, 0.0F, 0.25F, 0.0F, 0.0F}},
      {"sparse, not finite", {nan, 0.0F, 0.0F, 0.0F, 0.0F, -inf}},
      {"dense", {1.0F, -2.0F, 3.0F, -0.0F, nan, 0.0F}},
  };
  // Width 6 matches the six values in each case.
  TessarinDB db(6);
  for (const auto& c : cases) {
    // Each node also carries a key whose value is empty, so that value must be stored, returned
    // and searchable like any other.
    const NodeId id = put(&db, NodeInput{.text = c.name,
                                         .embedding = c.embedding,
                                         .metadata = {{"entity_key", c.name}, {"k", ""}}});
    const auto node = db.get_node(id, db.snapshot());
    ASSERT_TRUE(node.has_value()) << c.name;
    ASSERT_EQ(node->embedding.size(), c.embedding.size()) << c.name;
    EXPECT_EQ(
        std::memcmp(node->embedding.data(), c.embedding.data(), c.embedding.size() * sizeof(float)),
        0)
        << c.name;
    EXPECT_EQ(node->metadata, (Metadata{{"entity_key", c.name}, {"k", ""}})) << c.name;
  }

  // Edges that share a metadata set, one that differs only in a value, and
  // one without metadata each read back their own.
  const std::vector<Metadata> sets = {{{"relation_id", "r"}, {"source_id", "s"}},
                                      {{"relation_id", "r"}, {"source_id", "s"}},
                                      {{"relation_id", "r"}, {"source_id", "t"}},
                                      {},
                                      {{"relation_id", "r"}}};
  // The first two sets are equal, the third differs only in the value of source_id, the fourth is
  // empty, and the fifth holds only one of the keys.
  std::vector<EdgeId> ids;
  for (const Metadata& metadata : sets) {
    EdgeId id = 0;
    // Nodes 1 and 2 exist from the loop above, so each put is accepted.
    ASSERT_TRUE(db.put_edge({.source = 1, .target = 2, .metadata = metadata}, &id).is_ok());
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Each edge is dereferenced directly because every put above succeeded, so each id exists at
    // the latest snapshot.
    EXPECT_EQ(db.get_edge(ids[i], db.snapshot())->metadata, sets[i]) << "edge " << i;
  }
  // Nodes 1 to 4 are the four cases in put order, and each has "k" set to the empty value. Edge
  // metadata never appears because only nodes are searched.
  EXPECT_EQ(db.metadata_search("k", "", 10), (std::vector<NodeId>{1, 2, 3, 4}));
  EXPECT_TRUE(db.metadata_search("relation_id", "r", 10).empty()) << "edges are not indexed";
}

TEST(ReferenceStore, MetadataSearchIsExactAndHonoursTheLimit) {
  TessarinDB db(2);
  // Three nodes match "ada" exactly. The others differ only in case or by a trailing space.
  const NodeId a1 = put(&db, entity("ada"));
  put(&db, entity("Ada"));
  const NodeId a2 = put(&db, entity("ada"));
  put(&db, entity("ada "));
  const NodeId a3 = put(&db, entity("ada"));

  // Matches come back in id order. An all-ones limit lets every match through, and "Ada" and "ada
  // " are excluded because matching is exact.
  EXPECT_EQ(db.metadata_search("entity_key", "ada", ~std::uint64_t{0}),
            (std::vector<NodeId>{a1, a2, a3}));
  // A limit of 2 keeps the first two matches in id order.
  EXPECT_EQ(db.metadata_search("entity_key", "ada", 2), (std::vector<NodeId>{a1, a2}));
  EXPECT_TRUE(db.metadata_search("entity_key", "ada", 0).empty());
  EXPECT_TRUE(db.metadata_search("entity_key", "bob", 10).empty());
  // Keys are matched case-sensitively as well.
  EXPECT_TRUE(db.metadata_search("Entity_Key", "ada", 10).empty());
}

TEST(ReferenceStore, RefusalsStoreNothing) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  const std::uint64_t snapshot = db.snapshot();

  // Starting at 99 lets the test tell whether a refused put wrote to the out-parameter.
  NodeId node_out = 99;
  Status status = db.put_node({.text = "wide", .embedding = {1.0F, 2.0F, 3.0F}}, &node_out);
  EXPECT_EQ(status.code, StatusCode::invalid_argument);
  // The message gives both the embedding's width and the store's dimension.
  EXPECT_EQ(status.message, "put_node: embedding has 3 values but the store's dimension is 2");
  EXPECT_EQ(node_out, 99U);
  // A null out-pointer is refused even when the node itself is valid.
  EXPECT_EQ(db.put_node(entity("b"), nullptr).code, StatusCode::invalid_argument);

  EdgeId edge_out = 99;
  // Only node 1 exists, so target 5 is refused.
  status = db.put_edge({.source = a, .target = 5}, &edge_out);
  EXPECT_EQ(status.code, StatusCode::invalid_argument);
  EXPECT_EQ(status.message, "put_edge: target node 5 does not exist");
  // Id 0 never names a node, because ids start at 1.
  status = db.put_edge({.source = 0, .target = a}, &edge_out);
  EXPECT_EQ(status.message, "put_edge: source node 0 does not exist");
  EXPECT_EQ(edge_out, 99U);
  // The self-loop itself is acceptable here, so the refusal comes from the null out-pointer alone.
  EXPECT_EQ(db.put_edge({.source = a, .target = a}, nullptr).code, StatusCode::invalid_argument);

  // None of the refused calls advanced the snapshot.
  EXPECT_EQ(db.snapshot(), snapshot);
  // Node b, offered with a null out-pointer, was not stored.
  EXPECT_FALSE(db.get_node(2, db.snapshot()).has_value());
  EXPECT_TRUE(db.outgoing_edges(a, db.snapshot()).empty());
  EXPECT_EQ(db.metadata_search("entity_key", "b", 10).size(), 0U);
  // The next successful put takes the next id: refusals consume none.
  EXPECT_EQ(put(&db, entity("b")), 2U);
}

TEST(ReferenceStore, UnknownIdsReadAsAbsent) {
  // A zero-width store holds no embedding values at all.
  TessarinDB db(0);
  // Reads of unknown ids, at snapshots below or far above the latest, return empty results rather
  // than failing.
  EXPECT_FALSE(db.get_node(0, 0).has_value());
  EXPECT_FALSE(db.get_node(1, 100).has_value());
  EXPECT_FALSE(db.get_edge(1, 100).has_value());
  EXPECT_TRUE(db.outgoing_edges(0, 100).empty());
  EXPECT_TRUE(db.outgoing_edges(7, 100).empty());
  NodeId id = 0;
  // The default NodeInput has an empty embedding, which matches width zero.
  EXPECT_TRUE(db.put_node({}, &id).is_ok()) << "a zero-width store takes empty embeddings";
}

TEST(ReferenceStore, IncomingEdgesAndCountsFollowTheSnapshot) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  const NodeId b = put(&db, entity("b"));
  const EdgeId first = put(&db, a, b);
  const std::uint64_t one_edge = db.snapshot();
  const NodeId c = put(&db, entity("c"));
  // The second edge is created at snapshot 5, so the read at one_edge (3) excludes it.
  const EdgeId second = put(&db, c, b);

  const auto at_one = db.incoming_edges(b, one_edge);
  ASSERT_EQ(at_one.size(), 1U);
  EXPECT_EQ(at_one[0].id, first);
  // Incoming edges come back in put order, so second follows first.
  const auto now = db.incoming_edges(b, db.snapshot());
  ASSERT_EQ(now.size(), 2U);
  EXPECT_EQ(now[1].id, second);
  EXPECT_EQ(now[1].source, c);
  EXPECT_TRUE(db.incoming_edges(a, db.snapshot()).empty());
  EXPECT_TRUE(db.incoming_edges(9, db.snapshot()).empty());

  // Only edges of the asked class are shown, but every edge passed over
  // counts.
  EdgeId other = 0;
  // A third edge into b, again from a, but of the contradiction class.
  ASSERT_TRUE(db.put_edge({.source = a,
                           .target = b,
                           .relation_class = RelationClass::contradiction,
                           .metadata = {{"relation_id", "contradicts"}}},
                          &other)
                  .is_ok());
  std::vector<EdgeId> shown;
  // Returning true asks the visit to go on to the next edge.
  const auto show = [&](const Edge& edge) {
    shown.push_back(edge.id);
    return true;
  };
  // Passing true visits b's incoming edges. Only first and second are shown, so the default class
  // is causal. The count is 3 because the contradiction edge is passed over and still counted.
  EXPECT_EQ(db.visit_edges(b, true, RelationClass::causal, db.snapshot(), show), 3U);
  EXPECT_EQ(shown, (std::vector<EdgeId>{first, second}));
  shown.clear();
  // The same three edges are counted again, but only the contradiction edge is shown.
  EXPECT_EQ(db.visit_edges(b, true, RelationClass::contradiction, db.snapshot(), show), 3U);
  EXPECT_EQ(shown, (std::vector<EdgeId>{other}));
  EXPECT_EQ(db.get_edge(other, db.snapshot())->metadata.at("relation_id"), "contradicts");
  // A visitor that returns false stops the visit after the first edge, so only one edge is
  // counted.
  EXPECT_EQ(db.visit_edges(b, true, RelationClass::causal, db.snapshot(),
                           [](const Edge&) { return false; }),
            1U)
      << "a visitor that stops sees one edge";
  // Passing false visits outgoing edges. At one_edge, a's only outgoing edge is first, so the
  // count is 1.
  EXPECT_EQ(db.visit_edges(a, false, RelationClass::causal, one_edge, show), 1U);
  EXPECT_EQ(db.node_text(c, db.snapshot()), "c");
  EXPECT_FALSE(db.node_text(c, one_edge).has_value());

  // Counts follow the snapshot: 2 nodes exist at one_edge and 3 now.
  EXPECT_EQ(db.node_count(0), 0U);
  EXPECT_EQ(db.node_count(one_edge), 2U);
  EXPECT_EQ(db.node_count(db.snapshot()), 3U);
  EXPECT_EQ(db.edge_count(one_edge), 1U);
  // An all-ones snapshot sees every edge put so far.
  EXPECT_EQ(db.edge_count(~std::uint64_t{0}), 3U);
}

// Enough records to fill several storage blocks, and hubs whose edge lists
// run over many blocks of ids, put in an interleaving that a model follows:
// every count, list and record at every snapshot must match it.
TEST(ReferenceStore, LargeInterleavedStoreMatchesAModelAtEverySnapshot) {
  TessarinDB db(2);
  // Mirrors each edge put, with the snapshot read right after its put as its creation snapshot.
  struct ModelEdge {
    EdgeId id;
    NodeId source;
    NodeId target;
    std::uint64_t created;
  };
  // Entry i holds the snapshot right after node i+1 was put.
  std::vector<std::uint64_t> node_created;  // by id - 1
  std::vector<ModelEdge> edges;
  // A fixed seed makes the sequence of puts the same on every run. Each draw uses the state's bits
  // from 8 upward.
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t below) {
    state = state * 1103515245U + 12345U;
    return (state >> 8) % below;
  };
  for (int step = 0; step < 5000; ++step) {
    // The first three steps always add nodes, so the three hubs exist before any edge. After that,
    // about one step in three adds a node.
    if (node_created.size() < 3 || next(3) == 0) {
      put(&db, entity("n" + std::to_string(node_created.size())));
      node_created.push_back(db.snapshot());
      continue;
    }
    // Half the edges touch one of three hubs, so their lists grow long.
    const auto count = static_cast<std::uint32_t>(node_created.size());
    // Half the time the source is one of nodes 1 to 3, otherwise any existing node. The target is
    // any existing node, so self-loops can occur.
    const NodeId source = next(2) == 0 ? 1 + next(3) : 1 + next(count);
    const NodeId target = 1 + next(count);
    const EdgeId id = put(&db, source, target);
    edges.push_back({id, source, target, db.snapshot()});
  }
  // These bounds confirm the run reached the sizes the test means to cover. More than 1024 nodes
  // also guarantees that node 1000 exists.
  ASSERT_GT(node_created.size(), 1024U);
  ASSERT_GT(edges.size(), 2048U);

  // Snapshot 0 is the empty store and 1 holds a single node. The last two entries are the latest
  // snapshot and kCurrentSnapshot, which must read the same.
  for (const std::uint64_t at :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{777}, std::uint64_t{2500},
        std::uint64_t{4999}, db.snapshot(), kCurrentSnapshot}) {
    std::uint64_t nodes_then = 0;
    for (const std::uint64_t created : node_created) {
      nodes_then += created <= at ? 1 : 0;
    }
    std::uint64_t edges_then = 0;
    for (const ModelEdge& edge : edges) {
      edges_then += edge.created <= at ? 1 : 0;
    }
    EXPECT_EQ(db.node_count(at), nodes_then) << "at " << at;
    EXPECT_EQ(db.edge_count(at), edges_then) << "at " << at;
    // Nodes 1 to 3 are hubs. Node 1000 is an ordinary node touched only by random draws.
    for (const NodeId hub : {NodeId{1}, NodeId{2}, NodeId{3}, NodeId{1000}}) {
      std::vector<EdgeId> out_then;
      std::vector<EdgeId> in_then;
      for (const ModelEdge& edge : edges) {
        if (edge.created <= at && edge.source == hub) {
          out_then.push_back(edge.id);
        }
        if (edge.created <= at && edge.target == hub) {
          in_then.push_back(edge.id);
        }
      }
      std::vector<EdgeId> out;
      for (const Edge& edge : db.outgoing_edges(hub, at)) {
        out.push_back(edge.id);
        EXPECT_EQ(edge.source, hub);
        // Indexing by id - 1 works because edge ids start at 1 and every edge put in the loop
        // succeeds.
        EXPECT_EQ(edge.store_tail.created_snapshot, edges[edge.id - 1].created);
      }
      std::vector<EdgeId> in;
      for (const Edge& edge : db.incoming_edges(hub, at)) {
        in.push_back(edge.id);
      }
      // The model builds its lists in put order, so the store's lists must come back in put order
      // too.
      EXPECT_EQ(out, out_then) << "hub " << hub << " at " << at;
      EXPECT_EQ(in, in_then) << "hub " << hub << " at " << at;
    }
  }
  // Node ids are dense from 1, so the last node's id equals the number of nodes.
  const auto last = db.get_node(static_cast<NodeId>(node_created.size()), kCurrentSnapshot);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->store_tail.created_snapshot, node_created.back());
  EXPECT_EQ(last->text, "n" + std::to_string(node_created.size() - 1));
}

// Retractions and catalogs interleaved with nodes and edges: each is a put of
// its own, and every read at a snapshot before it reads as it did.
TEST(ReferenceStore, CurationRecordsArePutsThatLeaveEarlierSnapshotsAlone) {
  TessarinDB db(2);
  std::vector<std::uint64_t> node_created;
  std::vector<std::uint64_t> edge_created;
  // try_emplace keeps the first retraction's snapshot when an edge is retracted again later.
  std::map<EdgeId, std::uint64_t> retracted;                    // first retraction
  std::vector<std::pair<std::uint64_t, std::string>> catalogs;  // snapshot, text
  std::uint32_t state = 777;
  const auto next = [&state](std::uint32_t below) {
    state = state * 1103515245U + 12345U;
    return (state >> 8) % below;
  };
  for (int step = 0; step < 3000; ++step) {
    // A pick below 12 adds a node and 13 puts a catalog. A pick of 12 retracts only once an edge
    // exists; otherwise it falls through to adding an edge, as every other pick does.
    const std::uint32_t pick = next(40);
    if (node_created.size() < 2 || pick < 12) {
      put(&db, entity("n" + std::to_string(node_created.size())));
      node_created.push_back(db.snapshot());
    } else if (pick == 12 && !edge_created.empty()) {
      // Retract a few edges, some of them again.
      std::vector<EdgeId> edges;
      // Ids are drawn with replacement, so one call can name the same edge twice, and later calls
      // can retract edges again.
      for (int i = 0; i < 3; ++i) {
        edges.push_back(
            static_cast<EdgeId>(1 + next(static_cast<std::uint32_t>(edge_created.size()))));
      }
      // The retraction is one put, so the snapshot read right after it is its snapshot for every
      // edge named.
      ASSERT_TRUE(db.retract_edges(edges, {{"by", std::to_string(step)}}).is_ok());
      for (const EdgeId edge : edges) {
        retracted.try_emplace(edge, db.snapshot());
      }
    } else if (pick == 13) {
      const std::string text = "catalog " + std::to_string(step);
      ASSERT_TRUE(db.put_catalog(text).is_ok());
      catalogs.emplace_back(db.snapshot(), text);
    } else {
      const auto count = static_cast<std::uint32_t>(node_created.size());
      put(&db, 1 + next(count), 1 + next(count));
      edge_created.push_back(db.snapshot());
    }
  }
  ASSERT_GT(retracted.size(), 20U);
  ASSERT_GT(catalogs.size(), 20U);
  // The 3000 steps advanced the snapshot by exactly 3000, so each retraction and each catalog is a
  // single put, like a node or an edge.
  EXPECT_EQ(db.snapshot(), 3000U);

  // Every 37th snapshot is checked, starting from the empty store at 0.
  for (std::uint64_t at = 0; at <= db.snapshot(); at += 37) {
    std::uint64_t nodes_then = 0;
    for (const std::uint64_t created : node_created) {
      nodes_then += created <= at ? 1 : 0;
    }
    std::uint64_t edges_then = 0;
    for (const std::uint64_t created : edge_created) {
      edges_then += created <= at ? 1 : 0;
    }
    ASSERT_EQ(db.node_count(at), nodes_then) << "at " << at;
    ASSERT_EQ(db.edge_count(at), edges_then) << "at " << at;
    // Edges are numbered in put order, so ids 1 to edges_then are exactly the edges existing at
    // this snapshot.
    for (EdgeId id = 1; id <= edges_then; ++id) {
      const std::optional<Edge> edge = db.get_edge(id, at);
      ASSERT_TRUE(edge.has_value());
      ASSERT_EQ(edge->store_tail.created_snapshot, edge_created[id - 1]);
      const auto found = retracted.find(id);
      const bool gone = found != retracted.end() && found->second <= at;
      // A retraction shows on the edge read as "evidence_state" and "retracted_at" entries in its
      // metadata. Before the retraction's snapshot, the edge reads without them.
      EXPECT_EQ(edge->metadata.contains("evidence_state"), gone) << id << " at " << at;
      if (gone) {
        EXPECT_EQ(edge->metadata.at("evidence_state"), "retracted");
        EXPECT_EQ(edge->metadata.at("retracted_at"), std::to_string(found->second));
        // retracted_at reports the first retraction, even when the edge was retracted again later.
        EXPECT_EQ(db.retracted_at(id, at), found->second);
      } else {
        EXPECT_FALSE(db.retracted_at(id, at).has_value());
      }
    }
    // The catalog read at a snapshot is the latest one put at or before it, and none before the
    // first.
    std::optional<std::string> catalog_then;
    for (const auto& [snapshot, text] : catalogs) {
      if (snapshot <= at) {
        catalog_then = text;
      }
    }
    EXPECT_EQ(db.catalog_text(at), catalog_then) << "at " << at;
  }

  // The records between two snapshots, in put order, as they were put.
  const std::vector<CurationRecord> all = db.curation_records(0, db.snapshot());
  std::size_t catalog = 0;
  std::uint64_t previous = 0;
  for (const CurationRecord& record : all) {
    // Record snapshots must rise strictly.
    EXPECT_GT(record.snapshot, previous);
    previous = record.snapshot;
    if (record.kind == CurationRecord::Kind::catalog) {
      ASSERT_LT(catalog, catalogs.size());
      EXPECT_EQ(record.snapshot, catalogs[catalog].first);
      EXPECT_EQ(record.text, catalogs[catalog].second);
      ++catalog;
    } else {
      EXPECT_FALSE(record.edges.empty());
      // Edge lists come back sorted, even though the ids were drawn in random order.
      EXPECT_TRUE(std::is_sorted(record.edges.begin(), record.edges.end()));
      EXPECT_TRUE(record.metadata.contains("by"));
    }
  }
  EXPECT_EQ(catalog, catalogs.size());
  // The bounds are exclusive of the start. With 41 records, the middle index is 20, and the later
  // call returns indices 21 to 40, which is 20 records, or 41 - 20 - 1.
  const std::uint64_t middle = all[all.size() / 2].snapshot;
  const std::vector<CurationRecord> later = db.curation_records(middle, db.snapshot());
  EXPECT_EQ(later.size(), all.size() - all.size() / 2 - 1);
  EXPECT_EQ(later.front().snapshot, all[all.size() / 2 + 1].snapshot);
}

TEST(ReferenceStore, RetractionsOfNothingOrOfUnknownEdgesStoreNothing) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  put(&db, a, a);
  const std::uint64_t snapshot = db.snapshot();
  // An empty list of edges is refused.
  EXPECT_EQ(db.retract_edges({}, {}).code, StatusCode::invalid_argument);
  const Status unknown = db.retract_edges({1, 2}, {});
  EXPECT_EQ(unknown.code, StatusCode::invalid_argument);
  // Edge 1 exists and edge 2 does not, so the whole call is refused and edge 1 is not retracted.
  EXPECT_EQ(unknown.message, "retract_edges: edge 2 does not exist");
  // Id 0 never names an edge.
  EXPECT_EQ(db.retract_edges({0}, {}).code, StatusCode::invalid_argument);
  EXPECT_EQ(db.snapshot(), snapshot);
  EXPECT_FALSE(db.retracted_at(1, kCurrentSnapshot).has_value());
  // No refused call left a curation record.
  EXPECT_TRUE(db.curation_records(0, kCurrentSnapshot).empty());
}

TEST(ReferenceStore, DuplicateEdgesAreRefusedOnlyWhenAskedAndOnlyWhenAlike) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  const NodeId b = put(&db, entity("b"));
  const EdgeInput said{.source = a,
                       .target = b,
                       .confidence = 0.85,
                       .metadata = {{"relation_id", "knows"}, {"source_id", "s1"}}};
  EdgeId first = 0;
  ASSERT_TRUE(db.put_edge(said, &first).is_ok());
  // Off by default: a replay puts what it holds, duplicates included.
  EdgeId second = 0;
  // Duplicates are accepted by default and take the next id.
  ASSERT_TRUE(db.put_edge(said, &second).is_ok());
  EXPECT_EQ(second, first + 1);

  // Turning the check on keeps the two duplicates already stored. It only refuses new ones, naming
  // one of the stored copies and leaving the snapshot unchanged.
  db.refuse_duplicate_edges(true);
  const std::uint64_t snapshot = db.snapshot();
  EdgeId out = 0;
  const Status again = db.put_edge(said, &out);
  EXPECT_EQ(again.code, StatusCode::already_exists);
  EXPECT_EQ(again.message, "put_edge: the same edge is stored as edge " + std::to_string(out));
  EXPECT_TRUE(out == first || out == second) << out;
  EXPECT_EQ(db.snapshot(), snapshot);

  // Any field that differs makes another statement.
  struct Change {
    const char* name;
    EdgeInput edge;
  };
  // Each change alters one thing from said: a metadata value, an added key, the confidence, the
  // direction, the kind or the weight. Its first put is new and accepted; an identical second put
  // is refused.
  std::vector<Change> changes;
  changes.push_back({"other source", said});
  changes.back().edge.metadata["source_id"] = "s2";
  changes.push_back({"other family", said});
  changes.back().edge.metadata["evidence_family_id"] = "f";
  changes.push_back({"other confidence", said});
  changes.back().edge.confidence = 0.86;
  changes.push_back({"other direction", said});
  std::swap(changes.back().edge.source, changes.back().edge.target);
  changes.push_back({"other kind", said});
  changes.back().edge.kind = EdgeKind::inferred;
  changes.push_back({"other weight", said});
  changes.back().edge.weight = 0.5;
  for (const Change& change : changes) {
    EdgeId id = 0;
    EXPECT_TRUE(db.put_edge(change.edge, &id).is_ok()) << change.name;
    EXPECT_EQ(db.put_edge(change.edge, &id).code, StatusCode::already_exists) << change.name;
  }

  // A statement whose every copy is retracted may be stated again.
  ASSERT_TRUE(db.retract_edges({first, second}, {}).is_ok());
  EdgeId restated = 0;
  ASSERT_TRUE(db.put_edge(said, &restated).is_ok());
  EXPECT_EQ(db.put_edge(said, &out).code, StatusCode::already_exists);
  EXPECT_EQ(out, restated);

  // With the check off again, the identical edge is accepted.
  db.refuse_duplicate_edges(false);
  EXPECT_TRUE(db.put_edge(said, &out).is_ok());
}

TEST(ReferenceStore, EdgeTalliesCountByOneMetadataKey) {
  TessarinDB db(2);
  const NodeId a = put(&db, entity("a"));
  const NodeId b = put(&db, entity("b"));
  const auto edge = [&](const std::string& relation, const std::string& source) {
    EdgeId id = 0;
    EXPECT_TRUE(db.put_edge({.source = a,
                             .target = b,
                             .metadata = {{"relation_id", relation}, {"source_id", source}}},
                            &id)
                    .is_ok());
    return id;
  };
  // Edges one and two are "knows" from sources s1 and s2. before is snapshot 4: two nodes and two
  // edges.
  const EdgeId one = edge("knows", "s1");
  edge("knows", "s2");
  const std::uint64_t before = db.snapshot();
  const EdgeId three = edge("likes", "s1");
  put(&db, a, b);  // no metadata at all
  ASSERT_TRUE(db.retract_edges({one}, {}).is_ok());

  // By source_id, s1 holds edges one and three, with one of them retracted, and s2 holds edge two.
  // The edge without metadata counts in no group.
  const auto tally = db.edge_tally("source_id", kCurrentSnapshot);
  ASSERT_EQ(tally.size(), 2U);
  EXPECT_EQ(tally.at("s1").edges, 2U);
  EXPECT_EQ(tally.at("s1").retracted, 1U);
  EXPECT_EQ(tally.at("s2").edges, 1U);
  EXPECT_EQ(tally.at("s2").retracted, 0U);
  // At before, only the two "knows" edges exist, and neither has been retracted yet.
  const auto then = db.edge_tally("relation_id", before);
  ASSERT_EQ(then.size(), 1U);
  EXPECT_EQ(then.at("knows").edges, 2U);
  EXPECT_EQ(then.at("knows").retracted, 0U);
  EXPECT_TRUE(db.edge_tally("no such key", kCurrentSnapshot).empty());

  // Ids come back in id order, and retracted edge one is still listed.
  EXPECT_EQ(db.edges_with("source_id", "s1", kCurrentSnapshot), (std::vector<EdgeId>{one, three}));
  EXPECT_EQ(db.edges_with("source_id", "s1", before), (std::vector<EdgeId>{one}));
  EXPECT_TRUE(db.edges_with("source_id", "s3", kCurrentSnapshot).empty());
}

TEST(ReferenceStore, NearestNodesRankByCosineThenId) {
  TessarinDB db(4);
  const auto node = [&](std::vector<float> embedding) {
    return put(&db, NodeInput{.text = "n", .embedding = std::move(embedding)});
  };
  const NodeId exact = node({1.0F, 0.0F, 0.0F, 0.0F});
  const NodeId half = node({0.6F, 0.8F, 0.0F, 0.0F});
  // Same direction as exact with a different length, so its cosine to the query is also 1.
  const NodeId tie = node({2.0F, 0.0F, 0.0F, 0.0F});  // same direction, other length
  node({0.0F, 0.0F, 1.0F, 0.0F});                     // shares no coordinate
  node({-1.0F, 0.0F, 0.0F, 0.0F});                    // opposite: never returned
  node({0.0F, 0.0F, 0.0F, 0.0F});                     // no direction at all
  const std::uint64_t before_late = db.snapshot();
  const NodeId late = node({1.0F, 0.0F, 0.0F, 0.0F});

  const std::vector<float> query{3.0F, 0.0F, 0.0F, 0.0F};
  // Exact, tie and late all have cosine 1 and are ordered by id (1, 3, 7); half follows at 0.6.
  // Nodes at cosine 0 or below, and the zero vector, are left out. The query's length does not
  // matter.
  EXPECT_EQ(db.nearest_nodes(query, 10, db.snapshot()),
            (std::vector<NodeId>{exact, tie, late, half}));
  EXPECT_EQ(db.nearest_nodes(query, 2, db.snapshot()), (std::vector<NodeId>{exact, tie}));
  // Late did not exist at before_late, so it drops out.
  EXPECT_EQ(db.nearest_nodes(query, 10, before_late), (std::vector<NodeId>{exact, tie, half}));
  EXPECT_TRUE(db.nearest_nodes(query, 0, db.snapshot()).empty());
  // A zero query has no direction, so nothing is near it.
  EXPECT_TRUE(db.nearest_nodes({0.0F, 0.0F, 0.0F, 0.0F}, 10, db.snapshot()).empty());
  // A query whose width differs from the store's returns nothing rather than an error.
  EXPECT_TRUE(db.nearest_nodes({1.0F, 0.0F}, 10, db.snapshot()).empty()) << "wrong width";
}

// Words one edit away are found by looking up each word one edit from the
// asked one, not by a pass over every name word: the same words as the
// distance says, at the ends, inside, across bytes of a multibyte letter,
// and in order, the first `limit`.
TEST(ReferenceStore, WordsOneEditAwayAreExactlyThoseTheDistanceAllows) {
  TessarinDB db(2);
  // These names differ from "fleming" by one deletion, insertion, substitution or neighbour swap,
  // or by a multibyte letter. The short words test edits at the ends.
  const std::vector<std::string> names = {
      "flemming", "fleming",  "lfeming", "flemin",         "fleming2",
      "xfleming", "fleeming", "flaming", "fl\xc3\xa9ming", "fl\xc3\xa8ming",
      "fmeling",  "aab",      "ab",      "aaab",           "b",
      "abab"};
  for (const std::string& name : names) {
    put(&db, entity(name));
  }
  const std::uint64_t now = db.snapshot();
  const std::vector<std::string> asked = {"fleming", "flemng", "fl\xc3\xa9mng", "aab", "ab",
                                          "a",       "baab",   "flemingx",      ""};
  for (const std::string& word : asked) {
    std::vector<std::string> expected;
    for (const std::string& name : names) {
      // The expected words are a brute-force pass: each name at distance exactly 1 from the asked
      // word, never the word itself.
      const auto distance = host_internal::near_distance(word, name, 1);
      if (name != word && distance && *distance == 1) {
        expected.push_back(name);
      }
    }
    // Duplicate names such as "fleming" collapse to one, and the store's answer is compared as a
    // sorted list of distinct words.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(db.name_words_near(word, 1, 100, now), expected) << word;
    expected.resize(std::min<std::size_t>(expected.size(), 2));
    // A limit of 2 keeps the first two words in that sorted order.
    EXPECT_EQ(db.name_words_near(word, 1, 2, now), expected) << word;
    // A bound of 0 allows no edit, and the asked word itself never counts, so the answer is empty.
    EXPECT_TRUE(db.name_words_near(word, 0, 100, now).empty()) << word;
  }
}

// The name index and the relation registry answer at a snapshot, by exact
// names and words, never by hashed likeness.
TEST(ReferenceStore, NamesWordsAndRelationsFollowTheSnapshot) {
  TessarinDB db(2);
  const NodeId alien = put(&db, entity("alien"));
  const NodeId covenant = put(&db, entity("alien covenant"));
  // Two nodes are put, so before_edges is 2. The twin is put at snapshot 4, which is now.
  const std::uint64_t before_edges = db.snapshot();
  EdgeId id = 0;
  ASSERT_TRUE(
      db.put_edge({.source = covenant, .target = alien, .metadata = {{"relation_id", "sequel_of"}}},
                  &id)
          .is_ok());
  const NodeId twin = put(&db, entity("alien"));
  const std::uint64_t now = db.snapshot();

  // Lookup is by the whole name, and the twin did not yet exist at before_edges.
  EXPECT_EQ(db.nodes_named("alien", before_edges), std::vector<NodeId>({alien}));
  EXPECT_EQ(db.nodes_named("alien", now), std::vector<NodeId>({alien, twin}));
  // A prefix of a name does not match it.
  EXPECT_TRUE(db.nodes_named("alien cov", now).empty());
  // "alien covenant" contains the word "alien", so it is listed, in id order.
  EXPECT_EQ(db.nodes_with_word("alien", 10, now), std::vector<NodeId>({alien, covenant, twin}));
  EXPECT_EQ(db.nodes_with_word("alien", 2, now), std::vector<NodeId>({alien, covenant}));
  // At before_edges, "alien" and "alien covenant" both contain the word.
  EXPECT_EQ(db.nodes_with_word_count("alien", before_edges), 2U);
  // At snapshot 1 only "alien" exists.
  EXPECT_EQ(db.nodes_with_word_count("covenant", 1), 0U);
  // One swap of neighbours is one edit; words at the snapshot only.
  EXPECT_EQ(db.name_words_near("alein", 1, 5, now), std::vector<std::string>({"alien"}));
  EXPECT_EQ(db.name_words_near("covenent", 1, 5, now), std::vector<std::string>({"covenant"}));
  // At snapshot 1 the only word is "alien", which is more than one edit from "covenent".
  EXPECT_TRUE(db.name_words_near("covenent", 1, 5, 1).empty());
  EXPECT_TRUE(db.name_words_near("xyzzy", 2, 5, now).empty());

  // Relation names come from the edges' "relation_id", and no edge exists at before_edges.
  EXPECT_TRUE(db.relation_names(before_edges).empty());
  EXPECT_EQ(db.relation_names(now), std::vector<std::string>({"sequel_of"}));
  // Alien is the edge's target, so the relation is listed for it. The twin touches no edge.
  EXPECT_EQ(db.node_relations(alien, now), std::vector<std::string>({"sequel_of"}));
  EXPECT_TRUE(db.node_relations(twin, now).empty());
  std::vector<EdgeId> shown;
  const auto collect = [&](const Edge& edge) {
    shown.push_back(edge.id);
    return true;
  };
  // Passing true visits alien's incoming edges, so the covenant-to-alien edge is found.
  EXPECT_EQ(db.visit_relation(alien, true, "sequel_of", now, collect), 1U);
  EXPECT_EQ(shown, std::vector<EdgeId>({id}));
  shown.clear();
  // Alien has no outgoing edges, so nothing is visited.
  EXPECT_EQ(db.visit_relation(alien, false, "sequel_of", now, collect), 0U);
  db.visit_relation(alien, true, "prequel_of", now, collect);
  // Neither an unknown relation nor a snapshot before the edge shows anything.
  db.visit_relation(alien, true, "sequel_of", before_edges, collect);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace tessarin
