// The store in PostgreSQL against the store file, in one run on the same
// generated feed: ingest rate, the latency of one ask (p50, p99) and the
// round trips one ask costs the database reader.
//
// Per size, the feed is ingested into a new store file and into a new
// database (each a writer: ingest, then one flush), then each store is opened
// as a reader, as `tessarin ask` opens it, and the same questions are asked
// of both through the command's own ask; their JSON answers must agree byte
// for byte. The database reader keeps what it fetched, so the questions name
// different entities: most asks find little in its cache.
//
// A program of its own rather than a Google Benchmark fixture: it reports a
// latency distribution per size. Build optimised and run with a cluster
// named as the tests name it:
//
//   TESSARIN_TEST_PG=postgresql:///postgres PGHOST=... database_store_bench
//     [largest size in edges = 100000 [questions = 200]]
//
// Sizes go from 10^5 by tenfold steps up to the largest (10^6 takes minutes).

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "bench_feed.h"
#include "bench_support.h"
#include "support/test_database.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store.h"
#include "tessarin/triple_feed.h"

namespace {

using tessarin::Status;
using tessarin::Store;
using tessarin::StoreFileReport;

constexpr std::uint32_t kDimension = 256;

struct Ingested {
  double seconds = 0;
  std::uint64_t edges = 0;
};

// Ingests `records` into a new store at `address` and flushes it once.
Status ingest(const std::string& address, const std::vector<tessarin::TripleFeedRecord>& records,
              Ingested* out) {
  std::unique_ptr<Store> store;
  StoreFileReport report;
  const tessarin::bench::Stopwatch clock;
  Status status = tessarin::open_store(
      address, {.create = true, .dimension = kDimension, .writer = true}, &store, &report);
  tessarin::GenericIngestResult result;
  if (status.is_ok()) {
    status = tessarin::TripleFeedIngestor().ingest(
        store->db(), records, tessarin::PredicateCatalog::with_core_relations(),
        {.dimension = kDimension}, &result);
  }
  if (status.is_ok()) {
    status = store->flush();
  }
  out->seconds = clock.wall();
  if (status.is_ok()) {
    out->edges = store->db().edge_count(store->db().snapshot());
  }
  return status;
}

struct Asked {
  std::vector<double> milliseconds;
  std::vector<double> round_trips;
  std::vector<std::string> answers;
};

Status ask_all(const std::string& address, const std::vector<std::string>& questions, Asked* out) {
  std::unique_ptr<Store> store;
  StoreFileReport report;
  if (Status status = tessarin::open_store(address, {}, &store, &report); !status.is_ok()) {
    return status;
  }
  for (const std::string& question : questions) {
    nlohmann::json got;
    const std::uint64_t before = store->round_trips();
    const auto start = std::chrono::steady_clock::now();
    if (Status status = tessarin::tools::ask_json(
            store->db(), {.question = question, .as_of = "2024-06-01T00:00:00Z"},
            tessarin::kCurrentSnapshot, &got);
        !status.is_ok()) {
      return status;
    }
    out->milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    out->round_trips.push_back(static_cast<double>(store->round_trips() - before));
    out->answers.push_back(got.dump());
  }
  return Status::ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t largest = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 100000;
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  if (tessarin::testing::test_cluster().empty()) {
    std::fprintf(stderr, "database_store_bench: set TESSARIN_TEST_PG to a cluster to use\n");
    return 2;
  }
  std::printf("%9s %12s %12s %6s %9s %9s %9s %9s %6s %9s %5s %5s\n", "edges", "file e/s", "db e/s",
              "ratio", "file p50", "file p99", "db p50", "db p99", "ratio", "trips/ask", "max",
              "same");
  for (std::int64_t size = 100000; size <= largest; size *= 10) {
    // The generator's records each make about one edge.
    const std::vector<tessarin::TripleFeedRecord> records = tessarin::bench::make_records(size);
    tessarin::bench::TempDir dir;
    std::string error;
    const std::string database = tessarin::testing::fresh_database(&error);
    if (database.empty()) {
      std::fprintf(stderr, "database_store_bench: %s\n", error.c_str());
      return 1;
    }
    const std::string file = dir.file("bench.tsdb");
    Ingested file_ingest;
    Ingested db_ingest;
    for (const auto& [address, out] : {std::pair{file, &file_ingest}, {database, &db_ingest}}) {
      if (Status status = ingest(address, records, out); !status.is_ok()) {
        std::fprintf(stderr, "database_store_bench: %s\n", status.message.c_str());
        return 1;
      }
    }
    std::vector<std::string> questions;
    const char* templates[] = {"What did Entity %lld cause?", "Where is Entity %lld located?",
                               "What does Entity %lld support?",
                               "What does Entity %lld depend on?"};
    for (std::size_t i = 0; i < count; ++i) {
      char text[128];
      std::snprintf(text, sizeof text, templates[i % 4],
                    static_cast<long long>((i * 7919) % static_cast<std::size_t>(size / 4)));
      questions.emplace_back(text);
    }
    Asked file_asks;
    Asked db_asks;
    for (const auto& [address, out] : {std::pair{file, &file_asks}, {database, &db_asks}}) {
      if (Status status = ask_all(address, questions, out); !status.is_ok()) {
        std::fprintf(stderr, "database_store_bench: %s\n", status.message.c_str());
        return 1;
      }
    }
    const double file_rate = static_cast<double>(file_ingest.edges) / file_ingest.seconds;
    const double db_rate = static_cast<double>(db_ingest.edges) / db_ingest.seconds;
    const double file_p50 = tessarin::bench::percentile(file_asks.milliseconds, 0.5);
    const double db_p50 = tessarin::bench::percentile(db_asks.milliseconds, 0.5);
    double trips = 0;
    for (const double t : db_asks.round_trips) {
      trips += t;
    }
    std::printf("%9llu %12.0f %12.0f %6.2f %9.3f %9.3f %9.3f %9.3f %6.2f %9.1f %5.0f %5s\n",
                static_cast<unsigned long long>(db_ingest.edges), file_rate, db_rate,
                file_rate / db_rate, file_p50,
                tessarin::bench::percentile(file_asks.milliseconds, 0.99), db_p50,
                tessarin::bench::percentile(db_asks.milliseconds, 0.99), db_p50 / file_p50,
                trips / static_cast<double>(questions.size()),
                tessarin::bench::percentile(db_asks.round_trips, 1.0),
                file_asks.answers == db_asks.answers ? "yes" : "NO");
    std::fflush(stdout);
    if (file_asks.answers != db_asks.answers) {
      return 1;
    }
  }
  return 0;
}
