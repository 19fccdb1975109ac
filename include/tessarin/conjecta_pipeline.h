// Governed reasoning: the pipeline that answers one query under the
// governance of evidence.
//
// `CompleteConjectaPipeline::reason` expands the query into evidence paths,
// lets an optional route checker verify them, bundles them into fibers, has
// the stability critic, the planners and the server's controller judge them,
// runs bounded recovery rounds where the evidence allows, and projects a
// governed status with a reason code, an event log and a full receipt. With
// `enable_conjecta` false it runs the evidence-only mode instead: one
// expansion, one bundle and a fixed `abstain` projection.
//
// The pipeline is immutable after construction and `reason` is const and
// re-entrant: concurrent calls on one pipeline are as safe as the store, the
// route checker and the model world they share.

#ifndef TESSARIN_CONJECTA_PIPELINE_H_
#define TESSARIN_CONJECTA_PIPELINE_H_

#include <cstdint>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/reasoning.h"

namespace tessarin {

// Names of the enumerations of the event log and the governed status. Each
// returns a static string; out-of-range values give the name of the fallback
// ("abstain", "decision" and "tessarin_core" respectively). They are defined
// here so that reading a result never needs the server's classes linked.
constexpr const char* governed_status_name(GovernedEpistemicStatus status) {
  switch (status) {
    case GovernedEpistemicStatus::resolved:
      return "resolved";
    case GovernedEpistemicStatus::provisionally_resolved:
      return "provisionally_resolved";
    case GovernedEpistemicStatus::contested:
      return "contested";
    case GovernedEpistemicStatus::evidence_required:
      return "evidence_required";
    case GovernedEpistemicStatus::open:
      return "open";
    case GovernedEpistemicStatus::abstain:
      return "abstain";
    case GovernedEpistemicStatus::speculative:
      return "speculative";
  }
  return "abstain";
}

constexpr const char* epistemic_event_type_name(EpistemicEventType type) {
  switch (type) {
    case EpistemicEventType::hypothesis_set:
      return "hypothesis_set";
    case EpistemicEventType::decision:
      return "decision";
    case EpistemicEventType::challenge:
      return "challenge";
    case EpistemicEventType::corroboration_search:
      return "corroboration_search";
    case EpistemicEventType::reopen:
      return "reopen";
    case EpistemicEventType::revision:
      return "revision";
    case EpistemicEventType::decommitment:
      return "decommitment";
    case EpistemicEventType::recommitment:
      return "recommitment";
    case EpistemicEventType::resolution:
      return "resolution";
    case EpistemicEventType::terminal:
      return "terminal";
  }
  return "decision";
}

constexpr const char* epistemic_event_source_name(EpistemicEventSource source) {
  switch (source) {
    case EpistemicEventSource::tessarin_core:
      return "tessarin_core";
    case EpistemicEventSource::conjecta:
      return "conjecta";
    case EpistemicEventSource::dwm:
      return "dwm";
  }
  return "tessarin_core";
}

class CompleteConjectaPipeline {
 public:
  // Borrows the store and the world model (which may be null) for the
  // pipeline's lifetime; neither is owned.
  CompleteConjectaPipeline(const TessarinDB& db, ModelWorld* world) : db_(&db), world_(world) {}

  // Answers `query` with result budget `k` at `snapshot`; `kCurrentSnapshot`
  // asks the store for its current snapshot. `options` is never modified.
  //
  // Throws std::invalid_argument when `enable_dwm` is set without
  // `enable_conjecta`, before touching the store. Any exception of a
  // collaborator, the route checker or the critic passes out unchanged and no
  // partial result is returned.
  [[nodiscard]] ConjectaPipelineResult reason(const std::vector<float>& query, std::uint64_t k,
                                              const RuntimeOptions& options,
                                              std::uint64_t snapshot) const;

 private:
  const TessarinDB* db_;
  ModelWorld* world_;
};

}  // namespace tessarin

#endif  // TESSARIN_CONJECTA_PIPELINE_H_
