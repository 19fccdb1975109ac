// The reference host's question reader (`tessarin::host`).
//
// A question is read before any evidence is walked: which stored entity it
// names (by the exact normalised name, never by a hashed likeness), which
// stored relation its words ask about, and which end of that relation is
// asked for. The walker then follows only that relation, in that direction,
// from that entity. A question the reader cannot read gets no answer, and
// the reading says which part failed and why, with the stored names the user
// may have meant. The rules are written down, with examples, in
// docs/host.md.
//
// `QuestionReader` holds references to a store and a catalog and has only
// const operations: one reader may serve any number of threads, as far as
// the store allows concurrent reads.

#ifndef TESSARIN_QUESTION_READER_H_
#define TESSARIN_QUESTION_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/reasoning.h"

namespace tessarin {

// What kind of answer the question wants.
enum class AnswerKind : std::uint8_t {
  value = 0,   // "Who directed Alien?": the entities at the asked end
  yes_no = 1,  // "Did Ridley Scott direct Alien?"
  when = 2,    // "When was Acme Robotics located in Boston?"
};
// "value", "yes_no", "when"; "value" for values out of range.
const char* answer_kind_name(AnswerKind kind);

// One entity the question names.
struct NamedEntity {
  std::string name;           // the stored name's normalised words, as the question wrote them
  std::vector<NodeId> nodes;  // every stored node of that name, ascending; several: homonyms
  bool is_subject = false;    // it stands at the relation's subject end
  bool partial = false;       // the question names only part of these nodes' names
};

// How a question was understood, or where understanding failed.
struct QuestionReading {
  // The entity the question asks about first; a yes/no or "when" question
  // may name a second, the value it asks about.
  std::vector<NamedEntity> entities;
  std::string relation;       // canonical relation name; empty when none was found
  bool asks_subject = false;  // the asked end: subject (true) or object (false)
  bool symmetric = false;     // the relation reads alike both ways: either end answers
  bool many_valued = false;   // several values may hold at once (co-directors)
  // A catalog declares how many values the relation takes. Only then does
  // another value say "no": an undeclared relation ("acquired", "member")
  // may well hold several.
  bool valence_declared = false;
  AnswerKind kind = AnswerKind::value;
  std::string matched_words;  // the question's words that named the relation

  // Empty when the question was read; else "entity", "relation" or
  // "direction", the part that could not be read.
  std::string failed_part;
  std::string failure;                   // one plain sentence: what was not found and why
  std::vector<std::string> suggestions;  // stored names the user may have meant

  [[nodiscard]] bool understood() const { return failed_part.empty(); }
};

class QuestionReader {
 public:
  // Longest question the reader reads, in words; longer ones fail.
  static constexpr std::size_t kMaxWords = 64;

  QuestionReader(const TessarinDB& db, const PredicateCatalog& catalog)
      : db_(db), catalog_(catalog) {}

  // Reads `question` against the store at `snapshot`. Never fails as a
  // call: a question that cannot be read comes back with `failed_part` set.
  [[nodiscard]] QuestionReading read(const std::string& question, std::uint64_t snapshot) const;

 private:
  const TessarinDB& db_;
  const PredicateCatalog& catalog_;
};

// Hands the reading to the host's walker through `options`: it then walks
// only from the named entity, along the asked relation, towards the asked
// end. A reading that failed makes the walk find nothing. The evidence
// instant already set in `options` is kept.
void set_question_reading(const QuestionReading& reading, DialecticOptions* options);

// The entity a question about a statement between two entities asks about:
// the one at the object end (either, for a symmetric relation: the second
// named). For a question that names one entity, that entity.
// `reading.entities` must not be empty.
const NamedEntity& asked_entity(const QuestionReading& reading);

// "who --directed_by--> ?  with subject 'alien' (node 3), many values": the
// reading in one line, as programs print it; for a failed reading, the part
// that failed and why.
std::string describe_reading(const QuestionReading& reading);

}  // namespace tessarin

#endif  // TESSARIN_QUESTION_READER_H_
