// Parse + ingest into the reference store against SQLite's bulk insert of the
// same triples, in the same run.
//
// Our side parses a "pipe" feed text and ingests the records into a fresh
// in-memory store, in one of two ways (the second argument): 0 parses the
// whole text into records with `parse_triple_feeds` and ingests them in one
// call; 1 hands a `TripleFeedReader` to the ingestor, which parses and
// ingests 4096 records at a time, so the records never stand in memory all
// at once. The SQLite side parses nothing: it inserts the same
// subject, relation, object triples, already split, into a table with an
// index on the subject and one on the relation, in one transaction, in a
// database file in a temporary folder.
//
// Each iteration runs both sides, ours first, and reports seconds for each and
// their ratio (sqlite_s / ours_s: above 1 means we are faster), by the wall
// clock and by processor time. Our side runs a second time with the store
// refusing duplicate edges, as `tessarin ingest` runs it, so that every put
// pays for the hashed lookup of the statement's identity: `idempotent_s`,
// and `idempotence_cost`, the share of time that lookup adds to the fastest
// run (0.05 is 5% slower; `idempotence_cpu_cost` by processor time over all
// runs). `reingest_s` is the time to read the same feed again into the
// store that holds it, every statement found already stored. Once, outside the timed rounds, it
// also reports what each side keeps: the bytes the store holds per edge (the heap it occupies once
// the feed's text, records and the call's result are gone) against SQLite's file bytes per row. The
// default run uses 10^5 lines; 10^6 runs with --benchmark_filter=/1000000/.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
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

// Empty on success, else what failed.
std::string sqlite_bulk_insert(const std::string& path, const std::vector<Triple>& triples) {
  return bench::sqlite_insert(path,
                              "CREATE TABLE triples(subject TEXT, relation TEXT, object TEXT);"
                              "CREATE INDEX triples_subject ON triples(subject);"
                              "CREATE INDEX triples_relation ON triples(relation);",
                              triples, [](const Triple& t) {
                                return std::array{&t.subject, &t.relation, &t.object};
                              });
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

void BM_ParseIngestVersusSqlite(benchmark::State& state) {
  std::string text;
  std::vector<Triple> triples;
  make_feed(state.range(0), &text, &triples);
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension};
  double reingest_total = 0.0;
  double sqlite_total = 0.0;
  double sqlite_cpu = 0.0;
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
  struct Timed {
    double wall = 0.0;
    double cpu = 0.0;
    double fastest = std::numeric_limits<double>::infinity();  // wall, one run
  };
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
    timed->fastest = std::min(timed->fastest, watch.wall());
    return true;
  };
  Timed plain;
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

    const Stopwatch sqlite;
    const std::string failure = sqlite_bulk_insert(dir.file("feed.sqlite"), triples);
    sqlite_total += sqlite.wall();
    sqlite_cpu += sqlite.cpu();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["ours_s"] = plain.wall / rounds;
  state.counters["idempotent_s"] = idempotent.wall / rounds;
  // The fastest run of each is the one least disturbed by whatever else the
  // machine does, which on a busy machine moves the means by more than the
  // lookup costs.
  state.counters["idempotence_cost"] = idempotent.fastest / plain.fastest - 1.0;
  state.counters["idempotence_cpu_cost"] = idempotent.cpu / plain.cpu - 1.0;
  state.counters["reingest_s"] = reingest_total / rounds;
  state.counters["sqlite_s"] = sqlite_total / rounds;
  state.counters["speedup_vs_sqlite"] = sqlite_total / plain.wall;
  state.counters["ours_cpu_s"] = plain.cpu / rounds;
  state.counters["sqlite_cpu_s"] = sqlite_cpu / rounds;
  state.counters["cpu_speedup_vs_sqlite"] = sqlite_cpu / plain.cpu;
  state.counters["store_bytes_per_edge"] = store_bytes_per_edge(text, catalog, options);
  {
    TempDir dir;
    const std::string path = dir.file("feed.sqlite");
    if (sqlite_bulk_insert(path, triples).empty()) {
      state.counters["sqlite_file_bytes_per_row"] =
          static_cast<double>(fs::file_size(path)) / static_cast<double>(triples.size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseIngestVersusSqlite)
    ->ArgsProduct({{100'000}, {0, 1}})
    ->Iterations(6)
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
  benchmark::Shutdown();
  return 0;
}
