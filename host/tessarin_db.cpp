// The reference graph store: an in-memory graph with snapshot reads.
//
// Records are never changed or removed once put, so a snapshot is simply the
// number of puts made so far: a record created by the n-th put is visible at
// every snapshot s >= n. Reads at a snapshot the store has published therefore
// never change afterwards. Nodes and edges live in vectors indexed by id - 1;
// each node keeps its outgoing and incoming edge ids in creation order, a
// hashed index from key and value to node ids answers metadata searches without
// a scan, and an inverted index from embedding coordinate to the nodes that use
// it answers nearest-node searches by reading only the nodes that share a
// coordinate with the query. Entity embeddings are sparse bags of hashed words,
// so a posting list holds the nodes whose names share a word.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tessarin/collaborators.h"

namespace tessarin {

namespace {

bool visible_at(std::uint64_t created, std::uint64_t snapshot) {
  return created <= snapshot;
}

// One non-zero coordinate of a node's embedding.
struct Posting {
  NodeId node = 0;
  float value = 0.0F;
};

// Records are appended in id order and ids grow with their creation snapshot,
// so the records visible at a snapshot are a prefix of the vector.
template <typename Record>
std::uint64_t visible_prefix(const std::vector<Record>& records, std::uint64_t snapshot) {
  const auto end = std::partition_point(records.begin(), records.end(), [&](const Record& r) {
    return visible_at(r.store_tail.created_snapshot, snapshot);
  });
  return static_cast<std::uint64_t>(end - records.begin());
}

// Lets hashed containers keyed by std::string be searched with any string
// type, without building a std::string for the search.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using ValueIndex = std::unordered_map<std::string, std::vector<NodeId>, TextHash, std::equal_to<>>;

}  // namespace

struct TessarinDB::Impl {
  explicit Impl(std::uint32_t width) : dimension(width) {}

  const std::uint32_t dimension;
  mutable std::shared_mutex mutex;
  std::uint64_t snapshot = 0;
  std::vector<Node> nodes;                    // index id - 1
  std::vector<Edge> edges;                    // index id - 1
  std::vector<std::vector<EdgeId>> outgoing;  // per node, creation order
  std::vector<std::vector<EdgeId>> incoming;  // per node, creation order
  // key -> value -> ids of the nodes holding it, ascending. Hashed on both
  // levels, and searched through string views, so that a search copies
  // neither string and compares whole strings only on a hash match.
  std::unordered_map<std::string, ValueIndex, TextHash, std::equal_to<>> metadata_index;
  std::vector<std::vector<Posting>> postings;  // per coordinate, ascending node id
  std::vector<double> norms;                   // per node: Euclidean norm of its embedding

  // Edges of one adjacency list visible at `snapshot`. Edge ids grow with
  // their creation snapshot, so the first invisible edge ends the prefix.
  std::vector<Edge> visible_edges(const std::vector<EdgeId>& ids, std::uint64_t at) const {
    std::vector<Edge> result;
    for (EdgeId id : ids) {
      const Edge& edge = edges[id - 1];
      if (!visible_at(edge.store_tail.created_snapshot, at)) {
        break;
      }
      result.push_back(edge);
    }
    return result;
  }
};

TessarinDB::TessarinDB(std::uint32_t dimension) : impl_(std::make_unique<Impl>(dimension)) {
  impl_->postings.resize(dimension);
}

TessarinDB::~TessarinDB() = default;

std::uint64_t TessarinDB::snapshot() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->snapshot;
}

std::vector<Edge> TessarinDB::outgoing_edges(NodeId node, std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->outgoing.size()) {
    return {};
  }
  return impl_->visible_edges(impl_->outgoing[node - 1], snapshot);
}

std::vector<Edge> TessarinDB::incoming_edges(NodeId node, std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->incoming.size()) {
    return {};
  }
  return impl_->visible_edges(impl_->incoming[node - 1], snapshot);
}

std::uint64_t TessarinDB::node_count(std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  return visible_prefix(impl_->nodes, snapshot);
}

std::uint64_t TessarinDB::edge_count(std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  return visible_prefix(impl_->edges, snapshot);
}

std::vector<NodeId> TessarinDB::nearest_nodes(const std::vector<float>& query, std::uint64_t limit,
                                              std::uint64_t snapshot) const {
  if (query.size() != impl_->dimension || limit == 0) {
    return {};
  }
  double query_norm = 0.0;
  for (float value : query) {
    query_norm += static_cast<double>(value) * static_cast<double>(value);
  }
  query_norm = std::sqrt(query_norm);
  if (!(query_norm > 0.0) || !std::isfinite(query_norm)) {
    return {};
  }

  std::shared_lock lock(impl_->mutex);
  const std::uint64_t visible = visible_prefix(impl_->nodes, snapshot);
  // The query's posting lists are gathered into one flat list and sorted by
  // node, then by coordinate, so that each node's dot product is summed in
  // ascending coordinate order: the scores, and the order of the answer, are
  // the same on every run, without a hash map to grow and free.
  struct Contribution {
    NodeId node;
    std::uint32_t coordinate;
    double value;
  };
  std::vector<Contribution> contributions;
  for (std::size_t coordinate = 0; coordinate < query.size(); ++coordinate) {
    const double weight = query[coordinate];
    if (weight == 0.0) {
      continue;
    }
    for (const Posting& posting : impl_->postings[coordinate]) {
      if (posting.node > visible) {
        break;
      }
      contributions.push_back({posting.node, static_cast<std::uint32_t>(coordinate),
                               weight * static_cast<double>(posting.value)});
    }
  }
  std::sort(contributions.begin(), contributions.end(),
            [](const Contribution& a, const Contribution& b) {
              return a.node != b.node ? a.node < b.node : a.coordinate < b.coordinate;
            });

  struct Scored {
    double cosine;
    NodeId node;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < contributions.size();) {
    const NodeId node = contributions[i].node;
    double dot = 0.0;
    for (; i < contributions.size() && contributions[i].node == node; ++i) {
      dot += contributions[i].value;
    }
    const double cosine = dot / (query_norm * impl_->norms[node - 1]);
    if (cosine > 0.0) {
      scored.push_back({cosine, node});
    }
  }
  const auto better = [](const Scored& a, const Scored& b) {
    return a.cosine != b.cosine ? a.cosine > b.cosine : a.node < b.node;
  };
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), better);
  std::vector<NodeId> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back(scored[i].node);
  }
  return result;
}

std::optional<Edge> TessarinDB::get_edge(EdgeId edge, std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  if (edge == 0 || edge > impl_->edges.size()) {
    return std::nullopt;
  }
  const Edge& stored = impl_->edges[edge - 1];
  if (!visible_at(stored.store_tail.created_snapshot, snapshot)) {
    return std::nullopt;
  }
  return stored;
}

std::optional<Node> TessarinDB::get_node(NodeId node, std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->nodes.size()) {
    return std::nullopt;
  }
  const Node& stored = impl_->nodes[node - 1];
  if (!visible_at(stored.store_tail.created_snapshot, snapshot)) {
    return std::nullopt;
  }
  return stored;
}

std::uint32_t TessarinDB::dimension() const {
  return impl_->dimension;
}

std::vector<NodeId> TessarinDB::metadata_search(const std::string& key, const std::string& value,
                                                std::uint64_t limit) const {
  std::shared_lock lock(impl_->mutex);
  const auto values = impl_->metadata_index.find(key);
  if (values == impl_->metadata_index.end()) {
    return {};
  }
  const auto found = values->second.find(value);
  if (found == values->second.end()) {
    return {};
  }
  const std::vector<NodeId>& ids = found->second;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ids.size()));
  return std::vector<NodeId>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
}

Status TessarinDB::put_node(const NodeInput& input, NodeId* out) {
  if (out == nullptr) {
    return Status::invalid_argument("put_node: null output pointer");
  }
  if (input.embedding.size() != impl_->dimension) {
    return Status::invalid_argument(
        "put_node: embedding has " + std::to_string(input.embedding.size()) +
        " values but the store's dimension is " + std::to_string(impl_->dimension));
  }
  std::unique_lock lock(impl_->mutex);
  if (impl_->nodes.size() >= std::numeric_limits<NodeId>::max()) {
    return Status::io_error("put_node: node id space exhausted");
  }
  const NodeId id = static_cast<NodeId>(impl_->nodes.size() + 1);
  Node node{.id = id,
            .text = input.text,
            .embedding = input.embedding,
            .signature = input.signature,
            .group = input.group,
            .primary = input.primary,
            .secondary = input.secondary,
            .tertiary = input.tertiary,
            .metadata = input.metadata,
            .lattice_position = input.lattice_position,
            .extra_flag = input.extra_flag,
            .store_tail = {.created_snapshot = impl_->snapshot + 1}};
  double norm = 0.0;
  for (float value : node.embedding) {
    norm += static_cast<double>(value) * static_cast<double>(value);
  }
  for (const auto& [key, value] : node.metadata) {
    impl_->metadata_index[key][value].push_back(id);
  }
  for (std::size_t coordinate = 0; coordinate < node.embedding.size(); ++coordinate) {
    const float value = node.embedding[coordinate];
    if (value != 0.0F && std::isfinite(value)) {
      impl_->postings[coordinate].push_back({id, value});
    }
  }
  impl_->norms.push_back(std::sqrt(norm));
  impl_->nodes.push_back(std::move(node));
  impl_->outgoing.emplace_back();
  impl_->incoming.emplace_back();
  ++impl_->snapshot;
  *out = id;
  return Status::ok();
}

Status TessarinDB::put_edge(const EdgeInput& input, EdgeId* out) {
  if (out == nullptr) {
    return Status::invalid_argument("put_edge: null output pointer");
  }
  std::unique_lock lock(impl_->mutex);
  const auto exists = [this](NodeId id) { return id != 0 && id <= impl_->nodes.size(); };
  if (!exists(input.source)) {
    return Status::invalid_argument("put_edge: source node " + std::to_string(input.source) +
                                    " does not exist");
  }
  if (!exists(input.target)) {
    return Status::invalid_argument("put_edge: target node " + std::to_string(input.target) +
                                    " does not exist");
  }
  if (impl_->edges.size() >= std::numeric_limits<EdgeId>::max()) {
    return Status::io_error("put_edge: edge id space exhausted");
  }
  const EdgeId id = static_cast<EdgeId>(impl_->edges.size() + 1);
  impl_->edges.push_back(Edge{.id = id,
                              .source = input.source,
                              .target = input.target,
                              .kind = input.kind,
                              .relation_class = input.relation_class,
                              .confidence = input.confidence,
                              .metadata = input.metadata,
                              .link_kind = input.link_kind,
                              .link_class = input.link_class,
                              .layout_link = input.layout_link,
                              .weight = input.weight,
                              .store_tail = {.created_snapshot = impl_->snapshot + 1}});
  impl_->outgoing[input.source - 1].push_back(id);
  impl_->incoming[input.target - 1].push_back(id);
  ++impl_->snapshot;
  *out = id;
  return Status::ok();
}

std::uint64_t TessarinDB::visit_edges(NodeId node, bool incoming, std::uint64_t snapshot,
                                      const std::function<bool(const Edge&)>& visit) const {
  std::shared_lock lock(impl_->mutex);
  const auto& lists = incoming ? impl_->incoming : impl_->outgoing;
  if (node == 0 || node > lists.size()) {
    return 0;
  }
  std::uint64_t shown = 0;
  for (EdgeId id : lists[node - 1]) {
    const Edge& edge = impl_->edges[id - 1];
    if (!visible_at(edge.store_tail.created_snapshot, snapshot)) {
      break;
    }
    ++shown;
    if (!visit(edge)) {
      break;
    }
  }
  return shown;
}

std::optional<std::string> TessarinDB::node_text(NodeId node, std::uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  if (node == 0 || node > impl_->nodes.size()) {
    return std::nullopt;
  }
  const Node& stored = impl_->nodes[node - 1];
  if (!visible_at(stored.store_tail.created_snapshot, snapshot)) {
    return std::nullopt;
  }
  return stored.text;
}

}  // namespace tessarin
