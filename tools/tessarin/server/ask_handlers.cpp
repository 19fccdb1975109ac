// Asks: the answer as JSON, and its picture.

#include <utility>

#include "answer.h"
#include "console_picture.h"
#include "render.h"
#include "server/handlers.h"

namespace tessarin::tools::server::handlers {
namespace {

using nlohmann::json;

// Reads an ask's body and answers it into `*answer`; the error reply when
// either fails, `what` naming the request in the log. One snapshot serves
// the whole ask: writes that finish meanwhile publish a later one and leave
// this ask's reads alone.
std::optional<Reply> answer_ask(ServerState& server, const std::string& body, const char* what,
                                json* answer) {
  AskRequest asked;
  std::uint64_t snapshot = 0;
  if (const Status read = decode_ask(body, server.published.load(),
                                     server.options.max_question_bytes, &asked, &snapshot);
      !read.is_ok()) {
    return error_reply(400, read.message);
  }
  const Status status = ask_json(server.store->db(), asked, snapshot, answer);
  if (status.code == StatusCode::invalid_argument) {
    return error_reply(400, status.message);
  }
  if (!status.is_ok()) {
    server.note(std::string(what) + " failed: " + log_safe(status.message));
    return error_reply(500, status.message);
  }
  return std::nullopt;
}

}  // namespace

Reply ask(ServerState& server, const Query& /*query*/, const std::string& body) {
  json answer;
  if (std::optional<Reply> failed = answer_ask(server, body, "ask", &answer)) {
    return std::move(*failed);
  }
  return stored_json_reply(200, std::move(answer));
}

Reply picture(ServerState& server, const Query& /*query*/, const std::string& body) {
  json answer;
  if (std::optional<Reply> failed = answer_ask(server, body, "picture", &answer)) {
    return std::move(*failed);
  }
  // Graphviz reads its labels as UTF-8.
  repair_utf8(&answer);
  std::string svg;
  const Status drawn = render_svg(render_dot(answer), PictureLimits{}, &svg);
  if (drawn.code == StatusCode::invalid_argument) {
    return error_reply(422, drawn.message);
  }
  if (!drawn.is_ok()) {
    server.note("picture failed: " + log_safe(drawn.message));
    return error_reply(500, drawn.message);
  }
  // The drawing holds no script and loads nothing; should it be opened on
  // its own, it may not either.
  return Reply{.body = std::move(svg),
               .content_type = "image/svg+xml",
               .policy = "default-src 'none'; style-src 'unsafe-inline'"};
}

}  // namespace tessarin::tools::server::handlers
