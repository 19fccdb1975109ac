// Records as text, field by field and bit for bit, so that two reads of a
// store compare as equal strings and a difference shows where it is.

#ifndef TESSARIN_TESTS_SUPPORT_RECORDS_H_
#define TESSARIN_TESTS_SUPPORT_RECORDS_H_

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"

namespace tessarin::test_support {

// A text in double quotes with control bytes, bytes above 0x7E, quotes and
// backslashes as \xNN.
inline std::string escaped(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string render(const Metadata& metadata) {
  std::string out = "{";
  for (const auto& [key, value] : metadata) {
    out += escaped(key) + ":" + escaped(value) + " ";
  }
  return out + "}";
}

inline std::string render(const Node& n) {
  std::string out = "node " + std::to_string(n.id) + " " + escaped(n.text) + " [";
  for (const float value : n.embedding) {
    out += std::to_string(std::bit_cast<std::uint32_t>(value)) + " ";
  }
  out += "] sig " + std::to_string(n.signature) + " group " + std::to_string(n.group) + " flags " +
         std::to_string(n.primary) + std::to_string(n.secondary) + std::to_string(n.tertiary) +
         std::to_string(n.extra_flag) + " " + render(n.metadata);
  if (n.lattice_position) {
    out += " at " + std::to_string(n.lattice_position->q) + "," +
           std::to_string(n.lattice_position->r) + "," + std::to_string(n.lattice_position->layer);
  }
  return out + " created " + std::to_string(n.store_tail.created_snapshot);
}

inline std::string render(const Edge& e) {
  return "edge " + std::to_string(e.id) + " " + std::to_string(e.source) + "->" +
         std::to_string(e.target) + " kind " + std::to_string(static_cast<int>(e.kind)) +
         " class " + std::to_string(static_cast<int>(e.relation_class)) + " confidence " +
         std::to_string(std::bit_cast<std::uint64_t>(e.confidence)) + " " + render(e.metadata) +
         " links " + std::to_string(e.link_kind) + "," + std::to_string(e.link_class) + "," +
         std::to_string(e.layout_link) + " weight " +
         std::to_string(std::bit_cast<std::uint64_t>(e.weight)) + " created " +
         std::to_string(e.store_tail.created_snapshot);
}

// Every read the store offers at `snapshot`, one line each: records one id
// past the last, adjacency both ways and, unless only the records are asked
// for, the metadata index for every pair in use and a nearest-node search
// from every node's embedding.
inline std::string render(const TessarinDB& db, std::uint64_t snapshot, bool records_only = false) {
  const std::uint64_t nodes = db.node_count(snapshot);
  const std::uint64_t edges = db.edge_count(snapshot);
  std::string out = "snapshot " + std::to_string(snapshot) + " of " +
                    std::to_string(db.snapshot()) + ": " + std::to_string(nodes) + " nodes, " +
                    std::to_string(edges) + " edges, dimension " + std::to_string(db.dimension()) +
                    "\n";
  const auto ids = [](const auto& list) {
    std::string text;
    for (const auto& item : list) {
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Edge>) {
        text += std::to_string(item.id) + " ";
      } else {
        text += std::to_string(item) + " ";
      }
    }
    return text;
  };
  for (NodeId id = 0; id <= nodes + 1; ++id) {
    const std::optional<Node> node = db.get_node(id, snapshot);
    out += node ? render(*node) : "no node " + std::to_string(id);
    out += "\n  out " + ids(db.outgoing_edges(id, snapshot)) + " in " +
           ids(db.incoming_edges(id, snapshot)) + "\n";
    if (node && !records_only) {
      for (const auto& [key, value] : node->metadata) {
        out += "  search " + escaped(key) + " " + ids(db.metadata_search(key, value, ~0ULL)) + "\n";
      }
      out += "  nearest " + ids(db.nearest_nodes(node->embedding, 5, snapshot)) + "\n";
    }
  }
  for (EdgeId id = 0; id <= edges + 1; ++id) {
    const std::optional<Edge> edge = db.get_edge(id, snapshot);
    out += (edge ? render(*edge) : "no edge " + std::to_string(id)) + "\n";
  }
  return out;
}

}  // namespace tessarin::test_support

#endif  // TESSARIN_TESTS_SUPPORT_RECORDS_H_
