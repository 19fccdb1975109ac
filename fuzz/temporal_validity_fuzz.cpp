// Fuzz target: parse_temporal_validity and valid_at on arbitrary metadata.
//
// Input: one byte of flags (bit 0: the "valid_from" key is present, bit 1:
// the "valid_until" key is present), then the start text, a '\n', and the end
// text. A success must agree with parse_rfc3339 on each end and give a window
// that contains both of its ends and nothing just outside them; a failure
// must name the first end that fails, or the reversed window, and leave the
// output as it was.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "tessarin/epistemic.h"
#include "tessarin/graph.h"

namespace {

// libFuzzer reports an abort as a crash and saves the input that caused it.
void require(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "broken invariant: %s\n", invariant);
    std::abort();
  }
}

tessarin::Rfc3339Instant one_nanosecond_before(tessarin::Rfc3339Instant instant) {
  if (instant.nanos > 0) {
    --instant.nanos;
  } else {
    --instant.unix_seconds;  // parsed seconds lie far from the 64-bit limits
    instant.nanos = 999'999'999;
  }
  return instant;
}

tessarin::Rfc3339Instant one_nanosecond_after(tessarin::Rfc3339Instant instant) {
  if (instant.nanos < 999'999'999) {
    ++instant.nanos;
  } else {
    ++instant.unix_seconds;
    instant.nanos = 0;
  }
  return instant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\n');
  const std::string from(rest.substr(0, split));
  const std::string until(split == std::string_view::npos ? std::string_view{}
                                                          : rest.substr(split + 1));

  tessarin::Metadata metadata;
  if ((flags & 1) != 0) {
    metadata["valid_from"] = from;
  }
  if ((flags & 2) != 0) {
    metadata["valid_until"] = until;
  }
  // What the window must be built from: an absent key and an empty value are
  // both an open end.
  const std::string from_text = (flags & 1) != 0 ? from : std::string();
  const std::string until_text = (flags & 2) != 0 ? until : std::string();

  tessarin::Rfc3339Instant from_instant;
  const tessarin::Status from_status = tessarin::parse_rfc3339(from_text, &from_instant);
  tessarin::Rfc3339Instant until_instant;
  const tessarin::Status until_status = tessarin::parse_rfc3339(until_text, &until_instant);

  // A value no parse can produce, so that any write on failure shows.
  const tessarin::TemporalValidity untouched{
      .valid_from = {.unix_seconds = -1, .nanos = 1'999'999'999},
      .has_from = true,
      .valid_until = {.unix_seconds = -2, .nanos = 1'999'999'999},
      .has_until = false};
  tessarin::TemporalValidity window = untouched;
  const tessarin::Status status = tessarin::parse_temporal_validity(metadata, &window);

  if (!status.is_ok()) {
    require(status.code == tessarin::StatusCode::invalid_argument, "failure is invalid_argument");
    require(window == untouched, "failure leaves the output untouched");
    if (!from_text.empty() && !from_status.is_ok()) {
      require(status.message == "invalid valid_from: " + from_status.message,
              "a bad start is reported first, with the parser's message");
    } else if (!until_text.empty() && !until_status.is_ok()) {
      require(status.message == "invalid valid_until: " + until_status.message,
              "a bad end is reported with the parser's message");
    } else {
      require(!from_text.empty() && !until_text.empty() && until_instant < from_instant,
              "a window of good ends fails only when reversed");
      require(status.message == "valid_from is later than valid_until",
              "a reversed window has its own message");
    }
    return 0;
  }

  require(status.message.empty(), "success carries no message");
  require(window.has_from == !from_text.empty(), "a start is present exactly when written");
  require(window.has_until == !until_text.empty(), "an end is present exactly when written");
  const tessarin::Rfc3339Instant zero{};
  if (window.has_from) {
    require(from_status.is_ok() && window.valid_from == from_instant,
            "the start is the parser's instant");
    require(window.valid_from.nanos < 1'000'000'000, "start nanos lie below one second");
    require(tessarin::valid_at(window, window.valid_from), "the start lies inside");
    require(!tessarin::valid_at(window, one_nanosecond_before(window.valid_from)),
            "one nanosecond before the start lies outside");
  } else {
    require(window.valid_from == zero, "an absent start is stored as zero");
  }
  if (window.has_until) {
    require(until_status.is_ok() && window.valid_until == until_instant,
            "the end is the parser's instant");
    require(window.valid_until.nanos < 1'000'000'000, "end nanos lie below one second");
    require(tessarin::valid_at(window, window.valid_until), "the end lies inside");
    require(!tessarin::valid_at(window, one_nanosecond_after(window.valid_until)),
            "one nanosecond after the end lies outside");
  } else {
    require(window.valid_until == zero, "an absent end is stored as zero");
  }
  if (window.has_from && window.has_until) {
    require(!(window.valid_until < window.valid_from), "the start is not after the end");
  }
  const tessarin::Rfc3339Instant earliest{.unix_seconds = std::numeric_limits<std::int64_t>::min()};
  const tessarin::Rfc3339Instant latest{.unix_seconds = std::numeric_limits<std::int64_t>::max(),
                                        .nanos = 999'999'999};
  require(tessarin::valid_at(window, earliest) == !window.has_from,
          "an open start admits all past");
  require(tessarin::valid_at(window, latest) == !window.has_until, "an open end admits all future");
  return 0;
}
