/*
 * Tests how relation names are normalised and how PredicateCatalog registers definitions, resolves
 * spellings through its alias index and validates subject and object types. A registered
 * definition keeps its name in normalised form and its aliases as supplied, while alias_index maps
 * every normalised key (the name, each alias, each inverse alias) to the canonical name.
 * canonicalise and canonical_relation follow that index, but definition and validate look up
 * canonical names only. Example tables pin down edge cases, and the thirteen core relations are
 * checked field by field. A list-searching model with its own normaliser is compared against the
 * catalog on 300 seeded random catalogs.
 */
#include "tessarin/predicate_catalog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessarin {
namespace {

// Fills only the name, both alias lists and the two type sets; every other RelationDefinition
// field keeps its default value.
RelationDefinition make_definition(std::string name, std::vector<std::string> aliases = {},
                                   std::set<std::string> domain = {},
                                   std::set<std::string> range = {},
                                   std::vector<std::string> inverse_aliases = {}) {
  RelationDefinition definition;
  definition.name = std::move(name);
  definition.aliases = std::move(aliases);
  definition.domain_types = std::move(domain);
  definition.range_types = std::move(range);
  definition.inverse_aliases = std::move(inverse_aliases);
  return definition;
}

// Runs of non-alphanumeric bytes collapse to one underscore and are dropped at either end, so
// "--Depends-On--" gives "depends_on" and "!!!" gives an empty name. The two bytes of the UTF-8 é
// count as separators, which is why the accented cases keep only "caf_bar" and "t". Tabs,
// newlines, control bytes and an embedded NUL separate too.
TEST(NormaliseRelationName, Examples) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Born In", "born_in"},
      {"--Depends-On--", "depends_on"},
      {"A__B", "a_b"},
      {"Hosted in (DC)", "hosted_in_dc"},
      {"!!!", ""},
      {"", ""},
      {"  Located-In ", "located_in"},
      {"caf\xc3\xa9 bar", "caf_bar"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"Route66", "route66"},
      {"a\tb\nc\x01"
       "d",
       "a_b_c_d"},
      {std::string("x\0y", 3), "x_y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_relation_name(c.input), c.expected) << c.input;
  }
}

// Checks all 256 byte values against std::isalnum in the default locale. On its own, a word byte
// survives lower-cased and any other byte yields an empty name. Between "a" and "b", a non-word
// byte becomes the single underscore of "a_b".
TEST(NormaliseRelationName, EveryByteIsKeptLowerCasedOrSeparates) {
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool word = std::isalnum(value) != 0;
    const std::string lowered(1, static_cast<char>(std::tolower(value)));
    EXPECT_EQ(normalise_relation_name(std::string(1, byte)), word ? lowered : "") << value;
    EXPECT_EQ(normalise_relation_name(std::string("a") + byte + "b"),
              word ? "a" + lowered + "b" : "a_b")
        << value;
  }
}

TEST(PredicateCatalog, DefaultIsEmpty) {
  const PredicateCatalog catalog;
  EXPECT_TRUE(catalog.definitions().empty());
  EXPECT_TRUE(catalog.alias_index().empty());
  EXPECT_FALSE(catalog.canonicalise("anything"));
  EXPECT_FALSE(catalog.definition("anything"));
}

// The name is stored normalised ("  Born In " becomes "born_in"), while aliases, inverse aliases
// and question phrases stay exactly as supplied. The index gets five keys: the name plus the
// normalised form of each of the two aliases and two inverse aliases, all pointing at "born_in".
TEST(PredicateCatalog, RegisterStoresNormalisedNameAndAliasesAsSupplied) {
  PredicateCatalog catalog;
  RelationDefinition definition = make_definition("  Born In ", {"Birth-Place", "born_at"}, {}, {},
                                                  {"Birthplace Of", "place_of_birth_of"});
  definition.inverse = "birthplace_of";
  definition.temporal = true;
  definition.question_phrases = {"born", "born in", "Birthplace"};
  ASSERT_TRUE(catalog.register_relation(definition));

  // Lookup normalises its argument, so "BORN-in" finds the same definition.
  const std::optional<RelationDefinition> stored = catalog.definition("BORN-in");
  ASSERT_TRUE(stored);
  RelationDefinition expected = definition;
  expected.name = "born_in";
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(catalog.alias_index(),
            (std::map<std::string, std::string>{{"birth_place", "born_in"},
                                                {"birthplace_of", "born_in"},
                                                {"born_at", "born_in"},
                                                {"born_in", "born_in"},
                                                {"place_of_birth_of", "born_in"}}));
}

// A definition is refused when any of its keys normalises to empty or is already claimed anywhere
// in the catalog. It is also refused when one of its own keys would read both as a plain key and
// as an inverse key.
TEST(PredicateCatalog, RegisterRejectsWithoutChangingAnything) {
  PredicateCatalog catalog;
  ASSERT_TRUE(
      catalog.register_relation(make_definition("located_in", {"hosted in"}, {}, {}, {"hosts"})));
  const PredicateCatalog before = catalog;

  const struct {
    const char* label;
    RelationDefinition definition;
  } cases[] = {
      {"empty name", make_definition("--", {"fine"})},
      {"same name", make_definition("Located In", {"fresh"})},
      {"alias normalises to empty", make_definition("fresh", {"valid_one", "--"})},
      {"alias is another canonical name", make_definition("fresh", {"LOCATED-IN"})},
      {"alias is another alias", make_definition("fresh", {"ok", "Hosted_In"})},
      {"name is another alias", make_definition("hosted in", {})},
      {"inverse alias normalises to empty", make_definition("fresh", {}, {}, {}, {"ok", "()"})},
      {"inverse alias is another canonical name",
       make_definition("fresh", {}, {}, {}, {"Located In"})},
      {"inverse alias is another alias", make_definition("fresh", {}, {}, {}, {"hosted-in"})},
      {"inverse alias is another inverse alias", make_definition("fresh", {}, {}, {}, {"Hosts!"})},
      {"alias is another inverse alias", make_definition("fresh", {"hosts"})},
      {"name is another inverse alias", make_definition("HOSTS", {})},
      {"inverse alias is its own name", make_definition("fresh", {}, {}, {}, {"Fresh"})},
      {"inverse alias is its own alias",
       make_definition("fresh", {"new one"}, {}, {}, {"other", "new-one"})},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so every rejection is measured against the same
    // one-relation catalog rather than against earlier attempts.
    PredicateCatalog attempt = catalog;
    EXPECT_FALSE(attempt.register_relation(c.definition)) << c.label;
    EXPECT_EQ(attempt.definitions(), before.definitions()) << c.label;
    EXPECT_EQ(attempt.alias_index(), before.alias_index()) << c.label;
    EXPECT_EQ(attempt.canonical_relation("hosts"), (CanonicalRelation{"located_in", true}))
        << c.label;
    // "ok" and "other" are valid keys inside some rejected definitions; finding them unresolved
    // shows that registration checks every key before inserting any.
    EXPECT_FALSE(attempt.canonical_relation("ok")) << c.label;
    EXPECT_FALSE(attempt.canonical_relation("other")) << c.label;
  }
}

TEST(PredicateCatalog, RegisterAcceptsKeysThatStandForItself) {
  PredicateCatalog catalog;
  // Two aliases that normalise alike, an alias equal to the name itself, and
  // two inverse aliases that normalise alike.
  ASSERT_TRUE(catalog.register_relation(make_definition("uses", {"Used-By", "used by", "USES"}, {},
                                                        {}, {"Is Used By", "is-used-by"})));
  // Duplicate keys collapse, so five supplied spellings plus the name leave only three index
  // entries.
  EXPECT_EQ(catalog.alias_index(),
            (std::map<std::string, std::string>{
                {"is_used_by", "uses"}, {"used_by", "uses"}, {"uses", "uses"}}));
  // The stored lists keep every supplied spelling verbatim, duplicates included, without
  // normalising them.
  EXPECT_EQ(catalog.definition("uses")->aliases,
            (std::vector<std::string>{"Used-By", "used by", "USES"}));
  EXPECT_EQ(catalog.definition("uses")->inverse_aliases,
            (std::vector<std::string>{"Is Used By", "is-used-by"}));
}

// canonicalise and canonical_relation resolve the name, aliases and inverse aliases through the
// index, and canonical_relation also reports whether the spelling was an inverse one. definition
// matches only the canonical name, so alias spellings have no definition.
TEST(PredicateCatalog, CanonicaliseFollowsAliasesAndDefinitionDoesNot) {
  PredicateCatalog catalog;
  ASSERT_TRUE(catalog.register_relation(
      make_definition("located_in", {"hosted_in"}, {}, {}, {"hosts", "location_of"})));

  const struct {
    const char* input;
    std::optional<std::string> canonical;
    bool inverse;
    bool has_definition;
  } cases[] = {
      {"located_in", "located_in", false, true}, {"Located In", "located_in", false, true},
      {"hosted-in", "located_in", false, false}, {"HOSTED IN!", "located_in", false, false},
      {"Hosts", "located_in", true, false},      {"location of", "located_in", true, false},
      {"unknown", std::nullopt, false, false},   {"!!!", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  // Inputs that normalise to empty, such as "!!!" and "", resolve to nothing in all three lookups.
  for (const auto& c : cases) {
    EXPECT_EQ(catalog.canonicalise(c.input), c.canonical) << c.input;
    const std::optional<CanonicalRelation> relation = catalog.canonical_relation(c.input);
    EXPECT_EQ(relation.has_value(), c.canonical.has_value()) << c.input;
    if (relation && c.canonical) {
      EXPECT_EQ(*relation, (CanonicalRelation{*c.canonical, c.inverse})) << c.input;
    }
    const std::optional<RelationDefinition> found = catalog.definition(c.input);
    EXPECT_EQ(found.has_value(), c.has_definition) << c.input;
    if (found) {
      EXPECT_EQ(found->name, "located_in") << c.input;
    }
  }
}

// validate looks the relation up by canonical name only, so the alias "maker" is reported as
// UNKNOWN_RELATION and no type check follows. An empty subject or object skips its check, and an
// empty type set accepts anything. Types match exactly: "Work" and "work " both fail. When both
// sides fail, the domain error comes before the range error.
TEST(PredicateCatalog, ValidateCodes) {
  PredicateCatalog catalog;
  ASSERT_TRUE(catalog.register_relation(make_definition("made", {"maker"}, {"work"}, {"person"})));
  ASSERT_TRUE(catalog.register_relation(make_definition("related")));

  const std::vector<std::string> none;
  const std::vector<std::string> unknown = {"UNKNOWN_RELATION"};
  const struct {
    const char* relation;
    const char* subject;
    const char* object;
    std::vector<std::string> errors;
  } cases[] = {
      {"made", "work", "person", none},
      {"Made", "", "", none},
      {"made", "person", "work", {"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"}},
      {"made", "Work", "person", {"DOMAIN_TYPE_MISMATCH"}},
      {"made", "work", "work", {"RANGE_TYPE_MISMATCH"}},
      {"made", "", "work", {"RANGE_TYPE_MISMATCH"}},
      {"made", "work ", "", {"DOMAIN_TYPE_MISMATCH"}},
      {"related", "anything", "Else", none},
      {"maker", "work", "person", unknown},
      {"nothing", "", "", unknown},
      {"", "work", "person", unknown},
  };
  for (const auto& c : cases) {
    const RelationValidation result = catalog.validate(c.relation, c.subject, c.object);
    EXPECT_EQ(result.errors, c.errors) << c.relation << "/" << c.subject << "/" << c.object;
    EXPECT_EQ(result.valid, c.errors.empty()) << c.relation << "/" << c.subject << "/" << c.object;
  }
}

// Compares each core definition field by field. It then checks that every name and alias resolves
// to its row with the right inverse flag, while only the name itself has a definition.
TEST(WithCoreRelations, HoldsTheThirteenDefinitions) {
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const std::set<std::string> work = {"work"};
  const std::set<std::string> person = {"person"};
  // Every field of every row; `inverse` and `transitive` are never set.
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

  // 13 names, 26 aliases and 5 inverse aliases.
  ASSERT_EQ(catalog.definitions().size(), 13u);
  // alias_index is a map, so 44 entries also show that none of the 44 keys collide after
  // normalisation.
  ASSERT_EQ(catalog.alias_index().size(), 44u);
  for (const RelationDefinition& row : rows) {
    EXPECT_EQ(catalog.definition(row.name), row) << row.name;
    EXPECT_EQ(catalog.canonical_relation(row.name), (CanonicalRelation{row.name, false}));
    for (const std::string& alias : row.aliases) {
      EXPECT_EQ(catalog.canonical_relation(alias), (CanonicalRelation{row.name, false})) << alias;
      // An alias is not a definition of its own.
      EXPECT_FALSE(catalog.definition(alias)) << alias;
    }
    for (const std::string& alias : row.inverse_aliases) {
      EXPECT_EQ(catalog.canonical_relation(alias), (CanonicalRelation{row.name, true})) << alias;
      EXPECT_EQ(catalog.canonicalise(alias), row.name) << alias;
      EXPECT_FALSE(catalog.definition(alias)) << alias;
    }
  }
}

// Mixed-case, spaced and hyphenated spellings all reach their canonical relation. An inverse
// spelling such as "Caused By" resolves to "caused" with the inverse flag set.
TEST(WithCoreRelations, AliasSpellingsAndTypeChecks) {
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const struct {
    const char* input;
    const char* canonical;
    bool inverse;
  } spellings[] = {
      {"Current Depot", "located_in", false}, {"current-depot", "located_in", false},
      {"CURRENT_DEPOT", "located_in", false}, {"Was directed by", "directed_by", false},
      {"husband", "spouse", false},           {"Caused By", "caused", true},
      {"mother of", "mother", true},          {"Has-Mother", "mother", false},
      {"owned-by", "assigned_to", false},     {"Assigned Vehicle", "assigned_to", true},
      {"supported_by", "supports", true},     {"Depends On", "depends_on", false},
      {"written by", "authored_by", false},   {"Father_Of", "father", true},
  };
  for (const auto& s : spellings) {
    EXPECT_EQ(catalog.canonicalise(s.input), s.canonical) << s.input;
    EXPECT_EQ(catalog.canonical_relation(s.input), (CanonicalRelation{s.canonical, s.inverse}))
        << s.input;
  }
  // "directed" is only a prefix of directed_by, and lookup matches whole normalised keys.
  EXPECT_FALSE(catalog.canonical_relation("directed"));

  EXPECT_TRUE(catalog.validate("directed_by", "work", "person").valid);
  EXPECT_EQ(catalog.validate("directed_by", "person", "person").errors,
            std::vector<std::string>{"DOMAIN_TYPE_MISMATCH"});
  EXPECT_TRUE(catalog.validate("supports", "claim", "Anything").valid);
  // validate does not follow the index: both the alias "causes" and the inverse alias "caused_by"
  // are unknown to it.
  EXPECT_EQ(catalog.validate("causes", "", "").errors,
            std::vector<std::string>{"UNKNOWN_RELATION"});
  EXPECT_EQ(catalog.validate("caused_by", "", "").errors,
            std::vector<std::string>{"UNKNOWN_RELATION"});

  // Registration needs a mutable copy. Each of the first three attempts reuses a core key (holds
  // of contains, mother_of and caused_by) and is refused.
  PredicateCatalog grown = catalog;
  EXPECT_FALSE(grown.register_relation(make_definition("keeps", {"holds"})));
  EXPECT_FALSE(grown.register_relation(make_definition("keeps", {}, {}, {}, {"Mother Of"})));
  EXPECT_FALSE(grown.register_relation(make_definition("keeps", {"caused by"})));
  EXPECT_EQ(grown.definitions().size(), 13u);
  EXPECT_TRUE(grown.register_relation(make_definition("keeps", {"retains"}, {}, {}, {"kept_by"})));
  // The accepted definition adds the keys keeps, retains and kept_by: 44 + 3 = 47.
  EXPECT_EQ(grown.alias_index().size(), 47u);
  EXPECT_EQ(grown.canonical_relation("kept by"), (CanonicalRelation{"keeps", true}));
}

// ---------------------------------------------------------------------------
// Independent check: a straightforward model that keeps the definitions in a
// list and searches it, with its own normaliser built by splitting into words.

std::string model_normalise(const std::string& text) {
  // Splits the text into words of lower-cased alphanumerics and starts a new word only when the
  // current one is non-empty, so a run of separators yields at most one empty word. For example,
  // "--Depends-On--" gives the words "depends", "on" and a trailing empty one.
  std::vector<std::string> words(1);
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      words.back() += static_cast<char>(std::tolower(byte));
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  // Empty words are skipped and the rest are joined by single underscores, giving "depends_on" for
  // the example above.
  std::string joined;
  for (const std::string& word : words) {
    if (word.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '_';
    }
    joined += word;
  }
  return joined;
}

// Reference model that keeps the definitions in a plain list; every lookup is a linear search,
// independent of the catalog's index.
struct ModelCatalog {
  std::vector<RelationDefinition> held;

  // What normalised key `key` already stands for.
  std::optional<CanonicalRelation> owner(const std::string& key) const {
    // Scans the stored name, then each alias and inverse alias in normalised form. add keeps keys
    // unique across definitions and keeps plain and inverse keys apart within one, so at most one
    // match exists and the search order does not change the result.
    for (const RelationDefinition& d : held) {
      if (d.name == key) {
        return CanonicalRelation{d.name, false};
      }
      for (const std::string& alias : d.aliases) {
        if (model_normalise(alias) == key) {
          return CanonicalRelation{d.name, false};
        }
      }
      for (const std::string& alias : d.inverse_aliases) {
        if (model_normalise(alias) == key) {
          return CanonicalRelation{d.name, true};
        }
      }
    }
    return std::nullopt;
  }

  // Mirrors the acceptance rules tested above: every key must be non-empty and unclaimed, but keys
  // repeated within one definition are allowed.
  bool add(RelationDefinition d) {
    d.name = model_normalise(d.name);
    if (d.name.empty()) {
      return false;
    }
    for (const RelationDefinition& h : held) {
      if (h.name == d.name) {
        return false;
      }
    }
    // A set, so an alias that normalises to the name or to another alias of the same definition is
    // counted once and not rejected.
    std::set<std::string> plain_keys = {d.name};
    for (const std::string& alias : d.aliases) {
      plain_keys.insert(model_normalise(alias));
    }
    std::set<std::string> all_keys = plain_keys;
    for (const std::string& alias : d.inverse_aliases) {
      const std::string key = model_normalise(alias);
      if (plain_keys.count(key) != 0) {
        return false;  // a key would read both ways
      }
      all_keys.insert(key);
    }
    // Every check finishes before push_back, so a rejected definition leaves held unchanged,
    // matching the catalog's behaviour of changing nothing on a refusal.
    for (const std::string& key : all_keys) {
      if (key.empty() || owner(key)) {
        return false;
      }
    }
    // Stores the normalised name and the aliases as supplied, the same shape the catalog is
    // expected to store.
    held.push_back(d);
    return true;
  }

  // Matches the canonical name only, never an alias, as the catalog's definition and validate do.
  const RelationDefinition* find(const std::string& name) const {
    const std::string key = model_normalise(name);
    for (const RelationDefinition& d : held) {
      if (d.name == key) {
        return &d;
      }
    }
    return nullptr;
  }

  RelationValidation validate(const std::string& relation, const std::string& subject,
                              const std::string& object) const {
    const RelationDefinition* d = find(relation);
    if (d == nullptr) {
      // An unknown relation yields only this error, with valid false and no type checks.
      return {false, {"UNKNOWN_RELATION"}};
    }
    RelationValidation v;
    // An empty subject or an empty domain set skips the check; otherwise membership is exact and
    // case-sensitive. The range check below works the same way.
    if (!subject.empty() && !d->domain_types.empty() && !d->domain_types.count(subject)) {
      v.errors.push_back("DOMAIN_TYPE_MISMATCH");
    }
    if (!object.empty() && !d->range_types.empty() && !d->range_types.count(object)) {
      v.errors.push_back("RANGE_TYPE_MISMATCH");
    }
    v.valid = v.errors.empty();
    return v;
  }
};

// Builds up to three words from a fixed list, joined by random separators and sometimes led by
// one. The empty separator glues words ("born" then "In" normalises to "bornin"). Zero words gives
// an empty or separator-only name that normalises to empty. The accented word normalises to "caf".
// Together these make collisions and rejections frequent.
std::string random_relation_name(std::mt19937& rng) {
  static const char* const words[] = {"born", "In", "DEPENDS", "on", "a", "b", "x1", "caf\xc3\xa9"};
  static const char* const separators[] = {" ", "_", "-", "--", " (", ")", "", "\t"};
  const int count = std::uniform_int_distribution<int>(0, 3)(rng);
  std::string name;
  if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
    name += separators[std::uniform_int_distribution<int>(0, 7)(rng)];
  }
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      name += separators[std::uniform_int_distribution<int>(0, 7)(rng)];
    }
    name += words[std::uniform_int_distribution<int>(0, 7)(rng)];
  }
  return name;
}

// Each of the three types joins the set with a chance of 1 in 4. Both "person" and "Person" can
// appear, so case-sensitive type matching is exercised.
std::set<std::string> random_types(std::mt19937& rng) {
  static const char* const types[] = {"work", "person", "Person"};
  std::set<std::string> out;
  for (const char* t : types) {
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      out.insert(t);
    }
  }
  return out;
}

// For 300 fixed seeds, registers random definitions in both the catalog and the model and requires
// identical accept or reject decisions and identical stored state. It then compares 20 random
// lookups and validations per seed. The seed is printed with each failure, so a failing case can
// be replayed.
TEST(PredicateCatalog, AgreesWithStraightforwardModelOnRandomCatalogs) {
  static const char* const probe_types[] = {"", "work", "person", "Person", "place"};
  // The generator must reach both outcomes often, or the check proves little.
  int accepted = 0;
  int rejected = 0;
  int found_definitions = 0;
  int found_inverse = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    PredicateCatalog catalog;
    ModelCatalog model;
    const int registrations = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int r = 0; r < registrations; ++r) {
      RelationDefinition d;
      d.name = random_relation_name(rng);
      const int aliases = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int a = 0; a < aliases; ++a) {
        d.aliases.push_back(random_relation_name(rng));
      }
      const int inverse_aliases = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int a = 0; a < inverse_aliases; ++a) {
        d.inverse_aliases.push_back(random_relation_name(rng));
      }
      d.domain_types = random_types(rng);
      d.range_types = random_types(rng);
      d.symmetric = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      const bool added = model.add(d);
      ASSERT_EQ(catalog.register_relation(d), added) << "seed " << seed << " " << d.name;
      // The conditional yields an lvalue, so exactly one of the two counters is incremented.
      ++(added ? accepted : rejected);
    }

    // add refuses colliding keys, so each key has one owner and building the expected index in
    // list order overwrites nothing.
    std::map<std::string, RelationDefinition> expected_definitions;
    std::map<std::string, std::string> expected_index;
    for (const RelationDefinition& d : model.held) {
      expected_definitions[d.name] = d;
      expected_index[d.name] = d.name;
      for (const std::string& alias : d.aliases) {
        expected_index[model_normalise(alias)] = d.name;
      }
      for (const std::string& alias : d.inverse_aliases) {
        expected_index[model_normalise(alias)] = d.name;
      }
    }
    ASSERT_EQ(catalog.definitions(), expected_definitions) << "seed " << seed;
    ASSERT_EQ(catalog.alias_index(), expected_index) << "seed " << seed;

    for (int p = 0; p < 20; ++p) {
      std::string probe = random_relation_name(rng);
      // When anything is held, half the probes reuse a supplied spelling, so hits, including
      // inverse ones, are common; random names alone would mostly miss.
      if (!model.held.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
        // Probe a held name or one of its aliases, in its supplied spelling.
        const RelationDefinition& held =
            model.held[std::uniform_int_distribution<std::size_t>(0, model.held.size() - 1)(rng)];
        std::vector<std::string> names = held.aliases;
        names.insert(names.end(), held.inverse_aliases.begin(), held.inverse_aliases.end());
        // held.name is already normalised, unlike the aliases.
        names.push_back(held.name);
        probe = names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
      }
      const std::string key = model_normalise(probe);
      // An empty key matches nothing in the catalog, so the model is not asked.
      const std::optional<CanonicalRelation> owner = key.empty() ? std::nullopt : model.owner(key);
      EXPECT_EQ(catalog.canonical_relation(probe), owner) << "seed " << seed << " " << probe;
      EXPECT_EQ(catalog.canonicalise(probe),
                owner ? std::optional<std::string>(owner->name) : std::nullopt)
          << "seed " << seed << " " << probe;
      found_inverse += owner && owner->inverse ? 1 : 0;
      const RelationDefinition* d = model.find(probe);
      const std::optional<RelationDefinition> found = catalog.definition(probe);
      EXPECT_EQ(found.has_value(), d != nullptr) << "seed " << seed << " " << probe;
      if (found && d != nullptr) {
        ++found_definitions;
        EXPECT_EQ(*found, *d) << "seed " << seed << " " << probe;
      }
      const std::string subject = probe_types[std::uniform_int_distribution<int>(0, 4)(rng)];
      const std::string object = probe_types[std::uniform_int_distribution<int>(0, 4)(rng)];
      // RelationValidation is compared whole, so the error list and its order must match as well
      // as the flag.
      EXPECT_EQ(catalog.validate(probe, subject, object), model.validate(probe, subject, object))
          << "seed " << seed << " " << probe << "/" << subject << "/" << object;
    }
  }
  // found_definitions and found_inverse count probes that hit a definition or resolved through an
  // inverse alias. All four floors are totals over every seed.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(rejected, 500);
  EXPECT_GT(found_definitions, 500);
  EXPECT_GT(found_inverse, 300);
}

}  // namespace
}  // namespace tessarin
