// The reference host's own offer, beyond the server classes the library calls.
//
// `tessarin::host` defines the six server classes of collaborators.h over an
// in-memory graph store. This header adds what a program needs to ask a
// governed question of that host: a calibrated starting profile of runtime
// options, the instant at which evidence windows are judged, the embedding of
// a question in the store's word space, and the route checker that verifies
// the provenance of candidate paths. The rules the host's engines follow are
// written down in docs/host.md.
//
// Everything here is a pure function or a stateless object; all of it may be
// used from any number of threads.

#ifndef TESSARIN_HOST_H_
#define TESSARIN_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/epistemic.h"
#include "tessarin/reasoning.h"
#include "tessarin/status.h"

namespace tessarin {

// A complete, calibrated set of runtime options for governed questions over
// the reference host: governed mode with dialectic opposition, three recovery
// rounds, expansion bounds that suit entity graphs, every weight and threshold,
// and the provenance route checker. Query mode `standard`; change
// `dialectic.mode` for the others. The comments in its definition say why
// each threshold has its value.
[[nodiscard]] RuntimeOptions reference_runtime_options();

// Sets the instant at which the host's engines judge validity windows. The
// instant travels in `passthrough_label`, which the library hands to the
// engines untouched; without one the engines judge at the current time.
// Returns the parser's error for a text that is not an RFC 3339 instant and
// then leaves `*options` untouched.
[[nodiscard]] Status set_evidence_instant(const std::string& instant, DialecticOptions* options);

// The current time, at which the host's engines judge validity windows when
// no instant was set.
[[nodiscard]] Rfc3339Instant current_instant();

// The instant that `set_evidence_instant` stored in `options`, if any; writes
// `*out` only when there is one.
[[nodiscard]] bool evidence_instant(const DialecticOptions& options, Rfc3339Instant* out);

// The embedding of a natural-language question: the text vector of its words
// (the same hashed bag of words that entity nodes carry) after dropping
// question and function words such as "who", "what", "the" and "of", which
// name no entity and no relation.
[[nodiscard]] std::vector<float> question_vector(const std::string& question,
                                                 std::uint32_t dimension);

// Verifies candidate paths by their provenance: a path whose every edge names
// a source, carries no provenance finding and is active is verified (1); a
// path with a refuted edge is contradicted (2); any other path gets no
// verdict (0). Scores are never capped and nothing is quarantined.
class ProvenanceRouteChecker final : public RouteChecker {
 public:
  [[nodiscard]] RouteCheckResult verify(const PathCandidate& candidate,
                                        const RouteCheckContext& context) const override;
};

}  // namespace tessarin

#endif  // TESSARIN_HOST_H_
