// Triple-feed ingestion: relation feeds in, entity nodes and typed edges out.
//
// A relation feed is text with one subject-relation-object statement per line
// in one of four line formats. `parse_triple_feeds` turns such a text into
// records and numbered messages for the lines it cannot read;
// `TripleFeedIngestor::ingest` settles each record's relation against a
// predicate catalog, finds or creates one node per entity by its normalised
// name, and stores the relation as an observed edge. Entity nodes get an
// embedding and a signature made from the name alone by
// `deterministic_text_vector` and `deterministic_text_signature`, which are
// bit-identical on every machine.
//
// Every function here is pure or const and keeps no state between calls, so
// all of them may run concurrently; concurrent ingests into one store are as
// safe as the store's own operations.

#ifndef TESSARIN_TRIPLE_FEED_H_
#define TESSARIN_TRIPLE_FEED_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"

namespace tessarin {

// --- Parsing ------------------------------------------------------------------

// One relation statement. The parser fills the names, the types where the
// format carries them and `source_id`; callers that build records themselves
// may set every field, and the ingestor uses them all.
struct TripleFeedRecord {
  std::string subject;       // subject entity name, as written
  std::string relation;      // relation name, as written (canonicalised later)
  std::string object;        // object entity name, as written
  std::string subject_type;  // may be empty
  std::string object_type;   // may be empty
  std::string source_id;     // identifier of the feed
  double confidence = 0.85;  // clamped to [0, 1] by the ingestor; NaN counts as 0
  std::string valid_from;    // RFC 3339 instant, or empty for none
  std::string valid_until;   // RFC 3339 instant, or empty for none
};

struct TripleFeedParseResult {
  std::vector<TripleFeedRecord> records;  // one per accepted line, in line order
  std::vector<std::string> errors;        // one per rejected line, in line order
};

// Parses `text` as a feed in `format`: "tsv", "pipe", "rdf" or "token",
// matched exactly. Lines are split at '\n' and numbered from 1, blank and
// '#' comment lines included; those two kinds are skipped silently. Every
// other line yields either one record, whose `source_id` is `source`, or the
// message "line <n>: cannot parse <format> relation". Any other format name
// rejects every data line. Values are trimmed of spaces, tabs, line ends and
// double quotes. In "rdf" and "token" a value written between double quotes
// keeps its inner whitespace (`SUBJ="Ada Lovelace"`, `<a> <p> "Ada
// Lovelace"@en .`), also at either end of the line; a quote that is never
// closed is read like any other byte. Never fails as a whole.
[[nodiscard]] TripleFeedParseResult parse_triple_feeds(const std::string& text,
                                                       const std::string& format,
                                                       const std::string& source);

// --- Text vectors ----------------------------------------------------------------

// A signed feature-hashing bag of the words of `normalise_entity_name(text)`,
// `dimension` floats long and of unit length unless every word cancels out,
// in which case it is all zeros. Empty when `dimension` is 0. Names that
// differ only in case, spacing or punctuation, or in word order, give the
// same vector.
[[nodiscard]] std::vector<float> deterministic_text_vector(const std::string& text,
                                                           std::uint32_t dimension);

// A 64-bit value with exactly two bits set, one in bits 0-15 and one in bits
// 16-31, derived from the whole of `normalise_entity_name(text)`; 0x80008 for
// a name without letters or digits.
[[nodiscard]] std::uint64_t deterministic_text_signature(const std::string& text);

// --- Ingestion -------------------------------------------------------------------

struct GenericIngestOptions {
  // Embedding width of the nodes to create; must be non-zero and equal to the
  // store's dimension.
  std::uint32_t dimension = 0;
  // Entity names whose new nodes get `NodeInput::primary` (resp. `secondary`)
  // set; compared after `normalise_entity_name`.
  std::vector<std::string> primary_entities;
  std::vector<std::string> secondary_entities;
  // When true, an unknown relation or one that fails the catalog's type check
  // ends the call with an error; when false, both are written and warned.
  bool strict = false;
};

// What one successful ingest did. The sizes of the lists are the counts.
struct GenericIngestResult {
  std::map<std::string, NodeId> entity_ids;  // normalised name -> node, every entity resolved
  std::vector<NodeId> created_node_ids;      // in creation order
  std::vector<EdgeId> edge_ids;              // in record order
  std::vector<std::string> warnings;         // in the order they arose
};

// Writes relation records into the store. Stateless: one object may serve any
// number of calls.
class TripleFeedIngestor {
 public:
  // Processes `records` in order and, on success, replaces the whole content
  // of `*result` with what the call did. Returns invalid_argument when
  // `result` is null, when `options.dimension` is 0 or not the store's
  // dimension (before any store write), and in strict mode on the first
  // unknown relation ("unknown relation: <raw name>") or failed type check
  // ("relation type validation failed: <canonical name>"); a failing
  // `put_edge` is returned unchanged. On every error `*result` is left
  // untouched, while the nodes and edges already written stay in the store.
  //
  // Entities are matched by "entity_key" = `normalise_entity_name(name)`; a
  // key found on two or more stored nodes is ambiguous ("AMBIGUOUS_ENTITY:"),
  // and a name whose key is empty gets no node ("UNNAMED_ENTITY:"); either
  // way the record's edge is skipped with the warning
  // "RELATION_SKIPPED_AMBIGUOUS_ENTITY:" + subject + "->" + object, as when
  // `put_node` fails.
  [[nodiscard]] Status ingest(TessarinDB& db, const std::vector<TripleFeedRecord>& records,
                              const PredicateCatalog& catalog, const GenericIngestOptions& options,
                              GenericIngestResult* result) const;
};

}  // namespace tessarin

#endif  // TESSARIN_TRIPLE_FEED_H_
