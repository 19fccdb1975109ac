/*
 * Turns the commands' JSON objects into readable text, and an answer into a Graphviz DOT picture;
 * it also holds the sentences that explain status, reason and set-aside codes. Each renderer reads
 * its object's fields by name, and the small helpers str, fixed and joined print a fallback for a
 * null or missing value. render_edges and render_path print evidence for both render_answer and
 * render_facts, so a change to their layout shows in both. meanings_help and meanings_json walk
 * the same code arrays and look up the same maps.
 */
#include "render.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace tessarin::tools {
namespace {

using nlohmann::json;

// A value that is not a number prints as "n/a"; with 2 digits, 0.8567 prints as "0.86".
std::string fixed(const json& value, int digits) {
  if (!value.is_number()) {
    return "n/a";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value.get<double>());
  return text;
}

// Any value that is not a string, null included, gives the fallback.
std::string str(const json& value, const char* fallback = "") {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Strings are written as they are and other values through dump(), so [1,"a"] gives "1, a".
std::string joined(const json& list, const char* separator = ", ") {
  std::string text;
  for (const json& item : list) {
    text += (text.empty() ? "" : separator) +
            (item.is_string() ? item.get<std::string>() : item.dump());
  }
  return text;
}

// Open ends print as "...". With only valid_from F set and the state expired, the text is "window
// F to ... (expired)". The state is added only when the window does not hold, and an edge with no
// window shows no state at all.
std::string window_text(const json& edge) {
  const std::string from = str(edge["valid_from"]);
  const std::string until = str(edge["valid_until"]);
  if (from.empty() && until.empty()) {
    return "no window";
  }
  std::string text = "window " + (from.empty() ? std::string("...") : from) + " to " +
                     (until.empty() ? std::string("...") : until);
  const std::string state = str(edge["window"]);
  if (state != "holds") {
    text += " (" + state + ")";
  }
  return text;
}

// Written as "subject --relation--> object", with "?" for any part that is missing.
std::string edge_written(const json& edge) {
  return str(edge["subject"]["text"], "?") + " --" + str(edge["relation"], "?") + "--> " +
         str(edge["object"]["text"], "?");
}

// One line per edge: the statement, then where it comes from and when it
// holds.
void render_edges(const json& path, const std::string& indent, std::string* out) {
  // Each edge prints as two lines: the statement, then its provenance, indented four spaces
  // further.
  for (const json& edge : path["edges"]) {
    std::string line = indent + edge_written(edge) + "\n" + indent + "    source " +
                       str(edge["source_id"], "none") + ", family " + str(edge["family"], "none");
    if (edge["observed_at"].is_string()) {
      line += ", observed " + str(edge["observed_at"]);
    }
    line += ", " + window_text(edge);
    if (edge["span"].is_string()) {
      line += ", span \"" + str(edge["span"]) + "\"";
    }
    line += ", confidence " + fixed(edge["confidence"], 2);
    const std::string state = str(edge["evidence_state"]);
    // A retracted edge names the snapshot of its retraction when the metadata has one. Any other
    // state that is not "active" is printed as it is.
    if (state == "retracted" && edge["metadata"].contains("retracted_at")) {
      line += ", retracted at snapshot " + str(edge["metadata"]["retracted_at"]);
    } else if (state != "active") {
      line += ", evidence " + state;
    }
    *out += line + "\n";
  }
}

// The head line is the path's written form, then its families in brackets when there are any, then
// the caller's remark.
void render_path(const json& path, const std::string& indent, std::string* out,
                 const std::string& remark = "") {
  std::string head = indent + str(path["written"]);
  if (!path["families"].empty()) {
    head += "  [" + joined(path["families"]) + "]";
  }
  *out += head + remark + "\n";
  if (path["edges"].size() > 1) {
    render_edges(path, indent + "  ", out);
  } else {
    // A one-step path is its edge: show only where it comes from.
    std::string one;
    // Drops the first line of the rendered edge, which is the statement the head already shows.
    // With no edges the text is empty, find returns npos, npos + 1 wraps to 0 and nothing is
    // added.
    render_edges(path, indent, &one);
    *out += one.substr(one.find('\n') + 1);
  }
}

// How the picture draws an answer committed to, a candidate that is not, and
// a rival with support of its own; the legend uses the same.
constexpr const char* kCommittedStyle =
    ", style=\"rounded,filled,bold\", fillcolor=\"#d9f2d9\", peripheries=2";
constexpr const char* kCandidateStyle =
    ", style=\"rounded,filled,dashed\", fillcolor=\"#fdebd0\", color=darkorange";
constexpr const char* kRivalStyle = ", style=\"rounded,dashed\", color=darkorange";

// A box in the corner that says what each kind of node and edge means.
std::string legend() {
  // The "cluster_" prefix makes Graphviz draw the subgraph as a framed box. Each sample edge runs
  // between two tiny point nodes, so only its line style shows.
  std::string out = "  subgraph cluster_legend {\n";
  out += "    label=\"legend\"; fontsize=10; style=rounded; color=grey70;\n";
  out += "    node [fontsize=9, margin=\"0.05,0.02\"];\n";
  out += "    edge [fontsize=9];\n";
  out += "    legend_answer [label=\"answer committed to\"" + std::string(kCommittedStyle) + "];\n";
  out += "    legend_candidate [label=\"candidate, not committed\"" + std::string(kCandidateStyle) +
         "];\n";
  out += "    legend_rival [label=\"rival candidate\"" + std::string(kRivalStyle) + "];\n";
  struct Line {
    const char* name;
    const char* label;
    const char* style;
  };
  // These attribute strings repeat the ones in render_dot's role switch; changing one without the
  // other makes the legend disagree with the picture.
  const Line lines[] = {
      {"support", "supports the answer", "color=\"#1b7a1b\", penwidth=2"},
      {"alternative", "supports a rival", "color=black"},
      {"opposing", "speaks against", "color=red, fontcolor=red, style=dashed"},
      {"aside", "set aside", "color=grey60, fontcolor=grey45, style=dotted"},
  };
  for (const Line& line : lines) {
    out += "    legend_" + std::string(line.name) + "_from [shape=point, width=0.05];\n";
    out += "    legend_" + std::string(line.name) + "_to [shape=point, width=0.05];\n";
    out += "    legend_" + std::string(line.name) + "_from -> legend_" + line.name +
           "_to [label=\"" + line.label + "\", " + line.style + "];\n";
  }
  out += "  }\n";
  return out;
}

// "code: meaning", or the code alone when it has none.
std::string with_meaning(const std::string& code, const std::string& meaning) {
  return meaning.empty() ? code : code + ": " + meaning;
}

// Escapes quotes and backslashes, turns a newline into DOT's "\n" line break and drops carriage
// returns, so a"b becomes "a\"b".
std::string dot_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      continue;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

// An unknown code gives an empty string, which with_meaning turns into the code alone. std::less<>
// lets find take the string without building a key.
std::string status_meaning(const std::string& status) {
  static const std::map<std::string, std::string, std::less<>> kMeanings = {
      {"resolved", "at least two independent sources agree and nothing credible speaks against it"},
      {"provisionally_resolved",
       "the evidence points to this answer but does not settle it yet; it may change as "
       "evidence arrives"},
      {"contested", "credible evidence speaks against the best answer"},
      {"evidence_required", "what is stored is not enough to answer; more evidence is needed"},
      {"open", "the evidence supports more than one answer equally and nothing tells them apart"},
      {"abstain", "no answer is given: the evidence does not allow one"},
      {"speculative", "a theoretical answer that no check has verified"},
  };
  const auto found = kMeanings.find(status);
  return found == kMeanings.end() ? std::string() : found->second;
}

// Same lookup as status_meaning: an unknown code gives an empty string.
std::string reason_meaning(const std::string& reason_code) {
  static const std::map<std::string, std::string, std::less<>> kMeanings = {
      {"earned_resolution",
       "every check an answer must pass was passed: independent families agree, the evidence "
       "holds at the instant asked and nothing opposes it"},
      {"resolution_conditions_not_fully_earned",
       "the answer has support, but not every condition for settling it holds (a second "
       "independent source, for one)"},
      {"theoretical_claim_unverified",
       "in theoretical mode, the evidence behind the answer was not verified"},
      {"evidence_not_admissible", "the evidence found is not good enough to answer from"},
      {"evidence_incomplete_or_low_provenance",
       "the evidence is incomplete, or its sources are too poorly documented"},
      {"dialectic_opposition_blocks_resolution",
       "what speaks against the answer is too strong to let it stand"},
      {"material_contradiction_blocks_resolution",
       "an independent source states something that contradicts the answer"},
      {"semantic_verification_contradicted",
       "checking the answer's evidence found a contradiction"},
      {"no_answer_abstain", "no candidate answer has evidence that can be used"},
      {"no_answer_missing_evidence", "no answer, because evidence is missing"},
      {"unresolved_semantic_tie", "candidates with equally good evidence cannot be told apart"},
      {"material_contradiction_without_earned_replacement",
       "the evidence contradicts itself and no answer earned its place"},
      {"g0_evidence_projection_no_hypothesis_selection",
       "evidence-only mode: the evidence is shown and no answer is chosen"},
      {"lyapunov_limit_cycle_or_oscillation",
       "the search kept going back and forth between answers, so none is settled"},
      {"practical_stability_not_observed", "the answer did not settle while the search went on"},
      {"non_observed_evidence_prevented_silent_resolution",
       "part of the evidence is inferred rather than observed, so the answer is not settled"},
  };
  const auto found = kMeanings.find(reason_code);
  return found == kMeanings.end() ? std::string() : found->second;
}

// Same lookup again, for the reasons that appear in a path's "excluded_by".
std::string set_aside_meaning(const std::string& reason) {
  static const std::map<std::string, std::string, std::less<>> kMeanings = {
      {"superseded", "a later statement replaces it"},
      {"outside_window", "it does not hold at the instant asked about"},
      {"invalid_window", "its validity window cannot be read"},
      {"inactive_evidence", "its source marked it revoked, superseded, audit-only or invalid"},
      {"retracted", "it was withdrawn from the store"},
      {"wrong_direction", "it points the other way from what was asked"},
      {"ambiguous_name", "the name asked belongs to several entities"},
      {"off_question", "it says nothing about what was asked"},
      {"quarantined", "a route check put it aside"},
  };
  const auto found = kMeanings.find(reason);
  return found == kMeanings.end() ? std::string() : found->second;
}

namespace {

// The codes that have a sentence, in the order `tessarin ask --help` lists
// them.
constexpr const char* kStatusCodes[] = {
    "resolved",   "provisionally_resolved", "contested", "evidence_required", "open", "abstain",
    "speculative"};
constexpr const char* kReasonCodes[] = {"earned_resolution",
                                        "resolution_conditions_not_fully_earned",
                                        "theoretical_claim_unverified",
                                        "evidence_not_admissible",
                                        "evidence_incomplete_or_low_provenance",
                                        "dialectic_opposition_blocks_resolution",
                                        "material_contradiction_blocks_resolution",
                                        "semantic_verification_contradicted",
                                        "no_answer_abstain",
                                        "no_answer_missing_evidence",
                                        "unresolved_semantic_tie",
                                        "material_contradiction_without_earned_replacement",
                                        "g0_evidence_projection_no_hypothesis_selection",
                                        "lyapunov_limit_cycle_or_oscillation",
                                        "practical_stability_not_observed",
                                        "non_observed_evidence_prevented_silent_resolution"};
constexpr const char* kSetAsideReasons[] = {
    "superseded",      "outside_window", "invalid_window", "inactive_evidence", "retracted",
    "wrong_direction", "ambiguous_name", "off_question",   "quarantined"};

}  // namespace

// Walks the code arrays, not the maps. A code listed in an array but missing from its map prints
// with nothing after the colon.
std::string meanings_help() {
  const auto list = [](const char* title, std::span<const char* const> codes,
                       std::string (*meaning)(const std::string&)) {
    std::string text = std::string(title) + ":\n";
    for (const char* code : codes) {
      text += "  " + std::string(code) + ": " + meaning(code) + "\n";
    }
    return text;
  };
  return list("Statuses", kStatusCodes, status_meaning) + "\n" +
         list("Reason codes", kReasonCodes, reason_meaning) + "\n" +
         list("Why evidence is set aside", kSetAsideReasons, set_aside_meaning);
}

// nlohmann::json keeps object keys sorted by default, so each table comes out in alphabetical
// order, not in the order of the arrays.
json meanings_json() {
  const auto table = [](std::span<const char* const> codes,
                        std::string (*meaning)(const std::string&)) {
    json out = json::object();
    for (const char* code : codes) {
      out[code] = meaning(code);
    }
    return out;
  };
  return {{"statuses", table(kStatusCodes, status_meaning)},
          {"reasons", table(kReasonCodes, reason_meaning)},
          {"set_aside", table(kSetAsideReasons, set_aside_meaning)}};
}

// Sections appear in a fixed order: the understood question, status and reason, the answer line,
// the question line, then evidence, alternatives, objections, what would help and set aside when
// each has content. Rounds follow only with verbose, then notes and the audit card.
std::string render_answer(const json& a, bool verbose) {
  std::string out;
  out += "understood: " + str(a["understood"]["text"], "?") + "\n";
  const std::string status = str(a["status"]);
  out += "status: " + with_meaning(status, status_meaning(status)) + "\n";
  out += "reason: " + with_meaning(str(a["reason_code"]), reason_meaning(str(a["reason_code"]))) +
         "\n";
  // With no answer_kind, the answer is treated as a plain value.
  const std::string kind = str(a["understood"]["answer_kind"], "value");
  const bool has_answer = a["answer"].is_object();
  if (has_answer) {
    // Only a resolved answer is committed to; under any other status the
    // node is the best candidate the evidence points at.
    const bool committed = status == "resolved" || status == "provisionally_resolved";
    const std::string confidence = " (confidence " + fixed(a["answer"]["confidence"], 3) + ")";
    // A committed yes/no answer of "no" also names what the store holds. For example: "answer: no
    // (confidence 0.900); the stored value is Z".
    if (committed && kind == "yes_no" && a["yes_no"].is_string()) {
      const bool yes = str(a["yes_no"]) == "yes";
      out += "answer: " + str(a["yes_no"]) + confidence +
             (yes ? std::string() : "; the stored value is " + str(a["answer"]["text"], "?")) +
             "\n";
    } else if (committed && kind == "yes_no") {
      // Reached only for a relation no catalog declares one-valued: the value
      // it holds does not exclude the one asked about.
      out += "answer: neither yes nor no: the store holds " + str(a["answer"]["text"], "?") +
             ", and no catalog says " + str(a["understood"]["relation"], "the relation") +
             " takes one value, so that does not rule the asked one out\n";
    } else if (committed && kind == "when") {
      out += "answer: " + str(a["when"], "no instant is stated") + confidence + "; from " +
             str(a["answer"]["text"], "?") + "\n";
    } else if (committed && a["answers"].size() > 1) {
      std::string names;
      for (const json& value : a["answers"]) {
        names += (names.empty() ? "" : ", ") + str(value["text"], "?");
      }
      out += "answers: " + names + confidence + "\n";
    } else {
      out += std::string(committed ? "answer: " : "candidate, not committed: ") +
             str(a["answer"]["text"], "?") + confidence + "\n";
    }
  } else if (a["evidence_only"].get<bool>()) {
    out += "answer: none selected (evidence-only mode)\n";
  } else {
    out += "answer: none\n";
  }
  out += "question: " + str(a["question"]) + "  (mode " + str(a["mode"]) + ", as of " +
         str(a["as_of"]) + ", snapshot " + std::to_string(a["snapshot"].get<std::uint64_t>()) +
         ")\n";

  if (!a["paths"].empty()) {
    out += "\nevidence:\n";
    for (const json& path : a["paths"]) {
      render_path(path, "  ", &out);
    }
  }
  if (!a["alternatives"].empty()) {
    out += "\nalternatives:\n";
    for (const json& alternative : a["alternatives"]) {
      out += "  " + str(alternative["text"], "?") + " (" +
             std::to_string(alternative["families"].size()) +
             (alternative["families"].size() == 1 ? " family" : " families") + ")\n";
      for (const json& path : alternative["paths"]) {
        render_path(path, "    ", &out);
      }
    }
  }
  // Support-eligible paths already appear under evidence or alternatives. Here opposition paths go
  // to the "against" text, and paths that are neither go to set aside together with their reasons.
  std::string opposing;
  std::string aside;
  for (const json& candidate : a["candidates"]) {
    std::string against;
    for (const json& path : candidate["paths"]) {
      if (path["opposition_eligible"].get<bool>()) {
        render_path(path, "      ", &against);
      } else if (!path["support_eligible"].get<bool>()) {
        std::string why;
        for (const json& reason : path["excluded_by"]) {
          const std::string code = str(reason);
          why += (why.empty() ? "" : "; ") + with_meaning(code, set_aside_meaning(code));
        }
        // Each reason code gets its sentence, joined with "; ", and the whole is added after the
        // path's head line.
        render_path(path, "  ", &aside, "  (" + why + ")");
      }
    }
    // With an answer, what opposes a rival speaks for the answer, not
    // against it.
    if (!against.empty() && (!has_answer || candidate["selected"].get<bool>())) {
      opposing += "    against '" + str(candidate["text"], "?") + "':\n" + against;
    }
    // Supersession edges are listed under set aside for every candidate, whether or not it was
    // selected.
    for (const json& edge : candidate["superseded_by"]) {
      aside += "  " + str(candidate["text"], "?") + " is superseded: " + edge_written(edge) +
               " (source " + str(edge["source_id"], "none") + ")\n";
    }
  }
  // Objections are what speaks against the answer: contradictions and
  // rivals. Without an answer the opposition also names each candidate's
  // support, which the alternatives already show.
  std::vector<std::string> objections;
  for (const json& objection : a["objections"]) {
    const std::string text = str(objection);
    if (has_answer || !text.starts_with("candidate answer ")) {
      objections.push_back(text);
    }
  }
  if (!objections.empty() || !opposing.empty()) {
    out += "\nobjections:\n";
    for (const std::string& objection : objections) {
      out += "  - " + objection + "\n";
    }
    if (!opposing.empty()) {
      out += "  opposing evidence:\n" + opposing;
    }
  }
  // Requests are printed as given, one per line, and only when the list is not empty.
  const json& requests = a["opposition"]["corroboration_requests"];
  if (!requests.empty()) {
    out += "\nwhat would help:\n";
    for (const json& request : requests) {
      out += "  - " + str(request) + "\n";
    }
  }
  if (!aside.empty()) {
    out += "\nset aside:\n" + aside;
  }

  if (verbose) {
    out += "\nrounds:\n";
    const json& observations = a["trajectory"]["observations"];
    // The first trajectory observation is the pass made before any round; evidence-only mode has
    // none.
    if (!observations.empty()) {
      out += "  initial pass: energy " + fixed(observations[0]["energy"], 4) + ", " +
             str(observations[0]["regime"]) + "\n";
    } else {
      out += "  initial pass: no trajectory (evidence-only mode)\n";
    }
    for (const json& round : a["rounds"]) {
      std::string line = "  round " + std::to_string(round["round"].get<std::uint64_t>()) + ": ";
      // A round that committed nothing prints "no new expansion". Its stop reason, when it has
      // one, follows either way.
      if (round["committed"].get<bool>()) {
        line += "energy " + fixed(round["energy"], 4) + ", " + str(round["regime"], "n/a") + ", " +
                str(round["status_after"]);
      } else {
        line += "no new expansion";
      }
      if (!str(round["stop_reason"]).empty()) {
        line += "; stopped: " + str(round["stop_reason"]);
      }
      out += line + "\n";
    }
    out += "  final energy " + fixed(a["trajectory"]["final_energy"], 4) +
           (a["trajectory"]["practically_stable"].get<bool>() ? ", practically stable"
                                                              : ", not practically stable") +
           "\n";
  }
  // The stability critic's reasons and the trajectory's messages speak the
  // engine's language; a reader who never saw the code gets the rest.
  std::set<std::string> engine;
  // The set is filled only when not verbose, so verbose output keeps every note. Otherwise a note
  // is hidden only when its text exactly matches a reason or a message.
  if (!verbose) {
    for (const json& reason : a["assessment"]["reasons"]) {
      engine.insert(str(reason));
    }
    for (const json& message : a["trajectory"]["messages"]) {
      engine.insert(str(message));
    }
  }
  std::string notes;
  for (const json& note : a["notes"]) {
    const std::string text = str(note);
    // The evidence-only mode says so on the answer line.
    const bool said = !verbose && a["evidence_only"].get<bool>() && text.starts_with("G0 ");
    if (!engine.contains(text) && !said) {
      notes += "  - " + text + "\n";
    }
  }
  if (!notes.empty()) {
    out += "\nnotes:\n" + notes;
  }
  const json& card = a["audit_card"];
  // The audit card line reads its snapshot and event count as unsigned integers, and its
  // fingerprint and bundle hash as strings.
  out += "\naudit card: fingerprint " + str(card["fingerprint"]) + " (snapshot " +
         std::to_string(card["snapshot"].get<std::uint64_t>()) + ", bundle " +
         str(card["bundle_hash"]) + ", " +
         std::to_string(card["event_count"].get<std::uint64_t>()) + " events)\n";
  return out;
}

// Nodes and edges go into maps keyed by id, so the output lists them in id order and draws each
// only once. A node's label is the text written last for it.
std::string render_dot(const json& a) {
  // Each edge is drawn once, in the strongest role it plays: the answer's
  // support, then opposition, then an alternative's support, then set aside.
  enum Role { kAside = 0, kAlternative = 1, kOpposing = 2, kSupport = 3 };
  struct Drawn {
    Role role = kAside;
    json edge;
    std::string why;
  };
  std::map<std::uint64_t, Drawn> edges;
  std::map<std::uint64_t, std::string> nodes;
  // Edges marked missing are skipped. A role replaces the stored one only when it is strictly
  // stronger, so an edge that is in a selected candidate's support and also in another candidate's
  // opposition is drawn as support. Between two aside entries, the first reason stays.
  const auto take = [&](const json& path, Role role, const std::string& why) {
    for (const json& edge : path["edges"]) {
      if (edge.contains("missing")) {
        continue;
      }
      nodes[edge["subject"]["node"].get<std::uint64_t>()] = str(edge["subject"]["text"], "?");
      nodes[edge["object"]["node"].get<std::uint64_t>()] = str(edge["object"]["text"], "?");
      Drawn& drawn = edges[edge["id"].get<std::uint64_t>()];
      if (drawn.edge.is_null() || role > drawn.role) {
        drawn = {role, edge, why};
      }
    }
  };
  const std::uint64_t answer =
      a["answer"].is_object() ? a["answer"]["node"].get<std::uint64_t>() : 0;
  const std::string status = str(a["status"]);
  // As in render_answer, only these two statuses count as committed.
  const bool committed = status == "resolved" || status == "provisionally_resolved";
  // The values committed to (co-answers of a many-valued relation too), and
  // the candidates with support of their own that are not among them.
  std::set<std::uint64_t> answers;
  for (const json& value : a["answers"]) {
    answers.insert(value["node"].get<std::uint64_t>());
  }
  std::set<std::uint64_t> rivals;
  for (const json& alternative : a["alternatives"]) {
    rivals.insert(alternative["node"].get<std::uint64_t>());
  }
  std::set<std::uint64_t> superseded;
  // Every candidate becomes a node even when none of its paths has an edge. A path is classed as
  // support first, then opposition, then aside.
  for (const json& candidate : a["candidates"]) {
    const bool selected = candidate["selected"].get<bool>();
    nodes[candidate["node"].get<std::uint64_t>()] = str(candidate["text"], "?");
    for (const json& path : candidate["paths"]) {
      if (path["support_eligible"].get<bool>()) {
        take(path, selected ? kSupport : kAlternative, "");
      } else if (path["opposition_eligible"].get<bool>()) {
        take(path, kOpposing, "");
      } else {
        take(path, kAside, joined(path["excluded_by"]));
      }
    }
    for (const json& edge : candidate["superseded_by"]) {
      superseded.insert(candidate["node"].get<std::uint64_t>());
      // Each supersession edge is wrapped as a one-edge path so that take can draw it, as aside
      // with no reason.
      take(json{{"edges", json::array({edge})}}, kAside, "");
    }
  }

  std::string out = "digraph evidence {\n";
  // The newlines joining question, understood text and status become DOT line breaks inside
  // dot_quoted.
  out +=
      "  label=" +
      dot_quoted(str(a["question"]) + "\nunderstood: " + str(a["understood"]["text"], "?") + "\n" +
                 str(a["status"]) + " (" + str(a["reason_code"]) + "): " + status_meaning(status)) +
      ";\n  labelloc=t;\n  rankdir=LR;\n";
  out += "  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  out += "  edge [fontname=\"Helvetica\", fontsize=10];\n";
  out += legend();
  // Styles go by precedence: a committed answer or co-answer, then the uncommitted best candidate
  // relabelled, then a rival that is not an answer, then a superseded node greyed out. Every other
  // node keeps the plain box.
  for (const auto& [id, text] : nodes) {
    std::string attributes = "label=" + dot_quoted(text);
    if (committed && (id == answer || answers.contains(id))) {
      attributes += kCommittedStyle;
    } else if (id == answer) {
      // The best candidate of an answer that is not committed to is never
      // drawn as one that is.
      attributes = "label=" + dot_quoted(text + "\n(candidate, not committed)") + kCandidateStyle;
    } else if (rivals.contains(id) && !answers.contains(id)) {
      attributes += kRivalStyle;
    } else if (superseded.contains(id)) {
      attributes += ", color=grey60, fontcolor=grey45";
    }
    // Node names are "n" plus the store id, and the edges below use the same names.
    out += "  n" + std::to_string(id) + " [" + attributes + "];\n";
  }
  for (const auto& [id, drawn] : edges) {
    const json& edge = drawn.edge;
    const std::string family = str(edge["family"], "no family");
    std::string label = str(edge["relation"], "?") + "\n" + family;
    std::string attributes;
    switch (drawn.role) {
      case kSupport:
        attributes = "color=\"#1b7a1b\", penwidth=2";
        break;
      case kAlternative:
        attributes = "color=black";
        break;
      case kOpposing:
        attributes = "color=red, fontcolor=red, style=dashed";
        break;
      case kAside:
        label += drawn.why.empty() ? "" : "\n(" + drawn.why + ")";
        attributes = "color=grey60, fontcolor=grey45, style=dotted";
        break;
    }
    // Each drawn edge also carries an id attribute "e" plus its edge id in the DOT output.
    out += "  n" + std::to_string(edge["subject"]["node"].get<std::uint64_t>()) + " -> n" +
           std::to_string(edge["object"]["node"].get<std::uint64_t>()) +
           " [label=" + dot_quoted(label) + ", " + attributes +
           ", id=" + dot_quoted("e" + std::to_string(id)) + "];\n";
  }
  out += "}\n";
  return out;
}

// An empty section stays on its title line, for example "windows: every window holds". Otherwise
// the section lists each code with its count and example edges.
std::string render_check(const json& c) {
  std::string out = "store: " + std::to_string(c["nodes"].get<std::uint64_t>()) + " nodes, " +
                    std::to_string(c["edges"].get<std::uint64_t>()) + " edges at snapshot " +
                    std::to_string(c["snapshot"].get<std::uint64_t>()) + ", windows judged at " +
                    str(c["as_of"]) + "\n";
  const auto section = [&](const char* title, const json& list, const char* none) {
    out += std::string("\n") + title + ":";
    if (list.empty()) {
      out += std::string(" ") + none + "\n";
      return;
    }
    out += "\n";
    for (const json& entry : list) {
      out += "  " + str(entry["code"]) + ": " +
             std::to_string(entry["count"].get<std::uint64_t>()) + "\n";
      for (const json& example : entry["examples"]) {
        out += "    edge " + std::to_string(example["edge"].get<std::uint64_t>()) + ": " +
               str(example["written"]) + " (source " + str(example["source_id"], "none") +
               "): " + str(example["message"]) + "\n";
      }
    }
  };
  section("provenance findings", c["findings"], "none");
  section("windows", c["windows"], "every window holds");
  out += "\nevidence lifecycle:";
  // The lifecycle object's keys come out sorted, each followed by its count.
  for (const auto& [word, count] : c["lifecycle"].items()) {
    out += " " + word + " " + std::to_string(count.get<std::uint64_t>());
  }
  out += c["lifecycle"].empty() ? " no edges\n" : "\n";
  return out;
}

// Proposals are numbered from 1. "none" appears when there are no hypotheses, but notes and
// diagnostics are printed regardless.
std::string render_hypotheses(const json& h) {
  std::string out = "understood: " + str(h["understood"]["text"], "?") + "\n";
  out += "hypotheses for \"" + str(h["question"]) + "\" (mode " + str(h["mode"]) + ", as of " +
         str(h["as_of"]) + "; reasoning " + str(h["reasoning_status"]) + "; none committed)\n";
  if (h["hypotheses"].empty()) {
    out += "  none\n";
  }
  std::size_t index = 0;
  for (const json& proposal : h["hypotheses"]) {
    std::string support;
    for (const json& node : proposal["supporting_nodes"]) {
      support += (support.empty() ? "" : ", ") + str(node["text"], "?");
    }
    out += "  " + std::to_string(++index) + ". " + str(proposal["text"], "?") + " (confidence " +
           fixed(proposal["confidence"], 3) + ")" +
           (support.empty() ? std::string() : "; evidence through " + support) + "\n";
  }
  for (const json& note : h["reasoning_notes"]) {
    out += "  - " + str(note) + "\n";
  }
  for (const json& diagnostic : h["diagnostics"]) {
    out += "  ! " + str(diagnostic) + "\n";
  }
  return out;
}

// The retracted and unknown-relation remarks appear only when their counts are above zero.
std::string render_stats(const json& s) {
  const auto count = [](const json& value) { return std::to_string(value.get<std::uint64_t>()); };
  std::string out = "snapshot " + count(s["snapshot"]) + ": " + count(s["nodes"]) + " entities, " +
                    count(s["edges"]) + " statements";
  if (s["retracted_edges"].get<std::uint64_t>() > 0) {
    out += " (" + count(s["retracted_edges"]) + " of them retracted)";
  }
  out += "\n";
  out += "relations in use: " + count(s["relations"]);
  if (s["unknown_relations"].get<std::uint64_t>() > 0) {
    out += " (" + count(s["unknown_relations"]) +
           " unknown to the catalog: tessarin show relations lists them)";
  }
  out += "\n";
  const json& catalog = s["catalog"];
  out += "catalog: " + count(catalog["relations"]) + " relations, " +
         count(catalog["declared_relations"]) + " declared";
  // A null catalog snapshot means no catalog is stored and only the core relations apply;
  // otherwise the line also gives the number of stored catalogs, as singular or plural.
  out += catalog["snapshot"].is_null()
             ? std::string(" (the core relations only)")
             : " (stored at snapshot " + count(catalog["snapshot"]) + ", " + count(s["catalogs"]) +
                   (s["catalogs"].get<std::uint64_t>() == 1 ? " catalog" : " catalogs") +
                   " stored in all)";
  out += "\n";
  out += "sources: " + count(s["sources"]) + ", evidence families: " + count(s["families"]) +
         ", retractions: " + count(s["retractions"]) + "\n";
  // A null earliest prints "none", equal ends print once, and other ends print as "earliest to
  // latest". Values that are not RFC 3339 are counted after them.
  const auto span = [&](const char* title, const json& value) {
    out += std::string(title) + ": ";
    if (value["earliest"].is_null()) {
      out += "none";
    } else if (value["earliest"] == value["latest"]) {
      out += str(value["earliest"]);
    } else {
      out += str(value["earliest"]) + " to " + str(value["latest"]);
    }
    if (value["unreadable"].get<std::uint64_t>() > 0) {
      out += " (" + count(value["unreadable"]) + " not RFC 3339)";
    }
    out += "\n";
  };
  span("observed", s["observed_at"]);
  span("windows open", s["valid_from"]);
  span("windows close", s["valid_until"]);
  return out;
}

std::string render_relations(const json& r) {
  std::string out;
  const auto list = [](const json& values) {
    std::string text;
    for (const json& value : values) {
      text += (text.empty() ? "" : ", ") + str(value);
    }
    return text;
  };
  // A core relation that a catalog also declares is counted only as core, and below it is labelled
  // "extended by the catalog".
  std::size_t core = 0;
  std::size_t declared = 0;
  for (const json& relation : r["relations"]) {
    core += relation["core"].get<bool>() ? 1 : 0;
    declared += relation["declared"].get<bool>() && !relation["core"].get<bool>() ? 1 : 0;
  }
  out += "relations of the catalog (" + std::to_string(core) + " core, " +
         std::to_string(declared) + " declared):\n";
  for (const json& relation : r["relations"]) {
    const std::uint64_t edges = relation["edges"].get<std::uint64_t>();
    out += "  " + str(relation["name"]) + ": " + std::to_string(edges) +
           (edges == 1 ? " statement" : " statements");
    if (relation["retracted"].get<std::uint64_t>() > 0) {
      out += " (" + std::to_string(relation["retracted"].get<std::uint64_t>()) + " retracted)";
    }
    out += relation["many_valued"].get<bool>() ? ", many values" : ", one value at a time";
    const std::string domain = list(relation["domain"]);
    const std::string range = list(relation["range"]);
    // When only one side is constrained, the other prints as "any"; when neither is, the clause is
    // left out.
    if (!domain.empty() || !range.empty()) {
      out += ", " + (domain.empty() ? std::string("any") : domain) + " -> " +
             (range.empty() ? std::string("any") : range);
    }
    std::vector<std::string> flags;
    // Flags are checked and printed in this fixed order.
    for (const char* flag : {"symmetric", "transitive", "temporal", "causal"}) {
      if (relation[flag].get<bool>()) {
        flags.emplace_back(flag);
      }
    }
    for (const std::string& flag : flags) {
      out += ", " + flag;
    }
    if (relation["declared"].get<bool>()) {
      out += relation["core"].get<bool>() ? " (extended by the catalog)" : " (declared)";
    }
    out += "\n";
    // Aliases, inverse aliases and question phrases share one indented line, separated by "; ",
    // and the line is left out when all three are empty.
    std::string more;
    if (!relation["aliases"].empty()) {
      more += "aliases: " + list(relation["aliases"]);
    }
    if (!relation["inverse_aliases"].empty()) {
      more += (more.empty() ? "" : "; ") + std::string("read the other way round: ") +
              list(relation["inverse_aliases"]);
    }
    if (!relation["question_phrases"].empty()) {
      more += (more.empty() ? "" : "; ") + std::string("asked as: ") +
              list(relation["question_phrases"]);
    }
    if (!more.empty()) {
      out += "      " + more + "\n";
    }
  }
  if (!r["unknown"].empty()) {
    out +=
        "\nunknown relations (kept as written; declare them in a catalog, tessarin ingest "
        "--catalog FILE, to give them aliases, types and question phrases):\n";
    for (const json& relation : r["unknown"]) {
      const std::uint64_t edges = relation["edges"].get<std::uint64_t>();
      out += "  " + str(relation["name"]) + ": " + std::to_string(edges) +
             (edges == 1 ? " statement\n" : " statements\n");
    }
  }
  if (!r["annotation_keys"].empty()) {
    out += "\nannotation keys the catalog declares: " + list(r["annotation_keys"]) + "\n";
  }
  return out;
}

std::string render_sources(const json& s) {
  std::string out;
  // `key` names the field that labels an entry: "source_id" for sources and "family" for families.
  const auto section = [&](const char* title, const json& entries, const char* key) {
    out += std::string(title) + " (" + std::to_string(entries.size()) + "):";
    out += entries.empty() ? " none\n" : "\n";
    for (const json& entry : entries) {
      const std::uint64_t edges = entry["edges"].get<std::uint64_t>();
      out += "  " + str(entry[key]) + ": " + std::to_string(edges) +
             (edges == 1 ? " statement" : " statements");
      if (entry["retracted"].get<std::uint64_t>() > 0) {
        out += " (" + std::to_string(entry["retracted"].get<std::uint64_t>()) + " retracted)";
      }
      out += "\n";
    }
  };
  section("sources", s["sources"], "source_id");
  section("evidence families", s["families"], "family");
  // These edges were counted under their source as the family, which the note tells the reader.
  if (s["without_family"].get<std::uint64_t>() > 0) {
    out += "statements without a family id: " +
           std::to_string(s["without_family"].get<std::uint64_t>()) +
           " (each counts for its source as its family)\n";
  }
  if (s["without_source"].get<std::uint64_t>() > 0) {
    out +=
        "statements without a source: " + std::to_string(s["without_source"].get<std::uint64_t>()) +
        "\n";
  }
  return out;
}

std::string render_entities(const json& e) {
  std::string out;
  const std::uint64_t total = e["total_entities"].get<std::uint64_t>();
  // A null "like" means a plain listing, whose header shows how many of the total are listed. A
  // search header shows the match count, "and more" when there are more, and "none" when nothing
  // matched.
  if (e["like"].is_null()) {
    out += "entities (" + std::to_string(e["entities"].size()) + " of " + std::to_string(total) +
           "):\n";
  } else {
    out += "entities named like '" + str(e["like"]) + "' (" + std::to_string(e["entities"].size()) +
           (e["more"].get<bool>() ? " and more" : "") +
           "):" + (e["entities"].empty() ? " none" : "") + "\n";
  }
  for (const json& entity : e["entities"]) {
    out += "  " + str(entity["text"], "?") + "  (node " +
           std::to_string(entity["node"].get<std::uint64_t>());
    if (entity["type"].is_string()) {
      out += ", " + str(entity["type"]);
    }
    out += "; " + std::to_string(entity["outgoing"].get<std::uint64_t>()) + " out, " +
           std::to_string(entity["incoming"].get<std::uint64_t>()) + " in";
    // The "match" field is read only when present; "part" marks a name that holds the words asked
    // but is not an exact match.
    if (entity.contains("match") && str(entity["match"]) == "part") {
      out += "; its name holds the words asked";
    }
    out += ")\n";
  }
  if (e["like"].is_null() && e["more"].get<bool>()) {
    // The remainder is total minus the entities shown: with 120 entities and 50 listed, it prints
    // "... 70 more".
    out += "  ... " + std::to_string(total - e["entities"].size()) +
           " more: --limit N lists more, --like TEXT finds names\n";
  }
  // Suggestions are listed whenever the object has any.
  if (!e["suggestions"].empty()) {
    out += "did you mean: " + joined(e["suggestions"]) + "?\n";
  }
  return out;
}

std::string render_facts(const json& f) {
  std::string out;
  for (const json& entity : f["entities"]) {
    out += str(entity["text"], "?") + "  (node " +
           std::to_string(entity["node"].get<std::uint64_t>()) +
           (entity["type"].is_string() ? ", " + str(entity["type"]) : std::string()) + "; " +
           std::to_string(entity["facts"].size()) +
           (entity["facts"].size() == 1 ? " statement" : " statements") + ", windows judged at " +
           str(f["as_of"]) + ")\n";
    for (const json& edge : entity["facts"]) {
      // Each fact is wrapped as a one-edge path so render_edges prints it as its statement plus
      // its provenance line.
      render_edges(json{{"edges", json::array({edge})}}, "  ", &out);
    }
    // "more" is set per entity, since the limit applies to each entity separately.
    if (entity["more"].get<bool>()) {
      out += "  ... more: --limit N shows more\n";
    }
  }
  return out;
}

}  // namespace tessarin::tools
