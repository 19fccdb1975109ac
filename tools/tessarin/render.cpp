#include "render.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace tessarin::tools {
namespace {

using nlohmann::json;

std::string fixed(const json& value, int digits) {
  if (!value.is_number()) {
    return "n/a";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value.get<double>());
  return text;
}

std::string str(const json& value, const char* fallback = "") {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string joined(const json& list, const char* separator = ", ") {
  std::string text;
  for (const json& item : list) {
    text += (text.empty() ? "" : separator) +
            (item.is_string() ? item.get<std::string>() : item.dump());
  }
  return text;
}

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

std::string edge_written(const json& edge) {
  return str(edge["subject"]["text"], "?") + " --" + str(edge["relation"], "?") + "--> " +
         str(edge["object"]["text"], "?");
}

// One line per edge: the statement, then where it comes from and when it
// holds.
void render_edges(const json& path, const std::string& indent, std::string* out) {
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
    if (str(edge["evidence_state"]) != "active") {
      line += ", evidence " + str(edge["evidence_state"]);
    }
    *out += line + "\n";
  }
}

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
    render_edges(path, indent, &one);
    *out += one.substr(one.find('\n') + 1);
  }
}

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

std::string render_answer(const json& a) {
  std::string out;
  out += "understood: " + str(a["understood"]["text"], "?") + "\n";
  out += "status: " + str(a["status"]) + " (" + str(a["reason_code"]) + ")\n";
  const std::string status = str(a["status"]);
  const std::string kind = str(a["understood"]["answer_kind"], "value");
  if (a["answer"].is_object()) {
    // Only a resolved answer is committed to; under any other status the
    // node is the best candidate the evidence points at.
    const bool committed = status == "resolved" || status == "provisionally_resolved";
    const std::string confidence = " (confidence " + fixed(a["answer"]["confidence"], 3) + ")";
    if (committed && kind == "yes_no" && a["yes_no"].is_string()) {
      const bool yes = str(a["yes_no"]) == "yes";
      out += "answer: " + str(a["yes_no"]) + confidence +
             (yes ? std::string() : "; the stored value is " + str(a["answer"]["text"], "?")) +
             "\n";
    } else if (committed && kind == "yes_no") {
      out +=
          "answer: neither yes nor no; the stored value is " + str(a["answer"]["text"], "?") + "\n";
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
  std::string opposing;
  std::string aside;
  for (const json& candidate : a["candidates"]) {
    std::string against;
    for (const json& path : candidate["paths"]) {
      if (path["opposition_eligible"].get<bool>()) {
        render_path(path, "      ", &against);
      } else if (!path["support_eligible"].get<bool>()) {
        render_path(path, "  ", &aside, "  (" + joined(path["excluded_by"]) + ")");
      }
    }
    if (!against.empty()) {
      opposing += "    against '" + str(candidate["text"], "?") + "':\n" + against;
    }
    for (const json& edge : candidate["superseded_by"]) {
      aside += "  " + str(candidate["text"], "?") + " is superseded: " + edge_written(edge) +
               " (source " + str(edge["source_id"], "none") + ")\n";
    }
  }
  const json& requests = a["opposition"]["corroboration_requests"];
  if (!a["objections"].empty() || !opposing.empty() || !requests.empty()) {
    out += "\nobjections:\n";
    for (const json& objection : a["objections"]) {
      out += "  - " + str(objection) + "\n";
    }
    for (const json& request : requests) {
      out += "  - " + str(request) + "\n";
    }
    if (!opposing.empty()) {
      out += "  opposing evidence:\n" + opposing;
    }
  }
  if (!aside.empty()) {
    out += "\nset aside:\n" + aside;
  }

  out += "\nrounds:\n";
  const json& observations = a["trajectory"]["observations"];
  if (!observations.empty()) {
    out += "  initial pass: energy " + fixed(observations[0]["energy"], 4) + ", " +
           str(observations[0]["regime"]) + "\n";
  } else {
    out += "  initial pass: no trajectory (evidence-only mode)\n";
  }
  for (const json& round : a["rounds"]) {
    std::string line = "  round " + std::to_string(round["round"].get<std::uint64_t>()) + ": ";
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
  if (!a["notes"].empty()) {
    out += "\nnotes:\n";
    for (const json& note : a["notes"]) {
      out += "  - " + str(note) + "\n";
    }
  }
  const json& card = a["audit_card"];
  out += "\naudit card: fingerprint " + str(card["fingerprint"]) + " (snapshot " +
         std::to_string(card["snapshot"].get<std::uint64_t>()) + ", bundle " +
         str(card["bundle_hash"]) + ", " +
         std::to_string(card["event_count"].get<std::uint64_t>()) + " events)\n";
  return out;
}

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
  std::set<std::uint64_t> superseded;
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
      take(json{{"edges", json::array({edge})}}, kAside, "");
    }
  }

  std::string out = "digraph evidence {\n";
  out += "  label=" +
         dot_quoted(str(a["question"]) + "\nunderstood: " + str(a["understood"]["text"], "?") +
                    "\n" + str(a["status"]) + " (" + str(a["reason_code"]) + ")") +
         ";\n  labelloc=t;\n  rankdir=LR;\n";
  out += "  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  out += "  edge [fontname=\"Helvetica\", fontsize=10];\n";
  for (const auto& [id, text] : nodes) {
    std::string attributes = "label=" + dot_quoted(text);
    if (id == answer) {
      attributes += ", style=\"rounded,filled,bold\", fillcolor=\"#d9f2d9\", peripheries=2";
    } else if (superseded.contains(id)) {
      attributes += ", color=grey60, fontcolor=grey45";
    }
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
    out += "  n" + std::to_string(edge["subject"]["node"].get<std::uint64_t>()) + " -> n" +
           std::to_string(edge["object"]["node"].get<std::uint64_t>()) +
           " [label=" + dot_quoted(label) + ", " + attributes +
           ", id=" + dot_quoted("e" + std::to_string(id)) + "];\n";
  }
  out += "}\n";
  return out;
}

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
  for (const auto& [word, count] : c["lifecycle"].items()) {
    out += " " + word + " " + std::to_string(count.get<std::uint64_t>());
  }
  out += c["lifecycle"].empty() ? " no edges\n" : "\n";
  return out;
}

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

}  // namespace tessarin::tools
