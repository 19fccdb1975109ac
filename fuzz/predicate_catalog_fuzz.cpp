// Fuzz target: normalise_relation_name and PredicateCatalog (registration,
// canonicalise, definition, validate) on definitions and queries built from
// arbitrary bytes.
//
// Input: a flag choosing an empty catalog or the core relations, up to 6
// definitions, up to 6 queries, then up to 4 queries over the inverse
// alphabet. Names and aliases are short texts over letters in both cases,
// separators and a few core relation names and aliases, so that
// registrations collide with each other and with the core vocabulary; types
// come from a small list that includes a case variant. A definition's flag
// byte gives, in bits 4-5, its number of inverse aliases, read after it from
// an alphabet of its own that meets the core inverse aliases and the plain
// names.
//
// The catalog is checked against a plain model of the header's rules after
// every registration: a definition is accepted exactly when its normalised
// name is new, every alias, inverse alias and the name normalise to
// non-empty keys that are free, and no inverse alias shares a key with the
// name or a plain alias; a rejected one changes nothing; the maps keep their
// invariants; lookups, directions and validation answer as the model does.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"

namespace {

using tessarin::PredicateCatalog;
using tessarin::RelationDefinition;
using tessarin::RelationValidation;
using tessarin::fuzz::Input;
using tessarin::fuzz::plain_normalised;
using tessarin::fuzz::require;

constexpr std::array<std::string_view, 16> kNameAlphabet = {
    "a",      "A",     "b", " ",      "-",         "_",          "(", "\xc3\xa9",
    "caused", "Holds", "1", "spouse", "hosted in", "Located-In", "x", "\x7f",
};
constexpr std::array<std::string_view, 8> kInverseAlphabet = {
    "a", " ", "-", "caused by", "Mother_Of", "hosted in", "A", "b",
};
constexpr std::array<std::string_view, 4> kTypes = {"", "work", "person", "Person"};

std::string relation_key(const std::string& name) {
  return plain_normalised(name, '_');
}

void check_normaliser(const std::string& name) {
  const std::string relation = tessarin::normalise_relation_name(name);
  require(relation == relation_key(name),
          "a relation name normalises to its lower-cased letter and digit runs joined by '_'");
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string entity = tessarin::normalise_entity_name(name);
    std::replace(entity.begin(), entity.end(), ' ', '_');
    require(entity == relation, "on ASCII the two name normalisers differ only in the separator");
  }
}

std::set<std::string> read_types(Input& in) {
  std::set<std::string> types;
  const std::size_t count = in.count(2);
  for (std::size_t i = 0; i < count; ++i) {
    types.emplace(kTypes[in.count(3)]);
  }
  return types;
}

// The state the header describes, kept independently of the catalog.
struct Model {
  std::map<std::string, RelationDefinition> definitions;
  std::map<std::string, std::string> alias_index;
  std::set<std::string> inverse_keys;

  explicit Model(const PredicateCatalog& catalog)
      : definitions(catalog.definitions()), alias_index(catalog.alias_index()) {
    for (const auto& [name, definition] : definitions) {
      for (const std::string& alias : definition.inverse_aliases) {
        inverse_keys.insert(relation_key(alias));
      }
    }
  }

  // Registers like the header says and returns whether it should succeed.
  bool register_relation(RelationDefinition definition) {
    definition.name = relation_key(definition.name);
    if (definition.name.empty() || definitions.count(definition.name) != 0) {
      return false;
    }
    std::set<std::string> keys = {definition.name};
    for (const std::string& alias : definition.aliases) {
      keys.insert(relation_key(alias));
    }
    std::set<std::string> inverse;
    for (const std::string& alias : definition.inverse_aliases) {
      inverse.insert(relation_key(alias));
    }
    for (const std::string& key : inverse) {
      if (keys.count(key) != 0) {
        return false;
      }
    }
    for (const std::set<std::string>* group : {&keys, &inverse}) {
      for (const std::string& key : *group) {
        if (key.empty() || alias_index.count(key) != 0) {
          return false;
        }
      }
    }
    for (const std::set<std::string>* group : {&keys, &inverse}) {
      for (const std::string& key : *group) {
        alias_index[key] = definition.name;
      }
    }
    inverse_keys.insert(inverse.begin(), inverse.end());
    definitions[definition.name] = std::move(definition);
    return true;
  }

  std::optional<tessarin::CanonicalRelation> canonical_relation(const std::string& name) const {
    const std::string key = relation_key(name);
    const auto found = alias_index.find(key);
    if (found == alias_index.end()) {
      return std::nullopt;
    }
    return tessarin::CanonicalRelation{found->second, inverse_keys.count(key) != 0};
  }
};

void check_invariants(const PredicateCatalog& catalog) {
  for (const auto& [name, definition] : catalog.definitions()) {
    require(!name.empty() && name == relation_key(name) && definition.name == name,
            "a definition is stored under its normalised name");
    const auto self = catalog.alias_index().find(name);
    require(self != catalog.alias_index().end() && self->second == name,
            "every canonical name maps to itself");
  }
  for (const auto& [key, name] : catalog.alias_index()) {
    require(!key.empty() && key == relation_key(key), "alias keys are normalised and non-empty");
    require(catalog.definitions().count(name) == 1, "every alias names a registered relation");
    const std::optional<tessarin::CanonicalRelation> relation = catalog.canonical_relation(key);
    require(relation && relation->name == name && (!relation->inverse || key != name),
            "every key stands for its relation; no canonical name reads the other way round");
  }
}

RelationValidation expected_validation(const Model& model, const std::string& relation,
                                       const std::string& subject_type,
                                       const std::string& object_type) {
  RelationValidation v;
  const auto found = model.definitions.find(relation_key(relation));
  if (found == model.definitions.end()) {
    return RelationValidation{.valid = false, .errors = {"UNKNOWN_RELATION"}};
  }
  const RelationDefinition& d = found->second;
  if (!d.domain_types.empty() && !subject_type.empty() && d.domain_types.count(subject_type) == 0) {
    v.valid = false;
    v.errors.emplace_back("DOMAIN_TYPE_MISMATCH");
  }
  if (!d.range_types.empty() && !object_type.empty() && d.range_types.count(object_type) == 0) {
    v.valid = false;
    v.errors.emplace_back("RANGE_TYPE_MISMATCH");
  }
  return v;
}

void check_direction(const PredicateCatalog& catalog, const Model& model, const std::string& name) {
  const std::optional<tessarin::CanonicalRelation> expected = model.canonical_relation(name);
  require(catalog.canonical_relation(name) == expected,
          "canonical_relation follows the normalised name, alias or inverse alias and says "
          "which reads the other way round");
  require(catalog.canonicalise(name) ==
              (expected ? std::optional<std::string>(expected->name) : std::nullopt),
          "canonicalise follows the normalised name, alias or inverse alias");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Building the core catalog reads no input; once is enough.
  static const PredicateCatalog core = [] {
    PredicateCatalog built = PredicateCatalog::with_core_relations();
    require(built.definitions().size() == 13 && built.alias_index().size() == 44,
            "the core catalog holds 13 relations and 44 index keys");
    std::size_t inverse = 0;
    for (const auto& [key, name] : built.alias_index()) {
      inverse += built.canonical_relation(key)->inverse ? 1 : 0;
    }
    require(inverse == 5, "5 of the core catalog's keys are inverse aliases");
    check_invariants(built);
    return built;
  }();
  PredicateCatalog catalog = in.flag() ? core : PredicateCatalog();
  Model model(catalog);

  const std::size_t definition_count = in.count(6);
  for (std::size_t i = 0; i < definition_count; ++i) {
    RelationDefinition definition{.name = in.text(5, kNameAlphabet)};
    definition.aliases.resize(in.count(3));
    for (std::string& alias : definition.aliases) {
      alias = in.text(4, kNameAlphabet);
      check_normaliser(alias);
    }
    check_normaliser(definition.name);
    definition.domain_types = read_types(in);
    definition.range_types = read_types(in);
    if (in.flag()) {
      definition.inverse = in.text(3, kNameAlphabet);
    }
    const std::uint8_t flags = in.byte();
    definition.symmetric = (flags & 1) != 0;
    definition.transitive = (flags & 2) != 0;
    definition.temporal = (flags & 4) != 0;
    definition.causal = (flags & 8) != 0;
    definition.inverse_aliases.resize((flags >> 4) & 3);
    for (std::string& alias : definition.inverse_aliases) {
      alias = in.text(4, kInverseAlphabet);
    }
    definition.many_valued = (flags & 0x40) != 0;
    if ((flags & 0x80) != 0) {
      definition.question_phrases = {in.text(3, kNameAlphabet)};
    }

    const bool expected = model.register_relation(definition);
    require(catalog.register_relation(definition) == expected,
            "register_relation accepts exactly a new name with free or own alias keys");
    require(
        catalog.definitions() == model.definitions && catalog.alias_index() == model.alias_index,
        "registration stores the definition and its keys; a rejection changes nothing");
  }
  check_invariants(catalog);

  const std::size_t query_count = in.count(6);
  for (std::size_t i = 0; i < query_count; ++i) {
    const std::string name = in.text(5, kNameAlphabet);
    const std::string subject_type(kTypes[in.count(3)]);
    const std::string object_type(kTypes[in.count(3)]);
    const std::string key = relation_key(name);

    check_direction(catalog, model, name);

    const auto stored = model.definitions.find(key);
    const std::optional<RelationDefinition> definition =
        stored == model.definitions.end() ? std::nullopt : std::optional(stored->second);
    require(catalog.definition(name) == definition,
            "definition looks up canonical names only and copies the whole definition");

    require(catalog.validate(name, subject_type, object_type) ==
                expected_validation(model, name, subject_type, object_type),
            "validate raises the documented codes in order");
  }

  const std::size_t inverse_query_count = in.count(4);
  for (std::size_t i = 0; i < inverse_query_count; ++i) {
    check_direction(catalog, model, in.text(4, kInverseAlphabet));
  }
  return 0;
}
