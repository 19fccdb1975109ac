// Human renderings of the command's JSON objects, and the evidence of an
// answer as a Graphviz graph. Each function reads only the documented keys
// of the object it is given (docs/cli.md).

#ifndef TESSARIN_TOOLS_RENDER_H_
#define TESSARIN_TOOLS_RENDER_H_

#include <string>

#include <nlohmann/json.hpp>

namespace tessarin::tools {

// One plain sentence for a governed status ("contested": "credible evidence
// speaks against the best answer"), a reason code, and a reason a path was
// set aside; empty for a code these do not know.
[[nodiscard]] std::string status_meaning(const std::string& status);
[[nodiscard]] std::string reason_meaning(const std::string& reason_code);
[[nodiscard]] std::string set_aside_meaning(const std::string& reason);

// Every status, reason code and set-aside reason with its sentence, as
// `tessarin ask --help` lists them.
[[nodiscard]] std::string meanings_help();
// The same as one object: {"statuses": {code: sentence, ...}, "reasons":
// {...}, "set_aside": {...}}.
[[nodiscard]] nlohmann::json meanings_json();

// The answer of `ask` for a person: how the question was read, the status
// and the reason code each with its meaning, the answer, its evidence paths
// with their provenance, alternatives, objections (only what speaks against
// the answer), what would help, what was set aside and why, the notes and
// the audit-card fingerprint. `verbose` adds the engine's own vocabulary:
// the recovery rounds with their energies and regimes, and the notes of the
// stability critic.
[[nodiscard]] std::string render_answer(const nlohmann::json& answer, bool verbose = false);

// The evidence of `ask` as a Graphviz digraph with a legend: a committed
// answer green and double-framed, a candidate that is not committed to (and
// a rival of the answer) orange and dashed, supporting edges labelled with
// relation and family, opposing edges red and dashed, superseded,
// out-of-window, retracted and inactive edges grey.
[[nodiscard]] std::string render_dot(const nlohmann::json& answer);

[[nodiscard]] std::string render_check(const nlohmann::json& check);
[[nodiscard]] std::string render_hypotheses(const nlohmann::json& hypotheses);

// The views of `tessarin show` (docs/cli.md).
[[nodiscard]] std::string render_stats(const nlohmann::json& stats);
[[nodiscard]] std::string render_relations(const nlohmann::json& relations);
[[nodiscard]] std::string render_sources(const nlohmann::json& sources);
[[nodiscard]] std::string render_entities(const nlohmann::json& entities);
[[nodiscard]] std::string render_facts(const nlohmann::json& facts);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_RENDER_H_
