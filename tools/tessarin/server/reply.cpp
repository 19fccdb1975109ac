/*
 * Builds replies and the text that goes out on the wire and into the log. JSON bodies are dumped
 * on one line, with invalid UTF-8 replaced rather than thrown on. wire() renders a reply as a
 * whole HTTP/1.1 response, headers and then body. log_safe escapes bytes so that text from a
 * client cannot break a log line.
 */
#include "server/reply.h"

#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "answer.h"

namespace tessarin::tools::server {

using nlohmann::json;
namespace beast = boost::beast;
namespace http = beast::http;

std::string json_text(const json& value) {
  // An indent of -1 gives one line; the replace handler turns bad UTF-8 into U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply json_reply(int status, const json& body) {
  return {.status = status, .body = json_text(body)};
}

Reply error_reply(int status, const std::string& message) {
  return json_reply(status, json{{"error", message}, {"status", status}});
}

// Each string is repaired by a round trip through a replacing dump and a parse, and object keys
// are repaired too. Two keys that repair to the same text merge, and the one later in iteration
// order wins.
void repair_utf8(json* value) {
  const auto repaired = [](const std::string& text) {
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
  };
  if (value->is_string()) {
    *value = repaired(value->get<std::string>());
  } else if (value->is_array()) {
    for (json& item : *value) {
      repair_utf8(&item);
    }
  } else if (value->is_object()) {
    json object = json::object();
    for (auto& [key, item] : value->items()) {
      repair_utf8(&item);
      object[repaired(key)] = std::move(item);
    }
    *value = std::move(object);
  }
}

// dump_json is tried first; the body is repaired only when it throws a type_error, which nlohmann
// throws for invalid UTF-8.
Reply stored_json_reply(int status, json document) {
  Reply reply{.status = status};
  try {
    reply.body = dump_json(document, -1);
  } catch (const json::type_error&) {
    repair_utf8(&document);
    reply.body = dump_json(document, -1);
  }
  return reply;
}

// With head, the body is left out, but Content-Length still gives its size, as a HEAD reply
// requires.
std::string wire(const Reply& reply, bool head, bool close) {
  const beast::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(reason.data(), reason.size()) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n";
  if (!reply.policy.empty()) {
    out += "Content-Security-Policy: " + reply.policy + "\r\n";
  }
  if (!reply.allow.empty()) {
    out += "Allow: " + reply.allow + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!head) {
    out += reply.body;
  }
  return out;
}

std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes, DEL and above, and the backslash itself are escaped, so an escape
    // cannot be forged; for example, a newline becomes \x0a.
    if (byte <= 0x20 || byte >= 0x7f || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_error_text(const json::exception& error) {
  std::string_view what = error.what();
  // Strips the bracketed id that nlohmann puts before its message, leaving only the text after "]
  // ".
  if (const auto close = what.find("] "); close != std::string_view::npos && what[0] == '[') {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace tessarin::tools::server
