/*
 * Tests cover two functions. `hex_spiral_coord` maps a 32-bit index to a cell of a hexagonal
 * spiral on a chosen layer. `assign_lattice_batch` can sort a batch of nodes, gives each node its
 * spiral cell by position unless it already has one, fills zero group and signature from defaults,
 * and chains consecutive node ids with layout links. The spiral is checked three ways: against a
 * hand table, against a walk built independently here, and against cells worked out by hand at the
 * top of the uint32 range. The batch tests use small batches to check order, positions, copied
 * fields, link endpoints and weights, and that a reused result object is overwritten.
 */
#include "tessarin/hex_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

// Formats a coordinate as "(q, r, layer)" for failure messages only; no assertion compares these
// strings.
std::string str(const HexCoord& c) {
  return "(" + std::to_string(c.q) + ", " + std::to_string(c.r) + ", " + std::to_string(c.layer) +
         ")";
}

// Distance of (q, r) from the origin on the hexagonal lattice.
std::int64_t hex_distance(const HexCoord& c) {
  // Both coordinates are widened to 64 bits before the absolute values and the sum, so q + r is
  // not computed in 32 bits.
  const std::int64_t q = c.q;
  const std::int64_t r = c.r;
  // Cube distance: for (2, -1) it is (2 + 1 + 1) / 2 = 2. The three terms have the same parity as
  // 2(q + r), so the sum is even and the division is exact.
  return (std::abs(q) + std::abs(r) + std::abs(q + r)) / 2;
}

bool are_neighbours(const HexCoord& a, const HexCoord& b) {
  // Differences are taken in 64 bits, so subtracting coordinates of opposite sign near the int32
  // limits cannot overflow.
  const std::int64_t dq = static_cast<std::int64_t>(b.q) - a.q;
  const std::int64_t dr = static_cast<std::int64_t>(b.r) - a.r;
  // Exactly the six unit axial steps. A zero difference, a two-cell jump or a difference in layer
  // alone is never counted as a neighbour.
  const std::set<std::pair<std::int64_t, std::int64_t>> steps = {{1, 0},  {1, -1}, {0, -1},
                                                                 {-1, 0}, {-1, 1}, {0, 1}};
  // The layer is not compared, so cells on different layers with a unit (q, r) step still count as
  // neighbours.
  return steps.count({dq, dr}) == 1;
}

// The spiral walked step by step, as a person would draw it: the origin, then
// for each ring R a start at (R, 0) and R steps in each direction in turn.
// Also records which indices start a ring.
struct WalkedSpiral {
  // The cells in spiral order, so cells[i] is the expected result for index i.
  std::vector<HexCoord> cells;
  // Index of the first cell of each ring from 1 up. The jump into such a cell is not a neighbour
  // step, for example (0, 1) to (2, 0).
  std::set<std::size_t> ring_starts;
};

WalkedSpiral walk_spiral(int rings, std::int32_t layer) {
  // Starting at (R, 0) and taking R steps along each of these in order visits (R, -R), (0, -R),
  // (-R, 0), (-R, R) and (0, R) as corners, and comes back to (R, 0).
  const int directions[6][2] = {{0, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 0}, {1, -1}};
  WalkedSpiral walked;
  walked.cells.push_back(HexCoord{0, 0, layer});
  // Ring R contributes 6R cells, so after ring R there are 3R(R + 1) + 1 cells.
  for (int ring = 1; ring <= rings; ++ring) {
    // The size before pushing is the ring's first index, 3R(R - 1) + 1; for ring 2 that is 7.
    walked.ring_starts.insert(walked.cells.size());
    HexCoord cell{ring, 0, layer};
    for (const auto& d : directions) {
      for (int step = 0; step < ring; ++step) {
        // The cell is pushed before it moves, so the final step, which returns to (R, 0), is never
        // pushed and no cell repeats.
        walked.cells.push_back(cell);
        cell.q += d[0];
        cell.r += d[1];
      }
    }
  }
  return walked;
}

TEST(HexSpiralCoord, FirstThreeRingsMatchTheTable) {
  const std::vector<std::pair<int, int>> expected = {
      {0, 0},                                                 // origin
      {1, 0},  {1, -1}, {0, -1}, {-1, 0}, {-1, 1}, {0, 1},    // ring 1
      {2, 0},  {2, -1}, {2, -2}, {1, -2}, {0, -2}, {-1, -1},  // ring 2
      {-2, 0}, {-2, 1}, {-2, 2}, {-1, 2}, {0, 2},  {1, 1},    //
      {3, 0},                                                 // ring 3 starts
  };
  // The layer is passed through unchanged, including negative values and the int32 maximum, and
  // equality covers it.
  for (std::int32_t layer : {0, -7, std::numeric_limits<std::int32_t>::max()}) {
    for (std::uint32_t index = 0; index < expected.size(); ++index) {
      const HexCoord want{expected[index].first, expected[index].second, layer};
      EXPECT_EQ(hex_spiral_coord(index, layer), want)
          << "index " << index << " layer " << layer << " got "
          << str(hex_spiral_coord(index, layer));
    }
  }
}

TEST(HexSpiralCoord, VisitsEveryCellOnceAndStepsToANeighbourWithinEachRing) {
  constexpr int kRings = 40;  // indices 0 to 4920
  // The same layer, 3, is used for the walk and for the calls, so the ASSERT_EQ below also checks
  // that the layer is carried through.
  const WalkedSpiral walked = walk_spiral(kRings, 3);
  std::set<std::pair<std::int32_t, std::int32_t>> seen;
  // Default-constructed, but only read once index > 0, by which time it has been assigned.
  HexCoord previous;
  for (std::uint32_t index = 0; index < walked.cells.size(); ++index) {
    const HexCoord cell = hex_spiral_coord(index, 3);
    // ASSERT stops at the first mismatch, so one early drift does not report thousands of later
    // failures.
    ASSERT_EQ(cell, walked.cells[index]) << "index " << index << " got " << str(cell);
    EXPECT_TRUE(seen.insert({cell.q, cell.r}).second) << "index " << index << " revisits";
    EXPECT_LE(hex_distance(cell), kRings) << "index " << index;
    // Ring starts are skipped because reaching (R, 0) from the end of ring R - 1 at (R - 2, 1) is
    // a two-cell jump.
    if (index > 0 && walked.ring_starts.count(index) == 0) {
      EXPECT_TRUE(are_neighbours(previous, cell))
          << "index " << index << ": " << str(previous) << " -> " << str(cell);
    }
    previous = cell;
  }
  // 3R(R+1) + 1 distinct cells, none farther than R: exactly the hexagon of
  // radius R, each cell once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(3 * kRings * (kRings + 1) + 1));
}

TEST(HexSpiralCoord, StaysExactUpToTheLargestIndex) {
  // The largest index. The continuity loop below must reach it without wrapping to 0.
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  // Ring 37836 ends at 3 * 37836 * 37837; ring 37837, the first whose bound
  // 3R(R+1) + 1 exceeds 2^32 - 1, starts right after and ends beyond kLast.
  constexpr std::uint32_t kRingStart = 4294802197U;
  // Hand-derived cells. The last cell of ring R is (R - 1, 1). R steps along (0, -1) from (R, 0)
  // reach the first corner (R, -R). kLast lies four full sides past the ring start, at corner (-R,
  // R), followed by 13750 steps along (1, 0).
  const struct {
    std::uint32_t index;
    HexCoord expected;
  } cases[] = {
      {kRingStart - 1, {37835, 1, 9}},  // last cell of ring 37836
      {kRingStart, {37837, 0, 9}},
      {kRingStart + 37837, {37837, -37837, 9}},  // first corner
      {kLast, {-37837 + 13750, 37837, 9}},       // 165098 = 4 * 37837 + 13750
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_spiral_coord(c.index, 9), c.expected)
        << c.index << " got " << str(hex_spiral_coord(c.index, 9));
  }
  // Continuity on both sides of the ring start and up to the last index.
  for (const std::uint32_t from : {kRingStart - 2500, kLast - 5000}) {
    // The continuity windows run on layer 0. The first straddles the ring boundary and the second
    // ends exactly at kLast.
    HexCoord previous = hex_spiral_coord(from, 0);
    // For the window starting at kLast - 5000, from + 5000 equals kLast, so `index <= from + 5000`
    // stays true for every uint32. Only `index != 0` ends the loop once ++index wraps past kLast.
    for (std::uint32_t index = from + 1; index != 0 && index <= from + 5000; ++index) {
      const HexCoord cell = hex_spiral_coord(index, 0);
      // Every cell before kRingStart lies on ring 37836 and every cell from it on lies on ring
      // 37837, so no index strays off its ring.
      EXPECT_EQ(hex_distance(cell), index < kRingStart ? 37836 : 37837) << index;
      // The step into the ring start, from (37835, 1) to (37837, 0), is two cells long, so it is
      // skipped.
      if (index != kRingStart) {
        EXPECT_TRUE(are_neighbours(previous, cell)) << index;
      }
      previous = cell;
    }
  }
}

// Group and signature default to 0, which the sort tests treat as unset.
NodeInput node(std::string text, std::uint32_t group = 0, std::uint64_t signature = 0) {
  NodeInput n;
  n.text = std::move(text);
  n.group = group;
  n.signature = signature;
  return n;
}

// Collects the output texts in order, to check ordering compactly.
std::vector<std::string> texts(const HexLayoutResult& result) {
  std::vector<std::string> out;
  for (const NodeInput& n : result.nodes) {
    out.push_back(n.text);
  }
  return out;
}

TEST(AssignLatticeBatch, RejectsANullOutput) {
  // The null output is rejected with a fixed message rather than written through.
  const Status status = assign_lattice_batch({node("a")}, HexLayoutOptions{}, nullptr);
  EXPECT_EQ(status.code, StatusCode::invalid_argument);
  EXPECT_EQ(status.message, "placement output cannot be null");
}

// The same result object is reused, so the second call must also overwrite what the first left.
TEST(AssignLatticeBatch, EmptyAndSingleNodeBatchesHaveNoLinks) {
  HexLayoutOptions options;
  options.layer = 4;
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch({}, options, &out).is_ok());
  EXPECT_TRUE(out.nodes.empty());
  EXPECT_TRUE(out.edges.empty());

  ASSERT_TRUE(assign_lattice_batch({node("a")}, options, &out).is_ok());
  ASSERT_EQ(out.nodes.size(), 1U);
  // A lone node takes spiral index 0, the origin on options.layer.
  EXPECT_EQ(out.nodes[0].lattice_position, (HexCoord{0, 0, 4}));
  EXPECT_TRUE(out.edges.empty());
}

TEST(AssignLatticeBatch, NodesWithoutCellsFollowTheSpiralByPosition) {
  HexLayoutOptions options;
  options.layer = -2;
  // Seven copies of one node with no lattice position cover the origin and all of ring 1.
  std::vector<NodeInput> batch(7, node("n"));
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch(batch, options, &out).is_ok());
  ASSERT_EQ(out.nodes.size(), 7U);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(out.nodes[i].lattice_position, hex_spiral_coord(i, -2)) << i;
  }
  EXPECT_EQ(out.nodes[1].lattice_position, (HexCoord{1, 0, -2}));
  EXPECT_EQ(out.nodes[6].lattice_position, (HexCoord{0, 1, -2}));
}

TEST(AssignLatticeBatch, KeptCellsStillUseUpTheirIndex) {
  HexLayoutOptions options;
  options.layer = 1;
  std::vector<NodeInput> batch = {node("a"), node("b"), node("c"), node("d")};
  // A kept position keeps its own layer 0, not options.layer. Node c still gets spiral index 2,
  // (1, -1), so b used up index 1 although its spiral cell went unused.
  batch[1].lattice_position = HexCoord{5, 5, 0};
  // A kept cell may collide with a spiral cell; placement does not look.
  batch[3].lattice_position = HexCoord{0, 0, 1};
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch(batch, options, &out).is_ok());
  EXPECT_EQ(out.nodes[0].lattice_position, (HexCoord{0, 0, 1}));
  EXPECT_EQ(out.nodes[1].lattice_position, (HexCoord{5, 5, 0}));
  EXPECT_EQ(out.nodes[2].lattice_position, (HexCoord{1, -1, 1}));
  EXPECT_EQ(out.nodes[3].lattice_position, (HexCoord{0, 0, 1}));
}

// Key order: group, then signature, both unsigned with unset as 0. Then primary, secondary and
// tertiary, where a set flag sorts earlier. Then text by unsigned bytes: "B" (0x42) precedes "a"
// (0x61), and 0xc3 follows 'z' (0x7a).
TEST(AssignLatticeBatch, SortsByGroupSignatureFlagsThenText) {
  // Each case: `first` must be placed before `second` although it is given
  // second.
  NodeInput primary_node = node("z", 1, 1);
  primary_node.primary = true;
  NodeInput secondary_node = node("z", 1, 1);
  secondary_node.secondary = true;
  NodeInput tertiary_node = node("z", 1, 1);
  tertiary_node.tertiary = true;
  NodeInput primary_late_text = node("z", 1, 9);
  primary_late_text.primary = true;

  // All six fields are compared, because several cases share the text "z" and the text alone would
  // not tell the nodes apart.
  const struct {
    const char* name;
    NodeInput first;
    NodeInput second;
  } cases[] = {
      {"group before signature", node("z", 1, 9), node("a", 2, 1)},
      {"group is unsigned", node("z", 1), node("a", 0x80000000U)},
      {"unset group sorts by 0", node("z", 0), node("a", 1)},
      {"signature before flags", node("z", 1, 2),
       [] {
         NodeInput n = node("a", 1, 3);
         n.primary = true;
         return n;
       }()},
      {"signature is unsigned", node("z", 1, 1), node("a", 1, std::uint64_t{1} << 63)},
      {"unset signature sorts by 0", node("z", 1, 0), node("a", 1, 1)},
      {"primary before text", primary_node, node("a", 1, 1)},
      {"primary before secondary", primary_late_text,
       [] {
         NodeInput n = node("a", 1, 9);
         n.secondary = true;
         n.tertiary = true;
         return n;
       }()},
      {"secondary when primary ties", secondary_node, node("a", 1, 1)},
      {"secondary before tertiary", secondary_node, tertiary_node},
      {"tertiary when the others tie", tertiary_node, node("a", 1, 1)},
      {"text byte-wise", node("B", 1, 1), node("a", 1, 1)},
      {"proper prefix first", node("ab", 1, 1), node("abc", 1, 1)},
      {"bytes are unsigned", node("z", 1, 1), node("\xc3\xa9", 1, 1)},
      {"empty text first", node("", 1, 1), node("\x01", 1, 1)},
  };
  for (const auto& c : cases) {
    HexLayoutOptions options;
    options.sort_batch = true;
    HexLayoutResult out;
    // The pair is given as {second, first}, so passing requires the sort to swap them.
    ASSERT_TRUE(assign_lattice_batch({c.second, c.first}, options, &out).is_ok()) << c.name;
    ASSERT_EQ(out.nodes.size(), 2U) << c.name;
    EXPECT_EQ(out.nodes[0].text, c.first.text) << c.name;
    EXPECT_EQ(out.nodes[0].group, c.first.group) << c.name;
    EXPECT_EQ(out.nodes[0].signature, c.first.signature) << c.name;
    EXPECT_EQ(out.nodes[0].primary, c.first.primary) << c.name;
    EXPECT_EQ(out.nodes[0].secondary, c.first.secondary) << c.name;
    EXPECT_EQ(out.nodes[0].tertiary, c.first.tertiary) << c.name;
  }
}

TEST(AssignLatticeBatch, SortIsStableAndOptional) {
  // Nodes equal in every key, told apart by their metadata only.
  std::vector<NodeInput> batch;
  // Inputs 0, 3, 6 and 9 get "b" and the rest get "a"; every other key is equal.
  for (int i = 0; i < 12; ++i) {
    NodeInput n = node(i % 3 == 0 ? "b" : "a", 1, 1);
    n.metadata["input"] = std::to_string(i);
    batch.push_back(n);
  }
  HexLayoutOptions options;
  options.sort_batch = true;
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch(batch, options, &out).is_ok());
  std::vector<std::string> order;
  for (const NodeInput& n : out.nodes) {
    order.push_back(n.metadata.at("input"));
  }
  // Each text keeps its input order, so the sort is stable.
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "4", "5", "7", "8", "10", "11", "0", "3",
                                             "6", "9"}));

  // With sorting off, groups 2, 1, 3 stay in input order.
  options.sort_batch = false;
  ASSERT_TRUE(
      assign_lattice_batch({node("c", 2), node("b", 1), node("a", 3)}, options, &out).is_ok());
  EXPECT_EQ(texts(out), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(AssignLatticeBatch, AppliesDefaultsAfterSortingAndCopiesTheRest) {
  HexLayoutOptions options;
  options.sort_batch = true;
  options.default_group = 5;
  options.default_signature = 77;
  NodeInput unset = node("unset");
  unset.embedding = {0.5F, 1.5F};
  unset.metadata = {{"entity_key", "unset"}};
  unset.extra_flag = true;
  unset.tertiary = true;
  // Group 3 sorts after the unset group although the default 5 is larger.
  const std::vector<NodeInput> batch = {node("set", 3, 9), unset};
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch(batch, options, &out).is_ok());
  ASSERT_EQ(texts(out), (std::vector<std::string>{"unset", "set"}));
  // The zero group and signature take the defaults. The node with group 3 and signature 9 keeps
  // them.
  EXPECT_EQ(out.nodes[0].group, 5U);
  EXPECT_EQ(out.nodes[0].signature, 77U);
  // Embedding, metadata and the flags pass through unchanged.
  EXPECT_EQ(out.nodes[0].embedding, (std::vector<float>{0.5F, 1.5F}));
  EXPECT_EQ(out.nodes[0].metadata, (Metadata{{"entity_key", "unset"}}));
  EXPECT_TRUE(out.nodes[0].extra_flag);
  EXPECT_TRUE(out.nodes[0].tertiary);
  EXPECT_FALSE(out.nodes[0].primary);
  EXPECT_EQ(out.nodes[1].group, 3U);
  EXPECT_EQ(out.nodes[1].signature, 9U);
}

TEST(AssignLatticeBatch, LinksChainConsecutiveIdsFromTheFirstNodeId) {
  HexLayoutOptions options;
  options.first_node_id = 10;
  options.link_kind = 3;
  options.link_weight = 0.8;
  HexLayoutResult out;
  ASSERT_TRUE(
      assign_lattice_batch({node("a", 1, 1), node("b", 1, 1), node("c", 1, 1)}, options, &out)
          .is_ok());
  // Three nodes give two links, one per consecutive pair.
  ASSERT_EQ(out.edges.size(), 2U);
  const std::pair<NodeId, NodeId> endpoints[] = {{10, 11}, {11, 12}};
  for (std::size_t i = 0; i < 2; ++i) {
    const EdgeInput& e = out.edges[i];
    EXPECT_EQ(e.source, endpoints[i].first) << i;
    EXPECT_EQ(e.target, endpoints[i].second) << i;
    EXPECT_EQ(e.kind, EdgeKind::observed) << i;
    EXPECT_EQ(e.relation_class, RelationClass::association) << i;
    EXPECT_TRUE(e.metadata.empty()) << i;
    EXPECT_TRUE(e.layout_link) << i;
    // link_weight becomes both confidence and weight, and link_class stays 0 for nodes in the same
    // group.
    EXPECT_EQ(e.confidence, 0.8) << i;
    EXPECT_EQ(e.weight, 0.8) << i;
    EXPECT_EQ(e.link_kind, 3) << i;
    EXPECT_EQ(e.link_class, 0) << i;
  }

  // Endpoints wrap like the store's 32-bit ids.
  options.first_node_id = std::numeric_limits<NodeId>::max();
  // With the first id at the maximum, the second node's id wraps to 0.
  ASSERT_TRUE(assign_lattice_batch({node("a"), node("b")}, options, &out).is_ok());
  ASSERT_EQ(out.edges.size(), 1U);
  EXPECT_EQ(out.edges[0].source, std::numeric_limits<NodeId>::max());
  EXPECT_EQ(out.edges[0].target, 0U);
}

TEST(AssignLatticeBatch, HalvesLinksThatCrossGroups) {
  HexLayoutOptions options;
  options.sort_batch = true;
  options.link_kind = 2;
  options.link_weight = 0.6;
  options.default_group = 1;
  // Group 2, then two group-1 nodes; the one with group 0 gets group 1 from
  // the defaults but sorts first by its 0.
  const std::vector<NodeInput> batch = {node("x", 2, 4), node("y", 1, 4), node("w", 0, 4),
                                        node("v", 2, 5)};
  HexLayoutResult out;
  ASSERT_TRUE(assign_lattice_batch(batch, options, &out).is_ok());
  ASSERT_EQ(texts(out), (std::vector<std::string>{"w", "y", "x", "v"}));
  const struct {
    const char* name;
    double weight;
    std::uint8_t link_kind;
    std::uint8_t link_class;
  } expected[] = {
      {"w-y: same group after defaults", 0.6, 2, 0},
      {"y-x: group changes", 0.3, 5, 6},
      {"x-v: signature changes", 0.3, 5, 6},
  };
  // A change in group or signature between neighbours halves 0.6 to 0.3 and replaces kind 2 and
  // class 0 with 5 and 6. Nodes x and v share group 2 but differ in signature.
  ASSERT_EQ(out.edges.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(out.edges[i].confidence, expected[i].weight) << expected[i].name;
    EXPECT_DOUBLE_EQ(out.edges[i].weight, expected[i].weight) << expected[i].name;
    EXPECT_EQ(out.edges[i].link_kind, expected[i].link_kind) << expected[i].name;
    EXPECT_EQ(out.edges[i].link_class, expected[i].link_class) << expected[i].name;
    EXPECT_TRUE(out.edges[i].layout_link) << expected[i].name;
  }
}

TEST(AssignLatticeBatch, ASecondCallReplacesTheFirst) {
  HexLayoutOptions options;
  HexLayoutResult out;
  // A value left in `reserved` by the caller is cleared by the call.
  out.reserved = {HexCoord{1, 2, 3}};
  ASSERT_TRUE(assign_lattice_batch({node("a"), node("b"), node("c")}, options, &out).is_ok());
  EXPECT_TRUE(out.reserved.empty());
  out.reserved = {HexCoord{4, 5, 6}};

  options.first_node_id = 20;
  ASSERT_TRUE(assign_lattice_batch({node("d"), node("e")}, options, &out).is_ok());
  EXPECT_EQ(texts(out), (std::vector<std::string>{"d", "e"}));
  // Positions restart at the origin, and links start from the new first_node_id.
  EXPECT_EQ(out.nodes[0].lattice_position, (HexCoord{0, 0, 0}));
  ASSERT_EQ(out.edges.size(), 1U);
  EXPECT_EQ(out.edges[0].source, 20U);
  EXPECT_TRUE(out.reserved.empty());
}

}  // namespace
}  // namespace tessarin
