/*
 * Pins the epistemic module to hand-written expectations. The RFC3339 tests give exact texts to
 * parse_rfc3339 and check the seconds, the nanos, the first failing step's message and a null
 * output. They then walk every civil day from year 1 to 9999 and every UTC offset. The window
 * tests check how Rfc3339Instant orders, that both ends of valid_at are inclusive, and how
 * parse_temporal_validity reads valid_from and valid_until from metadata. The provenance tests
 * build edges with make_edge and check which alternative key fills each EvidenceRef field, how
 * unknown lifecycle words fail closed, and which findings each rule raises, alone and together;
 * parse outputs start at sentinel values so that a failure which writes them shows.
 */
#include "tessarin/epistemic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

// A value no successful parse can produce, to show that failures leave the
// output alone.
constexpr Rfc3339Instant kSentinel{-123456789, 4000000000u};

// Each constant is the parser's exact refusal text. The tests compare strings, so a change of
// wording must be made here too.
const char* const kNotRfc3339 = "timestamp is not RFC3339";
const char* const kBadDate = "timestamp contains an invalid date or time";
const char* const kEmptyFraction = "timestamp has an empty fractional second";
const char* const kTooPrecise = "timestamp precision exceeds nanoseconds";
const char* const kTrailing = "timestamp has trailing characters";
const char* const kNoZone = "timestamp must include Z or a UTC offset";
const char* const kBadOffset = "timestamp contains an invalid UTC offset";

// A text the parser must accept, with its expected seconds since 1970-01-01T00:00:00Z and its
// nanoseconds.
struct Accepted {
  std::string text;
  std::int64_t seconds;
  std::uint32_t nanos;
};

TEST(ParseRfc3339, AcceptsTheProfile) {
  // Offsets are subtracted to reach UTC: "+01:00" gives 1704067200 - 3600 and "-05:30" gives
  // 1704067200 + 19800. Before the epoch the seconds round down and the fraction stays positive,
  // so 1969-12-31T23:59:59.5Z is -1 seconds plus 500000000 nanos.
  const std::vector<Accepted> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-01-01T00:00:00Z", 1704067200, 0},
      {"2024-01-01T00:00:00+01:00", 1704063600, 0},
      {"2024-01-01T00:00:00-00:00", 1704067200, 0},
      {"2024-01-01T00:00:00+00:00", 1704067200, 0},
      {"2024-01-01T00:00:00-05:30", 1704067200 + 19800, 0},
      {"2024-01-01t00:00:00z", 1704067200, 0},
      {"2024-01-01t00:00:00+01:00", 1704063600, 0},
      {"2024-02-29T12:34:56Z", 1709210096, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      // Leap years: divisible by 4, except centuries not divisible by 400.
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1600-02-29T00:00:00Z", -11670998400, 0},
      {"1900-02-28T00:00:00Z", -2203977600, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0},
      {"2100-03-01T00:00:00Z", 4107542400, 0},
      // One to nine fraction digits, scaled to nanoseconds.
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000},
      {"2024-01-01T00:00:00.12Z", 1704067200, 120000000},
      {"2024-01-01T00:00:00.123Z", 1704067200, 123000000},
      {"2024-01-01T00:00:00.0123Z", 1704067200, 12300000},
      {"2024-01-01T00:00:00.12345Z", 1704067200, 123450000},
      {"2024-01-01T00:00:00.123456Z", 1704067200, 123456000},
      {"2024-01-01T00:00:00.1234567Z", 1704067200, 123456700},
      {"2024-01-01T00:00:00.12345678Z", 1704067200, 123456780},
      {"2024-01-01T00:00:00.123456789Z", 1704067200, 123456789},
      {"2024-01-01T00:00:00.000000001Z", 1704067200, 1},
      {"2024-01-01T00:00:00.0Z", 1704067200, 0},
      {"2024-01-01T00:00:00.25+01:00", 1704063600, 250000000},
      {"2024-01-01T00:00:00.987654321-00:00", 1704067200, 987654321},
      // The ends of the range, with the most extreme offsets.
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0001-01-01T00:00:00+23:59", -62135596800 - 86340, 0},
      {"0001-01-01T00:00:00-23:59", -62135596800 + 86340, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"9999-12-31T23:59:59.999999999-23:59", 253402300799 + 86340, 999999999},
      {"9999-12-31T23:59:59.999999999+23:59", 253402300799 - 86340, 999999999},
  };
  // Starting from the sentinel shows any field that a successful parse leaves unwritten.
  for (const Accepted& c : cases) {
    Rfc3339Instant out = kSentinel;
    const Status status = parse_rfc3339(c.text, &out);
    EXPECT_EQ(status, Status::ok()) << c.text;
    EXPECT_EQ(out.unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(out.nanos, c.nanos) << c.text;
  }
}

// A text the parser must refuse, with the message of the step expected to refuse it.
struct Refused {
  std::string text;
  const char* message;
};

// Each case reaches exactly the step named by its message; where a text has
// several faults, the earliest step decides.
TEST(ParseRfc3339, ReportsTheFirstFailingStep) {
  // Some traces. "+024-..." passes the shape check because its separators are in place, then fails
  // on the sign as a nondigit. "zZ" is a lower-case z followed by one more byte, so it is a
  // trailing-character error. In ".5.5Z" the fraction is "5" and the remaining ".5Z" is too short
  // for an offset. Thirteen zero digits still exceed nanosecond precision.
  const std::vector<Refused> cases = {
      // Shape.
      {"", kNotRfc3339},
      {"2024-01-01T00:00:00", kNotRfc3339},  // 19 bytes: no zone
      {"2024-13-01T00:00:00", kNotRfc3339},  // shape before ranges
      {"2024-05-01", kNotRfc3339},
      {"2024-01-01 00:00:00Z", kNotRfc3339},
      {" 2024-01-01T00:00:00Z", kNotRfc3339},
      {"2024/01-01T00:00:00Z", kNotRfc3339},
      {"2024-01/01T00:00:00Z", kNotRfc3339},
      {"2024-01-01T00-00:00Z", kNotRfc3339},
      {"2024-01-01T00:00-00Z", kNotRfc3339},
      {"24-01-01T00:00:00Z+0", kNotRfc3339},
      {"yesterday", kNotRfc3339},
      // Digits and ranges.
      {"0000-01-01T00:00:00Z", kBadDate},
      {"2024-00-01T00:00:00Z", kBadDate},
      {"2024-13-01T00:00:00Z", kBadDate},
      {"2024-01-00T00:00:00Z", kBadDate},
      {"2024-01-32T00:00:00Z", kBadDate},
      {"2024-04-31T00:00:00Z", kBadDate},
      {"2023-02-29T00:00:00Z", kBadDate},
      {"1900-02-29T00:00:00Z", kBadDate},
      {"2100-02-29T00:00:00Z", kBadDate},
      {"2000-02-30T00:00:00Z", kBadDate},
      {"2024-01-01T24:00:00Z", kBadDate},
      {"2024-01-01T00:60:00Z", kBadDate},
      {"2024-06-30T23:59:60Z", kBadDate},
      {"2O24-01-01T00:00:00Z", kBadDate},
      {"2024-1a-01T00:00:00Z", kBadDate},
      {"2024-01-01T0 :00:00Z", kBadDate},
      {"2024-01-01T00:00:0\xff"
       "Z",
       kBadDate},
      {"+024-01-01T00:00:00Z", kBadDate},
      {"2024-13-01T00:00:00.Zx", kBadDate},  // ranges before the fraction
      // Fraction.
      {"2024-01-01T00:00:00.", kEmptyFraction},
      {"2024-01-01T00:00:00.Z", kEmptyFraction},
      {"2024-01-01T00:00:00.+01:00", kEmptyFraction},
      {"2024-01-01T00:00:00.Zx", kEmptyFraction},  // before trailing bytes
      {"2024-01-01T00:00:00.1234567890", kTooPrecise},
      {"2024-01-01T00:00:00.1234567890Z", kTooPrecise},
      {"2024-01-01T00:00:00.0000000000000Z", kTooPrecise},
      // Zone.
      {"2024-01-01T00:00:00Zx", kTrailing},
      {"2024-01-01T00:00:00zZ", kTrailing},
      {"2024-01-01T00:00:00Z ", kTrailing},
      {"2024-01-01T00:00:00.5Z+01:00", kTrailing},
      {std::string("2024-01-01T00:00:00Z\0", 21), kTrailing},
      {"2024-01-01T00:00:00.5", kNoZone},
      {"2024-01-01T00:00:00.123456789", kNoZone},
      {"2024-01-01T00:00:00+0100", kNoZone},
      {"2024-01-01T00:00:00+01:00x", kNoZone},
      {"2024-01-01T00:00:00+01:00 ", kNoZone},
      {"2024-01-01T00:00:00 01:00", kNoZone},
      {"2024-01-01T00:00:00+01-00", kNoZone},
      {"2024-01-01T00:00:00+24:00x", kNoZone},  // length before offset digits
      {"2024-01-01T00:00:00UTC", kNoZone},
      {"2024-01-01T00:00:00.5.5Z", kNoZone},
      {"2024-01-01T00:00:00+24:00", kBadOffset},
      {"2024-01-01T00:00:00-24:00", kBadOffset},
      {"2024-01-01T00:00:00+01:60", kBadOffset},
      {"2024-01-01T00:00:00+0a:00", kBadOffset},
      {"2024-01-01T00:00:00+01:0a", kBadOffset},
      {"2024-01-01T00:00:00+ 1:00", kBadOffset},
      {"2024-01-01T00:00:00.5-99:99", kBadOffset},
  };
  // Every refusal must use invalid_argument and leave the output at the sentinel.
  for (const Refused& c : cases) {
    Rfc3339Instant out = kSentinel;
    const Status status = parse_rfc3339(c.text, &out);
    EXPECT_EQ(status.code, StatusCode::invalid_argument) << c.text;
    EXPECT_EQ(status.message, c.message) << c.text;
    EXPECT_EQ(out, kSentinel) << c.text;
  }
}

// A valid text and an invalid one get the same pointer message, which shows the pointer is checked
// first.
TEST(ParseRfc3339, RefusesANullOutputBeforeLookingAtTheText) {
  for (const char* text : {"2024-01-01T00:00:00Z", "garbage"}) {
    const Status status = parse_rfc3339(text, nullptr);
    EXPECT_EQ(status.code, StatusCode::invalid_argument) << text;
    EXPECT_EQ(status.message, "RFC3339 output pointer is null") << text;
  }
}

// Calendar arithmetic kept apart from the parser's: a day-by-day walk.
bool walk_is_leap(int year) {
  // The 400 test comes before the 100 test, so 1600 and 2000 are leap years while 1900 and 2100
  // are not.
  if (year % 400 == 0) {
    return true;
  }
  if (year % 100 == 0) {
    return false;
  }
  return year % 4 == 0;
}

// February has 29 or 28 days, the four listed months have 30, and every other month has 31.
int walk_month_length(int year, int month) {
  switch (month) {
    case 2:
      return walk_is_leap(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// The zone is appended verbatim. A 19-byte head plus a six-byte offset fits the 40-byte buffer,
// and so does day 32 for the past-the-end checks.
std::string format_timestamp(int year, int month, int day, int hour, int minute, int second,
                             const char* zone) {
  std::array<char, 40> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, day,
                hour, minute, second, zone);
  return buffer.data();
}

// Walks every civil day from 0001-01-01 to 9999-12-31, counting days from the
// first one, and checks each against the parser. The time of day varies with
// the day so that the time fields are swept too. The count must also meet the
// epoch at 1970-01-01 and the last day at 9999-12-31.
TEST(ParseRfc3339, MatchesADayByDayWalkOverTheWholeRange) {
  constexpr std::int64_t kFirstDaySeconds = -62135596800;  // 0001-01-01T00:00:00Z
  // Counts days since 0001-01-01 and is advanced in the inner loop header, so it always equals the
  // number of whole days before the current date.
  std::int64_t day_index = 0;
  int failures = 0;
  bool met_epoch = false;
  for (int year = 1; year <= 9999; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int length = walk_month_length(year, month);
      for (int day = 1; day <= length; ++day, ++day_index) {
        // Example: day_index 100 gives 04:40:40, since 100 % 24 = 4, 100 % 60 = 40 and 700 % 60 =
        // 40. Over the walk every hour, minute and second value appears.
        const int hour = static_cast<int>(day_index % 24);
        const int minute = static_cast<int>(day_index % 60);
        const int second = static_cast<int>((day_index * 7) % 60);
        const std::int64_t expected =
            kFirstDaySeconds + day_index * 86400 + hour * 3600 + minute * 60 + second;
        // 1970-01-01 must fall at day_index 719162, since 719162 * 86400 = 62135596800 brings the
        // count to zero.
        if (year == 1970 && month == 1 && day == 1) {
          met_epoch = true;
          EXPECT_EQ(kFirstDaySeconds + day_index * 86400, 0);
        }
        const std::string text = format_timestamp(year, month, day, hour, minute, second, "Z");
        Rfc3339Instant out = kSentinel;
        const Status status = parse_rfc3339(text, &out);
        if ((!status.is_ok() || out.unix_seconds != expected || out.nanos != 0) &&
            ++failures <= 10) {
          ADD_FAILURE() << text << ": " << status.message << " " << out.unix_seconds
                        << " != " << expected;
        }
      }
      // The day after the last of every month does not exist.
      const std::string past = format_timestamp(year, month, length + 1, 0, 0, 0, "Z");
      // The day after each month's end, such as 1900-02-29, 2024-04-31, or day 32 for a 31-day
      // month.
      Rfc3339Instant out = kSentinel;
      const Status status = parse_rfc3339(past, &out);
      // Only the date-or-time message counts as a correct refusal; an acceptance or any other
      // message is a failure.
      if (status.message != kBadDate && ++failures <= 10) {
        ADD_FAILURE() << past << " accepted";
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(met_epoch);
  // After the loop day_index is one past the last day, so 9999-12-31 starts at 253402214400, which
  // is 253402300799 minus 86399.
  EXPECT_EQ(kFirstDaySeconds + (day_index - 1) * 86400, 253402214400);  // 9999-12-31
}

// All 2880 signed offsets from 00:00 to 23:59, applied to the same local midnight.
TEST(ParseRfc3339, AppliesEveryOffsetInRange) {
  const std::int64_t base = 1704067200;  // 2024-01-01T00:00:00Z
  for (int hours = 0; hours <= 23; ++hours) {
    for (int minutes = 0; minutes <= 59; ++minutes) {
      for (const char sign : {'+', '-'}) {
        std::array<char, 8> zone{};
        std::snprintf(zone.data(), zone.size(), "%c%02d:%02d", sign, hours, minutes);
        const std::string text = format_timestamp(2024, 1, 1, 0, 0, 0, zone.data());
        // A positive offset means local time is ahead of UTC, so it is subtracted from the base.
        const std::int64_t offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
        Rfc3339Instant out;
        ASSERT_EQ(parse_rfc3339(text, &out), Status::ok()) << text;
        EXPECT_EQ(out.unix_seconds, base - offset) << text;
      }
    }
  }
}

// a has the larger nanos but the smaller seconds, yet it orders first: seconds decide, and nanos
// only break ties.
TEST(Rfc3339Instant, OrdersBySecondsThenNanos) {
  const Rfc3339Instant a{-1, 999999999};
  const Rfc3339Instant b{0, 0};
  const Rfc3339Instant c{0, 1};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_GT(c, a);
  EXPECT_EQ(b, (Rfc3339Instant{0, 0}));
}

// A named window, an instant, and whether the instant must lie inside.
struct WindowCase {
  const char* name;
  TemporalValidity window;
  Rfc3339Instant instant;
  bool inside;
};

// A window whose two ends are the same instant contains exactly that instant; one nanosecond
// either side falls outside.
TEST(ValidAt, IncludesBothEndsToTheNanosecond) {
  const Rfc3339Instant t{1704067200, 500};
  const Rfc3339Instant before{1704067200, 499};
  const Rfc3339Instant after{1704067200, 501};
  const Rfc3339Instant far_before{-62135596800, 0};
  const Rfc3339Instant far_after{253402300799, 999999999};
  const TemporalValidity point{t, true, t, true};
  const TemporalValidity only_until{{}, false, t, true};
  const TemporalValidity only_from{t, true, {}, false};
  const TemporalValidity open{};
  // Crossing a second boundary: nanoseconds only break ties.
  const TemporalValidity around_zero{{-1, 999999999}, true, {0, 0}, true};
  const std::vector<WindowCase> cases = {
      {"point at", point, t, true},
      {"point ns before", point, before, false},
      {"point ns after", point, after, false},
      {"until at end", only_until, t, true},
      {"until ns after", only_until, after, false},
      {"until far before", only_until, far_before, true},
      {"from at start", only_from, t, true},
      {"from ns before", only_from, before, false},
      {"from far after", only_from, far_after, true},
      {"open far before", open, far_before, true},
      {"open far after", open, far_after, true},
      {"around zero low end", around_zero, {-1, 999999999}, true},
      {"around zero high end", around_zero, {0, 0}, true},
      {"around zero below", around_zero, {-1, 999999998}, false},
      {"around zero above", around_zero, {0, 1}, false},
      {"around zero earlier second, larger nanos", around_zero, {-2, 999999999}, false},
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(valid_at(c.window, c.instant), c.inside) << c.name;
  }
}

TEST(ValidAt, IgnoresTheInstantOfAnAbsentEnd) {
  // Only the flags say whether an end exists; a stale instant behind a false
  // flag must not narrow the window.
  const TemporalValidity window{{500, 0}, false, {100, 0}, false};
  // valid_from 500 lies after valid_until 100 and would exclude every instant if it were read, but
  // both flags are false.
  EXPECT_TRUE(valid_at(window, {0, 0}));
  EXPECT_TRUE(valid_at(window, {1000, 0}));
}

// Metadata, the expected status and, for success only, the expected window.
struct ValidityCase {
  const char* name;
  Metadata metadata;
  Status status;
  TemporalValidity window;  // expected on success
};

TEST(ParseTemporalValidity, ReadsTheWindowAndReportsItsFaults) {
  const Rfc3339Instant y2024{1704067200, 0};
  const Rfc3339Instant y2024_half{1704067200, 500000000};
  const auto fail = [](const std::string& message) { return Status::invalid_argument(message); };
  // Empty values count as absent. "Equal ends" writes one instant in two zones and is accepted,
  // while the ordering check works to the nanosecond. A bad valid_from is reported before
  // valid_until is read, and each message carries its key's prefix.
  const std::vector<ValidityCase> cases = {
      {"empty metadata", {}, Status::ok(), {}},
      {"empty values", {{"valid_from", ""}, {"valid_until", ""}}, Status::ok(), {}},
      {"only from",
       {{"valid_from", "2024-01-01T00:00:00Z"}},
       Status::ok(),
       {y2024, true, {}, false}},
      {"only until, from empty",
       {{"valid_from", ""}, {"valid_until", "2024-01-01T00:00:00Z"}},
       Status::ok(),
       {{}, false, y2024, true}},
      {"both",
       {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_until", "2024-01-01T00:00:00.5Z"}},
       Status::ok(),
       {y2024, true, y2024_half, true}},
      {"equal ends",
       {{"valid_from", "2024-01-01T01:00:00+01:00"}, {"valid_until", "2024-01-01T00:00:00Z"}},
       Status::ok(),
       {y2024, true, y2024, true}},
      {"other keys are not consulted",
       {{"Valid_From", "x"}, {"valid_from ", "x"}, {"validFrom", "x"}, {"valid_to", "x"}},
       Status::ok(),
       {}},
      {"from later by a nanosecond",
       {{"valid_from", "2024-01-01T00:00:00.500000001Z"},
        {"valid_until", "2024-01-01T00:00:00.5Z"}},
       fail("valid_from is later than valid_until"),
       {}},
      {"bad from",
       {{"valid_from", "yesterday"}},
       fail("invalid valid_from: timestamp is not RFC3339"),
       {}},
      {"bad from hides bad until",
       {{"valid_from", "2024-01-01T00:00:00.Z"}, {"valid_until", "nope"}},
       fail("invalid valid_from: timestamp has an empty fractional second"),
       {}},
      {"good from, bad until",
       {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_until", "2024-01-01T00:00:00Zx"}},
       fail("invalid valid_until: timestamp has trailing characters"),
       {}},
      {"bad until alone",
       {{"valid_until", "2024-01-01T00:00:00+24:00"}},
       fail("invalid valid_until: timestamp contains an invalid UTC offset"),
       {}},
  };
  // A window that no parse produces, so that a partial write would show.
  const TemporalValidity stale{{7, 7}, true, {9, 9}, true};
  // The stale window has both flags set. Successful cases that expect an absent end therefore show
  // that success rewrites every field, not only the ends that are present.
  for (const ValidityCase& c : cases) {
    TemporalValidity out = stale;
    const Status status = parse_temporal_validity(c.metadata, &out);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out, c.status.is_ok() ? c.window : stale) << c.name;
  }
}

// The metadata holds a bad valid_from, but the null pointer is refused first.
TEST(ParseTemporalValidity, RefusesANullOutput) {
  const Status status = parse_temporal_validity({{"valid_from", "bad"}}, nullptr);
  EXPECT_EQ(status, Status::invalid_argument("temporal validity output pointer is null"));
}

// Finding codes in the order the assessment reported them.
std::vector<std::string> codes_of(const EdgeProvenanceAssessment& assessment) {
  std::vector<std::string> codes;
  for (const ProvenanceFinding& finding : assessment.findings) {
    codes.push_back(finding.code);
  }
  return codes;
}

// The id is fixed at 42, so the expected findings in the tests below carry edge id 42.
Edge make_edge(EdgeKind kind, RelationClass relation_class, Metadata metadata) {
  Edge edge;
  edge.id = 42;
  edge.kind = kind;
  edge.relation_class = relation_class;
  edge.metadata = std::move(metadata);
  return edge;
}

// One EvidenceRef string field, selected through a pointer to member, and its metadata keys from
// highest to lowest priority.
struct FieldKeys {
  const char* field;
  std::string EvidenceRef::*member;
  std::vector<std::string> keys;
};

// For every field and every position in its list of keys: the keys before it
// are present but empty, it and the keys after it hold distinct values, so
// exactly it must win.
TEST(AssessEdgeProvenance, TakesTheFirstNonEmptyAlternativeKey) {
  const std::vector<FieldKeys> fields = {
      {"source_id",
       &EvidenceRef::source_id,
       {"source_id", "source", "tessarin_source_id", "tessarin_source_uri", "evidence_ref",
        "tessarin_evidence_id", "tessarin_evidence_uri"}},
      {"span", &EvidenceRef::span, {"span", "tessarin_evidence_text"}},
      {"evidence_family_id",
       &EvidenceRef::evidence_family_id,
       {"evidence_family_id", "tessarin_evidence_family_id"}},
      {"derivation_id", &EvidenceRef::derivation_id, {"derivation_id", "derived_from"}},
      {"content_hash",
       &EvidenceRef::content_hash,
       {"evidence_content_hash", "tessarin_evidence_hash", "content_hash"}},
      {"evidence_state",
       &EvidenceRef::evidence_state,
       {"evidence_state", "tessarin_evidence_state"}},
  };
  for (const FieldKeys& field : fields) {
    for (std::size_t winner = 0; winner < field.keys.size(); ++winner) {
      // "src" gives the edge a source, so a reference is returned. When the field under test is
      // source_id, the loop overwrites this key and a later key supplies the winner.
      Metadata metadata = {{"source_id", "src"}};
      for (std::size_t i = 0; i < field.keys.size(); ++i) {
        // Lifecycle words keep the state field free of findings.
        const std::string value = field.member == &EvidenceRef::evidence_state
                                      ? (i == winner ? "refuted" : "revoked")
                                      : field.keys[i] + "-value";
        // Example for span with winner 1: span holds "" and tessarin_evidence_text holds
        // "tessarin_evidence_text-value", which must win.
        metadata[field.keys[i]] = i < winner ? "" : value;
      }
      const std::string expected =
          field.member == &EvidenceRef::evidence_state ? "refuted" : field.keys[winner] + "-value";
      const EdgeProvenanceAssessment assessment =
          assess_edge_provenance(make_edge(EdgeKind::observed, RelationClass::causal, metadata));
      ASSERT_EQ(assessment.evidence.size(), 1u) << field.field << " " << field.keys[winner];
      EXPECT_EQ(assessment.evidence[0].*field.member, expected)
          << field.field << " " << field.keys[winner];
      EXPECT_TRUE(assessment.findings.empty()) << field.field << " " << field.keys[winner];
    }
  }
}

TEST(AssessEdgeProvenance, CopiesTheWholeReference) {
  // Most values sit under an alternative key rather than the first, so every field is filled from
  // its alternatives in a single assessment.
  const Metadata metadata = {
      {"source", "doc://a"},
      {"tessarin_evidence_text", "the span"},
      {"observed_at", "2024-05-01T10:00:00Z"},
      {"tessarin_evidence_family_id", "fam-1"},
      {"derived_from", "rule-9"},
      {"content_hash", "abc123"},
      {"evidence_state", "superseded"},
  };
  const EdgeProvenanceAssessment assessment =
      assess_edge_provenance(make_edge(EdgeKind::observed, RelationClass::causal, metadata));
  ASSERT_EQ(assessment.evidence.size(), 1u);
  const EvidenceRef& ref = assessment.evidence[0];
  EXPECT_EQ(ref.source_id, "doc://a");
  EXPECT_EQ(ref.span, "the span");
  EXPECT_EQ(ref.observed_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(ref.evidence_family_id, "fam-1");
  EXPECT_EQ(ref.derivation_id, "rule-9");
  EXPECT_EQ(ref.content_hash, "abc123");
  EXPECT_EQ(ref.evidence_state, "superseded");
  EXPECT_TRUE(assessment.findings.empty());
}

// State keys to add, whether the invalid-state finding is expected, and the state the returned
// reference must carry.
struct StateCase {
  Metadata state_keys;
  bool finding;
  const char* state;
};

TEST(AssessEdgeProvenance, FailsClosedOnUnknownLifecycleWords) {
  // The first non-empty state key wins even when its word is unknown, so "bogus" before "active"
  // still fails closed. An empty first key falls through to tessarin_evidence_state.
  // "Evidence_State" is not a key the assessment reads, so the default "active" applies.
  const std::vector<StateCase> cases = {
      {{}, false, "active"},
      {{{"evidence_state", ""}}, false, "active"},
      {{{"evidence_state", "active"}}, false, "active"},
      {{{"evidence_state", "refuted"}}, false, "refuted"},
      {{{"evidence_state", "revoked"}}, false, "revoked"},
      {{{"evidence_state", "superseded"}}, false, "superseded"},
      {{{"evidence_state", "audit_only"}}, false, "audit_only"},
      {{{"evidence_state", "invalidated"}}, false, "invalidated"},
      {{{"evidence_state", "retracted"}}, false, "retracted"},
      {{{"evidence_state", ""}, {"tessarin_evidence_state", "refuted"}}, false, "refuted"},
      {{{"evidence_state", "Active"}}, true, "invalidated"},
      {{{"evidence_state", "discovered"}}, true, "invalidated"},
      {{{"evidence_state", "active "}}, true, "invalidated"},
      {{{"evidence_state", "bogus"}, {"tessarin_evidence_state", "active"}}, true, "invalidated"},
      {{{"Evidence_State", "refuted"}}, false, "active"},
  };
  for (const StateCase& c : cases) {
    Metadata metadata = c.state_keys;
    // A source is added so that a reference is always returned and its state can be inspected.
    metadata["source_id"] = "src";
    const Edge edge = make_edge(EdgeKind::observed, RelationClass::causal, metadata);
    const EdgeProvenanceAssessment assessment = assess_edge_provenance(edge);
    // Labels a case by the last value in key order, or "(none)" when there are no state keys.
    const std::string tag = c.state_keys.empty() ? "(none)" : c.state_keys.rbegin()->second;
    ASSERT_EQ(assessment.evidence.size(), 1u) << tag;
    EXPECT_EQ(assessment.evidence[0].evidence_state, c.state) << tag;
    if (c.finding) {
      ASSERT_EQ(assessment.findings.size(), 1u) << tag;
      EXPECT_EQ(assessment.findings[0],
                (ProvenanceFinding{
                    42, "INVALID_EVIDENCE_STATE",
                    "unknown evidence lifecycle state; evidence was fail-closed as invalidated"}))
          << tag;
    } else {
      EXPECT_TRUE(assessment.findings.empty()) << tag;
    }
    // The fail-closed word lives only in the result.
    EXPECT_EQ(edge.metadata, metadata) << tag;
  }
}

// An edge's kind, class and metadata, the findings it must produce in order, and whether a
// reference is returned.
struct RuleCase {
  const char* name;
  EdgeKind kind;
  RelationClass relation_class;
  Metadata metadata;
  std::vector<ProvenanceFinding> findings;
  bool has_evidence;
};

// Each rule alone: the edge breaks exactly one rule, or (for the near misses)
// none.
TEST(AssessEdgeProvenance, ChecksEachRuleAlone) {
  using K = EdgeKind;
  using R = RelationClass;
  // Exact findings for edge id 42, with the library's message texts.
  const ProvenanceFinding missing{42, "MISSING_EVIDENCE",
                                  "observed/discovered edge has no source evidence"};
  const ProvenanceFinding inferred{42, "INFERRED_WITHOUT_DERIVATION",
                                   "inferred edge has no derived_from reference"};
  const ProvenanceFinding promotion{42, "REINFORCED_TRUTH_PROMOTION",
                                    "reinforcement cannot promote an edge to discovered truth"};
  const ProvenanceFinding shortcut{42, "COMPRESSED_WITHOUT_MECHANISM",
                                   "compressed shortcut has no mechanistic derivation reference"};
  // The near misses show each rule's reach: "Discovered" and "promoted" do not trigger promotion,
  // and neither does "discovered" on an observed edge. A compressed shortcut needs a derivation
  // even when it has a source, and either derivation key satisfies the inferred rule. An unknown
  // kind value raises nothing. observed_at messages come without a prefix, window messages with
  // one.
  const std::vector<RuleCase> cases = {
      {"observed, empty metadata", K::observed, R::causal, {}, {missing}, false},
      {"discovered, empty metadata", K::discovered, R::causal, {}, {missing}, false},
      {"observed, empty source_id", K::observed, R::causal, {{"source_id", ""}}, {missing}, false},
      {"observed with source", K::observed, R::causal, {{"source", "s"}}, {}, true},
      {"inferred without derivation", K::inferred, R::causal, {}, {inferred}, false},
      {"inferred with derived_from", K::inferred, R::causal, {{"derived_from", "d"}}, {}, false},
      {"inferred with derivation_id", K::inferred, R::causal, {{"derivation_id", "d"}}, {}, false},
      {"reinforced promoted to discovered",
       K::reinforced,
       R::causal,
       {{"promotion_status", "discovered"}},
       {promotion},
       false},
      {"reinforced, Discovered",
       K::reinforced,
       R::causal,
       {{"promotion_status", "Discovered"}},
       {},
       false},
      {"reinforced, promoted",
       K::reinforced,
       R::causal,
       {{"promotion_status", "promoted"}},
       {},
       false},
      {"observed promoted to discovered",
       K::observed,
       R::causal,
       {{"source_id", "s"}, {"promotion_status", "discovered"}},
       {},
       true},
      {"observed shortcut with source",
       K::observed,
       R::compressed_shortcut,
       {{"source_id", "s"}},
       {shortcut},
       true},
      {"hypothesized shortcut", K::hypothesized, R::compressed_shortcut, {}, {shortcut}, false},
      {"shortcut with derivation",
       K::hypothesized,
       R::compressed_shortcut,
       {{"derived_from", "d"}},
       {},
       false},
      {"hypothesized, empty metadata", K::hypothesized, R::causal, {}, {}, false},
      {"unknown kind, empty metadata", static_cast<K>(200), R::causal, {}, {}, false},
      {"bad observed_at",
       K::hypothesized,
       R::causal,
       {{"observed_at", "2024-05-01"}},
       {{42, "INVALID_OBSERVED_AT", "timestamp is not RFC3339"}},
       false},
      {"good observed_at",
       K::hypothesized,
       R::causal,
       {{"observed_at", "2024-05-01T00:00:00Z"}},
       {},
       false},
      {"bad window",
       K::hypothesized,
       R::causal,
       {{"valid_from", "2025-01-01T00:00:00Z"}, {"valid_until", "2024-01-01T00:00:00Z"}},
       {{42, "INVALID_TEMPORAL_METADATA", "valid_from is later than valid_until"}},
       false},
      {"bad until",
       K::hypothesized,
       R::causal,
       {{"valid_until", "2024-01-01T00:00:00Zx"}},
       {{42, "INVALID_TEMPORAL_METADATA",
         "invalid valid_until: timestamp has trailing characters"}},
       false},
  };
  // A reference is returned exactly when a source key is present, whatever the findings.
  for (const RuleCase& c : cases) {
    const EdgeProvenanceAssessment assessment =
        assess_edge_provenance(make_edge(c.kind, c.relation_class, c.metadata));
    EXPECT_EQ(assessment.findings, c.findings) << c.name;
    EXPECT_EQ(assessment.evidence.size(), c.has_evidence ? 1u : 0u) << c.name;
  }
}

// Rules broken together are reported once each, in the order they are
// checked.
TEST(AssessEdgeProvenance, ReportsRulesTogetherInOrder) {
  // There are no source or derivation keys, plus an unknown state, an invalid observed_at, the
  // promotion word and a reversed window. So every rule that applies to the kind and class fires.
  const Metadata bad_everything = {
      {"evidence_state", "bogus"},
      {"observed_at", "2024-05-01"},
      {"promotion_status", "discovered"},
      {"valid_from", "2025-01-01T00:00:00Z"},
      {"valid_until", "2024-01-01T00:00:00Z"},
  };
  struct Together {
    EdgeKind kind;
    RelationClass relation_class;
    std::vector<std::string> codes;
  };
  // The expected order is state, missing evidence, observed_at, derivation, promotion, mechanism,
  // window. The kind decides the middle codes, and the shortcut class adds the mechanism code.
  const std::vector<Together> cases = {
      {EdgeKind::observed,
       RelationClass::causal,
       {"INVALID_EVIDENCE_STATE", "MISSING_EVIDENCE", "INVALID_OBSERVED_AT",
        "INVALID_TEMPORAL_METADATA"}},
      {EdgeKind::discovered,
       RelationClass::compressed_shortcut,
       {"INVALID_EVIDENCE_STATE", "MISSING_EVIDENCE", "INVALID_OBSERVED_AT",
        "COMPRESSED_WITHOUT_MECHANISM", "INVALID_TEMPORAL_METADATA"}},
      {EdgeKind::inferred,
       RelationClass::compressed_shortcut,
       {"INVALID_EVIDENCE_STATE", "INVALID_OBSERVED_AT", "INFERRED_WITHOUT_DERIVATION",
        "COMPRESSED_WITHOUT_MECHANISM", "INVALID_TEMPORAL_METADATA"}},
      {EdgeKind::reinforced,
       RelationClass::compressed_shortcut,
       {"INVALID_EVIDENCE_STATE", "INVALID_OBSERVED_AT", "REINFORCED_TRUTH_PROMOTION",
        "COMPRESSED_WITHOUT_MECHANISM", "INVALID_TEMPORAL_METADATA"}},
      {EdgeKind::hypothesized,
       RelationClass::compressed_shortcut,
       {"INVALID_EVIDENCE_STATE", "INVALID_OBSERVED_AT", "COMPRESSED_WITHOUT_MECHANISM",
        "INVALID_TEMPORAL_METADATA"}},
  };
  // Each kind is assessed against the same metadata, so only kind and class change which codes
  // appear.
  for (const Together& c : cases) {
    const EdgeProvenanceAssessment assessment =
        assess_edge_provenance(make_edge(c.kind, c.relation_class, bad_everything));
    const std::string tag = std::to_string(static_cast<int>(c.kind));
    EXPECT_EQ(codes_of(assessment), c.codes) << tag;
    // With no source key, no reference is returned.
    EXPECT_TRUE(assessment.evidence.empty()) << tag;
    for (const ProvenanceFinding& finding : assessment.findings) {
      EXPECT_EQ(finding.edge_id, 42u) << tag << " " << finding.code;
    }
  }
}

TEST(AssessEdgeProvenance, KeepsTheReferenceOfAnEdgeWithFindings) {
  // A source with a withdrawn-looking word: the reference is still returned,
  // carrying the fail-closed state.
  const EdgeProvenanceAssessment assessment = assess_edge_provenance(
      make_edge(EdgeKind::inferred, RelationClass::compressed_shortcut,
                {{"tessarin_evidence_uri", "uri://x"}, {"tessarin_evidence_state", "withdrawn"}}));
  // The source comes from the last source alternative alone. "withdrawn" is unknown, so the
  // returned state is "invalidated", and the inferred shortcut's two findings follow the state
  // finding.
  ASSERT_EQ(assessment.evidence.size(), 1u);
  EXPECT_EQ(assessment.evidence[0].source_id, "uri://x");
  EXPECT_EQ(assessment.evidence[0].evidence_state, "invalidated");
  EXPECT_EQ(codes_of(assessment),
            (std::vector<std::string>{"INVALID_EVIDENCE_STATE", "INFERRED_WITHOUT_DERIVATION",
                                      "COMPRESSED_WITHOUT_MECHANISM"}));
}

}  // namespace
}  // namespace tessarin
