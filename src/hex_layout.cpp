#include "tessarin/hex_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace tessarin {

namespace {

struct Step {
  std::int64_t dq;
  std::int64_t dr;
};

// The six sides of a ring, walked from its start cell (R, 0).
constexpr std::array<Step, 6> kRingSides = {{
    {0, -1},
    {-1, 0},
    {-1, +1},
    {0, +1},
    {+1, 0},
    {+1, -1},
}};

// Cross-group links are marked so that a reader of the graph can tell a chain
// that stays in one group from one that jumps between groups.
constexpr std::uint8_t kCrossGroupLinkKind = 5;
constexpr std::uint8_t kCrossGroupLinkClass = 6;

// Last index of ring `ring`: 3R(R+1). For a 32-bit index R <= 37837, so the
// product stays below 2^33 and 64-bit arithmetic never overflows.
std::uint64_t ring_end(std::uint64_t ring) {
  return 3 * ring * (ring + 1);
}

// The smallest R >= 1 with index <= 3R(R+1), for index >= 1. [1, 37837]
std::uint64_t ring_of(std::uint64_t index) {
  // Positive root of 3R^2 + 3R - index = 0, corrected below for rounding.
  const double root = (std::sqrt(9.0 + 12.0 * static_cast<double>(index)) - 3.0) / 6.0;
  auto ring = static_cast<std::uint64_t>(std::ceil(root));
  ring = std::max<std::uint64_t>(ring, 1);
  while (ring_end(ring) < index) {
    ++ring;
  }
  while (ring > 1 && ring_end(ring - 1) >= index) {
    --ring;
  }
  return ring;
}

// Canonical batch order: group, signature, the first differing flag (true
// first), then text byte-wise.
bool canonical_before(const NodeInput& a, const NodeInput& b) {
  if (a.group != b.group) {
    return a.group < b.group;
  }
  if (a.signature != b.signature) {
    return a.signature < b.signature;
  }
  if (a.primary != b.primary) {
    return a.primary;
  }
  if (a.secondary != b.secondary) {
    return a.secondary;
  }
  if (a.tertiary != b.tertiary) {
    return a.tertiary;
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char: plain byte-wise order, a proper prefix first.
  return a.text < b.text;
}

EdgeInput layout_link(NodeId source, NodeId target, bool same_group,
                      const HexLayoutOptions& options) {
  EdgeInput link;
  link.source = source;
  link.target = target;
  link.kind = EdgeKind::observed;
  link.relation_class = RelationClass::association;
  link.metadata.clear();
  link.layout_link = true;
  if (same_group) {
    link.confidence = options.link_weight;
    link.weight = options.link_weight;
    link.link_kind = options.link_kind;
    link.link_class = 0;
  } else {
    link.confidence = options.link_weight * 0.5;
    link.weight = options.link_weight * 0.5;
    link.link_kind = kCrossGroupLinkKind;
    link.link_class = kCrossGroupLinkClass;
  }
  return link;
}

}  // namespace

HexCoord hex_spiral_coord(std::uint32_t index, std::int32_t layer) {
  if (index == 0) {
    return HexCoord{0, 0, layer};
  }
  const std::uint64_t ring = ring_of(index);
  // Position within the ring. [0, 6R)
  const std::uint64_t position = index - 1 - 3 * ring * (ring - 1);
  const std::uint64_t side = position / ring;   // [0, 5]
  const std::uint64_t along = position % ring;  // [0, R)

  const auto radius = static_cast<std::int64_t>(ring);
  std::int64_t q = radius;
  std::int64_t r = 0;
  for (std::uint64_t s = 0; s < side; ++s) {
    q += kRingSides[s].dq * radius;
    r += kRingSides[s].dr * radius;
  }
  q += kRingSides[side].dq * static_cast<std::int64_t>(along);
  r += kRingSides[side].dr * static_cast<std::int64_t>(along);
  // |q|, |r| <= R <= 37837: both fit the 32-bit fields.
  return HexCoord{static_cast<std::int32_t>(q), static_cast<std::int32_t>(r), layer};
}

Status assign_lattice_batch(std::vector<NodeInput> nodes, const HexLayoutOptions& options,
                            HexLayoutResult* out) {
  if (out == nullptr) {
    return Status::invalid_argument("placement output cannot be null");
  }
  // Sort before defaults are applied: an unset group or signature orders by
  // its 0, so a batch sorts the same whatever defaults the caller picks.
  if (options.sort_batch) {
    std::stable_sort(nodes.begin(), nodes.end(), canonical_before);
  }

  out->nodes.clear();
  out->edges.clear();
  out->reserved.clear();
  out->nodes.reserve(nodes.size());
  out->edges.reserve(nodes.empty() ? 0 : nodes.size() - 1);

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeInput& node = nodes[i];
    // Positions and ids are taken modulo 2^32, like the store's own ids.
    const auto position = static_cast<std::uint32_t>(i);
    // A node with a cell keeps it but still uses up its spiral index, so a
    // node's cell depends only on its position, never on its neighbours.
    if (!node.lattice_position.has_value()) {
      node.lattice_position = hex_spiral_coord(position, options.layer);
    }
    if (node.signature == 0) {
      node.signature = options.default_signature;
    }
    if (node.group == 0) {
      node.group = options.default_group;
    }
    if (i > 0) {
      const NodeInput& previous = out->nodes.back();
      const bool same_group = previous.group == node.group && previous.signature == node.signature;
      const NodeId target = options.first_node_id + position;
      out->edges.push_back(layout_link(target - 1, target, same_group, options));
    }
    out->nodes.push_back(std::move(node));
  }
  return Status::ok();
}

}  // namespace tessarin
