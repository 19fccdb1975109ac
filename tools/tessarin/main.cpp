// tessarin: ingest relation feeds, ask governed questions, see the evidence.
//
//   tessarin ingest [--store FILE] [--catalog FILE] [--strict] [--plain] FEED...
//   tessarin retract --store FILE [--source ID] [--dry-run] [FEED...]
//   tessarin compact --store FILE
//   tessarin show [--store FILE | --feed FEED...] stats|relations|sources|entities|facts
//   tessarin ask [--store FILE | --feed FEED...] [options] QUESTION
//   tessarin check [--store FILE | --feed FEED...] [--as-of INSTANT] [--json]
//   tessarin hypotheses [--store FILE | --feed FEED...] [options] QUESTION
//   tessarin serve --store FILE [--host ADDR] [--port N] [--threads N] [--max-body BYTES]
//                  [--max-connections N] [--request-timeout SECONDS]
//
// Exit status: 0 when the command did its work (whatever the governed
// status), 1 for bad input (an unreadable or malformed feed in strict mode, a
// bad store, a bad instant), 2 for a usage error. docs/cli.md describes every
// subcommand and the JSON objects.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "answer.h"
#include "catalog.h"
#include "commands.h"
#include "feeds.h"
#include "render.h"
#include "report.h"
#include "serve.h"
#include "tessarin/epistemic.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"

namespace {

using namespace tessarin;
using namespace tessarin::tools;

constexpr int kDone = 0;
constexpr int kBadInput = 1;
constexpr int kUsage = 2;
// Rejected lines shown per feed before the count stands for the rest.
constexpr std::size_t kShownRejects = 10;

void error(const std::string& message) {
  std::fprintf(stderr, "tessarin: %s\n", message.c_str());
}

// "line 12: what" becomes "PATH:12: what", as compilers write it.
std::string located(const std::string& path, const std::string& message) {
  const std::string_view prefix = "line ";
  if (message.starts_with(prefix)) {
    const std::size_t colon = message.find(": ", prefix.size());
    if (colon != std::string::npos &&
        std::all_of(message.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                    message.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return path + ":" + message.substr(prefix.size(), colon - prefix.size()) +
             message.substr(colon);
    }
  }
  return path + ": " + message;
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error(path + ": cannot write: " + std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error(path + ": cannot write: " + std::strerror(errno));
    return false;
  }
  return true;
}

// Progress on standard error while a long feed is read, only when it is a
// terminal; cleared before anything else is printed.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

  void update(const std::string& path, std::uint64_t lines) {
    if (!enabled_) {
      return;
    }
    const double seconds = elapsed();
    if (seconds < 1.0) {
      return;
    }
    std::fprintf(stderr, "\r\033[K%s: %llu lines (%.0f lines/s)", path.c_str(),
                 static_cast<unsigned long long>(lines), static_cast<double>(lines) / seconds);
    shown_ = true;
  }

  void clear() {
    if (shown_) {
      std::fprintf(stderr, "\r\033[K");
      shown_ = false;
    }
  }

  [[nodiscard]] double elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
};

struct FeedRun {
  bool annotated = true;
  bool strict = false;
  bool quiet_rejects = false;             // leave the rejected lines to the caller's report
  std::set<std::string> annotation_keys;  // declared by the catalog
};

// Reads one feed in chunks into `db` and flushes `store` after each chunk
// unless strict (a strict run writes nothing unless every feed reads). Bad
// lines go to standard error with their numbers. Returns false after an
// error message.
bool ingest_feed(TessarinDB& db, const PredicateCatalog& catalog, StoreFile* store,
                 const FeedArgument& argument, const FeedRun& run, Progress* progress,
                 FeedIngestReport* report) {
  std::unique_ptr<FeedReader> reader;
  if (const Status status = FeedReader::open(argument.path, &reader); !status.is_ok()) {
    error(status.message);
    return false;
  }
  FeedIngestReport feed;
  std::string text;
  std::uint64_t first_line = 1;
  for (;;) {
    if (const Status status = reader->next(kChunkLines, &text, &first_line); !status.is_ok()) {
      progress->clear();
      error(status.message);
      return false;
    }
    if (text.empty()) {
      break;
    }
    const FeedIngestOptions options{.format = argument.format,
                                    .source = argument.source,
                                    .annotated = run.annotated,
                                    .strict = run.strict,
                                    .first_line = first_line,
                                    .max_examples = kShownRejects,
                                    .annotation_keys = run.annotation_keys};
    Status status;
    if (store != nullptr) {
      const std::unique_lock<std::mutex> guard = store->writer_guard();
      status = ingest_feed_text(db, catalog, text, options, &feed);
      if (status.is_ok() && !run.strict) {
        status = store->flush();
      }
    } else {
      status = ingest_feed_text(db, catalog, text, options, &feed);
    }
    if (!status.is_ok()) {
      progress->clear();
      error(located(argument.path, status.message));
      return false;
    }
    progress->update(argument.path, feed.lines);
  }
  progress->clear();
  for (const std::string& note : feed.notes) {
    error(located(argument.path, note));
  }
  if (!run.quiet_rejects) {
    for (const std::string& message : feed.rejected) {
      error(located(argument.path, message));
    }
    if (feed.rejected_count > feed.rejected.size()) {
      error(argument.path + ": " + std::to_string(feed.rejected_count - feed.rejected.size()) +
            " more lines rejected");
    }
  }
  report->merge(feed, kShownRejects);
  return true;
}

// Reads the catalog file at `path`, checks it against the core relations and
// stores it in `db` unless `db` holds that very catalog already. False after
// a message.
bool read_catalog(const std::string& path, TessarinDB* db, CatalogFile* declared) {
  PredicateCatalog checked;
  Status status = read_catalog_file(path, declared);
  if (status.is_ok()) {
    status = build_catalog(*declared, &checked);
    if (!status.is_ok()) {
      status.message = path + ": " + status.message;
    }
  }
  if (status.is_ok() && db->catalog_text(kCurrentSnapshot) != declared->text) {
    status = db->put_catalog(declared->text);
  }
  if (!status.is_ok()) {
    error(status.message);
  }
  return status.is_ok();
}

// Where ask, check and hypotheses read the graph from.
struct Source {
  std::string store;
  std::vector<std::string> feeds;
  bool plain = false;
  std::string catalog;  // with feeds: the relation catalog they are read with
};

class Graph {
 public:
  TessarinDB& db() { return file_ ? file_->db() : *memory_; }
  // What opening the store found; nothing when the graph came from feeds.
  [[nodiscard]] const std::optional<StoreFileReport>& store_report() const { return report_; }

  // Opens the store or ingests the feeds; returns an exit status. What the
  // open found (a damaged last batch ignored) is left for the output, where
  // the person reading the answer sees it.
  // `verify` replays every batch of a store's log, past its checkpoint.
  int load(const Source& source, bool verify = false) {
    if (!source.store.empty() && !source.catalog.empty()) {
      error(
          "--catalog goes with --feed: a store keeps the catalog it was given (tessarin "
          "ingest --catalog FILE --store " +
          source.store + ")");
      return kUsage;
    }
    if (!source.store.empty()) {
      StoreFileReport report;
      if (const Status status =
              StoreFile::open(source.store, {.replay_log = verify}, &file_, &report);
          !status.is_ok()) {
        error(status.message);
        return kBadInput;
      }
      report_ = std::move(report);
      return kDone;
    }
    std::vector<FeedArgument> arguments;
    for (const std::string& text : source.feeds) {
      FeedArgument argument;
      if (const Status status = parse_feed_argument(text, &argument); !status.is_ok()) {
        error(status.message);
        return kUsage;
      }
      arguments.push_back(std::move(argument));
    }
    memory_ = std::make_unique<TessarinDB>(kDefaultDimension);
    // A catalog read with the feeds is kept in the store in memory, as a
    // store file keeps it, so that questions read with it.
    CatalogFile declared;
    if (!source.catalog.empty() && !read_catalog(source.catalog, memory_.get(), &declared)) {
      return kBadInput;
    }
    PredicateCatalog catalog;
    if (const Status status = store_catalog(*memory_, kCurrentSnapshot, &catalog);
        !status.is_ok()) {
      error(status.message);
      return kBadInput;
    }
    Progress progress;
    FeedIngestReport report;
    for (const FeedArgument& argument : arguments) {
      if (!ingest_feed(*memory_, catalog, nullptr, argument,
                       {.annotated = !source.plain, .annotation_keys = declared.annotation_keys},
                       &progress, &report)) {
        return kBadInput;
      }
    }
    return kDone;
  }

 private:
  std::unique_ptr<StoreFile> file_;
  std::unique_ptr<TessarinDB> memory_;
  std::optional<StoreFileReport> report_;
};

// A person reads an answer or a report from a store with what opening the
// store found beside it: `store_notes` in the JSON, a "store:" section in
// the text. Both appear only when there is something to say.
void add_store_notes(const Graph& graph, nlohmann::json* document, std::string* text) {
  if (!graph.store_report() || graph.store_report()->notes.empty()) {
    return;
  }
  const std::vector<std::string>& notes = graph.store_report()->notes;
  if (document != nullptr) {
    (*document)["store_notes"] = notes;
  }
  if (text != nullptr) {
    *text += "\nstore:\n";
    for (const std::string& note : notes) {
      *text += "  - " + note + "\n";
    }
  }
}

// What `check --store` found in the file: every batch was read and its
// checksums and content verified when the store opened.
nlohmann::json store_check(const std::string& path, const StoreFileReport& report) {
  return {{"path", path},
          {"batches", report.batches},
          {"puts", report.puts},
          {"bytes", report.bytes},
          {"dropped_bytes", report.dropped_bytes},
          {"dropped_puts", report.dropped_puts},
          {"notes", report.notes}};
}

std::string render_store_check(const std::string& path, const StoreFileReport& report) {
  std::string text = "store file " + path + ": " + std::to_string(report.batches) +
                     (report.batches == 1 ? " batch, " : " batches, ") +
                     std::to_string(report.puts) + (report.puts == 1 ? " put, " : " puts, ") +
                     std::to_string(report.bytes) + " bytes; ";
  if (report.dropped_bytes == 0) {
    return text + "every batch is whole and its checksums and records hold\n";
  }
  text += "the batches before byte " + std::to_string(report.bytes) +
          " are whole and hold; the last one is damaged and is left out:\n";
  for (const std::string& note : report.notes) {
    text += "  - " + note + "\n";
  }
  return text;
}

bool check_instant(const std::string& instant) {
  std::string read;
  const Status status = read_instant(instant, &read);
  if (!status.is_ok()) {
    error("--as-of: " + status.message);
  }
  return status.is_ok();
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// --- ingest -----------------------------------------------------------------

struct IngestArgs {
  std::string store;
  std::uint32_t dimension = 0;  // 0: kDefaultDimension for a new store, the file's otherwise
  bool strict = false;
  bool plain = false;
  std::string catalog;  // a relation catalog to store and read the feeds with
  std::vector<std::string> feeds;
};

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string rate(double count, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", seconds > 0.0 ? count / seconds : 0.0);
  return text;
}

// What to do about the warnings of one code, for a reader of the report.
const char* warning_advice(const std::string& code) {
  if (code == "UNKNOWN_RELATION_PRESERVED") {
    return "kept as written; declare a relation in a catalog to give it aliases, types and "
           "question phrases: tessarin ingest --catalog FILE (docs/cli.md, \"Relation "
           "catalogs\")";
  }
  if (code == "UNKNOWN_ANNOTATION_KEY") {
    return "kept as plain metadata that nothing reads; declare keys of your own under "
           "annotation_keys in a catalog; --strict refuses unknown keys";
  }
  if (code == "INVALID_TIME") {
    return "kept as written, but no window or observation time can be judged by it";
  }
  if (code == "AMBIGUOUS_ENTITY" || code == "RELATION_SKIPPED_AMBIGUOUS_ENTITY") {
    return "a name that several stored entities share: the statement was not stored";
  }
  return nullptr;
}

int run_ingest(const IngestArgs& args) {
  std::vector<FeedArgument> arguments;
  for (const std::string& text : args.feeds) {
    FeedArgument argument;
    if (const Status status = parse_feed_argument(text, &argument); !status.is_ok()) {
      error(status.message);
      return kUsage;
    }
    arguments.push_back(std::move(argument));
  }
  Progress progress;
  std::unique_ptr<StoreFile> file;
  std::unique_ptr<TessarinDB> memory;
  bool created = false;
  if (!args.store.empty()) {
    const bool exists = std::filesystem::exists(args.store);
    StoreFileReport opened;
    const std::uint32_t dimension =
        args.dimension != 0 ? args.dimension : (exists ? 0 : kDefaultDimension);
    const StoreFileOptions options{.create = !exists, .dimension = dimension, .writer = true};
    if (const Status status = StoreFile::open(args.store, options, &file, &opened);
        !status.is_ok()) {
      error(status.message);
      return kBadInput;
    }
    created = opened.created;
    for (const std::string& note : opened.notes) {
      error(note);
    }
  } else {
    memory = std::make_unique<TessarinDB>(args.dimension != 0 ? args.dimension : kDefaultDimension);
  }
  TessarinDB& db = file ? file->db() : *memory;
  // A failed or stopped run leaves no store behind that it created and whose
  // file holds no statement (a strict run writes none until every feed has
  // read). The file goes while this writer still holds it.
  const auto failed = [&] {
    if (file && created && db.node_count(file->flushed_snapshot()) == 0 &&
        db.edge_count(file->flushed_snapshot()) == 0) {
      std::error_code ignored;
      std::filesystem::remove(args.store, ignored);
      error(args.store + ": removed the store this run created, which holds nothing");
    }
    return kBadInput;
  };

  CatalogFile declared;
  if (!args.catalog.empty() && !read_catalog(args.catalog, &db, &declared)) {
    return failed();
  }
  PredicateCatalog catalog;
  if (const Status status = store_catalog(db, kCurrentSnapshot, &catalog, &declared);
      !status.is_ok()) {
    error((args.store.empty() ? "" : args.store + ": ") + status.message);
    return failed();
  }

  FeedIngestReport total;
  std::string out;
  std::vector<std::string> unread;  // feeds of which every line was rejected
  for (const FeedArgument& argument : arguments) {
    FeedIngestReport feed;
    if (!ingest_feed(db, catalog, file.get(), argument,
                     {.annotated = !args.plain,
                      .strict = args.strict,
                      .annotation_keys = declared.annotation_keys},
                     &progress, &feed)) {
      if (args.strict && file) {
        error(args.store + ": strict ingest stopped; nothing was written");
      }
      return failed();
    }
    if (feed.records == 0 && feed.rejected_count > 0) {
      unread.push_back(argument.path);
    }
    out += argument.path + " (" + argument.format + ", source " + argument.source +
           "): " + counted(feed.lines, "line", "lines") + ", " +
           counted(feed.records, "record", "records") + ", " + std::to_string(feed.rejected_count) +
           " rejected, " + counted(feed.warning_count, "warning", "warnings");
    if (feed.already_stored > 0) {
      out += ", " + std::to_string(feed.already_stored) + " already stored";
    }
    if (feed.retractions > 0) {
      out += ", " + counted(feed.retractions, "line", "lines") + " retracting " +
             counted(feed.retracted, "stored edge", "stored edges");
    }
    out += "\n";
    for (const WarningGroup& group : feed.warnings) {
      out += "  " + group.code + ": " + std::to_string(group.count) + " (e.g.";
      for (std::size_t i = 0; i < group.examples.size() && i < 3; ++i) {
        const std::string& example = group.examples[i];
        out += (i == 0 ? " " : ", ") + example.substr(example.find(':') + 1);
      }
      out += ")\n";
      if (const char* advice = warning_advice(group.code)) {
        out += "    " + std::string(advice) + "\n";
      }
    }
    total.merge(feed, kShownRejects);
  }
  if (file) {
    // Strict runs append only now; others have appended chunk by chunk, and
    // a catalog stored before an empty feed is appended here.
    const std::unique_lock<std::mutex> guard = file->writer_guard();
    if (const Status status = file->flush(); !status.is_ok()) {
      error(status.message);
      return failed();
    }
  }
  const double seconds = progress.elapsed();
  char timing[128];
  std::snprintf(timing, sizeof timing, "%.2f s", seconds);
  out += "total: " + counted(total.records, "record", "records") + " from " +
         counted(total.lines, "line", "lines") + " in " + timing + " (" +
         rate(static_cast<double>(total.lines), seconds) + " lines/s), " +
         std::to_string(total.rejected_count) + " rejected, " +
         counted(total.nodes_created, "node", "nodes") + " and " +
         counted(total.edges_created, "edge", "edges") + " created";
  if (total.already_stored > 0) {
    out += ", " + std::to_string(total.already_stored) + " already stored";
  }
  out += "\n";
  const std::uint64_t snapshot = db.snapshot();
  if (file) {
    out += "store " + args.store + ": " + std::to_string(db.node_count(snapshot)) + " nodes, " +
           std::to_string(db.edge_count(snapshot)) + " edges (snapshot " +
           std::to_string(snapshot) + ")\n";
  } else {
    out += "nothing stored: give --store FILE to keep the graph\n";
  }
  std::fputs(out.c_str(), stdout);
  for (const std::string& path : unread) {
    error(path + ": every line was rejected; is this a feed in the format named?");
  }
  return unread.empty() ? kDone : failed();
}

// --- ask, check, hypotheses ----------------------------------------------------

// What ask, check and hypotheses share: check the instant, load the graph,
// have `make` build the answer's JSON document from the store, write it as a
// Graphviz graph when `dot_file` is named, and print it as JSON or as
// `render` writes it. A `make` that fails is bad input.
template <typename Make, typename Render>
int answer_with(const Source& source, const std::string& as_of, bool json, Make&& make,
                Render&& render, const std::string& dot_file = {}, bool check_store = false) {
  if (!check_instant(as_of)) {
    return kBadInput;
  }
  Graph graph;
  if (const int status = graph.load(source, check_store); status != kDone) {
    return status;
  }
  nlohmann::json document;
  if (const Status status = make(graph.db(), &document); !status.is_ok()) {
    error(status.message);
    return kBadInput;
  }
  if (!dot_file.empty() && !write_file(dot_file, render_dot(document))) {
    return kBadInput;
  }
  std::string text;
  if (check_store && graph.store_report()) {
    document["store"] = store_check(source.store, *graph.store_report());
    if (!json) {
      text = render_store_check(source.store, *graph.store_report());
    }
  } else {
    add_store_notes(graph, &document, nullptr);
  }
  if (json) {
    text = dump_json(document, 2) + "\n";
  } else {
    text += render(document);
    if (!check_store) {
      add_store_notes(graph, nullptr, &text);
    }
  }
  std::fputs(text.c_str(), stdout);
  return kDone;
}

struct AskArgs {
  Source source;
  std::string mode = "standard";
  std::string as_of;
  bool evidence_only = false;
  std::uint32_t rounds = 3;
  bool json = false;
  std::string dot;
  std::vector<std::string> question;
  std::uint64_t snapshot = kCurrentSnapshot;  // the store as it was then
  bool verbose = false;                       // the engine's vocabulary too
};

int run_ask(const AskArgs& args) {
  AskRequest request{.question = join_words(args.question),
                     .as_of = args.as_of,
                     .evidence_only = args.evidence_only,
                     .rounds = args.rounds};
  (void)parse_query_mode(args.mode, &request.mode);
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* answer) {
        if (args.snapshot != kCurrentSnapshot && args.snapshot > db.snapshot()) {
          return Status::invalid_argument("--snapshot " + std::to_string(args.snapshot) +
                                          " is beyond the store, whose latest snapshot is " +
                                          std::to_string(db.snapshot()));
        }
        return ask_json(db, request, args.snapshot, answer);
      },
      [&](const nlohmann::json& answer) { return render_answer(answer, args.verbose); }, args.dot);
}

struct CheckArgs {
  Source source;
  std::string as_of;
  bool json = false;
};

int run_check(const CheckArgs& args) {
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* check) {
        return check_json(db, {.as_of = args.as_of}, kCurrentSnapshot, check);
      },
      render_check, {}, true);
}

struct HypothesesArgs {
  Source source;
  std::string mode = "standard";
  std::string as_of;
  std::uint64_t max = 8;
  bool json = false;
  std::vector<std::string> question;
};

int run_hypotheses(const HypothesesArgs& args) {
  HypothesesRequest request{
      .question = join_words(args.question), .as_of = args.as_of, .max_hypotheses = args.max};
  (void)parse_query_mode(args.mode, &request.mode);
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* hypotheses) {
        return hypotheses_json(db, request, kCurrentSnapshot, hypotheses);
      },
      render_hypotheses);
}

// --store FILE | --feed FEED (repeatable) [--plain], one of the two required.
void add_source(CLI::App* command, Source* source) {
  CLI::Option* store =
      command->add_option("--store", source->store, "store file to read (see `tessarin ingest`)");
  CLI::Option* feed = command
                          ->add_option("--feed", source->feeds,
                                       "feed to read into memory, PATH[:FORMAT[:SOURCE]]; "
                                       "repeat for several")
                          ->expected(1)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  store->excludes(feed);
  feed->excludes(store);
  command->add_flag("--plain", source->plain, "read --feed files without key=value annotations");
  command
      ->add_option("--catalog", source->catalog,
                   "relation catalog (JSON) to read --feed files with; a store keeps its own")
      ->excludes(store);
}

void add_mode_and_instant(CLI::App* command, std::string* mode, std::string* as_of) {
  command->add_option("--mode", *mode, "query mode: factual, standard or theoretical")
      ->check(CLI::IsMember({"factual", "standard", "theoretical"}))
      ->capture_default_str();
  command->add_option("--as-of", *as_of,
                      "RFC 3339 instant at which evidence windows are judged (default: now)");
}

bool has_source(const Source& source) {
  if (source.store.empty() && source.feeds.empty()) {
    error("give --store FILE or --feed FEED");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Ingest relation feeds, ask governed questions, see the evidence.", "tessarin"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", "tessarin 0.1.0");
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
    return "tessarin: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });

  IngestArgs ingest;
  CLI::App* ingest_command =
      app.add_subcommand("ingest", "Read feeds into a store file (or check that they read)");
  ingest_command->add_option("--store", ingest.store,
                             "store file to append to; created when missing");
  ingest_command->add_flag("--strict", ingest.strict,
                           "reject the whole run on any bad line, unknown relation or type "
                           "mismatch; a store is written only when every feed reads");
  ingest_command->add_flag("--plain", ingest.plain, "read without key=value annotations");
  ingest_command->add_option(
      "--catalog", ingest.catalog,
      "relation catalog (JSON) declaring relations beyond the core ones; stored in the store, "
      "which reads every later ingest and question with it (docs/cli.md, \"Relation catalogs\")");
  ingest_command
      ->add_option("--dimension", ingest.dimension,
                   "embedding width of a new store (default 256); an existing store must "
                   "have this width")
      ->check(CLI::Range(1U, StoreFile::kMaxDimension));
  ingest_command
      ->add_option("FEED", ingest.feeds,
                   "PATH[:FORMAT[:SOURCE]]; FORMAT tsv, pipe, rdf, token or jsonl (default: from "
                   "the extension); SOURCE defaults to the file name; PATH - reads standard input")
      ->required();

  AskArgs ask;
  CLI::App* ask_command = app.add_subcommand("ask", "Ask a governed question");
  add_source(ask_command, &ask.source);
  add_mode_and_instant(ask_command, &ask.mode, &ask.as_of);
  ask_command->add_flag("--evidence-only", ask.evidence_only,
                        "show the evidence without selecting an answer");
  ask_command->add_option("--rounds", ask.rounds, "recovery rounds, 0 to 3")
      ->check(CLI::Range(0, 3))
      ->capture_default_str();
  ask_command->add_flag("--json", ask.json, "print the whole result as one JSON object");
  ask_command->add_option("--dot", ask.dot, "write the evidence as a Graphviz graph to FILE");
  ask_command->add_option("--snapshot", ask.snapshot,
                          "ask the store as it was at this snapshot (default: the latest)");
  ask_command->add_flag("--verbose", ask.verbose,
                        "also show the engine's own account: recovery rounds, energies, regimes");
  ask_command->footer(meanings_help());
  ask_command->add_option("QUESTION", ask.question, "the question, e.g. \"Who directed Alien?\"")
      ->required();

  CheckArgs check;
  CLI::App* check_command = app.add_subcommand(
      "check",
      "Report provenance findings and window problems of the stored edges; with --store, "
      "also verify every batch of the store file and say what was found");
  add_source(check_command, &check.source);
  check_command->add_option("--as-of", check.as_of,
                            "RFC 3339 instant at which windows are judged (default: now)");
  check_command->add_flag("--json", check.json, "print the report as one JSON object");

  HypothesesArgs hypotheses;
  CLI::App* hypotheses_command =
      app.add_subcommand("hypotheses", "List the competing hypotheses for a question");
  add_source(hypotheses_command, &hypotheses.source);
  add_mode_and_instant(hypotheses_command, &hypotheses.mode, &hypotheses.as_of);
  hypotheses_command->add_option("--max", hypotheses.max, "most hypotheses to list, 1 to 16")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  hypotheses_command->add_flag("--json", hypotheses.json, "print the set as one JSON object");
  hypotheses_command->add_option("QUESTION", hypotheses.question, "the question")->required();

  ServeOptions serve;
  CLI::App* serve_command =
      app.add_subcommand("serve", "Answer governed questions over HTTP until SIGTERM or SIGINT");
  serve_command->add_option("--store", serve.store_path, "store file to serve (its single writer)")
      ->required();
  serve_command->add_option("--host", serve.host, "address to listen on")->capture_default_str();
  serve_command->add_option("--port", serve.port, "port to listen on; 0 takes a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve_command
      ->add_option("--threads", serve.threads, "asks and ingests worked on at once, 1 to 256")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  serve_command
      ->add_option("--max-connections", serve.max_connections,
                   "connections open at once, 1 to 65536; more are answered 503")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  std::int64_t request_seconds = serve.request_timeout.count() / 1000;
  serve_command
      ->add_option("--request-timeout", request_seconds,
                   "seconds a whole request may take to arrive, 1 to 3600; then 408")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  serve_command
      ->add_option("--max-body", serve.max_body_bytes,
                   "largest request body in bytes; larger ones get 413")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30))
      ->capture_default_str();

  ShowArgs show;
  Source show_source;
  CLI::App* show_command = setup_show(app, &show);
  add_source(show_command, &show_source);

  RetractArgs retract;
  CLI::App* retract_command = setup_retract(app, &retract);
  CompactArgs compact;
  CLI::App* compact_command = setup_compact(app, &compact);

  // A word in the place of the subcommand that names none ("asks") gets the
  // subcommand it probably meant.
  if (argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      names.push_back(command->get_name());
    }
    const std::string word = argv[1];
    if (std::find(names.begin(), names.end(), word) == names.end()) {
      const std::string meant = probable_command(word, names);
      error("unknown command '" + word + "'" +
            (meant.empty() ? std::string() : "; did you mean '" + meant + "'?") +
            "\nRun with --help for the commands.");
      return kUsage;
    }
  }

  // "-:pipe" names standard input as a feed, but reads to the argument
  // parser as the short option "-:". It is hidden behind a byte no option
  // starts with and restored once the arguments are bound.
  const char kHidden = '\x1F';
  std::vector<std::string> arguments;
  for (int i = argc - 1; i > 0; --i) {
    const std::string argument = argv[i];
    arguments.push_back(argument.starts_with("-:") ? kHidden + argument : argument);
  }
  const auto restore = [&](std::vector<std::string>* feeds) {
    for (std::string& feed : *feeds) {
      if (!feed.empty() && feed.front() == kHidden) {
        feed.erase(0, 1);
      }
    }
  };
  try {
    app.parse(arguments);
    for (std::vector<std::string>* feeds :
         {&ingest.feeds, &retract.feeds, &ask.source.feeds, &check.source.feeds,
          &hypotheses.source.feeds, &show_source.feeds}) {
      restore(feeds);
    }
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kDone : kUsage;
  }

  if (ingest_command->parsed()) {
    return run_ingest(ingest);
  }
  if (show_command->parsed()) {
    if (!has_source(show_source)) {
      return kUsage;
    }
    Graph graph;
    if (const int status = graph.load(show_source); status != kDone) {
      return status;
    }
    if (graph.store_report()) {
      for (const std::string& note : graph.store_report()->notes) {
        error(note);
      }
    }
    return run_show(graph.db(), show);
  }
  if (retract_command->parsed()) {
    return run_retract(retract);
  }
  if (compact_command->parsed()) {
    return run_compact(compact);
  }
  if (ask_command->parsed()) {
    return has_source(ask.source) ? run_ask(ask) : kUsage;
  }
  if (serve_command->parsed()) {
    serve.request_timeout = std::chrono::seconds(request_seconds);
    return run_serve(serve, std::cerr);
  }
  if (check_command->parsed()) {
    return has_source(check.source) ? run_check(check) : kUsage;
  }
  return has_source(hypotheses.source) ? run_hypotheses(hypotheses) : kUsage;
}
