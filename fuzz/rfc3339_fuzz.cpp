// Fuzz target: parse_rfc3339 on arbitrary bytes.
//
// Any text must come back as success or as invalid_argument with one of the
// documented messages; a success writes an instant inside the documented
// range with nanos below one second, and a failure leaves the output as it
// was.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessarin/epistemic.h"

namespace {

// libFuzzer reports an abort as a crash and saves the input that caused it.
void require(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "broken invariant: %s\n", invariant);
    std::abort();
  }
}

// 0001-01-01T00:00:00+23:59 and 9999-12-31T23:59:59-23:59.
constexpr std::int64_t kEarliestSeconds = -62135596800 - (23 * 3600 + 59 * 60);
constexpr std::int64_t kLatestSeconds = 253402300799 + (23 * 3600 + 59 * 60);

constexpr std::array<std::string_view, 7> kMessages = {
    "timestamp is not RFC3339",
    "timestamp contains an invalid date or time",
    "timestamp has an empty fractional second",
    "timestamp precision exceeds nanoseconds",
    "timestamp has trailing characters",
    "timestamp must include Z or a UTC offset",
    "timestamp contains an invalid UTC offset",
};

bool documented(const std::string& message) {
  for (const std::string_view known : kMessages) {
    if (message == known) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // A value no parse can produce, so that any write on failure shows.
  const tessarin::Rfc3339Instant untouched{.unix_seconds = -1, .nanos = 1'999'999'999};
  tessarin::Rfc3339Instant out = untouched;
  const tessarin::Status status = tessarin::parse_rfc3339(text, &out);

  if (status.is_ok()) {
    require(status.message.empty(), "success carries no message");
    require(out.nanos < 1'000'000'000, "nanos lie below one second");
    require(out.unix_seconds >= kEarliestSeconds && out.unix_seconds <= kLatestSeconds,
            "seconds lie in the documented range");
    // The shortest accepted form is 20 bytes; the longest carries nine
    // fraction digits and a six-byte offset.
    require(text.size() >= 20 && text.size() <= 35, "accepted text has a valid length");
  } else {
    require(status.code == tessarin::StatusCode::invalid_argument, "failure is invalid_argument");
    require(documented(status.message), "failure message is a documented one");
    require(out == untouched, "failure leaves the output untouched");
  }
  return 0;
}
