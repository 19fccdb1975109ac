// The command's other reports as JSON: the provenance and window check of a
// store, and the competing hypotheses for a question. The objects are
// documented in docs/cli.md.

#ifndef TESSARIN_TOOLS_REPORT_H_
#define TESSARIN_TOOLS_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tessarin/collaborators.h"
#include "tessarin/reasoning.h"
#include "tessarin/status.h"

namespace tessarin::tools {

struct CheckRequest {
  std::string as_of;             // as `read_instant` reads it; empty: the current time
  std::size_t max_examples = 3;  // examples kept per code
};

// Assesses the provenance (findings by code) and the validity window (at
// the instant) of every edge visible at `snapshot` and writes the counts
// with the first examples of each to `*out`. Returns invalid_argument (and
// leaves `*out` untouched) for an instant that is not RFC 3339.
[[nodiscard]] Status check_json(const TessarinDB& db, const CheckRequest& request,
                                std::uint64_t snapshot, nlohmann::json* out);

struct HypothesesRequest {
  std::string question;
  QueryMode mode = QueryMode::standard;
  std::string as_of;                 // as `read_instant` reads it; empty: the current time
  std::uint64_t max_hypotheses = 8;  // 1 to 16
};

// Proposes the competing, uncommitted hypotheses for a question with the
// reference profile and writes them to `*out`. Returns invalid_argument (and
// leaves `*out` untouched) for an empty question or an instant that is not
// RFC 3339.
[[nodiscard]] Status hypotheses_json(const TessarinDB& db, const HypothesesRequest& request,
                                     std::uint64_t snapshot, nlohmann::json* out);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_REPORT_H_
