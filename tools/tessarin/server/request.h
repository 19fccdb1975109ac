// Request decoding: the bytes of a target's query or a request's body read
// into what an endpoint works with, or refused with the message a client
// sees (every refusal here is the client's fault: invalid_argument, answered
// 400). Pure functions of their arguments, safe from any thread.

#ifndef TESSARIN_TOOLS_SERVER_REQUEST_H_
#define TESSARIN_TOOLS_SERVER_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"
#include "tessarin/status.h"
#include "text.h"

namespace tessarin::tools::server {

// Request bodies are JSON objects of scalars; anything nested deeper is not a
// request, and refusing it before parsing keeps a hostile body from costing
// more than its size.
inline constexpr std::size_t kMaxJsonDepth = 32;
// A source id names a feed; it is copied onto every edge of the ingest.
inline constexpr std::size_t kMaxSourceBytes = 256;
// The most entities, and statements per entity, one view may list.
inline constexpr std::uint64_t kMaxViewLimit = 10000;

// Escapes are decoded as the feed readers decode them (text.h).
using tools::percent_decoded;

// A query's parameters, decoded, in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

// Reads a query (the target after its '?') into its parameters. Refuses a
// malformed percent-escape, a parameter named twice and one that `allowed`
// does not name. Writes `*out` only on success.
[[nodiscard]] Status decode_params(std::string_view query,
                                   std::initializer_list<std::string_view> allowed, Params* out);

// The value of `name`, when the parameters have one.
[[nodiscard]] const std::string* param(const Params& params, std::string_view name);

// A count written in decimal digits alone, at most `max`; writes `*out` only
// when it reads.
[[nodiscard]] bool parse_count(std::string_view text, std::uint64_t max, std::uint64_t* out);

// "true" or "1", "false" or "0"; writes `*out` only when it reads.
[[nodiscard]] bool parse_flag(std::string_view text, bool* out);

// True when arrays and objects in `text` nest deeper than `limit`; brackets
// inside strings do not count.
[[nodiscard]] bool nests_deeper_than(std::string_view text, std::size_t limit);

// What a target's query asks, read before the body. Each endpoint takes some
// of these; the others keep their defaults.
struct Query {
  std::string format;                     // a known feed format, or empty
  std::string source;                     // [0, kMaxSourceBytes] bytes
  bool strict = false;                    // ingest
  bool annotated = true;                  // ingest, retract
  bool dry_run = false;                   // retract
  std::string like;                       // entities: the name to match
  std::string entity;                     // facts
  std::string as_of;                      // facts
  std::uint64_t limit = 0;                // [1, kMaxViewLimit]; 0: the view's default
  std::optional<std::uint64_t> snapshot;  // unset: the published one
};

// Reads `query` with the parameters `allowed`; texts other than the source
// are bounded by `max_text` bytes. Writes `*out` only on success.
[[nodiscard]] Status decode_query(std::string_view query,
                                  std::initializer_list<std::string_view> allowed,
                                  std::size_t max_text, Query* out);

// The query of each endpoint that reads one: decode_query with its
// parameters, and what the endpoint cannot do without.
[[nodiscard]] Status decode_ingest_query(std::string_view query, std::size_t max_text, Query* out);
[[nodiscard]] Status decode_retract_query(std::string_view query, std::size_t max_text, Query* out);
[[nodiscard]] Status decode_stats_query(std::string_view query, std::size_t max_text, Query* out);
[[nodiscard]] Status decode_entities_query(std::string_view query, std::size_t max_text,
                                           Query* out);
[[nodiscard]] Status decode_facts_query(std::string_view query, std::size_t max_text, Query* out);

// Reads the body of an ask (a JSON object) into `*asked` and the snapshot to
// read: `latest` unless it names an earlier one. Questions longer than
// `max_question` bytes are refused. Writes `*asked` and `*snapshot` only on
// success.
[[nodiscard]] Status decode_ask(std::string_view body, std::uint64_t latest,
                                std::size_t max_question, AskRequest* asked,
                                std::uint64_t* snapshot);

}  // namespace tessarin::tools::server

#endif  // TESSARIN_TOOLS_SERVER_REQUEST_H_
