// Fuzz target: normalise_relation_name and PredicateCatalog (registration,
// canonicalise, definition, validate) on definitions and queries built from
// arbitrary bytes.
//
// Input: a flag choosing an empty catalog or the core relations, up to 6
// definitions, then up to 6 queries. Names and aliases are short texts over
// letters in both cases, separators and a few core relation names and
// aliases, so that registrations collide with each other and with the core
// vocabulary; types come from a small list that includes a case variant.
//
// The catalog is checked against a plain model of the header's rules after
// every registration: a definition is accepted exactly when its normalised
// name is new and every alias (and the name) normalises to a non-empty key
// that is free or already its own; a rejected one changes nothing; the maps
// keep their invariants; lookups and validation answer as the model does.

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
constexpr std::array<std::string_view, 4> kTypes = {"", "work", "person", "Person"};

std::string relation_key(const std::string& name) {
  return plain_normalised(name, '_');
}

void check_normaliser(const std::string& name) {
  const std::string relation = tessarin::normalise_relation_name(name);
  require(relation == relation_key(name),
          "a relation name normalises to its lower-cased letter and digit runs joined by '_'");
  std::string entity = tessarin::normalise_entity_name(name);
  for (char& c : entity) {
    c = c == ' ' ? '_' : c;
  }
  require(entity == relation, "the two name normalisers differ only in the separator");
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

  // Registers like the header says and returns whether it should succeed.
  bool register_relation(RelationDefinition definition) {
    definition.name = relation_key(definition.name);
    if (definition.name.empty() || definitions.count(definition.name) != 0) {
      return false;
    }
    std::vector<std::string> keys;
    for (const std::string& alias : definition.aliases) {
      keys.push_back(relation_key(alias));
    }
    keys.push_back(definition.name);
    for (const std::string& key : keys) {
      const auto held = alias_index.find(key);
      if (key.empty() || (held != alias_index.end() && held->second != definition.name)) {
        return false;
      }
    }
    for (const std::string& key : keys) {
      alias_index[key] = definition.name;
    }
    definitions[definition.name] = std::move(definition);
    return true;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Building the core catalog reads no input; once is enough.
  static const PredicateCatalog core = [] {
    PredicateCatalog built = PredicateCatalog::with_core_relations();
    require(built.definitions().size() == 13 && built.alias_index().size() == 44,
            "the core catalog holds 13 relations and 44 index keys");
    check_invariants(built);
    return built;
  }();
  PredicateCatalog catalog = in.flag() ? core : PredicateCatalog();
  Model model{catalog.definitions(), catalog.alias_index()};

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

    const auto alias = model.alias_index.find(key);
    const std::optional<std::string> canonical =
        alias == model.alias_index.end() ? std::nullopt : std::optional(alias->second);
    require(catalog.canonicalise(name) == canonical,
            "canonicalise follows the normalised name or alias");

    const auto stored = model.definitions.find(key);
    const std::optional<RelationDefinition> definition =
        stored == model.definitions.end() ? std::nullopt : std::optional(stored->second);
    require(catalog.definition(name) == definition,
            "definition looks up canonical names only and copies the whole definition");

    require(catalog.validate(name, subject_type, object_type) ==
                expected_validation(model, name, subject_type, object_type),
            "validate raises the documented codes in order");
  }
  return 0;
}
