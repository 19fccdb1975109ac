/*
 * Builds the JSON pieces that the command's objects share. Free helpers turn enums into stable
 * names, print 64-bit values as hex and place an evidence window relative to an instant. A
 * JsonParts object fixes one store, one snapshot and one parsed instant for its life. It caches
 * node texts, so node() and text() read each node from the store at most once. edge() combines the
 * stored edge, its provenance findings and the evidence read from its metadata, and
 * superseded_by() builds its list through edge().
 */
#include "json_parts.h"

#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace tessarin::tools {
namespace {

using nlohmann::json;

// Tries the keys in order and returns the first value that is present and non-empty. For keys
// {"a","b"} with a="" and b="x", it returns b's value. An empty value counts as absent, and the
// result is nullptr when no key qualifies.
const std::string* value_of(const Metadata& metadata, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = metadata.find(key);
    if (found != metadata.end() && !found->second.empty()) {
      return &found->second;
    }
  }
  return nullptr;
}

json text_or_null(const std::string* text) {
  return text == nullptr ? json(nullptr) : json(*text);
}

}  // namespace

// The buffer holds 16 digits plus the terminator, and %016 pads with zeros, so 255 prints as
// "00000000000000ff".
std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

const char* edge_kind_name(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::observed:
      return "observed";
    case EdgeKind::discovered:
      return "discovered";
    case EdgeKind::inferred:
      return "inferred";
    case EdgeKind::reinforced:
      return "reinforced";
    case EdgeKind::hypothesized:
      return "hypothesized";
  }
  // Reached only for a value that none of the named enumerators covers.
  return "unknown";
}

std::string relation_class_name(RelationClass relation_class) {
  switch (relation_class) {
    case RelationClass::compressed_shortcut:
      return "compressed_shortcut";
    case RelationClass::analogy:
      return "analogy";
    case RelationClass::causal:
      return "causal";
    case RelationClass::contradiction:
      return "contradiction";
    case RelationClass::association:
      return "association";
    case RelationClass::supersession:
      return "supersession";
  }
  // A value with no name still gets a distinct one, so 9 prints as "class_9".
  return "class_" + std::to_string(static_cast<unsigned>(relation_class));
}

// An unreadable window is reported before anything else. An instant before valid_from is checked
// ahead of valid_at, so that "not yet open" is told apart from every other rejection, and each of
// those reads as expired.
WindowState window_state(const Metadata& metadata, const Rfc3339Instant& instant) {
  TemporalValidity window;
  if (!parse_temporal_validity(metadata, &window).is_ok()) {
    return WindowState::invalid;
  }
  if (window.has_from && instant < window.valid_from) {
    return WindowState::not_yet_open;
  }
  return valid_at(window, instant) ? WindowState::holds : WindowState::expired;
}

const char* window_state_name(WindowState state) {
  switch (state) {
    case WindowState::holds:
      return "holds";
    case WindowState::not_yet_open:
      return "not_yet_open";
    case WindowState::expired:
      return "expired";
    case WindowState::invalid:
      return "invalid";
  }
  return "invalid";
}

JsonParts::JsonParts(const TessarinDB& db, std::uint64_t snapshot, const std::string& instant)
    : db_(db), snapshot_(snapshot) {
  // A failed parse resets instant_ to a value-initialized instant instead of keeping whatever the
  // parse left in it.
  if (!parse_rfc3339(instant, &instant_).is_ok()) {
    instant_ = {};
  }
}

std::string JsonParts::text(NodeId id) {
  // try_emplace adds an empty entry only on the first request, and the store is read only then. A
  // node the store lacks stays cached as nullopt, is not looked up again and reads as "?".
  auto [it, inserted] = texts_.try_emplace(id);
  if (inserted) {
    if (const std::optional<Node> node = db_.get_node(id, snapshot_)) {
      it->second = node->text;
    }
  }
  return it->second.value_or("?");
}

json JsonParts::node(NodeId id) {
  (void)text(id);
  const std::optional<std::string>& known = texts_.at(id);
  return {{"node", id}, {"text", known ? json(*known) : json(nullptr)}};
}

json JsonParts::edge(EdgeId id, const EvidenceRef* evidence) {
  // An edge absent at this snapshot becomes {"id", "missing": true} instead of an error.
  const std::optional<Edge> stored = db_.get_edge(id, snapshot_);
  if (!stored) {
    return {{"id", id}, {"missing", true}};
  }
  return edge(*stored, evidence);
}

json JsonParts::edge(const Edge& edge, const EvidenceRef* evidence) {
  const Metadata& m = edge.metadata;
  const EdgeProvenanceAssessment assessment = assess_edge_provenance(edge);
  const EvidenceRef read = read_evidence_ref(m);
  // Empty strings become nullptr, so text_or_null writes them as JSON null.
  const auto named = [](const std::string& text) { return text.empty() ? nullptr : &text; };
  const std::string* source = named(read.source_id);
  const std::string* family_id = named(read.evidence_family_id);
  // Without a family id, the source stands in as the family, so "family" is null only when both
  // are empty.
  const std::string* family = family_id != nullptr ? family_id : source;
  json findings = json::array();
  for (const ProvenanceFinding& finding : assessment.findings) {
    findings.push_back({{"code", finding.code}, {"message", finding.message}});
  }
  // The relation comes straight from the raw "relation_id" metadata and is null when that key is
  // absent.
  const auto relation = m.find("relation_id");
  // evidence_state prefers the evidence the caller passes in over the state written in the
  // metadata, and the window is judged at instant_.
  return {
      {"id", edge.id},
      {"subject", node(edge.source)},
      {"relation", relation == m.end() ? json(nullptr) : json(relation->second)},
      {"object", node(edge.target)},
      {"kind", edge_kind_name(edge.kind)},
      {"relation_class", relation_class_name(edge.relation_class)},
      {"confidence", edge.confidence},
      {"source_id", text_or_null(source)},
      {"evidence_family_id", text_or_null(family_id)},
      {"family", text_or_null(family)},
      {"observed_at", text_or_null(named(read.observed_at))},
      {"span", text_or_null(named(read.span))},
      {"valid_from", text_or_null(value_of(m, {"valid_from"}))},
      {"valid_until", text_or_null(value_of(m, {"valid_until"}))},
      {"evidence_state", evidence != nullptr ? evidence->evidence_state : read.evidence_state},
      {"window", window_state_name(window_state(m, instant_))},
      {"findings", std::move(findings)},
      {"metadata", m},
  };
}

json JsonParts::superseded_by(NodeId node) {
  json edges = json::array();
  for (const Edge& incoming : db_.incoming_edges(node, snapshot_)) {
    // Keeps only supersession edges and skips any that start at the node itself.
    if (incoming.relation_class == RelationClass::supersession && incoming.source != node) {
      edges.push_back(edge(incoming, nullptr));
    }
  }
  return edges;
}

}  // namespace tessarin::tools
