/*
 * Loads the graph a command reads, either by opening a store file or by reading feed files into a
 * store in memory, and registers the options that choose between the two. For feeds, Graph::load
 * reads an optional catalog into the memory store, takes the catalog back with store_catalog, and
 * ingests each feed through ingest_feed. ingest_feed reads a feed in chunks and ingests each
 * chunk. With a store file it holds the writer guard for each chunk and flushes after it unless
 * strict. Failures are printed and returned as false or an exit code.
 */
#include "source.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "commands.h"

namespace tessarin::tools {

bool ingest_feed(TessarinDB& db, const PredicateCatalog& catalog, Store* store,
                 const FeedArgument& argument, const FeedRun& run, Progress* progress,
                 FeedIngestReport* report) {
  std::unique_ptr<FeedReader> reader;
  if (const Status status = FeedReader::open(argument.path, &reader); !status.is_ok()) {
    print_error(status.message);
    return false;
  }
  FeedIngestReport feed;
  std::string text;
  // The reader sets this for each chunk, so reject messages give line numbers within the whole
  // file, not within the chunk.
  std::uint64_t first_line = 1;
  for (;;) {
    if (const Status status = reader->next(kChunkLines, &text, &first_line); !status.is_ok()) {
      progress->clear();
      print_error(status.message);
      return false;
    }
    // An empty chunk marks the end of the feed.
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
      // The guard covers one chunk's ingest and flush and is released between chunks.
      const std::unique_lock<std::mutex> guard = store->writer_guard();
      status = ingest_feed_text(db, catalog, text, options, &feed);
      // In strict mode no chunk is flushed here.
      if (status.is_ok() && !run.strict) {
        status = store->flush();
      }
    } else {
      status = ingest_feed_text(db, catalog, text, options, &feed);
    }
    if (!status.is_ok()) {
      progress->clear();
      // A failing chunk stops the feed, but earlier chunks stay in the store.
      print_error(at_line(argument.path, status.message));
      return false;
    }
    progress->update(argument.path, feed.lines);
  }
  progress->clear();
  for (const std::string& note : feed.notes) {
    print_error(at_line(argument.path, note));
  }
  if (!run.quiet_rejects) {
    for (const std::string& message : feed.rejected) {
      print_error(at_line(argument.path, message));
    }
    // Beyond the examples printed, one line gives the rest: for example, 12 rejected with 5
    // examples kept prints "7 more lines rejected".
    if (feed.rejected_count > feed.rejected.size()) {
      print_error(argument.path + ": " +
                  std::to_string(feed.rejected_count - feed.rejected.size()) +
                  " more lines rejected");
    }
  }
  // The per-feed messages are printed first; the caller's report keeps at most kShownRejects
  // examples across feeds.
  report->merge(feed, kShownRejects);
  return true;
}

bool read_catalog(const std::string& path, TessarinDB* db, CatalogFile* declared) {
  PredicateCatalog checked;
  Status status = read_catalog_file(path, declared);
  if (status.is_ok()) {
    // Building the catalog validates it, and its errors get the file path as a prefix.
    status = build_catalog(*declared, &checked);
    if (!status.is_ok()) {
      status.message = path + ": " + status.message;
    }
  }
  // The catalog is written only when its text differs from the one at the current snapshot, so an
  // unchanged catalog adds no write.
  if (status.is_ok() && db->catalog_text(kCurrentSnapshot) != declared->text) {
    status = db->put_catalog(declared->text);
  }
  if (!status.is_ok()) {
    print_error(status.message);
  }
  return status.is_ok();
}

void add_source(CLI::App* command, Source* source) {
  CLI::Option* store =
      command->add_option("--store", source->store, "store file to read (see `tessarin ingest`)");
  CLI::Option* feed = command
                          ->add_option("--feed", source->feeds,
                                       "feed to read into memory, PATH[:FORMAT[:SOURCE]]; "
                                       "repeat for several")
                          ->expected(1)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The exclusion is declared both ways, so whichever option comes first, the other is refused.
  store->excludes(feed);
  feed->excludes(store);
  command->add_flag("--plain", source->plain, "read --feed files without key=value annotations");
  command
      ->add_option("--catalog", source->catalog,
                   "relation catalog (JSON) to read --feed files with; a store keeps its own")
      ->excludes(store);
}

bool has_source(const Source& source) {
  if (source.store.empty() && source.feeds.empty()) {
    print_error("give --store FILE or --feed FEED");
    return false;
  }
  return true;
}

int Graph::load(const Source& source, bool verify) {
  // Refused with a usage error before the store is opened.
  if (!source.store.empty() && !source.catalog.empty()) {
    print_error(
        "--catalog goes with --feed: a store keeps the catalog it was given (tessarin "
        "ingest --catalog FILE --store " +
        source.store + ")");
    return kExitUsage;
  }
  if (!source.store.empty()) {
    StoreFileReport report;
    // verify asks open_store to replay the log.
    if (const Status status = open_store(source.store, {.replay_log = verify}, &store_, &report);
        !status.is_ok()) {
      print_error(status.message);
      return kExitBadInput;
    }
    report_ = std::move(report);
    return kExitDone;
  }
  std::vector<FeedArgument> arguments;
  if (!parse_feed_arguments(source.feeds, &arguments)) {
    return kExitUsage;
  }
  memory_ = std::make_unique<TessarinDB>(kDefaultDimension);
  // A catalog read with the feeds is kept in the store in memory, as a
  // store file keeps it, so that questions read with it.
  CatalogFile declared;
  if (!source.catalog.empty() && !read_catalog(source.catalog, memory_.get(), &declared)) {
    return kExitBadInput;
  }
  PredicateCatalog catalog;
  // This reads back the catalog just put, or whatever the memory store holds when no --catalog was
  // given.
  if (const Status status = store_catalog(*memory_, kCurrentSnapshot, &catalog); !status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  Progress progress;
  FeedIngestReport report;
  for (const FeedArgument& argument : arguments) {
    // Feeds are annotated unless --plain is set, and a null store means no writer guard or flush.
    if (!ingest_feed(*memory_, catalog, nullptr, argument,
                     {.annotated = !source.plain, .annotation_keys = declared.annotation_keys},
                     &progress, &report)) {
      return kExitBadInput;
    }
  }
  return kExitDone;
}

}  // namespace tessarin::tools
