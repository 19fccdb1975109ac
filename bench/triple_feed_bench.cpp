// Feed parsing throughput per format, plain and annotated, and ingest
// throughput into the reference store at growing feed sizes. Ingest time
// should grow linearly: each distinct name costs one metadata search and one
// node insertion, and every repeated mention a map lookup.
//
// The "rdf" parse is also set against a floor in the same process: a loop
// that only splits the same N-Triples text into lines and fields and copies
// three fields per line into a vector of owned strings. BM_RdfParseVsFloor's
// `vs_floor` counter is the parse's throughput over the floor's; the goal is
// at least 0.7.

#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_feed.h"
#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

constexpr std::uint32_t kDimension = 32;

const char* const kFormats[] = {"tsv", "pipe", "rdf", "token"};

using bench::kRelations;
using bench::make_records;

// About a megabyte of feed in the given format: two-word names, a comment
// every hundred lines, and quoted values where the format has them.
std::string make_feed(const std::string& format) {
  std::mt19937 random(7);
  std::string text;
  for (int line = 0; text.size() < (1U << 20); ++line) {
    if (line % 100 == 0) {
      text += "# batch " + std::to_string(line) + "\n";
    }
    const std::string subject = "Entity " + std::to_string(random() % 50000);
    const std::string object = "Thing " + std::to_string(random() % 50000);
    const std::string relation = kRelations[random() % std::size(kRelations)];
    if (format == "tsv") {
      text += subject + '\t' + relation + '\t' + object + "\tperson\twork\n";
    } else if (format == "pipe") {
      text += "\"" + subject + "\" | " + relation + " | \"" + object + "\" | person | work\n";
    } else if (format == "rdf") {
      text += "<urn:e:" + std::to_string(line) + "> <urn:p:supports> \"" + object + "\"@en .\n";
    } else {
      text += "SUBJ=\"" + subject + "\" REL=supports OBJ=\"" + object + "\"\n";
    }
  }
  return text;
}

void BM_ParseTripleFeeds(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  const std::string text = make_feed(format);
  for (auto _ : state) {
    TripleFeedParseResult parsed = parse_triple_feeds(text, format, "bench");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(format);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseTripleFeeds)->DenseRange(0, 3);

// 10^5 clean N-Triples statements of IRIs, every tenth with a language-tagged
// literal for its object.
std::string make_ntriples() {
  std::string text;
  for (int line = 0; line < 100'000; ++line) {
    text += "<urn:x:s" + std::to_string(line) + "> <urn:x:p" + std::to_string(line % 16) + "> ";
    if (line % 10 == 0) {
      text += "\"literal" + std::to_string(line) + "\"@en .\n";
    } else {
      text += "<urn:x:o" + std::to_string(line * 7 % 100'000) + "> .\n";
    }
  }
  return text;
}

// What reading an "rdf" feed cannot go below: split the text into lines and
// whitespace-separated fields and copy the first three fields of each line
// into owned strings of a record vector, with nothing looked at twice.
struct FloorRecord {
  std::string subject;
  std::string relation;
  std::string object;
};

bool is_field_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<FloorRecord> split_and_copy(std::string_view text) {
  std::vector<FloorRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::array<std::string_view, 3> fields;
    std::size_t count = 0;
    std::size_t pos = start;
    while (count < fields.size()) {
      while (pos < end && is_field_space(text[pos])) {
        ++pos;
      }
      if (pos == end) {
        break;
      }
      const std::size_t field = pos;
      while (pos < end && !is_field_space(text[pos])) {
        ++pos;
      }
      fields[count++] = text.substr(field, pos - field);
    }
    if (count == fields.size()) {
      records.push_back(
          FloorRecord{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
    start = end + 1;
  }
  return records;
}

void BM_RdfSplitAndCopyFloor(benchmark::State& state) {
  const std::string text = make_ntriples();
  for (auto _ : state) {
    std::vector<FloorRecord> records = split_and_copy(text);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RdfSplitAndCopyFloor);

// The processor time this thread has used, in seconds; what the benchmark
// library measures too, and unlike the wall clock not stretched by other
// processes on a shared machine.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The "rdf" parse of the same text, with the floor run alternately in the
// same loop (outside the measured time) so that both see the same machine:
// `vs_floor` is the parse's throughput over the floor's, `floor_MB/s` the
// floor's own. Each side's result is freed inside its own measurement, as in
// the benchmarks of each alone.
void BM_RdfParseVsFloor(benchmark::State& state) {
  const std::string text = make_ntriples();
  const std::string format = "rdf";
  double parse_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    double start = thread_seconds();
    {
      TripleFeedParseResult parsed = parse_triple_feeds(text, format, "bench");
      benchmark::DoNotOptimize(parsed);
    }
    parse_seconds += thread_seconds() - start;

    state.PauseTiming();
    start = thread_seconds();
    {
      std::vector<FloorRecord> records = split_and_copy(text);
      benchmark::DoNotOptimize(records);
    }
    floor_seconds += thread_seconds() - start;
    state.ResumeTiming();
  }
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["floor_MB/s"] = bytes / floor_seconds / 1e6;
  state.counters["vs_floor"] = floor_seconds / parse_seconds;
}
BENCHMARK(BM_RdfParseVsFloor);

// About a megabyte of annotated feed in "tsv", "pipe" or "token": each line
// carries a source, a confidence, a window start and two metadata entries.
std::string make_annotated_feed(const std::string& format) {
  std::mt19937 random(13);
  std::string text;
  for (int line = 0; text.size() < (1U << 20); ++line) {
    const std::string subject = "Entity " + std::to_string(random() % 50000);
    const std::string object = "Thing " + std::to_string(random() % 50000);
    const std::string relation = kRelations[random() % std::size(kRelations)];
    const std::string source = "source-" + std::to_string(random() % 16);
    const std::string confidence = "0." + std::to_string(random() % 100);
    const std::string family = "family-" + std::to_string(random() % 64);
    if (format == "token") {
      text += "SUBJ=\"" + subject + "\" REL=\"" + relation + "\" OBJ=\"" + object +
              "\" source_id=" + source + " confidence=" + confidence +
              " valid_from=2024-01-01T00:00:00Z evidence_family_id=" + family +
              " span=\"as reported\"\n";
    } else {
      const char d = format == "tsv" ? '\t' : '|';
      text += subject + d + relation + d + object + d + "person" + d + "work" + d +
              "source_id=" + source + d + "confidence=" + confidence + d +
              "valid_from=2024-01-01T00:00:00Z" + d + "evidence_family_id=" + family + d +
              "span=as reported\n";
    }
  }
  return text;
}

// The same annotated text read plainly (range(1) == 0) and annotated: what
// reading the annotations costs.
void BM_ParseAnnotatedFeed(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  const std::string text = make_annotated_feed(format);
  const TripleFeedParseOptions options{.annotated = state.range(1) != 0};
  for (auto _ : state) {
    TripleFeedParseResult parsed = parse_triple_feeds(text, format, "bench", options);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(format + (options.annotated ? " annotated" : " plain"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseAnnotatedFeed)->ArgsProduct({{0, 1, 3}, {0, 1}});

void BM_Ingest(benchmark::State& state) {
  const std::vector<TripleFeedRecord> records = make_records(state.range(0));
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension};
  const TripleFeedIngestor ingestor;
  std::unique_ptr<TessarinDB> db;
  for (auto _ : state) {
    // Every round starts on an empty store; building and freeing stores is
    // not what is measured.
    state.PauseTiming();
    db.reset();
    db = std::make_unique<TessarinDB>(kDimension);
    GenericIngestResult result;
    state.ResumeTiming();
    const Status status = ingestor.ingest(*db, records, catalog, options, &result);
    if (!status.is_ok()) {
      state.SkipWithError(status.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Ingest)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest)->Arg(1'000'000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarin

BENCHMARK_MAIN();
