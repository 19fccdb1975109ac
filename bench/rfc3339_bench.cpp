// Timestamp parsing speed: parse_rfc3339 against the C library's strptime plus
// timegm on the same valid texts, and parse_rfc3339 alone on texts it refuses.
//
// The C library pair is given the same work: it reads the date and time with
// strptime, skips the fraction by hand, reads a numeric offset with "%z" and
// converts with timegm. Before timing, both sides are checked to agree on
// every valid text, so that the comparison is between equal results.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessarin/epistemic.h"

namespace {

const std::vector<std::string>& valid_texts() {
  static const std::vector<std::string> texts = {
      "2024-01-01T00:00:00Z",
      "2024-05-01T10:15:30Z",
      "1970-01-01T00:00:00Z",
      "1969-12-31T23:59:59Z",
      "2000-02-29T12:00:00Z",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "2024-01-01T00:00:00+01:00",
      "2024-06-30T23:59:59-05:30",
      "1900-03-01T08:30:00+23:59",
      "2024-01-01T00:00:00.5Z",
      "2024-01-01T00:00:00.123456Z",
      "2024-01-01T00:00:00.123456789Z",
      "2023-11-05T01:30:00.250-07:00",
      "2038-01-19T03:14:08.000000001+00:00",
      "2100-12-31T23:59:59.999999999-00:00",
  };
  return texts;
}

// One text for each way of being refused.
const std::vector<std::string>& invalid_texts() {
  static const std::vector<std::string> texts = {
      "2024-01-01T00:00:00",       "2024-01-01 00:00:00Z",
      "2023-02-29T00:00:00Z",      "2024-01-01T24:00:00Z",
      "2024-01-01T00:00:00.Z",     "2024-01-01T00:00:00.1234567890Z",
      "2024-01-01T00:00:00Zx",     "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+24:00", "yesterday",
  };
  return texts;
}

// The C library route; false when it cannot read the text.
bool strptime_timegm(const std::string& text, std::int64_t* seconds, std::uint32_t* nanos) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) {
    return false;
  }
  std::uint32_t fraction = 0;
  if (*rest == '.') {
    ++rest;
    std::uint32_t scale = 100000000;
    while (*rest >= '0' && *rest <= '9') {
      fraction += static_cast<std::uint32_t>(*rest - '0') * scale;
      scale /= 10;
      ++rest;
    }
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else {
    std::tm zone{};
    rest = strptime(rest, "%z", &zone);
    if (rest == nullptr) {
      return false;
    }
    offset = zone.tm_gmtoff;
  }
  if (*rest != '\0') {
    return false;
  }
  *seconds = static_cast<std::int64_t>(timegm(&tm)) - offset;
  *nanos = fraction;
  return true;
}

void BM_ParseRfc3339Valid(benchmark::State& state) {
  const std::vector<std::string>& texts = valid_texts();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      tessarin::Rfc3339Instant out;
      tessarin::Status status = tessarin::parse_rfc3339(text, &out);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseRfc3339Valid);

void BM_StrptimeTimegmValid(benchmark::State& state) {
  const std::vector<std::string>& texts = valid_texts();
  for (const std::string& text : texts) {
    tessarin::Rfc3339Instant ours;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    if (!tessarin::parse_rfc3339(text, &ours).is_ok() || !strptime_timegm(text, &seconds, &nanos) ||
        ours.unix_seconds != seconds || ours.nanos != nanos) {
      state.SkipWithError(("the two parsers disagree on " + text).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      std::int64_t seconds = 0;
      std::uint32_t nanos = 0;
      bool ok = strptime_timegm(text, &seconds, &nanos);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(seconds);
      benchmark::DoNotOptimize(nanos);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_StrptimeTimegmValid);

// Refusals build a message, so they cost an allocation that successes do not.
void BM_ParseRfc3339Invalid(benchmark::State& state) {
  const std::vector<std::string>& texts = invalid_texts();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      tessarin::Rfc3339Instant out;
      tessarin::Status status = tessarin::parse_rfc3339(text, &out);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseRfc3339Invalid);

void BM_ParseRfc3339Mixed(benchmark::State& state) {
  std::vector<std::string> texts = valid_texts();
  texts.insert(texts.end(), invalid_texts().begin(), invalid_texts().end());
  for (auto _ : state) {
    for (const std::string& text : texts) {
      tessarin::Rfc3339Instant out;
      tessarin::Status status = tessarin::parse_rfc3339(text, &out);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseRfc3339Mixed);

// 10^4 valid texts that vary the way a feed's do: any year from 1900 to
// 2099, every day of the month, no fraction or one of one to nine digits, and
// "Z" or an offset of either sign.
std::vector<std::string> varied_texts() {
  std::mt19937 random(17);
  // A number in [0, n).
  const auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::vector<std::string> texts;
  texts.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const unsigned year = 1900 + pick(200);
    const unsigned month = 1 + pick(12);
    const unsigned day = 1 + pick(28);
    const unsigned hour = pick(24);
    const unsigned minute = pick(60);
    const unsigned second = pick(60);
    std::array<char, 64> buffer{};
    int length = std::snprintf(buffer.data(), buffer.size(), "%04u-%02u-%02uT%02u:%02u:%02u", year,
                               month, day, hour, minute, second);
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    const unsigned digits = pick(10);
    if (digits > 0) {
      text += '.';
      for (unsigned d = 0; d < digits; ++d) {
        text += static_cast<char>('0' + pick(10));
      }
    }
    if (pick(2) == 0) {
      text += 'Z';
    } else {
      const char sign = pick(2) == 0 ? '+' : '-';
      const unsigned offset_hours = pick(24);
      const unsigned offset_minutes = pick(60);
      length = std::snprintf(buffer.data(), buffer.size(), "%c%02u:%02u", sign, offset_hours,
                             offset_minutes);
      text.append(buffer.data(), static_cast<std::size_t>(length));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

using tessarin::bench::Stopwatch;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Both parsers over the same varied texts in every iteration, one after the
// other, taking turns at going first, so that the ratio is measured under the
// same machine load and neither always finds the caches warmed by the other.
// Counters: nanoseconds per text for each by the wall clock, and
// strptime_vs_ours, the ratio of their totals (above 1: ours is faster); by
// processor time, ours_cpu_ns, strptime_cpu_ns and strptime_vs_ours_cpu, the
// median of the iterations' ratios. On a shared machine processor time leaves
// out the spells spent waiting for a processor, which the wall clock charges
// to whichever side was running then.
void BM_Rfc3339VersusStrptime(benchmark::State& state) {
  const std::vector<std::string> texts = varied_texts();
  for (const std::string& text : texts) {
    tessarin::Rfc3339Instant ours;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    if (!tessarin::parse_rfc3339(text, &ours).is_ok() || !strptime_timegm(text, &seconds, &nanos) ||
        ours.unix_seconds != seconds || ours.nanos != nanos) {
      state.SkipWithError(("the two parsers disagree on " + text).c_str());
      return;
    }
  }
  struct Side {
    double wall = 0.0;
    double cpu = 0.0;
    double last_cpu = 0.0;
  };
  Side ours;
  Side strptime;
  const auto run_ours = [&texts, &ours] {
    const Stopwatch watch;
    for (const std::string& text : texts) {
      tessarin::Rfc3339Instant out;
      tessarin::Status status = tessarin::parse_rfc3339(text, &out);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(out);
    }
    ours.last_cpu = watch.cpu();
    ours.cpu += ours.last_cpu;
    ours.wall += watch.wall();
  };
  const auto run_strptime = [&texts, &strptime] {
    const Stopwatch watch;
    for (const std::string& text : texts) {
      std::int64_t seconds = 0;
      std::uint32_t nanos = 0;
      bool ok = strptime_timegm(text, &seconds, &nanos);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(seconds);
      benchmark::DoNotOptimize(nanos);
    }
    strptime.last_cpu = watch.cpu();
    strptime.cpu += strptime.last_cpu;
    strptime.wall += watch.wall();
  };
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    if (cpu_ratios.size() % 2 == 0) {
      run_ours();
      run_strptime();
    } else {
      run_strptime();
      run_ours();
    }
    if (ours.last_cpu > 0.0) {
      cpu_ratios.push_back(strptime.last_cpu / ours.last_cpu);
    }
  }
  const double parsed = static_cast<double>(state.iterations()) * static_cast<double>(texts.size());
  state.counters["ours_ns"] = ours.wall * 1e9 / parsed;
  state.counters["strptime_ns"] = strptime.wall * 1e9 / parsed;
  state.counters["strptime_vs_ours"] = strptime.wall / ours.wall;
  state.counters["ours_cpu_ns"] = ours.cpu * 1e9 / parsed;
  state.counters["strptime_cpu_ns"] = strptime.cpu * 1e9 / parsed;
  if (!cpu_ratios.empty()) {
    state.counters["strptime_vs_ours_cpu"] = median(cpu_ratios);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(parsed));
}
BENCHMARK(BM_Rfc3339VersusStrptime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
