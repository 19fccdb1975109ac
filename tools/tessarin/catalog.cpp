/*
 * Reads a relation catalog's JSON text into declarations, checking each field by name and type and
 * suggesting a near name for an unknown one, then joins the declarations with the core relations
 * into a PredicateCatalog. parse_catalog does the reading, and read_catalog_file and store_catalog
 * give it text from a file or from a store at a snapshot. build_catalog folds declarations that
 * name a core relation into that relation, registers the core relations before the new ones, and
 * asks clash why a registration failed. Both annotation-key functions serve feed checking: one
 * lists the keys read, the other guesses which key an unknown one meant.
 */
#include "catalog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessarin::tools {
namespace {

using nlohmann::json;

// The fields of a declared relation, by their JSON names.
const std::array<const char*, 12> kRelationFields = {
    "name",      "aliases",    "inverse_aliases", "domain", "range",       "inverse",
    "symmetric", "transitive", "temporal",        "causal", "many_valued", "question_phrases"};
// The fields a declaration that names a core relation may give: it adds
// ways of writing and asking for the relation, never changes what it means.
const std::array<const char*, 4> kCoreExtensionFields = {"name", "aliases", "inverse_aliases",
                                                         "question_phrases"};
// The only keys a catalog object may have at its top; both are optional, so "{}" reads as a
// catalog of the core relations alone.
const std::array<const char*, 2> kTopFields = {"relations", "annotation_keys"};

// Byte edits (insert, delete, replace, swap of neighbours) from `a` to `b`,
// up to a bound: anything beyond `bound` reads as bound + 1.
std::size_t edits(const std::string& a, const std::string& b, std::size_t bound) {
  // Restricted Damerau–Levenshtein distance. The length difference is a lower bound on the edits,
  // so "range_type" against "range" (gap 5, bound 2) returns 3 before any row is built.
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) {
    return bound + 1;
  }
  // Three rolling rows: `before` is row i-2, `previous` row i-1 and `row` the current one. The
  // swaps at the top of each pass rotate them without allocating, and the transposition step needs
  // the row two back.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  // Row 0: reaching b's first j bytes from an empty prefix of `a` takes j inserts; the first pass
  // moves it into `previous`.
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    before.swap(previous);
    previous.swap(row);
    // Column 0 of row i: deleting all i bytes of a's prefix.
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Cheapest of a delete, an insert, or a replace that is free when the bytes match.
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      // Two neighbouring bytes written in swapped order count as one edit, so "ab" to "ba" costs
      // 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
  }
  // The whole matrix is filled even past the bound; only the result is clamped, so callers see at
  // most bound + 1.
  return std::min(row[b.size()], bound + 1);
}

// The '_'-separated words of a key.
std::set<std::string> words_of(const std::string& key) {
  // `find` returns npos past the last '_', which `min` turns into the key's end. Empty pieces from
  // leading, doubled or trailing underscores are skipped, so "a__b_" gives {"a", "b"}. The loop
  // ends once `start` passes the end.
  std::set<std::string> words;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('_', start), key.size());
    if (end > start) {
      words.insert(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return words;
}

// The name among `names` nearest to `word` within two edits, else the
// shortest whose words all stand in `word` ("range" for "range_type"), or
// empty.
template <typename Names>
std::string nearest(const std::string& word, const Names& names) {
  // Only distances 0 to 2 beat the starting 3; on a tie the earlier name in `names` stays.
  std::string best;
  std::size_t best_edits = 3;
  for (const auto& name : names) {
    const std::size_t distance = edits(word, name, 2);
    if (distance < best_edits) {
      best_edits = distance;
      best = name;
    }
  }
  if (!best.empty()) {
    return best;
  }
  // Fallback: a name whose words are all among the word's words, the shortest winning.
  // "range_type" has words {range, type}, and "range" has {range}, so "range" is chosen.
  // `std::includes` needs sorted ranges, which sets give.
  const std::set<std::string> mine = words_of(word);
  for (const auto& name : names) {
    const std::set<std::string> theirs = words_of(name);
    if (std::includes(mine.begin(), mine.end(), theirs.begin(), theirs.end()) &&
        (best.empty() || std::string(name).size() < best.size())) {
      best = name;
    }
  }
  return best;
}

// Builds the refusal with every known name listed in `names`' order, plus a suggestion when
// `nearest` finds one.
template <typename Names>
Status unknown_field(const std::string& where, const std::string& field, const Names& names) {
  const std::string near = nearest(field, names);
  std::string known;
  for (const auto& name : names) {
    known += (known.empty() ? "" : ", ") + std::string(name);
  }
  return Status::invalid_argument(where + ": unknown field '" + field + "'" +
                                  (near.empty() ? "" : "; did you mean '" + near + "'?") +
                                  " (known: " + known + ")");
}

// Appends to `*out` without clearing it, so `domain` and `range` share one fresh list only because
// read_relation makes a new one per key. On a bad element the earlier ones are already appended
// and the message names its index.
Status strings(const json& value, const std::string& where, std::vector<std::string>* out) {
  if (!value.is_array()) {
    return Status::invalid_argument(where + ": expected an array of strings");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string() || value[i].get<std::string>().empty()) {
      return Status::invalid_argument(where + "[" + std::to_string(i) +
                                      "]: expected a non-empty string");
    }
    out->push_back(value[i].get<std::string>());
  }
  return Status::ok();
}

// Leaves `*out` as it was unless the value is a JSON boolean.
Status flag(const json& value, const std::string& where, bool* out) {
  if (!value.is_boolean()) {
    return Status::invalid_argument(where + ": expected true or false");
  }
  *out = value.get<bool>();
  return Status::ok();
}

// Each key is checked against the 12 relation fields before its value. The keys given are recorded
// in `fields` so that build_catalog can later refuse changes to a core relation.
Status read_relation(const json& value, const std::string& where, DeclaredRelation* out) {
  if (!value.is_object()) {
    return Status::invalid_argument(where + ": expected an object with at least \"name\"");
  }
  DeclaredRelation declared;
  RelationDefinition& d = declared.definition;
  for (const auto& [key, item] : value.items()) {
    const std::string& name = key;  // clang 14 cannot capture a structured binding
    if (std::find_if(kRelationFields.begin(), kRelationFields.end(),
                     [&](const char* field) { return name == field; }) == kRelationFields.end()) {
      return unknown_field(where, key, kRelationFields);
    }
    declared.fields.insert(key);
    const std::string at = where + "." + key;
    Status status;
    std::vector<std::string> list;
    // "name" and "inverse" must be non-empty strings; "inverse" fills the optional only when
    // present.
    if (key == "name" || key == "inverse") {
      if (!item.is_string() || item.get<std::string>().empty()) {
        return Status::invalid_argument(at + ": expected a non-empty string");
      }
      (key == "name" ? d.name : d.inverse.emplace()) = item.get<std::string>();
    } else if (key == "aliases") {
      status = strings(item, at, &d.aliases);
    } else if (key == "inverse_aliases") {
      status = strings(item, at, &d.inverse_aliases);
    } else if (key == "question_phrases") {
      status = strings(item, at, &d.question_phrases);
    } else if (key == "domain" || key == "range") {
      // Domain and range types go through a list into sets, so a type written twice is kept once.
      status = strings(item, at, &list);
      (key == "domain" ? d.domain_types : d.range_types).insert(list.begin(), list.end());
    } else if (key == "symmetric") {
      status = flag(item, at, &d.symmetric);
    } else if (key == "transitive") {
      status = flag(item, at, &d.transitive);
    } else if (key == "temporal") {
      status = flag(item, at, &d.temporal);
    } else if (key == "causal") {
      status = flag(item, at, &d.causal);
    } else {
      // Every other key of kRelationFields is handled above, so only "many_valued" reaches this
      // branch.
      status = flag(item, at, &d.many_valued);
    }
    if (!status.is_ok()) {
      return status;
    }
  }
  // Checked after the loop because JSON keys may come in any order.
  if (d.name.empty()) {
    return Status::invalid_argument(where + ": a relation needs a \"name\"");
  }
  if (normalise_relation_name(d.name).empty()) {
    return Status::invalid_argument(where + ".name: '" + d.name +
                                    "' holds no letter or digit to name a relation by");
  }
  *out = std::move(declared);
  return Status::ok();
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Why `definition` cannot join `catalog`, as `register_relation` decides.
std::string clash(const PredicateCatalog& catalog, const RelationDefinition& definition) {
  // Called only after `register_relation` refused `definition`. It repeats the likely checks in
  // order to name one reason, and falls back to a general sentence when none of them matches.
  const std::string name = normalise_relation_name(definition.name);
  if (catalog.definitions().contains(name)) {
    return "the relation " + quoted(name) + " is declared twice";
  }
  if (const auto taken = catalog.canonicalise(name)) {
    return "its name is already an alias of " + quoted(*taken);
  }
  // The normalised plain aliases, kept so that an inverse alias equal to one of them can be
  // refused below.
  std::set<std::string> plain;
  for (const std::string& alias : definition.aliases) {
    const std::string key = normalise_relation_name(alias);
    if (key.empty()) {
      return "the alias " + quoted(alias) + " holds no letter or digit";
    }
    // An alias that already stands for this same relation is no clash.
    if (const auto taken = catalog.canonicalise(key); taken && *taken != name) {
      return "the alias " + quoted(alias) + " already stands for " + quoted(*taken);
    }
    plain.insert(key);
  }
  for (const std::string& alias : definition.inverse_aliases) {
    const std::string key = normalise_relation_name(alias);
    if (key.empty()) {
      return "the inverse alias " + quoted(alias) + " holds no letter or digit";
    }
    if (key == name || plain.contains(key)) {
      return "the inverse alias " + quoted(alias) + " is also its name or a plain alias";
    }
    if (const auto taken = catalog.canonicalise(key); taken && *taken != name) {
      return "the inverse alias " + quoted(alias) + " already stands for " + quoted(*taken);
    }
  }
  return "it clashes with the relations before it";
}

// Keeps the order of `to` and then `more`, skipping any item already in `to`, including one added
// earlier from `more`.
void append_new(std::vector<std::string>* to, const std::vector<std::string>& more) {
  for (const std::string& item : more) {
    if (std::find(to->begin(), to->end(), item) == to->end()) {
      to->push_back(item);
    }
  }
}

}  // namespace

// Refuses unknown top-level keys before reading any values, so the first fault reported is a
// misspelt section.
Status parse_catalog(const std::string& text, CatalogFile* out) {
  if (out == nullptr) {
    return Status::invalid_argument("catalog output pointer is null");
  }
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& error) {
    std::string what = error.what();
    // Drops nlohmann's bracketed exception tag, up to and including "] ", from the parse message
    // when it is there.
    const std::size_t tag = what.find("] ");
    return Status::invalid_argument("not valid JSON: " +
                                    (tag == std::string::npos ? what : what.substr(tag + 2)));
  }
  if (!value.is_object()) {
    return Status::invalid_argument("a catalog is a JSON object with \"relations\"");
  }
  CatalogFile file;
  for (const auto& [key, item] : value.items()) {
    const std::string& name = key;  // clang 14 cannot capture a structured binding
    if (std::find_if(kTopFields.begin(), kTopFields.end(),
                     [&](const char* field) { return name == field; }) == kTopFields.end()) {
      return unknown_field("the catalog", key, kTopFields);
    }
  }
  if (const auto relations = value.find("relations"); relations != value.end()) {
    if (!relations->is_array()) {
      return Status::invalid_argument("relations: expected an array of relations");
    }
    for (std::size_t i = 0; i < relations->size(); ++i) {
      DeclaredRelation relation;
      if (const Status status =
              read_relation((*relations)[i], "relations[" + std::to_string(i) + "]", &relation);
          !status.is_ok()) {
        return status;
      }
      file.relations.push_back(std::move(relation));
    }
  }
  if (const auto keys = value.find("annotation_keys"); keys != value.end()) {
    std::vector<std::string> list;
    if (const Status status = strings(*keys, "annotation_keys", &list); !status.is_ok()) {
      return status;
    }
    file.annotation_keys.insert(list.begin(), list.end());
  }
  // nlohmann's default object keeps keys sorted and `dump()` without an indent writes one line, so
  // two writings of one catalog give the same text.
  file.text = value.dump();
  *out = std::move(file);
  return Status::ok();
}

// Reads in binary so the bytes reach the parser unchanged. A failed open reports `errno`, and a
// parse fault keeps its code with the path put before its message.
Status read_catalog_file(const std::string& path, CatalogFile* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::io_error(path + ": cannot open the catalog: " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (const Status status = parse_catalog(text.str(), out); !status.is_ok()) {
    return Status{status.code, path + ": " + status.message};
  }
  return Status::ok();
}

// `merged` starts as the core definitions keyed by normalised name. A declaration whose name is
// not in it is kept as a pointer into `declared.relations` and registered after the core ones.
Status build_catalog(const CatalogFile& declared, PredicateCatalog* out) {
  if (out == nullptr) {
    return Status::invalid_argument("catalog output pointer is null");
  }
  const PredicateCatalog core = PredicateCatalog::with_core_relations();
  std::map<std::string, RelationDefinition> merged = core.definitions();
  std::vector<const DeclaredRelation*> added;
  for (std::size_t i = 0; i < declared.relations.size(); ++i) {
    const DeclaredRelation& relation = declared.relations[i];
    const std::string name = normalise_relation_name(relation.definition.name);
    const auto found = merged.find(name);
    if (found == merged.end()) {
      added.push_back(&relation);
      continue;
    }
    const std::string where = "relations[" + std::to_string(i) + "] " + quoted(name);
    if (!core.definitions().contains(name)) {
      return Status::invalid_argument(where + ": the relation is declared twice");
    }
    // A declaration naming a core relation may give only the four extension fields. "name" is
    // among them, since the name is how it matched.
    for (const std::string& field : relation.fields) {
      if (std::find_if(kCoreExtensionFields.begin(), kCoreExtensionFields.end(),
                       [&](const char* allowed) { return field == allowed; }) ==
          kCoreExtensionFields.end()) {
        return Status::invalid_argument(
            where +
            ": a core relation keeps its meaning; a catalog may add only aliases, "
            "inverse_aliases and question_phrases to it, not '" +
            field + "'");
      }
    }
    // Additions go onto the merged copy, so a core relation named by two declarations gets both
    // sets of aliases, without repeats.
    append_new(&found->second.aliases, relation.definition.aliases);
    append_new(&found->second.inverse_aliases, relation.definition.inverse_aliases);
    append_new(&found->second.question_phrases, relation.definition.question_phrases);
  }
  // The core relations first, each whole, then the declared ones in the
  // file's order, so that a clash is charged to the declaration.
  PredicateCatalog catalog;
  // Core relations are registered in the map's key order, each with its added aliases, so an added
  // alias that clashes is charged to the core relation.
  for (const auto& [name, definition] : merged) {
    if (!core.definitions().contains(name)) {
      continue;
    }
    if (!catalog.register_relation(definition)) {
      return Status::invalid_argument("core relation " + quoted(name) +
                                      ": an added alias clashes: " + clash(catalog, definition));
    }
  }
  for (const DeclaredRelation* relation : added) {
    if (!catalog.register_relation(relation->definition)) {
      // The index is recovered from the pointer's offset into `declared.relations`, which the
      // pointers in `added` point into.
      const auto index = static_cast<std::size_t>(relation - declared.relations.data());
      return Status::invalid_argument("relations[" + std::to_string(index) + "] " +
                                      quoted(normalise_relation_name(relation->definition.name)) +
                                      ": " + clash(catalog, relation->definition));
    }
  }
  *out = std::move(catalog);
  return Status::ok();
}

// A snapshot with no stored catalog text leaves `file` empty, which builds the core relations
// alone. Faults in reading and in building get the same prefix.
Status store_catalog(const TessarinDB& db, std::uint64_t snapshot, PredicateCatalog* out,
                     CatalogFile* declared) {
  if (out == nullptr) {
    return Status::invalid_argument("catalog output pointer is null");
  }
  CatalogFile file;
  if (const std::optional<std::string> text = db.catalog_text(snapshot)) {
    if (const Status status = parse_catalog(*text, &file); !status.is_ok()) {
      return Status::invalid_argument("the store's relation catalog does not read: " +
                                      status.message);
    }
  }
  PredicateCatalog catalog;
  if (const Status status = build_catalog(file, &catalog); !status.is_ok()) {
    return Status::invalid_argument("the store's relation catalog does not read: " +
                                    status.message);
  }
  *out = std::move(catalog);
  // `*out` and `*declared` are written only after both the parse and the build succeed.
  if (declared != nullptr) {
    *declared = std::move(file);
  }
  return Status::ok();
}

const std::set<std::string>& known_annotation_keys() {
  // Built once on the first call as a function-local static, and shared by every caller after
  // that.
  static const std::set<std::string> kKeys = {
      // The record's own fields.
      "source_id", "confidence", "valid_from", "valid_until",
      // What provenance and reasoning read from an edge.
      "span", "tessarin_evidence_text", "observed_at", "evidence_family_id",
      "tessarin_evidence_family_id", "derivation_id", "derived_from", "evidence_content_hash",
      "tessarin_evidence_hash", "content_hash", "evidence_state", "tessarin_evidence_state",
      "promotion_status"};
  return kKeys;
}

// Tries three ways in order: the short-name table, then a known or declared key within two edits
// (only for keys of 4 bytes or more), then a key that holds all of `key`'s words. The first hit
// wins.
std::string probable_annotation_key(const std::string& key, const std::set<std::string>& declared) {
  // Short names people write, and the keys that name a source but are never
  // read for it: every edge the ingestor writes names its source in
  // "source_id".
  static const std::map<std::string, std::string, std::less<>> kShort = {
      {"source", "source_id"},
      {"src", "source_id"},
      {"evidence_ref", "source_id"},
      {"tessarin_source_id", "source_id"},
      {"tessarin_source_uri", "source_id"},
      {"tessarin_evidence_id", "source_id"},
      {"tessarin_evidence_uri", "source_id"},
      {"family", "evidence_family_id"},
      {"observed", "observed_at"},
      {"state", "evidence_state"},
      {"from", "valid_from"},
      {"until", "valid_until"},
      {"to", "valid_until"},
      {"valid_to", "valid_until"},
      {"valid_till", "valid_until"},
      {"valid_through", "valid_until"},
      {"valid_end", "valid_until"},
      {"end", "valid_until"},
      {"valid_start", "valid_from"},
      {"start", "valid_from"},
      {"since", "valid_from"},
      {"conf", "confidence"},
      {"hash", "content_hash"}};
  if (const auto found = kShort.find(key); found != kShort.end()) {
    return found->second;
  }
  // The search runs over the known keys and the catalog's declared ones, so a declared key can
  // also be suggested.
  std::set<std::string> keys = known_annotation_keys();
  keys.insert(declared.begin(), declared.end());
  if (key.size() >= 4) {
    if (std::string near = nearest(key, keys); !near.empty()) {
      return near;
    }
  }
  // A key whose '_'-separated words are all words of a known key, the
  // shortest such key first ("evidence_family" -> "evidence_family_id").
  const std::set<std::string> mine = words_of(key);
  std::string best;
  for (const std::string& candidate : keys) {
    const std::set<std::string> theirs = words_of(candidate);
    // `mine` must be non-empty, or an all-underscore key would have its empty word set included in
    // every candidate. For "evidence_family", "evidence_family_id" is 3 edits away, so only this
    // loop finds it, ahead of the longer "tessarin_evidence_family_id".
    if (!mine.empty() && std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end()) &&
        (best.empty() || candidate.size() < best.size())) {
      best = candidate;
    }
  }
  return best;
}

}  // namespace tessarin::tools
