// Where the commands read the graph from (a store file, or feeds read into
// memory) and how a feed is read into a store, with progress on a terminal.

#ifndef TESSARIN_TOOLS_SOURCE_H_
#define TESSARIN_TOOLS_SOURCE_H_

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog.h"
#include "feeds.h"
#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store.h"
#include "tessarin/store_file.h"

namespace tessarin::tools {

// Rejected lines shown per feed before the count stands for the rest.
inline constexpr std::size_t kShownRejects = 10;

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
bool ingest_feed(TessarinDB& db, const PredicateCatalog& catalog, Store* store,
                 const FeedArgument& argument, const FeedRun& run, Progress* progress,
                 FeedIngestReport* report);

// Reads the catalog file at `path`, checks it against the core relations and
// stores it in `db` unless `db` holds that very catalog already. False after
// a message.
bool read_catalog(const std::string& path, TessarinDB* db, CatalogFile* declared);

// Where ask, check, hypotheses and show read the graph from.
struct Source {
  std::string store;
  std::vector<std::string> feeds;
  bool plain = false;
  std::string catalog;  // with feeds: the relation catalog they are read with
};

// --store FILE | --feed FEED (repeatable) [--plain], one of the two required.
void add_source(CLI::App* command, Source* source);

// False after a message when `source` names neither a store nor feeds.
bool has_source(const Source& source);

// The graph a command reads, from a store file or from feeds in memory.
class Graph {
 public:
  TessarinDB& db() { return store_ ? store_->db() : *memory_; }
  // A database store's failed read (docs/store.md): no answer read through
  // it may be given. Ok for a file and for feeds.
  [[nodiscard]] Status read_failure() const {
    return store_ ? store_->read_failure() : Status::ok();
  }
  // What opening the store found; nothing when the graph came from feeds.
  [[nodiscard]] const std::optional<StoreFileReport>& store_report() const { return report_; }

  // Opens the store or ingests the feeds; returns an exit status. What the
  // open found (a damaged last batch ignored) is left for the output, where
  // the person reading the answer sees it.
  // `verify` replays every batch of a store's log, past its checkpoint too.
  int load(const Source& source, bool verify = false);

 private:
  std::unique_ptr<Store> store_;
  std::unique_ptr<TessarinDB> memory_;
  std::optional<StoreFileReport> report_;
};

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_SOURCE_H_
