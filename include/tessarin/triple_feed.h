// Triple-feed ingestion: relation feeds in, entity nodes and typed edges out.
//
// A relation feed is text with one subject-relation-object statement per line
// in one of four line formats. `parse_triple_feeds` turns such a text into
// records and numbered messages for the lines it cannot read; read with
// annotations, a line may also give its edge's source, confidence, validity
// window and further metadata. `TripleFeedIngestor::ingest` settles each
// record's relation against a predicate catalog, finds or creates one node
// per entity by its normalised name, and stores the relation as an observed
// edge. Entity nodes get an embedding and a signature made from the name
// alone by `deterministic_text_vector` and `deterministic_text_signature`,
// which are bit-identical on every machine.
//
// Every function here is pure or const and keeps no state between calls, so
// all of them may run concurrently; concurrent ingests into one store are as
// safe as the store's own operations.

#ifndef TESSARIN_TRIPLE_FEED_H_
#define TESSARIN_TRIPLE_FEED_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"

namespace tessarin {

// --- Parsing ------------------------------------------------------------------

// One relation statement. The parser fills the names, the types where the
// format carries them and `source_id`, and in an annotated reading whatever
// the line's annotations set; callers that build records themselves may set
// every field, and the ingestor uses them all.
struct TripleFeedRecord {
  std::string subject;       // subject entity name, as written
  std::string relation;      // relation name, as written (canonicalised later)
  std::string object;        // object entity name, as written
  std::string subject_type;  // may be empty
  std::string object_type;   // may be empty
  std::string source_id;     // identifier of the feed, or of the line's source
  double confidence = 0.85;  // clamped to [0, 1] by the ingestor; NaN counts as 0
  std::string valid_from;    // RFC 3339 instant, or empty for none
  std::string valid_until;   // RFC 3339 instant, or empty for none
  // Extra edge metadata; the ingestor copies it after its own keys, never
  // over them. Empty unless an annotated reading or the caller fills it.
  Metadata metadata;

  friend bool operator==(const TripleFeedRecord&, const TripleFeedRecord&) = default;
};

struct TripleFeedParseResult {
  std::vector<TripleFeedRecord> records;  // one per accepted line, in line order
  std::vector<std::string> errors;        // one per rejected line, in line order
};

struct TripleFeedParseOptions {
  // Read key=value annotations (tsv/pipe: fields after the fifth; token:
  // extra key=value tokens).
  bool annotated = false;
  // Number of the text's first line, so a feed read in chunks keeps its line
  // numbers.
  std::uint64_t first_line = 1;
};

// Parses `text` as a feed in `format`: "tsv", "pipe", "rdf" or "token",
// matched exactly. Never fails as a whole: every line that is neither blank
// nor a '#' comment (after trimming) yields exactly one record, whose
// `source_id` is `source`, or exactly one message, in line order; blank and
// comment lines yield nothing. Any other format name rejects every such line.
//
// Lines. The text is split at '\n' only (a bare carriage return does not end
// a line: a feed written with old Mac line ends reads as one long line) and
// the lines are numbered from 1, blank and comment lines included; a last
// line without '\n' is read too. A line that cannot be read gives
// "line <n>: cannot parse <format> relation".
//
// Values are trimmed of spaces, tabs, line ends (CR, LF) and double quotes at
// both ends; vertical tabs, form feeds and every other byte stay.
//
// "tsv" and "pipe": fields split at each tab or '|'; two delimiters in a row
// give an empty field, a delimiter at the very end none; a delimiter inside
// quotes still splits. Fields 1-3 are subject, relation and object (any may
// be empty), fields 4 and 5 the subject and object types; fewer than three
// fields reject the line, and further fields are ignored.
//
// "rdf": a statement in the manner of N-Triples. One final '.' is dropped and
// the first three whitespace-separated terms are read; anything after them is
// ignored, and fewer than three reject the line. A term in angle brackets
// loses them (the IRI stays whole; "<>" is empty); other bare terms are read
// as they stand, trimmed. A term that opens with a double quote closed later
// on the line (a backslash escapes the byte after it) is a literal and keeps
// its inner whitespace. A literal followed by nothing, a language tag
// (`"New York"@en`, `@` then letters, then '-'-joined letters or digits) or a
// datatype (`"12"^^<http://...#int>`) yields the text between its quotes,
// trimmed of raw spaces, tabs, CR and LF at its ends, with the N-Triples
// escapes \t \b \n \r \f \" \' \\ \uXXXX and \UXXXXXXXX decoded to UTF-8 (a
// \u or \U escape that names no Unicode scalar value, or any other backslash,
// stays as written); the tag and datatype themselves are dropped. A quoted
// term followed by anything else (`"a"b`) is read like a bare term, quotes
// trimmed and nothing decoded.
//
// "token": whitespace-separated key=value tokens split at their first '='.
// "SUBJ" or "S" sets the subject, "REL" or "P" the relation, "OBJ" or "O" the
// object (exact, case-sensitive keys); a later token overwrites an earlier
// one; tokens with any other key or without '=' are ignored, and a line
// without all three names is rejected. A value that opens with a double
// quote right after the '=' and is closed later on the line keeps its inner
// whitespace (`SUBJ="Ada Lovelace"`); there are no escapes.
//
// Quotes at a line's ends. The line is first read with only its whitespace
// trimmed; when that reading meets a quoted literal or value among the terms
// it reads, it stands, so a quoted value may open or close the line.
// Otherwise the line is read trimmed of double quotes too. A quote opening a
// "token" line can never open a value and is always trimmed. A quote that is
// never closed is read like any other byte.
[[nodiscard]] TripleFeedParseResult parse_triple_feeds(const std::string& text,
                                                       const std::string& format,
                                                       const std::string& source);

// As above, with the lines numbered from `options.first_line` (counting on
// modulo 2^64), so that a feed parsed in chunks of whole lines reads exactly
// as when parsed at once; with `options.annotated` false that is the only
// difference.
//
// With `options.annotated` true, the lines of "tsv", "pipe" and "token" may
// carry annotations of the form key=value: in "tsv" and "pipe" every field
// after the fifth (fields 4 and 5 stay the types even when they hold '='; an
// empty field is ignored; key and value are trimmed; a value cannot hold the
// delimiter), in "token" every token that sets no name, so that a token without
// '=' is a bad annotation (the key as written, the value trimmed; a quoted
// value keeps its whitespace). An annotation splits at its first '='. The keys
// "source_id", "confidence", "valid_from" and "valid_until" set the record's
// fields (an empty "source_id" leaves the ingestor to write its default;
// instants are not checked here; a confidence outside [0, 1] is clamped by the
// ingestor); every other key becomes an entry of `metadata`. A later annotation
// of a key overwrites an earlier one. "rdf" and unknown formats read as without
// annotations, and a line without annotations gives the same record either way.
//
// A line whose names cannot be read is rejected as always; otherwise its
// first bad annotation rejects it with one of:
//   "line <n>: annotation '<annotation>' has no '='"
//   "line <n>: annotation '<annotation>' has an empty key"
//   "line <n>: confidence '<value>' is not a number"        (also "nan")
//   "line <n>: confidence '<value>' is not a finite number" ("inf")
//   "line <n>: confidence '<value>' is out of range"        (no double holds it)
// A confidence is a decimal number as `std::from_chars` reads it (an optional
// '-' or '+', digits, point, exponent), independent of the locale.
[[nodiscard]] TripleFeedParseResult parse_triple_feeds(const std::string& text,
                                                       const std::string& format,
                                                       const std::string& source,
                                                       const TripleFeedParseOptions& options);

// Reads a feed a batch of records at a time, so that a large feed never
// stands in memory as records all at once and a batch's strings are reused
// for the next. Reading a text batch by batch gives exactly the records and
// messages `parse_triple_feeds` gives for it at once, in the same order.
class TripleFeedReader {
 public:
  // `text` is read where it lies and must outlive the reader.
  TripleFeedReader(std::string_view text, std::string format, std::string source,
                   const TripleFeedParseOptions& options = {});

  // Parses lines until `batch->records` holds `max_records` records (at least
  // one) or the text ends; the messages of the lines rejected meanwhile go to
  // `batch->errors`. Whatever `batch` held before is replaced, its records'
  // storage reused. False, with `batch` emptied, once the text is exhausted;
  // false, reading nothing, when `batch` is null.
  bool next(std::size_t max_records, TripleFeedParseResult* batch);

 private:
  std::string_view text_;
  std::string format_;
  std::string source_;
  TripleFeedParseOptions options_;
  std::size_t position_ = 0;  // where the next line starts in `text_`
};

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
// a name whose key is empty (no letter, digit or byte beyond ASCII).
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

// What one successful ingest did. The sizes of the lists are the counts of
// what was created; `already_stored` counts what was not.
struct GenericIngestResult {
  std::map<std::string, NodeId> entity_ids;  // normalised name -> node, every entity resolved
  std::vector<NodeId> created_node_ids;      // in creation order
  std::vector<EdgeId> edge_ids;              // in record order
  std::vector<std::string> warnings;         // in the order they arose
  // Records whose edge the store already held: `put_edge` answered
  // already_exists, and no edge was written for them.
  std::uint64_t already_stored = 0;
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
  // A `put_edge` that answers already_exists is no failure: the store holds
  // that statement already (a store asked to refuse duplicates says so). The
  // record counts in `already_stored`, gets no edge id, and the call goes on.
  // Its nodes are found by name as for any record, so none is created.
  //
  // A record whose relation is an inverse alias of the catalog ("caused_by"
  // of "caused") states the canonical relation the other way round: its
  // subject and object trade places, with their types, before anything else
  // reads them, so the type check, the entity warnings, the skip warning
  // below and the edge all see the statement as the canonical relation reads
  // it. A plain alias keeps the direction.
  //
  // Each edge carries "relation_id" (the canonical name, or the normalised
  // name of an unknown relation), "relation_as_written" (the record's
  // relation exactly as written, only when it was an alias or inverse alias,
  // not merely the canonical name in another spelling), "source_id" (the
  // record's, or "generic-input" when empty) and "valid_from" /
  // "valid_until" when the record has them, then every entry of the record's
  // `metadata` whose key is not already set: extra metadata can add keys but
  // never replace those.
  //
  // Entities are matched by "entity_key" = `normalise_entity_name(name)`; a
  // key found on two or more stored nodes is ambiguous ("AMBIGUOUS_ENTITY:"),
  // and a name whose key is empty (no letter, digit or byte beyond ASCII)
  // gets no node ("UNNAMED_ENTITY:"); either way the record's edge is skipped
  // with the warning "RELATION_SKIPPED_AMBIGUOUS_ENTITY:" + subject + "->" +
  // object, as when `put_node` fails.
  [[nodiscard]] Status ingest(TessarinDB& db, const std::vector<TripleFeedRecord>& records,
                              const PredicateCatalog& catalog, const GenericIngestOptions& options,
                              GenericIngestResult* result) const;

  // As above, for the records `feed` reads, `batch_records` at a time: the
  // outcome, in the store and in `*result`, is that of one call over every
  // record `feed` reads. The messages of the lines `feed` rejects are
  // appended to `*rejected` unless it is null. On an error `feed` stops
  // within the batch it was reading.
  [[nodiscard]] Status ingest(TessarinDB& db, TripleFeedReader& feed,
                              const PredicateCatalog& catalog, const GenericIngestOptions& options,
                              GenericIngestResult* result,
                              std::vector<std::string>* rejected = nullptr,
                              std::size_t batch_records = 4096) const;
};

}  // namespace tessarin

#endif  // TESSARIN_TRIPLE_FEED_H_
