// The server's classes that the library calls.
//
// The graph store (TessarinDB), the dialectic and evidence expanders, the
// fiber bundle builder, the epistemic controller and the world model belong to
// whoever links the library: the library declares them here and calls them as
// concrete classes, and the linking program supplies their definitions. The
// project ships one such implementation, the reference host (target
// tessarin::host); tests link scripted doubles in its place. Each class keeps
// its own data out of this header, behind a pointer to its implementation or a
// reference to the store, so that another implementation can be linked in.
//
// The library borrows these objects for the duration of a call and never frees
// them. Concurrency is the implementation's business; the reference host lets
// const operations of the store run concurrently with each other and with
// puts.

#ifndef TESSARIN_COLLABORATORS_H_
#define TESSARIN_COLLABORATORS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/graph.h"
#include "tessarin/reasoning.h"
#include "tessarin/status.h"

namespace tessarin {

// A record a store keeps beside its nodes and edges (the reference store's
// curation, below). Each is one put.
struct CurationRecord {
  enum class Kind : std::uint8_t {
    retraction = 0,  // sets `edges` aside from `snapshot` on
    catalog = 1,     // `text` is the relation catalog in force from `snapshot` on
  };
  Kind kind = Kind::retraction;
  std::uint64_t snapshot = 0;  // the snapshot the record was put at
  std::vector<EdgeId> edges;   // a retraction's edges, ascending
  Metadata metadata;           // who retracted and why, as the caller wrote it
  std::string text;            // a catalog's text, as the caller wrote it
};

// How many edges carry one metadata value, and how many of them are retracted.
struct EdgeTally {
  std::uint64_t edges = 0;
  std::uint64_t retracted = 0;
};

namespace host_internal {
class MappedImage;  // an image read in place (host/store_image.h)
}  // namespace host_internal

// The graph store. Every put advances the snapshot; a read at snapshot s sees
// exactly the records that existed at s.
class TessarinDB {
 public:
  // A store whose node embeddings are `dimension` floats wide.
  explicit TessarinDB(std::uint32_t dimension);
  // A store whose every call is answered by `backend` instead (the reference
  // host's database store); the host defines what a backend is.
  struct Backend;
  explicit TessarinDB(std::unique_ptr<Backend> backend);
  ~TessarinDB();
  TessarinDB(const TessarinDB&) = delete;
  TessarinDB& operator=(const TessarinDB&) = delete;

  // The current snapshot: 0 for an empty store, raised by one on every put.
  [[nodiscard]] std::uint64_t snapshot() const;
  // All edges leaving `node` at `snapshot`, in no particular order.
  [[nodiscard]] std::vector<Edge> outgoing_edges(NodeId node, std::uint64_t snapshot) const;
  // Empty when the edge is not visible at `snapshot`.
  [[nodiscard]] std::optional<Edge> get_edge(EdgeId edge, std::uint64_t snapshot) const;
  // Empty when the node is not visible at `snapshot`.
  [[nodiscard]] std::optional<Node> get_node(NodeId node, std::uint64_t snapshot) const;
  // The embedding width fixed at construction.
  [[nodiscard]] std::uint32_t dimension() const;
  // Ids of the nodes whose metadata value under `key` equals `value` exactly,
  // ascending, at most `limit` of them.
  [[nodiscard]] std::vector<NodeId> metadata_search(const std::string& key,
                                                    const std::string& value,
                                                    std::uint64_t limit) const;
  // Stores the node and writes its id to `*out` on success; on failure
  // nothing is stored and `*out` is left untouched.
  [[nodiscard]] Status put_node(const NodeInput& node, NodeId* out);
  // Stores the edge and writes its id to `*out` on success; on failure
  // nothing is stored and `*out` is left untouched, except that a store
  // refusing a duplicate (`refuse_duplicate_edges`) answers already_exists
  // with the stored edge's id in `*out`.
  [[nodiscard]] Status put_edge(const EdgeInput& edge, EdgeId* out);

  // --- Beyond the library's contract ------------------------------------------
  // The reference host's engines read the store through these as well. The
  // library never calls them, so another server that links the library need
  // not define them.

  // All edges arriving at `node` at `snapshot`, in creation order.
  [[nodiscard]] std::vector<Edge> incoming_edges(NodeId node, std::uint64_t snapshot) const;
  // Shows `visit` every edge of `relation_class` arriving at (`incoming`) or
  // leaving `node` at `snapshot`, in creation order, until `visit` returns
  // false; edges of other classes are passed over without being copied out
  // of the store. Returns the number of edges passed over or shown, of any
  // class. `visit` runs under the store's read lock and must not call the
  // store.
  std::uint64_t visit_edges(NodeId node, bool incoming, RelationClass relation_class,
                            std::uint64_t snapshot,
                            const std::function<bool(const Edge&)>& visit) const;
  // The text of a node visible at `snapshot`, without the rest of the node.
  [[nodiscard]] std::optional<std::string> node_text(NodeId node, std::uint64_t snapshot) const;
  // Nodes (resp. edges) visible at `snapshot`.
  [[nodiscard]] std::uint64_t node_count(std::uint64_t snapshot) const;
  [[nodiscard]] std::uint64_t edge_count(std::uint64_t snapshot) const;
  // At most `limit` nodes visible at `snapshot` whose embedding has a positive
  // cosine similarity with `query`, best first, ties by ascending id. The
  // search reads only the nodes that share a non-zero coordinate with the
  // query, so its cost follows the query's words, not the store's size. A
  // query whose length differs from the store's dimension finds nothing.
  [[nodiscard]] std::vector<NodeId> nearest_nodes(const std::vector<float>& query,
                                                  std::uint64_t limit,
                                                  std::uint64_t snapshot) const;

  // The name index. Names are the nodes' "entity_key" values (normalised
  // entity names, `normalise_entity_name`); words are the space-separated
  // parts of those keys. Each answer counts only nodes visible at `snapshot`.

  // At most this many nodes come back for one exact name.
  static constexpr std::uint64_t kNameLimit = 64;
  // Nodes whose normalised name is exactly `key`, ascending, at most
  // `kNameLimit` of them.
  [[nodiscard]] std::vector<NodeId> nodes_named(const std::string& key,
                                                std::uint64_t snapshot) const;
  // At most `limit` nodes whose normalised name has the word `word`, ascending.
  [[nodiscard]] std::vector<NodeId> nodes_with_word(const std::string& word, std::uint64_t limit,
                                                    std::uint64_t snapshot) const;
  // How many nodes' normalised names have the word `word`.
  [[nodiscard]] std::uint64_t nodes_with_word_count(const std::string& word,
                                                    std::uint64_t snapshot) const;
  // At most `limit` other name words within `max_distance` byte edits of
  // `word`, nearest first, then in byte order. Reads every name word: a call
  // for the failure path of a question, not for every question.
  [[nodiscard]] std::vector<std::string> name_words_near(const std::string& word,
                                                         std::uint32_t max_distance,
                                                         std::uint64_t limit,
                                                         std::uint64_t snapshot) const;
  // The distinct "relation_id" values of the edges leaving or arriving at
  // `node` at `snapshot`, in byte order; one pass over its edge lists.
  [[nodiscard]] std::vector<std::string> node_relations(NodeId node, std::uint64_t snapshot) const;
  // The distinct "relation_id" values of the edges visible at `snapshot`, in
  // byte order.
  [[nodiscard]] std::vector<std::string> relation_names(std::uint64_t snapshot) const;
  // Shows `visit` every edge whose "relation_id" is `relation` arriving at
  // (`incoming`) or leaving `node` at `snapshot`, in creation order, until
  // `visit` returns false; other edges are passed over without being copied.
  // Returns the number of edges passed over or shown. `visit` runs under the
  // store's read lock and must not call the store.
  std::uint64_t visit_relation(NodeId node, bool incoming, const std::string& relation,
                               std::uint64_t snapshot,
                               const std::function<bool(const Edge&)>& visit) const;

  // --- Curation ---------------------------------------------------------------
  // Statements already stored, retractions and the relation catalog. A
  // retraction or a catalog is a put of its own: it raises the snapshot by
  // one, so a read at an earlier snapshot reads as it did.

  // When on, `put_edge` refuses an edge equal in every field (its ends, kind,
  // class, link fields, confidence and weight bit for bit, and its whole
  // metadata) to a stored edge that is not retracted: it answers
  // already_exists, writes that edge's id to `*out` and stores nothing. The
  // check is one hashed lookup. Off in a new store, so that replaying a log
  // puts every edge it holds, duplicates written before included; the first
  // switch on indexes the edges already stored.
  void refuse_duplicate_edges(bool refuse);

  // Sets `edges` aside from the snapshot this put makes on: every read at
  // that snapshot or later shows each of them with the metadata
  // "evidence_state" = "retracted" and "retracted_at" = that snapshot, in
  // place of what it held there. Reads at earlier snapshots are unchanged,
  // and so is the edge's stored record. An edge retracted before keeps its
  // first retraction. `metadata` says who retracted and why. Returns
  // invalid_argument, storing nothing, when `edges` is empty or names an edge
  // that does not exist.
  [[nodiscard]] Status retract_edges(const std::vector<EdgeId>& edges, const Metadata& metadata);
  // The snapshot from which `edge` is retracted, when that is at or before
  // `snapshot`.
  [[nodiscard]] std::optional<std::uint64_t> retracted_at(EdgeId edge,
                                                          std::uint64_t snapshot) const;

  // Stores the text of a relation catalog, in force from the snapshot this
  // put makes on. The store keeps the text as given and never reads it.
  [[nodiscard]] Status put_catalog(const std::string& text);
  // The text of the last catalog put at or before `snapshot`, if any.
  [[nodiscard]] std::optional<std::string> catalog_text(std::uint64_t snapshot) const;

  // The retractions and catalogs put after snapshot `after` and at or before
  // `snapshot`, in put order.
  [[nodiscard]] std::vector<CurationRecord> curation_records(std::uint64_t after,
                                                             std::uint64_t snapshot) const;

  // The edges visible at `snapshot` counted by their value under the
  // metadata key `key` (edges without it are not counted), with how many of
  // each are retracted at `snapshot`. Reads each distinct set of metadata
  // once and each edge's number of it, never copying an edge out.
  [[nodiscard]] std::map<std::string, EdgeTally> edge_tally(const std::string& key,
                                                            std::uint64_t snapshot) const;
  // The edges visible at `snapshot` whose metadata value under `key` equals
  // `value`, ascending, read as `edge_tally` reads them.
  [[nodiscard]] std::vector<EdgeId> edges_with(const std::string& key, const std::string& value,
                                               std::uint64_t snapshot) const;

  // --- Images -----------------------------------------------------------------
  // The whole store as one image of its arrays, which a store file keeps as
  // its checkpoint (docs/store.md) so that opening reads the arrays where
  // they lie instead of putting every record again. An image is read back
  // only by a build whose `image_layout()` is the one it was written with.

  [[nodiscard]] static std::uint64_t image_layout();
  // Appends the image of the store as it is now to `*out`.
  void write_image(std::string* out) const;
  // Makes this empty store the one `image` holds, before it is shared with
  // another thread. invalid_argument, leaving the store empty, when the
  // store is not empty, or the image is of another dimension or does not
  // hold together (every number a read would follow is checked).
  [[nodiscard]] Status read_image(std::string_view image);
  // Makes this empty store read the image `image` holds where it lies (a
  // checkpoint read into memory a page at a time, as reads reach the
  // pages), so that opening reads nothing per record. Only the arrays'
  // places and counts are checked here; their elements are checked when
  // first read (damage then stops the process, store_image.h), or all of
  // them here when `check_whole`. invalid_argument, leaving the store
  // empty, with the byte, when what is checked fails.
  [[nodiscard]] Status map_image(std::unique_ptr<host_internal::MappedImage> image,
                                 bool check_whole);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Backend> backend_;  // when set, answers every call
};

// What a dialectic reasoning run produces.
struct DialecticResult {
  BundleSet initial_bundles;
  BundleSet revised_bundles;
  bool revised = false;  // the revised set is the one to use
  std::vector<std::string> notes;
  std::string status;
};

// Dialectic expansion and reasoning over the store.
class DialecticEngine {
 public:
  explicit DialecticEngine(const TessarinDB& db) : db_(&db) {}

  [[nodiscard]] BundleSet expand(const std::vector<float>& query, std::uint64_t k,
                                 const DialecticOptions& options, std::uint64_t snapshot) const;
  [[nodiscard]] DialecticResult reason(const std::vector<float>& query, std::uint64_t k,
                                       const DialecticOptions& options,
                                       std::uint64_t snapshot) const;

  [[nodiscard]] const TessarinDB& db() const { return *db_; }

 private:
  const TessarinDB* db_;
};

// Evidence-only expansion, used by the evidence-only mode.
class TessarinEvidenceExpander {
 public:
  explicit TessarinEvidenceExpander(const TessarinDB& db) : db_(&db) {}

  [[nodiscard]] BundleSet expand(const std::vector<float>& query, std::uint64_t k,
                                 const DialecticOptions& options, std::uint64_t snapshot) const;

  [[nodiscard]] const TessarinDB& db() const { return *db_; }

 private:
  const TessarinDB* db_;
};

// Groups an expansion into fibers. `bundle_hash` of the result must be a
// deterministic function of the bundle's content.
class FiberBundleBuilder {
 public:
  [[nodiscard]] FiberBundle build(const BundleSet& set) const;
};

// Admissibility, convergence and dialectic opposition.
class EpistemicController {
 public:
  [[nodiscard]] EpistemicAdmissibility assess(const FiberBundle& bundle,
                                              const StabilityAssessment& assessment, QueryMode mode,
                                              const StabilityThresholds& thresholds) const;
  [[nodiscard]] ConvergedAnswer converge(const FiberBundle& bundle,
                                         const EpistemicAdmissibility& admissibility,
                                         const StabilityAssessment& assessment,
                                         const DialecticOptions& options,
                                         const StabilityThresholds& thresholds) const;
  [[nodiscard]] OppositionReport oppose(const FiberBundle& bundle, const ConvergedAnswer& answer,
                                        const EpistemicAdmissibility& admissibility,
                                        const StabilityAssessment& assessment,
                                        const DialecticOptions& options) const;
  [[nodiscard]] std::vector<NodeId> inspect_targets(const FiberBundle& bundle) const;
};

// The world model's event log.
class ModelWorld {
 public:
  ModelWorld();
  ~ModelWorld();
  ModelWorld(const ModelWorld&) = delete;
  ModelWorld& operator=(const ModelWorld&) = delete;

  void add(ModelWorldNode node, const std::string& reason);
  [[nodiscard]] std::uint64_t event_log_hash() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin

#endif  // TESSARIN_COLLABORATORS_H_
