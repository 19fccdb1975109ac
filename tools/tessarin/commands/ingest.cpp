// tessarin ingest: read feeds into a store file, or check that they read
// (docs/cli.md, "tessarin ingest").

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "catalog.h"
#include "commands.h"
#include "feeds.h"
#include "source.h"
#include "tessarin/store.h"
#include "tessarin/store_file.h"

namespace tessarin::tools {
namespace {

struct IngestArgs {
  std::string store;
  std::uint32_t dimension = 0;  // 0: kDefaultDimension for a new store, the file's otherwise
  bool strict = false;
  bool plain = false;
  std::string catalog;  // a relation catalog to store and read the feeds with
  std::vector<std::string> feeds;
};

std::string rate(double count, double seconds) {
  char text[64];
  // Gives lines per second as a whole number: 1500 lines in 0.5 s gives "3000", and an elapsed
  // time of zero gives "0" instead of a division by zero.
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
  if (code == "DOMAIN_TYPE_MISMATCH" || code == "RANGE_TYPE_MISMATCH") {
    return "stored as written; either the feed names the type otherwise (harmless), or the "
           "statement is the wrong way round and answers questions the wrong way round: check "
           "which end the relation reads from (X authored_by Y: Y wrote X)";
  }
  if (code == "INVALID_TIME") {
    return "kept as written, but no window or observation time can be judged by it";
  }
  if (code == "AMBIGUOUS_ENTITY" || code == "RELATION_SKIPPED_AMBIGUOUS_ENTITY") {
    return "a name that several stored entities share: the statement was not stored";
  }
  // Codes without advice return nullptr, and run_ingest then prints only their count and examples.
  return nullptr;
}

int run_ingest(const IngestArgs& args) {
  std::vector<FeedArgument> arguments;
  // A feed argument that does not read is a usage error (2), reported before any store is opened
  // or created.
  if (!parse_feed_arguments(args.feeds, &arguments)) {
    return kExitUsage;
  }
  Progress progress;
  std::unique_ptr<Store> file;
  std::unique_ptr<TessarinDB> memory;
  bool created = false;
  if (!args.store.empty()) {
    // A database makes its tables on first use, with the default width
    // unless one is given.
    const bool database = is_database_address(args.store);
    // A database address is never looked up on disk, so it counts as missing and is opened with
    // create set.
    const bool exists = !database && std::filesystem::exists(args.store);
    StoreFileReport opened;
    // An explicit --dimension wins. Otherwise an existing file or a database passes 0, so the
    // width comes from what is stored, and only a new file gets kDefaultDimension.
    const std::uint32_t dimension =
        args.dimension != 0 ? args.dimension : (exists || database ? 0 : kDefaultDimension);
    const StoreOptions options{.create = !exists,
                               .dimension = dimension,
                               .new_dimension = kDefaultDimension,
                               .writer = true};
    if (const Status status = open_store(args.store, options, &file, &opened); !status.is_ok()) {
      print_error(status.message);
      return kExitBadInput;
    }
    created = opened.created;
    for (const std::string& note : opened.notes) {
      print_error(note);
    }
  } else {
    // Without --store the graph lives only in memory and is dropped when the run ends, which the
    // final report says.
    memory = std::make_unique<TessarinDB>(args.dimension != 0 ? args.dimension : kDefaultDimension);
  }
  TessarinDB& db = file ? file->db() : *memory;
  // A failed or stopped run leaves no store behind that it created and whose
  // file holds no statement (a strict run writes none until every feed has
  // read). The file goes while this writer still holds it.
  const auto failed = [&] {
    // Only a store this run created is removed, and only while its flushed snapshot holds neither
    // node nor edge; a store that existed before, or one holding statements, is kept. Every call
    // returns bad input (1).
    if (file && file->file() != nullptr && created &&
        db.node_count(file->flushed_snapshot()) == 0 &&
        db.edge_count(file->flushed_snapshot()) == 0) {
      std::error_code ignored;
      std::filesystem::remove(args.store, ignored);
      print_error(args.store + ": removed the store this run created, which holds nothing");
    }
    return kExitBadInput;
  };

  CatalogFile declared;
  // A catalog that cannot be read fails the run through failed(), which may remove a store just
  // created.
  if (!args.catalog.empty() && !read_catalog(args.catalog, &db, &declared)) {
    return failed();
  }
  PredicateCatalog catalog;
  // store_catalog runs whether or not --catalog was given, filling `catalog` from the database and
  // from any file read above; `declared` also supplies the annotation keys passed to each feed.
  if (const Status status = store_catalog(db, kCurrentSnapshot, &catalog, &declared);
      !status.is_ok()) {
    print_error((args.store.empty() ? "" : args.store + ": ") + status.message);
    return failed();
  }

  FeedIngestReport total;
  std::string out;
  std::vector<std::string> unread;  // feeds of which every line was rejected
  // Feeds are read in command-line order into one database. A feed that fails stops the run at
  // once, and statements from earlier feeds may already be in the store.
  for (const FeedArgument& argument : arguments) {
    FeedIngestReport feed;
    if (!ingest_feed(db, catalog, file.get(), argument,
                     {.annotated = !args.plain,
                      .strict = args.strict,
                      .annotation_keys = declared.annotation_keys},
                     &progress, &feed)) {
      if (args.strict && file) {
        print_error(args.store + ": strict ingest stopped; nothing was written");
      }
      return failed();
    }
    // A feed counts as unread only when no record came from it and at least one line was rejected;
    // an empty feed, with nothing rejected, does not count.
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
      // At most three examples are shown per warning code, whatever group.examples holds.
      for (std::size_t i = 0; i < group.examples.size() && i < 3; ++i) {
        const std::string& example = group.examples[i];
        // Only the text after an example's first ':' is shown. With no ':', find gives npos, npos
        // + 1 wraps to 0, and the whole example is shown.
        out += (i == 0 ? " " : ", ") + example.substr(example.find(':') + 1);
      }
      out += ")\n";
      if (const char* advice = warning_advice(group.code)) {
        out += "    " + std::string(advice) + "\n";
      }
    }
    // The totals line below is built from `total`, while each feed's warning groups were written
    // above as it was read.
    total.merge(feed, kShownRejects);
  }
  if (file) {
    // Strict runs append only now; others have appended chunk by chunk, and
    // a catalog stored before an empty feed is appended here.
    const std::unique_lock<std::mutex> guard = file->writer_guard();
    // The flush runs under the writer's lock. If it fails, failed() removes a store this run
    // created only when its flushed snapshot is still empty.
    if (const Status status = file->flush(); !status.is_ok()) {
      print_error(status.message);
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
  // The counts are read at the database's latest snapshot, after the flush.
  const std::uint64_t snapshot = db.snapshot();
  if (file) {
    out += "store " + file->address() + ": " + std::to_string(db.node_count(snapshot)) +
           " nodes, " + std::to_string(db.edge_count(snapshot)) + " edges (snapshot " +
           std::to_string(snapshot) + ")\n";
  } else {
    out += "nothing stored: give --store FILE to keep the graph\n";
  }
  std::fputs(out.c_str(), stdout);
  for (const std::string& path : unread) {
    print_error(path + ": every line was rejected; is this a feed in the format named?");
  }
  // The report is printed first, then each unread feed is named on standard error; any unread feed
  // makes the run bad input through failed().
  return unread.empty() ? kExitDone : failed();
}

}  // namespace

void add_ingest_command(CLI::App& app, int* status) {
  auto args = std::make_shared<IngestArgs>();
  CLI::App* command =
      app.add_subcommand("ingest", "Read feeds into a store file (or check that they read)");
  command->add_option("--store", args->store, "store file to append to; created when missing");
  command->add_flag("--strict", args->strict,
                    "reject the whole run on any bad line, unknown relation or type "
                    "mismatch; a store is written only when every feed reads");
  command->add_flag("--plain", args->plain, "read without key=value annotations");
  command->add_option(
      "--catalog", args->catalog,
      "relation catalog (JSON) declaring relations beyond the core ones; stored in the store, "
      "which reads every later ingest and question with it (docs/cli.md, \"Relation catalogs\")");
  command
      ->add_option("--dimension", args->dimension,
                   "embedding width of a new store (default 256); an existing store must "
                   "have this width")
      ->check(CLI::Range(1U, StoreFile::kMaxDimension));
  command
      ->add_option("FEED", args->feeds,
                   "PATH[:FORMAT[:SOURCE]]; FORMAT tsv, pipe, rdf, token or jsonl (default: from "
                   "the extension); SOURCE defaults to the file name; PATH - reads standard input")
      ->required();
  command->callback([args, status] {
    // Feed names that run_app hid from the parser are restored before run_ingest reads them.
    restore_feed_names(&args->feeds);
    *status = run_ingest(*args);
  });
}

}  // namespace tessarin::tools
