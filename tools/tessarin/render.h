// Human renderings of the command's JSON objects, and the evidence of an
// answer as a Graphviz graph. Each function reads only the documented keys
// of the object it is given (docs/cli.md).

#ifndef TESSARIN_TOOLS_RENDER_H_
#define TESSARIN_TOOLS_RENDER_H_

#include <string>

#include <nlohmann/json.hpp>

namespace tessarin::tools {

// The answer of `ask` for a person: status and reason code first, then the
// answer, its evidence paths with their provenance, alternatives, objections,
// what was set aside and why, the rounds and the audit-card fingerprint.
[[nodiscard]] std::string render_answer(const nlohmann::json& answer);

// The evidence of `ask` as a Graphviz digraph: the answer marked, supporting
// edges labelled with relation and family, opposing edges red and dashed,
// superseded, out-of-window and inactive edges grey.
[[nodiscard]] std::string render_dot(const nlohmann::json& answer);

[[nodiscard]] std::string render_check(const nlohmann::json& check);
[[nodiscard]] std::string render_hypotheses(const nlohmann::json& hypotheses);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_RENDER_H_
