#include "tessarin/audit_card.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/fnv1a.h"

namespace tessarin {
namespace {

// Ascending sort (numbers numerically, strings byte-wise) followed by removal
// of duplicates. std::string's operator< compares as unsigned bytes, which is
// the byte-wise order the card publishes.
template <typename T>
void sort_unique(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Converts a double to the word that enters the fingerprint: the value times
// 1,000,000,000, truncated toward zero. In-range negatives keep their
// two's-complement bits and values from 2^63 up to 2^64 convert as unsigned.
// A plain cast is undefined for NaN, infinities and values beyond the target
// range, and an invalid energy (+infinity) or a NaN score can reach this
// point, so those saturate deterministically instead: NaN gives 0, anything at
// or above 2^64 gives 2^64 - 1, anything below -2^63 gives the bits of -2^63.
std::uint64_t scaled_word(double value) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  constexpr double kTwoPow64 = 18446744073709551616.0;
  const double scaled = value * 1e9;
  if (std::isnan(scaled)) {
    return 0;
  }
  if (scaled >= kTwoPow64) {
    return ~std::uint64_t{0};
  }
  if (scaled >= kTwoPow63) {
    return static_cast<std::uint64_t>(scaled);  // [2^63, 2^64)
  }
  if (scaled < -kTwoPow63) {
    return std::uint64_t{1} << 63;
  }
  // [-2^63, 2^63): exact for int64_t; the unsigned cast keeps the bits.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled));
}

// FNV-1a over the fingerprint's byte stream. Words go in little-endian order
// whatever the host's byte order; strings end with 0xFF, a byte that never
// occurs in UTF-8 text, so adjacent strings cannot run into each other.
class Fingerprint {
 public:
  void word(std::uint64_t value) { hash_.word(value); }
  void scaled(double value) { word(scaled_word(value)); }
  void text(std::string_view value) {
    hash_.bytes(value);
    hash_.byte(0xFF);
  }
  template <typename T>
  void words(const std::vector<T>& values) {
    for (const T value : values) {
      word(value);
    }
  }
  void texts(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
      text(value);
    }
  }
  std::uint64_t value() const { return hash_.value(); }

 private:
  Fnv1a hash_{kAuditCardFingerprintSeed};
};

std::uint64_t flag(bool value) {
  return value ? 1 : 0;
}

std::uint64_t fingerprint_of(const CompactAuditCard& card) {
  Fingerprint h;
  h.word(card.format_version);
  h.word(card.snapshot);
  h.word(card.bundle_hash);
  h.word(card.operative_node);
  h.word(static_cast<std::uint8_t>(card.status));
  h.scaled(card.confidence);
  h.scaled(card.lyapunov_energy);
  h.word(card.semantic_verification);
  h.words(card.evidence_edges);
  for (const bool f :
       {card.conjecta_enabled, card.dwm_enabled, card.dwm_reexpansion, card.evidence_projected,
        card.route_checker_executed, card.hypotheses_competed, card.stability_assessed,
        card.auto_repair_planned, card.dwm_executed, card.recovery_executed, card.terminal_emitted,
        card.model_world_recorded}) {
    h.word(flag(f));
  }
  h.text(card.reason_code);
  h.words(card.path_ids);
  h.word(card.audit_count);
  h.texts(card.audit_labels);
  h.texts(card.evidence_families);
  h.texts(card.audit_tags);
  h.texts(card.audit_notes);
  for (const NativeEpistemicEvent& event : card.events) {
    h.word(event.sequence);
    h.word(event.round);
    h.word(static_cast<std::uint8_t>(event.source));
    h.word(static_cast<std::uint8_t>(event.type));
    h.word(event.previous_node);
    h.word(event.node);
    h.words(event.hypothesis_nodes);
    h.words(event.focus_nodes);
    h.words(event.evidence_edges);
    h.texts(event.evidence_families);
    h.text(event.state);
    h.text(event.detail);
  }
  h.texts(card.notes);
  return h.value();
}

// The final bundle's first fiber that targets the operative node, or null.
const TargetFiber* operative_fiber(const ConjectaPipelineResult& result) {
  for (const TargetFiber& fiber : result.bundle.fibers) {
    if (fiber.target_node == result.operative_node) {
      return &fiber;
    }
  }
  return nullptr;
}

}  // namespace

CompactAuditCard build_compact_audit_card(const ConjectaPipelineResult& result) {
  CompactAuditCard card;
  card.snapshot = result.receipt.snapshot;
  card.bundle_hash = result.bundle.bundle_hash;
  card.operative_node = result.operative_node;
  card.status = result.status;
  card.confidence = result.confidence;
  card.lyapunov_energy = result.assessment.lyapunov_energy;
  card.semantic_verification = result.admissibility.semantic_verification;
  card.evidence_edges = result.evidence_edges;
  sort_unique(&card.evidence_edges);

  const ReasoningReceipt& receipt = result.receipt;
  card.conjecta_enabled = receipt.conjecta_enabled;
  card.dwm_enabled = receipt.dwm_enabled;
  card.dwm_reexpansion = receipt.dwm_reexpansion;
  card.evidence_projected = receipt.evidence_projected;
  card.route_checker_executed = receipt.route_checker_executed;
  card.hypotheses_competed = receipt.hypotheses_competed;
  card.stability_assessed = receipt.stability_assessed;
  card.auto_repair_planned = receipt.auto_repair_planned;
  card.dwm_executed = receipt.dwm_executed;
  card.recovery_executed = receipt.recovery_executed;
  card.terminal_emitted = receipt.terminal_emitted;
  card.model_world_recorded = receipt.model_world_recorded;
  card.reason_code = receipt.reason_code;

  // Events keep their order and sequence numbers; only their lists are
  // normalised, so that equal logs give equal cards however they were built.
  card.events = receipt.events;
  for (NativeEpistemicEvent& event : card.events) {
    sort_unique(&event.hypothesis_nodes);
    sort_unique(&event.focus_nodes);
    sort_unique(&event.evidence_edges);
    sort_unique(&event.evidence_families);
  }
  card.notes = result.notes;
  sort_unique(&card.notes);

  if (const TargetFiber* fiber = operative_fiber(result); fiber != nullptr) {
    card.fiber_node = fiber->target_node;
    card.audit_count = fiber->audit_count;
    card.material_contradiction = fiber->material_contradiction;
    card.audit_score = fiber->audit_score;
    // Only references into the operative fiber describe the operative
    // answer's evidence; anything else (another fiber, a stale index) is not
    // part of what the card certifies.
    for (const PathReference& ref : result.answer.selected_paths) {
      if (ref.target_node != fiber->target_node || ref.path_index >= fiber->paths.size()) {
        continue;
      }
      const FiberPath& path = fiber->paths[static_cast<std::size_t>(ref.path_index)];
      card.path_ids.push_back(path.path_id);
      card.audit_labels.insert(card.audit_labels.end(), path.audit_labels.begin(),
                               path.audit_labels.end());
      card.evidence_families.insert(card.evidence_families.end(), path.evidence_families.begin(),
                                    path.evidence_families.end());
      card.audit_tags.insert(card.audit_tags.end(), path.audit_tags.begin(), path.audit_tags.end());
      if (!path.audit_note.empty()) {
        card.audit_notes.push_back(path.audit_note);
      }
    }
    sort_unique(&card.path_ids);
    sort_unique(&card.audit_labels);
    sort_unique(&card.evidence_families);
    sort_unique(&card.audit_tags);
    sort_unique(&card.audit_notes);
  }

  // Last, so that it covers the normalised content.
  card.fingerprint = fingerprint_of(card);
  return card;
}

}  // namespace tessarin
