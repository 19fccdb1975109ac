// Evidence provenance and temporal validity: exact instants, validity windows
// and the findings that tie an edge's kind to the evidence it must carry.
//
// `parse_rfc3339` reads a strict RFC 3339 profile into seconds since the Unix
// epoch plus nanoseconds, without consulting the process locale or time zone.
// `parse_temporal_validity` reads an edge's "valid_from"/"valid_until" window,
// `valid_at` tells whether an instant lies inside one, and
// `assess_edge_provenance` extracts an edge's evidence reference and reports
// every provenance rule the edge breaks.
//
// Every function here is pure apart from writing through its output pointer;
// concurrent calls are safe as long as they write to different outputs.

#ifndef TESSARIN_EPISTEMIC_H_
#define TESSARIN_EPISTEMIC_H_

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/graph.h"
#include "tessarin/status.h"

namespace tessarin {

// One instant. Instants order by `unix_seconds`, then by `nanos`.
// Parsed instants range from 0001-01-01T00:00:00+23:59 to
// 9999-12-31T23:59:59.999999999-23:59, well inside 64 bits.
struct Rfc3339Instant {
  std::int64_t unix_seconds = 0;  // since 1970-01-01T00:00:00Z, UTC offset applied;
                                  // negative before 1970
  std::uint32_t nanos = 0;        // [0, 999999999]

  friend bool operator==(const Rfc3339Instant&, const Rfc3339Instant&) = default;
  friend std::strong_ordering operator<=>(const Rfc3339Instant&, const Rfc3339Instant&) = default;
};

// A validity window, closed at both ends. An absent end is stored as {0, 0}
// with its flag false; a default window is unbounded on both sides.
struct TemporalValidity {
  Rfc3339Instant valid_from;  // meaningful only when has_from
  bool has_from = false;
  Rfc3339Instant valid_until;  // meaningful only when has_until
  bool has_until = false;

  friend bool operator==(const TemporalValidity&, const TemporalValidity&) = default;
};

// Parses `text` as 'YYYY-MM-DDThh:mm:ss', an optional fraction of one to nine
// digits, then 'Z' or '+hh:mm'/'-hh:mm', with nothing before or after. 'T' and
// 'Z' may be lower-case; '-00:00' means UTC. Years run from 0001 to 9999 in the
// proleptic Gregorian calendar; hour 24 and leap seconds are refused.
//
// On success writes the instant to `*out`. On failure returns
// invalid_argument with the first fault met, checked in this order:
//   "RFC3339 output pointer is null"
//   "timestamp is not RFC3339"                  (length < 20 or a separator at
//                                                4, 7, 10, 13 or 16 is wrong)
//   "timestamp contains an invalid date or time"
//   "timestamp has an empty fractional second"  ('.' without a digit)
//   "timestamp precision exceeds nanoseconds"   (a tenth fraction digit)
//   "timestamp has trailing characters"         (bytes after 'Z')
//   "timestamp must include Z or a UTC offset"
//   "timestamp contains an invalid UTC offset"  (offset digits missing or
//                                                beyond 23:59)
// and leaves `*out` untouched.
[[nodiscard]] Status parse_rfc3339(const std::string& text, Rfc3339Instant* out);

// True when `instant` lies inside `validity`; both ends are inclusive to the
// nanosecond and an absent end is open.
[[nodiscard]] bool valid_at(const TemporalValidity& validity, const Rfc3339Instant& instant);

// Reads the window from the exact keys "valid_from" and "valid_until" of
// `metadata`; an absent key and an empty value both mean an open end.
//
// On success writes the window to `*out`. On failure returns invalid_argument
// with "temporal validity output pointer is null", "invalid valid_from: " or
// "invalid valid_until: " followed by the parser's message (the start is
// parsed first, so a bad start hides a bad end), or "valid_from is later than
// valid_until" (equal ends are accepted), and leaves `*out` untouched.
[[nodiscard]] Status parse_temporal_validity(const Metadata& metadata, TemporalValidity* out);

// One provenance rule that an edge breaks.
struct ProvenanceFinding {
  EdgeId edge_id = 0;   // id of the assessed edge
  std::string code;     // machine code, e.g. "MISSING_EVIDENCE"
  std::string message;  // human-readable text

  friend bool operator==(const ProvenanceFinding&, const ProvenanceFinding&) = default;
};

struct EdgeProvenanceAssessment {
  std::vector<EvidenceRef> evidence;  // at most one entry; empty when the edge names no source
  std::vector<ProvenanceFinding> findings;  // in the order the rules are checked
};

// The evidence reference that `metadata` names: each field is the first
// non-empty value of its alternative keys ("source_id", "source", ...;
// "span" or "tessarin_evidence_text"; ...), so that every reader of an edge
// agrees on them. The lifecycle word is "active" when none is written and
// "invalidated" when it is not one of the words below (a word nobody knows
// may mean withdrawn evidence, so it fails closed); `*unknown_state`, when
// given, says whether that happened. The source may be empty.
[[nodiscard]] EvidenceRef read_evidence_ref(const Metadata& metadata,
                                            bool* unknown_state = nullptr);

// Builds the evidence reference of `edge` with `read_evidence_ref` and checks, in this order, with
// at most one finding per code:
//   "INVALID_EVIDENCE_STATE"        the lifecycle word (default "active") is not
//                                   one of "active", "refuted", "revoked",
//                                   "superseded", "audit_only", "invalidated",
//                                   "retracted";
//                                   the reference then carries "invalidated"
//   "MISSING_EVIDENCE"              observed/discovered edge without a source
//   "INVALID_OBSERVED_AT"           "observed_at" fails `parse_rfc3339`
//                                   (message: the parser's)
//   "INFERRED_WITHOUT_DERIVATION"   inferred edge without a derivation
//   "REINFORCED_TRUTH_PROMOTION"    reinforced edge whose "promotion_status" is
//                                   exactly "discovered"
//   "COMPRESSED_WITHOUT_MECHANISM"  compressed shortcut without a derivation
//   "INVALID_TEMPORAL_METADATA"     `parse_temporal_validity` fails
//                                   (message: its message)
// Never fails and never changes the edge.
[[nodiscard]] EdgeProvenanceAssessment assess_edge_provenance(const Edge& edge);

}  // namespace tessarin

#endif  // TESSARIN_EPISTEMIC_H_
