// Governed answers as JSON: the one place where the command's `ask --json`
// and the server's POST /v1/ask turn a question into the documented object
// (docs/cli.md), so that both always say the same thing.

#ifndef TESSARIN_TOOLS_ANSWER_H_
#define TESSARIN_TOOLS_ANSWER_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json_parts.h"
#include "tessarin/collaborators.h"
#include "tessarin/question_reader.h"
#include "tessarin/reasoning.h"
#include "tessarin/status.h"

namespace tessarin::tools {

struct AskRequest {
  std::string question;
  QueryMode mode = QueryMode::standard;
  std::string as_of;           // as `read_instant` reads it; empty: the current time
  bool evidence_only = false;  // the evidence-only mode, no answer selected
  std::uint32_t rounds = 3;    // recovery rounds, at most 3
};

// Asks `request` of `db` at `snapshot` with the reference profile and writes
// the whole result as the documented JSON object to `*out`. Returns
// invalid_argument (and leaves `*out` untouched) for an empty question or an
// instant that is not RFC 3339.
[[nodiscard]] Status ask_json(const TessarinDB& db, const AskRequest& request,
                              std::uint64_t snapshot, nlohmann::json* out);

// How a question was read, as the `understood` object of docs/cli.md.
[[nodiscard]] nlohmann::json reading_json(JsonParts& parts, const QuestionReading& reading);

// The result budget handed to the pipeline: the nearest stored nodes that a
// question's words may start from.
inline constexpr std::uint64_t kAskTopK = 8;

// Writes a JSON object as text with the keys "understood", "status",
// "reason_code" and "answer" first (those present), then the others in byte order at every
// level, as docs/cli.md shows them. `indent` as nlohmann::json::dump (-1:
// one line).
[[nodiscard]] std::string dump_json(const nlohmann::json& object, int indent);

// The name of a query mode ("factual", "standard", "theoretical"), and the
// reverse; `parse_query_mode` writes `*out` only for one of the three names.
[[nodiscard]] const char* query_mode_name(QueryMode mode);
[[nodiscard]] bool parse_query_mode(const std::string& name, QueryMode* out);

// Reads the instant at which evidence windows are judged: an RFC 3339
// instant as it is, a day ("2024-06-01") as its midnight in UTC, and an empty
// text as the current time. Returns invalid_argument with an example of a
// good instant otherwise; writes `*out` only on success.
[[nodiscard]] Status read_instant(const std::string& text, std::string* out);

// What ask and hypotheses answer a question with: the reference profile in
// `mode`, windows judged at `as_of` as `read_instant` reads it (the instant
// goes to `*instant`). Refuses an empty question and an instant that does
// not read.
[[nodiscard]] Status question_options(const std::string& question, const std::string& as_of,
                                      QueryMode mode, std::string* instant,
                                      RuntimeOptions* options);

// Reads `question` in the words of the catalog the store held at `*snapshot`
// (the latest one for kCurrentSnapshot, which it writes back) into `*reading`
// and sets that reading into `*dialectic`: asks and hypotheses then follow
// only the named entity, the asked relation and its direction. Returns the
// error of reading the store's catalog.
[[nodiscard]] Status read_question(const TessarinDB& db, const std::string& question,
                                   std::uint64_t* snapshot, QuestionReading* reading,
                                   DialecticOptions* dialectic);

// The current time as an RFC 3339 instant in UTC to the second,
// "2024-06-01T12:00:00Z".
[[nodiscard]] std::string current_instant_text();

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_ANSWER_H_
