/*
 * Turns a target's query string and an ask body into what an endpoint works with, or into an
 * invalid_argument Status carrying the message the client sees. decode_params splits the query
 * into percent-decoded pairs and checks names against the allowed list and for repeats.
 * decode_query then reads typed fields out of those pairs through param, parse_flag and
 * parse_count. The per-endpoint decoders only fix the allowed list and, for ingest and facts, a
 * field that must be present. decode_ask bounds nesting before it parses JSON, then reads each
 * member by name; every decoder writes its outputs only after all checks pass.
 */
#include "server/request.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "feeds.h"
#include "server/reply.h"

namespace tessarin::tools::server {
namespace {

using nlohmann::json;

Status invalid(std::string message) {
  return Status::invalid_argument(std::move(message));
}

// Reads a query that must name `required`, refused with `missing` otherwise.
Status decode_query_needing(std::string_view query, std::initializer_list<std::string_view> allowed,
                            std::size_t max_text, std::string Query::*required, const char* missing,
                            Query* out) {
  // Decoding into a local keeps `*out` untouched when the query is refused.
  Query read;
  if (Status status = decode_query(query, allowed, max_text, &read); !status.is_ok()) {
    return status;
  }
  // `required` points at a Query member, so one helper checks format for ingest and entity for
  // facts; an empty value counts as missing, so "format=" is refused like no format at all.
  if ((read.*required).empty()) {
    return invalid(missing);
  }
  *out = std::move(read);
  return Status{};
}

}  // namespace

Status decode_params(std::string_view query, std::initializer_list<std::string_view> allowed,
                     Params* out) {
  Params params;
  while (!query.empty()) {
    // find gives npos when no '&' is left; the min clamps it to the size, so the last pair takes
    // the rest of the query.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    // The +1 steps over the '&', clamped so the last pair empties the query without running past
    // it. "a=1&&b" yields "a=1", an empty pair that is skipped, then "b".
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) {
      continue;
    }
    // A pair without '=' gets an empty value, so "strict" alone reads as strict="" and is then
    // refused by parse_flag.
    const std::size_t equals = std::min(pair.find('='), pair.size());
    std::optional<std::string> name = percent_decoded(pair.substr(0, equals), true);
    std::optional<std::string> value =
        percent_decoded(equals < pair.size() ? pair.substr(equals + 1) : std::string_view(), true);
    if (!name || !value) {
      return invalid(
          "malformed percent-escape in the query: '%' must be followed by two hex digits");
    }
    // Names are compared after decoding, so "%66ormat" matches "format".
    if (std::find(allowed.begin(), allowed.end(), *name) == allowed.end()) {
      std::string known;
      for (const std::string_view allowed_name : allowed) {
        known += (known.empty() ? "" : ", ") + std::string(allowed_name);
      }
      return invalid("unknown parameter \"" + *name + "\"; this endpoint takes " +
                     (known.empty() ? std::string("none") : known));
    }
    // param finds the first pair stored so far, so the second appearance of a name is the one
    // refused.
    if (param(params, *name) != nullptr) {
      return invalid("parameter \"" + *name + "\" is given twice");
    }
    params.emplace_back(std::move(*name), std::move(*value));
  }
  *out = std::move(params);
  return Status{};
}

// Linear scan; the pointer points into `params` and is valid only while that vector lives
// unchanged.
const std::string* param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

bool parse_count(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // stop != end refuses trailing bytes such as "10x", and an overflowing value comes back as an
  // error from from_chars. Leading zeros are accepted: "007" reads 7.
  if (text.empty() || text[0] == '+' || error != std::errc() || stop != end || value > max) {
    return false;
  }
  *out = value;
  return true;
}

bool parse_flag(std::string_view text, bool* out) {
  // Exact, case-sensitive spellings: "True" or "yes" is refused.
  if (text == "true" || text == "1") {
    *out = true;
  } else if (text == "false" || text == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// Checks only brackets and strings and validates nothing else; the JSON parser judges the rest.
// With limit 32, the 33rd unclosed '[' returns true at once.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash inside a string marks the next byte as escaped, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Status decode_query(std::string_view query, std::initializer_list<std::string_view> allowed,
                    std::size_t max_text, Query* out) {
  Params params;
  if (Status status = decode_params(query, allowed, &params); !status.is_ok()) {
    return status;
  }
  Query read;
  // Each reader leaves its field at the default when the parameter is absent. Since decode_params
  // refused every name outside `allowed`, only allowed parameters can be present.
  const auto text = [&](std::string_view name, std::string* value_out) {
    if (const std::string* value = param(params, name)) {
      if (value->size() > max_text) {
        return invalid(std::string(name) + " is longer than " + std::to_string(max_text) +
                       " bytes");
      }
      *value_out = *value;
    }
    return Status{};
  };
  const auto flag = [&](std::string_view name, bool* value_out) {
    if (const std::string* value = param(params, name)) {
      if (!parse_flag(*value, value_out)) {
        return invalid(std::string(name) + " must be true or false");
      }
    }
    return Status{};
  };
  const auto count = [&](std::string_view name, std::uint64_t min, std::uint64_t max,
                         std::uint64_t* value_out) {
    if (const std::string* value = param(params, name)) {
      // parse_count already bounds the value by `max`; the lower bound is checked here, so
      // "limit=0" is refused with the 1-to-10000 message.
      if (!parse_count(*value, max, value_out) || *value_out < min) {
        return invalid(std::string(name) + " must be a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max));
      }
    }
    return Status{};
  };
  // Read into a plain integer and moved into the optional only when given, so an absent snapshot
  // stays unset while "snapshot=0" means snapshot 0.
  std::uint64_t snapshot = 0;
  // All nine reads run as the list is built, before the loop; the loop then returns the first
  // failure in list order.
  for (const Status& wrong :
       {text("format", &read.format), text("like", &read.like), text("entity", &read.entity),
        text("as_of", &read.as_of), flag("strict", &read.strict),
        flag("annotated", &read.annotated), flag("dry_run", &read.dry_run),
        count("limit", 1, kMaxViewLimit, &read.limit),
        count("snapshot", 0, std::numeric_limits<std::int64_t>::max(), &snapshot)}) {
    if (!wrong.is_ok()) {
      return wrong;
    }
  }
  if (param(params, "snapshot") != nullptr) {
    read.snapshot = snapshot;
  }
  // The source is bounded by kMaxSourceBytes rather than `max_text`.
  if (const std::string* source = param(params, "source")) {
    if (source->size() > kMaxSourceBytes) {
      return invalid("source is longer than " + std::to_string(kMaxSourceBytes) + " bytes");
    }
    read.source = *source;
  }
  // The format is checked only when given; ingest requires it through decode_query_needing.
  if (!read.format.empty() && !known_feed_format(read.format)) {
    return invalid("unknown feed format \"" + read.format +
                   "\": use tsv, pipe, csv, rdf, token or jsonl");
  }
  *out = std::move(read);
  return Status{};
}

Status decode_ingest_query(std::string_view query, std::size_t max_text, Query* out) {
  return decode_query_needing(query, {"format", "source", "strict", "annotated"}, max_text,
                              &Query::format, "missing format parameter", out);
}

Status decode_retract_query(std::string_view query, std::size_t max_text, Query* out) {
  return decode_query(query, {"format", "source", "annotated", "dry_run"}, max_text, out);
}

Status decode_stats_query(std::string_view query, std::size_t max_text, Query* out) {
  return decode_query(query, {"snapshot"}, max_text, out);
}

Status decode_entities_query(std::string_view query, std::size_t max_text, Query* out) {
  return decode_query(query, {"like", "limit", "snapshot"}, max_text, out);
}

Status decode_facts_query(std::string_view query, std::size_t max_text, Query* out) {
  return decode_query_needing(query, {"entity", "as_of", "limit", "snapshot"}, max_text,
                              &Query::entity, "missing entity parameter: /v1/facts?entity=NAME",
                              out);
}

Status decode_ask(std::string_view body, std::uint64_t latest, std::size_t max_question,
                  AskRequest* asked, std::uint64_t* snapshot) {
  // The depth scan runs on the raw bytes before parsing, so a deeply nested body is refused
  // without being parsed.
  if (nests_deeper_than(body, kMaxJsonDepth)) {
    return invalid("malformed JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels");
  }
  json request;
  try {
    request = json::parse(body);
  } catch (const json::parse_error& error) {
    return invalid("malformed JSON: " + json_error_text(error));
  } catch (const json::exception& error) {
    // A number beyond a double's range, such as 1e400.
    return invalid("a number is out of range: " + json_error_text(error));
  }
  if (!request.is_object()) {
    return invalid("the body must be a JSON object");
  }
  AskRequest read;
  // Starts at the latest snapshot; a "snapshot" member can only move it back.
  std::uint64_t at = latest;
  bool has_question = false;
  for (const auto& [key, value] : request.items()) {
    if (key == "question") {
      if (!value.is_string()) {
        return invalid("question must be a string");
      }
      read.question = value.get<std::string>();
      has_question = true;
    } else if (key == "mode") {
      if (!value.is_string() || !parse_query_mode(value.get<std::string>(), &read.mode)) {
        return invalid("mode must be \"factual\", \"standard\" or \"theoretical\"");
      }
    } else if (key == "as_of") {
      if (!value.is_string()) {
        return invalid("as_of must be an RFC 3339 instant in a string");
      }
      read.as_of = value.get<std::string>();
    } else if (key == "evidence_only") {
      if (!value.is_boolean()) {
        return invalid("evidence_only must be true or false");
      }
      read.evidence_only = value.get<bool>();
    } else if (key == "rounds") {
      // An unsigned beyond 2^63 reads as a negative signed number: refused
      // like any other out of range.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > 3) {
        return invalid("rounds must be an integer from 0 to 3");
      }
      read.rounds = static_cast<std::uint32_t>(value.get<std::int64_t>());
    } else if (key == "snapshot") {
      // The sign is tested first, so the cast to unsigned only ever sees a non-negative value.
      // With latest 5, 5 is accepted and 6 refused.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          static_cast<std::uint64_t>(value.get<std::int64_t>()) > latest) {
        return invalid("snapshot must be an integer from 0 to " + std::to_string(latest) +
                       ", the latest snapshot");
      }
      at = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
      return invalid("unknown member \"" + key + "\"");
    }
  }
  // An empty question is refused like an absent one.
  if (!has_question || read.question.empty()) {
    return invalid("missing question");
  }
  // The length is counted in bytes, not characters.
  if (read.question.size() > max_question) {
    return invalid("the question is longer than " + std::to_string(max_question) + " bytes");
  }
  *asked = std::move(read);
  *snapshot = at;
  return Status{};
}

}  // namespace tessarin::tools::server
