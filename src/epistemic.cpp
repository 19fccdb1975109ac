#include "tessarin/epistemic.h"

#include <array>
#include <cstddef>
#include <cstdint>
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

Status parse_instant(std::string_view text, Rfc3339Instant* out) {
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
  static constexpr std::array<std::string_view, 6> kLifecycleWords = {
      "active", "refuted", "revoked", "superseded", "audit_only", "invalidated"};
  for (const std::string_view known : kLifecycleWords) {
    if (word == known) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status parse_rfc3339(const std::string& text, Rfc3339Instant* out) {
  return parse_instant(text, out);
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

EdgeProvenanceAssessment assess_edge_provenance(const Edge& edge) {
  const Metadata& metadata = edge.metadata;
  EdgeProvenanceAssessment assessment;
  auto add_finding = [&](std::string code, std::string message) {
    assessment.findings.push_back(ProvenanceFinding{edge.id, std::move(code), std::move(message)});
  };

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
  if (!is_lifecycle_word(ref.evidence_state)) {
    add_finding("INVALID_EVIDENCE_STATE",
                "unknown evidence lifecycle state; evidence was fail-closed as invalidated");
    ref.evidence_state = "invalidated";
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
