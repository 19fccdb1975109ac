#include "tessarin/predicate_catalog.h"

#include <utility>

#include "name_normaliser.h"

namespace tessarin {

namespace {

// One row of the core vocabulary. Every core relation leaves `inverse` empty
// and `transitive` false.
struct CoreRow {
  const char* name;
  std::vector<std::string> aliases;
  std::set<std::string> domain_types;
  std::set<std::string> range_types;
  bool symmetric;
  bool temporal;
  bool causal;
};

}  // namespace

std::string normalise_relation_name(const std::string& name) {
  return internal::normalise_name(name, '_');
}

PredicateCatalog PredicateCatalog::with_core_relations() {
  const std::set<std::string> any;
  const std::set<std::string> work = {"work"};
  const std::set<std::string> person = {"person"};
  const CoreRow rows[] = {
      {"caused", {"causes", "caused_by", "resulted_in"}, any, any, false, true, true},
      {"supports", {"supported_by", "evidence_for"}, any, any, false, true, false},
      {"contradicts", {"conflicts_with", "opposes"}, any, any, true, true, false},
      {"supersedes", {"replaces", "updates"}, any, any, false, true, false},
      {"located_in",
       {"hosted_in", "deployed_to", "runs_in", "current_depot"},
       any,
       any,
       false,
       true,
       false},
      {"contains", {"includes", "holds"}, any, any, false, false, false},
      {"depends_on", {"calls", "requires", "uses"}, any, any, false, true, false},
      {"assigned_to", {"assigned_vehicle", "owned_by"}, any, any, false, true, false},
      {"directed_by", {"director", "was_directed_by"}, work, person, false, false, false},
      {"authored_by", {"author", "written_by"}, work, person, false, false, false},
      {"mother", {"mother_of", "has_mother"}, person, person, false, false, false},
      {"father", {"father_of", "has_father"}, person, person, false, false, false},
      {"spouse", {"married_to", "wife", "husband"}, person, person, true, true, false},
  };

  PredicateCatalog catalog;
  for (const CoreRow& row : rows) {
    RelationDefinition definition;
    definition.name = row.name;
    definition.aliases = row.aliases;
    definition.domain_types = row.domain_types;
    definition.range_types = row.range_types;
    definition.symmetric = row.symmetric;
    definition.temporal = row.temporal;
    definition.causal = row.causal;
    // The table is free of conflicts, so every row registers.
    static_cast<void>(catalog.register_relation(std::move(definition)));
  }
  return catalog;
}

bool PredicateCatalog::register_relation(RelationDefinition definition) {
  definition.name = normalise_relation_name(definition.name);
  if (definition.name.empty() || definitions_.count(definition.name) != 0) {
    return false;
  }

  // Every check runs against the entries held before this call, and before
  // anything changes, so a rejected definition leaves the catalog untouched.
  std::vector<std::string> keys;
  keys.reserve(definition.aliases.size() + 1);
  for (const std::string& alias : definition.aliases) {
    keys.push_back(normalise_relation_name(alias));
  }
  keys.push_back(definition.name);
  for (const std::string& key : keys) {
    if (key.empty()) {
      return false;
    }
    const auto held = alias_index_.find(key);
    if (held != alias_index_.end() && held->second != definition.name) {
      return false;
    }
  }

  // Strong guarantee: every entry is first built in a map of its own, which
  // is all the allocation this call does; merging then only relinks those
  // nodes into the catalog and cannot fail. So an exception leaves the
  // catalog untouched, never a definition without its keys or the reverse.
  // No key is held yet (the name is unregistered, and a held key that stood
  // for another relation was refused above), so every node moves across.
  std::map<std::string, std::string> new_keys;
  for (std::string& key : keys) {
    new_keys.try_emplace(std::move(key), definition.name);
  }
  std::map<std::string, RelationDefinition> new_definition;
  std::string canonical = definition.name;
  new_definition.try_emplace(std::move(canonical), std::move(definition));
  definitions_.merge(new_definition);
  alias_index_.merge(new_keys);
  return true;
}

std::optional<std::string> PredicateCatalog::canonicalise(const std::string& name) const {
  const std::string key = normalise_relation_name(name);
  if (key.empty()) {
    return std::nullopt;
  }
  const auto found = alias_index_.find(key);
  if (found == alias_index_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<RelationDefinition> PredicateCatalog::definition(const std::string& name) const {
  const auto found = definitions_.find(normalise_relation_name(name));
  if (found == definitions_.end()) {
    return std::nullopt;
  }
  return found->second;
}

RelationValidation PredicateCatalog::validate(const std::string& relation,
                                              const std::string& subject_type,
                                              const std::string& object_type) const {
  RelationValidation result;
  const auto found = definitions_.find(normalise_relation_name(relation));
  if (found == definitions_.end()) {
    result.valid = false;
    result.errors.emplace_back("UNKNOWN_RELATION");
    return result;
  }
  const RelationDefinition& held = found->second;
  // An empty type is one the caller does not know; it cannot contradict.
  if (!held.domain_types.empty() && !subject_type.empty() &&
      held.domain_types.count(subject_type) == 0) {
    result.valid = false;
    result.errors.emplace_back("DOMAIN_TYPE_MISMATCH");
  }
  if (!held.range_types.empty() && !object_type.empty() &&
      held.range_types.count(object_type) == 0) {
    result.valid = false;
    result.errors.emplace_back("RANGE_TYPE_MISMATCH");
  }
  return result;
}

}  // namespace tessarin
