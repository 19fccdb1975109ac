// Compact audit card: a small, sorted and fingerprinted summary of one
// governed reasoning result.
//
// The card keeps the terminal verdict, the evidence selected for the
// operative answer, the execution flags, the full event log and the notes,
// with every list sorted ascending and free of duplicates, and a 64-bit
// fingerprint over that content. Two results that agree in these contents give
// equal cards and equal fingerprints, so a card can be stored, compared and
// cited in place of the full result.
//
// Building a card only reads the result it is given and keeps no state:
// concurrent calls are safe as long as nobody writes the result meanwhile.

#ifndef TESSARIN_AUDIT_CARD_H_
#define TESSARIN_AUDIT_CARD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/graph.h"
#include "tessarin/reasoning.h"

namespace tessarin {

// Starting value of the fingerprint's FNV-1a hash (deliberately not the FNV
// offset basis). Fingerprints are comparable only between builds that share
// it, so it never changes.
inline constexpr std::uint64_t kAuditCardFingerprintSeed = 0x7e55a21c0a0d17c3ULL;

struct CompactAuditCard {
  std::uint32_t format_version = 3;  // always 3
  std::uint64_t snapshot = 0;        // snapshot the result was read at
  std::uint64_t bundle_hash = 0;     // of the final bundle
  // FNV-1a over the hashed fields (everything except `fiber_node`,
  // `material_contradiction` and `audit_score`); doubles enter as their value
  // times 1e9 truncated toward zero.
  std::uint64_t fingerprint = 0;
  NodeId operative_node = 0;
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  double confidence = 0.0;
  double lyapunov_energy = 0.0;            // of the final assessment
  std::uint8_t semantic_verification = 0;  // 0 unverified, 1 verified, 2 contradicted
  std::vector<EdgeId> evidence_edges;      // sorted, unique

  // Execution flags, copied from the receipt. The twelve are hashed in this
  // order.
  bool conjecta_enabled = true;
  bool dwm_enabled = true;
  bool dwm_reexpansion = false;
  bool evidence_projected = false;
  bool route_checker_executed = false;
  bool hypotheses_competed = false;
  bool stability_assessed = false;
  bool auto_repair_planned = false;
  bool dwm_executed = false;
  bool recovery_executed = false;
  bool terminal_emitted = false;
  bool model_world_recorded = false;

  std::string reason_code;  // machine code of the terminal status

  // The operative fiber (the final bundle's first fiber whose target is the
  // operative node) and the answer's selected paths within it. Without such a
  // fiber every field below keeps its default.
  NodeId fiber_node = 0;                       // not hashed
  std::vector<std::uint64_t> path_ids;         // sorted, unique
  std::vector<std::string> audit_labels;       // sorted, unique
  std::vector<std::string> evidence_families;  // sorted, unique
  std::vector<std::string> audit_tags;         // sorted, unique
  std::vector<std::string> audit_notes;        // non-empty notes, sorted, unique
  std::uint64_t audit_count = 0;
  double material_contradiction = 0.0;  // not hashed
  double audit_score = 0.0;             // not hashed

  // The receipt's event log in its order; each event's id and family lists
  // sorted and unique, every other field as recorded.
  std::vector<NativeEpistemicEvent> events;
  std::vector<std::string> notes;  // sorted, unique
};

// Condenses `result` into its audit card, fingerprint included. Reads nothing
// but `result`; never fails. Selected path references that name another fiber
// or an index beyond the operative fiber's paths are ignored. Non-finite and
// out-of-range doubles enter the fingerprint deterministically: NaN as 0,
// scaled values at or above 2^64 (and +infinity) as 2^64 - 1, scaled values
// below -2^63 (and -infinity) as the two's-complement bits of -2^63.
[[nodiscard]] CompactAuditCard build_compact_audit_card(const ConjectaPipelineResult& result);

}  // namespace tessarin

#endif  // TESSARIN_AUDIT_CARD_H_
