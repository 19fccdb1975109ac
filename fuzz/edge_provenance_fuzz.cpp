// Fuzz target: assess_edge_provenance on an edge built from arbitrary bytes.
//
// Input: the edge's kind as byte 0 minus '0' and its relation class as byte 1
// minus '0' (so "00" is an observed edge of class 0; every other byte gives a
// value outside the enumeration, which must be handled too), then metadata
// lines "key=value". A key of exactly one byte stands for one of the keys the
// library reads, so that the fuzzer reaches them without spelling them.
//
// Whatever the metadata, the assessment must hold at most one evidence
// reference with a known lifecycle word, report only documented codes in
// their fixed order, and agree with parse_rfc3339 and
// parse_temporal_validity on the timestamps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr std::array<std::string_view, 23> kKeys = {
    "source_id",
    "source",
    "tessarin_source_id",
    "tessarin_source_uri",
    "evidence_ref",
    "tessarin_evidence_id",
    "tessarin_evidence_uri",
    "span",
    "tessarin_evidence_text",
    "valid_from",
    "valid_until",
    "observed_at",
    "evidence_family_id",
    "tessarin_evidence_family_id",
    "derivation_id",
    "derived_from",
    "evidence_content_hash",
    "tessarin_evidence_hash",
    "content_hash",
    "evidence_state",
    "tessarin_evidence_state",
    "promotion_status",
    "relation_id",
};

// In the order the checks run.
constexpr std::array<std::string_view, 7> kCodes = {
    "INVALID_EVIDENCE_STATE",      "MISSING_EVIDENCE",           "INVALID_OBSERVED_AT",
    "INFERRED_WITHOUT_DERIVATION", "REINFORCED_TRUTH_PROMOTION", "COMPRESSED_WITHOUT_MECHANISM",
    "INVALID_TEMPORAL_METADATA",
};

constexpr std::array<std::string_view, 6> kLifecycleWords = {
    "active", "refuted", "revoked", "superseded", "audit_only", "invalidated",
};

template <std::size_t N>
std::size_t position_of(const std::array<std::string_view, N>& list, const std::string& value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (list[i] == value) {
      return i;
    }
  }
  return N;
}

std::string value_of(const tessarin::Metadata& metadata, const std::string& key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : found->second;
}

tessarin::Metadata metadata_from(std::string_view text) {
  tessarin::Metadata metadata;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    std::string key(line.substr(0, equals));
    const std::string value(equals == std::string_view::npos ? std::string_view{}
                                                             : line.substr(equals + 1));
    if (key.size() == 1) {
      key = kKeys[static_cast<unsigned char>(key[0]) % kKeys.size()];
    }
    metadata[key] = value;  // a later line overwrites an earlier one
  }
  return metadata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  tessarin::Edge edge;
  edge.id = 7;
  // The enumerations have a fixed underlying type, so every byte is a value.
  edge.kind = static_cast<tessarin::EdgeKind>(static_cast<std::uint8_t>(data[0] - '0'));
  edge.relation_class =
      static_cast<tessarin::RelationClass>(static_cast<std::uint8_t>(data[1] - '0'));
  edge.metadata =
      metadata_from(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  const tessarin::EdgeProvenanceAssessment assessment = tessarin::assess_edge_provenance(edge);

  require(assessment.evidence.size() <= 1, "at most one evidence reference");
  for (const tessarin::EvidenceRef& evidence : assessment.evidence) {
    require(!evidence.source_id.empty(), "a reference names its source");
    require(position_of(kLifecycleWords, evidence.evidence_state) < kLifecycleWords.size(),
            "a reference carries a known lifecycle word");
  }

  std::array<bool, kCodes.size()> found{};
  std::size_t previous = 0;
  for (const tessarin::ProvenanceFinding& finding : assessment.findings) {
    const std::size_t code = position_of(kCodes, finding.code);
    require(code < kCodes.size(), "findings carry documented codes");
    require(!found[code] && code >= previous, "findings come once each, in check order");
    require(finding.edge_id == edge.id, "findings carry the edge's id");
    require(!finding.message.empty(), "findings carry a message");
    found[code] = true;
    previous = code;
  }
  const auto message_of = [&](std::string_view code) {
    for (const tessarin::ProvenanceFinding& finding : assessment.findings) {
      if (finding.code == code) {
        return finding.message;
      }
    }
    return std::string();
  };

  const bool observed_kind =
      edge.kind == tessarin::EdgeKind::observed || edge.kind == tessarin::EdgeKind::discovered;
  require(found[1] == (observed_kind && assessment.evidence.empty()),
          "MISSING_EVIDENCE exactly for an unsourced observed or discovered edge");
  if (found[0] && !assessment.evidence.empty()) {
    require(assessment.evidence.front().evidence_state == "invalidated",
            "an unknown lifecycle word fails closed");
  }

  const std::string observed_at = value_of(edge.metadata, "observed_at");
  tessarin::Rfc3339Instant instant;
  const tessarin::Status observed_status = tessarin::parse_rfc3339(observed_at, &instant);
  if (found[2]) {
    require(!observed_status.is_ok() && message_of(kCodes[2]) == observed_status.message,
            "INVALID_OBSERVED_AT carries the parser's message");
  } else if (!observed_at.empty()) {
    require(observed_status.is_ok(), "a bad observed_at is reported");
  }

  require(!found[3] || edge.kind == tessarin::EdgeKind::inferred,
          "INFERRED_WITHOUT_DERIVATION only on inferred edges");
  require(found[4] == (edge.kind == tessarin::EdgeKind::reinforced &&
                       value_of(edge.metadata, "promotion_status") == "discovered"),
          "REINFORCED_TRUTH_PROMOTION exactly for a reinforced edge promoted to discovered");
  require(!found[5] || edge.relation_class == tessarin::RelationClass::compressed_shortcut,
          "COMPRESSED_WITHOUT_MECHANISM only on compressed shortcuts");

  tessarin::TemporalValidity window;
  const tessarin::Status window_status = tessarin::parse_temporal_validity(edge.metadata, &window);
  require(found[6] == !window_status.is_ok(), "INVALID_TEMPORAL_METADATA exactly for a bad window");
  if (found[6]) {
    require(message_of(kCodes[6]) == window_status.message,
            "INVALID_TEMPORAL_METADATA carries the window's message");
  }
  return 0;
}
