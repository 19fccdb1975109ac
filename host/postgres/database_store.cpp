// The graph store in PostgreSQL: the tables, the reader that answers the
// store's reads from them, and the writer that appends batches to them.
//
// A record's id and creation snapshot are columns, so the records visible at
// snapshot s are those with created <= s, and since both grow together the
// visible ones are the first ids: a read bounds every query by the last
// visible id. The store's row holds the snapshot and the counts of the last
// batch committed; a reader reads it once and bounds everything by it, so
// it reads the store as it was when it opened, whatever a writer commits
// meanwhile, and never waits for the writer.

#include "postgres/database_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cosine_ranking.h"
#include "edit_distance.h"
#include "postgres/connection.h"
#include "store_backend.h"

namespace tessarin::host_internal {
namespace {

// The advisory lock of the store's one writer, the same in every process.
constexpr std::int64_t kWriterLock = 0x7465737361726E31;  // "tessarn1"

// Edges of a node's lists beyond which a walk fetches only the edges it shows.
constexpr std::size_t kWholeList = 256;

// Nodes found by one name lookup that come with their neighbourhoods.
constexpr std::size_t kNamedNeighbourhoods = 8;

// Bytes of COPY rows built before they are sent.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Rows fetched at a time when a writer loads the store.
constexpr std::int64_t kLoadChunk = 20000;

// Every table the store needs, created together in one transaction when a writer makes a new
// store. The store table has at most one row, forced by the CHECK on `one`. Doubles are kept as
// int8 bit patterns (`norm`, `confidence`, `weight`), and metadata as two parallel bytea arrays
// (`keys`, `vals`). The edge table has no key here: its indexes come later from kEdgeIndexes.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tessarin_store (
  one int4 PRIMARY KEY CHECK (one = 1),
  schema_version int8 NOT NULL,
  dimension int8 NOT NULL,
  snapshot int8 NOT NULL,
  nodes int8 NOT NULL,
  edges int8 NOT NULL);
CREATE TABLE IF NOT EXISTS tessarin_nodes (
  id int8 PRIMARY KEY,
  created int8 NOT NULL,
  text bytea NOT NULL,
  embedding bytea NOT NULL,
  norm int8 NOT NULL,
  signature int8 NOT NULL,
  grp int8 NOT NULL,
  flags int2 NOT NULL,
  q int4, r int4, layer int4,
  keys bytea[] NOT NULL,
  vals bytea[] NOT NULL);
CREATE TABLE IF NOT EXISTS tessarin_node_metadata (
  key bytea, value bytea, node int8, PRIMARY KEY (key, value, node));
CREATE TABLE IF NOT EXISTS tessarin_name_words (
  word bytea, node int8, PRIMARY KEY (word, node));
CREATE TABLE IF NOT EXISTS tessarin_postings (
  coordinate int4, node int8, value int4 NOT NULL, PRIMARY KEY (coordinate, node));
CREATE TABLE IF NOT EXISTS tessarin_edges (
  id int8 NOT NULL,
  created int8 NOT NULL,
  source int8 NOT NULL,
  target int8 NOT NULL,
  kind int2 NOT NULL,
  relation_class int2 NOT NULL,
  confidence int8 NOT NULL,
  weight int8 NOT NULL,
  link_kind int2 NOT NULL,
  link_class int2 NOT NULL,
  layout_link bool NOT NULL,
  relation bytea,
  keys bytea[] NOT NULL,
  vals bytea[] NOT NULL);
CREATE TABLE IF NOT EXISTS tessarin_relations (
  relation bytea PRIMARY KEY, first_edge int8 NOT NULL);
CREATE TABLE IF NOT EXISTS tessarin_curation (
  snapshot int8 PRIMARY KEY,
  kind int2 NOT NULL,
  edges int8[] NOT NULL,
  keys bytea[] NOT NULL,
  vals bytea[] NOT NULL,
  text bytea NOT NULL);
)sql";

// The edges' indexes, built by the batch that brings the first edges, after
// its rows: building an index over rows already there is about twice as
// fast as keeping it up row by row, and the first batch is often the whole
// store. Later batches keep them up. (A store made before kept its edges
// keyed from the start; these names are those of its indexes.)
const char* const kEdgeIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS tessarin_edges_pkey ON tessarin_edges (id);
CREATE INDEX IF NOT EXISTS tessarin_edges_out ON tessarin_edges (source, id);
CREATE INDEX IF NOT EXISTS tessarin_edges_in ON tessarin_edges (target, id);
)sql";

// Thirteen node columns in the order read_node expects: offset 0 is the id, 8 to 10 the lattice
// position, 11 and 12 the metadata arrays. Any change here must move those offsets and add_node's
// COPY fields with it.
#define TESSARIN_NODE_COLUMNS \
  "id, created, text, embedding, norm, signature, grp, flags, q, r, layer, keys, vals"
#define TESSARIN_NODE_COLUMNS_OF_N                                                        \
  "n.id, n.created, n.text, n.embedding, n.norm, n.signature, n.grp, n.flags, n.q, n.r, " \
  "n.layer, n.keys, n.vals"
// Thirteen edge columns in read_edge's order. `relation` is left out on purpose: queries that need
// it name it separately, as neighbours_sql does at column 14 of its rows.
#define TESSARIN_EDGE_COLUMNS_OF_E                                                          \
  "e.id, e.created, e.source, e.target, e.kind, e.relation_class, e.confidence, e.weight, " \
  "e.link_kind, e.link_class, e.layout_link, e.keys, e.vals"
#define TESSARIN_EDGE_COLUMNS                                                          \
  "id, created, source, target, kind, relation_class, confidence, weight, link_kind, " \
  "link_class, layout_link, keys, vals"

// Node flags as one small number.
constexpr std::int16_t kPrimary = 1;
// Each flag has its own bit, so add_node can OR them into one int2 and read_node can test each
// with AND. For example, primary and tertiary set gives 1 | 4 = 5.
constexpr std::int16_t kSecondary = 2;
constexpr std::int16_t kTertiary = 4;
constexpr std::int16_t kExtra = 8;

// Tests the bit pattern, not the value: +0.0 is not stored, while -0.0 and NaN are. This way an
// embedding round-trips through encode_embedding bit for bit.
bool is_stored(float value) {
  return std::bit_cast<std::uint32_t>(value) != 0;
}

// Writes the low byte first. For example, 0x01020304 appends the bytes 04 03 02 01.
void append_le32(std::string* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
  }
}

// The inverse of append_le32: it starts from data[3] and shifts each lower byte in. The caller
// must guarantee four readable bytes at `data`.
std::uint32_t read_le32(const char* data) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[i]);
  }
  return value;
}

// An embedding as its stored coordinates: (index, bits) pairs, little-endian;
// every coordinate not listed is +0.0.
std::string encode_embedding(const std::vector<float>& embedding) {
  // Each stored coordinate takes 8 bytes: its index, then its bits. For example, {0.0, 1.5, -0.0}
  // gives two pairs (index 1 and index 2), 16 bytes in all, and -0.0 keeps its sign.
  std::string out;
  for (std::size_t index = 0; index < embedding.size(); ++index) {
    if (is_stored(embedding[index])) {
      append_le32(&out, static_cast<std::uint32_t>(index));
      append_le32(&out, std::bit_cast<std::uint32_t>(embedding[index]));
    }
  }
  return out;
}

bool decode_embedding(std::string_view data, std::uint32_t dimension, std::vector<float>* out) {
  // The output is resized and zeroed before any check, so it holds `dimension` values even when
  // this returns false. A length that is not a multiple of 8, or an index at or past `dimension`,
  // fails. A repeated index keeps its last value.
  out->assign(dimension, 0.0F);
  if (data.size() % 8 != 0) {
    return false;
  }
  for (std::size_t at = 0; at < data.size(); at += 8) {
    const std::uint32_t index = read_le32(data.data() + at);
    if (index >= dimension) {
      return false;
    }
    (*out)[index] = std::bit_cast<float>(read_le32(data.data() + at + 4));
  }
  return true;
}

// The embedding's Euclidean norm, summed in ascending coordinate order over
// the stored coordinates, as the memory store sums it.
double embedding_norm(const std::vector<float>& embedding) {
  // The sum is taken in double, and only over stored coordinates. A -0.0 adds nothing, while a NaN
  // or infinity carries through into the result.
  double norm = 0.0;
  for (const float value : embedding) {
    if (is_stored(value)) {
      norm += static_cast<double>(value) * static_cast<double>(value);
    }
  }
  return std::sqrt(norm);
}

// The exact bits go into an int8 column, so NaN payloads and the sign of zero survive. bits_double
// undoes this exactly.
std::int64_t double_bits(double value) {
  return std::bit_cast<std::int64_t>(value);
}

double bits_double(std::int64_t bits) {
  return std::bit_cast<double>(bits);
}

// Keys come from `keys_column` and values from the next column. Arrays of different lengths fail
// before `out` is touched. A key that repeats keeps its last value, because of insert_or_assign.
bool read_metadata(const Result& result, int row, int keys_column, Metadata* out) {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  if (!result.array(row, keys_column, &keys) || !result.array(row, keys_column + 1, &values) ||
      keys.size() != values.size()) {
    return false;
  }
  out->clear();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out->insert_or_assign(std::string(keys[i]), std::string(values[i]));
  }
  return true;
}

// Writes two array fields, keys and then values, in the metadata's iteration order. The row count
// the caller gives to CopyRows::row must include both.
void copy_metadata(const Metadata& metadata, CopyRows* rows) {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  for (const auto& [key, value] : metadata) {
    keys.push_back(key);
    values.push_back(value);
  }
  rows->bytes_array(keys);
  rows->bytes_array(values);
}

// A node row of TESSARIN_NODE_COLUMNS from `first` on.
bool read_node(const Result& result, int row, int first, std::uint32_t dimension, Node* node) {
  // Column first+4 (norm) is skipped: only the postings query reads it, joined in SQL. The group
  // is narrowed from int8 to 32 bits as add_node widened it.
  node->id = static_cast<NodeId>(result.int8(row, first));
  node->store_tail.created_snapshot = static_cast<std::uint64_t>(result.int8(row, first + 1));
  node->text = std::string(result.bytes(row, first + 2));
  if (!decode_embedding(result.bytes(row, first + 3), dimension, &node->embedding)) {
    return false;
  }
  node->signature = static_cast<std::uint64_t>(result.int8(row, first + 5));
  node->group = static_cast<std::uint32_t>(result.int8(row, first + 6));
  const std::int16_t flags = result.int2(row, first + 7);
  node->primary = (flags & kPrimary) != 0;
  node->secondary = (flags & kSecondary) != 0;
  node->tertiary = (flags & kTertiary) != 0;
  node->extra_flag = (flags & kExtra) != 0;
  // Only q is tested for NULL. add_node writes q, r and layer either all null or all set.
  if (result.null(row, first + 8)) {
    node->lattice_position.reset();
  } else {
    node->lattice_position = HexCoord{.q = result.int4(row, first + 8),
                                      .r = result.int4(row, first + 9),
                                      .layer = result.int4(row, first + 10)};
  }
  return read_metadata(result, row, first + 11, &node->metadata);
}

// An edge row of TESSARIN_EDGE_COLUMNS from `first` on.
bool read_edge(const Result& result, int row, int first, Edge* edge) {
  // The columns are in TESSARIN_EDGE_COLUMNS order. Confidence and weight are rebuilt from the bit
  // patterns flush wrote.
  edge->id = static_cast<EdgeId>(result.int8(row, first));
  edge->store_tail.created_snapshot = static_cast<std::uint64_t>(result.int8(row, first + 1));
  edge->source = static_cast<NodeId>(result.int8(row, first + 2));
  edge->target = static_cast<NodeId>(result.int8(row, first + 3));
  edge->kind = static_cast<EdgeKind>(result.int2(row, first + 4));
  edge->relation_class = static_cast<RelationClass>(result.int2(row, first + 5));
  // Reading back through bits_double restores exactly the double that double_bits stored.
  edge->confidence = bits_double(result.int8(row, first + 6));
  edge->weight = bits_double(result.int8(row, first + 7));
  edge->link_kind = static_cast<std::uint8_t>(result.int2(row, first + 8));
  edge->link_class = static_cast<std::uint8_t>(result.int2(row, first + 9));
  edge->layout_link = result.boolean(row, first + 10);
  return read_metadata(result, row, first + 11, &edge->metadata);
}

bool read_curation(const Result& result, int row, CurationRecord* record) {
  // Columns are in the order snapshot, kind, edges, keys, vals, text. Any kind other than 0 or 1
  // makes the record unreadable.
  record->snapshot = static_cast<std::uint64_t>(result.int8(row, 0));
  const std::int16_t kind = result.int2(row, 1);
  if (kind != 0 && kind != 1) {
    return false;
  }
  record->kind = static_cast<CurationRecord::Kind>(kind);
  std::vector<std::string_view> edges;
  if (!result.array(row, 2, &edges)) {
    return false;
  }
  record->edges.clear();
  // Each element of the int8[] comes as 8 raw big-endian bytes, which are folded most significant
  // byte first. For example, 00 00 00 00 00 00 01 02 gives id 258.
  for (const std::string_view edge : edges) {
    if (edge.size() != 8) {
      return false;
    }
    std::uint64_t id = 0;
    for (const char byte : edge) {
      id = (id << 8) | static_cast<unsigned char>(byte);
    }
    record->edges.push_back(static_cast<EdgeId>(id));
  }
  // Text is column 5 and the metadata arrays are columns 3 and 4, which is why read_metadata is
  // given 3.
  record->text = std::string(result.bytes(row, 5));
  return read_metadata(result, row, 3, &record->metadata);
}

// What the store's row says.
struct Head {
  // This mirrors the store table's single row. `nodes` and `edges` are also the highest ids
  // committed, because ids run from 1 without gaps.
  std::uint32_t dimension = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};

// Yields an empty head, and no error, when the table has no row. A row of another schema version,
// or with a dimension outside 1..kMaxDimension, is refused.
Status read_head(Connection* connection, const std::string& printable, std::optional<Head>* out) {
  std::optional<Result> result;
  if (Status status = connection->query(
          "head",
          "SELECT schema_version, dimension, snapshot, nodes, edges FROM tessarin_store "
          "WHERE one = 1",
          Params(), &result);
      !status.is_ok()) {
    return status;
  }
  out->reset();
  if (result->rows() == 0) {
    return Status::ok();
  }
  // Tables written by another schema version are refused before any of their other columns are
  // read.
  if (result->int8(0, 0) != kSchemaVersion) {
    return Status::invalid_argument(printable + ": the store's tables are of version " +
                                    std::to_string(result->int8(0, 0)) + ", this build reads " +
                                    std::to_string(kSchemaVersion));
  }
  const std::int64_t dimension = result->int8(0, 1);
  // The dimension is checked before it is narrowed to 32 bits, so a zero, a negative or an
  // oversized value cannot wrap.
  if (dimension <= 0 || dimension > StoreFile::kMaxDimension) {
    return Status::invalid_argument(printable + ": the store's dimension " +
                                    std::to_string(dimension) + " is out of range");
  }
  *out = Head{.dimension = static_cast<std::uint32_t>(dimension),
              .snapshot = static_cast<std::uint64_t>(result->int8(0, 2)),
              .nodes = static_cast<std::uint64_t>(result->int8(0, 3)),
              .edges = static_cast<std::uint64_t>(result->int8(0, 4))};
  return Status::ok();
}

// --- The reader -------------------------------------------------------------

// One edge of a node's list, as much as a walk needs to pick it.
struct Link {
  // The id orders the list, and the class and relation let a walk choose among links without
  // fetching the whole edge.
  EdgeId id = 0;
  std::int16_t relation_class = 0;
  std::optional<std::string> relation;  // its "relation_id", when it has one
};

struct NodeEntry {
  // Out and in lists are empty and meaningless while `lists` is false. A node first kept as a far
  // end of an edge starts that way.
  Node node;
  bool lists = false;     // whether the two below are known
  std::vector<Link> out;  // ascending ids
  std::vector<Link> in;
};

// Answers every read of the backend from the tables, bounded by the head read at open. Results are
// cached in mutable maps under `mutex_`, so a repeated read costs no exchange. Query failures are
// not returned by the reads themselves: they are recorded in `failure_`.
class Reader final : public TessarinDB::Backend {
 public:
  Reader(std::unique_ptr<Connection> connection, Head head)
      : connection_(std::move(connection)), head_(head) {}

  // Records arrive in ascending snapshot order. try_emplace therefore keeps, for each edge, the
  // snapshot of its earliest retraction.
  [[nodiscard]] Status load_curation() {
    std::optional<Result> result;
    if (Status status = connection_->query(
            "curation",
            "SELECT snapshot, kind, edges, keys, vals, text FROM tessarin_curation "
            "WHERE snapshot <= $1::int8 ORDER BY snapshot",
            Params().int8(static_cast<std::int64_t>(head_.snapshot)), &result);
        !status.is_ok()) {
      return status;
    }
    for (int row = 0; row < result->rows(); ++row) {
      CurationRecord record;
      if (!read_curation(*result, row, &record)) {
        return Status::invalid_argument("a curation record of the store does not read");
      }
      for (const EdgeId edge : record.edges) {
        retracted_.try_emplace(edge, record.snapshot);
      }
      curation_.push_back(std::move(record));
    }
    return Status::ok();
  }

  // The first query that failed, if any: what was read after it may be
  // incomplete, so an answer read through this store must not be given.
  Status failure() const {
    // The same mutex guards `failure_` that `run` and `run_all` write while holding it.
    const std::lock_guard lock(mutex_);
    return failure_;
  }

  std::uint64_t round_trips() const {
    const std::lock_guard lock(mutex_);
    return connection_->round_trips();
  }

  std::uint64_t snapshot() const override { return head_.snapshot; }
  std::uint32_t dimension() const override { return head_.dimension; }

  // The predicate accepts every link, so every visible edge of the list is returned, in list
  // order.
  std::vector<Edge> edges(NodeId node, bool incoming, std::uint64_t snapshot) const override {
    std::vector<Edge> read;
    const std::lock_guard lock(mutex_);
    for (auto& [place, edge] :
         gather(node, incoming, snapshot, [](const Link&) { return true; }).shown) {
      read.push_back(std::move(edge));
    }
    return read;
  }

  std::optional<Edge> get_edge(EdgeId edge, std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    // Visible edge ids are exactly 1..count at the snapshot, so anything outside that range is
    // answered without a query.
    if (edge == 0 || edge > visible_counts(snapshot).second) {
      return std::nullopt;
    }
    const Edge* stored = fetch_edge(edge);
    if (stored == nullptr) {
      return std::nullopt;
    }
    // The edge is returned as a copy with any retraction up to `snapshot` marked in its metadata;
    // the cached record stays unmarked.
    return overlaid(*stored, snapshot);
  }

  std::optional<Node> get_node(NodeId node, std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    // The node is fetched without its lists, since the caller needs only the record.
    if (node == 0 || node > visible_counts(snapshot).first) {
      return std::nullopt;
    }
    const NodeEntry* stored = fetch_node(node, /*lists=*/false);
    if (stored == nullptr) {
      return std::nullopt;
    }
    return stored->node;
  }

  std::optional<std::string> node_text(NodeId node, std::uint64_t snapshot) const override {
    // Reuses get_node, and therefore its bounds and cache; the lock is taken there.
    std::optional<Node> read = get_node(node, snapshot);
    if (!read) {
      return std::nullopt;
    }
    return std::move(read->text);
  }

  std::vector<NodeId> metadata_search(const std::string& key, const std::string& value,
                                      std::uint64_t limit) const override {
    const std::lock_guard lock(mutex_);
    // The search is bounded by the head's node count, not by any snapshot.
    return search(key, value, limit);
  }

  std::vector<NodeId> nodes_named(const std::string& key, std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    // These are node ids. Names are cached up to the head and narrowed to this count on each call.
    const std::uint64_t visible = visible_counts(snapshot).first;
    const std::vector<std::string_view> words = name_words_of(key);
    // A name holds each of its words: a key with a word no name holds
    // names nothing, and costs no query once that word is known.
    const auto absent = [&](std::string_view word) {
      const auto found = word_first_.find(std::string(word));
      // Example: if "river" is first held by node 40 and 30 nodes are visible, the word is absent.
      // A first of 0 means no name up to the head holds it.
      return found != word_first_.end() && (found->second == 0 || found->second > visible);
    };
    if (std::any_of(words.begin(), words.end(), absent)) {
      return {};
    }
    // A name not yet cached is fetched, together with its word runs and neighbourhoods. A failed
    // fetch yields no nodes, and the failure is recorded.
    auto found = names_.find(key);
    if (found == names_.end()) {
      if (!fetch_names(key, words)) {
        return {};
      }
      found = names_.find(key);
    }
    // The copy is filtered so that the cached list, which runs to the head, stays whole for later
    // snapshots.
    std::vector<NodeId> nodes = found->second;
    std::erase_if(nodes, [&](NodeId id) { return id > visible; });
    return nodes;
  }

  // A reader's backend refuses every write with invalid_argument.
  Status put_node(const NodeInput&, NodeId*) override { return read_only("put_node"); }
  Status put_edge(const EdgeInput&, EdgeId*) override { return read_only("put_edge"); }
  Status retract_edges(const std::vector<EdgeId>&, const Metadata&) override {
    return read_only("retract_edges");
  }
  Status put_catalog(const std::string&) override { return read_only("put_catalog"); }
  // There are no writes here, so there is nothing for this switch to govern.
  void refuse_duplicate_edges(bool) override {}
  Status read_image(std::string_view) override {
    return Status::invalid_argument("read_image: a database store has no image");
  }

  std::uint64_t visit_edges(NodeId node, bool incoming, RelationClass relation_class,
                            std::uint64_t snapshot,
                            const std::function<bool(const Edge&)>& visit) const override {
    // Gathering happens under the lock. The caller's visit then runs after the lock is released,
    // in `show`.
    Gathered gathered;
    {
      const std::lock_guard lock(mutex_);
      gathered = gather(node, incoming, snapshot, [&](const Link& link) {
        return link.relation_class == static_cast<std::int16_t>(relation_class);
      });
    }
    return show(gathered, visit);
  }

  std::uint64_t visit_relation(NodeId node, bool incoming, const std::string& relation,
                               std::uint64_t snapshot,
                               const std::function<bool(const Edge&)>& visit) const override {
    Gathered gathered;
    {
      const std::lock_guard lock(mutex_);
      // A name the store holds nowhere passes over nothing.
      if (!known_string(relation)) {
        return 0;
      }
      gathered = gather(node, incoming, snapshot, [&](const Link& link) {
        return link.relation && *link.relation == relation;
      });
    }
    return show(gathered, visit);
  }

  std::uint64_t node_count(std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    return visible_counts(snapshot).first;
  }

  std::uint64_t edge_count(std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    return visible_counts(snapshot).second;
  }

  std::vector<NodeId> nearest_nodes(const std::vector<float>& query, std::uint64_t limit,
                                    std::uint64_t snapshot) const override {
    // A query of the wrong length, or a limit of 0, yields nothing. So does a query whose norm
    // query_norm_of does not give.
    if (query.size() != head_.dimension || limit == 0) {
      return {};
    }
    const std::optional<double> query_norm = query_norm_of(query);
    if (!query_norm) {
      return {};
    }
    std::vector<std::int32_t> coordinates;
    for (std::size_t coordinate = 0; coordinate < query.size(); ++coordinate) {
      // Only coordinates that are nonzero as doubles can add to a dot product, so -0.0 is left out
      // here, as add_node leaves it out of the postings.
      if (static_cast<double>(query[coordinate]) != 0.0) {
        coordinates.push_back(static_cast<std::int32_t>(coordinate));
      }
    }
    std::vector<CosineTerm> contributions;
    std::unordered_map<NodeId, double> norms;
    {
      const std::lock_guard lock(mutex_);
      const std::uint64_t visible = visible_counts(snapshot).first;
      // A posting list of a common word is read by every question with
      // that word: lists are fetched once, whole up to the head, and kept.
      std::vector<std::int32_t> missing;
      // Coordinates fetched before are reused from `postings_`. Only the others go into one query.
      for (const std::int32_t coordinate : coordinates) {
        if (!postings_.contains(coordinate)) {
          missing.push_back(coordinate);
        }
      }
      if (!missing.empty()) {
        std::optional<Result> result;
        // Postings are joined with each node's stored norm. Ordering by node keeps each list
        // ascending, which the break below relies on.
        if (!run("nearest",
                 "SELECT p.coordinate, p.node, p.value, n.norm FROM tessarin_postings p "
                 "JOIN tessarin_nodes n ON n.id = p.node "
                 "WHERE p.coordinate = ANY($1::int4[]) AND p.node <= $2::int8 "
                 "ORDER BY p.coordinate, p.node",
                 Params().int4_array(missing).int8(static_cast<std::int64_t>(head_.nodes)),
                 &result)) {
          return {};
        }
        for (const std::int32_t coordinate : missing) {
          // Every missing coordinate gets an entry, even one with no rows. Empty lists are cached
          // that way, and `at` below cannot throw for them.
          postings_.try_emplace(coordinate);
        }
        for (int row = 0; row < result->rows(); ++row) {
          // The int4 column holds the float's bit pattern, written that way by add_node.
          postings_[result->int4(row, 0)].push_back(
              {.node = static_cast<NodeId>(result->int8(row, 1)),
               .value = std::bit_cast<float>(static_cast<std::uint32_t>(result->int4(row, 2))),
               .norm = bits_double(result->int8(row, 3))});
        }
      }
      for (const std::int32_t coordinate : coordinates) {
        // A list is ascending by node, so the first node past `visible` ends that coordinate's
        // walk.
        for (const Posting& posting : postings_.at(coordinate)) {
          if (posting.node > visible) {
            break;
          }
          contributions.push_back(
              {posting.node, static_cast<std::uint32_t>(coordinate),
               static_cast<double>(query[static_cast<std::size_t>(coordinate)]) *
                   static_cast<double>(posting.value)});
          // A node's norm is the same in every posting, so the first one seen is kept.
          norms.try_emplace(posting.node, posting.norm);
        }
      }
    }
    // Ranking happens outside the lock, over the copied contributions and norms. Every node it
    // asks about has a norm in `norms`.
    return rank_by_cosine(std::move(contributions), *query_norm, limit,
                          [&](NodeId node) { return norms.at(node); });
  }

  std::vector<NodeId> nodes_with_word(const std::string& word, std::uint64_t limit,
                                      std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t visible = visible_counts(snapshot).first;
    std::optional<Result> result;
    std::vector<NodeId> nodes;
    // A limit of 0 short-circuits before any query. A limit above the int64 range is clamped by
    // `clamp`.
    if (limit == 0 ||
        !run("word_nodes",
             "SELECT node FROM tessarin_name_words WHERE word = $1::bytea AND node <= "
             "$2::int8 ORDER BY node LIMIT $3::int8",
             Params().bytes(word).int8(static_cast<std::int64_t>(visible)).int8(clamp(limit)),
             &result)) {
      return nodes;
    }
    for (int row = 0; row < result->rows(); ++row) {
      nodes.push_back(static_cast<NodeId>(result->int8(row, 0)));
    }
    return nodes;
  }

  std::uint64_t nodes_with_word_count(const std::string& word,
                                      std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t visible = visible_counts(snapshot).first;
    // A common word is counted by many questions; the count at a snapshot
    // never changes.
    const auto key = std::make_pair(word, visible);
    if (const auto found = word_counts_.find(key); found != word_counts_.end()) {
      return found->second;
    }
    std::optional<Result> result;
    if (!run("word_count",
             "SELECT count(*)::int8 FROM tessarin_name_words WHERE word = $1::bytea AND "
             "node <= $2::int8",
             Params().bytes(word).int8(static_cast<std::int64_t>(visible)), &result) ||
        result->rows() != 1) {
      return 0;
    }
    const auto count = static_cast<std::uint64_t>(result->int8(0, 0));
    word_counts_.emplace(key, count);
    return count;
  }

  std::vector<std::string> name_words_near(const std::string& word, std::uint32_t max_distance,
                                           std::uint64_t limit,
                                           std::uint64_t snapshot) const override {
    // The full word list is loaded once, up to the head. Each call then offers only the words
    // whose first node is visible.
    NearWords near(word, max_distance);
    {
      const std::lock_guard lock(mutex_);
      const std::uint64_t visible = visible_counts(snapshot).first;
      if (!load_words()) {
        return {};
      }
      for (const auto& [candidate, first] : *words_) {
        if (first <= visible) {
          near.offer(candidate);
        }
      }
    }
    return near.nearest(limit);
  }

  std::vector<std::string> node_relations(NodeId node, std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // The node is bounded by the head here, while the links are bounded by the visible edge count
    // below.
    if (node == 0 || node > head_.nodes) {
      return names;
    }
    const std::uint64_t visible = visible_counts(snapshot).second;
    const NodeEntry* entry = fetch_node(node, /*lists=*/true);
    if (entry == nullptr) {
      return names;
    }
    // Each list is in ascending id order, so the break at the first invisible link is exact.
    // Sorting and removing duplicates merges names repeated across both lists.
    for (const std::vector<Link>* list : {&entry->out, &entry->in}) {
      for (const Link& link : *list) {
        if (link.id > visible) {
          break;
        }
        if (link.relation) {
          names.push_back(*link.relation);
        }
      }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  std::vector<std::string> relation_names(std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t visible = visible_counts(snapshot).second;
    std::vector<std::string> names;
    if (!load_relations()) {
      return names;
    }
    // Each relation is kept with the first edge that used it. A relation is visible once that edge
    // is.
    for (const auto& [relation, first] : *relations_) {
      if (first <= visible) {
        names.push_back(relation);
      }
    }
    return names;  // a std::map's keys, in byte order
  }

  std::optional<std::uint64_t> retracted_at(EdgeId edge, std::uint64_t snapshot) const override {
    return retraction(edge, snapshot);
  }

  std::optional<std::string> catalog_text(std::uint64_t snapshot) const override {
    // Walks backwards, so the latest catalog record at or before `snapshot` wins. `curation_` is
    // filled only by load_curation, at open.
    for (std::size_t index = curation_.size(); index-- > 0;) {
      if (curation_[index].kind == CurationRecord::Kind::catalog &&
          curation_[index].snapshot <= snapshot) {
        return curation_[index].text;
      }
    }
    return std::nullopt;
  }

  // The range is half-open: records after `after` and up to `snapshot`, in ascending snapshot
  // order.
  std::vector<CurationRecord> curation_records(std::uint64_t after,
                                               std::uint64_t snapshot) const override {
    std::vector<CurationRecord> records;
    for (const CurationRecord& record : curation_) {
      if (record.snapshot > after && record.snapshot <= snapshot) {
        records.push_back(record);
      }
    }
    return records;
  }

  std::map<std::string, EdgeTally> edge_tally(const std::string& key,
                                              std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t visible = visible_counts(snapshot).second;
    std::map<std::string, EdgeTally> tally;
    std::optional<Result> result;
    // Unnesting keys and vals in parallel yields one row per metadata pair. Edges are grouped by
    // the value held under `key`, and the FILTER counts those whose ids are retracted at
    // `snapshot`.
    if (!run("edge_tally",
             "SELECT m.value, count(*)::int8, "
             "(count(*) FILTER (WHERE e.id = ANY($3::int8[])))::int8 "
             "FROM tessarin_edges e, unnest(e.keys, e.vals) AS m(key, value) "
             "WHERE e.id <= $2::int8 AND m.key = $1::bytea GROUP BY m.value",
             Params()
                 .bytes(key)
                 .int8(static_cast<std::int64_t>(visible))
                 .int8_array(retracted_by(snapshot)),
             &result)) {
      return tally;
    }
    for (int row = 0; row < result->rows(); ++row) {
      tally.emplace(std::string(result->bytes(row, 0)),
                    EdgeTally{.edges = static_cast<std::uint64_t>(result->int8(row, 1)),
                              .retracted = static_cast<std::uint64_t>(result->int8(row, 2))});
    }
    return tally;
  }

  std::vector<EdgeId> edges_with(const std::string& key, const std::string& value,
                                 std::uint64_t snapshot) const override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t visible = visible_counts(snapshot).second;
    std::vector<EdgeId> found;
    std::optional<Result> result;
    // The EXISTS matches a key and value in the same unnest row, so both must come from one
    // metadata pair.
    if (!run("edges_with",
             "SELECT e.id FROM tessarin_edges e WHERE e.id <= $3::int8 AND EXISTS "
             "(SELECT 1 FROM unnest(e.keys, e.vals) AS m(key, value) "
             "WHERE m.key = $1::bytea AND m.value = $2::bytea) ORDER BY e.id",
             Params().bytes(key).bytes(value).int8(static_cast<std::int64_t>(visible)), &result)) {
      return found;
    }
    for (int row = 0; row < result->rows(); ++row) {
      found.push_back(static_cast<EdgeId>(result->int8(row, 0)));
    }
    return found;
  }

 private:
  static Status read_only(const std::string& what) {
    return Status::invalid_argument(what + ": the store was opened for reading");
  }

  // Example: a limit of UINT64_MAX becomes INT64_MAX rather than a negative LIMIT.
  static std::int64_t clamp(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
  }

  // The nodes and edges visible at `snapshot`: the head's for any snapshot
  // at or past it, one query (then kept) for an earlier one.
  std::pair<std::uint64_t, std::uint64_t> visible_counts(std::uint64_t snapshot) const {
    // At or past the head the answer is the head's counts. An earlier snapshot costs one query,
    // whose result is then cached in `visible_`.
    if (snapshot >= head_.snapshot) {
      return {head_.nodes, head_.edges};
    }
    if (const auto found = visible_.find(snapshot); found != visible_.end()) {
      return found->second;
    }
    std::optional<Result> result;
    const auto at = static_cast<std::int64_t>(snapshot);
    if (!run("visible",
             "SELECT (SELECT coalesce(max(id), 0) FROM tessarin_nodes WHERE created <= "
             "$1::int8)::int8, (SELECT coalesce(max(id), 0) FROM tessarin_edges WHERE "
             "created <= $1::int8)::int8",
             Params().int8(at), &result) ||
        result->rows() != 1) {
      // A failure is not cached, so a later call can try again. The failure itself is already
      // recorded by `run`.
      return {0, 0};
    }
    // The query reads the largest ids created at or before `snapshot`. min keeps the counts within
    // the head read at open.
    const std::pair<std::uint64_t, std::uint64_t> counts{
        std::min<std::uint64_t>(static_cast<std::uint64_t>(result->int8(0, 0)), head_.nodes),
        std::min<std::uint64_t>(static_cast<std::uint64_t>(result->int8(0, 1)), head_.edges)};
    visible_.emplace(snapshot, counts);
    return counts;
  }

  // Answers with the earliest retraction snapshot, but only when it is at or before `at`.
  std::optional<std::uint64_t> retraction(EdgeId edge, std::uint64_t at) const {
    const auto found = retracted_.find(edge);
    if (found == retracted_.end() || found->second > at) {
      return std::nullopt;
    }
    return found->second;
  }

  // Lists every edge whose first retraction is at or before `snapshot`. edge_tally passes this
  // list to its FILTER.
  std::vector<std::int64_t> retracted_by(std::uint64_t snapshot) const {
    std::vector<std::int64_t> edges;
    for (const auto& [edge, at] : retracted_) {
      if (at <= snapshot) {
        edges.push_back(edge);
      }
    }
    return edges;
  }

  // Retraction is shown as two metadata entries on a copy; the stored record is never changed.
  Edge overlaid(const Edge& stored, std::uint64_t snapshot) const {
    Edge read = stored;
    if (const std::optional<std::uint64_t> from = retraction(stored.id, snapshot)) {
      read.metadata["evidence_state"] = "retracted";
      read.metadata["retracted_at"] = std::to_string(*from);
    }
    return read;
  }

  // A node, with the skeleton of both its edge lists when `lists`: (id,
  // class, relation) per edge up to the head, in creation order. A node
  // with short lists comes with all its edges and the nodes at their far
  // ends instead (`fetch_neighbourhood`); a long one with its skeleton, and
  // a walk then fetches only the edges it shows.
  const NodeEntry* fetch_node(NodeId id, bool lists) const {
    // A cached entry serves when it already has lists, or when lists are not asked for.
    if (const auto found = nodes_.find(id);
        found != nodes_.end() && (found->second.lists || !lists)) {
      return &found->second;
    }
    // Lists are tried first through the neighbourhood fetch. It returns an entry without lists
    // when a list was cut at kWholeList, and then this falls through to the skeleton query.
    if (lists) {
      if (const NodeEntry* entry = fetch_neighbourhood(id); entry != nullptr && entry->lists) {
        return entry;
      }
      if (!failure_.is_ok()) {
        return nullptr;
      }
    }
    std::optional<Result> result;
    // node_columns() reads `$2` as the head's edge count, so the query sends that second parameter
    // even though the WHERE clause uses only `$1`.
    if (!run("node", "SELECT " + node_columns() + " FROM tessarin_nodes n WHERE n.id = $1::int8",
             Params().int8(id).int8(static_cast<std::int64_t>(head_.edges)), &result) ||
        result->rows() != 1) {
      return nullptr;
    }
    // keep_node replaces an entry kept without lists by one that has them.
    return keep_node(*result, 0, 0, /*lists=*/true);
  }

  // The node `id` with both its lists whole, each edge with the node at its
  // far end, in one exchange: what walks from a node read next. Lists longer
  // than kWholeList are not fetched whole: the node is then kept without
  // lists, and null only when a query failed.
  const NodeEntry* fetch_neighbourhood(NodeId id) const {
    // The node's own row is asked for only when it is not cached. Result indexes shift by one when
    // it is not asked for.
    std::vector<Statement> statements;
    const bool row = !nodes_.contains(id);
    if (row) {
      statements.push_back({.name = "node_row",
                            .sql = "SELECT " TESSARIN_NODE_COLUMNS_OF_N
                                   " FROM tessarin_nodes n WHERE n.id = $1::int8",
                            .params = Params().int8(id)});
    }
    // `$1` is a one-element owner array, `$2` the head's edge count, and `$3` is kWholeList + 1.
    // The extra row lets keep_neighbourhoods tell a full list from a longer one.
    for (const bool incoming : {false, true}) {
      statements.push_back({.name = incoming ? "in_neighbours" : "out_neighbours",
                            .sql = neighbours_sql(incoming, "unnest($1::int8[]) AS o(owner)", 2),
                            .params = Params()
                                          .int8_array({static_cast<std::int64_t>(id)})
                                          .int8(static_cast<std::int64_t>(head_.edges))
                                          .int8(static_cast<std::int64_t>(kWholeList) + 1)});
    }
    std::vector<Result> results;
    if (!run_all(statements, &results)) {
      return nullptr;
    }
    // The entry is kept without lists. keep_neighbourhoods then adds them, if neither list was
    // cut.
    if (row) {
      if (results[0].rows() != 1 || keep_node(results[0], 0, 0, /*lists=*/false) == nullptr) {
        return nullptr;
      }
    }
    if (!keep_neighbourhoods({id}, results[row ? 1 : 0], results[row ? 2 : 1])) {
      return nullptr;
    }
    return &nodes_.at(id);
  }

  // The edges of one list of each node of `owners` (an SQL row source with
  // a column `owner`), each with the node at its far end: the first
  // kWholeList + 1 per node (`$limit`, `$edges` the head's edge count).
  static std::string neighbours_sql(bool incoming, const std::string& owners, int edges) {
    // Each row is laid out as owner at 0, edge columns at 1 to 13, relation at 14 and far node
    // columns from 15. The LEFT JOIN leaves the node columns NULL when the far node is missing.
    const std::string near = incoming ? "target" : "source";
    const std::string far = incoming ? "source" : "target";
    return "SELECT o.owner::int8, " TESSARIN_EDGE_COLUMNS_OF_E
           ", e.relation, " TESSARIN_NODE_COLUMNS_OF_N " FROM " +
           owners + " CROSS JOIN LATERAL (SELECT * FROM tessarin_edges WHERE " + near +
           " = o.owner AND id <= $" + std::to_string(edges) + "::int8 ORDER BY id LIMIT $" +
           std::to_string(edges + 1) + "::int8) e LEFT JOIN tessarin_nodes n ON n.id = e." + far +
           " ORDER BY o.owner, e.id";
  }

  // Keeps the rows of neighbours_sql, out and in, for `owners`: every edge
  // and far-end node, and the lists of each owner kept already whose lists
  // came whole. False when a row does not read.
  bool keep_neighbourhoods(const std::vector<NodeId>& owners, const Result& out,
                           const Result& in) const {
    // Lists are collected per owner before any is assigned, so a list that turns out too long
    // never replaces anything.
    std::map<NodeId, std::array<std::vector<Link>, 2>> lists;
    for (const NodeId owner : owners) {
      lists.try_emplace(owner);
    }
    std::set<NodeId> cut;  // owners with a list longer than kWholeList
    for (std::size_t list = 0; list < 2; ++list) {
      const Result& result = list == 0 ? out : in;
      for (int at = 0; at < result.rows(); ++at) {
        const auto owner = static_cast<NodeId>(result.int8(at, 0));
        Edge edge;
        // A row for an owner that was not asked for, an unreadable edge, or a missing far node all
        // fail the whole keep.
        if (!lists.contains(owner) || !read_edge(result, at, 1, &edge) || result.null(at, 15)) {
          return false;
        }
        std::vector<Link>& links = lists[owner][list];
        // The (kWholeList + 1)th link arrives when kWholeList links are already held. Only a list
        // longer than kWholeList reaches that point.
        if (links.size() == kWholeList) {
          cut.insert(owner);
        }
        Link link{.id = edge.id, .relation_class = static_cast<std::int16_t>(edge.relation_class)};
        if (!result.null(at, 14)) {
          link.relation = std::string(result.bytes(at, 14));
        }
        links.push_back(std::move(link));
        // An edge already cached is kept as it is. Records never change, so the new copy would be
        // equal.
        edges_.try_emplace(edge.id, std::move(edge));
        if (keep_node(result, at, 15, /*lists=*/false) == nullptr) {
          return false;
        }
      }
    }
    // Lists are given only to owners kept without them and not cut. Those of an owner already
    // holding lists are left alone.
    for (auto& [owner, both] : lists) {
      const auto found = nodes_.find(owner);
      if (found != nodes_.end() && !found->second.lists && !cut.contains(owner)) {
        found->second.out = std::move(both[0]);
        found->second.in = std::move(both[1]);
        found->second.lists = true;
      }
    }
    return true;
  }

  // The node of `result`'s row from `first` on, kept: TESSARIN_NODE_COLUMNS,
  // then its two lists when `lists` (node_columns()). A node kept without
  // lists gains them.
  const NodeEntry* keep_node(const Result& result, int row, int first, bool lists) const {
    // This returns early on the same condition as fetch_node's cache test, so an entry is parsed
    // only when it is new or is gaining lists.
    const auto id = static_cast<NodeId>(result.int8(row, first));
    const auto found = nodes_.find(id);
    if (found != nodes_.end() && (found->second.lists || !lists)) {
      return &found->second;
    }
    NodeEntry entry;
    entry.lists = lists;
    // With `lists`, the two aggregated link columns follow the thirteen node columns, at first+13
    // and first+14.
    if (!read_node(result, row, first, head_.dimension, &entry.node) ||
        (lists && (!read_links(result.bytes(row, first + 13), &entry.out) ||
                   !read_links(result.bytes(row, first + 14), &entry.in)))) {
      return nullptr;
    }
    if (found != nodes_.end()) {
      found->second = std::move(entry);
      return &found->second;
    }
    return &nodes_.emplace(id, std::move(entry)).first->second;
  }

  // The node's columns and its lists bounded by the query's parameter
  // `$edges` (the head's edge count).
  static std::string node_columns(int edges = 2) {
    // Each link is packed in SQL as 8-byte id, 2-byte class, 4-byte relation length (-1 when NULL)
    // and the relation bytes, concatenated in id order. read_links parses this format.
    const auto links = [&](const char* end) {
      return std::string(
                 "(SELECT string_agg(int8send(x.id) || int2send(x.relation_class) || "
                 "int4send(coalesce(length(x.relation), -1)) || coalesce(x.relation, ''::bytea), "
                 "''::bytea ORDER BY x.id) FROM tessarin_edges x WHERE x.") +
             end + " = n.id AND x.id <= $" + std::to_string(edges) + "::int8)";
    };
    return TESSARIN_NODE_COLUMNS_OF_N ", " + links("source") + ", " + links("target");
  }

  static bool read_links(std::string_view data, std::vector<Link>* out) {
    out->clear();
    // Reads `size` bytes as a big-endian number, the byte order int8send, int2send and int4send
    // produce.
    const auto number = [&](std::size_t at, std::size_t size) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[at + i]);
      }
      return value;
    };
    for (std::size_t at = 0; at < data.size();) {
      // A link's fixed header is 14 bytes (8 + 2 + 4). Data that ends inside a header fails.
      if (data.size() - at < 14) {
        return false;
      }
      Link link{.id = static_cast<EdgeId>(number(at, 8)),
                .relation_class = static_cast<std::int16_t>(number(at + 8, 2))};
      // Example: the relation "ab" gives length 2 and two more bytes, 16 in all. A length of -1
      // leaves `relation` empty, matching an edge whose relation is NULL.
      const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(number(at + 10, 4)));
      at += 14;
      if (length >= 0) {
        if (data.size() - at < static_cast<std::size_t>(length)) {
          return false;
        }
        link.relation = std::string(data.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
      }
      out->push_back(std::move(link));
    }
    return true;
  }

  // Edges are cached by id. On a miss, one query fetches the edge alone, without its far node.
  const Edge* fetch_edge(EdgeId id) const {
    if (const auto found = edges_.find(id); found != edges_.end()) {
      return &found->second;
    }
    std::optional<Result> result;
    Edge edge;
    if (!run("edge", "SELECT " TESSARIN_EDGE_COLUMNS " FROM tessarin_edges WHERE id = $1::int8",
             Params().int8(id), &result) ||
        result->rows() != 1 || !read_edge(*result, 0, 0, &edge)) {
      return nullptr;
    }
    return &edges_.emplace(id, std::move(edge)).first->second;
  }

  // The edges of one list a walk shows, each with its place in the visible
  // list (from 1), and the length of that list.
  struct Gathered {
    // `length` counts every visible link of the list, picked or not. `shown` pairs each picked
    // edge with its 1-based place.
    std::uint64_t length = 0;
    std::vector<std::pair<std::uint64_t, Edge>> shown;
  };

  // Gathers the edges of `node`'s list that `wanted` picks, visible at
  // `snapshot`, fetching those not kept yet in one query together with the
  // nodes at their far ends (which the next step of a walk reads).
  template <typename Wanted>
  Gathered gather(NodeId node, bool incoming, std::uint64_t snapshot, Wanted&& wanted) const {
    // Node 0, or a node past the head, yields an empty result without a query.
    Gathered gathered;
    if (node == 0 || node > head_.nodes) {
      return gathered;
    }
    const std::uint64_t visible = visible_counts(snapshot).second;
    const NodeEntry* entry = fetch_node(node, /*lists=*/true);
    if (entry == nullptr) {
      return gathered;
    }
    std::vector<std::pair<std::uint64_t, EdgeId>> picked;
    std::vector<std::int64_t> missing;
    for (const Link& link : incoming ? entry->in : entry->out) {
      // Lists are ascending by id, so the first invisible link ends the list at this snapshot.
      if (link.id > visible) {
        break;
      }
      ++gathered.length;
      if (wanted(link)) {
        picked.emplace_back(gathered.length, link.id);
        if (!edges_.contains(link.id)) {
          missing.push_back(link.id);
        }
      }
    }
    if (!missing.empty()) {
      // A short list is fetched whole, both ways, in the same query: the
      // next walk from this node (another class or relation, the other
      // direction) then costs nothing. A long one only as far as asked.
      if (entry->out.size() + entry->in.size() <= kWholeList) {
        missing.clear();
        for (const std::vector<Link>* list : {&entry->out, &entry->in}) {
          for (const Link& link : *list) {
            if (!edges_.contains(link.id)) {
              missing.push_back(link.id);
            }
          }
        }
      }
      fetch_edges(node, missing);
    }
    // An edge still uncached after the fetch means the fetch failed. The whole result is dropped
    // rather than shown with gaps.
    for (const auto& [place, id] : picked) {
      const auto found = edges_.find(id);
      if (found == edges_.end()) {
        gathered.shown.clear();
        gathered.length = 0;
        return gathered;
      }
      gathered.shown.emplace_back(place, overlaid(found->second, snapshot));
    }
    return gathered;
  }

  // The caller's visit runs outside the lock.
  static std::uint64_t show(const Gathered& gathered,
                            const std::function<bool(const Edge&)>& visit) {
    // The place returned is that of the edge where `visit` stopped. Example: five visible edges,
    // picks at places 2 and 4, a stop at 4 returns 4, and no stop returns 5.
    for (const auto& [place, edge] : gathered.shown) {
      if (!visit(edge)) {
        return place;
      }
    }
    return gathered.length;
  }

  // The edges `ids` of `node`'s lists, each with the node at its other end.
  void fetch_edges(NodeId node, const std::vector<std::int64_t>& ids) const {
    std::optional<Result> result;
    // The CASE picks the end other than `node`. For an edge from `node` to itself it picks the
    // target, which is `node`.
    if (!run("edges",
             "SELECT " TESSARIN_EDGE_COLUMNS_OF_E ", " TESSARIN_NODE_COLUMNS_OF_N
             " FROM tessarin_edges e JOIN tessarin_nodes n ON n.id = CASE WHEN e.source = "
             "$2::int8 THEN e.target ELSE e.source END WHERE e.id = ANY($1::int8[]) ORDER BY e.id",
             Params().int8_array(ids).int8(node), &result)) {
      return;
    }
    for (int row = 0; row < result->rows(); ++row) {
      Edge edge;
      if (!read_edge(*result, row, 0, &edge)) {
        return;
      }
      edges_.try_emplace(edge.id, std::move(edge));
      (void)keep_node(*result, row, 13, /*lists=*/false);
    }
  }

  // The space-separated words of a name, as the name index holds them.
  static std::vector<std::string_view> name_words_of(std::string_view name) {
    // Empty words from repeated, leading or trailing spaces are dropped. Example: "  new  york "
    // gives "new" and "york".
    std::vector<std::string_view> words;
    while (!name.empty()) {
      const std::size_t space = name.find(' ');
      if (const std::string_view word = name.substr(0, space); !word.empty()) {
        words.push_back(word);
      }
      name = space == std::string_view::npos ? std::string_view() : name.substr(space + 1);
    }
    return words;
  }

  // The nodes named `key` (as far as the head, at most kNameLimit), kept.
  // A question is read by looking up every run of its words, so the same
  // exchange also looks up each run of `key`'s words, learns which of its
  // words any name holds, and fetches the named nodes, which are read next.
  bool fetch_names(const std::string& key, const std::vector<std::string_view>& words) const {
    // For n words there are n(n+1)/2 runs, which is 78 at twelve words. Above twelve words only
    // `key` itself is looked up.
    constexpr std::size_t kMaxRunWords = 12;
    std::vector<std::string> keys = {key};
    if (words.size() <= kMaxRunWords) {
      for (std::size_t begin = 0; begin < words.size(); ++begin) {
        std::string run;
        for (std::size_t end = begin; end < words.size(); ++end) {
          run += (end == begin ? "" : " ");
          run += words[end];
          // A run equal to `key` would repeat keys[0]. Runs already cached need no lookup.
          if (run != key && !names_.contains(run)) {
            keys.push_back(run);
          }
        }
      }
    }
    // Sorting starts after `key`, which keeps place 1 in the SQL. Duplicates among the runs are
    // removed.
    std::sort(keys.begin() + 1, keys.end());
    keys.erase(std::unique(keys.begin() + 1, keys.end()), keys.end());
    std::vector<std::string> unknown;
    // Only words never asked about are queried for their first node. The answer is cached in
    // `word_first_`.
    for (const std::string_view word : words) {
      if (!word_first_.contains(std::string(word))) {
        unknown.emplace_back(word);
      }
    }
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    const auto head_nodes = static_cast<std::int64_t>(head_.nodes);
    const auto head_edges = static_cast<std::int64_t>(head_.edges);
    const auto limit = static_cast<std::int64_t>(TessarinDB::kNameLimit);
    // The nodes named by each of `keys` ($1) up to the head ($2), at most
    // kNameLimit ($3) each.
    const char* const named =
        "FROM unnest($1::bytea[]) WITH ORDINALITY AS k(name, place) CROSS JOIN LATERAL (SELECT "
        "node FROM tessarin_node_metadata WHERE key = 'entity_key'::bytea AND value = k.name "
        "AND node <= $2::int8 ORDER BY node LIMIT $3::int8) m";
    std::vector<Statement> statements;
    statements.push_back(
        {.name = "names",
         .sql = std::string("SELECT k.place::int8, m.node ") + named + " ORDER BY k.place, m.node",
         .params = Params().bytes_array(keys).int8(head_nodes).int8(limit)});
    statements.push_back({.name = "named_nodes",
                          .sql = "SELECT " TESSARIN_NODE_COLUMNS_OF_N
                                 " FROM tessarin_nodes n WHERE n.id IN (SELECT m.node " +
                                 std::string(named) + ")",
                          .params = Params().bytes_array(keys).int8(head_nodes).int8(limit)});
    // A walk starts from a named node: the first few come with their
    // neighbourhoods.
    const std::string owners = "(SELECT DISTINCT m.node AS owner " + std::string(named) +
                               " ORDER BY m.node LIMIT " + std::to_string(kNamedNeighbourhoods) +
                               ") o";
    for (const bool incoming : {false, true}) {
      statements.push_back({.name = incoming ? "named_in" : "named_out",
                            .sql = neighbours_sql(incoming, owners, 4),
                            .params = Params()
                                          .bytes_array(keys)
                                          .int8(head_nodes)
                                          .int8(limit)
                                          .int8(head_edges)
                                          .int8(static_cast<std::int64_t>(kWholeList) + 1)});
    }
    if (!unknown.empty()) {
      statements.push_back(
          {.name = "name_words",
           .sql = "SELECT w.word, coalesce((SELECT min(node) FROM tessarin_name_words WHERE "
                  "word = w.word AND node <= $2::int8), 0)::int8 FROM unnest($1::bytea[]) AS "
                  "w(word)",
           .params = Params().bytes_array(unknown).int8(head_nodes)});
    }
    std::vector<Result> results;
    if (!run_all(statements, &results)) {
      return false;
    }
    // One list per key, by its place in `keys`. Rows arrive ordered by place and node, so each
    // list is ascending.
    std::vector<std::vector<NodeId>> found(keys.size());
    for (int row = 0; row < results[0].rows(); ++row) {
      const std::int64_t place = results[0].int8(row, 0);
      if (place < 1 || static_cast<std::size_t>(place) > keys.size()) {
        return false;
      }
      found[static_cast<std::size_t>(place - 1)].push_back(
          static_cast<NodeId>(results[0].int8(row, 1)));
    }
    std::set<NodeId> named_nodes;
    for (int row = 0; row < results[1].rows(); ++row) {
      if (keep_node(results[1], row, 0, /*lists=*/false) == nullptr) {
        return false;
      }
      named_nodes.insert(static_cast<NodeId>(results[1].int8(row, 0)));
    }
    // The set yields ascending ids, so the first kNamedNeighbourhoods of them are the owners the
    // SQL chose with ORDER BY m.node LIMIT.
    std::vector<NodeId> owners_kept(named_nodes.begin(), named_nodes.end());
    owners_kept.resize(std::min(owners_kept.size(), kNamedNeighbourhoods));
    if (!keep_neighbourhoods(owners_kept, results[2], results[3])) {
      return false;
    }
    // The fifth result exists only when unknown words were asked about.
    if (results.size() > 4) {
      for (int row = 0; row < results[4].rows(); ++row) {
        word_first_.try_emplace(std::string(results[4].bytes(row, 0)),
                                static_cast<std::uint64_t>(results[4].int8(row, 1)));
      }
    }
    // try_emplace leaves any name already cached as it was.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      names_.try_emplace(std::move(keys[i]), std::move(found[i]));
    }
    return true;
  }

  // Bounded by the head's node count, with the limit clamped into int64. A limit of 0 sends no
  // query.
  std::vector<NodeId> search(const std::string& key, const std::string& value,
                             std::uint64_t limit) const {
    std::vector<NodeId> nodes;
    std::optional<Result> result;
    if (limit == 0 ||
        !run("search",
             "SELECT node FROM tessarin_node_metadata WHERE key = $1::bytea AND value = "
             "$2::bytea AND node <= $3::int8 ORDER BY node LIMIT $4::int8",
             Params()
                 .bytes(key)
                 .bytes(value)
                 .int8(static_cast<std::int64_t>(head_.nodes))
                 .int8(clamp(limit)),
             &result)) {
      return nodes;
    }
    for (int row = 0; row < result->rows(); ++row) {
      nodes.push_back(static_cast<NodeId>(result->int8(row, 0)));
    }
    return nodes;
  }

  // Whether any node or edge up to the head holds `text` as its text, a
  // metadata key or value: the memory store walks a relation only by a
  // name it holds somewhere, and passes over nothing otherwise.
  bool known_string(const std::string& text) const {
    // Whether a text is known up to the head never changes, so both answers are cached. A failed
    // query returns false without caching.
    if (const auto found = known_.find(text); found != known_.end()) {
      return found->second;
    }
    std::optional<Result> result;
    const auto nodes = static_cast<std::int64_t>(head_.nodes);
    const auto edges = static_cast<std::int64_t>(head_.edges);
    if (!run("known",
             "SELECT EXISTS (SELECT 1 FROM tessarin_relations WHERE relation = $1::bytea "
             "AND first_edge <= $3::int8) "
             "OR EXISTS (SELECT 1 FROM tessarin_node_metadata WHERE key = $1::bytea AND "
             "node <= $2::int8) "
             "OR EXISTS (SELECT 1 FROM tessarin_nodes WHERE id <= $2::int8 AND (text = "
             "$1::bytea OR $1::bytea = ANY(keys) OR $1::bytea = ANY(vals))) "
             "OR EXISTS (SELECT 1 FROM tessarin_edges WHERE id <= $3::int8 AND "
             "($1::bytea = ANY(keys) OR $1::bytea = ANY(vals)))",
             Params().bytes(text).int8(nodes).int8(edges), &result) ||
        result->rows() != 1) {
      return false;
    }
    const bool known = result->boolean(0, 0);
    known_.emplace(text, known);
    return known;
  }

  // The full list of distinct words, each with its lowest node up to the head, is loaded on first
  // use. A failure leaves `words_` empty, so the next call tries again.
  bool load_words() const {
    if (words_) {
      return true;
    }
    std::optional<Result> result;
    if (!run("words",
             "SELECT word, min(node)::int8 FROM tessarin_name_words WHERE node <= $1::int8 "
             "GROUP BY word",
             Params().int8(static_cast<std::int64_t>(head_.nodes)), &result)) {
      return false;
    }
    words_.emplace();
    for (int row = 0; row < result->rows(); ++row) {
      words_->emplace_back(std::string(result->bytes(row, 0)),
                           static_cast<std::uint64_t>(result->int8(row, 1)));
    }
    return true;
  }

  // Loaded on first use like the word list. Relations come back unordered, and the std::map orders
  // them.
  bool load_relations() const {
    if (relations_) {
      return true;
    }
    std::optional<Result> result;
    if (!run("relations",
             "SELECT relation, first_edge FROM tessarin_relations WHERE first_edge <= "
             "$1::int8",
             Params().int8(static_cast<std::int64_t>(head_.edges)), &result)) {
      return false;
    }
    relations_.emplace();
    for (int row = 0; row < result->rows(); ++row) {
      relations_->emplace(std::string(result->bytes(row, 0)),
                          static_cast<std::uint64_t>(result->int8(row, 1)));
    }
    return true;
  }

  // Runs one query; a failure is kept (the first one) for `failure()`,
  // since the store's reads have no error of their own to return.
  bool run(const std::string& name, const std::string& sql, const Params& params,
           std::optional<Result>* out) const {
    // Only the first failure is recorded. Later ones would follow from reading after it.
    const Status status = connection_->query(name, sql, params, out);
    if (!status.is_ok() && failure_.is_ok()) {
      failure_ = status;
    }
    return status.is_ok();
  }

  bool run_all(const std::vector<Statement>& statements, std::vector<Result>* out) const {
    const Status status = connection_->query_all(statements, out);
    if (!status.is_ok() && failure_.is_ok()) {
      failure_ = status;
    }
    return status.is_ok();
  }

  // `curation_` and `retracted_` are not guarded: they are written only by load_curation at open
  // and read afterwards.
  mutable std::mutex mutex_;  // the connection, every cache below and the failure
  mutable Status failure_;
  std::unique_ptr<Connection> connection_;
  const Head head_;
  // Curation, read whole when the store opens: few records in any store.
  std::vector<CurationRecord> curation_;
  // An edge maps to the snapshot of its earliest retraction.
  std::unordered_map<EdgeId, std::uint64_t> retracted_;  // edge -> first retraction
  // What was fetched. Records never change once stored, and every query is
  // bounded by the head, so nothing kept here ever goes stale.
  mutable std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> visible_;
  // Node entries; an entry may lack lists until a walk asks for them.
  mutable std::unordered_map<NodeId, NodeEntry> nodes_;
  mutable std::unordered_map<EdgeId, Edge> edges_;
  // Per embedding coordinate, its nodes up to the head, ascending.
  struct Posting {
    NodeId node = 0;
    float value = 0.0F;
    double norm = 0.0;  // the node's
  };
  // Filled per coordinate on first use by nearest_nodes, and never evicted.
  mutable std::unordered_map<std::int32_t, std::vector<Posting>> postings_;
  // Keyed by word and visible node count.
  mutable std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> word_counts_;
  // Whether a text is held anywhere up to the head, as known_string answers it.
  mutable std::unordered_map<std::string, bool> known_;
  // Names looked up: their nodes up to the head (at most kNameLimit), and
  // per word of a name looked up, the first node whose name holds it (0:
  // none up to the head).
  mutable std::unordered_map<std::string, std::vector<NodeId>> names_;
  // 0 marks a word no name up to the head holds. nodes_named then answers empty without a query.
  mutable std::unordered_map<std::string, std::uint64_t> word_first_;
  // Empty until load_words succeeds.
  mutable std::optional<std::vector<std::pair<std::string, std::uint64_t>>> words_;
  // Empty until load_relations succeeds.
  mutable std::optional<std::map<std::string, std::uint64_t>> relations_;
};

// --- The store ------------------------------------------------------------

// Rows of one table fetched a chunk at a time, in id order.
class Chunks {
 public:
  // The SQL takes `$1` as the last key read and `$2` as the chunk size. Its first column must be
  // the ordering key, since `next` reads it to resume.
  Chunks(Connection* connection, std::string name, std::string sql)
      : connection_(connection), name_(std::move(name)), sql_(std::move(sql)) {}

  // The next row, or false at the end; `*status` says whether the end is an error.
  [[nodiscard]] bool next(const Result** result, int* row, Status* status) {
    // Example: 45000 rows arrive as 20000, 20000 and 5000, and the short chunk sets `done_`. At
    // exactly 40000 a third query returns no rows and ends the run.
    if (!result_ || next_ >= result_->rows()) {
      if (done_) {
        return false;
      }
      std::optional<Result> fetched;
      *status = connection_->query(name_, sql_, Params().int8(after_).int8(kLoadChunk), &fetched);
      if (!status->is_ok()) {
        return false;
      }
      result_ = std::move(fetched);
      next_ = 0;
      // A full chunk might be the last one. Only a short chunk proves the table is exhausted.
      done_ = result_->rows() < kLoadChunk;
      if (result_->rows() == 0) {
        return false;
      }
    }
    *result = &*result_;
    *row = next_++;
    // The next query resumes after this key, so it depends on the SQL ordering by its first
    // column.
    after_ = result_->int8(*row, 0);
    return true;
  }

 private:
  Connection* connection_;
  std::string name_;
  std::string sql_;
  std::optional<Result> result_;
  int next_ = 0;
  std::int64_t after_ = 0;
  bool done_ = false;
};

// Wraps either a reader (a TessarinDB over a Reader backend) or a writer (an in-memory TessarinDB
// loaded from the tables, with the lock-holding connection). `flush` appends what the writer put
// since the last batch.
class DatabaseStore final : public Store {
 public:
  // The reader form: `reader` points at the backend `db` owns, for round trips and failures.
  DatabaseStore(std::string printable, std::unique_ptr<TessarinDB> db, const Reader* reader)
      : printable_(std::move(printable)), db_(std::move(db)), reader_(reader) {}

  // The writer form starts with an empty in-memory store of the head's dimension. `load` must run
  // before it is used.
  DatabaseStore(std::string printable, std::unique_ptr<Connection> connection, Head head)
      : printable_(std::move(printable)),
        db_(std::make_unique<TessarinDB>(head.dimension)),
        connection_(std::move(connection)),
        flushed_{head} {}

  TessarinDB& db() override { return *db_; }
  const std::string& address() const override { return printable_; }
  // Only the writer form holds a connection.
  bool writer() const override { return connection_ != nullptr; }
  std::uint64_t flushed_snapshot() const override {
    // A reader's in-memory store reports the head's snapshot, which is the snapshot read at open.
    return connection_ ? flushed_.snapshot : db_->snapshot();
  }
  std::unique_lock<std::mutex> writer_guard() override { return std::unique_lock(writer_mutex_); }
  std::uint64_t round_trips() const override {
    // Each form counts round trips on its own connection.
    return connection_ ? connection_->round_trips() : reader_->round_trips();
  }
  // A writer's reads come from memory, so only a reader can report a failed read.
  Status read_failure() const override { return connection_ ? Status::ok() : reader_->failure(); }

  // Puts every stored record into the writer's copy, in put order.
  [[nodiscard]] Status load() {
    // All three streams are keyed by the first column in ascending order: node id, edge id or
    // curation snapshot.
    Chunks nodes(connection_.get(), "load_nodes",
                 "SELECT " TESSARIN_NODE_COLUMNS
                 " FROM tessarin_nodes WHERE id > $1::int8 ORDER BY id LIMIT $2::int8");
    Chunks edges(connection_.get(), "load_edges",
                 "SELECT " TESSARIN_EDGE_COLUMNS
                 " FROM tessarin_edges WHERE id > $1::int8 ORDER BY id LIMIT $2::int8");
    Chunks curation(connection_.get(), "load_curation",
                    "SELECT snapshot, kind, edges, keys, vals, text FROM tessarin_curation "
                    "WHERE snapshot > $1::int8 ORDER BY snapshot LIMIT $2::int8");
    struct Next {
      const Result* result = nullptr;
      int row = 0;
      bool more = false;
    };
    Status status;
    Next node;
    Next edge;
    Next record;
    // Each stream is primed only while the ones before it succeeded. A failure leaves `status` set
    // and the loop below never runs.
    node.more = nodes.next(&node.result, &node.row, &status);
    edge.more = status.is_ok() && edges.next(&edge.result, &edge.row, &status);
    record.more = status.is_ok() && curation.next(&record.result, &record.row, &status);
    // Any gap, mismatch or unreadable row is reported at the snapshot where the replay broke.
    const auto broken = [&](std::uint64_t at) {
      return Status::invalid_argument(printable_ +
                                      ": the store's records do not hold together at "
                                      "snapshot " +
                                      std::to_string(at));
    };
    // Every snapshot from 1 to the head must be made by exactly one record, node, edge or
    // curation, with that created snapshot. Replaying them in that order rebuilds the writer's
    // store as it was put.
    for (std::uint64_t at = 1; at <= flushed_.snapshot && status.is_ok(); ++at) {
      if (node.more && static_cast<std::uint64_t>(node.result->int8(node.row, 1)) == at) {
        Node read;
        NodeId id = 0;
        if (!read_node(*node.result, node.row, 0, flushed_.dimension, &read)) {
          return broken(at);
        }
        status = db_->put_node(NodeInput{.text = std::move(read.text),
                                         .embedding = std::move(read.embedding),
                                         .signature = read.signature,
                                         .group = read.group,
                                         .primary = read.primary,
                                         .secondary = read.secondary,
                                         .tertiary = read.tertiary,
                                         .metadata = std::move(read.metadata),
                                         .lattice_position = read.lattice_position,
                                         .extra_flag = read.extra_flag},
                               &id);
        // The in-memory store assigns ids itself. A different id from the stored one means the
        // tables skip or repeat an id.
        if (status.is_ok() && id != read.id) {
          return broken(at);
        }
        node.more = status.is_ok() && nodes.next(&node.result, &node.row, &status);
      } else if (edge.more && static_cast<std::uint64_t>(edge.result->int8(edge.row, 1)) == at) {
        Edge read;
        EdgeId id = 0;
        if (!read_edge(*edge.result, edge.row, 0, &read)) {
          return broken(at);
        }
        status = db_->put_edge(EdgeInput{.source = read.source,
                                         .target = read.target,
                                         .kind = read.kind,
                                         .relation_class = read.relation_class,
                                         .confidence = read.confidence,
                                         .metadata = std::move(read.metadata),
                                         .link_kind = read.link_kind,
                                         .link_class = read.link_class,
                                         .layout_link = read.layout_link,
                                         .weight = read.weight},
                               &id);
        if (status.is_ok() && id != read.id) {
          return broken(at);
        }
        edge.more = status.is_ok() && edges.next(&edge.result, &edge.row, &status);
      } else if (record.more &&
                 static_cast<std::uint64_t>(record.result->int8(record.row, 0)) == at) {
        CurationRecord read;
        if (!read_curation(*record.result, record.row, &read)) {
          return broken(at);
        }
        // Kind decides the replay: a catalog record replays its text, and the other kind replays
        // its retraction.
        status = read.kind == CurationRecord::Kind::catalog
                     ? db_->put_catalog(read.text)
                     : db_->retract_edges(read.edges, read.metadata);
        record.more = status.is_ok() && curation.next(&record.result, &record.row, &status);
      } else {
        return broken(at);
      }
    }
    if (!status.is_ok()) {
      return status;
    }
    // After the replay, the snapshot and both counts must match the head exactly, so rows beyond
    // it or missing rows are caught.
    if (db_->snapshot() != flushed_.snapshot ||
        db_->node_count(flushed_.snapshot) != flushed_.nodes ||
        db_->edge_count(flushed_.snapshot) != flushed_.edges) {
      return broken(db_->snapshot());
    }
    // Seeds the set of relations already in `tessarin_relations`, so that `flush` adds only new
    // ones.
    for (const std::string& relation : db_->relation_names(flushed_.snapshot)) {
      relations_.insert(relation);
    }
    return Status::ok();
  }

  // Appends everything put since the last batch in one transaction. Nodes, their metadata, name
  // words and postings are copied first, then edges streamed in pieces, then relations and
  // curation. The head then moves only if it still reads as this writer left it.
  Status flush() override {
    if (!connection_) {
      return Status::invalid_argument(printable_ + ": flush: the store was opened for reading");
    }
    const TessarinDB& db = *db_;
    const std::uint64_t now = db.snapshot();
    // Nothing was put since the last batch, so no exchange is needed.
    if (now == flushed_.snapshot) {
      return Status::ok();
    }
    // The new head comes from the in-memory store at `now`. It is committed only at the end and
    // adopted by `flushed_` only after that.
    const Head next{.dimension = flushed_.dimension,
                    .snapshot = now,
                    .nodes = db.node_count(now),
                    .edges = db.edge_count(now)};
    CopyRows nodes;
    CopyRows node_metadata;
    CopyRows name_words;
    CopyRows postings;
    CopyRows edges;
    CopyRows relations;
    CopyRows curation;
    std::set<std::string> new_relations;
    // Node ids run without gaps, so the new nodes are exactly flushed_.nodes + 1 to the new count.
    for (std::uint64_t id = flushed_.nodes + 1; id <= next.nodes; ++id) {
      const std::optional<Node> node = db.get_node(static_cast<NodeId>(id), now);
      if (!node) {
        return Status::io_error(printable_ + ": flush: node " + std::to_string(id) + " is missing");
      }
      add_node(*node, &nodes, &node_metadata, &name_words, &postings);
    }
    // Curation records of the half-open range (flushed snapshot, now], built before the
    // transaction begins.
    for (const CurationRecord& record : db.curation_records(flushed_.snapshot, now)) {
      curation.row(6);
      curation.int8(static_cast<std::int64_t>(record.snapshot));
      curation.int2(static_cast<std::int16_t>(record.kind));
      curation.int8_array(std::vector<std::int64_t>(record.edges.begin(), record.edges.end()));
      copy_metadata(record.metadata, &curation);
      curation.bytes(record.text);
    }
    // Each later step runs only while `status` is ok, so the first failure skips the rest and
    // leads to the ROLLBACK below.
    Status status = connection_->run("BEGIN");
    const std::pair<const char*, CopyRows*> node_copies[] = {
        {"COPY tessarin_nodes (" TESSARIN_NODE_COLUMNS ") FROM STDIN WITH (FORMAT binary)", &nodes},
        {"COPY tessarin_node_metadata (key, value, node) FROM STDIN WITH (FORMAT binary)",
         &node_metadata},
        {"COPY tessarin_name_words (word, node) FROM STDIN WITH (FORMAT binary)", &name_words},
        {"COPY tessarin_postings (coordinate, node, value) FROM STDIN WITH (FORMAT binary)",
         &postings}};
    // Empty tables send no COPY. finish() appends the trailer, as each COPY needs a complete
    // stream.
    for (const auto& [sql, rows] : node_copies) {
      if (status.is_ok() && !rows->empty()) {
        status = connection_->copy(sql, std::move(*rows).finish());
      }
    }
    // The edges, the most rows of a batch, go to the server in pieces as
    // they are built, so that it stores them meanwhile.
    if (status.is_ok() && next.edges > flushed_.edges) {
      // The edge COPY opens only when there are new edges. Its rows are built and sent in pieces
      // inside the loop.
      status = connection_->start_copy(
          "COPY tessarin_edges (id, created, source, target, kind, relation_class, confidence, "
          "weight, link_kind, link_class, layout_link, relation, keys, vals) "
          "FROM STDIN WITH (FORMAT binary)");
      // end_copy must close a copy that opened, even after a later failure, so this remembers
      // whether it did.
      const bool started = status.is_ok();
      for (std::uint64_t id = flushed_.edges + 1; status.is_ok() && id <= next.edges; ++id) {
        std::optional<Edge> edge = db.get_edge(static_cast<EdgeId>(id), now);
        // The record as stored, without a later retraction's marks.
        if (edge && db.retracted_at(edge->id, now)) {
          // The copy read at its own created snapshot precedes any retraction, so none of the
          // retraction's metadata marks reach the edge row.
          edge = db.get_edge(edge->id, edge->store_tail.created_snapshot);
        }
        if (!edge) {
          status =
              Status::io_error(printable_ + ": flush: edge " + std::to_string(id) + " is missing");
          break;
        }
        std::optional<std::string_view> relation;
        if (const auto found = edge->metadata.find("relation_id"); found != edge->metadata.end()) {
          relation = found->second;
          // A relation enters `tessarin_relations` once, with the first edge that uses it. Edges
          // are walked in id order, so that edge has the lowest id.
          if (!relations_.contains(found->second) && new_relations.insert(found->second).second) {
            relations.row(2);
            relations.bytes(found->second);
            relations.int8(edge->id);
          }
        }
        // Fourteen fields, matching the column list of the COPY: the thirteen edge columns with
        // `relation` between layout_link and the metadata arrays.
        edges.row(14);
        edges.int8(edge->id);
        edges.int8(static_cast<std::int64_t>(edge->store_tail.created_snapshot));
        edges.int8(edge->source);
        edges.int8(edge->target);
        edges.int2(static_cast<std::int16_t>(edge->kind));
        edges.int2(static_cast<std::int16_t>(edge->relation_class));
        edges.int8(double_bits(edge->confidence));
        edges.int8(double_bits(edge->weight));
        edges.int2(edge->link_kind);
        edges.int2(edge->link_class);
        edges.boolean(edge->layout_link);
        if (relation) {
          edges.bytes(*relation);
        } else {
          edges.null();
        }
        copy_metadata(edge->metadata, &edges);
        // Sending about 1 MiB at a time keeps memory bounded. Example: 3.5 MiB of rows goes as
        // three pieces, then the rest with the trailer.
        if (edges.size() >= kCopyPiece) {
          status = connection_->copy_piece(edges.take());
        }
      }
      if (status.is_ok()) {
        // The rest of the rows and the trailer close the stream.
        status = connection_->copy_piece(std::move(edges).finish());
      }
      if (started) {
        // A failure during the copy makes end_copy fail it, so no partial edge rows stay in the
        // transaction.
        const Status ended = connection_->end_copy(/*abandon=*/!status.is_ok());
        if (status.is_ok()) {
          status = ended;
        }
      }
    }
    const std::pair<const char*, CopyRows*> copies[] = {
        {"COPY tessarin_relations (relation, first_edge) FROM STDIN WITH (FORMAT binary)",
         &relations},
        {"COPY tessarin_curation (snapshot, kind, edges, keys, vals, text) FROM STDIN WITH "
         "(FORMAT binary)",
         &curation}};
    for (const auto& [sql, rows] : copies) {
      if (status.is_ok() && !rows->empty()) {
        status = connection_->copy(sql, std::move(*rows).finish());
      }
    }
    // Indexes are built once, after the first batch that brings edges, over rows already there.
    // Later batches keep them up.
    if (status.is_ok() && flushed_.edges == 0 && next.edges > 0) {
      status = connection_->run(kEdgeIndexes);
    }
    std::optional<Result> moved;
    if (status.is_ok()) {
      // Only from the head this writer knows: anything else means another
      // writer got past the lock, and this batch must not land on its work.
      status = connection_->query(
          "advance",
          "UPDATE tessarin_store SET snapshot = $1::int8, nodes = $2::int8, edges = $3::int8 "
          "WHERE one = 1 AND snapshot = $4::int8 AND nodes = $5::int8 AND edges = $6::int8 "
          "RETURNING one",
          Params()
              .int8(static_cast<std::int64_t>(next.snapshot))
              .int8(static_cast<std::int64_t>(next.nodes))
              .int8(static_cast<std::int64_t>(next.edges))
              .int8(static_cast<std::int64_t>(flushed_.snapshot))
              .int8(static_cast<std::int64_t>(flushed_.nodes))
              .int8(static_cast<std::int64_t>(flushed_.edges)),
          &moved);
      // No row returned means the head was not the one this writer last committed, so the batch is
      // rolled back.
      if (status.is_ok() && moved->rows() != 1) {
        status = Status::io_error(printable_ +
                                  ": flush: the store was changed by someone else; nothing was "
                                  "written");
      }
    }
    if (status.is_ok()) {
      // Commit comes only after every copy and the head update succeeded.
      status = connection_->run("COMMIT");
    }
    if (!status.is_ok()) {
      (void)connection_->run("ROLLBACK");
      // The result of the ROLLBACK is ignored, so the first error is the one reported. `flushed_`
      // is left as it was, and a later flush sends the same range again.
      return status;
    }
    // Adopted only after COMMIT, so `flushed_` always matches what the tables hold.
    flushed_ = next;
    // New relations join the stored set only once they are committed.
    relations_.merge(new_relations);
    return Status::ok();
  }

 private:
  // One node row, one metadata row per pair, one word row per distinct word of its "entity_key",
  // and one posting per nonzero finite coordinate. These are the rows the reader's indexes look
  // up.
  static void add_node(const Node& node, CopyRows* nodes, CopyRows* node_metadata,
                       CopyRows* name_words, CopyRows* postings) {
    nodes->row(13);
    nodes->int8(node.id);
    nodes->int8(static_cast<std::int64_t>(node.store_tail.created_snapshot));
    nodes->bytes(node.text);
    nodes->bytes(encode_embedding(node.embedding));
    nodes->int8(double_bits(embedding_norm(node.embedding)));
    nodes->int8(static_cast<std::int64_t>(node.signature));
    nodes->int8(node.group);
    // The flags are packed as bits, which read_node tests with AND.
    nodes->int2(static_cast<std::int16_t>(
        (node.primary ? kPrimary : 0) | (node.secondary ? kSecondary : 0) |
        (node.tertiary ? kTertiary : 0) | (node.extra_flag ? kExtra : 0)));
    // Without a position all three columns are NULL, and read_node tests only q.
    if (node.lattice_position) {
      nodes->int4(node.lattice_position->q);
      nodes->int4(node.lattice_position->r);
      nodes->int4(node.lattice_position->layer);
    } else {
      nodes->null();
      nodes->null();
      nodes->null();
    }
    copy_metadata(node.metadata, nodes);
    // Each pair becomes its own row, the key and value lookup metadata_search and fetch_names
    // query.
    for (const auto& [key, value] : node.metadata) {
      node_metadata->row(3);
      node_metadata->bytes(key);
      node_metadata->bytes(value);
      node_metadata->int8(node.id);
    }
    // The split matches name_words_of. The set drops repeated words, which the (word, node)
    // primary key requires: "new new york" gives two rows.
    if (const auto name = node.metadata.find("entity_key"); name != node.metadata.end()) {
      std::set<std::string_view> words;
      std::string_view rest = name->second;
      while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (const std::string_view word = rest.substr(0, space); !word.empty()) {
          words.insert(word);
        }
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      for (const std::string_view word : words) {
        name_words->row(2);
        name_words->bytes(word);
        name_words->int8(node.id);
      }
    }
    // -0.0 compares equal to 0.0 and is left out, as are NaN and infinities. The posting value is
    // the float's bit pattern in an int4.
    for (std::size_t index = 0; index < node.embedding.size(); ++index) {
      const float value = node.embedding[index];
      if (value != 0.0F && std::isfinite(value)) {
        postings->row(3);
        postings->int4(static_cast<std::int32_t>(index));
        postings->int8(node.id);
        postings->int4(static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(value)));
      }
    }
  }

  // `db_` owns the reader's backend, so `reader_` lives exactly as long as `db_`.
  std::string printable_;
  std::unique_ptr<TessarinDB> db_;
  // Null for a writer.
  const Reader* reader_ = nullptr;          // a reader's backend, owned by `db_`
  // Null for a reader. The writer's advisory lock is held by this connection's session.
  std::unique_ptr<Connection> connection_;  // a writer's, holding the lock
  // The head as last committed by this writer. It is compared against the table in `flush`.
  Head flushed_;                            // a writer's: what the tables hold
  // Relations already in `tessarin_relations`.
  std::set<std::string> relations_;         // a writer's: relations stored
  std::mutex writer_mutex_;
};

// Names this process in the server's activity view, so that take_writer_lock can report who holds
// the lock.
std::string host_name() {
  char name[256] = {};
  // One byte is held back from the zeroed buffer, so the name stays null-terminated even when it
  // is cut short.
  if (gethostname(name, sizeof name - 1) != 0) {
    return "an unknown host";
  }
  return name;
}

// Takes the writer's lock, or says who holds it.
Status take_writer_lock(Connection* connection, const std::string& printable) {
  // pg_try_advisory_lock does not wait: it answers at once, and a lock it grants stays with the
  // session until the connection closes.
  std::optional<Result> taken;
  if (Status status = connection->query("lock", "SELECT pg_try_advisory_lock($1::int8)",
                                        Params().int8(kWriterLock), &taken);
      !status.is_ok()) {
    return status;
  }
  // Granted, so this connection is now the store's only writer.
  if (taken->rows() == 1 && taken->boolean(0, 0)) {
    return Status::ok();
  }
  std::optional<Result> holder;
  std::string who = "a session that could not be named";
  // An advisory lock on one bigint shows as its two halves.
  if (connection
          ->query(
              "holder",
              "SELECT coalesce(a.application_name, ''), a.pid::int8, "
              "coalesce(host(a.client_addr), 'local socket') FROM pg_locks l "
              "JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'advisory' AND "
              "l.granted AND l.classid::int8 = $1::int8 AND l.objid::int8 = $2::int8",
              Params()
                  .int8(static_cast<std::int64_t>(static_cast<std::uint64_t>(kWriterLock) >> 32))
                  .int8(kWriterLock & 0xFFFFFFFF),
              &holder)
          .is_ok() &&
      holder->rows() > 0) {
    // Only the first holder row is named. If none can be found, the generic text above stands.
    who = "\"" + std::string(holder->bytes(0, 0)) + "\" (server process " +
          std::to_string(holder->int8(0, 1)) + ", from " + std::string(holder->bytes(0, 2)) + ")";
  }
  return Status::already_exists(printable + ": another writer holds the store: " + who);
}

}  // namespace

// Checks the address and dimension, connects, takes the writer's lock when writing, then reads or
// creates the head. A writer loads every record into memory; a reader gets a Reader backend with
// its curation read. `*out` and `*report` are written only on success.
Status open_database_store(const std::string& address, const StoreOptions& options,
                           std::unique_ptr<Store>* out, StoreFileReport* report) {
  std::string printable;
  if (Status status = check_address(address, &printable); !status.is_ok()) {
    return status;
  }
  if (options.dimension > StoreFile::kMaxDimension) {
    return Status::invalid_argument(printable + ": dimension " + std::to_string(options.dimension) +
                                    " is above " + std::to_string(StoreFile::kMaxDimension));
  }
  // Example: "tessarin reader: process 4242 on" followed by the host's name. This shows in the
  // server's activity view.
  const std::string name = std::string(options.writer ? "tessarin writer" : "tessarin reader") +
                           ": process " + std::to_string(getpid()) + " on " + host_name();
  std::unique_ptr<Connection> connection;
  if (Status status = Connection::open(address, printable, name, &connection); !status.is_ok()) {
    return status;
  }
  StoreFileReport opened;
  if (options.writer) {
    // The lock is taken before the head is read, so no other writer can move it between this read
    // and this writer's first flush.
    if (Status status = take_writer_lock(connection.get(), printable); !status.is_ok()) {
      return status;
    }
  }
  std::optional<Head> head;
  // A database without the tables reads as one without a store.
  std::optional<Result> exists;
  // to_regclass yields NULL for a missing table, so this tests for the table without an error.
  if (Status status = connection->query(
          "exists", "SELECT to_regclass('tessarin_store') IS NOT NULL", Params(), &exists);
      !status.is_ok()) {
    return status;
  }
  if (exists->rows() == 1 && exists->boolean(0, 0)) {
    if (Status status = read_head(connection.get(), printable, &head); !status.is_ok()) {
      return status;
    }
  }
  if (!head) {
    // Only a writer asked to create may make a store. A reader never creates one.
    if (!options.create || !options.writer) {
      return Status::invalid_argument(printable + ": the database holds no store");
    }
    // A dimension given for opening takes precedence over the one for a new store.
    const std::uint32_t dimension =
        options.dimension != 0 ? options.dimension : options.new_dimension;
    if (dimension == 0) {
      return Status::invalid_argument(printable + ": a new store needs a dimension");
    }
    Status status = connection->run("BEGIN");
    if (status.is_ok()) {
      status = connection->run(kSchema);
    }
    std::optional<Result> inserted;
    if (status.is_ok()) {
      // ON CONFLICT DO NOTHING leaves a row another session inserted meanwhile. The head is then
      // read back rather than assumed.
      status = connection->query(
          "create",
          "INSERT INTO tessarin_store VALUES (1, $1::int8, $2::int8, 0, 0, 0) ON CONFLICT DO "
          "NOTHING",
          Params().int8(kSchemaVersion).int8(dimension), &inserted);
    }
    if (status.is_ok()) {
      status = connection->run("COMMIT");
    }
    if (!status.is_ok()) {
      (void)connection->run("ROLLBACK");
      return status;
    }
    // The head is read back from the table, so `head` holds what was committed, whoever inserted
    // it.
    if (Status read = read_head(connection.get(), printable, &head); !read.is_ok()) {
      return read;
    }
    if (!head) {
      return Status::io_error(printable + ": the store's row was not created");
    }
    opened.created = true;
    opened.notes.push_back("created the store " + printable + " with dimension " +
                           std::to_string(head->dimension));
  }
  // A given dimension must match the store's. 0 accepts any.
  if (options.dimension != 0 && options.dimension != head->dimension) {
    return Status::invalid_argument(printable + ": the store's dimension is " +
                                    std::to_string(head->dimension) + ", not " +
                                    std::to_string(options.dimension));
  }
  // The report counts puts as the head's snapshot, one per record.
  opened.puts = head->snapshot;
  if (options.writer) {
    // The writer is loaded before it is handed out, so a store that does not replay is never
    // returned.
    auto store = std::make_unique<DatabaseStore>(printable, std::move(connection), *head);
    if (Status status = store->load(); !status.is_ok()) {
      return status;
    }
    *out = std::move(store);
  } else {
    // A reader runs the same few statements over and over: plan them once.
    if (Status status = connection->run("SET plan_cache_mode = force_generic_plan");
        !status.is_ok()) {
      return status;
    }
    // Curation is read once, here, and the reads that use it take no lock.
    auto reader = std::make_unique<Reader>(std::move(connection), *head);
    if (Status status = reader->load_curation(); !status.is_ok()) {
      return status;
    }
    // The pointer is taken before ownership moves into the TessarinDB.
    const Reader* backend = reader.get();
    *out = std::make_unique<DatabaseStore>(
        printable, std::make_unique<TessarinDB>(std::move(reader)), backend);
  }
  *report = std::move(opened);
  return Status::ok();
}

}  // namespace tessarin::host_internal
