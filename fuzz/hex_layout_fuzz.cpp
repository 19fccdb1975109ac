// Fuzz target: hex_spiral_coord and assign_lattice_batch on indices, options
// and node batches built from arbitrary bytes.
//
// Input: three spiral indices (one of 32 raw bits, one small, one counted
// down from 2^32 - 1) with a layer, then the placement options and up to 16
// nodes with few distinct groups, signatures and texts (so that sorting has
// ties to keep stable), some carrying a cell of their own.
//
// The spiral is checked by its geometry rather than its arithmetic: a cell of
// ring R lies at hex distance R from the origin, a ring starts at (R, 0) and
// ends at (R - 1, 1), and consecutive indices are neighbours. Placement is
// checked against the header's rules: a stable canonical sort, kept cells,
// spiral cells by position, defaults after sorting, one link per neighbouring
// pair with the documented fields, earlier output discarded.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tessarin/hex_layout.h"

namespace {

using tessarin::EdgeInput;
using tessarin::HexCoord;
using tessarin::HexLayoutOptions;
using tessarin::HexLayoutResult;
using tessarin::NodeInput;
using tessarin::fuzz::Input;
using tessarin::fuzz::require;

constexpr std::array<std::string_view, 6> kTextAlphabet = {"a", "b", "A", "ab", "\xff", " "};

// The smallest R >= 1 with index <= 3R(R+1), for index >= 1.
std::uint64_t ring_of(std::uint64_t index) {
  auto ring = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(index) / 3.0));
  ring = std::max<std::uint64_t>(ring, 1);
  while (3 * ring * (ring + 1) < index) {
    ++ring;
  }
  while (ring > 1 && 3 * (ring - 1) * ring >= index) {
    --ring;
  }
  return ring;
}

std::int64_t hex_distance(std::int64_t q, std::int64_t r) {
  return std::max({std::llabs(q), std::llabs(r), std::llabs(q + r)});
}

std::int64_t distance_from_origin(const HexCoord& c) {
  return hex_distance(c.q, c.r);
}

bool neighbours(const HexCoord& a, const HexCoord& b) {
  return hex_distance(std::int64_t{b.q} - a.q, std::int64_t{b.r} - a.r) == 1;
}

void check_spiral(std::uint32_t index, std::int32_t layer) {
  const HexCoord cell = tessarin::hex_spiral_coord(index, layer);
  require(cell.layer == layer, "the spiral keeps the layer");
  if (index == 0) {
    require(cell.q == 0 && cell.r == 0, "index 0 is the origin");
  } else {
    const std::uint64_t ring = ring_of(index);
    const auto radius = static_cast<std::int64_t>(ring);
    require(distance_from_origin(cell) == radius, "a cell of ring R lies at distance R");
    require(std::llabs(cell.q) <= 37837 && std::llabs(cell.r) <= 37837,
            "coordinates stay within [-37837, 37837]");
    if (index == 3 * ring * (ring - 1) + 1) {
      require(cell.q == radius && cell.r == 0, "ring R starts at (R, 0)");
    }
    if (index == 3 * ring * (ring + 1)) {
      require(cell.q == radius - 1 && cell.r == 1, "ring R ends at (R - 1, 1)");
    }
  }
  if (index != UINT32_MAX) {
    const HexCoord next = tessarin::hex_spiral_coord(index + 1, layer);
    const bool next_starts_ring = index == 0 || index == 3 * ring_of(index) * (ring_of(index) + 1);
    if (!next_starts_ring) {
      require(neighbours(cell, next), "consecutive indices are neighbours within a ring");
    }
  }
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

bool bytes_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The canonical order, read off the header.
bool canonically_before(const NodeInput& a, const NodeInput& b) {
  if (a.group != b.group) {
    return a.group < b.group;
  }
  if (a.signature != b.signature) {
    return a.signature < b.signature;
  }
  for (const auto flag : {&NodeInput::primary, &NodeInput::secondary, &NodeInput::tertiary}) {
    if (a.*flag != b.*flag) {
      return a.*flag;
    }
  }
  return bytes_before(a.text, b.text);
}

NodeInput read_node(Input& in, std::size_t position) {
  NodeInput node;
  node.text = in.text(3, kTextAlphabet);
  node.signature = in.flag() ? in.u64() : in.count(2);
  node.group = in.flag() ? in.u32() : static_cast<std::uint32_t>(in.count(2));
  const std::uint8_t bits = in.byte();
  node.primary = (bits & 1) != 0;
  node.secondary = (bits & 2) != 0;
  node.tertiary = (bits & 4) != 0;
  node.extra_flag = (bits & 8) != 0;
  if ((bits & 16) != 0) {
    node.lattice_position =
        HexCoord{static_cast<std::int32_t>(in.u32()), static_cast<std::int32_t>(in.count(3)) - 1,
                 static_cast<std::int32_t>(in.count(2))};
  }
  // Placement copies metadata and embedding unchanged: they identify the node.
  node.metadata["input_position"] = std::to_string(position);
  node.embedding = {static_cast<float>(position)};
  return node;
}

void check_placement(const std::vector<NodeInput>& batch, const HexLayoutOptions& options) {
  HexLayoutResult out;
  out.nodes.resize(2);  // earlier content, to be discarded
  out.edges.resize(3);
  out.reserved.resize(1);
  const tessarin::Status status = tessarin::assign_lattice_batch(batch, options, &out);
  require(status.is_ok() && status.message.empty(), "placement succeeds with an output");
  require(out.reserved.empty(), "placement empties the reserved cells");

  std::vector<NodeInput> order = batch;
  if (options.sort_batch) {
    std::stable_sort(order.begin(), order.end(), canonically_before);
  }
  require(out.nodes.size() == order.size(), "one placed node per input node");
  require(out.edges.size() == (order.empty() ? 0 : order.size() - 1), "one link fewer than nodes");

  for (std::size_t i = 0; i < order.size(); ++i) {
    const NodeInput& want = order[i];
    const NodeInput& got = out.nodes[i];
    require(got.metadata == want.metadata && got.embedding == want.embedding,
            "nodes keep the canonical (or input) order and their carried fields");
    require(got.text == want.text && got.primary == want.primary &&
                got.secondary == want.secondary && got.tertiary == want.tertiary &&
                got.extra_flag == want.extra_flag,
            "placement changes no text or flag");
    const HexCoord cell = want.lattice_position.value_or(
        tessarin::hex_spiral_coord(static_cast<std::uint32_t>(i), options.layer));
    require(got.lattice_position == cell, "a node keeps its cell, else gets its position's cell");
    require(got.signature == (want.signature == 0 ? options.default_signature : want.signature),
            "an unset signature gets the default");
    require(got.group == (want.group == 0 ? options.default_group : want.group),
            "an unset group gets the default");
    if (i == 0) {
      continue;
    }
    const EdgeInput& link = out.edges[i - 1];
    const NodeInput& previous = out.nodes[i - 1];
    const auto target = static_cast<tessarin::NodeId>(options.first_node_id + i);
    require(link.source == static_cast<tessarin::NodeId>(target - 1) && link.target == target,
            "link i - 1 joins positions i - 1 and i, counted from first_node_id");
    require(link.kind == tessarin::EdgeKind::observed &&
                link.relation_class == tessarin::RelationClass::association &&
                link.metadata.empty() && link.layout_link,
            "a link is an observed association layout link without metadata");
    const bool same_group = previous.group == got.group && previous.signature == got.signature;
    const double weight = same_group ? options.link_weight : options.link_weight * 0.5;
    require(same_double(link.confidence, weight) && same_double(link.weight, weight),
            "a link weighs link_weight within a group, half across");
    require(link.link_kind == (same_group ? options.link_kind : 5) &&
                link.link_class == (same_group ? 0 : 6),
            "a cross-group link has kind 5 and class 6");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto spiral_layer = static_cast<std::int32_t>(in.flag() ? in.u32() : in.count(2));
  check_spiral(in.u32(), spiral_layer);
  check_spiral(in.byte(), spiral_layer);
  check_spiral(UINT32_MAX - in.byte(), spiral_layer);

  HexLayoutOptions options;
  options.first_node_id = in.flag() ? in.u32() : static_cast<tessarin::NodeId>(in.count(3));
  options.layer = in.flag() ? static_cast<std::int32_t>(in.u32()) : 0;
  options.default_group = static_cast<std::uint32_t>(in.count(2));
  options.default_signature = in.flag() ? in.u64() : in.count(2);
  options.sort_batch = in.flag();
  options.link_kind = in.byte();
  options.link_weight = in.flag() ? in.real() : 1.0;

  std::vector<NodeInput> batch(in.count(16));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i] = read_node(in, i);
  }
  check_placement(batch, options);

  require(tessarin::assign_lattice_batch(batch, options, nullptr) ==
              tessarin::Status::invalid_argument("placement output cannot be null"),
          "a null output is invalid_argument with the documented message");
  return 0;
}
