#include "tessarin/epistemic.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tessarin {
namespace {

// Bytes are compared as they are: classifying them with <cctype> would make the
// result depend on the process locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a digit the caller has already checked: [0, 9].
std::uint32_t digit_value(char c) {
  return static_cast<std::uint32_t>(c - '0');
}

// Two checked digits at `pos`: [0, 99].
std::uint32_t two_digits(std::string_view text, std::size_t pos) {
  return digit_value(text[pos]) * 10 + digit_value(text[pos + 1]);
}

bool is_leap_year(std::uint32_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` in [1, 12]. Result in [28, 31].
std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) {
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                          31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) {
    return 29;
  }
  return kDays[month - 1];
}

// Days from 1970-01-01 to year-month-day in the proleptic Gregorian calendar.
// Counting starts on 0000-03-01, so that every leap day is the last day of its
// counted year: the leap days before year y's March are then simply
// y/4 - y/100 + y/400, and January and February belong to the year before.
// Everything stays non-negative, which keeps the divisions cheap.
// `year` in [1, 9999], `month` in [1, 12], `day` valid for the month.
// Result in [-719162, 2932896].
std::int64_t days_from_civil(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  // Days from 1 March to the first of each month, January to December.
  static constexpr std::array<std::uint32_t, 12> kDaysFromMarch = {306, 337, 0,   31,  61,  92,
                                                                   122, 153, 184, 214, 245, 275};
  const std::uint32_t y = year - (month <= 2 ? 1 : 0);  // [0, 9999]
  const std::uint32_t days_since_year_zero =
      y * 365 + y / 4 - y / 100 + y / 400 + kDaysFromMarch[month - 1] + day - 1;  // [306, 3652364]
  // 719468: days from 0000-03-01 to 1970-01-01.
  return static_cast<std::int64_t>(days_since_year_zero) - 719468;
}

// Scales a fraction of `count` digits, [1, 9], to nanoseconds.
constexpr std::array<std::uint32_t, 10> kNanosScale = {
    1000000000, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};

// The profile read one step at a time, each step with its own message: the
// reference reading, and the one that decides the message for every text the
// fast reading below does not accept. Kept out of line: inlined into its
// caller, it would make every call pay for the stack frame it needs.
[[gnu::noinline]] Status parse_instant_stepwise(std::string_view text, Rfc3339Instant* out) {
  if (out == nullptr) {
    return Status::invalid_argument("RFC3339 output pointer is null");
  }
  const std::size_t size = text.size();
  if (size < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return Status::invalid_argument("timestamp is not RFC3339");
  }

  // One test for all fourteen field bytes keeps the common, valid case free of
  // branches; which byte failed does not change the message.
  static constexpr std::array<std::size_t, 14> kFieldDigits = {0, 1,  2,  3,  5,  6,  8,
                                                               9, 11, 12, 14, 15, 17, 18};
  bool all_digits = true;
  for (const std::size_t pos : kFieldDigits) {
    all_digits &= is_digit(text[pos]);
  }
  if (!all_digits) {
    return Status::invalid_argument("timestamp contains an invalid date or time");
  }
  const std::uint32_t year = two_digits(text, 0) * 100 + two_digits(text, 2);  // [0, 9999]
  const std::uint32_t month = two_digits(text, 5);
  const std::uint32_t day = two_digits(text, 8);
  const std::uint32_t hour = two_digits(text, 11);
  const std::uint32_t minute = two_digits(text, 14);
  const std::uint32_t second = two_digits(text, 17);
  // The month is checked before it indexes the table of month lengths.
  if (year == 0 || month == 0 || month > 12 || day == 0 || hour > 23 || minute > 59 ||
      second > 59 || day > days_in_month(year, month)) {
    return Status::invalid_argument("timestamp contains an invalid date or time");
  }

  std::size_t cursor = 19;
  std::uint32_t nanos = 0;
  if (text[cursor] == '.') {
    if (size == 20 || !is_digit(text[20])) {
      return Status::invalid_argument("timestamp has an empty fractional second");
    }
    const std::size_t end = size < 29 ? size : 29;  // at most nine digits
    std::size_t pos = 20;
    std::uint32_t fraction = 0;  // [0, 999999999]
    while (pos < end && is_digit(text[pos])) {
      fraction = fraction * 10 + digit_value(text[pos]);
      ++pos;
    }
    if (pos == 29 && size > 29 && is_digit(text[29])) {
      return Status::invalid_argument("timestamp precision exceeds nanoseconds");
    }
    nanos = fraction * kNanosScale[pos - 20];
    cursor = pos;
  }

  std::int64_t offset_seconds = 0;  // [-86340, 86340]
  if (cursor < size && (text[cursor] == 'Z' || text[cursor] == 'z')) {
    if (cursor + 1 != size) {
      return Status::invalid_argument("timestamp has trailing characters");
    }
  } else {
    // The length is checked first so that every byte read below exists.
    if (size != cursor + 6 || (text[cursor] != '+' && text[cursor] != '-') ||
        text[cursor + 3] != ':') {
      return Status::invalid_argument("timestamp must include Z or a UTC offset");
    }
    if (!is_digit(text[cursor + 1]) || !is_digit(text[cursor + 2]) || !is_digit(text[cursor + 4]) ||
        !is_digit(text[cursor + 5])) {
      return Status::invalid_argument("timestamp contains an invalid UTC offset");
    }
    const std::uint32_t offset_hours = two_digits(text, cursor + 1);
    const std::uint32_t offset_minutes = two_digits(text, cursor + 4);
    if (offset_hours > 23 || offset_minutes > 59) {
      return Status::invalid_argument("timestamp contains an invalid UTC offset");
    }
    offset_seconds = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    if (text[cursor] == '-') {
      offset_seconds = -offset_seconds;
    }
  }

  // [-62135596800 - 86340, 253402300799 + 86340]: no overflow in 64 bits.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 +
                               static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) -
                               offset_seconds;
  out->unix_seconds = seconds;
  out->nanos = nanos;
  return Status::ok();
}

// The fast reading takes the text in words of eight bytes and decides with one
// test at the end whether it is a well-formed instant. It never builds a
// message: on any fault it gives up, and the step-by-step reading, run from
// the start, finds the first failing step. So it only has to be exact on what
// it accepts. Faults are gathered as bits rather than tested one by one, so
// that texts of mixed shapes (fraction lengths, 'Z' or offsets) cost no
// mispredicted branches. The machine's integer units are the limit here, so
// small tables take what arithmetic would otherwise do: the pattern of the
// text's tail by zone and length, and the day count by century, year and
// month.

// `size` bytes from `p`, at most eight, as one number, byte 0 in the lowest
// bits.
template <std::size_t size = 8>
std::uint64_t load_le(const char* p) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, p, size);
  } else {
    for (std::size_t i = size; i-- > 0;) {
      word = (word << 8) | static_cast<unsigned char>(p[i]);
    }
  }
  return word;
}

constexpr std::uint64_t every_byte(std::uint8_t byte) {
  return 0x0101010101010101u * byte;
}

// What up to eight bytes must hold, prepared for `compare_word` and
// `word_faults`.
struct WordPattern {
  std::uint64_t expect = 0;  // '0' for a digit, else the byte itself
  std::uint64_t mask = 0;    // 0xff in a byte looked at; 0xdf for a letter of either case
  // 15 less the largest value a digit byte may hold (6 for any digit), 15 for
  // any other byte looked at.
  std::uint64_t add = 0;
};

// From a picture of up to eight bytes: a digit 1 to 9 stands for a digit from
// 0 to that digit, '?' for any byte, a capital letter for that letter in
// either case, anything else for itself.
constexpr WordPattern word_pattern(std::string_view picture) {
  WordPattern pattern;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const int shift = static_cast<int>(8 * i);
    const auto set = [shift](std::uint64_t* field, std::uint64_t byte) { *field |= byte << shift; };
    const char c = picture[i];
    if (c == '?') {
      continue;
    }
    if (c >= '1' && c <= '9') {
      set(&pattern.expect, '0');
      set(&pattern.mask, 0xff);
      set(&pattern.add, static_cast<std::uint64_t>(15 - (c - '0')));
    } else {
      set(&pattern.expect, static_cast<unsigned char>(c));
      set(&pattern.mask, c >= 'A' && c <= 'Z' ? 0xdf : 0xff);
      set(&pattern.add, 15);
    }
  }
  return pattern;
}

// A pattern no word matches.
constexpr WordPattern kNoWord = {0, 0, 0xf0};

// `word` compared with `pattern`: a digit byte holds its value, and any other
// byte 0, when the word matches.
std::uint64_t compare_word(std::uint64_t word, const WordPattern& pattern) {
  return (word ^ pattern.expect) & pattern.mask;
}

// A compared word matches exactly when the result has no bit in
// `kFaultBits`: adding `pattern.add` keeps the high half of a byte clear just
// for the values allowed there. Only a byte that already fails (0xf1 or more)
// can carry into its neighbour, so the verdict stays exact.
std::uint64_t word_faults(std::uint64_t compared, const WordPattern& pattern) {
  return compared | (compared + pattern.add);
}
constexpr std::uint64_t kFaultBits = every_byte(0xf0);

// Digit values, [0, 9] in every byte, to each byte paired with the next as a
// two-digit number, byte 0 the tens of the first pair: [0, 99] in every byte,
// so no pair spills into its neighbour.
std::uint64_t digit_pairs(std::uint64_t values) {
  return values * 10 + (values >> 8);
}

std::uint32_t byte_at(std::uint64_t word, unsigned index) {
  return static_cast<std::uint32_t>((word >> (8 * index)) & 0xff);
}

// Digit pairs with hours in byte 3 and minutes in byte 6 (as in "DDThh:mm"
// and "??+hh:mm") to minutes, [0, 1439] for valid hours and minutes: one
// multiplication adds the hours times 60 to the minutes in the top 16 bits.
std::uint32_t hour_minute_minutes(std::uint64_t pairs) {
  constexpr std::uint64_t kFields = (std::uint64_t{0xff} << 24) | (std::uint64_t{0xff} << 48);
  return static_cast<std::uint32_t>(((pairs & kFields) * ((std::uint64_t{60} << 24) + 1)) >> 48);
}

// Eight digit values, byte 0 the most significant, as one number times
// `scale`, where the number is a fraction's last `digits` digits (zeros
// before them) and `scale` is 10^(9 - `digits`) (1 for nine digits), so that
// the result is below 10^9. The last of the three steps that join pairs,
// then fours, multiplies by the scale too: its low half, the first four
// digits times the scale, stays below 2^32 because those digits are 0
// whenever the scale exceeds 10^4, and then the part of the multiplier that
// may wrap only meets zeros.
std::uint32_t scaled_eight_digit_number(std::uint64_t values, std::uint32_t scale) {
  values = (values * (10 * 256 + 1)) >> 8;                              // pairs in bytes 0, 2, 4, 6
  values = ((values & 0x00ff00ff00ff00ffu) * (100 * 65536 + 1)) >> 16;  // fours in bytes 0, 4
  const std::uint64_t joined = (std::uint64_t{scale} * 10000 << 32) + scale;
  return static_cast<std::uint32_t>(((values & 0x0000ffff0000ffffu) * joined) >> 32);
}

// The first 19 bytes. Per-digit limits already refuse months from 20, days
// from 40, hours from 30 and minutes and seconds from 60; the rest of the
// ranges is checked on the numbers.
constexpr WordPattern kDateWord = word_pattern("9999-19-");     // bytes 0-7
constexpr WordPattern kDayTimeWord = word_pattern("39T29:59");  // bytes 8-15
constexpr WordPattern kSecondsWord = word_pattern("9:59");      // bytes 15-18

// Days before each month and its length in a common year, and what a leap
// year adds to each (1 from March on, 1 to February's length), by a month in
// [0, 31]; a month outside [1, 12] has no days.
struct MonthInfo {
  std::uint16_t days_before;
  std::uint16_t length;
  std::uint16_t leap_days_before;
  std::uint16_t leap_length;
};
constexpr std::array<MonthInfo, 32> kMonths = [] {
  constexpr std::array<std::uint16_t, 13> kLengths = {0,  31, 28, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};
  std::array<MonthInfo, 32> months{};
  std::uint16_t days_before = 0;
  for (std::uint16_t month = 1; month <= 12; ++month) {
    months[month] = {days_before, kLengths[month], static_cast<std::uint16_t>(month > 2),
                     static_cast<std::uint16_t>(month == 2)};
    days_before = static_cast<std::uint16_t>(days_before + kLengths[month]);
  }
  return months;
}();

// What the day count needs of each century: the days from 1970-01-01 to 1
// January of its first year, and the row of `kYears` for its years: 0 for
// the first century (year 0 is refused), 1 when its first year is a leap
// year, 2 when not. Indexed by a century in [0, 127]; only [0, 99] occur.
struct CenturyInfo {
  std::int32_t days;
  std::uint32_t row;
};
constexpr std::array<CenturyInfo, 128> kCenturies = [] {
  // Leap years from year 1 to `year`.
  const auto leap_years = [](std::int32_t year) { return year / 4 - year / 100 + year / 400; };
  std::array<CenturyInfo, 128> centuries{};
  for (std::int32_t century = 1; century < 100; ++century) {
    const std::int32_t year = century * 100;
    centuries[static_cast<std::size_t>(century)] = {
        365 * (year - 1970) + leap_years(year - 1) - leap_years(1969), century % 4 == 0 ? 1u : 2u};
  }
  // Year 0 is a leap year.
  centuries[0] = {centuries[1].days - (365 * 100 + 25), 0};
  return centuries;
}();

// What the day count needs of each year of a century: the days from 1
// January of the century's first year, whether it is a leap year, and bit 31
// for year 0, which is refused. Indexed by the row of `kCenturies` and the
// year in the century, [0, 127]; only [0, 99] occur. A year divisible by 100
// is a leap year when its century is divisible by 4; the other leap years of
// a century are the multiples of 4.
struct YearInfo {
  std::uint16_t days;
  std::uint16_t leap;
  std::uint32_t refused;
};
constexpr std::array<std::array<YearInfo, 128>, 3> kYears = [] {
  std::array<std::array<YearInfo, 128>, 3> years{};
  for (std::uint32_t row = 0; row < 3; ++row) {
    const std::uint32_t first_leap = row < 2 ? 1 : 0;
    for (std::uint32_t year = 0; year < 100; ++year) {
      const auto days =
          static_cast<std::uint16_t>(year == 0 ? 0 : 365 * year + (year - 1) / 4 + first_leap);
      const auto leap =
          static_cast<std::uint16_t>(year == 0 ? first_leap : (year % 4 == 0 ? 1 : 0));
      years[row][year] = {days, leap, row == 0 && year == 0 ? 0x80000000u : 0};
    }
  }
  return years;
}();

// What the last sixteen bytes of a text must hold, for each way the text can
// end: 'Z', '+hh:mm' or '-hh:mm' after a fraction of zero to nine digits.
struct TailShape {
  WordPattern low;              // bytes size-16 to size-9
  WordPattern high;             // the last eight bytes
  std::uint64_t offset_digits;  // the offset digits in the compared last word
  std::uint32_t scale;          // fraction digits to nanoseconds
  std::int8_t offset_sign;      // UTC is local time plus this times the offset: -1 for '+'
  // The fraction's last eight digits are the compared low word shifted right
  // by `low_shift` bits joined to the high word shifted left by `high_shift`;
  // the first of nine digits is the lowest byte of the low word shifted right
  // by `ninth_shift`.
  std::uint8_t low_shift;
  std::uint8_t high_shift;
  std::uint8_t ninth_shift;
};

// The shape of a text that ends with `zone` ('Z', '+' or '-') after a
// fraction of `digits` digits, [0, 9].
constexpr TailShape tail_shape(char zone, std::size_t digits) {
  const bool zulu = zone == 'Z';
  // The text from byte 19 on, as a picture, placed at the end of 16 bytes.
  std::array<char, 16> picture{};
  picture.fill('?');
  const std::size_t length = (digits == 0 ? 0 : 1 + digits) + (zulu ? 1 : 6);
  std::size_t at = 16 - length;
  if (digits != 0) {
    picture[at++] = '.';
    for (std::size_t i = 0; i < digits; ++i) {
      picture[at++] = '9';
    }
  }
  const std::string_view zone_picture = zulu ? "Z" : (zone == '+' ? "+29:59" : "-29:59");
  for (const char c : zone_picture) {
    picture[at++] = c;
  }
  constexpr std::array<std::uint32_t, 10> kScales = {0,     100000000, 10000000, 1000000, 100000,
                                                     10000, 1000,      100,      10,      1};
  // The fraction ends one byte (before 'Z') or six bytes (before an offset)
  // before the end of the high word.
  const std::uint8_t high_shift = zulu ? 8 : 48;
  return TailShape{word_pattern(std::string_view(picture.data(), 8)),
                   word_pattern(std::string_view(picture.data() + 8, 8)),
                   zulu ? 0 : word_pattern("???99?99").mask,
                   kScales[digits],
                   static_cast<std::int8_t>(zulu ? 0 : (zone == '+' ? -1 : 1)),
                   static_cast<std::uint8_t>(64 - high_shift),
                   high_shift,
                   static_cast<std::uint8_t>(56 - high_shift)};
}

// The row of `kTailShapes` by the last byte ('Z' or 'z': 2) and by the byte
// six from the end ('-': 1).
constexpr std::array<std::uint8_t, 256> kZoneRow = [] {
  std::array<std::uint8_t, 256> rows{};
  rows['Z'] = 2;
  rows['z'] = 2;
  return rows;
}();
constexpr std::array<std::uint8_t, 256> kSignRow = [] {
  std::array<std::uint8_t, 256> rows{};
  rows['-'] = 1;
  return rows;
}();

constexpr TailShape kNoTail = {kNoWord, kNoWord, 0, 0, 0, 56, 8, 48};
// One entry to a cache line, and cheap to index.
static_assert(sizeof(TailShape) == 64);

// Indexed by the zone ('+', '-', then 'Z' twice) and the length of the text
// less 20: lengths 20 to 35 hold every accepted text.
constexpr std::array<std::array<TailShape, 16>, 4> kTailShapes = [] {
  std::array<std::array<TailShape, 16>, 4> shapes{};
  constexpr std::array<char, 4> kZones = {'+', '-', 'Z', 'Z'};
  for (std::size_t row = 0; row < 4; ++row) {
    const bool zulu = kZones[row] == 'Z';
    for (std::size_t i = 0; i < 16; ++i) {
      // Before the zone: nothing, or '.' and digits.
      const std::size_t before_zone = zulu ? i : i - 5;  // wraps below 5
      shapes[row][i] = before_zone == 1 || before_zone > 10
                           ? kNoTail
                           : tail_shape(kZones[row], before_zone == 0 ? 0 : before_zone - 1);
    }
  }
  return shapes;
}();

// Reads a well-formed instant into `*out` and returns true; returns false,
// leaving `*out` alone, on any fault. Always inlined: a call of its own, or
// one more between `parse_rfc3339` and this, costs a measurable share of the
// whole reading.
[[gnu::always_inline]] inline bool read_instant_fast(std::string_view text, Rfc3339Instant* out) {
  const std::size_t size = text.size();
  // Accepted texts have 20 to 35 bytes.
  if (size - 20 > 15) [[unlikely]] {
    return false;
  }
  const char* const p = text.data();

  const std::uint64_t date = compare_word(load_le(p), kDateWord);
  const std::uint64_t day_time = compare_word(load_le(p + 8), kDayTimeWord);
  const std::uint64_t seconds = compare_word(load_le<4>(p + 15), kSecondsWord);
  std::uint64_t faults = word_faults(date, kDateWord) | word_faults(day_time, kDayTimeWord) |
                         word_faults(seconds, kSecondsWord);

  const TailShape& tail = kTailShapes[kZoneRow[static_cast<unsigned char>(p[size - 1])] +
                                      kSignRow[static_cast<unsigned char>(p[size - 6])]][size - 20];
  const std::uint64_t low = compare_word(load_le(p + size - 16), tail.low);
  const std::uint64_t high = compare_word(load_le(p + size - 8), tail.high);
  faults |= word_faults(low, tail.low) | word_faults(high, tail.high);

  const std::uint64_t date_pairs = digit_pairs(date);
  const std::uint64_t day_time_pairs = digit_pairs(day_time);
  const std::uint32_t century = byte_at(date_pairs, 0);
  const std::uint32_t year_of_century = byte_at(date_pairs, 2);
  const std::uint32_t month = byte_at(date_pairs, 5);  // [0, 19] when digits
  const std::uint32_t day = byte_at(day_time_pairs, 0);
  // The masks keep every index inside its table even for bytes that are not
  // digits; such texts are refused below whatever the tables say.
  const CenturyInfo& century_info = kCenturies[century & 127];
  const YearInfo& year_info = kYears[century_info.row][year_of_century & 127];
  const MonthInfo& month_info = kMonths[month & 31];
  const std::uint32_t month_length = month_info.length + (month_info.leap_length & year_info.leap);
  const std::uint32_t time_minutes = hour_minute_minutes(day_time_pairs);
  const std::uint64_t offset_pairs = digit_pairs(high & tail.offset_digits);
  const std::uint32_t offset_minutes = hour_minute_minutes(offset_pairs);
  // Bit 31 set: a field out of range. Byte 3 of both pair words holds hours,
  // and adding 104 there sets bit 31 from 24 hours on; nothing is added below
  // it, so nothing carries into it.
  constexpr std::uint32_t kHoursLimit = 104u << 24;
  const std::uint32_t ranges = year_info.refused | (day - 1) | (month_length - day) |
                               (static_cast<std::uint32_t>(day_time_pairs) + kHoursLimit) |
                               (static_cast<std::uint32_t>(offset_pairs) + kHoursLimit);
  if (((faults & kFaultBits) | (ranges & 0x80000000u)) != 0) [[unlikely]] {
    return false;
  }

  // Days from 1970-01-01, [-719162, 2932896].
  const std::int64_t days = std::int64_t{century_info.days} + year_info.days +
                            month_info.days_before +
                            (month_info.leap_days_before & year_info.leap) + day - 1;
  const std::int64_t minutes_of_day =
      std::int64_t{time_minutes} + tail.offset_sign * std::int64_t{offset_minutes};
  // Bytes 17 and 18, the seconds' digits, are bytes 2 and 3 of the compared
  // word, which already holds their values: no second reading of the text.
  const std::uint32_t second = byte_at(seconds, 2) * 10 + byte_at(seconds, 3);  // [0, 59]
  out->unix_seconds = days * 86400 + minutes_of_day * 60 + second;
  const std::uint64_t last_eight = (low >> tail.low_shift) | (high << tail.high_shift);
  const std::uint32_t first_of_nine = byte_at(low >> tail.ninth_shift, 0);
  out->nanos = scaled_eight_digit_number(last_eight, tail.scale) + first_of_nine * 100000000;
  return true;
}

Status parse_instant(std::string_view text, Rfc3339Instant* out) {
  if (out != nullptr && read_instant_fast(text, out)) [[likely]] {
    return Status::ok();
  }
  return parse_instant_stepwise(text, out);
}

// The value stored under exactly `key`, or empty when the key is absent.
std::string_view metadata_value(const Metadata& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) {
    return {};
  }
  return it->second;
}

// The first non-empty value among `keys`, in their order; a key present with
// an empty value is passed over like an absent one.
std::string_view first_metadata_value(const Metadata& metadata,
                                      std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = metadata.find(key);
    if (it != metadata.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return {};
}

bool is_lifecycle_word(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kLifecycleWords = {
      "active", "refuted", "revoked", "superseded", "audit_only", "invalidated", "retracted"};
  for (const std::string_view known : kLifecycleWords) {
    if (word == known) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status parse_rfc3339(const std::string& text, Rfc3339Instant* out) {
  if (out != nullptr && read_instant_fast(text, out)) [[likely]] {
    return Status::ok();
  }
  return parse_instant_stepwise(text, out);
}

bool valid_at(const TemporalValidity& validity, const Rfc3339Instant& instant) {
  if (validity.has_from && instant < validity.valid_from) {
    return false;
  }
  if (!validity.has_until) {
    return true;
  }
  return instant <= validity.valid_until;
}

Status parse_temporal_validity(const Metadata& metadata, TemporalValidity* out) {
  if (out == nullptr) {
    return Status::invalid_argument("temporal validity output pointer is null");
  }
  TemporalValidity window;
  const std::string_view from = metadata_value(metadata, "valid_from");
  if (!from.empty()) {
    Status status = parse_instant(from, &window.valid_from);
    if (!status.is_ok()) {
      return Status::invalid_argument("invalid valid_from: " + status.message);
    }
    window.has_from = true;
  }
  const std::string_view until = metadata_value(metadata, "valid_until");
  if (!until.empty()) {
    Status status = parse_instant(until, &window.valid_until);
    if (!status.is_ok()) {
      return Status::invalid_argument("invalid valid_until: " + status.message);
    }
    window.has_until = true;
  }
  if (window.has_from && window.has_until && window.valid_until < window.valid_from) {
    return Status::invalid_argument("valid_from is later than valid_until");
  }
  *out = window;
  return Status::ok();
}

EvidenceRef read_evidence_ref(const Metadata& metadata, bool* unknown_state) {
  EvidenceRef ref;
  ref.source_id = first_metadata_value(
      metadata, {"source_id", "source", "tessarin_source_id", "tessarin_source_uri", "evidence_ref",
                 "tessarin_evidence_id", "tessarin_evidence_uri"});
  ref.span = first_metadata_value(metadata, {"span", "tessarin_evidence_text"});
  ref.observed_at = metadata_value(metadata, "observed_at");
  ref.evidence_family_id =
      first_metadata_value(metadata, {"evidence_family_id", "tessarin_evidence_family_id"});
  ref.derivation_id = first_metadata_value(metadata, {"derivation_id", "derived_from"});
  ref.content_hash = first_metadata_value(
      metadata, {"evidence_content_hash", "tessarin_evidence_hash", "content_hash"});
  ref.evidence_state =
      first_metadata_value(metadata, {"evidence_state", "tessarin_evidence_state"});

  // Evidence with no lifecycle word is live. A word this library does not know
  // may mean anything, so it is treated as the most restrictive state rather
  // than letting possibly withdrawn evidence count.
  if (ref.evidence_state.empty()) {
    ref.evidence_state = "active";
  }
  const bool unknown = !is_lifecycle_word(ref.evidence_state);
  if (unknown) {
    ref.evidence_state = "invalidated";
  }
  if (unknown_state != nullptr) {
    *unknown_state = unknown;
  }
  return ref;
}

EdgeProvenanceAssessment assess_edge_provenance(const Edge& edge) {
  const Metadata& metadata = edge.metadata;
  EdgeProvenanceAssessment assessment;
  auto add_finding = [&](std::string code, std::string message) {
    assessment.findings.push_back(ProvenanceFinding{edge.id, std::move(code), std::move(message)});
  };

  bool unknown_state = false;
  EvidenceRef ref = read_evidence_ref(metadata, &unknown_state);
  if (unknown_state) {
    add_finding("INVALID_EVIDENCE_STATE",
                "unknown evidence lifecycle state; evidence was fail-closed as invalidated");
  }

  const bool observed_kind = edge.kind == EdgeKind::observed || edge.kind == EdgeKind::discovered;
  if (observed_kind && ref.source_id.empty()) {
    add_finding("MISSING_EVIDENCE", "observed/discovered edge has no source evidence");
  }

  if (!ref.observed_at.empty()) {
    Rfc3339Instant observed;
    Status status = parse_instant(ref.observed_at, &observed);
    if (!status.is_ok()) {
      add_finding("INVALID_OBSERVED_AT", std::move(status.message));
    }
  }

  if (edge.kind == EdgeKind::inferred && ref.derivation_id.empty()) {
    add_finding("INFERRED_WITHOUT_DERIVATION", "inferred edge has no derived_from reference");
  }

  if (edge.kind == EdgeKind::reinforced &&
      metadata_value(metadata, "promotion_status") == "discovered") {
    add_finding("REINFORCED_TRUTH_PROMOTION",
                "reinforcement cannot promote an edge to discovered truth");
  }

  if (edge.relation_class == RelationClass::compressed_shortcut && ref.derivation_id.empty()) {
    add_finding("COMPRESSED_WITHOUT_MECHANISM",
                "compressed shortcut has no mechanistic derivation reference");
  }

  TemporalValidity window;
  Status window_status = parse_temporal_validity(metadata, &window);
  if (!window_status.is_ok()) {
    add_finding("INVALID_TEMPORAL_METADATA", std::move(window_status.message));
  }

  if (!ref.source_id.empty()) {
    assessment.evidence.push_back(std::move(ref));
  }
  return assessment;
}

}  // namespace tessarin
