// What answers the calls of a TessarinDB that is not kept in this process's
// memory: every public call of the store, one to one, with the same meaning
// (include/tessarin/collaborators.h). A TessarinDB built over a backend
// forwards each call to it and keeps nothing of its own.

#ifndef TESSARIN_HOST_STORE_BACKEND_H_
#define TESSARIN_HOST_STORE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"

namespace tessarin {

// A backend can't be copied or assigned, and its virtual destructor lets its owner delete a
// derived backend through this type.
struct TessarinDB::Backend {
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // The latest snapshot; the reads below take a snapshot argument and answer as of it, so a caller
  // that takes one value here reads the same state across several calls.
  [[nodiscard]] virtual std::uint64_t snapshot() const = 0;
  // `incoming` picks the direction of the edges read from `node`.
  [[nodiscard]] virtual std::vector<Edge> edges(NodeId node, bool incoming,
                                                std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::optional<Edge> get_edge(EdgeId edge, std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::optional<Node> get_node(NodeId node, std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::uint32_t dimension() const = 0;
  // Unlike the other reads, this one takes no snapshot argument.
  [[nodiscard]] virtual std::vector<NodeId> metadata_search(const std::string& key,
                                                            const std::string& value,
                                                            std::uint64_t limit) const = 0;
  // The writes that return an id report it through `out` alongside their Status; only these,
  // refuse_duplicate_edges, retract_edges, put_catalog and read_image are non-const.
  [[nodiscard]] virtual Status put_node(const NodeInput& node, NodeId* out) = 0;
  [[nodiscard]] virtual Status put_edge(const EdgeInput& edge, EdgeId* out) = 0;
  // Streams each matching edge to `visit` instead of building a vector; it is not marked
  // nodiscard, so a caller may drop the returned count.
  virtual std::uint64_t visit_edges(NodeId node, bool incoming, RelationClass relation_class,
                                    std::uint64_t snapshot,
                                    const std::function<bool(const Edge&)>& visit) const = 0;
  [[nodiscard]] virtual std::optional<std::string> node_text(NodeId node,
                                                             std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::uint64_t node_count(std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::uint64_t edge_count(std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<NodeId> nearest_nodes(const std::vector<float>& query,
                                                          std::uint64_t limit,
                                                          std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<NodeId> nodes_named(const std::string& key,
                                                        std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<NodeId> nodes_with_word(const std::string& word,
                                                            std::uint64_t limit,
                                                            std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::uint64_t nodes_with_word_count(const std::string& word,
                                                            std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<std::string> name_words_near(const std::string& word,
                                                                 std::uint32_t max_distance,
                                                                 std::uint64_t limit,
                                                                 std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<std::string> node_relations(NodeId node,
                                                                std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<std::string> relation_names(std::uint64_t snapshot) const = 0;
  // Like visit_edges, but the edges are picked by a relation's name rather than by its class.
  virtual std::uint64_t visit_relation(NodeId node, bool incoming, const std::string& relation,
                                       std::uint64_t snapshot,
                                       const std::function<bool(const Edge&)>& visit) const = 0;
  // Changes a setting rather than data, and returns nothing, so a backend has no way to report a
  // failure here.
  virtual void refuse_duplicate_edges(bool refuse) = 0;
  [[nodiscard]] virtual Status retract_edges(const std::vector<EdgeId>& edges,
                                             const Metadata& metadata) = 0;
  // Empty while the edge is not retracted as of `snapshot`; StoreFile::flush relies on this to
  // reread a retracted edge at its creation snapshot and log it as it was put.
  [[nodiscard]] virtual std::optional<std::uint64_t> retracted_at(EdgeId edge,
                                                                  std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual Status put_catalog(const std::string& text) = 0;
  [[nodiscard]] virtual std::optional<std::string> catalog_text(std::uint64_t snapshot) const = 0;
  // StoreFile::flush passes its last flushed snapshot as `after` and the current one as
  // `snapshot`, and matches each record to a put by its snapshot, so the records it gets must be
  // in put order.
  [[nodiscard]] virtual std::vector<CurationRecord> curation_records(
      std::uint64_t after, std::uint64_t snapshot) const = 0;
  // The tally is keyed by string, so it comes back ordered by key.
  [[nodiscard]] virtual std::map<std::string, EdgeTally> edge_tally(
      const std::string& key, std::uint64_t snapshot) const = 0;
  [[nodiscard]] virtual std::vector<EdgeId> edges_with(const std::string& key,
                                                       const std::string& value,
                                                       std::uint64_t snapshot) const = 0;
  // A store held elsewhere has no image of its own: writing one appends
  // nothing, and reading one is refused.
  [[nodiscard]] virtual Status read_image(std::string_view image) = 0;
};

}  // namespace tessarin

#endif  // TESSARIN_HOST_STORE_BACKEND_H_
