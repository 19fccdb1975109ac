// The reference graph store: an in-memory graph with snapshot reads.
//
// Records are never changed or removed once put, so a snapshot is simply the
// number of puts made so far: a record created by the n-th put is visible at
// every snapshot s >= n. Reads at a snapshot the store has published therefore
// never change afterwards. A retraction is a put too: it changes how its
// edges read from its own snapshot on, never before.
//
// Records are kept compact and rebuilt on read. Every string (names, metadata
// keys and values) is stored once in a pool, and every distinct set of
// metadata once, so an edge that says what thousands of others say costs a
// 32-bit number for its metadata. A node's embedding keeps only its non-zero
// coordinates unless most are non-zero. Each node's outgoing and incoming
// edge ids are kept in two chains of small blocks, in creation order, so
// adding an edge never moves a list and reading one reads the ids side by
// side. A hashed index from (key, value)
// to node ids answers metadata searches without a scan, and an inverted index from embedding
// coordinate to the nodes that use it answers nearest-node searches by reading only the nodes that
// share a coordinate with the query. Entity embeddings are sparse bags of hashed words, so a
// posting list holds the nodes whose names share a word.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "coordinates.h"
#include "cosine_ranking.h"
#include "edit_distance.h"
#include "interning.h"
#include "store_backend.h"
#include "store_image.h"
#include "tessarin/collaborators.h"

namespace tessarin {

namespace {

using host_internal::Blocks;
using host_internal::Column;
using host_internal::FlatLists;
using host_internal::IdTable;
using host_internal::ImageReader;
using host_internal::ImageWriter;
using host_internal::ListRef;
using host_internal::MappedImage;
using host_internal::mix;
using host_internal::StringPool;

bool visible_at(std::uint64_t created, std::uint64_t snapshot) {
  return created <= snapshot;
}

std::uint8_t flag(bool on) {
  return on ? 1 : 0;
}

// One non-zero coordinate of a node's embedding.
struct Posting {
  NodeId node = 0;
  float value = 0.0F;
};

// One stored coordinate of a sparse embedding.
struct Coordinate {
  std::uint32_t index = 0;
  float value = 0.0F;
};

// A metadata entry as two pooled strings.
struct Entry {
  std::uint32_t key = 0;
  std::uint32_t value = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

std::uint64_t entry_key(Entry entry) {
  return (std::uint64_t{entry.key} << 32) | entry.value;
}

// Every distinct metadata set, stored once as its entries in key order (the
// order of the map it came from) and numbered from 0.
class MetadataSets {
 public:
  static constexpr std::uint32_t kMaxSets = 0xFFFFFFFEU;

  // The number of the set equal to `metadata`, added when new. The caller
  // checks the pool's and the sets' room first.
  std::uint32_t intern(const Metadata& metadata, StringPool* strings) {
    scratch_.clear();
    std::uint64_t hash = mix(metadata.size());
    for (const auto& [key, value] : metadata) {
      const Entry entry{strings->intern(key), strings->intern(value)};
      scratch_.push_back(entry);
      hash = mix(hash ^ entry_key(entry));
    }
    const auto same = [&](std::uint32_t id) {
      const auto [begin, end] = bounds(id);
      if (end - begin != scratch_.size()) {
        return false;
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (!(entries_[i] == scratch_[i - begin])) {
          return false;
        }
      }
      return true;
    };
    if (const auto found = table_.find(hash, same)) {
      return *found;
    }
    const auto id = static_cast<std::uint32_t>(ends_.size());
    entries_.append(scratch_.data(), scratch_.size());
    ends_.push_back(entries_.size());
    table_.insert(hash, id);
    return id;
  }

  // The entries of set `id`, in key order.
  template <typename Visit>
  void visit(std::uint32_t id, Visit&& visit) const {
    const auto [begin, end] = bounds(id);
    for (std::size_t i = begin; i < end; ++i) {
      visit(entries_[i]);
    }
  }

  [[nodiscard]] Metadata materialise(std::uint32_t id, const StringPool& strings) const {
    Metadata metadata;
    visit(id, [&](Entry entry) {
      metadata.emplace_hint(metadata.end(), strings.view(entry.key), strings.view(entry.value));
    });
    return metadata;
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }

  void save(ImageWriter* image) const {
    entries_.save(image);
    ends_.save(image);
    table_.save(image);
  }

  [[nodiscard]] bool attach(ImageReader* image) {
    return entries_.attach(image) && ends_.attach(image) && ends_.size() <= kMaxSets &&
           table_.attach(image);
  }

  // Whether every set lies inside the entries and names strings below
  // `strings`: the check of a whole image before it is used.
  [[nodiscard]] bool holds(std::size_t strings) const {
    std::uint64_t previous = 0;
    for (std::size_t id = 0; id < ends_.size(); ++id) {
      if (ends_[id] < previous || ends_[id] > entries_.size()) {
        return false;
      }
      previous = ends_[id];
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key >= strings || entries_[i].value >= strings) {
        return false;
      }
    }
    return table_.holds(ends_.size());
  }

 private:
  [[nodiscard]] std::pair<std::size_t, std::size_t> bounds(std::uint32_t id) const {
    const std::uint64_t begin = id == 0 ? 0 : ends_[id - 1];
    const std::uint64_t end = ends_[id];
    if (begin > end || end > entries_.size()) {
      host_internal::image_damaged(
          ends_.image(), nullptr,
          "metadata set " + std::to_string(id) + " lies outside its entries");
    }
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
  }

  Column<Entry> entries_;       // every set's entries, back to back
  Column<std::uint64_t> ends_;  // per set: where it ends in `entries_`
  IdTable table_;
  std::vector<Entry> scratch_;  // the set being interned
};

// Node ids by metadata entry, ascending. Most entries of an entity store
// belong to one node ("entity_key"), so the first id is kept inline and only
// entries shared by several nodes get a list of the rest.
class MetadataIndex {
 public:
  void add(Entry entry, NodeId node) {
    const std::uint64_t key = entry_key(entry);
    if (const auto found = find(key)) {
      Row& row = rows_[*found];
      if (row.rest == 0) {
        row.rest = static_cast<std::uint32_t>(rests_.add_list() + 1);
      }
      rests_.push_back(row.rest - 1, node);
      return;
    }
    rows_.push_back(Row{key, node, 0});
    table_.insert(mix(key), static_cast<std::uint32_t>(rows_.size() - 1));
  }

  // At most `limit` nodes holding `entry`, ascending.
  [[nodiscard]] std::vector<NodeId> nodes(Entry entry, std::uint64_t limit) const {
    const auto found = find(entry_key(entry));
    if (!found || limit == 0) {
      return {};
    }
    const Row& row = rows_[*found];
    std::vector<NodeId> ids{row.first};
    if (row.rest != 0) {
      const host_internal::ListRef<NodeId> rest = rests_[row.rest - 1];
      const std::size_t more =
          static_cast<std::size_t>(std::min<std::uint64_t>(limit - 1, rest.size()));
      for (std::size_t i = 0; i < more; ++i) {
        ids.push_back(rest[i]);
      }
    }
    return ids;
  }

  void save(ImageWriter* image) const {
    rows_.save(image);
    rests_.save(image);
    table_.save(image);
  }

  [[nodiscard]] bool attach(ImageReader* image) {
    return rows_.attach(image) && rests_.attach(image) && table_.attach(image);
  }

  // Whether every row's list is a list and every node `fits`: the check
  // of a whole image before it is used.
  template <typename Fits>
  [[nodiscard]] bool holds(Fits&& fits) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].rest > rests_.size() || !fits(rows_[i].first)) {
        return false;
      }
    }
    return rests_.holds(fits) && table_.holds(rows_.size());
  }

 private:
  struct Row {
    std::uint64_t key = 0;   // `entry_key` of the entry
    NodeId first = 0;        // the first node holding it
    std::uint32_t rest = 0;  // index in `rests_` + 1 of the later ones; 0 for none
  };

  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key) const {
    return table_.find(mix(key), [&](std::uint32_t row) { return rows_[row].key == key; });
  }

  Column<Row> rows_;
  FlatLists<NodeId> rests_;
  IdTable table_;
};

// `embedding` of a node whose coordinates are stored densely.
constexpr std::uint32_t kDense = 0xFFFFFFFFU;

// A run of edge ids of one node's list; ids are never 0, so 0 marks the
// free places of the chain's last block.
struct LinkBlock {
  static constexpr std::size_t kIds = 7;
  std::uint32_t next = 0;  // index of the next block + 1; 0 at the end
  std::array<EdgeId, kIds> ids{};
};

// The ends of a chain of blocks; 0 for an empty list. Knowing how full the
// last block is lets an edge be added without reading the block.
struct EdgeList {
  std::uint32_t first = 0;  // block index + 1
  std::uint32_t last = 0;   // block index + 1
  std::uint8_t used = 0;    // ids in the last block
};

// Every put advances the snapshot by one and adds one record, so a record's
// creation snapshot is its id plus the number of records of the other kind
// put before it (that count is what a record keeps) plus the curation
// records put before it (found in `Impl::curation`).

struct StoredNode {
  std::uint64_t signature = 0;
  double norm = 0.0;              // Euclidean norm of the embedding
  std::uint64_t embedding = 0;    // first coordinate in the sparse or the dense list
  std::uint32_t coordinates = 0;  // stored sparse coordinates, or kDense
  std::uint32_t text = 0;         // pooled
  std::uint32_t metadata = 0;     // metadata set
  std::uint32_t group = 0;
  std::uint32_t edges_before = 0;  // edges put before the node
  EdgeList out;                    // edges leaving the node
  EdgeList in;                     // edges arriving at the node
  HexCoord lattice_position;
  // Flags as bytes, 0 or 1, so that a record read from an image holds
  // no bool of another value.
  std::uint8_t has_lattice_position = 0;
  std::uint8_t primary = 0;
  std::uint8_t secondary = 0;
  std::uint8_t tertiary = 0;
  std::uint8_t extra_flag = 0;
};

struct StoredEdge {
  double confidence = 0.0;
  double weight = 0.0;
  NodeId source = 0;
  NodeId target = 0;
  std::uint32_t metadata = 0;      // metadata set
  std::uint32_t nodes_before = 0;  // nodes put before the edge
  EdgeKind kind = EdgeKind::observed;
  RelationClass relation_class = RelationClass::causal;
  std::uint8_t link_kind = 0;
  std::uint8_t link_class = 0;
  std::uint8_t layout_link = 0;  // 0 or 1, as the node's flags
};

static_assert(sizeof(StoredEdge) <= 40, "an edge should stay within 40 bytes");

// Records are appended in id order and ids grow with their creation snapshot,
// so the records visible at a snapshot are those with the first ids: the
// count of them is found by bisection over `created(id)`.
template <typename Created>
std::uint64_t visible_prefix(std::uint64_t size, std::uint64_t snapshot, Created&& created) {
  std::uint64_t low = 0;  // the first `low` records are visible
  std::uint64_t high = size;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (visible_at(created(middle + 1), snapshot)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// A retraction or a catalog, as the store keeps it.
struct StoredCuration {
  std::uint64_t puts_before = 0;  // nodes and edges put before it
  CurationRecord::Kind kind = CurationRecord::Kind::retraction;
  std::size_t first_edge = 0;  // a retraction's edges in `Impl::retracted_edges`
  std::size_t edge_count = 0;
  Metadata metadata;
  std::string text;
};

// What makes two edges the same statement: every stored field but the
// count of nodes before it, folded into two words and mixed.
std::uint64_t edge_identity(const StoredEdge& edge) {
  const std::uint64_t ends = (std::uint64_t{edge.source} << 32) | edge.target;
  const std::uint64_t small =
      std::uint64_t{edge.metadata} | (std::uint64_t{static_cast<std::uint8_t>(edge.kind)} << 32) |
      (std::uint64_t{static_cast<std::uint8_t>(edge.relation_class)} << 40) |
      (std::uint64_t{edge.link_kind} << 48) | (std::uint64_t{edge.link_class} << 56);
  const std::uint64_t numbers = std::bit_cast<std::uint64_t>(edge.confidence) ^
                                std::rotl(std::bit_cast<std::uint64_t>(edge.weight), 32) ^
                                (edge.layout_link != 0 ? 1U : 0U);
  return mix(ends ^ mix(small ^ numbers));
}

bool same_statement(const StoredEdge& a, const StoredEdge& b) {
  return a.source == b.source && a.target == b.target && a.metadata == b.metadata &&
         std::bit_cast<std::uint64_t>(a.confidence) == std::bit_cast<std::uint64_t>(b.confidence) &&
         std::bit_cast<std::uint64_t>(a.weight) == std::bit_cast<std::uint64_t>(b.weight) &&
         a.kind == b.kind && a.relation_class == b.relation_class && a.link_kind == b.link_kind &&
         a.link_class == b.link_class && a.layout_link == b.layout_link;
}

}  // namespace

struct TessarinDB::Impl {
  explicit Impl(std::uint32_t width) : dimension(width), postings(width) {}

  const std::uint32_t dimension;
  mutable std::shared_mutex mutex;
  // The image the arrays below begin with, when the store was opened from
  // one; they hold pointers into it, so it outlives them.
  std::unique_ptr<MappedImage> mapped;
  std::uint64_t snapshot = 0;
  Column<StoredNode, Blocks<StoredNode>> nodes;  // index id - 1
  Column<StoredEdge, Blocks<StoredEdge>> edges;  // index id - 1
  Column<LinkBlock, Blocks<LinkBlock>> links;    // the blocks of every node's edge lists
  StringPool strings;
  MetadataSets metadata_sets;
  MetadataIndex metadata_index;
  Column<Coordinate> sparse;        // sparse embeddings, back to back
  Column<float> dense;              // dense embeddings, back to back
  FlatLists<Posting> postings;      // per coordinate, ascending node id
  std::vector<std::uint32_t> kept;  // put_node's scratch: coordinates to keep

  // The name index: every word of a node's "entity_key" (its normalised
  // name) to the nodes whose name has it, ascending. Exact names are found
  // through the metadata index; this one serves part names and typos, and
  // is independent of the embedding width, so a collision of hashed words
  // never decides which entity a question names.
  // The words are pooled, and word `w`'s nodes are `name_nodes[w]`.
  StringPool name_words;
  FlatLists<NodeId> name_nodes;
  // Per metadata set: the pooled "relation_id" value it holds, or kNoString.
  Column<std::uint32_t> set_relation;
  // Per pooled relation name: the first edge that carries it.
  std::unordered_map<std::uint32_t, EdgeId> relation_first_edge;
  std::optional<std::uint32_t> relation_key;  // pooled "relation_id", once seen

  static constexpr std::uint32_t kNoString = 0xFFFFFFFFU;

  // Retractions and catalogs, in put order, and the edges of every
  // retraction back to back. Few in any store: a search over them is cheap.
  std::vector<StoredCuration> curation;
  std::vector<EdgeId> retracted_edges;
  // Edge -> the snapshot of its first retraction.
  std::unordered_map<EdgeId, std::uint64_t> retracted;
  // Edges by `edge_identity`, once duplicates are refused for the first time.
  std::optional<IdTable> identities;
  bool refuse_duplicates = false;

  // The curation records put before the node or edge that `puts_before`
  // nodes and edges preceded: a record put after p of them came before the
  // (p + 1)-th.
  [[nodiscard]] std::uint64_t curation_before(std::uint64_t puts_before) const {
    if (curation.empty()) {
      return 0;
    }
    const auto after = std::upper_bound(
        curation.begin(), curation.end(), puts_before,
        [](std::uint64_t puts, const StoredCuration& record) { return puts < record.puts_before; });
    return static_cast<std::uint64_t>(after - curation.begin());
  }
  [[nodiscard]] std::uint64_t curation_snapshot(std::size_t index) const {
    return curation[index].puts_before + index + 1;
  }

  // Extends `set_relation` over every metadata set interned so far.
  void index_set_relations() {
    if (!relation_key) {
      relation_key = strings.find("relation_id");
    }
    while (set_relation.size() < metadata_sets.size()) {
      std::uint32_t relation = kNoString;
      if (relation_key) {
        metadata_sets.visit(static_cast<std::uint32_t>(set_relation.size()), [&](Entry entry) {
          if (entry.key == *relation_key) {
            relation = entry.value;
          }
        });
      }
      set_relation.push_back(relation);
    }
  }

  [[nodiscard]] std::uint64_t node_created(NodeId id) const {
    const std::uint64_t puts = std::uint64_t{id} + nodes[id - 1].edges_before;
    return puts + curation_before(puts - 1);
  }
  [[nodiscard]] std::uint64_t edge_created(EdgeId id) const {
    const std::uint64_t puts = std::uint64_t{id} + edges[id - 1].nodes_before;
    return puts + curation_before(puts - 1);
  }
  // The edge `id`'s retraction snapshot, when it is at or before `at`.
  [[nodiscard]] std::optional<std::uint64_t> retraction(EdgeId id, std::uint64_t at) const {
    if (retracted.empty()) {
      return std::nullopt;
    }
    const auto found = retracted.find(id);
    if (found == retracted.end() || found->second > at) {
      return std::nullopt;
    }
    return found->second;
  }
  // The stored edge equal to `edge` in every field that is not retracted
  // now; when there is none, `edge` is indexed as edge `id` in the same walk.
  [[nodiscard]] std::optional<EdgeId> live_duplicate_or_index(const StoredEdge& edge, EdgeId id) {
    const auto found = identities->find_or_insert(
        edge_identity(edge),
        [&](std::uint32_t index) {
          return same_statement(edges[index], edge) &&
                 !retraction(static_cast<EdgeId>(index + 1), snapshot);
        },
        id - 1);
    if (!found) {
      return std::nullopt;
    }
    return static_cast<EdgeId>(*found + 1);
  }
  [[nodiscard]] std::uint64_t visible_node_count(std::uint64_t at) const {
    // Every record is visible at the store's own snapshot.
    if (at >= snapshot) {
      return nodes.size();
    }
    return visible_prefix(nodes.size(), at,
                          [&](std::uint64_t id) { return node_created(static_cast<NodeId>(id)); });
  }
  [[nodiscard]] std::uint64_t visible_edge_count(std::uint64_t at) const {
    if (at >= snapshot) {
      return edges.size();
    }
    return visible_prefix(edges.size(), at,
                          [&](std::uint64_t id) { return edge_created(static_cast<EdgeId>(id)); });
  }

  // Room for `more_strings` more pooled strings and one more metadata set.
  [[nodiscard]] bool has_room_for(std::size_t more_strings) const {
    return more_strings <= StringPool::kMaxStrings - strings.size() &&
           metadata_sets.size() < MetadataSets::kMaxSets;
  }

  // Edge `id` as it reads at `at`: from its retraction on, it says so.
  [[nodiscard]] Edge edge(EdgeId id, std::uint64_t at) const {
    Edge read = stored_edge(id);
    if (const std::optional<std::uint64_t> retracted_from = retraction(id, at)) {
      read.metadata["evidence_state"] = "retracted";
      read.metadata["retracted_at"] = std::to_string(*retracted_from);
    }
    return read;
  }

  [[nodiscard]] Edge stored_edge(EdgeId id) const {
    const StoredEdge& stored = edges[id - 1];
    return Edge{.id = id,
                .source = stored.source,
                .target = stored.target,
                .kind = stored.kind,
                .relation_class = stored.relation_class,
                .confidence = stored.confidence,
                .metadata = metadata_sets.materialise(stored.metadata, strings),
                .link_kind = stored.link_kind,
                .link_class = stored.link_class,
                .layout_link = stored.layout_link != 0,
                .weight = stored.weight,
                .store_tail = {.created_snapshot = edge_created(id)}};
  }

  [[nodiscard]] Node node(NodeId id) const {
    const StoredNode& stored = nodes[id - 1];
    std::vector<float> embedding(dimension, 0.0F);
    if (stored.coordinates == kDense) {
      std::copy_n(dense.span(static_cast<std::size_t>(stored.embedding), dimension), dimension,
                  embedding.begin());
    } else {
      for (std::uint32_t i = 0; i < stored.coordinates; ++i) {
        const Coordinate& coordinate = sparse[static_cast<std::size_t>(stored.embedding) + i];
        if (coordinate.index >= dimension) {
          host_internal::image_damaged(mapped.get(), &coordinate,
                                       "a coordinate past the store's dimension");
        }
        embedding[coordinate.index] = coordinate.value;
      }
    }
    std::optional<HexCoord> lattice_position;
    if (stored.has_lattice_position != 0) {
      lattice_position = stored.lattice_position;
    }
    return Node{.id = id,
                .text = std::string(strings.view(stored.text)),
                .embedding = std::move(embedding),
                .signature = stored.signature,
                .group = stored.group,
                .primary = stored.primary != 0,
                .secondary = stored.secondary != 0,
                .tertiary = stored.tertiary != 0,
                .metadata = metadata_sets.materialise(stored.metadata, strings),
                .lattice_position = lattice_position,
                .extra_flag = stored.extra_flag != 0,
                .store_tail = {.created_snapshot = node_created(id)}};
  }

  // Walks the edges arriving at (`incoming`) or leaving `node` that are
  // visible at `at`, in creation order, until `visit(id, stored)` returns
  // false. Edge ids grow with their creation snapshot, so the first
  // invisible edge ends the list. Returns the number of edges walked.
  template <typename Visit>
  std::uint64_t walk(NodeId node, bool incoming, std::uint64_t at, Visit&& visit) const {
    if (node == 0 || node > nodes.size()) {
      return 0;
    }
    const EdgeList& list = incoming ? nodes[node - 1].in : nodes[node - 1].out;
    std::uint64_t walked = 0;
    for (std::uint32_t block = list.first; block != 0;) {
      const LinkBlock& read = links[block - 1];
      for (const EdgeId id : read.ids) {
        if (id == 0 || !visible_at(edge_created(id), at)) {
          return walked;
        }
        ++walked;
        if (!visit(id, edges[id - 1])) {
          return walked;
        }
      }
      // A chain only ever links to a block added after it, so a walk ends.
      if (read.next != 0 && read.next <= block) {
        host_internal::image_damaged(mapped.get(), &read, "an edge list that links backwards");
      }
      block = read.next;
    }
    return walked;
  }

  // Appends edge `id` to `list`.
  void link(EdgeList* list, EdgeId id) {
    if (list->last != 0 && list->used < LinkBlock::kIds) {
      links[list->last - 1].ids[list->used++] = id;
      return;
    }
    LinkBlock block;
    block.ids[0] = id;
    links.push_back(block);
    const auto added = static_cast<std::uint32_t>(links.size());
    if (list->last == 0) {
      list->first = added;
    } else {
      links[list->last - 1].next = added;
    }
    list->last = added;
    list->used = 1;
  }

  // --- Images ---------------------------------------------------------------
  // The arrays in a fixed order. What is derived from a few records (the
  // retracted edges' map) is derived again when an image is read; the duplicate index is
  // left out, and built again when a writer asks for it.

  struct RelationFirst {
    std::uint32_t relation = 0;
    EdgeId edge = 0;
  };

  void save(ImageWriter* image) const {
    image->number(snapshot);
    image->number(relation_key ? *relation_key : kNoString);
    nodes.save(image);
    edges.save(image);
    links.save(image);
    strings.save(image);
    metadata_sets.save(image);
    metadata_index.save(image);
    sparse.save(image);
    dense.save(image);
    postings.save(image);
    name_words.save(image);
    name_nodes.save(image);
    set_relation.save(image);
    std::vector<RelationFirst> firsts;
    firsts.reserve(relation_first_edge.size());
    for (const auto& [relation, first] : relation_first_edge) {
      firsts.push_back({relation, first});
    }
    image->array(firsts);
    image->number(curation.size());
    for (const StoredCuration& record : curation) {
      image->number(record.puts_before);
      image->number(static_cast<std::uint64_t>(record.kind));
      image->number(record.first_edge);
      image->number(record.edge_count);
      image->number(record.metadata.size());
      for (const auto& [key, value] : record.metadata) {
        image->bytes(key);
        image->bytes(value);
      }
      image->bytes(record.text);
    }
    image->array(retracted_edges);
  }

  // Makes this empty store read the image where it lies; false when its
  // arrays are not where and as many as they should be. The few records
  // kept in the store's own memory (curation, relations' first edges) are
  // copied and checked whole; the arrays' elements are checked when read,
  // or all of them here when `whole` (a check that reads everything).
  [[nodiscard]] bool attach(ImageReader* image, bool whole) {
    std::uint64_t relation = 0;
    if (!image->number(&snapshot) || !image->number(&relation) || !nodes.attach(image) ||
        !edges.attach(image) || !links.attach(image) || !strings.attach(image) ||
        !metadata_sets.attach(image) || !metadata_index.attach(image) || !sparse.attach(image) ||
        !dense.attach(image) || !postings.attach(image) || !name_words.attach(image) ||
        !name_nodes.attach(image) || !set_relation.attach(image)) {
      return false;
    }
    if (relation != kNoString) {
      if (relation >= strings.size()) {
        return false;
      }
      relation_key = static_cast<std::uint32_t>(relation);
    }
    std::vector<RelationFirst> firsts;
    if (!image->array(&firsts)) {
      return false;
    }
    for (const RelationFirst& first : firsts) {
      if (first.relation >= strings.size()) {
        return false;
      }
      relation_first_edge.emplace(first.relation, first.edge);
    }
    std::uint64_t records = 0;
    if (!image->number(&records)) {
      return false;
    }
    for (std::uint64_t index = 0; index < records; ++index) {
      StoredCuration record;
      std::uint64_t kind = 0;
      std::uint64_t first_edge = 0;
      std::uint64_t edge_count = 0;
      std::uint64_t entries = 0;
      if (!image->number(&record.puts_before) || !image->number(&kind) ||
          !image->number(&first_edge) || !image->number(&edge_count) || !image->number(&entries) ||
          kind > 1) {
        return false;
      }
      record.kind = static_cast<CurationRecord::Kind>(kind);
      record.first_edge = static_cast<std::size_t>(first_edge);
      record.edge_count = static_cast<std::size_t>(edge_count);
      for (std::uint64_t entry = 0; entry < entries; ++entry) {
        std::string key;
        std::string value;
        if (!image->bytes(&key) || !image->bytes(&value)) {
          return false;
        }
        record.metadata.insert_or_assign(std::move(key), std::move(value));
      }
      if (!image->bytes(&record.text)) {
        return false;
      }
      curation.push_back(std::move(record));
    }
    if (!image->array(&retracted_edges) || !image->done()) {
      return false;
    }
    if (!counts_agree() || (whole && !holds_together())) {
      return false;
    }
    for (std::size_t index = 0; index < curation.size(); ++index) {
      const StoredCuration& record = curation[index];
      for (std::size_t i = 0; i < record.edge_count; ++i) {
        retracted.try_emplace(retracted_edges[record.first_edge + i], curation_snapshot(index));
      }
    }
    return true;
  }

  // Whether the arrays' counts agree with each other and the snapshot, and
  // the records kept in memory point inside them: what an open checks
  // before it reads anything else.
  [[nodiscard]] bool counts_agree() const {
    const std::uint64_t node_total = nodes.size();
    const std::uint64_t edge_total = edges.size();
    if (node_total > kNoString || edge_total > kNoString || links.size() > kNoString ||
        snapshot != node_total + edge_total + curation.size() || postings.size() != dimension ||
        name_nodes.size() != name_words.size() || set_relation.size() != metadata_sets.size()) {
      return false;
    }
    std::uint64_t puts_before = 0;
    for (const StoredCuration& record : curation) {
      if (record.puts_before < puts_before || record.puts_before > node_total + edge_total ||
          record.first_edge > retracted_edges.size() ||
          retracted_edges.size() - record.first_edge < record.edge_count) {
        return false;
      }
      puts_before = record.puts_before;
    }
    return std::all_of(retracted_edges.begin(), retracted_edges.end(),
                       [&](EdgeId id) { return id != 0 && id <= edge_total; });
  }

  // Whether every number a read follows stays inside what it points into:
  // the check of every element of an image, before any is used.
  [[nodiscard]] bool holds_together() const {
    const std::uint64_t node_total = nodes.size();
    const std::uint64_t edge_total = edges.size();
    if (!strings.holds() || !name_words.holds() || !metadata_sets.holds(strings.size()) ||
        !metadata_index.holds([&](NodeId id) { return id != 0 && id <= node_total; })) {
      return false;
    }
    const auto list_fits = [&](const EdgeList& list) {
      return list.first <= links.size() && list.last <= links.size() &&
             list.used <= LinkBlock::kIds && (list.first == 0) == (list.last == 0);
    };
    for (std::size_t index = 0; index < node_total; ++index) {
      const StoredNode& stored = nodes[index];
      const bool embedding_fits =
          stored.coordinates == kDense
              ? stored.embedding <= dense.size() && dense.size() - stored.embedding >= dimension
              : stored.embedding <= sparse.size() &&
                    sparse.size() - stored.embedding >= stored.coordinates;
      if (!embedding_fits || stored.text >= strings.size() ||
          stored.metadata >= metadata_sets.size() || stored.edges_before > edge_total ||
          !list_fits(stored.out) || !list_fits(stored.in)) {
        return false;
      }
    }
    for (std::size_t index = 0; index < edge_total; ++index) {
      const StoredEdge& stored = edges[index];
      if (stored.source == 0 || stored.source > node_total || stored.target == 0 ||
          stored.target > node_total || stored.metadata >= metadata_sets.size() ||
          stored.nodes_before > node_total) {
        return false;
      }
    }
    // A chain only ever links to a block added after it, so a walk ends.
    for (std::size_t index = 0; index < links.size(); ++index) {
      const LinkBlock& block = links[index];
      if ((block.next != 0 && (block.next <= index + 1 || block.next > links.size())) ||
          std::any_of(block.ids.begin(), block.ids.end(),
                      [&](EdgeId id) { return id > edge_total; })) {
        return false;
      }
    }
    for (std::size_t i = 0; i < sparse.size(); ++i) {
      if (sparse[i].index >= dimension) {
        return false;
      }
    }
    const auto names_node = [&](NodeId id) { return id != 0 && id <= node_total; };
    if (!postings.holds([&](const Posting& posting) { return names_node(posting.node); }) ||
        !name_nodes.holds(names_node)) {
      return false;
    }
    for (std::size_t i = 0; i < set_relation.size(); ++i) {
      if (set_relation[i] != kNoString && set_relation[i] >= strings.size()) {
        return false;
      }
    }
    return true;
  }

  // The metadata set of `edge`, checked: an image's edge might name none.
  [[nodiscard]] std::uint32_t set_of(const StoredEdge& edge) const {
    if (edge.metadata >= metadata_sets.size()) {
      host_internal::image_damaged(mapped.get(), &edge, "an edge names no metadata set");
    }
    return edge.metadata;
  }

  [[nodiscard]] std::vector<Edge> visible_edges(NodeId node, bool incoming,
                                                std::uint64_t at) const {
    std::vector<Edge> result;
    walk(node, incoming, at, [&](EdgeId id, const StoredEdge&) {
      result.push_back(edge(id, at));
      return true;
    });
    return result;
  }
};

TessarinDB::TessarinDB(std::uint32_t dimension) : impl_(std::make_unique<Impl>(dimension)) {}

TessarinDB::TessarinDB(std::unique_ptr<Backend> backend)
    : impl_(std::make_unique<Impl>(0)), backend_(std::move(backend)) {}

TessarinDB::~TessarinDB() = default;

std::uint64_t TessarinDB::image_layout() {
  // The sizes of what is copied as it is, and the hash that places strings
  // in the tables: a build that differs in either reads an image wrongly.
  std::uint64_t layout = host_internal::text_hash("tessarin image layout, flat arrays");
  for (const std::size_t size :
       {sizeof(StoredNode), sizeof(StoredEdge), sizeof(LinkBlock), sizeof(Posting),
        sizeof(Coordinate), sizeof(Entry), sizeof(std::size_t), alignof(StoredNode),
        alignof(StoredEdge), std::size_t{std::endian::native == std::endian::little}}) {
    layout = mix(layout ^ size);
  }
  return layout;
}

void TessarinDB::write_image(std::string* out) const {
  if (backend_) {
    return;
  }
  std::shared_lock lock(impl_->mutex);
  ImageWriter image(out);
  image.number(impl_->dimension);
  impl_->save(&image);
}

Status TessarinDB::read_image(std::string_view image) {
  if (backend_) {
    return backend_->read_image(image);
  }
  std::unique_lock lock(impl_->mutex);
  if (impl_->snapshot != 0) {
    return Status::invalid_argument("read_image: the store is not empty");
  }
  // Copied to memory of the store's own, eight-aligned as an image's
  // arrays are, and checked whole before it is used.
  const std::size_t words = (image.size() + 7) / 8;
  auto* copy = new std::uint64_t[words == 0 ? 1 : words]();
  if (!image.empty()) {
    std::memcpy(copy, image.data(), image.size());
  }
  auto held = std::make_unique<MappedImage>("", 0, reinterpret_cast<char*>(copy), image.size(),
                                            MappedImage::Sums{}, [copy] { delete[] copy; });
  lock.unlock();
  const Status status = map_image(std::move(held), true);
  if (!status.is_ok()) {
    return Status::invalid_argument(status.message.find("of another dimension") != std::string::npos
                                        ? "read_image: the image is of another dimension"
                                        : "read_image: the image does not hold together");
  }
  return status;
}

Status TessarinDB::map_image(std::unique_ptr<MappedImage> image, bool check_whole) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->snapshot != 0) {
    return Status::invalid_argument("map_image: the store is not empty");
  }
  const std::string start = "byte " + std::to_string(image->offset()) + ": ";
  std::uint64_t damaged = 0;
  if (check_whole && !image->check_all(&damaged)) {
    return Status::invalid_argument("byte " + std::to_string(damaged) +
                                    ": checksum mismatch in the image");
  }
  ImageReader reader(*image);
  std::uint64_t width = 0;
  auto loaded = std::make_unique<Impl>(impl_->dimension);
  bool attached = reader.number(&width) && width == impl_->dimension;
  if (!attached && !reader.damaged()) {
    return Status::invalid_argument(start + "the image is of another dimension");
  }
  attached = attached && loaded->attach(&reader, check_whole);
  if (reader.damaged()) {
    return Status::invalid_argument("byte " + std::to_string(*reader.damaged()) +
                                    ": checksum mismatch in the image");
  }
  if (!attached) {
    return Status::invalid_argument(start + "the image does not hold together");
  }
  loaded->mapped = std::move(image);
  // The new state is swapped in whole; the mutex stays this store's.
  lock.unlock();
  impl_ = std::move(loaded);
  return Status::ok();
}

std::uint64_t TessarinDB::snapshot() const {
  if (backend_) {
    return backend_->snapshot();
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->snapshot;
}

std::vector<Edge> TessarinDB::outgoing_edges(NodeId node, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->edges(node, false, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->visible_edges(node, false, snapshot);
}

std::vector<Edge> TessarinDB::incoming_edges(NodeId node, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->edges(node, true, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->visible_edges(node, true, snapshot);
}

std::uint64_t TessarinDB::node_count(std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->node_count(snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->visible_node_count(snapshot);
}

std::uint64_t TessarinDB::edge_count(std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->edge_count(snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->visible_edge_count(snapshot);
}

std::vector<NodeId> TessarinDB::nearest_nodes(const std::vector<float>& query, std::uint64_t limit,
                                              std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->nearest_nodes(query, limit, snapshot);
  }
  if (query.size() != impl_->dimension || limit == 0) {
    return {};
  }
  const std::optional<double> query_norm = host_internal::query_norm_of(query);
  if (!query_norm) {
    return {};
  }

  std::shared_lock lock(impl_->mutex);
  const std::uint64_t visible = impl_->visible_node_count(snapshot);
  std::vector<host_internal::CosineTerm> contributions;
  for (std::size_t coordinate = 0; coordinate < query.size(); ++coordinate) {
    const double weight = query[coordinate];
    if (weight == 0.0) {
      continue;
    }
    const ListRef<Posting> list = impl_->postings[coordinate];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Posting posting = list[i];
      if (posting.node > visible) {
        break;
      }
      contributions.push_back({posting.node, static_cast<std::uint32_t>(coordinate),
                               weight * static_cast<double>(posting.value)});
    }
  }
  return host_internal::rank_by_cosine(std::move(contributions), *query_norm, limit,
                                       [&](NodeId node) { return impl_->nodes[node - 1].norm; });
}

std::optional<Edge> TessarinDB::get_edge(EdgeId edge, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->get_edge(edge, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  if (edge == 0 || edge > impl_->edges.size() || !visible_at(impl_->edge_created(edge), snapshot)) {
    return std::nullopt;
  }
  return impl_->edge(edge, snapshot);
}

std::optional<Node> TessarinDB::get_node(NodeId node, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->get_node(node, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->nodes.size() || !visible_at(impl_->node_created(node), snapshot)) {
    return std::nullopt;
  }
  return impl_->node(node);
}

std::uint32_t TessarinDB::dimension() const {
  if (backend_) {
    return backend_->dimension();
  }
  return impl_->dimension;
}

std::vector<NodeId> TessarinDB::metadata_search(const std::string& key, const std::string& value,
                                                std::uint64_t limit) const {
  if (backend_) {
    return backend_->metadata_search(key, value, limit);
  }
  std::shared_lock lock(impl_->mutex);
  // A string the pool has never seen is held by no node.
  const auto key_id = impl_->strings.find(key);
  const auto value_id = key_id ? impl_->strings.find(value) : std::nullopt;
  if (!value_id) {
    return {};
  }
  return impl_->metadata_index.nodes(Entry{*key_id, *value_id}, limit);
}

Status TessarinDB::put_node(const NodeInput& input, NodeId* out) {
  if (backend_) {
    return backend_->put_node(input, out);
  }
  if (out == nullptr) {
    return Status::invalid_argument("put_node: null output pointer");
  }
  if (input.embedding.size() != impl_->dimension) {
    return Status::invalid_argument(
        "put_node: embedding has " + std::to_string(input.embedding.size()) +
        " values but the store's dimension is " + std::to_string(impl_->dimension));
  }
  std::unique_lock lock(impl_->mutex);
  Impl& s = *impl_;
  if (s.nodes.size() >= std::numeric_limits<NodeId>::max()) {
    return Status::io_error("put_node: node id space exhausted");
  }
  if (!s.has_room_for(1 + 2 * input.metadata.size())) {
    return Status::io_error("put_node: string space exhausted");
  }
  // A name has fewer words than bytes.
  if (const auto name = input.metadata.find("entity_key");
      name != input.metadata.end() &&
      name->second.size() > StringPool::kMaxStrings - s.name_words.size()) {
    return Status::io_error("put_node: string space exhausted");
  }
  const NodeId id = static_cast<NodeId>(s.nodes.size() + 1);
  StoredNode node{.signature = input.signature,
                  .text = s.strings.intern(input.text),
                  .metadata = s.metadata_sets.intern(input.metadata, &s.strings),
                  .group = input.group,
                  .edges_before = static_cast<std::uint32_t>(s.edges.size()),
                  .has_lattice_position = flag(input.lattice_position.has_value()),
                  .primary = flag(input.primary),
                  .secondary = flag(input.secondary),
                  .tertiary = flag(input.tertiary),
                  .extra_flag = flag(input.extra_flag)};
  if (input.lattice_position) {
    node.lattice_position = *input.lattice_position;
  }
  // One pass finds the coordinates to keep; everything after reads only
  // those. Squares of +0.0 add nothing, so the norm summed over the kept
  // coordinates, in ascending order, is the norm of the whole embedding.
  host_internal::stored_coordinates(input.embedding, &s.kept);
  double norm = 0.0;
  for (const std::uint32_t index : s.kept) {
    const auto value = static_cast<double>(input.embedding[index]);
    norm += value * value;
  }
  node.norm = std::sqrt(norm);
  if (s.kept.size() * 2 > s.dimension) {
    node.embedding = s.dense.size();
    node.coordinates = kDense;
    s.dense.append(input.embedding.data(), input.embedding.size());
  } else {
    node.embedding = s.sparse.size();
    node.coordinates = static_cast<std::uint32_t>(s.kept.size());
    for (const std::uint32_t index : s.kept) {
      s.sparse.push_back({index, input.embedding[index]});
    }
  }
  for (const std::uint32_t index : s.kept) {
    const float value = input.embedding[index];
    if (value != 0.0F && std::isfinite(value)) {
      s.postings.push_back(index, {id, value});
    }
  }
  s.metadata_sets.visit(node.metadata, [&](Entry entry) { s.metadata_index.add(entry, id); });
  s.index_set_relations();
  if (const auto name = input.metadata.find("entity_key"); name != input.metadata.end()) {
    std::string_view rest = name->second;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) {
        const std::size_t known = s.name_words.size();
        const std::uint32_t number = s.name_words.intern(word);
        if (number == known) {
          s.name_nodes.add_list();
        }
        const ListRef<NodeId> nodes = s.name_nodes[number];
        // A name that repeats a word lists its node once.
        if (nodes.empty() || nodes[nodes.size() - 1] != id) {
          s.name_nodes.push_back(number, id);
        }
      }
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  s.nodes.push_back(node);
  ++s.snapshot;
  *out = id;
  return Status::ok();
}

Status TessarinDB::put_edge(const EdgeInput& input, EdgeId* out) {
  if (backend_) {
    return backend_->put_edge(input, out);
  }
  if (out == nullptr) {
    return Status::invalid_argument("put_edge: null output pointer");
  }
  std::unique_lock lock(impl_->mutex);
  Impl& s = *impl_;
  const auto exists = [&](NodeId id) { return id != 0 && id <= s.nodes.size(); };
  if (!exists(input.source)) {
    return Status::invalid_argument("put_edge: source node " + std::to_string(input.source) +
                                    " does not exist");
  }
  if (!exists(input.target)) {
    return Status::invalid_argument("put_edge: target node " + std::to_string(input.target) +
                                    " does not exist");
  }
  // Each edge may open a block in both of its lists.
  if (s.edges.size() >= std::numeric_limits<EdgeId>::max() ||
      s.links.size() > std::numeric_limits<std::uint32_t>::max() - 2) {
    return Status::io_error("put_edge: edge id space exhausted");
  }
  if (!s.has_room_for(2 * input.metadata.size())) {
    return Status::io_error("put_edge: string space exhausted");
  }
  const EdgeId id = static_cast<EdgeId>(s.edges.size() + 1);
  const StoredEdge stored{.confidence = input.confidence,
                          .weight = input.weight,
                          .source = input.source,
                          .target = input.target,
                          .metadata = s.metadata_sets.intern(input.metadata, &s.strings),
                          .nodes_before = static_cast<std::uint32_t>(s.nodes.size()),
                          .kind = input.kind,
                          .relation_class = input.relation_class,
                          .link_kind = input.link_kind,
                          .link_class = input.link_class,
                          .layout_link = flag(input.layout_link)};
  if (s.refuse_duplicates) {
    if (const std::optional<EdgeId> stored_before = s.live_duplicate_or_index(stored, id)) {
      *out = *stored_before;
      return Status::already_exists("put_edge: the same edge is stored as edge " +
                                    std::to_string(*stored_before));
    }
  } else if (s.identities) {
    s.identities->insert(edge_identity(stored), id - 1);
  }
  s.edges.push_back(stored);
  s.link(&s.nodes[input.source - 1].out, id);
  s.link(&s.nodes[input.target - 1].in, id);
  s.index_set_relations();
  if (const std::uint32_t relation = s.set_relation[s.edges[id - 1].metadata];
      relation != Impl::kNoString) {
    s.relation_first_edge.try_emplace(relation, id);
  }
  ++s.snapshot;
  *out = id;
  return Status::ok();
}

std::uint64_t TessarinDB::visit_edges(NodeId node, bool incoming, RelationClass relation_class,
                                      std::uint64_t snapshot,
                                      const std::function<bool(const Edge&)>& visit) const {
  if (backend_) {
    return backend_->visit_edges(node, incoming, relation_class, snapshot, visit);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->walk(node, incoming, snapshot, [&](EdgeId id, const StoredEdge& edge) {
    return edge.relation_class != relation_class || visit(impl_->edge(id, snapshot));
  });
}

std::uint64_t TessarinDB::visit_relation(NodeId node, bool incoming, const std::string& relation,
                                         std::uint64_t snapshot,
                                         const std::function<bool(const Edge&)>& visit) const {
  if (backend_) {
    return backend_->visit_relation(node, incoming, relation, snapshot, visit);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  const std::optional<std::uint32_t> wanted = s.strings.find(relation);
  if (!wanted) {
    return 0;
  }
  return s.walk(node, incoming, snapshot, [&](EdgeId id, const StoredEdge& edge) {
    return s.set_relation[edge.metadata] != *wanted || visit(s.edge(id, snapshot));
  });
}

std::vector<NodeId> TessarinDB::nodes_named(const std::string& key, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->nodes_named(key, snapshot);
  }
  std::vector<NodeId> nodes = metadata_search("entity_key", key, kNameLimit);
  std::shared_lock lock(impl_->mutex);
  const std::uint64_t visible = impl_->visible_node_count(snapshot);
  std::erase_if(nodes, [&](NodeId id) { return id > visible; });
  return nodes;
}

std::vector<NodeId> TessarinDB::nodes_with_word(const std::string& word, std::uint64_t limit,
                                                std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->nodes_with_word(word, limit, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const auto found = impl_->name_words.find(word);
  if (!found) {
    return {};
  }
  const std::uint64_t visible = impl_->visible_node_count(snapshot);
  std::vector<NodeId> nodes;
  const ListRef<NodeId> named = impl_->name_nodes[*found];
  for (std::size_t i = 0; i < named.size(); ++i) {
    const NodeId id = named[i];
    if (id > visible || nodes.size() >= limit) {
      break;
    }
    nodes.push_back(id);
  }
  return nodes;
}

std::uint64_t TessarinDB::nodes_with_word_count(const std::string& word,
                                                std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->nodes_with_word_count(word, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const auto found = impl_->name_words.find(word);
  if (!found) {
    return 0;
  }
  const std::uint64_t visible = impl_->visible_node_count(snapshot);
  // The first node past `visible`, by bisection: only its pages are read.
  const ListRef<NodeId> nodes = impl_->name_nodes[*found];
  std::size_t low = 0;
  std::size_t high = nodes.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (nodes[middle] <= visible) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::vector<std::string> TessarinDB::name_words_near(const std::string& word,
                                                     std::uint32_t max_distance,
                                                     std::uint64_t limit,
                                                     std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->name_words_near(word, max_distance, limit, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const std::uint64_t visible = impl_->visible_node_count(snapshot);
  const auto stored = [&](std::uint32_t number) {
    const ListRef<NodeId> nodes = impl_->name_nodes[number];
    return !nodes.empty() && nodes[0] <= visible;
  };
  if (max_distance <= 1) {
    // A lookup for each word one edit away, a few thousand, in place of a
    // pass over every name word: a store of millions of names finds what a
    // typo meant at once, and the words are the same.
    std::set<std::string> found;
    if (max_distance == 1) {
      host_internal::visit_one_edit_away(word, [&](std::string_view candidate) {
        if (const auto number = impl_->name_words.find(candidate); number && stored(*number)) {
          found.emplace(candidate);
        }
      });
    }
    std::vector<std::string> words;
    for (auto it = found.begin(); it != found.end() && words.size() < limit; ++it) {
      words.push_back(*it);
    }
    return words;
  }
  host_internal::NearWords near(word, max_distance);
  for (std::uint32_t number = 0; number < impl_->name_words.size(); ++number) {
    if (stored(number)) {
      near.offer(impl_->name_words.view(number));
    }
  }
  return near.nearest(limit);
}

std::vector<std::string> TessarinDB::node_relations(NodeId node, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->node_relations(node, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  std::vector<std::uint32_t> seen;
  for (const bool incoming : {false, true}) {
    s.walk(node, incoming, snapshot, [&](EdgeId, const StoredEdge& edge) {
      const std::uint32_t relation = s.set_relation[edge.metadata];
      if (relation != Impl::kNoString &&
          std::find(seen.begin(), seen.end(), relation) == seen.end()) {
        seen.push_back(relation);
      }
      return true;
    });
  }
  std::vector<std::string> names;
  names.reserve(seen.size());
  for (const std::uint32_t relation : seen) {
    names.emplace_back(s.strings.view(relation));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TessarinDB::relation_names(std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->relation_names(snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const std::uint64_t visible = impl_->visible_edge_count(snapshot);
  std::vector<std::string> names;
  for (const auto& [relation, first] : impl_->relation_first_edge) {
    if (first <= visible) {
      names.emplace_back(impl_->strings.view(relation));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TessarinDB::refuse_duplicate_edges(bool refuse) {
  if (backend_) {
    backend_->refuse_duplicate_edges(refuse);
    return;
  }
  std::unique_lock lock(impl_->mutex);
  Impl& s = *impl_;
  if (refuse && !s.identities) {
    s.identities.emplace();
    for (std::size_t index = 0; index < s.edges.size(); ++index) {
      s.identities->insert(edge_identity(s.edges[index]), static_cast<std::uint32_t>(index));
    }
  }
  s.refuse_duplicates = refuse;
}

Status TessarinDB::retract_edges(const std::vector<EdgeId>& edges, const Metadata& metadata) {
  if (backend_) {
    return backend_->retract_edges(edges, metadata);
  }
  if (edges.empty()) {
    return Status::invalid_argument("retract_edges: no edge to retract");
  }
  std::unique_lock lock(impl_->mutex);
  Impl& s = *impl_;
  for (const EdgeId edge : edges) {
    if (edge == 0 || edge > s.edges.size()) {
      return Status::invalid_argument("retract_edges: edge " + std::to_string(edge) +
                                      " does not exist");
    }
  }
  std::vector<EdgeId> sorted = edges;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::uint64_t at = s.snapshot + 1;
  s.curation.push_back(StoredCuration{.puts_before = s.nodes.size() + s.edges.size(),
                                      .kind = CurationRecord::Kind::retraction,
                                      .first_edge = s.retracted_edges.size(),
                                      .edge_count = sorted.size(),
                                      .metadata = metadata});
  s.retracted_edges.insert(s.retracted_edges.end(), sorted.begin(), sorted.end());
  for (const EdgeId edge : sorted) {
    s.retracted.try_emplace(edge, at);
  }
  s.snapshot = at;
  return Status::ok();
}

std::optional<std::uint64_t> TessarinDB::retracted_at(EdgeId edge, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->retracted_at(edge, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  return impl_->retraction(edge, snapshot);
}

Status TessarinDB::put_catalog(const std::string& text) {
  if (backend_) {
    return backend_->put_catalog(text);
  }
  std::unique_lock lock(impl_->mutex);
  Impl& s = *impl_;
  s.curation.push_back(StoredCuration{.puts_before = s.nodes.size() + s.edges.size(),
                                      .kind = CurationRecord::Kind::catalog,
                                      .text = text});
  ++s.snapshot;
  return Status::ok();
}

std::optional<std::string> TessarinDB::catalog_text(std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->catalog_text(snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  for (std::size_t index = s.curation.size(); index-- > 0;) {
    if (s.curation[index].kind == CurationRecord::Kind::catalog &&
        s.curation_snapshot(index) <= snapshot) {
      return s.curation[index].text;
    }
  }
  return std::nullopt;
}

std::vector<CurationRecord> TessarinDB::curation_records(std::uint64_t after,
                                                         std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->curation_records(after, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  std::vector<CurationRecord> records;
  for (std::size_t index = 0; index < s.curation.size(); ++index) {
    const std::uint64_t at = s.curation_snapshot(index);
    if (at <= after || at > snapshot) {
      continue;
    }
    const StoredCuration& stored = s.curation[index];
    const auto first = s.retracted_edges.begin() + static_cast<std::ptrdiff_t>(stored.first_edge);
    records.push_back(CurationRecord{
        .kind = stored.kind,
        .snapshot = at,
        .edges = std::vector<EdgeId>(first, first + static_cast<std::ptrdiff_t>(stored.edge_count)),
        .metadata = stored.metadata,
        .text = stored.text});
  }
  return records;
}

std::map<std::string, EdgeTally> TessarinDB::edge_tally(const std::string& key,
                                                        std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->edge_tally(key, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  std::map<std::string, EdgeTally> tally;
  const std::optional<std::uint32_t> key_id = s.strings.find(key);
  if (!key_id) {
    return tally;
  }
  // Per metadata set, the pooled value it holds under `key`: each set is
  // read once, however many edges share it.
  std::vector<std::uint32_t> value_of(s.metadata_sets.size(), Impl::kNoString);
  std::vector<bool> seen(s.metadata_sets.size(), false);
  std::unordered_map<std::uint32_t, EdgeTally> by_value;
  const std::uint64_t visible = s.visible_edge_count(snapshot);
  for (std::uint64_t index = 0; index < visible; ++index) {
    const std::uint32_t set = s.set_of(s.edges[index]);
    if (!seen[set]) {
      seen[set] = true;
      s.metadata_sets.visit(set, [&](Entry entry) {
        if (entry.key == *key_id) {
          value_of[set] = entry.value;
        }
      });
    }
    if (value_of[set] == Impl::kNoString) {
      continue;
    }
    EdgeTally& counted = by_value[value_of[set]];
    ++counted.edges;
    counted.retracted += s.retraction(static_cast<EdgeId>(index + 1), snapshot) ? 1 : 0;
  }
  for (const auto& [value, counted] : by_value) {
    tally.emplace(std::string(s.strings.view(value)), counted);
  }
  return tally;
}

std::vector<EdgeId> TessarinDB::edges_with(const std::string& key, const std::string& value,
                                           std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->edges_with(key, value, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  const Impl& s = *impl_;
  const std::optional<std::uint32_t> key_id = s.strings.find(key);
  const std::optional<std::uint32_t> value_id = key_id ? s.strings.find(value) : std::nullopt;
  std::vector<EdgeId> found;
  if (!value_id) {
    return found;
  }
  const Entry wanted{*key_id, *value_id};
  // 0: not read yet, 1: holds the entry, 2: does not.
  std::vector<std::uint8_t> holds(s.metadata_sets.size(), 0);
  const std::uint64_t visible = s.visible_edge_count(snapshot);
  for (std::uint64_t index = 0; index < visible; ++index) {
    const std::uint32_t set = s.set_of(s.edges[index]);
    if (holds[set] == 0) {
      holds[set] = 2;
      s.metadata_sets.visit(set, [&](Entry entry) {
        if (entry == wanted) {
          holds[set] = 1;
        }
      });
    }
    if (holds[set] == 1) {
      found.push_back(static_cast<EdgeId>(index + 1));
    }
  }
  return found;
}

std::optional<std::string> TessarinDB::node_text(NodeId node, std::uint64_t snapshot) const {
  if (backend_) {
    return backend_->node_text(node, snapshot);
  }
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->nodes.size() || !visible_at(impl_->node_created(node), snapshot)) {
    return std::nullopt;
  }
  return std::string(impl_->strings.view(impl_->nodes[node - 1].text));
}

}  // namespace tessarin
