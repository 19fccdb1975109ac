// Entity names and the entity resolver.
//
// `normalise_entity_name` is the key under which entity names are matched,
// both here and by the triple-feed ingestor. `EntityResolver` links a mention
// (a name as written, an optional type, context words) to one known entity,
// or says that it cannot decide: every record whose name or alias equals the
// mention after normalisation is a candidate, scored by a fixed linear rule
// and ordered by a fixed tie-break.
//
// Concurrency: `get` and `resolve` may run concurrently with each other;
// `add` must not run concurrently with any other operation on the same
// resolver.

#ifndef TESSARIN_NAME_LINKER_H_
#define TESSARIN_NAME_LINKER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin {

// The key under which an entity name is matched. Every byte from 0x80 up
// (the pieces of UTF-8 sequences) stays as written and ASCII letters and
// digits stay, letters lower-cased; every other ASCII byte is a separator.
// Runs of kept bytes are joined by a single space, none at either end. Empty
// when the name holds no letter, digit or byte from 0x80 up. The locale plays
// no part. "O'Brien-Smith" gives "o brien smith"; "Thomas MÜLLER" gives
// "thomas mÜller" (case is folded in ASCII only), so names that differ in any
// letter keep apart, and a name in any script has a key.
std::string normalise_entity_name(const std::string& name);

// One known entity.
struct EntityRecord {
  std::uint64_t id = 0;              // unique within a resolver; 0 is invalid
  std::string name;                  // needs a letter, a digit or a non-ASCII byte
  std::string entity_type;           // e.g. "person"; may be empty; exact match
  std::vector<std::string> aliases;  // other names of the entity
  // Free text; only its word tokens count: the runs `normalise_entity_name`
  // keeps, as it writes them.
  std::vector<std::string> context;

  friend bool operator==(const EntityRecord&, const EntityRecord&) = default;
};

// What is to be resolved.
struct EntityMention {
  std::string text;                  // the name as written
  std::string entity_type;           // expected type; empty when unknown
  std::vector<std::string> context;  // surrounding text; only word tokens count
};

// One scored record.
struct EntityCandidate {
  std::uint64_t entity_id = 0;
  double name_score = 0.0;     // 1.0 name match, 0.98 alias match
  double type_score = 0.0;     // 1.0 same type, 0.5 mention untyped, else 0.0
  double context_score = 0.0;  // Jaccard similarity of the token sets, [0, 1]
  double score = 0.0;          // 0.72 name + 0.18 type + 0.1 context, [0, 1]

  friend bool operator==(const EntityCandidate&, const EntityCandidate&) = default;
};

// Result of `EntityResolver::resolve`. `resolved_id` and `ambiguous` never
// hold together; both are absent when nothing matches or the best score is
// below the threshold.
struct EntityDecision {
  std::vector<EntityCandidate> candidates;  // every matching record, best first
  std::optional<std::uint64_t> resolved_id;
  bool ambiguous = false;  // the best two are too close to choose

  friend bool operator==(const EntityDecision&, const EntityDecision&) = default;
};

class EntityResolver {
 public:
  // An empty resolver.
  EntityResolver() = default;

  // Appends `record` unchanged. Returns false and changes nothing when its
  // id is 0, its name normalises to the empty string, or its id is held.
  [[nodiscard]] bool add(EntityRecord record);

  // A copy of the record with that id; empty when there is none.
  std::optional<EntityRecord> get(std::uint64_t id) const;

  // Scores every record whose normalised name (1.0) or normalised alias
  // (0.98) equals the normalised mention text. Candidates come best first: a
  // candidate leads another when its score is higher by more than 1e-12, and
  // within 1e-12 the smaller id leads. (Should near ties chain into a cycle,
  // which no order can satisfy, the order is still fixed by the candidates
  // alone.) Resolves to the best candidate when its score reaches
  // `minimum_score` and beats the second by more than `ambiguity_margin`;
  // flags `ambiguous` when it reaches the threshold but not the margin. Fails
  // closed on NaN: a NaN threshold decides nothing, and under a NaN margin any
  // second candidate makes the decision ambiguous.
  EntityDecision resolve(const EntityMention& mention, double minimum_score,
                         double ambiguity_margin) const;

  // The records in insertion order, as supplied.
  const std::vector<EntityRecord>& records() const { return records_; }

 private:
  // What resolve needs of a record, computed once when it is added.
  struct Prepared {
    std::string name_key;                     // normalised name, never empty
    std::vector<std::string> context_tokens;  // sorted, unique
  };

  std::vector<EntityRecord> records_;
  std::vector<Prepared> prepared_;  // parallel to records_
  // Normalised name or alias -> positions in records_, ascending, unique.
  std::unordered_map<std::string, std::vector<std::size_t>> key_index_;
  std::unordered_map<std::uint64_t, std::size_t> id_index_;  // id -> position
};

}  // namespace tessarin

#endif  // TESSARIN_NAME_LINKER_H_
