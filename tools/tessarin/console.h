// The web console of `tessarin serve`: one small page, served from the
// binary, that asks the server's JSON API and shows the answer with its
// status in plain words, its evidence, what was set aside and the evidence
// picture (docs/serve.md, "The console").
//
// The page needs nothing from outside: its style and script are inline, and
// its Content-Security-Policy allows exactly those two, requests to the
// server it came from and the pictures the script makes from its replies.
// Whatever the store says reaches the page as text nodes, never as markup.
//
// A plain function over values; nothing here keeps state.

#ifndef TESSARIN_TOOLS_CONSOLE_H_
#define TESSARIN_TOOLS_CONSOLE_H_

#include <string>

namespace tessarin::tools {

struct ConsolePage {
  std::string html;                     // the whole page, UTF-8
  std::string content_security_policy;  // the value of the header served with it
};

// The page, with the plain sentence of every status, reason code and
// set-aside reason that `tessarin ask` prints (render.h) built into its
// script. The query parameter `q` of the page's address asks at once on
// load, with `as_of` and `mode` when given: "/?q=Who+directed+Alien%3F".
[[nodiscard]] ConsolePage console_page();

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_CONSOLE_H_
