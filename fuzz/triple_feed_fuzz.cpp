// Fuzz target: parse_triple_feeds on arbitrary text, plain or annotated,
// whole and line by line, then TripleFeedIngestor::ingest of the parsed
// records into a fresh reference store with the core relations.
//
// Input: two bytes of options, then the feed text. First byte: bits 0-1 pick
// the format ("tsv", "pipe", "rdf", "token"; so '0' to '3' pick them in that
// order), bit 2 asks for a strict ingest, bits 3-5 give the store's dimension
// minus one, bit 6 gives the records awkward confidences (NaN, infinities,
// out-of-range values) and bit 7 replaces the format by an unknown name.
// Second byte: bit 0 asks for the annotated reading, bits 1-3 pick the first
// line's number (among 1, 0, 2, 41, 2^32, 2^63, 2^64 - 3 and 2^64 - 1, so
// that numbering wraps), the other bits are unused.
//
// The store starts with two nodes that share the entity key "ada lovelace",
// so that a feed naming Ada Lovelace meets an ambiguous entity.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"
#include "tessarin/triple_feed.h"

namespace {

// libFuzzer reports an abort as a crash and saves the input that caused it.
void require(bool holds, const char* invariant) {
  if (!holds) {
    // The invariant's text goes to stderr before the abort, so the crash report names the rule
    // that broke and not just the input.
    std::fprintf(stderr, "broken invariant: %s\n", invariant);
    std::abort();
  }
}

// The index is the two low bits of the first input byte, so this order is the one the input
// encodes; for example, flags 0x02 picks "rdf".
constexpr std::array<std::string_view, 4> kFormats = {"tsv", "pipe", "rdf", "token"};
// Every parse gets this source id, and without_annotations writes it back, so a record read
// without annotations must carry exactly this value.
constexpr std::string_view kSource = "fuzz-feed";
// A warning placed in the result before the ingest; a failed ingest must leave it as the only
// warning, which shows the result was not written.
constexpr std::string_view kUntouched = "untouched";

// Picked by bits 1-3 of the second byte; the last two values sit just below 2^64, so numbering
// wraps within a few lines; from 2^64 - 1 the second line is numbered 0.
constexpr std::array<std::uint64_t, 8> kFirstLines = {1,
                                                      0,
                                                      2,
                                                      41,
                                                      std::uint64_t{1} << 32,
                                                      std::uint64_t{1} << 63,
                                                      ~std::uint64_t{0} - 2,
                                                      ~std::uint64_t{0}};

// Record i gets entry i % 8 when bit 6 is set, so the ninth record gets NaN again; the ingest must
// still store a confidence in [0, 1] for each.
constexpr std::array<double, 8> kAwkwardConfidences = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    -0.5,
    1.7,
    std::numeric_limits<double>::denorm_min(),
    -0.0,
    std::numeric_limits<double>::max(),
};

// The bytes removed from both ends of a value; the double quote counts, so a quoted value compares
// equal to its bare text.
bool trim_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"';
}

bool trimmed(const std::string& value) {
  // An empty value counts as trimmed; otherwise only its two ends are looked at, so inner spaces
  // are allowed.
  return value.empty() || (!trim_byte(value.front()) && !trim_byte(value.back()));
}

bool annotating_format(const std::string& format) {
  // "rdf" and unknown names never read annotations, so options.annotated only changes how these
  // three formats read a line.
  return format == "tsv" || format == "pipe" || format == "token";
}

// One line of the text as the header describes it: split at '\n' only.
struct Line {
  std::string_view text;
  std::uint64_t number = 0;  // counts on modulo 2^64 from the first line
  bool data = false;         // neither blank nor a '#' comment once trimmed
};

// A final '\n' adds no empty line, because the loop stops once start reaches the end; "a\n\nb"
// gives three lines, and the middle one is not data.
std::vector<Line> lines_of(std::string_view text, std::uint64_t first_line) {
  std::vector<Line> lines;
  std::uint64_t number = first_line;
  // The unsigned increment makes numbering wrap modulo 2^64, as the parser's numbering must for
  // the messages to match.
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    Line line{text.substr(start, end - start), number, false};
    std::string_view inner = line.text;
    while (!inner.empty() && trim_byte(inner.front())) {
      inner.remove_prefix(1);
    }
    // A trailing '\r' is trimmed here, so "\r\n" line ends do not change whether a line is data.
    while (!inner.empty() && trim_byte(inner.back())) {
      inner.remove_suffix(1);
    }
    // The comment test runs after trimming, so "  # note" and "\"#note" are both comments, not
    // data.
    line.data = !inner.empty() && inner.front() != '#';
    lines.push_back(line);
    // This may step past the end when the last line has no '\n'; the loop condition then stops.
    start = end + 1;
  }
  return lines;
}

// The number of "line <n>: <what>", after checking the form; `*what` gets
// the rest.
std::uint64_t message_line(const std::string& error, std::string* what) {
  const std::string prefix = "line ";
  require(error.starts_with(prefix), "a message starts with its line");
  // The first ": " after the prefix ends the number, so the complaint after it may itself hold ":
  // ".
  const std::size_t colon = error.find(": ", prefix.size());
  require(colon != std::string::npos, "a message names its line, then what is wrong");
  const std::string number = error.substr(prefix.size(), colon - prefix.size());
  // Twenty digits is the length of 2^64 - 1; a leading zero is refused except for "0" itself, so
  // each number has one spelling.
  require(!number.empty() && number.size() <= 20 &&
              number.find_first_not_of("0123456789") == std::string::npos &&
              (number == "0" || number.front() != '0'),
          "a rejected line is numbered in decimal");
  *what = error.substr(colon + 2);
  return std::stoull(number);
}

// Whether `what` is one of the documented complaints about an annotation.
bool annotation_problem(const std::string& what) {
  // Checks that `what` is head, a quote, anything, a quote, tail; the +2 reserves room for both
  // quotes. "confidence 'x' is out of range" passes this with head "confidence " and tail " is out
  // of range".
  const auto quoted_between = [&what](std::string_view head, std::string_view tail) {
    return what.size() >= head.size() + tail.size() + 2 && what.starts_with(head) &&
           what.ends_with(tail) && what[head.size()] == '\'' &&
           what[what.size() - tail.size() - 1] == '\'';
  };
  return quoted_between("annotation ", " has no '='") ||
         quoted_between("annotation ", " has an empty key") ||
         quoted_between("confidence ", " is not a number") ||
         quoted_between("confidence ", " is not a finite number") ||
         quoted_between("confidence ", " is out of range");
}

// The record less everything an annotation can set.
tessarin::TripleFeedRecord without_annotations(tessarin::TripleFeedRecord record) {
  // Puts back the values a plain read gives, so record == without_annotations(record) holds
  // exactly when nothing an annotation sets differs from those defaults.
  record.source_id = std::string(kSource);
  record.confidence = 0.85;
  record.valid_from.clear();
  record.valid_until.clear();
  record.metadata.clear();
  return record;
}

void check_parse(const tessarin::TripleFeedParseResult& parsed, const std::string& text,
                 const std::string& format, const tessarin::TripleFeedParseOptions& options) {
  // Lines are numbered from options.first_line, the same start the parser was given, so message
  // numbers can be matched to lines.
  const std::vector<Line> lines = lines_of(text, options.first_line);
  std::size_t data_lines = 0;
  for (const Line& line : lines) {
    data_lines += line.data ? 1 : 0;
  }
  // Blank and comment lines give neither a record nor a message, so only data lines are counted.
  require(parsed.records.size() + parsed.errors.size() == data_lines,
          "every data line gives one record or one message");
  const bool known_format =
      format == "tsv" || format == "pipe" || format == "rdf" || format == "token";
  require(known_format || parsed.records.empty(), "an unknown format accepts no line");
  // Annotation complaints are allowed only when annotations are actually read.
  const bool annotated = options.annotated && annotating_format(format);

  // Messages name data lines, in line order, counted from the first line.
  std::size_t next_line = 0;
  for (const std::string& error : parsed.errors) {
    std::string what;
    const std::uint64_t number = message_line(error, &what);
    // The cursor only moves forward and steps past each match, so two messages cannot name the
    // same line and must come in line order.
    while (next_line < lines.size() &&
           (!lines[next_line].data || lines[next_line].number != number)) {
      ++next_line;
    }
    require(next_line < lines.size(), "messages name data lines in order from the first line");
    ++next_line;
    // A line is rejected either as unparseable in its format or, when annotations are read, for
    // one of the documented annotation complaints.
    require(
        what == "cannot parse " + format + " relation" || (annotated && annotation_problem(what)),
        "a rejected line has a documented message");
  }

  for (const tessarin::TripleFeedRecord& record : parsed.records) {
    if (!annotated) {
      require(record == without_annotations(record),
              "without annotations a record carries the source and the defaults");
    }
    // Holds for every record, so a parsed confidence annotation must never give NaN or an
    // infinity.
    require(std::isfinite(record.confidence), "a confidence read is finite");
    for (const auto& [key, value] : record.metadata) {
      require(!key.empty() && key != "source_id" && key != "confidence" && key != "valid_from" &&
                  key != "valid_until",
              "metadata holds no empty key and none of the record's own fields");
      // In "token" these keys name the subject, relation and object, so they must never show up
      // among a record's metadata.
      require(format != "token" || (key != "SUBJ" && key != "S" && key != "REL" && key != "P" &&
                                    key != "OBJ" && key != "O"),
              "a name key is never metadata");
      // Only delimited formats trim annotation keys; a "token" key is exempt.
      require(format == "token" || trimmed(key), "a delimited annotation's key is trimmed");
      require(trimmed(value), "an annotation's value is trimmed");
    }
    // Pointers let one loop check all eight string fields of the record.
    for (const std::string* value :
         {&record.subject, &record.relation, &record.object, &record.subject_type,
          &record.object_type, &record.source_id, &record.valid_from, &record.valid_until}) {
      // An "rdf" literal may hold an escaped line end, and a term in angle
      // brackets keeps what stood inside them.
      if (format != "rdf") {
        require(value->find('\n') == std::string::npos, "no value spans two lines");
        require(trimmed(*value), "values are trimmed");
      }
    }
  }
}

// Parses every data line alone, numbered as in the whole text, in both
// readings: together they must give the whole parse, and the two readings of
// a line may differ only in what annotations set.
void check_line_by_line(const tessarin::TripleFeedParseResult& whole, const std::string& text,
                        const std::string& format,
                        const tessarin::TripleFeedParseOptions& options) {
  tessarin::TripleFeedParseResult joined;
  for (const Line& line : lines_of(text, options.first_line)) {
    if (!line.data) {
      continue;
    }
    // Holds the line's text without its '\n'; the parse options below give it the same number it
    // had in the whole text.
    const std::string alone(line.text);
    const tessarin::TripleFeedParseResult annotated = tessarin::parse_triple_feeds(
        alone, format, std::string(kSource), {.annotated = true, .first_line = line.number});
    // The same line is parsed in both readings, so the checks below can compare how annotations
    // change the result.
    const tessarin::TripleFeedParseResult plain = tessarin::parse_triple_feeds(
        alone, format, std::string(kSource), {.annotated = false, .first_line = line.number});
    require(annotated.records.size() + annotated.errors.size() == 1 &&
                plain.records.size() + plain.errors.size() == 1,
            "a data line alone gives one record or one message");
    if (!annotating_format(format)) {
      require(annotated.records == plain.records && annotated.errors == plain.errors,
              "rdf and unknown formats read alike with or without annotations");
    }
    // When the annotated reading accepts a line, the plain reading must accept it too and differ
    // only in annotation-set fields.
    if (!annotated.records.empty()) {
      require(plain.records.size() == 1 &&
                  plain.records.front() == without_annotations(annotated.records.front()),
              "the readings of a line agree on all but what annotations set");
    } else if (!plain.records.empty()) {
      // The plain reading accepted the line but the annotated one rejected it, so the rejection
      // must be an annotation complaint.
      std::string what;
      message_line(annotated.errors.front(), &what);
      require(annotation_problem(what), "only a bad annotation rejects a line plainly readable");
    } else {
      // When neither reading accepts the line, both must give the same message.
      require(annotated.errors == plain.errors, "an unreadable line reads so either way");
    }
    // Only the reading the whole parse used is joined, so the two results can be compared record
    // for record.
    const tessarin::TripleFeedParseResult& chosen = options.annotated ? annotated : plain;
    joined.records.insert(joined.records.end(), chosen.records.begin(), chosen.records.end());
    joined.errors.insert(joined.errors.end(), chosen.errors.begin(), chosen.errors.end());
  }
  require(joined.records == whole.records && joined.errors == whole.errors,
          "a feed read line by line from its numbers reads as a whole");
}

// Reads the text with a reader, `batch_records` at a time into one batch
// reused from call to call: the batches joined must give the whole parse.
void check_batches(const tessarin::TripleFeedParseResult& whole, const std::string& text,
                   const std::string& format, const tessarin::TripleFeedParseOptions& options,
                   std::size_t batch_records) {
  // The reader is given the same text, format, source and options as the whole parse.
  tessarin::TripleFeedReader reader(text, format, std::string(kSource), options);
  tessarin::TripleFeedParseResult batch;
  tessarin::TripleFeedParseResult joined;
  // The same batch object is passed on every call, so next must replace its contents rather than
  // add to them; otherwise joined would double records.
  while (reader.next(batch_records, &batch)) {
    // A request for zero records is allowed to give one; here the size is between 1 and 16, so the
    // max has no effect.
    require(batch.records.size() <= std::max<std::size_t>(batch_records, 1),
            "a batch holds at most the records asked for");
    joined.records.insert(joined.records.end(), batch.records.begin(), batch.records.end());
    joined.errors.insert(joined.errors.end(), batch.errors.begin(), batch.errors.end());
  }
  // After next returns false, the reused batch must be empty, not still holding the last batch.
  require(batch.records.empty() && batch.errors.empty(), "an exhausted reader empties the batch");
  require(joined.records == whole.records && joined.errors == whole.errors,
          "a feed read in batches reads as a whole");
}

// Squares are summed in double so that float rounding in the sum stays below the 1e-5 tolerance
// for a unit vector.
bool unit_or_zero(const std::vector<float>& vector) {
  double sum = 0.0;
  for (const float element : vector) {
    sum += static_cast<double>(element) * static_cast<double>(element);
  }
  return sum == 0.0 || std::fabs(sum - 1.0) < 1e-5;
}

void check_ingest(const tessarin::TessarinDB& db, const tessarin::PredicateCatalog& catalog,
                  std::uint64_t seeded_puts, const std::vector<tessarin::TripleFeedRecord>& records,
                  const tessarin::GenericIngestOptions& options,
                  const tessarin::GenericIngestResult& result) {
  // The check expects the snapshot to advance by one for each node or edge written, so seeded_puts
  // plus the result's ids must account for all writes.
  const std::uint64_t snapshot = db.snapshot();
  require(snapshot == seeded_puts + result.created_node_ids.size() + result.edge_ids.size(),
          "every store write of a successful call is in the result");
  require(result.edge_ids.size() <= records.size(), "at most one edge per record");

  // Inserting into a set shows whether the result lists any node twice.
  std::set<tessarin::NodeId> created;
  for (const tessarin::NodeId id : result.created_node_ids) {
    require(created.insert(id).second, "created nodes are distinct");
    const std::optional<tessarin::Node> node = db.get_node(id, snapshot);
    require(node.has_value(), "a created node is stored");
    const auto key = node->metadata.find("entity_key");
    require(key != node->metadata.end() && !key->second.empty() &&
                key->second == tessarin::normalise_entity_name(node->text),
            "a created node is keyed by its normalised, non-empty name");
    // The two seed nodes share this key, so a record naming Ada Lovelace must not resolve to a
    // third node with it.
    require(key->second != "ada lovelace", "an ambiguous name gets no new node");
    require(node->embedding == tessarin::deterministic_text_vector(node->text, options.dimension),
            "a created node's embedding is the name's text vector");
    require(unit_or_zero(node->embedding), "an embedding has unit length or is zero");
    require(node->signature == tessarin::deterministic_text_signature(node->text),
            "a created node's signature is the name's signature");
    // One bit set in bits 0-15, one in bits 16-31, and none above bit 31.
    require(std::popcount(node->signature & 0xFFFF) == 1 &&
                std::popcount(node->signature & 0xFFFF0000) == 1 && (node->signature >> 32) == 0,
            "a signature has one bit in each of its two low half-words");
  }

  // Each resolved key must lead to a stored node that carries that same key, whether it was seeded
  // or created.
  for (const auto& [key, id] : result.entity_ids) {
    require(!key.empty(), "resolved entities have a key");
    const std::optional<tessarin::Node> node = db.get_node(id, snapshot);
    require(node.has_value(), "a resolved entity is stored");
    const auto stored_key = node->metadata.find("entity_key");
    require(stored_key != node->metadata.end() && stored_key->second == key,
            "a resolved entity is stored under its key");
  }

  // What each record's extra metadata may add to its edge: everything but
  // the keys the ingestor writes itself. The wording of an alias is one of
  // them, and only sometimes.
  std::set<tessarin::Metadata> extras;
  // Two forms of each record's metadata are kept, with and without relation_as_written, because an
  // edge keeps that key only sometimes.
  std::set<std::string> sources;
  for (const tessarin::TripleFeedRecord& record : records) {
    tessarin::Metadata extra = record.metadata;
    extra.erase("relation_id");
    extras.insert(extra);
    extra.erase("relation_as_written");
    extras.insert(extra);
    // An empty source id is expected to be stored as "generic-input" on the edge.
    sources.insert(record.source_id.empty() ? "generic-input" : record.source_id);
  }
  for (const tessarin::EdgeId id : result.edge_ids) {
    const std::optional<tessarin::Edge> edge = db.get_edge(id, snapshot);
    require(edge.has_value(), "a written edge is stored");
    require(edge->kind == tessarin::EdgeKind::observed, "ingested edges are observed");
    require(edge->confidence >= 0.0 && edge->confidence <= 1.0,
            "confidence is clamped to [0, 1], NaN to 0");
    require(db.get_node(edge->source, snapshot).has_value() &&
                db.get_node(edge->target, snapshot).has_value(),
            "an edge joins stored nodes");
    tessarin::Metadata extra = edge->metadata;
    const auto relation = extra.find("relation_id");
    require(relation != extra.end(), "an edge names its relation");
    // The wording is removed only when it is an alias: the catalog maps it to the edge's relation,
    // but normalising the wording alone does not give that name.
    if (const auto written = extra.find("relation_as_written"); written != extra.end()) {
      const std::optional<tessarin::CanonicalRelation> meant =
          catalog.canonical_relation(written->second);
      if (meant && meant->name == relation->second &&
          tessarin::normalise_relation_name(written->second) != meant->name) {
        extra.erase(written);  // the wording of an alias of the edge's relation
      }
    }
    extra.erase(relation);
    const auto source = extra.find("source_id");
    require(source != extra.end() && sources.contains(source->second),
            "an edge names its record's source");
    extra.erase(source);
    // These keys are removed before the comparison along with source_id and relation_id, since the
    // record's metadata cannot be expected to hold them.
    extra.erase("valid_from");
    extra.erase("valid_until");
    require(extras.contains(extra), "an edge's other metadata is its record's extra metadata");
  }

  // In a strict ingest that succeeds, no warning may report an unknown relation kept as is or a
  // domain or range type mismatch.
  if (options.strict) {
    for (const std::string& warning : result.warnings) {
      require(!warning.starts_with("UNKNOWN_RELATION_PRESERVED:") &&
                  warning != "DOMAIN_TYPE_MISMATCH" && warning != "RANGE_TYPE_MISMATCH",
              "a strict ingest that succeeds settled every relation");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two option bytes come before the text; a shorter input is ignored.
  if (size < 2) {
    return 0;
  }
  // Static, so the catalog is built once and shared by every input of the run.
  static const tessarin::PredicateCatalog catalog =
      tessarin::PredicateCatalog::with_core_relations();

  const std::uint8_t flags = data[0];
  // Bit 7 overrides the low bits: flags 0x83 gives "csv", a name the parser does not know.
  const std::string format((flags & 0x80) != 0 ? "csv" : kFormats[flags & 3]);
  const bool strict = (flags & 4) != 0;
  // Bits 3-5 plus one; flags 0x38 gives 1 + 7 = 8.
  const std::uint32_t dimension = 1 + ((flags >> 3) & 7u);  // [1, 8]
  const bool awkward_confidences = (flags & 0x40) != 0;
  const tessarin::TripleFeedParseOptions parse_options{
      .annotated = (data[1] & 1) != 0, .first_line = kFirstLines[(data[1] >> 1) & 7]};
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  tessarin::TripleFeedParseResult parsed =
      tessarin::parse_triple_feeds(text, format, std::string(kSource), parse_options);
  check_parse(parsed, text, format, parse_options);
  check_line_by_line(parsed, text, format, parse_options);
  // The batch size is bits 4-7 of the second byte plus one, from 1 to 16 records.
  check_batches(parsed, text, format, parse_options, 1 + (data[1] >> 4));
  // Only these options match the defaults, so only then must the three-argument call give the same
  // result.
  if (!parse_options.annotated && parse_options.first_line == 1) {
    const tessarin::TripleFeedParseResult three =
        tessarin::parse_triple_feeds(text, format, std::string(kSource));
    require(three.records == parsed.records && three.errors == parsed.errors,
            "the three-argument parse is the default-options parse");
  }
  // The awkward values are set after all parse checks, so those checks see the parsed confidences
  // and only the ingest sees these.
  if (awkward_confidences) {
    for (std::size_t i = 0; i < parsed.records.size(); ++i) {
      parsed.records[i].confidence = kAwkwardConfidences[i % kAwkwardConfidences.size()];
    }
  }

  tessarin::TessarinDB db(dimension);
  // Two nodes with the same entity key make that name ambiguous for the ingestor.
  for (int copy = 0; copy < 2; ++copy) {
    tessarin::NodeInput seed;
    seed.text = "Ada Lovelace";
    seed.embedding.assign(dimension, 0.0f);
    seed.metadata["entity_key"] = "ada lovelace";
    tessarin::NodeId id = 0;
    require(db.put_node(seed, &id).is_ok(), "the store takes the seed nodes");
  }
  // The baseline for check_ingest, so the seed writes are not counted against the ingest.
  const std::uint64_t seeded_puts = db.snapshot();

  tessarin::GenericIngestOptions options;
  options.dimension = dimension;
  options.primary_entities = {"Charles Babbage"};
  options.secondary_entities = {"paris"};
  options.strict = strict;

  tessarin::GenericIngestResult result;
  // The sentinel warning; a failed ingest must leave it alone, while a successful one is free to
  // replace the warnings.
  result.warnings.emplace_back(kUntouched);
  const tessarin::Status status =
      tessarin::TripleFeedIngestor().ingest(db, parsed.records, catalog, options, &result);

  if (status.is_ok()) {
    require(status.message.empty(), "success carries no message");
    check_ingest(db, catalog, seeded_puts, parsed.records, options, result);
  } else {
    // A lenient ingest into a store that accepts writes must never fail, so any failure implies
    // strict.
    require(strict, "only a strict ingest fails on a fresh store");
    require(status.code == tessarin::StatusCode::invalid_argument, "failure is invalid_argument");
    require(status.message.starts_with("unknown relation: ") ||
                status.message.starts_with("relation type validation failed: "),
            "a strict failure names an unknown or mistyped relation");
    // On failure the result must still hold only the sentinel and no ids, so the failure wrote
    // nothing into the result.
    require(result.warnings.size() == 1 && result.warnings.front() == kUntouched &&
                result.entity_ids.empty() && result.created_node_ids.empty() &&
                result.edge_ids.empty(),
            "failure leaves the result untouched");
  }
  return 0;
}
