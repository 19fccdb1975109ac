// Predicate catalog: the vocabulary of relation types that edges may carry.
//
// The catalog turns free-form relation names into one canonical form, maps
// aliases onto canonical names (saying which aliases read the other way
// round, as "caused_by" does to "caused"), hands out the definition of a
// relation and checks a relation against the types of its subject and
// object. It lives in memory only. Build it (empty, or with
// `with_core_relations`), register what you need, then share it read-only.
//
// Concurrency: const operations may run concurrently with each other;
// `register_relation` must not run concurrently with any other operation on
// the same catalog.

#ifndef TESSARIN_PREDICATE_CATALOG_H_
#define TESSARIN_PREDICATE_CATALOG_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessarin {

// Keeps the bytes that `isalnum` accepts under the current locale (the ASCII
// letters and digits in the default locale), lower-cased by `tolower`, and
// joins their runs with a single '_', none at either end. Empty when the name
// holds no such byte. 'Hosted in (DC)' gives "hosted_in_dc".
std::string normalise_relation_name(const std::string& name);

// One relation type, read in one direction: "<subject> <name> <object>".
// The flags, `many_valued` and `question_phrases` are carried for consumers
// of the definitions; no catalog operation branches on them.
struct RelationDefinition {
  std::string name;                    // canonical name; normalised inside a catalog
  std::vector<std::string> aliases;    // as supplied; indexed by normalised form
  std::set<std::string> domain_types;  // subject types allowed; empty = any
  std::set<std::string> range_types;   // object types allowed; empty = any
  std::optional<std::string> inverse;  // stored and returned, never read
  bool symmetric = false;              // holds in both directions
  bool transitive = false;             // composes along chains
  bool temporal = false;               // holds for a period, may change
  bool causal = false;                 // expresses causation
  // Names that read the other way round, as supplied: "X alias Y" states
  // "Y name X". Indexed by normalised form, like `aliases`.
  std::vector<std::string> inverse_aliases;
  // A subject may hold many objects at once (the co-directors of a film);
  // false: one at a time, so two held at once are rivals.
  bool many_valued = false;
  // Words a question may use for the relation, in its own reading ("direct",
  // "director" for "directed_by"); plain lower-case words or short phrases.
  std::vector<std::string> question_phrases;

  friend bool operator==(const RelationDefinition&, const RelationDefinition&) = default;
};

// What a relation name stands for.
struct CanonicalRelation {
  std::string name;      // canonical name
  bool inverse = false;  // the name given was an inverse alias: swap subject and object

  friend bool operator==(const CanonicalRelation&, const CanonicalRelation&) = default;
};

// Result of `PredicateCatalog::validate`.
struct RelationValidation {
  bool valid = true;  // true when no code was raised
  // In the order raised: "UNKNOWN_RELATION", "DOMAIN_TYPE_MISMATCH",
  // "RANGE_TYPE_MISMATCH".
  std::vector<std::string> errors;

  friend bool operator==(const RelationValidation&, const RelationValidation&) = default;
};

class PredicateCatalog {
 public:
  // An empty catalog.
  PredicateCatalog() = default;

  // A new catalog holding the thirteen core relations ("caused", "supports",
  // "contradicts", "supersedes", "located_in", "contains", "depends_on",
  // "assigned_to", "directed_by", "authored_by", "mother", "father",
  // "spouse") with 26 aliases and 5 inverse aliases ("caused_by",
  // "supported_by", "assigned_vehicle", "mother_of", "father_of"): 44 index
  // keys. Each says whether it is many-valued and which question phrases
  // name it.
  static PredicateCatalog with_core_relations();

  // Adds `definition` under its normalised name and indexes the normalised
  // forms of its aliases, its inverse aliases and its name. Returns false and
  // changes nothing when the normalised name is empty or already registered,
  // when an alias or inverse alias normalises to the empty string or to a key
  // that already stands for another relation, or when an inverse alias
  // normalises to the relation's own name or to one of its plain aliases (a
  // key reads one way only). Two aliases, or two inverse aliases, of one
  // definition may normalise alike.
  [[nodiscard]] bool register_relation(RelationDefinition definition);

  // The canonical name that `name` (a canonical name, an alias or an inverse
  // alias, written in any way that normalises alike) stands for; empty when
  // there is none. Says nothing of direction: see `canonical_relation`.
  std::optional<std::string> canonicalise(const std::string& name) const;

  // What `name` stands for and whether it reads the other way round; empty
  // when unknown.
  std::optional<CanonicalRelation> canonical_relation(const std::string& name) const;

  // A copy of the definition whose canonical name equals the normalised
  // `name`; empty otherwise. Aliases are not followed: canonicalise first.
  std::optional<RelationDefinition> definition(const std::string& name) const;

  // Checks `relation` (looked up as `definition` does, so an alias is
  // unknown) against the subject and object types. Types compare exactly; an
  // empty type passes. An unknown relation raises only "UNKNOWN_RELATION".
  RelationValidation validate(const std::string& relation, const std::string& subject_type,
                              const std::string& object_type) const;

  // Canonical name -> definition.
  const std::map<std::string, RelationDefinition>& definitions() const { return definitions_; }
  // Normalised alias, inverse alias or canonical name -> canonical name.
  // Every canonical name maps to itself.
  const std::map<std::string, std::string>& alias_index() const { return alias_index_; }

 private:
  // Invariants kept by register_relation: no key of any container is empty;
  // every value of alias_index_ is a key of definitions_; a normalised name
  // or alias stands for at most one canonical name; every key of
  // inverse_keys_ is a key of alias_index_ and no canonical name.
  std::map<std::string, RelationDefinition> definitions_;
  std::map<std::string, std::string> alias_index_;
  std::set<std::string> inverse_keys_;  // normalised inverse aliases
};

}  // namespace tessarin

#endif  // TESSARIN_PREDICATE_CATALOG_H_
