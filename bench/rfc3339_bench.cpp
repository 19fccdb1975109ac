// Timestamp parsing speed: parse_rfc3339 against the C library's strptime plus
// timegm on the same valid texts, and parse_rfc3339 alone on texts it refuses.
//
// The C library pair is given the same work: it reads the date and time with
// strptime, skips the fraction by hand, reads a numeric offset with "%z" and
// converts with timegm. Before timing, both sides are checked to agree on
// every valid text, so that the comparison is between equal results.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
