// What the host's engines tell each other about a candidate path.
//
// The library hands the expander's BundleSet to the builder and the builder's
// FiberBundle to the controller, and carries the fields it does not read. The
// host's engines use those carried fields for what a later engine needs:
//
//   PathCandidate (written by the walker, read by the builder and the checker)
//     nodes, in the direction the edges point; evidence, one EvidenceRef per
//     edge; segments, one per edge (relation id, {source, target}, {edge id},
//     the edge's flags); annotations, keyed below; relevance, consistency and
//     confidence as the walker scored them.
//   BundleTarget: carried_0 the query mode, carried_1 the evidence instant's
//     seconds, carried_2 the node the walk started from.
//   FiberPath (written by the builder, read by the controller and by programs)
//     the answer text, the path written out, the start node's text, the
//     stance word and the route checker's verdict, through the accessors of
//     tessarin/host/fiber_path.h; audit_labels, why the path is neither
//     support nor opposition.
//
// Internal to the host: nothing outside host/ includes this header.

#ifndef TESSARIN_HOST_EVIDENCE_H_
#define TESSARIN_HOST_EVIDENCE_H_

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/reasoning.h"

namespace tessarin::host_internal {

// Annotation keys of a candidate path.
inline constexpr std::string_view kStance = "stance";              // text "support" or "opposition"
inline constexpr std::string_view kCompleteness = "completeness";  // value: double bits
inline constexpr std::string_view kTemporal = "temporal";          // value: double bits
inline constexpr std::string_view kProvenance = "provenance";      // value: double bits
inline constexpr std::string_view kExcluded = "excluded";  // text: one reason word; one per reason
inline constexpr std::string_view kTarget = "target";      // text: the answer node's text
inline constexpr std::string_view kRendered = "path";      // text: the path written out
inline constexpr std::string_view kSeed = "seed";          // text: the start node's text

inline constexpr std::string_view kSupport = "support";
inline constexpr std::string_view kOpposition = "opposition";

// Reasons why a path is neither support nor opposition.
inline constexpr std::string_view kSuperseded = "superseded";
inline constexpr std::string_view kOutsideWindow = "outside_window";
inline constexpr std::string_view kInvalidWindow = "invalid_window";
inline constexpr std::string_view kInactive = "inactive_evidence";  // revoked, superseded, ...
inline constexpr std::string_view kRetracted = "retracted";         // withdrawn from the store
inline constexpr std::string_view kAmbiguousSeed = "ambiguous_name";
inline constexpr std::string_view kOffQuestion = "off_question";  // covers no asked word
inline constexpr std::string_view kWrongDirection =
    "wrong_direction";  // the asked relation, reversed

// Bits of CandidateSegment::carried_value, one segment per edge.
inline constexpr std::uint64_t kHopReversed = 1;       // walked against the edge's direction
inline constexpr std::uint64_t kHopSourced = 2;        // the edge names a source
inline constexpr std::uint64_t kHopFindings = 4;       // provenance findings on the edge
inline constexpr std::uint64_t kHopWindowHolds = 8;    // its window holds at the instant
inline constexpr std::uint64_t kHopRefuted = 16;       // lifecycle word "refuted"
inline constexpr std::uint64_t kHopActive = 32;        // lifecycle word "active"
inline constexpr std::uint64_t kHopCorroborated = 64;  // another family states the same

inline std::uint64_t double_bits(double value) {
  return std::bit_cast<std::uint64_t>(value);
}
inline double bits_double(std::uint64_t bits) {
  return std::bit_cast<double>(bits);
}

// The first annotation under `key`, or null.
inline const CandidateAnnotation* find_annotation(const PathCandidate& candidate,
                                                  std::string_view key) {
  for (const CandidateAnnotation& annotation : candidate.annotations) {
    if (annotation.carried_key == key) {
      return &annotation;
    }
  }
  return nullptr;
}

inline double annotation_value(const PathCandidate& candidate, std::string_view key,
                               double fallback) {
  const CandidateAnnotation* annotation = find_annotation(candidate, key);
  return annotation == nullptr ? fallback : bits_double(annotation->carried_value);
}

inline std::string annotation_text(const PathCandidate& candidate, std::string_view key) {
  const CandidateAnnotation* annotation = find_annotation(candidate, key);
  return annotation == nullptr ? std::string() : annotation->carried_text;
}

inline bool is_opposition(const PathCandidate& candidate) {
  return annotation_text(candidate, kStance) == kOpposition;
}

// The evidence family of one edge's evidence: its family identifier, else its
// source; empty when it has neither.
inline const std::string& evidence_family(const EvidenceRef& evidence) {
  return evidence.evidence_family_id.empty() ? evidence.source_id : evidence.evidence_family_id;
}

// A question's reading as the walker follows it (set by
// `set_question_reading`, carried in `passthrough_label` beside the evidence
// instant, one "key=value" line each).
struct WalkReading {
  std::string relation;       // canonical relation name
  bool asks_subject = false;  // the asked end
  bool symmetric = false;     // either end answers
  bool many_valued = false;   // co-valued answers are no rivals
  bool ambiguous = false;     // the seeds are homonyms: no path may decide
  std::vector<NodeId> seeds;  // the named entity's nodes; empty: nothing to walk
  NodeId only = 0;            // when not 0: the one answer a yes/no question asks about
};

// The reading carried by `options`, if one was set.
[[nodiscard]] bool walk_reading(const DialecticOptions& options, WalkReading* out);

// Bits of BundleTarget::carried_3, which the builder copies into
// TargetFiber::carried_u64 for the controller.
inline constexpr std::uint64_t kTargetManyValued = 1;  // the asked relation takes many values
inline constexpr std::uint64_t kTargetUnchecked = 2;   // the budget cut its checks short
inline constexpr std::uint64_t kTargetRead = 4;        // walked from a question's reading

// The shared walker behind both expanders: seeds, bounded walk, candidate
// paths with their evidence and scores (rules in docs/host.md).
[[nodiscard]] BundleSet walk_evidence(const TessarinDB& db, const std::vector<float>& query,
                                      std::uint64_t k, const DialecticOptions& options,
                                      std::uint64_t snapshot);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_EVIDENCE_H_
