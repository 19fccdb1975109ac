#include "tessarin/predicate_catalog.h"

#include <algorithm>
#include <utility>

#include "name_normaliser.h"

namespace tessarin {

std::string normalise_relation_name(const std::string& name) {
  return internal::normalise_name(name, '_');
}

PredicateCatalog PredicateCatalog::with_core_relations() {
  const std::set<std::string> work = {"work"};
  const std::set<std::string> person = {"person"};
  // An alias that reads the other way round is an inverse alias: taken for a
  // plain synonym, "bridge closure caused_by storm" would be stored as
  // "bridge closure caused storm", the opposite of what the feed says. So
  // "caused_by", "supported_by", "assigned_vehicle" ("X assigned_vehicle Y":
  // Y is assigned to X), "mother_of" and "father_of" are inverse aliases.
  //
  // Many-valued are the relations a subject holds with many objects at
  // once: a cause has many effects, a claim many supports and contradictions,
  // a version may supersede several, a container holds many things, a
  // component needs many others, a work has co-directors and co-authors.
  // One thing is located in one place and assigned to one holder at a time,
  // and a person has one mother, one father and (at a time) one spouse.
  //
  // Question phrases are words a question may use for the relation, read in
  // its own direction: "what led to the outage" asks for a subject of
  // "caused", as "what caused the outage" does.
  const RelationDefinition rows[] = {
      {.name = "caused",
       .aliases = {"causes", "resulted_in"},
       .temporal = true,
       .causal = true,
       .inverse_aliases = {"caused_by"},
       .many_valued = true,
       .question_phrases = {"cause", "lead to", "result in", "trigger"}},
      {.name = "supports",
       .aliases = {"evidence_for"},
       .temporal = true,
       .inverse_aliases = {"supported_by"},
       .many_valued = true,
       .question_phrases = {"support", "back"}},
      {.name = "contradicts",
       .aliases = {"conflicts_with", "opposes"},
       .symmetric = true,
       .temporal = true,
       .many_valued = true,
       .question_phrases = {"contradict", "conflict with", "dispute"}},
      {.name = "supersedes",
       .aliases = {"replaces", "updates"},
       .temporal = true,
       .many_valued = true,
       .question_phrases = {"supersede", "replace"}},
      {.name = "located_in",
       .aliases = {"hosted_in", "deployed_to", "runs_in", "current_depot"},
       .temporal = true,
       // Places nest: what lies in Paris lies in France too, so one stated
       // place never rules another out.
       .many_valued = true,
       .question_phrases = {"located", "based", "headquartered", "located in", "based in",
                            "situated"}},
      {.name = "contains",
       .aliases = {"includes", "holds"},
       .many_valued = true,
       .question_phrases = {"contain", "include", "hold"}},
      {.name = "depends_on",
       .aliases = {"calls", "requires", "uses"},
       .temporal = true,
       .many_valued = true,
       .question_phrases = {"depend on", "require", "need", "use"}},
      {.name = "assigned_to",
       .aliases = {"owned_by"},
       .temporal = true,
       .inverse_aliases = {"assigned_vehicle"},
       .question_phrases = {"assigned", "assigned to"}},
      {.name = "directed_by",
       .aliases = {"director", "was_directed_by"},
       .domain_types = work,
       .range_types = person,
       .many_valued = true,
       .question_phrases = {"direct", "director"}},
      {.name = "authored_by",
       .aliases = {"author", "written_by"},
       .domain_types = work,
       .range_types = person,
       .many_valued = true,
       .question_phrases = {"write", "writer", "author"}},
      {.name = "mother",
       .aliases = {"has_mother"},
       .domain_types = person,
       .range_types = person,
       .inverse_aliases = {"mother_of"},
       .question_phrases = {"mother", "mom"}},
      {.name = "father",
       .aliases = {"has_father"},
       .domain_types = person,
       .range_types = person,
       .inverse_aliases = {"father_of"},
       .question_phrases = {"father", "dad"}},
      {.name = "spouse",
       .aliases = {"married_to", "wife", "husband"},
       .domain_types = person,
       .range_types = person,
       .symmetric = true,
       .temporal = true,
       .question_phrases = {"spouse", "married", "married to", "wife", "husband"}},
  };

  PredicateCatalog catalog;
  for (const RelationDefinition& row : rows) {
    // The table is free of conflicts, so every row registers.
    static_cast<void>(catalog.register_relation(row));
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
  // A held key that stands for this relation cannot occur: the name is
  // unregistered, and every held key stands for a registered one.
  const auto free_key = [this](const std::string& key) {
    return !key.empty() && alias_index_.count(key) == 0;
  };
  std::vector<std::string> keys;  // the plain aliases, then the name
  keys.reserve(definition.aliases.size() + 1);
  for (const std::string& alias : definition.aliases) {
    keys.push_back(normalise_relation_name(alias));
  }
  keys.push_back(definition.name);
  std::vector<std::string> inverse_keys;
  inverse_keys.reserve(definition.inverse_aliases.size());
  for (const std::string& alias : definition.inverse_aliases) {
    inverse_keys.push_back(normalise_relation_name(alias));
  }
  for (const std::string& key : keys) {
    if (!free_key(key)) {
      return false;
    }
  }
  // A key that read both ways would leave the direction of its statements
  // to chance.
  for (const std::string& key : inverse_keys) {
    if (!free_key(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return false;
    }
  }

  // Strong guarantee: every entry is first built in a container of its own,
  // which is all the allocation this call does; merging then only relinks
  // those nodes into the catalog and cannot fail. So an exception leaves the
  // catalog untouched, never a definition without its keys or the reverse.
  // No key is held yet (checked above), so every node moves across.
  std::map<std::string, std::string> new_keys;
  std::set<std::string> new_inverse_keys;
  for (std::string& key : inverse_keys) {
    new_keys.try_emplace(key, definition.name);
    new_inverse_keys.insert(std::move(key));
  }
  for (std::string& key : keys) {
    new_keys.try_emplace(std::move(key), definition.name);
  }
  std::map<std::string, RelationDefinition> new_definition;
  std::string canonical = definition.name;
  new_definition.try_emplace(std::move(canonical), std::move(definition));
  definitions_.merge(new_definition);
  alias_index_.merge(new_keys);
  inverse_keys_.merge(new_inverse_keys);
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

std::optional<CanonicalRelation> PredicateCatalog::canonical_relation(
    const std::string& name) const {
  const std::string key = normalise_relation_name(name);
  const auto found = alias_index_.find(key);
  if (found == alias_index_.end()) {
    return std::nullopt;
  }
  return CanonicalRelation{.name = found->second, .inverse = inverse_keys_.count(key) != 0};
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
