// Hex lattice placement: cells and layout links for a batch of new nodes.
//
// `assign_lattice_batch` prepares a batch for insertion: every node without a
// cell gets the next cell of a spiral that starts at the origin and winds
// outward ring by ring (`hex_spiral_coord`), nodes without a group or
// signature get the batch defaults, and consecutive nodes are chained by
// layout links whose weight is halved where the chain crosses from one group
// into another. Placement writes nothing to the store: the caller stores the
// returned nodes in order, then the links.
//
// Both functions are pure apart from writing `*out`; they may run
// concurrently on distinct outputs.

#ifndef TESSARIN_HEX_LAYOUT_H_
#define TESSARIN_HEX_LAYOUT_H_

#include <cstdint>
#include <vector>

#include "tessarin/graph.h"
#include "tessarin/status.h"

namespace tessarin {

struct HexLayoutOptions {
  // Id the store will give the batch's first node; link endpoints are
  // first_node_id + position, in unsigned 32-bit arithmetic (wrapping). The
  // default is the first id a fresh store hands out.
  NodeId first_node_id = 1;
  std::int32_t layer = 0;               // layer of every cell the spiral assigns
  std::uint32_t default_group = 0;      // given to nodes whose group is 0
  std::uint64_t default_signature = 0;  // given to nodes whose signature is 0
  bool sort_batch = false;              // put the batch into canonical order first
  std::uint8_t link_kind = 0;           // link_kind of links within one group
  double link_weight = 1.0;             // confidence and weight of links within one group;
                                        // halved across groups; not clamped
};

struct HexLayoutResult {
  std::vector<NodeInput> nodes;  // in placement order
  std::vector<EdgeInput> edges;  // link i joins nodes i and i + 1; one fewer than nodes
  // Cells a caller may set aside for its own bookkeeping; placement empties
  // it and writes nothing to it.
  std::vector<HexCoord> reserved;
};

// The cell of spiral position `index`, on `layer`.
//
// Index 0 is the origin. Ring R >= 1 holds indices 3R(R-1) + 1 to 3R(R+1):
// it starts at (R, 0) and walks R steps in each direction in the order
// (0, -1), (-1, 0), (-1, +1), (0, +1), (+1, 0), (+1, -1). Consecutive indices
// are neighbours except across a ring start.
//
// The spiral is exact for every 32-bit index: ring bounds are computed in
// 64-bit arithmetic, so the rings whose bound 3R(R+1) + 1 exceeds 2^32 - 1
// (from R = 37837, index 4294802197 on) simply continue the same spiral. The
// largest index, 2^32 - 1, lies on ring 37837; every coordinate stays within
// [-37837, 37837].
[[nodiscard]] HexCoord hex_spiral_coord(std::uint32_t index, std::int32_t layer);

// Places `nodes` and writes the placed nodes and their links to `*out`.
//
// With `options.sort_batch` the batch is first stably sorted by group, then
// signature (both unsigned, before defaults are applied, so an unset 0 sorts
// first), then the first of primary, secondary, tertiary that differs (true
// first), then text byte-wise. The node at position i keeps a cell it already
// has, else gets `hex_spiral_coord(i, options.layer)`: a kept cell still uses
// up its index, and cells are not checked for collisions. A 0 signature or
// group becomes the default. The link from position i - 1 to i is an observed
// association layout link; when both nodes share group and signature it has
// `link_weight` and `link_kind` with link_class 0, otherwise half the weight,
// link_kind 5 and link_class 6.
//
// On success replaces all three lists of `*out` (earlier content is
// discarded) and returns ok. A null `out` returns invalid_argument "placement
// output cannot be null". If allocation fails the exception propagates and
// `*out` may hold a partial result.
[[nodiscard]] Status assign_lattice_batch(std::vector<NodeInput> nodes,
                                          const HexLayoutOptions& options, HexLayoutResult* out);

}  // namespace tessarin

#endif  // TESSARIN_HEX_LAYOUT_H_
