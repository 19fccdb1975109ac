/*
 * Serves the console as one self-contained page made of an inline stylesheet, an HTML body and an
 * inline script, with a Content-Security-Policy that names the style and the script by their
 * SHA-256 digests. console_page puts the tables from meanings_json in front of the script as a
 * constant, assembles the page, and hashes exactly the text it placed between the tags, so the
 * policy matches the page it is sent with. The script posts the question to /v1/ask and fills the
 * result sections from the reply using DOM nodes only. It then posts the same request, with the
 * reply's as_of and snapshot, to /v1/picture and shows the image from a blob address. When
 * libcrypto cannot be loaded no digest can be made, so a page without script or style is returned
 * under default-src 'none'.
 */
#include "console.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "on_demand_libraries.h"
#include "render.h"

namespace tessarin::tools {
namespace {

// The page's only stylesheet. It is hashed byte for byte, leading and trailing newlines included,
// so the text between the style tags must be exactly this string. Class names such as resolved,
// contested and abstain match the status values the script sets as classes.
constexpr std::string_view kStyle = R"css(
body { font: 15px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 60em; padding: 0 1em;
       color: #1d1d1d; }
h1 { font-size: 1.3em; margin: 0 0 .8em; }
h2 { font-size: 1em; margin: 1.2em 0 .3em; }
form { display: flex; flex-wrap: wrap; gap: .5em; }
#question { flex: 1 1 28em; font: inherit; padding: .35em .5em; }
#as-of { flex: 0 1 14em; font: inherit; padding: .35em .5em; }
button { font: inherit; padding: .35em 1.2em; }
#state { color: #555; min-height: 1.5em; margin: .6em 0; }
#state.error { color: #a40000; }
.status { font-weight: 600; }
.resolved, .provisionally_resolved { color: #1b6e1b; }
.contested, .open { color: #a85400; }
.evidence_required, .abstain, .speculative { color: #6b6b6b; }
.meaning { color: #444; }
ul { margin: .2em 0; padding-left: 1.3em; }
li { margin: .25em 0; }
.detail { color: #555; font-size: .9em; }
#picture img { max-width: 100%; border: 1px solid #ddd; margin-top: .5em; }
[hidden] { display: none; }
)css";

// Builds everything with createElement and textContent: no text of the
// store or of a reply is ever read as markup.
constexpr std::string_view kScript = R"js(
"use strict";
const committedStatuses = new Set(["resolved", "provisionally_resolved"]);
const $ = (id) => document.getElementById(id);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function say(text, isError) {
  $("state").textContent = text;
  $("state").className = isError ? "error" : "";
}

function withMeaning(code, table) {
  const meaning = table[code];
  return meaning ? code + ": " + meaning : String(code);
}

function statement(edge) {
  if (edge.missing) return "a statement no longer stored";
  return edge.subject.text + " --" + edge.relation + "--> " + edge.object.text;
}

function provenance(edge) {
  if (edge.missing) return "";
  const parts = ["source " + (edge.source_id ?? "none"), "family " + (edge.family ?? "none")];
  if (typeof edge.observed_at === "string") parts.push("observed " + edge.observed_at);
  if (typeof edge.confidence === "number") parts.push("confidence " + edge.confidence.toFixed(2));
  if (edge.evidence_state && edge.evidence_state !== "active") {
    parts.push("evidence " + edge.evidence_state);
  }
  return parts.join(", ");
}

// One list item per path: what it says, then each statement with where it
// comes from.
function pathItem(path, remark) {
  const item = element("li");
  let head = path.written;
  if (path.families && path.families.length) head += "  [" + path.families.join(", ") + "]";
  item.appendChild(element("div", head + (remark ? "  (" + remark + ")" : "")));
  for (const edge of path.edges) {
    const line = element("div", undefined, "detail");
    line.textContent = (path.edges.length > 1 ? statement(edge) + ": " : "") + provenance(edge);
    item.appendChild(line);
  }
  return item;
}

function fillList(id, items) {
  const list = $(id);
  clear(list);
  for (const item of items) list.appendChild(item);
  $(id + "-section").hidden = items.length === 0;
}

function answerLine(a) {
  const committed = committedStatuses.has(a.status);
  if (!a.answer) return a.evidence_only ? "none selected (evidence-only mode)" : "none";
  const confidence = typeof a.answer.confidence === "number"
      ? " (confidence " + a.answer.confidence.toFixed(3) + ")" : "";
  if (!committed) return "candidate, not committed: " + a.answer.text + confidence;
  if (a.understood && a.understood.answer_kind === "yes_no" && typeof a.yes_no === "string") {
    return a.yes_no + confidence + "; the stored value is " + a.answer.text;
  }
  if (a.understood && a.understood.answer_kind === "when" && typeof a.when === "string") {
    return a.when + confidence + "; from " + a.answer.text;
  }
  if (a.answers && a.answers.length > 1) {
    return a.answers.map((value) => value.text).join(", ") + confidence;
  }
  return a.answer.text + confidence;
}

function show(a) {
  $("understood").textContent = a.understood ? a.understood.text : "";
  const status = $("status");
  status.textContent = withMeaning(a.status, meanings.statuses);
  status.className = "status " + a.status;
  $("reason").textContent = withMeaning(a.reason_code, meanings.reasons);
  $("answer").textContent = answerLine(a);
  $("read-at").textContent = "mode " + a.mode + ", as of " + a.as_of + ", snapshot " + a.snapshot;

  fillList("evidence", (a.paths || []).map((path) => pathItem(path)));
  const rivals = [];
  for (const alternative of a.alternatives || []) {
    const count = (alternative.families || []).length;
    const item = element("li", alternative.text + " (" + count +
                                   (count === 1 ? " family)" : " families)"));
    const paths = element("ul");
    for (const path of alternative.paths || []) paths.appendChild(pathItem(path));
    item.appendChild(paths);
    rivals.push(item);
  }
  fillList("alternatives", rivals);
  const against = [];
  const aside = [];
  for (const candidate of a.candidates || []) {
    for (const path of candidate.paths) {
      if (path.opposition_eligible && (!a.answer || candidate.selected)) {
        against.push(pathItem(path, "against " + candidate.text));
      } else if (!path.support_eligible && !path.opposition_eligible) {
        const why = (path.excluded_by || []).map((code) => withMeaning(code, meanings.set_aside));
        aside.push(pathItem(path, why.join("; ")));
      }
    }
    for (const edge of candidate.superseded_by || []) {
      aside.push(element("li", candidate.text + " is superseded: " + statement(edge) +
                                   " (source " + (edge.source_id ?? "none") + ")"));
    }
  }
  fillList("against", against);
  fillList("aside", aside);
  $("result").hidden = false;
}

async function draw(request, a) {
  const picture = $("picture");
  clear(picture);
  const body = Object.assign({}, request, {as_of: a.as_of, snapshot: a.snapshot});
  const reply = await fetch("/v1/picture", {method: "POST", body: JSON.stringify(body),
                                            headers: {"Content-Type": "application/json"}});
  if (!reply.ok) {
    const error = await reply.json().catch(() => ({error: "HTTP " + reply.status}));
    picture.appendChild(element("p", "no picture: " + error.error, "detail"));
    return;
  }
  const image = element("img");
  image.alt = "the evidence of the answer as a graph";
  image.addEventListener("load", () => { picture.dataset.state = "drawn"; });
  image.src = URL.createObjectURL(await reply.blob());
  picture.appendChild(image);
}

async function ask(question, asOf, mode) {
  const request = {question: question};
  if (asOf) request.as_of = asOf;
  if (mode) request.mode = mode;
  say("asking…", false);
  $("result").hidden = true;
  try {
    const reply = await fetch("/v1/ask", {method: "POST", body: JSON.stringify(request),
                                          headers: {"Content-Type": "application/json"}});
    const a = await reply.json();
    if (!reply.ok) {
      say(a.error || "HTTP " + reply.status, true);
      return;
    }
    show(a);
    say("", false);
    document.body.dataset.answered = "yes";
    await draw(request, a);
  } catch (failure) {
    say("the server could not be asked: " + failure, true);
  }
}

const params = new URLSearchParams(location.search);
$("ask").addEventListener("submit", (event) => {
  event.preventDefault();
  const question = $("question").value.trim();
  if (!question) return;
  const address = new URL(location.href);
  address.search = "";
  address.searchParams.set("q", question);
  if ($("as-of").value) address.searchParams.set("as_of", $("as-of").value);
  history.replaceState(null, "", address);
  ask(question, $("as-of").value, params.get("mode"));
});
if (params.get("q")) {
  $("question").value = params.get("q");
  $("as-of").value = params.get("as_of") || "";
  ask(params.get("q"), params.get("as_of"), params.get("mode"));
}
)js";

// Every id here is looked up by the script. fillList hides the section named id + "-section" when
// its list is empty, so a new list needs both ids. Without the script, the form's GET to / carries
// q and as_of, the same parameters the script reads on load to ask at once.
constexpr std::string_view kBody = R"html(
<h1>Tessarin console</h1>
<form id="ask" action="/" method="get">
  <input id="question" name="q" maxlength="4096" placeholder="Who directed Alien?" autofocus
         aria-label="question">
  <input id="as-of" name="as_of" placeholder="as of (now)" aria-label="as of: RFC 3339 or a day">
  <button type="submit">Ask</button>
</form>
<div id="state" role="status"></div>
<div id="result" hidden>
  <div>understood: <span id="understood"></span></div>
  <div>status: <span id="status" class="status"></span></div>
  <div class="meaning">reason: <span id="reason"></span></div>
  <h2>Answer</h2>
  <div id="answer"></div>
  <div id="read-at" class="detail"></div>
  <section id="evidence-section"><h2>Evidence</h2><ul id="evidence"></ul></section>
  <section id="alternatives-section"><h2>Alternatives</h2><ul id="alternatives"></ul></section>
  <section id="against-section"><h2>Speaks against it</h2><ul id="against"></ul></section>
  <section id="aside-section"><h2>Set aside</h2><ul id="aside"></ul></section>
  <h2>Picture</h2>
  <div id="picture"></div>
</div>
)html";

// 'sha256-<base64 of the digest>', as a policy names an inline block.
std::string source_hash(std::string_view text) {
  // Zeroed first; SHA256 then fills all of it with the digest of the text's bytes.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Base64 of 32 bytes is 44 characters and the terminating zero.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  // EVP_EncodeBlock writes padded Base64 followed by a terminating zero and returns the length
  // without the zero, 44 for this digest.
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), SHA256_DIGEST_LENGTH);
  // The single quotes make it a source expression the policy can list as it stands.
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length)) +
         "'";
}

// JSON that can stand inside a script element: "<" written as an escape, so
// that no sentence can close the element.
std::string script_json(const nlohmann::json& value) {
  std::string out;
  for (const char c : value.dump()) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The page is built afresh on each call from the constant parts and the current meanings.
ConsolePage console_page() {
  ConsolePage page;
  // The policy names the page's script and style by their digests; without
  // the library that makes them the page would run unprotected, so it says
  // what is missing instead.
  if (!load_libcrypto().is_ok()) {
    page.html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Tessarin console</title>\n</head>\n<body><p>The console is not available: "
        "the server cannot open libcrypto.so.3 (Debian package libssl3).</p></body>\n</html>\n";
    // The stub has no style or script, so the policy allows nothing at all.
    page.content_security_policy = "default-src 'none'";
    return page;
  }
  // The meanings constant comes first so that show() can read meanings.statuses, meanings.reasons
  // and meanings.set_aside. This same string is both placed in the page and hashed, so its leading
  // newline and semicolon are covered by the digest.
  const std::string script =
      "\nconst meanings = " + script_json(meanings_json()) + ";" + std::string(kScript);
  // Style and script go into the page verbatim, with nothing else inside their tags; any
  // difference from the hashed text would make the browser refuse to apply them.
  page.html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tessarin console</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>" + std::string(kBody) + "<script>" + script +
      "</script>\n</body>\n</html>\n";
  // Nothing but the page's own style and script, requests back to this
  // server, and the picture the script makes from a reply (a blob: address).
  page.content_security_policy = "default-src 'none'; script-src " + source_hash(script) +
                                 "; style-src " + source_hash(kStyle) +
                                 "; img-src blob:; connect-src 'self'; base-uri 'none'; "
                                 "form-action 'self'; frame-ancestors 'none'";
  return page;
}

}  // namespace tessarin::tools
