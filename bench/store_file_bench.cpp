// The store file against SQLite on the same generated feed of 10^6 relations.
//
// The store side ingests the feed into a new store file and flushes it as one
// batch (append), then opens the file again, replaying every put into a fresh
// in-memory store (reopen). The SQLite side inserts the same subject,
// relation, object triples into a table with an index on the subject, in one
// transaction (append), then opens the database again and reads every row
// (reopen). Both files live in one temporary folder on the same disk and are
// synced as their engines do by default.
//
// The store file holds more than the triples: one node per distinct entity
// with its 32-float embedding, signature and three metadata entries, and per
// edge its kind, class, confidence and three metadata entries.
//
// Counters, all from the one run: seconds for each step (wall clock, and the
// process's CPU time as "_cpu_s", which a busy machine disturbs less), file
// bytes per edge, and the ratios that matter: the store's file against
// SQLite's, and a reopen against the fresh ingest it replaces.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using bench::make_records;
using bench::Sqlite;
using bench::Statement;
using bench::Stopwatch;
using bench::TempDir;

constexpr std::uint32_t kDimension = 32;

// Empty on success, else what failed.
std::string sqlite_append(const std::string& path, const std::vector<TripleFeedRecord>& feed) {
  return bench::sqlite_insert(path,
                              "CREATE TABLE triples(subject TEXT NOT NULL, relation TEXT NOT NULL, "
                              "object TEXT NOT NULL);"
                              "CREATE INDEX triples_by_subject ON triples(subject);",
                              feed, [](const TripleFeedRecord& r) {
                                return std::array{&r.subject, &r.relation, &r.object};
                              });
}

// Reads every row back; the count of rows read goes to `*rows`.
std::string sqlite_reopen(const std::string& path, std::uint64_t* rows) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return "sqlite3_open failed";
  }
  const Sqlite db(raw);
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT subject, relation, object FROM triples", -1, &prepared,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  const Statement select(prepared);
  std::uint64_t bytes = 0;
  *rows = 0;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      benchmark::DoNotOptimize(sqlite3_column_text(select.get(), column));
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(select.get(), column));
    }
    ++*rows;
  }
  benchmark::DoNotOptimize(bytes);
  return step == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db.get()));
}

void BM_StoreFileVersusSqlite(benchmark::State& state) {
  const std::vector<TripleFeedRecord> feed = make_records(state.range(0));
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension};
  for (auto _ : state) {
    TempDir dir;
    const std::string store_path = dir.file("feed.tsdb");
    const std::string sqlite_path = dir.file("feed.sqlite");

    // Append: a fresh ingest into the store, then one flush.
    std::unique_ptr<StoreFile> store;
    StoreFileReport report;
    Status status = StoreFile::open(
        store_path, {.create = true, .dimension = kDimension, .writer = true}, &store, &report);
    if (!status.is_ok()) {
      state.SkipWithError(status.message.c_str());
      return;
    }
    const Stopwatch ingesting;
    GenericIngestResult result;
    status = TripleFeedIngestor().ingest(store->db(), feed, catalog, options, &result);
    const double ingest = ingesting.wall();
    const double ingest_cpu = ingesting.cpu();
    const Stopwatch flushing;
    if (status.is_ok()) {
      status = store->flush();
    }
    const double flush = flushing.wall();
    const double flush_cpu = flushing.cpu();
    if (!status.is_ok()) {
      state.SkipWithError(status.message.c_str());
      return;
    }
    const std::uint64_t edges = store->db().edge_count(store->db().snapshot());
    const std::uint64_t nodes = store->db().node_count(store->db().snapshot());
    store.reset();

    // Reopen: replay the file into a new in-memory store.
    const Stopwatch reopening;
    status = StoreFile::open(store_path, {}, &store, &report);
    const double reopen = reopening.wall();
    const double reopen_cpu = reopening.cpu();
    if (!status.is_ok() || store->db().edge_count(store->db().snapshot()) != edges) {
      state.SkipWithError(status.is_ok() ? "the reopened store lost edges"
                                         : status.message.c_str());
      return;
    }
    store.reset();

    const Stopwatch sqlite_appending;
    std::string failure = sqlite_append(sqlite_path, feed);
    const double sqlite_append_seconds = sqlite_appending.wall();
    const double sqlite_append_cpu = sqlite_appending.cpu();
    std::uint64_t rows = 0;
    const Stopwatch sqlite_reopening;
    if (failure.empty()) {
      failure = sqlite_reopen(sqlite_path, &rows);
    }
    const double sqlite_reopen_seconds = sqlite_reopening.wall();
    const double sqlite_reopen_cpu = sqlite_reopening.cpu();
    if (!failure.empty() || rows != feed.size()) {
      state.SkipWithError(failure.empty() ? "SQLite lost rows" : failure.c_str());
      return;
    }

    const auto store_bytes = static_cast<double>(fs::file_size(store_path));
    const auto sqlite_bytes = static_cast<double>(fs::file_size(sqlite_path));
    const auto per_edge = static_cast<double>(edges);
    state.counters["edges"] = per_edge;
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["store_ingest_s"] = ingest;
    state.counters["store_ingest_cpu_s"] = ingest_cpu;
    state.counters["store_flush_s"] = flush;
    state.counters["store_flush_cpu_s"] = flush_cpu;
    state.counters["store_append_s"] = ingest + flush;
    state.counters["store_reopen_s"] = reopen;
    state.counters["store_reopen_cpu_s"] = reopen_cpu;
    state.counters["store_bytes_per_edge"] = store_bytes / per_edge;
    state.counters["sqlite_append_s"] = sqlite_append_seconds;
    state.counters["sqlite_append_cpu_s"] = sqlite_append_cpu;
    state.counters["sqlite_reopen_s"] = sqlite_reopen_seconds;
    state.counters["sqlite_reopen_cpu_s"] = sqlite_reopen_cpu;
    state.counters["sqlite_bytes_per_edge"] = sqlite_bytes / static_cast<double>(rows);
    state.counters["size_vs_sqlite"] = store_bytes / sqlite_bytes;
    state.counters["reopen_vs_ingest"] = reopen / ingest;
    state.counters["append_vs_sqlite"] = (ingest + flush) / sqlite_append_seconds;
    state.counters["reopen_vs_sqlite"] = reopen / sqlite_reopen_seconds;
  }
}
BENCHMARK(BM_StoreFileVersusSqlite)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessarin

BENCHMARK_MAIN();
