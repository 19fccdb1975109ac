// An independent check of the epistemic module: a plain re-implementation of
// the timestamp profile, the validity window and the provenance rules,
// compared with the library on many seeded random inputs. The reference is
// written for clarity, not speed, and shares no code with the library.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tessarin/epistemic.h"

namespace tessarin {
namespace {

// Outcome of the reference parser. On refusal only the message is compared; on success the message
// stays empty, seconds count from 1970-01-01T00:00:00Z and nanos holds the fraction below one
// second.
struct Expected {
  bool ok = false;
  std::string message;
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Builds a refusal with zeroed time fields. Callers return it as soon as a step fails, so the
// first failing step decides the message.
Expected refuse(const std::string& message) {
  return Expected{false, message, 0, 0};
}

// Bounds-checked: a position at or past the end is simply not a digit, so callers can probe the
// fraction and the offset without testing the length first.
bool reference_is_digit(const std::string& s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2100 are not. It is only reached after
// the year has been checked to be at least 1.
bool reference_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Leap years among 1 .. y-1.
std::int64_t leaps_before(std::int64_t y) {
  // For y of at least 1 the divisions work on non-negative numbers, so truncation equals floor.
  // Example: leaps_before(1970) is 492 - 19 + 4 = 477 and leaps_before(2024) is 505 - 20 + 5 =
  // 490, which gives the 13 leap years 1972 to 2020.
  return (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
}

// Days from 1970-01-01: whole years, then whole months, then days.
std::int64_t reference_days(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Days before each month in a common year, indexed by month - 1; March gets 31 + 28 = 59. The
  // leap day is added separately below.
  static const int kBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Each whole year adds 365 days, plus the leap days between 1970 and y; for years before 1970
  // both parts are negative. For 2024 this is 365 * 54 + 490 - 477 = 19723 days, and 19723 * 86400
  // = 1704067200.
  std::int64_t days = 365 * (y - 1970) + leaps_before(y) - leaps_before(1970);
  days += kBeforeMonth[m - 1];
  // February 29 lies behind a date only once February has ended, so it counts from March on.
  if (m > 2 && reference_leap(y)) {
    days += 1;
  }
  return days + d - 1;
}

// Checks run in a fixed order (shape, digits, field ranges, day of month, fraction, zone) and each
// returns at once. A text with several faults is therefore reported by the earliest one, as the
// library must do to agree.
Expected reference_parse(const std::string& s) {
  // A minimum of 20 bytes (19 for date and time plus one for the zone) keeps every index here, and
  // the read of position 19 below, inside the string. The 'T' may be lower case; a space is
  // refused here.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || !(s[10] == 'T' || s[10] == 't') ||
      s[13] != ':' || s[16] != ':') {
    return refuse("timestamp is not RFC3339");
  }
  // Positions 4, 7, 10, 13 and 16 were checked as separators above. Every other byte of the first
  // 19 must be an ASCII digit, so a sign, a letter or a high byte fails here rather than in the
  // range check.
  for (std::size_t i = 0; i < 19; ++i) {
    if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) {
      continue;
    }
    if (!reference_is_digit(s, i)) {
      return refuse("timestamp contains an invalid date or time");
    }
  }
  // Every field is all digits, so stoll succeeds and no field is negative; only zero and the upper
  // bounds need checking.
  const std::int64_t year = std::stoll(s.substr(0, 4));
  const std::int64_t month = std::stoll(s.substr(5, 2));
  const std::int64_t day = std::stoll(s.substr(8, 2));
  const std::int64_t hour = std::stoll(s.substr(11, 2));
  const std::int64_t minute = std::stoll(s.substr(14, 2));
  const std::int64_t second = std::stoll(s.substr(17, 2));
  // Year 0000 is refused, and seconds stop at 59, so a leap second such as 23:59:60 counts as an
  // invalid time.
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return refuse("timestamp contains an invalid date or time");
  }
  std::int64_t month_days = 31;
  if (month == 4 || month == 6 || month == 9 || month == 11) {
    month_days = 30;
  } else if (month == 2) {
    month_days = reference_leap(year) ? 29 : 28;
  }
  if (day > month_days) {
    return refuse("timestamp contains an invalid date or time");
  }

  // Position 19 is the first byte after the seconds. It exists because the length is at least 20.
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    std::string digits;
    // Takes the longest run of digits, and reference_is_digit stops at the end of the string.
    // Whatever follows the run is treated as the zone.
    while (reference_is_digit(s, i)) {
      digits += s[i];
      ++i;
    }
    if (digits.empty()) {
      return refuse("timestamp has an empty fractional second");
    }
    // More than nine digits are refused even when the extra digits are zeros.
    if (digits.size() > 9) {
      return refuse("timestamp precision exceeds nanoseconds");
    }
    // Pads on the right to nine digits: ".5" becomes 500000000 ns and ".0123" becomes 012300000,
    // that is 12300000 ns. Nine digits always fit in 32 bits.
    digits.resize(9, '0');
    nanos = static_cast<std::uint32_t>(std::stoul(digits));
  }

  std::int64_t offset = 0;
  // Everything after the fraction. It may be empty, and then it fails the six-byte test below with
  // the missing-zone message.
  const std::string zone = s.substr(i);
  if (!zone.empty() && (zone[0] == 'Z' || zone[0] == 'z')) {
    // 'Z' or 'z' must be the very last byte; anything after it is a trailing-character error, not
    // a zone error.
    if (zone.size() != 1) {
      return refuse("timestamp has trailing characters");
    }
  } else {
    // An offset is exactly six bytes: sign, two digits, colon, two digits. "+0100", "+01:00x" and
    // "UTC" all fail here, before any digit is examined.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return refuse("timestamp must include Z or a UTC offset");
    }
    if (!reference_is_digit(zone, 1) || !reference_is_digit(zone, 2) ||
        !reference_is_digit(zone, 4) || !reference_is_digit(zone, 5)) {
      // Once length and shape have passed, a nondigit such as "+0a:00" or "+ 1:00" is reported as
      // an invalid offset.
      return refuse("timestamp contains an invalid UTC offset");
    }
    const std::int64_t oh = std::stoll(zone.substr(1, 2));
    const std::int64_t om = std::stoll(zone.substr(4, 2));
    // Hours run to 23 and minutes to 59, so "+24:00" and "+01:60" are refused, while "-00:00" is
    // accepted as zero.
    if (oh > 23 || om > 59) {
      return refuse("timestamp contains an invalid UTC offset");
    }
    // Local time is UTC plus the offset, so the offset is subtracted below:
    // 2024-01-01T00:00:00+01:00 gives 1704067200 - 3600 = 1704063600.
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  const std::int64_t seconds =
      reference_days(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Expected{true, "", seconds, nanos};
}

// Seeded wrapper around a 64-bit Mersenne Twister. Each test draws from a fixed seed, so a failure
// can be rerun with the same inputs on the same standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  template <typename T>
  const T& pick(const std::vector<T>& items) {
    // items must not be empty, since the upper bound would then be -1.
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(items.size()) - 1))];
  }

  // Mostly well-formed timestamps with fields near and beyond their limits,
  // some of them damaged afterwards.
  std::string timestamp() {
    // Years at the edges of the leap rule, around the epoch and at both ends of the four-digit
    // range. Year 0 reaches the year-below-1 refusal.
    static const std::vector<int> kYears = {0,    1,    2,    4,    100,  400,  1600,
                                            1899, 1900, 1904, 1969, 1970, 1971, 2000,
                                            2023, 2024, 2100, 9998, 9999};
    // Each field mostly stays in range and sometimes steps just past it, so the range checks are
    // hit without starving the later steps. Days 28 to 32 straddle every month's end.
    const int year = chance(0.4) ? pick(kYears) : uniform(0, 9999);
    const int month = chance(0.9) ? uniform(1, 12) : pick(std::vector<int>{0, 13, 99});
    const int day = chance(0.3) ? uniform(28, 32) : (chance(0.97) ? uniform(1, 28) : 0);
    const int hour = chance(0.95) ? uniform(0, 23) : uniform(24, 99);
    const int minute = chance(0.95) ? uniform(0, 59) : uniform(60, 99);
    const int second = chance(0.95) ? uniform(0, 59) : uniform(60, 99);
    const char t = chance(0.8) ? 'T' : (chance(0.8) ? 't' : ' ');
    char head[32];
    // All values stay within four and two digits, so the head is always exactly 19 bytes.
    std::snprintf(head, sizeof head, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, t, hour,
                  minute, second);
    std::string text = head;

    if (chance(0.5)) {
      text += '.';
      // Zero digits yield the empty-fraction refusal, and 10 to 12 digits yield the precision
      // refusal.
      const int digits = chance(0.9) ? uniform(1, 9) : uniform(0, 12);
      for (int i = 0; i < digits; ++i) {
        text += static_cast<char>('0' + uniform(0, 9));
      }
    }
    // About 35% 'Z', 5% 'z', 50% numeric offsets, 5% malformed zones and 5% no zone at all.
    const int zone = uniform(0, 99);
    if (zone < 35) {
      text += 'Z';
    } else if (zone < 40) {
      text += 'z';
    } else if (zone < 90) {
      const int oh = chance(0.9) ? uniform(0, 23) : uniform(24, 99);
      const int om = chance(0.9) ? uniform(0, 59) : uniform(60, 99);
      char offset[16];
      // The colon is dropped 5% of the time, which makes a five-byte zone and the missing-zone
      // message.
      std::snprintf(offset, sizeof offset, "%c%02d%s%02d", chance(0.5) ? '+' : '-', oh,
                    chance(0.95) ? ":" : "", om);
      text += offset;
    } else if (zone < 95) {
      text += pick(std::vector<std::string>{"", "UTC", "+1", "Zz", "+01:00:00"});
    }

    // About 30% of texts get one more random edit, which moves faults into positions the clean
    // layout never produces.
    if (chance(0.3)) {
      damage(&text);
    }
    return text;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  // Applies one edit at a random position: overwrite a byte, insert one, erase one, or cut the
  // text there. A position equal to the length makes insert append and leaves the other three
  // edits without effect.
  void damage(std::string* text) {
    // The explicit length of 22 keeps the 0xff byte, and the appended '\0' puts an embedded NUL
    // among the choices.
    static const std::string kBytes = std::string("0123456789-:.+TZtz xa\xff", 22) + '\0';
    const char byte =
        kBytes[static_cast<std::size_t>(uniform(0, static_cast<int>(kBytes.size()) - 1))];
    const std::size_t size = text->size();
    const std::size_t at = static_cast<std::size_t>(uniform(0, static_cast<int>(size)));
    switch (uniform(0, 3)) {
      case 0:
        if (at < size) {
          (*text)[at] = byte;
        }
        break;
      case 1:
        text->insert(at, 1, byte);
        break;
      case 2:
        if (at < size) {
          text->erase(at, 1);
        }
        break;
      default:
        text->resize(at);
        break;
    }
  }

  std::mt19937_64 rng_;
};

// Its nanos value is above any parsed fraction, so an output that a failing parse wrote cannot
// still equal it.
const Rfc3339Instant kSentinel{-7, 4000000000u};

TEST(ParseRfc3339, AgreesWithAnIndependentReferenceOnRandomTexts) {
  Generator gen(20240501);
  std::map<std::string, int> outcomes;
  int mismatches = 0;
  for (int n = 0; n < 300000; ++n) {
    const std::string text = gen.timestamp();
    const Expected want = reference_parse(text);
    Rfc3339Instant out = kSentinel;
    const Status got = parse_rfc3339(text, &out);
    // Success flags and messages must match. On success the reference's message is empty, so the
    // library's must be empty too.
    bool same = got.is_ok() == want.ok && got.message == want.message;
    if (want.ok) {
      same = same && out.unix_seconds == want.seconds && out.nanos == want.nanos;
      ++outcomes["ok"];
    } else {
      // A refusal must carry invalid_argument and leave the output exactly as the sentinel set it.
      same = same && got.code == StatusCode::invalid_argument && out == kSentinel;
      ++outcomes[want.message];
    }
    // Counting goes on past ten, but only the first ten disagreements are printed.
    if (!same && ++mismatches <= 10) {
      ADD_FAILURE() << "'" << text << "': got '" << got.message << "' " << out.unix_seconds << "."
                    << out.nanos << ", want '" << want.message << "' " << want.seconds << "."
                    << want.nanos;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The generator must reach every outcome often, or the agreement says little.
  for (const char* outcome :
       {"ok", "timestamp is not RFC3339", "timestamp contains an invalid date or time",
        "timestamp has an empty fractional second", "timestamp precision exceeds nanoseconds",
        "timestamp has trailing characters", "timestamp must include Z or a UTC offset",
        "timestamp contains an invalid UTC offset"}) {
    // Each of the eight outcomes must occur more than 1000 times in the 300000 draws.
    EXPECT_GT(outcomes[outcome], 1000) << outcome;
  }
}

// Empty when the parser and the reference agree on `text`, else both sides.
std::string disagreement(const std::string& text) {
  const Expected want = reference_parse(text);
  Rfc3339Instant out = kSentinel;
  const Status got = parse_rfc3339(text, &out);
  const bool same =
      want.ok ? got == Status::ok() && out.unix_seconds == want.seconds && out.nanos == want.nanos
              : got == Status::invalid_argument(want.message) && out == kSentinel;
  if (same) {
    return "";
  }
  return "'" + text + "': got '" + got.message + "' " + std::to_string(out.unix_seconds) + "." +
         std::to_string(out.nanos) + ", want '" + want.message + "' " +
         std::to_string(want.seconds) + "." + std::to_string(want.nanos);
}

// Random texts seldom land next to a valid one. Here every valid shape (each
// zone after each fraction length, with dates and times at their limits) is
// changed in every single byte to every byte value, cut at every length and
// given one more byte at every position, so that each byte the parser reads
// is tried with each value it may hold.
TEST(ParseRfc3339, AgreesWithTheReferenceNextToEveryValidShape) {
  // Heads sit at limits: a leap day, a century that is not a leap year, the first and last years,
  // a 400-year leap day and a day before the epoch.
  const std::vector<std::string> heads = {"2024-02-29T23:59:59", "1900-02-28T00:00:00",
                                          "0001-01-01T00:00:00", "9999-12-31T19:09:50",
                                          "2000-02-29T12:34:56", "1969-12-31T10:20:30"};
  const std::vector<std::string> zones = {"Z", "z", "+23:59", "-00:00", "+05:30", "-14:00"};
  // Twelve bytes plus a NUL, so 13 values are inserted at each position.
  const std::string inserted = std::string("09.:-+TZtz \xff", 12) + '\0';
  int checked = 0;
  int mismatches = 0;
  const auto check = [&](const std::string& text) {
    ++checked;
    const std::string difference = disagreement(text);
    if (!difference.empty() && ++mismatches <= 10) {
      ADD_FAILURE() << difference;
    }
  };
  // Fraction lengths 0 to 9 are all valid; ten or more digits come only from insertions.
  for (std::size_t digits = 0; digits <= 9; ++digits) {
    for (const std::string& zone : zones) {
      // Fractions vary with the shape so that every digit value is read.
      std::string fraction = digits == 0 ? "" : ".";
      for (std::size_t i = 0; i < digits; ++i) {
        // Example: with three digits and zone "Z", (0 + 4) % 10, (7 + 4) % 10 and (14 + 4) % 10
        // give ".418".
        fraction += static_cast<char>('0' + (i * 7 + digits + zone.size()) % 10);
      }
      // The head rotates with the fraction and zone lengths, so each head meets several zones and
      // fractions.
      const std::string& head = heads[(digits + zone.size()) % heads.size()];
      const std::string valid = head + fraction + zone;
      // The unchanged shape must already agree; otherwise every variant below would fail for that
      // one reason.
      ASSERT_EQ(disagreement(valid), "");
      for (std::size_t at = 0; at < valid.size(); ++at) {
        std::string changed = valid;
        // Each position takes all 256 byte values, including NUL and bytes above 0x7f.
        for (int byte = 0; byte < 256; ++byte) {
          changed[at] = static_cast<char>(byte);
          check(changed);
        }
      }
      for (std::size_t length = 0; length < valid.size(); ++length) {
        check(valid.substr(0, length));
      }
      // Insertion positions run up to the length inclusive, so a byte is also appended at the end.
      for (std::size_t at = 0; at <= valid.size(); ++at) {
        for (const char byte : inserted) {
          check(valid.substr(0, at) + byte + valid.substr(at));
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << checked;
}

// Orders by seconds, with nanos as the tie-breaker. It is strict, so an instant is never before an
// equal one.
bool reference_before(const Rfc3339Instant& a, const Rfc3339Instant& b) {
  if (a.unix_seconds != b.unix_seconds) {
    return a.unix_seconds < b.unix_seconds;
  }
  return a.nanos < b.nanos;
}

TEST(ValidAt, AgreesWithAnIndependentReferenceOnRandomWindows) {
  Generator gen(7);
  // Few distinct values, so that equal seconds and equal instants are common.
  const std::vector<std::int64_t> seconds = {-62135596800, -1, 0, 1, 1704067200, 253402300799};
  const std::vector<std::uint32_t> nanos = {0, 1, 500000000, 999999998, 999999999};
  auto instant = [&] { return Rfc3339Instant{gen.pick(seconds), gen.pick(nanos)}; };
  for (int n = 0; n < 100000; ++n) {
    // Ends are drawn independently, so windows whose valid_from is after valid_until are tested
    // too. Each flag is true 70% of the time.
    const TemporalValidity window{instant(), gen.chance(0.7), instant(), gen.chance(0.7)};
    const Rfc3339Instant at = instant();
    // Both ends are inclusive: an instant equal to either end is inside. An absent end never
    // excludes, whatever instant it holds.
    const bool after_start = !window.has_from || !reference_before(at, window.valid_from);
    const bool before_end = !window.has_until || !reference_before(window.valid_until, at);
    ASSERT_EQ(valid_at(window, at), after_start && before_end)
        << at.unix_seconds << "." << at.nanos << " in [" << window.has_from << " "
        << window.valid_from.unix_seconds << "." << window.valid_from.nanos << ", "
        << window.has_until << " " << window.valid_until.unix_seconds << "."
        << window.valid_until.nanos << "]";
  }
}

// Returns the value of the first key that is present with a non-empty value, so an empty value
// falls through to the next alternative; returns empty when no key qualifies.
std::string reference_value(const Metadata& m, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it != m.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return "";
}

// Result of a window parse; window is meaningful only when status is ok.
struct ExpectedWindow {
  Status status;
  TemporalValidity window;
};

// valid_from is parsed first, so a bad valid_from hides a bad valid_until, and the ordering check
// runs only when both parsed. Empty values count as absent. Equal ends pass because
// reference_before is strict.
ExpectedWindow reference_window(const Metadata& m) {
  ExpectedWindow result;
  const std::string from = reference_value(m, {"valid_from"});
  const std::string until = reference_value(m, {"valid_until"});
  if (!from.empty()) {
    const Expected e = reference_parse(from);
    if (!e.ok) {
      return {Status::invalid_argument("invalid valid_from: " + e.message), {}};
    }
    result.window.valid_from = {e.seconds, e.nanos};
    result.window.has_from = true;
  }
  if (!until.empty()) {
    const Expected e = reference_parse(until);
    if (!e.ok) {
      return {Status::invalid_argument("invalid valid_until: " + e.message), {}};
    }
    result.window.valid_until = {e.seconds, e.nanos};
    result.window.has_until = true;
  }
  if (result.window.has_from && result.window.has_until &&
      reference_before(result.window.valid_until, result.window.valid_from)) {
    return {Status::invalid_argument("valid_from is later than valid_until"), {}};
  }
  return result;
}

// Findings are appended in a fixed order: lifecycle state, missing evidence, observed_at, inferred
// without derivation, reinforced promotion, compressed shortcut, temporal metadata. Each rule adds
// at most one finding, carrying the edge's id.
EdgeProvenanceAssessment reference_assess(const Edge& edge) {
  const Metadata& m = edge.metadata;
  EdgeProvenanceAssessment result;
  auto finding = [&](const std::string& code, const std::string& message) {
    result.findings.push_back({edge.id, code, message});
  };
  EvidenceRef ref;
  ref.source_id =
      reference_value(m, {"source_id", "source", "tessarin_source_id", "tessarin_source_uri",
                          "evidence_ref", "tessarin_evidence_id", "tessarin_evidence_uri"});
  ref.span = reference_value(m, {"span", "tessarin_evidence_text"});
  // observed_at is read from its own key only and copied verbatim, even when it fails to parse.
  ref.observed_at = m.count("observed_at") != 0 ? m.at("observed_at") : "";
  ref.evidence_family_id =
      reference_value(m, {"evidence_family_id", "tessarin_evidence_family_id"});
  ref.derivation_id = reference_value(m, {"derivation_id", "derived_from"});
  ref.content_hash =
      reference_value(m, {"evidence_content_hash", "tessarin_evidence_hash", "content_hash"});
  ref.evidence_state = reference_value(m, {"evidence_state", "tessarin_evidence_state"});
  // Missing or empty state keys default to "active".
  if (ref.evidence_state.empty()) {
    ref.evidence_state = "active";
  }
  const std::vector<std::string> words = {"active",     "refuted",     "revoked",  "superseded",
                                          "audit_only", "invalidated", "retracted"};
  bool known = false;
  for (const std::string& w : words) {
    known = known || w == ref.evidence_state;
  }
  // Matching is exact, so "Active" and "active " are unknown. The state is rewritten to
  // "invalidated" in the returned reference only.
  if (!known) {
    finding("INVALID_EVIDENCE_STATE",
            "unknown evidence lifecycle state; evidence was fail-closed as invalidated");
    ref.evidence_state = "invalidated";
  }
  // A reference is returned only when some source key has a non-empty value; the state finding
  // above is raised either way.
  if (!ref.source_id.empty()) {
    result.evidence.push_back(ref);
  }
  // Kind is compared as an integer: 0 and 1 take the missing-evidence rule, 2 the derivation rule
  // and 3 the promotion rule; relation class 1 takes the mechanism rule.
  const int kind = static_cast<int>(edge.kind);
  if ((kind == 0 || kind == 1) && ref.source_id.empty()) {
    finding("MISSING_EVIDENCE", "observed/discovered edge has no source evidence");
  }
  if (!ref.observed_at.empty()) {
    const Expected e = reference_parse(ref.observed_at);
    // The finding's message is the parser's message, with no prefix.
    if (!e.ok) {
      finding("INVALID_OBSERVED_AT", e.message);
    }
  }
  if (kind == 2 && ref.derivation_id.empty()) {
    finding("INFERRED_WITHOUT_DERIVATION", "inferred edge has no derived_from reference");
  }
  // Only the exact lower-case word triggers this rule.
  if (kind == 3 && m.count("promotion_status") != 0 && m.at("promotion_status") == "discovered") {
    finding("REINFORCED_TRUTH_PROMOTION",
            "reinforcement cannot promote an edge to discovered truth");
  }
  if (static_cast<int>(edge.relation_class) == 1 && ref.derivation_id.empty()) {
    finding("COMPRESSED_WITHOUT_MECHANISM",
            "compressed shortcut has no mechanistic derivation reference");
  }
  // The window's messages already carry the "invalid valid_from:" or "invalid valid_until:"
  // prefix.
  const ExpectedWindow w = reference_window(m);
  if (!w.status.is_ok()) {
    finding("INVALID_TEMPORAL_METADATA", w.status.message);
  }
  return result;
}

// Compares every EvidenceRef member that the reference fills, field by field.
bool same_ref(const EvidenceRef& a, const EvidenceRef& b) {
  return a.source_id == b.source_id && a.span == b.span && a.observed_at == b.observed_at &&
         a.evidence_family_id == b.evidence_family_id && a.derivation_id == b.derivation_id &&
         a.content_hash == b.content_hash && a.evidence_state == b.evidence_state;
}

// Draws 0 to 8 keys with repeats allowed; a repeated key keeps its last value.
Metadata random_metadata(Generator& gen) {
  static const std::vector<std::string> kKeys = {
      "source_id", "source", "tessarin_source_id", "tessarin_source_uri", "evidence_ref",
      "tessarin_evidence_id", "tessarin_evidence_uri", "span", "tessarin_evidence_text",
      "observed_at", "evidence_family_id", "tessarin_evidence_family_id", "derivation_id",
      "derived_from", "evidence_content_hash", "tessarin_evidence_hash", "content_hash",
      "evidence_state", "tessarin_evidence_state", "promotion_status", "valid_from", "valid_until",
      // Near misses that must be ignored.
      "Source_Id", "evidence_state ", "Valid_From", "derivedFrom"};
  // The empty string appears twice, so empty values, which fall through to the next key, are
  // common. The rest mix lifecycle words, near misses of them and promotion words.
  static const std::vector<std::string> kWords = {
      "",           "",           "x",          "doc://a",     "active",    "refuted",
      "revoked",    "superseded", "audit_only", "invalidated", "retracted", "Active",
      "discovered", "Discovered", "promoted",   "active "};
  // A handful of instants close together, so that windows are often equal,
  // reversed by a nanosecond, or fine.
  static const std::vector<std::string> kInstants = {
      "2024-01-01T00:00:00Z", "2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00.000000001Z",
      "2023-12-31T23:59:59.999999999Z", "2023-12-31T19:00:00-05:00"};
  Metadata m;
  const int count = gen.uniform(0, 8);
  for (int i = 0; i < count; ++i) {
    const std::string& key = gen.pick(kKeys);
    // About half the values are words, 30% are close instants and 20% are generated timestamps,
    // which may be malformed.
    const int source = gen.uniform(0, 9);
    if (source < 5) {
      m[key] = gen.pick(kWords);
    } else if (source < 8) {
      m[key] = gen.pick(kInstants);
    } else {
      m[key] = gen.timestamp();
    }
  }
  // Promotion matters only for reinforced edges with exactly this word, so
  // offer it often enough for the rule to fire.
  if (gen.chance(0.2)) {
    // Overwrites any promotion_status drawn earlier.
    m["promotion_status"] = gen.pick(std::vector<std::string>{"discovered", "Discovered", ""});
  }
  return m;
}

TEST(AssessEdgeProvenance, AgreesWithAnIndependentReferenceOnRandomEdges) {
  Generator gen(424242);
  std::map<std::string, int> codes;
  int mismatches = 0;
  for (int n = 0; n < 40000; ++n) {
    Edge edge;
    edge.id = static_cast<EdgeId>(gen.uniform(0, 1000000));
    // Kind is drawn as a raw integer from 0 to 5 and relation class from 0 to 7; the reference
    // compares both by value.
    edge.kind = static_cast<EdgeKind>(gen.uniform(0, 5));
    edge.relation_class = static_cast<RelationClass>(gen.uniform(0, 7));
    edge.metadata = random_metadata(gen);

    const EdgeProvenanceAssessment got = assess_edge_provenance(edge);
    const EdgeProvenanceAssessment want = reference_assess(edge);
    // Findings must match in content and in order. Evidence lists are compared element by element.
    bool same = got.findings == want.findings && got.evidence.size() == want.evidence.size();
    for (std::size_t i = 0; same && i < got.evidence.size(); ++i) {
      same = same_ref(got.evidence[i], want.evidence[i]);
    }
    // Marker values: the window parse must either replace all of them or, on failure, leave them
    // all untouched.
    TemporalValidity window{{-7, 7}, true, {-7, 7}, false};
    const TemporalValidity before = window;
    const Status window_status = parse_temporal_validity(edge.metadata, &window);
    const ExpectedWindow want_window = reference_window(edge.metadata);
    // On success the output must equal the reference window; on failure it must still equal the
    // markers.
    same = same && window_status == want_window.status &&
           window == (want_window.status.is_ok() ? want_window.window : before);
    for (const ProvenanceFinding& f : want.findings) {
      // Coverage is counted from the reference's findings, independently of the library.
      ++codes[f.code];
    }
    if (!same && ++mismatches <= 10) {
      std::string dump;
      for (const auto& [key, value] : edge.metadata) {
        dump += " " + key + "=" + value;
      }
      ADD_FAILURE() << "kind " << static_cast<int>(edge.kind) << " class "
                    << static_cast<int>(edge.relation_class) << ":" << dump;
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (const char* code : {"INVALID_EVIDENCE_STATE", "MISSING_EVIDENCE", "INVALID_OBSERVED_AT",
                           "INFERRED_WITHOUT_DERIVATION", "REINFORCED_TRUTH_PROMOTION",
                           "COMPRESSED_WITHOUT_MECHANISM", "INVALID_TEMPORAL_METADATA"}) {
    // Each of the seven codes must be raised more than 100 times in the 40000 edges.
    EXPECT_GT(codes[code], 100) << code;
  }
}

}  // namespace
}  // namespace tessarin
