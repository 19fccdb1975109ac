// Asks per second and latency of `tessarin serve` at 1, 2 and 8 concurrent
// clients, on a generated store of 100000 edges (or four per film asked for).
//
// A program of its own rather than a Google Benchmark fixture, since what it
// reports is a distribution across client threads (p50, p99), not a mean per
// iteration. The server runs in this process on a free loopback port with its
// default options; each client keeps one connection alive and asks questions
// about random films for a fixed time. Build in Release and run:
//
//   serve_bench [seconds per round = 5 [server threads = 8 [films = 25000]]]

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "feeds.h"
#include "serve.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarin::tools::FeedIngestOptions;
using tessarin::tools::FeedIngestReport;

// Four edges each: 100000 edges by default; the third argument changes it.
std::size_t film_count = 25000;
// Person indices come from `random() % kPeople` in feed(), so at most this many distinct directors
// and writers appear in the store.
constexpr std::size_t kPeople = 12000;
constexpr std::size_t kPlaces = 400;

// One of about 65521 made-up words.
std::string word(std::uint64_t n) {
  // Every name below is built from this, so all of the store's names come from the same
  // vocabulary.
  return tessarin::bench::word(n, 65521);
}

// Two words per title, e.g. film(0) is word(0) + " " + word(3); run_round asks with the same
// function, so the questions name stored films.
std::string film(std::size_t i) {
  return word(i) + " " + word(i * 7 + 3);
}
// The surname word cycles every 900 people, e.g. person(901) is word(50901) + " " + word(90001).
std::string person(std::size_t i) {
  return word(i + 50000) + " " + word(i % 900 + 90000);
}
std::string place(std::size_t i) {
  return word(i + 70000) + " City";
}

// Four edges per film: its director named by two sources, its writer and the
// place it was made.
std::string feed() {
  // A fixed seed gives the same store on every run; the draws are taken in line order, so
  // reordering the edges below changes which people and places each film gets.
  std::mt19937_64 random(42);
  std::ostringstream out;
  for (std::size_t i = 0; i < film_count; ++i) {
    // Drawn once and written twice, so the studio and almanac lines always agree on the director.
    const std::size_t director = random() % kPeople;
    out << film(i) << "|directed_by|" << person(director)
        << "|work|person|source_id=studio|evidence_family_id=studio\n"
        << film(i) << "|directed_by|" << person(director)
        << "|work|person|source_id=almanac|evidence_family_id=almanac\n"
        << film(i) << "|authored_by|" << person(random() % kPeople)
        << "|work|person|source_id=almanac\n"
        << film(i) << "|located_in|" << place(random() % kPlaces) << "||place|source_id=atlas\n";
  }
  return out.str();
}

// One row of the table; `asks` and `latencies_us` count successful asks only, and failed ones go
// to `failures` alone.
struct Round {
  std::size_t clients = 0;
  std::size_t asks = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

// Every client posts one question at a time until the shared deadline; each thread writes only its
// own slot of `latencies` and `failures`, so nothing is locked until the join.
Round run_round(int port, std::size_t clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::size_t> failures(clients, 0);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    // The lambda captures `c` by value, because the loop variable changes while the threads run.
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      // Seeds 1, 2, … give each client its own sequence of films, the same in every round.
      std::mt19937_64 random(c + 1);
      // The deadline is only checked between asks, so an ask in flight may end after `until`.
      while (Clock::now() < until) {
        const nlohmann::json body = {
            {"question", "Who directed " + film(random() % film_count) + "?"},
            {"as_of", "2024-06-01T00:00:00Z"}};
        // Only the request and its reply are timed; building and serialising the JSON body is not.
        const auto sent = Clock::now();
        const auto result = client.Post("/v1/ask", body.dump(), "application/json");
        const auto received = Clock::now();
        // A failed ask records no latency, so failures cannot pull the percentiles.
        if (!result || result->status != 200) {
          ++failures[c];
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(received - sent).count());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  Round round;
  round.clients = clients;
  // Measured after the join, so it includes asks that end past the deadline; asks/s divides by
  // this, not by the requested time.
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t c = 0; c < clients; ++c) {
    round.latencies_us.insert(round.latencies_us.end(), latencies[c].begin(), latencies[c].end());
    round.failures += failures[c];
  }
  round.asks = round.latencies_us.size();
  // Sorted once here, so percentile() can index directly and the maximum is the last element.
  std::sort(round.latencies_us.begin(), round.latencies_us.end());
  return round;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  // Rounds to the nearest rank: for 200 latencies, p = 0.99 gives 0.99 × 199 + 0.5 = 197.51, so
  // index 197; the min guards p above 1.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or NaN argument yields a value that fails the check below.
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 5.0;
  if (argc > 3) {
    // Set before feed() and run_round read it; the floor of 1 keeps `% film_count` from dividing
    // by zero.
    film_count = std::max<std::size_t>(std::strtoul(argv[3], nullptr, 10), 1);
  }
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: serve_bench [seconds per round [server threads]]\n");
    return 2;
  }
  std::string folder = (fs::temp_directory_path() / "tessarin_serve_bench_XXXXXX").string();
  // mkdtemp rewrites the X's inside the string's own buffer, so `folder` then holds the real
  // directory name.
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = (fs::path(folder) / "films.tsdb").string();

  int exit_code = 0;
  {
    // This store goes out of scope at the end of the block, before the server opens the same path.
    std::unique_ptr<tessarin::StoreFile> store;
    tessarin::StoreFileReport opened;
    // The build time covers creating the file, generating the feed text, ingesting it and
    // flushing.
    const auto build_start = Clock::now();
    tessarin::Status status = tessarin::StoreFile::open(
        path, {.create = true, .dimension = tessarin::tools::kDefaultDimension, .writer = true},
        &store, &opened);
    FeedIngestOptions options;
    options.format = "pipe";
    options.source = "bench";
    FeedIngestReport report;
    if (status.is_ok()) {
      status = tessarin::tools::ingest_feed_text(
          store->db(), tessarin::PredicateCatalog::with_core_relations(), feed(), options, &report);
    }
    if (status.is_ok()) {
      status = store->flush();
    }
    if (!status.is_ok()) {
      std::fprintf(stderr, "serve_bench: %s\n", status.message.c_str());
      // Every early exit after mkdtemp removes the folder.
      fs::remove_all(folder);
      return 1;
    }
    const std::uint64_t snapshot = store->db().snapshot();
    std::printf("store: %llu nodes, %llu edges, built in %.1f s\n",
                static_cast<unsigned long long>(store->db().node_count(snapshot)),
                static_cast<unsigned long long>(store->db().edge_count(snapshot)),
                std::chrono::duration<double>(Clock::now() - build_start).count());
  }

  // Declared before `server`, which writes to it, so it outlives the server.
  std::ostringstream log;  // the access lines, discarded
  tessarin::tools::ServeOptions options;
  options.store_path = path;
  // Port 0 leaves the choice of port to the system; server->port() reports the one chosen.
  options.port = 0;
  if (argc > 2) {
    options.threads = std::strtoul(argv[2], nullptr, 10);
  }
  std::unique_ptr<tessarin::tools::Server> server;
  tessarin::Status status = tessarin::tools::Server::open(options, &log, &server);
  if (status.is_ok()) {
    status = server->start();
  }
  if (!status.is_ok()) {
    std::fprintf(stderr, "serve_bench: %s\n", status.message.c_str());
    exit_code = 1;
  } else {
    std::printf("%d cores, %zu server threads, %.0f s per round\n\n",
                static_cast<int>(std::thread::hardware_concurrency()), options.threads, seconds);
    std::printf("%8s %10s %10s %10s %10s %10s %9s\n", "clients", "asks", "asks/s", "p50 ms",
                "p99 ms", "max ms", "failures");
    // Its numbers are discarded and it runs at most one second.
    run_round(server->port(), 1, std::min(seconds, 1.0));  // warm-up
    for (const std::size_t clients : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      const Round round = run_round(server->port(), clients, seconds);
      std::printf("%8zu %10zu %10.1f %10.2f %10.2f %10.2f %9zu\n", round.clients, round.asks,
                  static_cast<double>(round.asks) / round.seconds,
                  percentile(round.latencies_us, 0.50) / 1000.0,
                  percentile(round.latencies_us, 0.99) / 1000.0,
                  round.latencies_us.empty() ? 0.0 : round.latencies_us.back() / 1000.0,
                  round.failures);
    }
    // A failed stop still reaches the reset and cleanup below.
    if (!server->stop().is_ok()) {
      exit_code = 1;
    }
  }
  // The server is released before its store's folder is deleted.
  server.reset();
  fs::remove_all(folder);
  return exit_code;
}
