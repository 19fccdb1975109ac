// The server's replies and how they go on the wire: a status with a JSON (or
// other) body, the bytes of an HTTP/1.1 response, and the text that may go
// into the log. Plain functions of their arguments.

#ifndef TESSARIN_TOOLS_SERVER_REPLY_H_
#define TESSARIN_TOOLS_SERVER_REPLY_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessarin::tools::server {

// A reply: a JSON body unless it says otherwise, with its status and the
// headers that vary.
struct Reply {
  int status = 200;
  std::string body;
  std::string allow;   // the Allow header of a 405, when not empty
  bool close = false;  // the connection ends after it
  const char* content_type = "application/json";
  std::string policy;  // the Content-Security-Policy header, when not empty
};

// The JSON text of `value`, bytes that are not UTF-8 replaced by U+FFFD:
// feed text reaches messages and warnings byte for byte, and must not turn a
// reply into an exception.
std::string json_text(const nlohmann::json& value);

Reply json_reply(int status, const nlohmann::json& body);

// {"error": message, "status": status}
Reply error_reply(int status, const std::string& message);

// Replaces every byte sequence that is not UTF-8 in the strings and keys of
// `*value` by U+FFFD. Stored names and metadata are feed bytes, which need
// not be UTF-8, and JSON text must be.
void repair_utf8(nlohmann::json* value);

// A JSON reply whose strings may hold stored bytes that are not UTF-8.
Reply stored_json_reply(int status, nlohmann::json document);

// Bytes on the wire: the status line, the headers and, unless the request
// was HEAD, the body.
std::string wire(const Reply& reply, bool head, bool close);

// The text as it goes into the log: bytes outside printable ASCII, spaces
// and backslashes written as \xHH, so that a client can neither split nor
// forge a log line.
std::string log_safe(std::string_view text);

// The JSON library's message without its bracketed prefix.
std::string json_error_text(const nlohmann::json::exception& error);

}  // namespace tessarin::tools::server

#endif  // TESSARIN_TOOLS_SERVER_REPLY_H_
