// Relation feeds for the command and the server: naming a feed on the command
// line, reading JSON Lines feeds, reading files in bounded chunks, and
// ingesting a feed text into a store with a report a person can read.
//
// Everything here is a plain function or a value type; a FeedReader belongs
// to one thread. Ingests into one store must be serialised by the caller
// (StoreFile::writer_guard for a store file).

#ifndef TESSARIN_TOOLS_FEEDS_H_
#define TESSARIN_TOOLS_FEEDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"
#include "tessarin/triple_feed.h"

namespace tessarin::tools {

// Embedding width of the stores the command creates and of in-memory asks.
inline constexpr std::uint32_t kDefaultDimension = 256;
// Lines parsed and ingested at once when a feed is read from a file: memory
// follows the chunk and the store, never the whole feed.
inline constexpr std::uint64_t kChunkLines = 65536;
// The longest line a feed file may hold. A longer one is almost always a
// file that is not a feed (or a feed whose line ends are not '\n').
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The formats a feed may be written in: "tsv", "pipe", "rdf" and "token" as
// the library reads them, "csv" (comma-separated values with RFC 4180
// quoting, the columns of "tsv"), and "jsonl", one JSON object per line.
[[nodiscard]] bool known_feed_format(const std::string& format);

// A feed named on the command line as PATH[:FORMAT[:SOURCE]].
// The lines of a text one at a time, each without its '\n'; a last line
// without one is a line too, and an empty text has none.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text, std::size_t start = 0) : text_(text), at_(start) {}

  // The next line into `*line`; false after the last.
  bool next(std::string_view* line) {
    if (at_ >= text_.size()) {
      return false;
    }
    const std::size_t end = std::min(text_.find('\n', at_), text_.size());
    *line = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_;
};

struct FeedArgument {
  std::string path;           // "-" for standard input
  std::string format;         // one of the known formats
  std::string source;         // default source id of its records
  bool source_given = false;  // SOURCE was written, not taken from the file name
};

// Reads `text` as PATH[:FORMAT[:SOURCE]]. FORMAT may also be written as an
// extension ("psv", "nt", "tok"); when omitted it comes from the file's
// extension: .tsv, .psv or .pipe, .csv, .nt, .tok, .jsonl. SOURCE defaults to the
// file name without its extension ("stdin" for "-"). Standard input needs an
// explicit format. Returns invalid_argument with a message naming the feed
// when the format is unknown or cannot be told; writes `*out` only on success.
[[nodiscard]] Status parse_feed_argument(const std::string& text, FeedArgument* out);

// Parses a JSON Lines feed: one object per line with the string fields
// "subject", "relation", "object" (required), "subject_type", "object_type",
// "source_id", "valid_from", "valid_until", the number "confidence" and the
// object "metadata" of string values. Blank lines and lines whose first
// non-blank byte is '#' are skipped. Each bad line gives one message
// "line <n>: <what is wrong>", numbered from `first_line`; a missing or empty
// "source_id" takes `source`.
[[nodiscard]] TripleFeedParseResult parse_jsonl_feed(const std::string& text,
                                                     const std::string& source,
                                                     std::uint64_t first_line);

struct FeedIngestOptions {
  std::string format;             // a known feed format
  std::string source;             // default source id of the records
  bool annotated = true;          // read key=value annotations (tsv, pipe, csv, token)
  bool strict = false;            // a bad line, an unknown relation, a failed
                                  // type check or an unknown annotation key
                                  // rejects the whole text
  std::uint64_t first_line = 1;   // number of the text's first line
  std::size_t max_examples = 10;  // messages kept per list and warning code
  // Annotation keys a catalog declares (CatalogFile::annotation_keys): kept
  // as edge metadata without a warning.
  std::set<std::string> annotation_keys;
};

// Warnings of the ingestor that share a code (the text before the first
// ':', e.g. "UNKNOWN_RELATION_PRESERVED").
struct WarningGroup {
  std::string code;
  std::uint64_t count = 0;
  std::vector<std::string> examples;  // the first distinct ones, whole
};

// What reading and ingesting one or more feed texts did.
struct FeedIngestReport {
  std::uint64_t lines = 0;            // lines read, blank and comment lines included
  std::uint64_t records = 0;          // lines read as records
  std::uint64_t rejected_count = 0;   // lines that could not be read
  std::vector<std::string> rejected;  // the first of them, "line <n>: <what>"
  std::uint64_t warning_count = 0;
  std::vector<WarningGroup> warnings;  // by code, in order of first appearance
  std::uint64_t nodes_created = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t already_stored = 0;  // records whose statement the store held already
  std::uint64_t retractions = 0;     // lines that retracted a stored statement
  std::uint64_t retracted = 0;       // stored edges those lines set aside
  // What was done that the reader should know of ("line 1: skipped a header
  // row ..."), in order.
  std::vector<std::string> notes;

  // Adds `other` to this report, keeping at most `max_examples` messages per
  // list and per warning code.
  void merge(const FeedIngestReport& other, std::size_t max_examples);
};

// Parses `text` as a feed in `options.format` and ingests its records into
// `db` with `catalog`, then adds what happened to `*report`.
//
// Ingest is idempotent: the store is asked to refuse duplicate edges
// (`TessarinDB::refuse_duplicate_edges`), so a statement it holds already,
// from the same source with the same annotations, is counted in
// `already_stored` and not stored again; the same statement from another
// source or family is new evidence and is stored.
//
// A line whose "evidence_state" is "retracted" or "revoked" withdraws the
// statement it names (the same subject, relation and object, from the same
// source) when the store holds it: the stored edges are retracted
// (`TessarinDB::retract_edges`) and the line stores nothing. When the store
// holds no such statement, the line is stored as any other, with its
// lifecycle word.
//
// Text that starts the feed (`options.first_line` 1) loses a UTF-8
// byte-order mark, and a first line whose fields name the columns
// ("subject", "relation", "object", ...) is skipped with a note. Annotation
// keys that are neither known (`known_annotation_keys`) nor declared are
// warnings ("UNKNOWN_ANNOTATION_KEY:line <n>: ...", naming the key probably
// meant), as are times that are not RFC 3339 ("INVALID_TIME:line <n>: ...").
//
// Returns invalid_argument, and ingests nothing, for a null report, an
// unknown format or a text with a bare carriage return inside a line ("line
// <n>: bare carriage return inside the line; ..."), which is how a feed with
// old Mac line ends reads. In strict mode it also returns invalid_argument
// for the first bad line, unknown relation, failed type check or unknown
// annotation key, each named with its line ("line <n>: unknown relation
// 'frobs'"), before any write.
// Other failures of the store are returned unchanged; the records written
// before them stay in the store. `*report` is changed only on success.
[[nodiscard]] Status ingest_feed_text(TessarinDB& db, const PredicateCatalog& catalog,
                                      const std::string& text, const FeedIngestOptions& options,
                                      FeedIngestReport* report);

// A feed text read into records without ingesting them.
struct FeedRecords {
  std::vector<TripleFeedRecord> records;
  std::vector<std::uint64_t> lines;  // the line of each record
  std::vector<std::string> errors;   // "line <n>: <what>", one per rejected line
  std::vector<std::string> notes;    // as FeedIngestReport::notes
};

// Reads `text` as `ingest_feed_text` reads it (a byte-order mark and a header
// row at the feed's start set aside), with the line of every record, and
// ingests nothing. Returns invalid_argument for an unknown format or a bare
// carriage return; writes `*out` only on success.
[[nodiscard]] Status read_feed_records(const std::string& text, const FeedIngestOptions& options,
                                       FeedRecords* out);

// The stored edges, visible at `snapshot` and not retracted, that state
// `record`: its relation as `catalog` canonicalises it (an inverse alias
// read the other way round), between the nodes named as its subject and its
// object, and, when `source` is not null, whose "source_id" is `*source`.
// Ascending.
[[nodiscard]] std::vector<EdgeId> stored_statements(const TessarinDB& db,
                                                    const PredicateCatalog& catalog,
                                                    const TripleFeedRecord& record,
                                                    const std::string* source,
                                                    std::uint64_t snapshot);

// Reads a feed file (or standard input) in chunks of whole lines.
class FeedReader {
 public:
  // Opens `path` ("-" for standard input). Returns io_error naming the file
  // when it cannot be opened; writes `*out` only on success.
  [[nodiscard]] static Status open(const std::string& path, std::unique_ptr<FeedReader>* out);
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // Reads up to `max_lines` whole lines into `*text` (each with its '\n', the
  // last line of the file possibly without) and writes the number of its
  // first line to `*first_line`. An empty `*text` means the end of the feed.
  // Returns io_error on a read failure and invalid_argument, naming the line,
  // for a line longer than kMaxLineBytes.
  [[nodiscard]] Status next(std::uint64_t max_lines, std::string* text, std::uint64_t* first_line);

  // Bytes read so far.
  [[nodiscard]] std::uint64_t bytes_read() const { return bytes_; }

 private:
  FeedReader(std::FILE* file, bool owned, std::string path);

  std::FILE* file_;
  bool owned_;
  std::string path_;
  std::string pending_;  // bytes read past the last whole line handed out
  std::uint64_t next_line_ = 1;
  std::uint64_t bytes_ = 0;
  bool eof_ = false;
};

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_FEEDS_H_
