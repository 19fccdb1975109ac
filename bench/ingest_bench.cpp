// Parse + ingest into the reference store against SQLite's bulk insert of the
// same triples, in the same run.
//
// Our side parses a "pipe" feed text and ingests the records into a fresh
// in-memory store, in one of two ways (the second argument): 0 parses the
// whole text into records with `parse_triple_feeds` and ingests them in one
// call; 1 hands a `TripleFeedReader` to the ingestor, which parses and
// ingests 4096 records at a time, so the records never stand in memory all
// at once. The SQLite side parses nothing: it loads the same subject,
// relation, object triples, already split, into a table indexed on the
// subject and on the relation, in a database file in a temporary folder, in
// two ways:
// - the peer, `sqlite_s`: the bulk load its users write, with the journal
//   and the syncing off, the rows through one prepared insert in one
//   transaction, and both indexes built after the rows;
// - a second row, `sqlite_indexed_first_s`: default settings and the indexes
//   created before the rows, which then go in through the same prepared
//   insert in one transaction.
// Durability: our side builds its store in memory and keeps nothing once the
// process ends, so the peer is spared the durability that costs time. With
// no journal and no syncing, its file is whole once the load commits and the
// system stays up; a crash during the load can leave it damaged, and a power
// loss soon after can lose what the disk had not yet written. That is still
// more than ours keeps. The second row journals and syncs at the commit, as
// SQLite does by default, and so survives a power loss.
//
// Each iteration runs all three, ours first, and reports seconds for each and
// the ratios (speedup_vs_sqlite is sqlite_s / ours_s: above 1 means we are
// faster), by the wall clock and by processor time. Our side runs a second time with the store
// refusing duplicate edges, as `tessarin ingest` runs it, so that every put
// pays for the hashed lookup of the statement's identity: `idempotent_s`,
// and `idempotence_cost`, the share of time that lookup adds (0.05 is 5%
// slower; `idempotence_cpu_cost` by processor time over all runs). The two
// runs go back to back, so that a busy spell of the machine slows both, and
// take turns at going first, since the second of a pair finds the allocator
// and the caches warm: the cost is the median, over each two iterations, of
// the geometric mean of their two ratios, one of either order. `reingest_s` is the time to read the
// same feed again into the store that holds it, every statement found already stored. Once, outside
// the timed rounds, it also reports what each side keeps: the bytes the store holds per edge (the
// heap it occupies once the feed's text, records and the call's result are gone) against the
// SQLite file's bytes per row, for either way of loading it. The default run uses 10^5 lines;
// 10^6 runs with --benchmark_filter=/1000000/, and --benchmark_filter=ParseIngest runs both sizes
// and then prints how each side's time grows from one to the other, t(10^6)/t(10^5).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using bench::kRelations;
using bench::Sqlite;
using bench::Statement;
using bench::Stopwatch;
using bench::TempDir;

constexpr std::uint32_t kDimension = 32;

struct Triple {
  std::string subject;
  std::string relation;
  std::string object;
};

// `count` lines over count / 4 distinct names, and the triples they hold.
void make_feed(std::int64_t count, std::string* text, std::vector<Triple>* triples) {
  std::mt19937_64 random(11);
  const std::uint64_t names = static_cast<std::uint64_t>(count) / 4 + 1;
  triples->reserve(static_cast<std::size_t>(count));
  for (std::int64_t line = 0; line < count; ++line) {
    Triple triple{"Entity " + std::to_string(random() % names),
                  kRelations[random() % std::size(kRelations)],
                  "entity-" + std::to_string(random() % names)};
    *text += triple.subject + " | " + triple.relation + " | " + triple.object + " | person\n";
    triples->push_back(std::move(triple));
  }
}

// The fields of a triple, for `bench::sqlite_insert`.
std::array<const std::string*, 3> fields(const Triple& t) {
  return {&t.subject, &t.relation, &t.object};
}

// The bulk load: no rollback journal and no syncing, a page cache large
// enough for the index builds' sorting, the rows first and the indexes built
// over them at the end. Empty on success, else what failed.
std::string sqlite_bulk_load(const std::string& path, const std::vector<Triple>& triples) {
  return bench::sqlite_insert(path,
                              "PRAGMA journal_mode = OFF;"
                              "PRAGMA synchronous = OFF;"
                              "PRAGMA cache_size = -262144;"
                              "PRAGMA temp_store = MEMORY;"
                              "CREATE TABLE triples(subject TEXT, relation TEXT, object TEXT);",
                              triples, fields,
                              "CREATE INDEX triples_subject ON triples(subject);"
                              "CREATE INDEX triples_relation ON triples(relation);");
}

// Default settings, the indexes there before the rows. Empty on success, else
// what failed.
std::string sqlite_indexed_first(const std::string& path, const std::vector<Triple>& triples) {
  return bench::sqlite_insert(path,
                              "CREATE TABLE triples(subject TEXT, relation TEXT, object TEXT);"
                              "CREATE INDEX triples_subject ON triples(subject);"
                              "CREATE INDEX triples_relation ON triples(relation);",
                              triples, fields);
}

// SQLite's file bytes per row after `load`, or 0 when it failed.
template <typename Load>
double sqlite_file_bytes_per_row(Load&& load, const std::vector<Triple>& triples) {
  const TempDir dir;
  const std::string path = dir.file("feed.sqlite");
  if (!load(path, triples).empty()) {
    return 0.0;
  }
  return static_cast<double>(fs::file_size(path)) / static_cast<double>(triples.size());
}

// Mean seconds of our plain ingest and of each SQLite load, by the wall clock
// and by processor time, by feed size and way of reading, for the scaling
// printed after the runs.
struct MeanSeconds {
  double ours = 0.0;
  double sqlite = 0.0;
  double sqlite_indexed_first = 0.0;
  double ours_cpu = 0.0;
  double sqlite_cpu = 0.0;
  double sqlite_indexed_first_cpu = 0.0;
};
std::map<std::pair<std::int64_t, std::int64_t>, MeanSeconds>& mean_seconds() {
  static std::map<std::pair<std::int64_t, std::int64_t>, MeanSeconds> seconds;
  return seconds;
}

// Bytes of heap in use.
double heap_bytes() {
  return static_cast<double>(mallinfo2().uordblks);
}

// Heap bytes the store holds per edge after ingesting `text`: only the store
// is alive when the second reading is taken.
double store_bytes_per_edge(const std::string& text, const PredicateCatalog& catalog,
                            const GenericIngestOptions& options) {
  malloc_trim(0);
  const double before = heap_bytes();
  auto db = std::make_unique<TessarinDB>(kDimension);
  std::size_t edges = 0;
  {
    const TripleFeedParseResult parsed = parse_triple_feeds(text, "pipe", "bench");
    GenericIngestResult result;
    if (!TripleFeedIngestor().ingest(*db, parsed.records, catalog, options, &result).is_ok()) {
      return 0.0;
    }
    edges = result.edge_ids.size();
  }
  return (heap_bytes() - before) / static_cast<double>(edges);
}

// Seconds of one kind of run, added up over the iterations.
struct Timed {
  double wall = 0.0;
  double cpu = 0.0;
  double last = 0.0;  // wall, the latest run
};

// One SQLite load into `path`, timed into `*timed`; false after an error is
// set.
template <typename Load>
bool time_sqlite(benchmark::State& state, Load&& load, const std::string& path,
                 const std::vector<Triple>& triples, Timed* timed) {
  const Stopwatch watch;
  const std::string failure = load(path, triples);
  timed->last = watch.wall();
  timed->wall += timed->last;
  timed->cpu += watch.cpu();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return false;
  }
  return true;
}

void BM_ParseIngestVersusSqlite(benchmark::State& state) {
  std::string text;
  std::vector<Triple> triples;
  make_feed(state.range(0), &text, &triples);
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension};
  double reingest_total = 0.0;
  Timed sqlite;
  Timed sqlite_first;
  // One parse and ingest of the feed into `db`, whole or in batches as the
  // second argument says.
  const auto ingest = [&](TessarinDB& db, GenericIngestResult* result,
                          std::vector<std::string>* rejected) {
    if (state.range(1) == 0) {
      const TripleFeedParseResult parsed = parse_triple_feeds(text, "pipe", "bench");
      *rejected = parsed.errors;
      return TripleFeedIngestor().ingest(db, parsed.records, catalog, options, result);
    }
    TripleFeedReader reader(text, "pipe", "bench");
    return TripleFeedIngestor().ingest(db, reader, catalog, options, result, rejected);
  };
  // Ours once, the store refusing duplicates or not, its tear-down included
  // as SQLite's close is; false after an error is set.
  const auto ours = [&](bool refuse, Timed* timed) {
    const Stopwatch watch;
    {
      TessarinDB db(kDimension);
      db.refuse_duplicate_edges(refuse);
      GenericIngestResult result;
      std::vector<std::string> rejected;
      const Status status = ingest(db, &result, &rejected);
      if (!status.is_ok() || !rejected.empty() ||
          result.edge_ids.size() + result.already_stored != triples.size()) {
        state.SkipWithError(status.is_ok() ? "the feed did not ingest whole"
                                           : status.message.c_str());
        return false;
      }
      benchmark::DoNotOptimize(result);
    }
    timed->wall += watch.wall();
    timed->cpu += watch.cpu();
    timed->last = watch.wall();
    return true;
  };
  Timed plain;
  std::vector<double> ratios;  // idempotent / plain, one per iteration
  Timed idempotent;
  std::int64_t round = 0;
  for (auto _ : state) {
    TempDir dir;
    // The two runs of ours take turns at going first, so that neither is
    // always the one that warms the allocator and the caches.
    const bool idempotent_first = round++ % 2 == 1;
    if (!ours(idempotent_first, idempotent_first ? &idempotent : &plain) ||
        !ours(!idempotent_first, idempotent_first ? &plain : &idempotent)) {
      return;
    }
    ratios.push_back(idempotent.last / plain.last);
    {
      TessarinDB db(kDimension);
      db.refuse_duplicate_edges(true);
      GenericIngestResult result;
      std::vector<std::string> rejected;
      (void)ingest(db, &result, &rejected);
      const Stopwatch again;
      if (!ingest(db, &result, &rejected).is_ok() || result.already_stored != triples.size()) {
        state.SkipWithError("the second ingest stored something again");
        return;
      }
      reingest_total += again.wall();
    }

    if (!time_sqlite(state, sqlite_bulk_load, dir.file("bulk.sqlite"), triples, &sqlite) ||
        !time_sqlite(state, sqlite_indexed_first, dir.file("first.sqlite"), triples,
                     &sqlite_first)) {
      return;
    }
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["ours_s"] = plain.wall / rounds;
  state.counters["idempotent_s"] = idempotent.wall / rounds;
  std::vector<double> paired;
  for (std::size_t i = 0; i + 1 < ratios.size(); i += 2) {
    paired.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
  }
  std::sort(paired.begin(), paired.end());
  const std::size_t middle = paired.size() / 2;
  double median = 1.0;
  if (!paired.empty()) {
    median = paired.size() % 2 == 1 ? paired[middle] : (paired[middle - 1] + paired[middle]) / 2.0;
  }
  state.counters["idempotence_cost"] = median - 1.0;
  state.counters["idempotence_cpu_cost"] = idempotent.cpu / plain.cpu - 1.0;
  state.counters["reingest_s"] = reingest_total / rounds;
  state.counters["ours_cpu_s"] = plain.cpu / rounds;
  state.counters["sqlite_s"] = sqlite.wall / rounds;
  state.counters["sqlite_cpu_s"] = sqlite.cpu / rounds;
  state.counters["speedup_vs_sqlite"] = sqlite.wall / plain.wall;
  state.counters["cpu_speedup_vs_sqlite"] = sqlite.cpu / plain.cpu;
  state.counters["sqlite_indexed_first_s"] = sqlite_first.wall / rounds;
  state.counters["sqlite_indexed_first_cpu_s"] = sqlite_first.cpu / rounds;
  state.counters["speedup_vs_sqlite_indexed_first"] = sqlite_first.wall / plain.wall;
  state.counters["cpu_speedup_vs_sqlite_indexed_first"] = sqlite_first.cpu / plain.cpu;
  state.counters["store_bytes_per_edge"] = store_bytes_per_edge(text, catalog, options);
  state.counters["sqlite_file_bytes_per_row"] =
      sqlite_file_bytes_per_row(sqlite_bulk_load, triples);
  state.counters["sqlite_indexed_first_file_bytes_per_row"] =
      sqlite_file_bytes_per_row(sqlite_indexed_first, triples);
  mean_seconds()[{state.range(0), state.range(1)}] = {
      plain.wall / rounds, sqlite.wall / rounds, sqlite_first.wall / rounds,
      plain.cpu / rounds,  sqlite.cpu / rounds,  sqlite_first.cpu / rounds};
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseIngestVersusSqlite)
    ->ArgsProduct({{100'000}, {0, 1}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParseIngestVersusSqlite)
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessarin

// The 10^6 run is long; it runs only when a filter asks for it.
int main(int argc, char** argv) {
  bool filtered = false;
  for (int i = 1; i < argc; ++i) {
    filtered = filtered || std::string(argv[i]).starts_with("--benchmark_filter");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (filtered) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    benchmark::RunSpecifiedBenchmarks("BM_ParseIngestVersusSqlite/100000/");
  }
  // How each side's time grows with ten times the rows, where both sizes ran.
  const auto& seconds = tessarin::mean_seconds();
  for (const std::int64_t way : {0, 1}) {
    const auto small = seconds.find({100'000, way});
    const auto large = seconds.find({1'000'000, way});
    if (small == seconds.end() || large == seconds.end()) {
      continue;
    }
    const tessarin::MeanSeconds& a = small->second;
    const tessarin::MeanSeconds& b = large->second;
    std::printf(
        "t(10^6)/t(10^5), %s: ours %.1f, sqlite %.1f, sqlite_indexed_first %.1f (wall clock); "
        "ours %.1f, sqlite %.1f, sqlite_indexed_first %.1f (processor time)\n",
        way == 0 ? "whole" : "streamed", b.ours / a.ours, b.sqlite / a.sqlite,
        b.sqlite_indexed_first / a.sqlite_indexed_first, b.ours_cpu / a.ours_cpu,
        b.sqlite_cpu / a.sqlite_cpu, b.sqlite_indexed_first_cpu / a.sqlite_indexed_first_cpu);
  }
  benchmark::Shutdown();
  return 0;
}
