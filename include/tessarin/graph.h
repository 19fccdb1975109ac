// Graph records: what the library and the graph store exchange.
//
// NodeInput and EdgeInput are handed to the store to insert; Node and Edge are
// the stored copies it hands back. Every record is a plain value built from
// standard containers; whoever holds one owns it, and copies share nothing.
// The metadata keys that the library reads or writes are listed below
// `Metadata`.
//
// Records carry no synchronisation: share them read-only between threads.

#ifndef TESSARIN_GRAPH_H_
#define TESSARIN_GRAPH_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessarin {

// Identifiers assigned by the store when a record is put, from 1; 0 means
// "none" wherever a record holds an optional node.
using NodeId = std::uint32_t;
using EdgeId = std::uint32_t;

// Asks for the store's current snapshot wherever a snapshot is passed to the
// reasoning pipeline.
inline constexpr std::uint64_t kCurrentSnapshot = ~std::uint64_t{0};

// Keys and values are exact, case-sensitive bytes, ordered byte-wise.
// Keys in use:
//   nodes: "entity_key" (normalised entity name), "entity_type", "source".
//   edges: "relation_id", "relation_as_written" (an alias as the feed
//          wrote it), "source_id" and its alternatives "source",
//          "tessarin_source_id", "tessarin_source_uri", "evidence_ref",
//          "tessarin_evidence_id", "tessarin_evidence_uri"; "span",
//          "tessarin_evidence_text"; "valid_from", "valid_until",
//          "observed_at" (RFC 3339 instants); "evidence_family_id",
//          "tessarin_evidence_family_id"; "derivation_id", "derived_from";
//          "evidence_content_hash", "tessarin_evidence_hash", "content_hash";
//          "evidence_state", "tessarin_evidence_state" (lifecycle word);
//          "promotion_status".
using Metadata = std::map<std::string, std::string>;

// Epistemic kind of an edge. Kinds 0 and 1 count as observed evidence.
enum class EdgeKind : std::uint8_t {
  observed = 0,
  discovered = 1,
  inferred = 2,
  reinforced = 3,
  hypothesized = 4,
};

// Structural class of an edge. Values 0 and 3 are neither produced nor tested
// by the library; they pass through unchanged.
enum class RelationClass : std::uint8_t {
  compressed_shortcut = 1,
  analogy = 2,
  causal = 4,
  contradiction = 5,
  association = 6,
  supersession = 7,
};

// A cell of the hexagonal lattice (axial coordinates plus a layer).
struct HexCoord {
  std::int32_t q = 0;
  std::int32_t r = 0;
  std::int32_t layer = 0;

  friend bool operator==(const HexCoord&, const HexCoord&) = default;
};

// A node to insert.
struct NodeInput {
  std::string text;              // entity name as written, for entity nodes
  std::vector<float> embedding;  // length equals the store's dimension
  std::uint64_t signature = 0;   // deterministic text signature; 0 = unset
  std::uint32_t group = 0;       // lattice group key; 0 = unset
  bool primary = false;          // lattice ordering flags: true sorts first
  bool secondary = false;
  bool tertiary = false;
  Metadata metadata;
  std::optional<HexCoord> lattice_position;  // assigned by placement if absent
  bool extra_flag = false;                   // carried, never interpreted
};

// The store's own trailing fields of a stored record; the library only
// carries them.
struct StoreTail {
  std::uint64_t created_snapshot = 0;  // snapshot at which the record appeared
};

// A stored node, as returned by the store.
struct Node {
  NodeId id = 0;
  std::string text;
  std::vector<float> embedding;
  std::uint64_t signature = 0;
  std::uint32_t group = 0;
  bool primary = false;
  bool secondary = false;
  bool tertiary = false;
  Metadata metadata;
  std::optional<HexCoord> lattice_position;
  bool extra_flag = false;
  StoreTail store_tail;
};

// An edge to insert. The ingestor relies on these defaults and overwrites only
// source, target, relation_class, confidence and metadata.
struct EdgeInput {
  NodeId source = 0;  // subject (tail)
  NodeId target = 0;  // object (head)
  EdgeKind kind = EdgeKind::observed;
  RelationClass relation_class = RelationClass::causal;
  double confidence = 0.9;  // [0, 1]
  Metadata metadata;
  std::uint8_t link_kind = 0;   // written only by lattice placement
  std::uint8_t link_class = 0;  // written only by lattice placement
  bool layout_link = false;     // true on lattice links, false on evidence
  double weight = 1.0;
};

// A stored edge, as returned by the store.
struct Edge {
  EdgeId id = 0;
  NodeId source = 0;
  NodeId target = 0;
  EdgeKind kind = EdgeKind::observed;
  RelationClass relation_class = RelationClass::causal;
  double confidence = 0.9;
  Metadata metadata;
  std::uint8_t link_kind = 0;
  std::uint8_t link_class = 0;
  bool layout_link = false;
  double weight = 1.0;
  StoreTail store_tail;
};

// The evidence reference of one edge, extracted from its metadata by
// `assess_edge_provenance`.
struct EvidenceRef {
  std::string source_id;
  std::string span;
  std::string observed_at;
  std::string evidence_family_id;
  std::string derivation_id;
  std::string content_hash;
  std::string evidence_state;  // a known lifecycle word, or "invalidated"
};

}  // namespace tessarin

#endif  // TESSARIN_GRAPH_H_
