/*
 * Builds JSON views of a store at one snapshot for the show command: totals and time spans, the
 * relation catalog set against the relations edges use, edge counts per source and evidence
 * family, entity search by exact and partial name with typo suggestions, and the facts around a
 * named entity. Each public function first turns kCurrentSnapshot into the store's present
 * snapshot, so every read within one call sees the same state, and writes `*out` only when it
 * returns ok. Name search shares three helpers: words_of splits a normalised key, part_matches
 * scans the names that hold the key's rarest word, and near_words proposes stored words for words
 * that no name holds.
 */
#include "inspect.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "answer.h"
#include "catalog.h"
#include "json_parts.h"
#include "tessarin/epistemic.h"
#include "tessarin/name_linker.h"

namespace tessarin::tools {
namespace {

using nlohmann::json;

// The part-name search reads at most this many names that hold the rarest
// word of the text: enough for any name a person types, bounded for a word
// that thousands of names share.
constexpr std::uint64_t kMaxPartCandidates = 20000;
// Typo suggestions per word that names nothing.
constexpr std::uint64_t kSuggestions = 3;

// Splits on single spaces and drops empty pieces, so "new  york " gives {"new", "york"}; min()
// turns npos into the end of the key, and start then passes the size and ends the loop.
std::vector<std::string> words_of(const std::string& key) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < key.size()) {
    const std::size_t end = std::min(key.find(' ', start), key.size());
    if (end > start) {
      words.push_back(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return words;
}

// An absent key and an empty value both give "", so callers cannot tell them apart.
std::string metadata_of(const Node& node, const char* key) {
  const auto found = node.metadata.find(key);
  return found == node.metadata.end() ? std::string() : found->second;
}

// A node that is not visible at `snapshot` yields only its id and a null text; an empty
// entity_type becomes null; "match" is present only when a kind of match is given.
json entity_json(const TessarinDB& db, NodeId id, std::uint64_t snapshot, const char* match) {
  const std::optional<Node> node = db.get_node(id, snapshot);
  if (!node) {
    return {{"node", id}, {"text", nullptr}};
  }
  const std::string type = metadata_of(*node, "entity_type");
  json entity = {{"node", id},
                 {"text", node->text},
                 {"key", metadata_of(*node, "entity_key")},
                 {"type", type.empty() ? json(nullptr) : json(type)},
                 {"outgoing", db.outgoing_edges(id, snapshot).size()},
                 {"incoming", db.incoming_edges(id, snapshot).size()}};
  if (match != nullptr) {
    entity["match"] = match;
  }
  return entity;
}

// Entities whose names hold every word of `key`, without those named `key`
// exactly, ascending, at most `limit`; `*more` says whether others were left
// out.
std::vector<NodeId> part_matches(const TessarinDB& db, const std::vector<std::string>& words,
                                 const std::string& key, std::uint64_t limit,
                                 std::uint64_t snapshot, bool* more) {
  *more = false;
  std::vector<NodeId> found;
  if (words.empty()) {
    return found;
  }
  // Candidates are read only for the word held by the fewest names, which keeps the scan small; on
  // a tie the earlier word is kept.
  const std::string* rarest = &words.front();
  std::uint64_t fewest = db.nodes_with_word_count(*rarest, snapshot);
  for (const std::string& word : words) {
    const std::uint64_t count = db.nodes_with_word_count(word, snapshot);
    if (count < fewest) {
      fewest = count;
      rarest = &word;
    }
  }
  // A word that no name holds means that no name can hold every word.
  if (fewest == 0) {
    return found;
  }
  // Only the first kMaxPartCandidates names are examined, so a match beyond them is neither listed
  // nor reflected in `*more`.
  for (const NodeId id : db.nodes_with_word(*rarest, kMaxPartCandidates, snapshot)) {
    const std::optional<Node> node = db.get_node(id, snapshot);
    if (!node) {
      continue;
    }
    const std::string name = metadata_of(*node, "entity_key");
    // Exact matches are left out because entities_json lists them separately as "exact".
    if (name == key) {
      continue;
    }
    const std::vector<std::string> theirs = words_of(name);
    // Membership is by whole word, not by substring: "york" matches "new york" but not
    // "yorkshire".
    const bool holds_all = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
      return std::find(theirs.begin(), theirs.end(), word) != theirs.end();
    });
    if (!holds_all) {
      continue;
    }
    // The limit is checked before the push, so `*more` is set only when a further match really
    // exists; with a limit of 0 the first match sets it.
    if (found.size() >= limit) {
      *more = true;
      break;
    }
    found.push_back(id);
  }
  return found;
}

// Stored name words near the words of `key` that no name holds.
std::vector<std::string> near_words(const TessarinDB& db, const std::vector<std::string>& words,
                                    std::uint64_t snapshot) {
  std::vector<std::string> near;
  for (const std::string& word : words) {
    // Suggestions are sought only for words that no name holds; a word that is present needs none.
    if (db.nodes_with_word_count(word, snapshot) > 0) {
      continue;
    }
    for (std::string& candidate : db.name_words_near(word, 2, kSuggestions, snapshot)) {
      // Duplicates across words are dropped, keeping order of first appearance.
      if (std::find(near.begin(), near.end(), candidate) == near.end()) {
        near.push_back(std::move(candidate));
      }
    }
  }
  return near;
}

// The earliest and latest of the instants among `tally`'s values, as
// written, and how many values do not read as instants.
json span_json(const std::map<std::string, EdgeTally>& tally) {
  // Instants are compared after parsing rather than as text, so values written with different
  // offsets still order correctly; the text is kept as written. Strict comparisons keep the first
  // of equal instants in the map's text order.
  std::optional<std::pair<Rfc3339Instant, std::string>> first;
  std::optional<std::pair<Rfc3339Instant, std::string>> last;
  std::uint64_t unreadable = 0;
  for (const auto& [text, counted] : tally) {
    Rfc3339Instant instant;
    if (!parse_rfc3339(text, &instant).is_ok()) {
      // Counts edges, not distinct values: a single unreadable value on 5 edges adds 5.
      unreadable += counted.edges;
      continue;
    }
    if (!first || instant < first->first) {
      first.emplace(instant, text);
    }
    if (!last || last->first < instant) {
      last.emplace(instant, text);
    }
  }
  return {{"earliest", first ? json(first->second) : json(nullptr)},
          {"latest", last ? json(last->second) : json(nullptr)},
          {"unreadable", unreadable}};
}

std::uint64_t total(const std::map<std::string, EdgeTally>& tally, bool retracted) {
  std::uint64_t sum = 0;
  for (const auto& [value, counted] : tally) {
    // `retracted` selects which column of each tally is summed.
    sum += retracted ? counted.retracted : counted.edges;
  }
  return sum;
}

std::uint64_t resolve(const TessarinDB& db, std::uint64_t snapshot) {
  return snapshot == kCurrentSnapshot ? db.snapshot() : snapshot;
}

json definition_json(const RelationDefinition& d) {
  return {{"name", d.name},
          {"aliases", d.aliases},
          {"inverse_aliases", d.inverse_aliases},
          {"domain", d.domain_types},
          {"range", d.range_types},
          {"inverse", d.inverse ? json(*d.inverse) : json(nullptr)},
          {"symmetric", d.symmetric},
          {"transitive", d.transitive},
          {"temporal", d.temporal},
          {"causal", d.causal},
          {"many_valued", d.many_valued},
          {"question_phrases", d.question_phrases}};
}

}  // namespace

Status stats_json(const TessarinDB& db, std::uint64_t snapshot, json* out) {
  snapshot = resolve(db, snapshot);
  PredicateCatalog catalog;
  CatalogFile declared;
  if (const Status status = store_catalog(db, snapshot, &catalog, &declared); !status.is_ok()) {
    return status;
  }
  const std::map<std::string, EdgeTally> relations = db.edge_tally("relation_id", snapshot);
  std::uint64_t retractions = 0;
  std::uint64_t catalogs = 0;
  std::optional<std::uint64_t> catalog_snapshot;
  // Every curation record up to the snapshot is read; any kind other than catalog is counted as a
  // retraction, and catalog_snapshot ends as the snapshot of the last catalog record in the order
  // returned.
  for (const CurationRecord& record : db.curation_records(0, snapshot)) {
    if (record.kind == CurationRecord::Kind::catalog) {
      ++catalogs;
      catalog_snapshot = record.snapshot;
    } else {
      ++retractions;
    }
  }
  std::uint64_t unknown = 0;
  for (const auto& [name, counted] : relations) {
    // Counts distinct relation names that the catalog does not define, not the edges that use
    // them.
    unknown += catalog.definitions().contains(name) ? 0 : 1;
  }
  std::uint64_t retracted = 0;
  const std::uint64_t edges = db.edge_count(snapshot);
  // Walks edge ids 1 through edge_count, one retracted_at lookup per edge, so the cost grows with
  // the store.
  for (std::uint64_t id = 1; id <= edges; ++id) {
    retracted += db.retracted_at(static_cast<EdgeId>(id), snapshot) ? 1 : 0;
  }
  *out = {
      {"snapshot", snapshot},
      {"nodes", db.node_count(snapshot)},
      {"edges", edges},
      {"retracted_edges", retracted},
      {"relations", relations.size()},
      {"unknown_relations", unknown},
      {"sources", db.edge_tally("source_id", snapshot).size()},
      {"families", db.edge_tally("evidence_family_id", snapshot).size()},
      {"retractions", retractions},
      {"catalogs", catalogs},
      {"catalog",
       {{"snapshot", catalog_snapshot ? json(*catalog_snapshot) : json(nullptr)},
        {"declared_relations", declared.relations.size()},
        {"relations", catalog.definitions().size()}}},
      {"observed_at", span_json(db.edge_tally("observed_at", snapshot))},
      {"valid_from", span_json(db.edge_tally("valid_from", snapshot))},
      {"valid_until", span_json(db.edge_tally("valid_until", snapshot))},
  };
  return Status::ok();
}

Status relations_json(const TessarinDB& db, std::uint64_t snapshot, json* out) {
  snapshot = resolve(db, snapshot);
  PredicateCatalog catalog;
  CatalogFile declared;
  if (const Status status = store_catalog(db, snapshot, &catalog, &declared); !status.is_ok()) {
    return status;
  }
  std::set<std::string> declared_names;
  for (const DeclaredRelation& relation : declared.relations) {
    // Declared names are normalised so they compare equal to the catalog's keys in the lookup
    // below.
    declared_names.insert(normalise_relation_name(relation.definition.name));
  }
  // The built-in catalog exists here only to flag which of the store's relations are core.
  const PredicateCatalog core = PredicateCatalog::with_core_relations();
  const std::map<std::string, EdgeTally> used = db.edge_tally("relation_id", snapshot);
  json known = json::array();
  for (const auto& [name, definition] : catalog.definitions()) {
    json relation = definition_json(definition);
    const auto found = used.find(name);
    // A defined relation that no edge uses reports 0 edges and 0 retracted.
    relation["edges"] = found == used.end() ? 0 : found->second.edges;
    relation["retracted"] = found == used.end() ? 0 : found->second.retracted;
    relation["core"] = core.definitions().contains(name);
    relation["declared"] = declared_names.contains(name);
    known.push_back(std::move(relation));
  }
  json unknown = json::array();
  // Relations used by edges but missing from the catalog are listed with their counts.
  for (const auto& [name, counted] : used) {
    if (!catalog.definitions().contains(name)) {
      unknown.push_back(
          {{"name", name}, {"edges", counted.edges}, {"retracted", counted.retracted}});
    }
  }
  *out = {{"snapshot", snapshot},
          {"relations", std::move(known)},
          {"unknown", std::move(unknown)},
          {"annotation_keys", declared.annotation_keys}};
  return Status::ok();
}

Status sources_json(const TessarinDB& db, std::uint64_t snapshot, json* out) {
  snapshot = resolve(db, snapshot);
  const auto list = [](const std::map<std::string, EdgeTally>& tally, const char* key) {
    json entries = json::array();
    for (const auto& [value, counted] : tally) {
      entries.push_back({{key, value}, {"edges", counted.edges}, {"retracted", counted.retracted}});
    }
    return entries;
  };
  const std::map<std::string, EdgeTally> sources = db.edge_tally("source_id", snapshot);
  const std::map<std::string, EdgeTally> families = db.edge_tally("evidence_family_id", snapshot);
  const std::uint64_t edges = db.edge_count(snapshot);
  *out = {{"snapshot", snapshot},
          {"edges", edges},
          {"sources", list(sources, "source_id")},
          {"families", list(families, "family")},
          {"without_source", edges - total(sources, false)},
          {"without_family", edges - total(families, false)}};
  return Status::ok();
}

Status entities_json(const TessarinDB& db, const std::string& like, std::uint64_t limit,
                     std::uint64_t snapshot, json* out) {
  snapshot = resolve(db, snapshot);
  const std::uint64_t nodes = db.node_count(snapshot);
  json entities = json::array();
  json suggestions = json::array();
  bool more = false;
  const std::string key = normalise_entity_name(like);
  // With no text, nodes are listed by id from 1 until `limit`, and "more" says whether ids remain.
  if (like.empty()) {
    for (std::uint64_t id = 1; id <= nodes; ++id) {
      if (entities.size() >= limit) {
        more = true;
        break;
      }
      entities.push_back(entity_json(db, static_cast<NodeId>(id), snapshot, nullptr));
    }
  } else {
    // Every exact match is visited even past the limit, only to set "more".
    for (const NodeId id : db.nodes_named(key, snapshot)) {
      if (entities.size() < limit) {
        entities.push_back(entity_json(db, id, snapshot, "exact"));
      } else {
        more = true;
      }
    }
    const std::vector<std::string> words = words_of(key);
    bool more_parts = false;
    // Slots left for part matches; min keeps this at 0 instead of wrapping: with limit 5 and 7
    // exact matches, room is 0, so part_matches lists none but can still set more_parts.
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, entities.size());
    for (const NodeId id : part_matches(db, words, key, room, snapshot, &more_parts)) {
      entities.push_back(entity_json(db, id, snapshot, "part"));
    }
    more = more || more_parts;
    // Suggestions are computed whether or not anything matched.
    suggestions = near_words(db, words, snapshot);
  }
  *out = {{"snapshot", snapshot},
          {"like", like.empty() ? json(nullptr) : json(like)},
          {"key", like.empty() ? json(nullptr) : json(key)},
          {"entities", std::move(entities)},
          {"more", more},
          {"total_entities", nodes},
          {"suggestions", std::move(suggestions)}};
  return Status::ok();
}

Status facts_json(const TessarinDB& db, const std::string& entity, const std::string& as_of,
                  std::uint64_t limit, std::uint64_t snapshot, json* out) {
  snapshot = resolve(db, snapshot);
  std::string instant;
  // The instant is read before any lookup, so a bad as_of fails before the entity is searched for.
  if (const Status status = read_instant(as_of, &instant); !status.is_ok()) {
    return status;
  }
  const std::string key = normalise_entity_name(entity);
  const std::vector<NodeId> named = db.nodes_named(key, snapshot);
  // No exact name: the error offers up to kSuggestions entities that hold every word, then nearby
  // stored words.
  if (named.empty()) {
    const std::vector<std::string> words = words_of(key);
    bool more = false;
    std::vector<std::string> meant;
    for (const NodeId id : part_matches(db, words, key, kSuggestions, snapshot, &more)) {
      if (const std::optional<std::string> text = db.node_text(id, snapshot)) {
        meant.push_back("'" + *text + "'");
      }
    }
    for (const std::string& word : near_words(db, words, snapshot)) {
      meant.push_back("'" + word + "'");
    }
    std::string hint;
    // Joins the hints as "; did you mean 'a', 'b' or 'c'": the first item takes the lead-in, the
    // last takes " or ", and the rest take ", ". A single hint reads "; did you mean 'a'"; the "?"
    // is appended below.
    for (std::size_t i = 0; i < meant.size(); ++i) {
      hint += (i == 0 ? "; did you mean " : (i + 1 == meant.size() ? " or " : ", ")) + meant[i];
    }
    return Status::invalid_argument("no stored entity is named '" + key + "'" + hint +
                                    "? (tessarin show entities --like TEXT lists names)");
  }
  // A single JsonParts, built with the as_of instant, renders the edges of every matched entity.
  JsonParts parts(db, snapshot, instant);
  json entities = json::array();
  for (const NodeId id : named) {
    json facts = json::array();
    std::uint64_t count = 0;
    bool more = false;
    // Outgoing edges come first, then incoming; `count` spans both directions, so `limit` caps
    // each entity's facts in total. After a break, the first qualifying incoming edge sets `more`
    // again and breaks at once.
    for (const bool incoming : {false, true}) {
      for (const Edge& edge :
           incoming ? db.incoming_edges(id, snapshot) : db.outgoing_edges(id, snapshot)) {
        if (edge.layout_link || (incoming && edge.source == id)) {
          continue;  // a link of the layout is no statement; a loop is listed once
        }
        if (count >= limit) {
          more = true;
          break;
        }
        ++count;
        facts.push_back(parts.edge(edge, nullptr));
      }
    }
    json described = entity_json(db, id, snapshot, nullptr);
    described["facts"] = std::move(facts);
    described["more"] = more;
    entities.push_back(std::move(described));
  }
  *out = {{"snapshot", snapshot},
          {"as_of", instant},
          {"entity", entity},
          {"key", key},
          {"entities", std::move(entities)}};
  return Status::ok();
}

}  // namespace tessarin::tools
