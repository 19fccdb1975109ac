// The question reader: from the words of a question to the entity, the
// relation and the asked end that the walker follows.
//
// Reading goes in four steps, each of which may fail and say why:
//
//   1. the question's words, normalised as entity names are, so that a run
//      of them can be looked up as a stored name;
//   2. the entity: the longest run of words that is a stored name (a yes/no
//      question may name two); words left over that sit next to the name and
//      explain nothing make it a name that is not stored;
//   3. the relation: every relation the entity has in the store is read as a
//      set of word forms (its name, aliases and phrases, stemmed) and the one
//      whose forms explain the question's remaining words is asked;
//   4. the direction: where the entity stands against the relation's words
//      (before or after, in the active or the passive voice, as the owner or
//      the object of a role noun) says which end of the relation it is, and
//      the other end is asked.
//
// Nothing here guesses: a word that nothing explains, two relations that fit
// alike, or a form whose direction cannot be told fail the reading. The rules
// are written out with examples in docs/host.md.

#include "tessarin/question_reader.h"

#include <libstemmer.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evidence.h"
#include "tessarin/host.h"
#include "tessarin/name_linker.h"

namespace tessarin {
namespace {

using host_internal::WalkReading;

// Words that shape a question but name neither an entity nor a relation.
const std::set<std::string, std::less<>>& structure_words() {
  static const std::set<std::string, std::less<>> kWords = {
      "a", "about", "am", "an", "any", "are", "at", "be", "been", "being", "can", "could", "did",
      "do", "does", "for", "from", "had", "has", "have", "he", "her", "him", "his", "how", "i",
      "in", "into", "is", "it", "its", "me", "may", "might", "of", "on", "please", "s", "she",
      "should", "some", "tell", "that", "the", "their", "them", "these", "they", "this", "those",
      "to", "was", "we", "were", "what", "when", "where", "which", "who", "whom", "whose", "will",
      "with", "would", "you", "by", "as", "there", "and", "or", "really", "actually",
      // The evidence instant is "now" unless --as-of says otherwise.
      "now", "currently"};
  return kWords;
}

bool is_structure_word(std::string_view word) {
  return structure_words().contains(word);
}

// Drops the polite frame around an embedded question ("Can you tell me who
// directed Alien?", "Do you know if Ridley Scott directed Alien?") when a
// question word, "if" or "whether" follows it; true when the embedded
// question is a yes/no one, in statement order ("if Ridley Scott directed
// Alien"), whose "if" or "whether" is dropped too.
bool drop_frame(std::vector<std::string>* words) {
  static const std::vector<std::vector<std::string_view>> kFrames = {
      {"can", "you", "tell", "me"},
      {"could", "you", "tell", "me"},
      {"would", "you", "tell", "me"},
      {"please", "tell", "me"},
      {"tell", "me"},
      {"do", "you", "know"},
      {"does", "anyone", "know"},
      {"does", "anybody", "know"},
      {"i", "want", "to", "know"},
      {"i", "would", "like", "to", "know"},
      {"i", "d", "like", "to", "know"},
      {"i", "wonder"},
      {"i", "am", "wondering"},
      {"i", "m", "wondering"}};
  static const std::set<std::string_view> kQuestionWords = {"who",   "whom",  "whose", "what",
                                                            "which", "where", "when"};
  // "Is it true that Ridley Scott directed Alien?": a statement to confirm.
  static const std::vector<std::vector<std::string_view>> kStatementFrames = {
      {"is", "it", "true", "that"}, {"is", "it", "the", "case", "that"}};
  for (const std::vector<std::string_view>& frame : kStatementFrames) {
    if (words->size() > frame.size() && std::equal(frame.begin(), frame.end(), words->begin())) {
      words->erase(words->begin(), words->begin() + static_cast<std::ptrdiff_t>(frame.size()));
      return true;
    }
  }
  for (const std::vector<std::string_view>& frame : kFrames) {
    if (words->size() <= frame.size() || !std::equal(frame.begin(), frame.end(), words->begin())) {
      continue;
    }
    const std::string& next = (*words)[frame.size()];
    const bool yes_no = next == "if" || next == "whether";
    if (!yes_no && !kQuestionWords.contains(next)) {
      return false;
    }
    words->erase(words->begin(),
                 words->begin() + static_cast<std::ptrdiff_t>(frame.size() + (yes_no ? 1 : 0)));
    return yes_no;
  }
  return false;
}

// Nouns of a kind of thing, which may stand before a name without being
// part of it ("the film Alien"), each with the entity types a feed may give
// that kind. A name whose entity is not of the kind keeps the noun as a word
// to explain: "the book Dune" must not be read as a film named Dune.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& kind_nouns() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kKinds = {
      {"film", {"film", "movie", "motion picture"}},
      {"movie", {"film", "movie", "motion picture"}},
      {"book", {"book", "novel"}},
      {"novel", {"novel", "book"}},
      {"song", {"song", "single", "track"}},
      {"album", {"album"}},
      {"band", {"band", "musical group"}},
      {"company", {"company", "firm", "corporation", "business"}},
      {"firm", {"company", "firm", "corporation", "business"}},
      {"city", {"city", "town"}},
      {"town", {"town", "city"}},
      {"country", {"country", "nation"}},
      {"person", {"person", "human"}},
      {"drug", {"drug", "medicine", "medication"}},
      {"river", {"river"}},
      {"element", {"element", "chemical element"}}};
  return kKinds;
}

// Auxiliaries that open a yes/no question.
bool opens_yes_no(std::string_view word) {
  static const std::set<std::string, std::less<>> kOpeners = {
      "did", "does", "do", "is", "was", "are", "were", "has", "have", "had", "can"};
  return kOpeners.contains(word);
}

// Irregular verb forms and the few nouns whose stem is not their verb's: the
// question's word on the left reads as the stem on the right.
const std::map<std::string, std::string, std::less<>>& irregular_forms() {
  static const std::map<std::string, std::string, std::less<>> kForms = {
      {"wrote", "write"},    {"written", "write"}, {"writer", "write"},  {"born", "bear"},
      {"bore", "bear"},      {"made", "make"},     {"maker", "make"},    {"won", "win"},
      {"winner", "win"},     {"led", "lead"},      {"leader", "lead"},   {"held", "hold"},
      {"holder", "hold"},    {"built", "build"},   {"builder", "build"}, {"taught", "teach"},
      {"teacher", "teach"},  {"bought", "buy"},    {"buyer", "buy"},     {"sold", "sell"},
      {"seller", "sell"},    {"gave", "give"},     {"given", "give"},    {"began", "begin"},
      {"begun", "begin"},    {"ran", "run"},       {"runner", "run"},    {"met", "meet"},
      {"kept", "keep"},      {"found", "find"},    {"drew", "draw"},     {"drawn", "draw"},
      {"sang", "sing"},      {"sung", "sing"},     {"singer", "sing"},   {"spoke", "speak"},
      {"spoken", "speak"},   {"chose", "choose"},  {"chosen", "choose"}, {"paid", "pay"},
      {"sent", "send"},      {"told", "tell"},     {"brought", "bring"}, {"caught", "catch"},
      {"fought", "fight"},   {"thought", "think"}, {"stood", "stand"},   {"left", "leave"},
      {"lost", "lose"},      {"meant", "mean"},    {"grew", "grow"},     {"grown", "grow"},
      {"knew", "know"},      {"known", "know"},    {"took", "take"},     {"taken", "take"},
      {"shot", "shoot"},     {"flew", "fly"},      {"rode", "ride"},     {"ridden", "ride"},
      {"composer", "compos"}};
  return kForms;
}

// Nouns that name the end of a relation that its verb does not put first:
// "the effect of the flood" is what the flood caused, "the location of Acme"
// is where Acme is located.
const std::map<std::string, std::string, std::less<>>& patient_nouns() {
  static const std::map<std::string, std::string, std::less<>> kNouns = {
      {"effect", "caus"},       {"effects", "caus"},  {"consequence", "caus"},
      {"consequences", "caus"}, {"result", "caus"},   {"results", "caus"},
      {"outcome", "caus"},      {"outcomes", "caus"}, {"location", "locat"},
      {"whereabouts", "locat"}};
  return kNouns;
}

// The Snowball English stemmer, one per reading: a stemmer keeps state
// between calls, and a reader's operations are const and may run at once.
class Stemmer {
 public:
  Stemmer() : stemmer_(sb_stemmer_new("english", "UTF_8"), &sb_stemmer_delete) {}

  [[nodiscard]] std::string stem(std::string_view word) const {
    if (stemmer_ == nullptr || word.empty()) {
      return std::string(word);
    }
    const sb_symbol* stemmed =
        sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                        static_cast<int>(word.size()));
    if (stemmed == nullptr) {
      return std::string(word);
    }
    return {reinterpret_cast<const char*>(stemmed),
            static_cast<std::size_t>(sb_stemmer_length(stemmer_.get()))};
  }

 private:
  std::unique_ptr<sb_stemmer, decltype(&sb_stemmer_delete)> stemmer_;
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      parts.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) {
    joined += (i == begin ? "" : " ") + words[i];
  }
  return joined;
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string listed(const std::vector<std::string>& items, const char* last_joiner) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += i + 1 == items.size() ? last_joiner : ", ";
    }
    text += items[i];
  }
  return text;
}

// How a relation's words read: which end a verb puts first (the doer), or
// which end a role noun names.
enum class FormKind : std::uint8_t { verb, noun };

// One way the question may name a relation.
struct Form {
  std::vector<std::string> stems;  // content stems, all of which the question must hold
  std::vector<std::string> words;  // the content words the stems are of
  FormKind kind = FormKind::verb;
  bool front_is_subject = true;  // verb: the doer is the subject; noun: it names the subject
  // A preposition the name carries ("in" of "written_in"), which the
  // question must hold too: "Who wrote C?" does not ask what is written in
  // C. "where" stands for "in" and "at".
  std::string preposition;
  // A catalog phrase's preposition ("to" of "lead to"): the question may
  // hold it, and need not.
  std::string phrase_preposition;
  // The name ends in "by" ("directed_by"): its subject is what the verb was
  // done to, so "was Alien directed" names the subject even without "by".
  bool names_patient = false;
};

bool is_preposition(std::string_view word) {
  return word == "in" || word == "at" || word == "on" || word == "to" || word == "for" ||
         word == "from" || word == "with" || word == "into" || word == "about";
}

// The stem of a question word, with the irregular table and agent nouns
// ("director" reads as "direct", "writer" as "write").
struct WordStems {
  std::vector<std::string> stems;
  bool agent_noun = false;    // reached through an -er/-or ending
  bool patient_noun = false;  // names the end a verb does not put first
};

WordStems stems_of(const Stemmer& stemmer, const std::string& word) {
  WordStems result;
  if (const auto irregular = irregular_forms().find(word); irregular != irregular_forms().end()) {
    result.stems.push_back(stemmer.stem(irregular->second));
    result.agent_noun = word.ends_with("er");
  }
  if (const auto patient = patient_nouns().find(word); patient != patient_nouns().end()) {
    result.stems.push_back(patient->second);
    result.patient_noun = true;
    return result;
  }
  result.stems.push_back(stemmer.stem(word));
  if (word.size() > 4 && (word.ends_with("er") || word.ends_with("or"))) {
    const std::string base = word.substr(0, word.size() - 2);
    result.stems.push_back(stemmer.stem(base));
    result.stems.push_back(stemmer.stem(base + "e"));
    result.agent_noun = true;
  }
  return result;
}

// A past participle, which a passive question needs ("was Dune written").
bool past_participle(std::string_view word) {
  static const std::set<std::string_view, std::less<>> kIrregular = {
      "born",   "made",  "won",   "led",  "held", "built", "taught",  "bought",  "sold",
      "met",    "kept",  "found", "sung", "paid", "sent",  "told",    "brought", "caught",
      "fought", "stood", "left",  "lost", "shot", "begun", "thought", "meant"};
  return word.ends_with("ed") || word.ends_with("en") || word.ends_with("wn") ||
         kIrregular.contains(word);
}

// A word of a relation's name that reads as a verb form: a past participle
// or a third person ("caused", "located", "depends", "supersedes") or an
// irregular one ("born", "won").
bool verb_like(const std::string& word) {
  return word.ends_with("ed") || (word.ends_with("s") && !word.ends_with("ss")) ||
         irregular_forms().contains(word);
}

// The forms of one written relation name ("directed_by", "mother_of",
// "located_in"): its shape says which end comes first.
std::optional<Form> form_of_name(const Stemmer& stemmer, const std::string& name, bool inverse) {
  std::vector<std::string> words = split(normalise_relation_name(name), '_');
  if (words.empty()) {
    return std::nullopt;
  }
  Form form;
  if (words.size() >= 2 && words.back() == "by") {
    // "directed_by": "X directed_by Y" is "Y directed X"; the doer is the object.
    words.pop_back();
    form.kind = FormKind::verb;
    form.front_is_subject = false;
    form.names_patient = true;
  } else if (words.size() == 1 && words.front() == "starring") {
    // "Men in Black starring Will Smith": the star is the object, and "Will
    // Smith starred in it" puts the star first, as "directed_by" does the
    // director. Other "-ing" names ("including") read the other way.
    form.kind = FormKind::verb;
    form.front_is_subject = false;
  } else if (words.size() >= 2 && words.back() == "of") {
    // "mother_of": "X mother_of Y" is "X is the mother of Y"; the noun names the subject.
    words.pop_back();
    form.kind = FormKind::noun;
    form.front_is_subject = true;
  } else if (const bool has_verb = std::any_of(words.begin(), words.end(),
                                               [](const std::string& word) {
                                                 return !is_structure_word(word) && word != "has" &&
                                                        verb_like(word);
                                               });
             words.size() >= 2 && words.front() == "has" && !has_verb) {
    // "has_author", "has_part": "X has_author Y" is "Y is the author of X";
    // the noun after "has" names the object, as "mother" does.
    form.kind = FormKind::noun;
    form.front_is_subject = false;
  } else if (words.front() == "has" || has_verb) {
    // "caused", "located_in", "first_released": a verb form anywhere reads
    // as a verb whose doer is the subject.
    form.kind = FormKind::verb;
    form.front_is_subject = true;
  } else {
    // "mother", "current_version": "X mother Y" is "Y is the mother of X";
    // the noun names the object.
    form.kind = FormKind::noun;
    form.front_is_subject = false;
  }
  for (const std::string& word : words) {
    if (!is_structure_word(word) && word != "has") {
      const WordStems stems = stems_of(stemmer, word);
      form.stems.push_back(stems.stems.front());
      form.words.push_back(word);
    } else if (is_preposition(word) && form.preposition.empty()) {
      form.preposition = word;
    }
  }
  if (form.stems.empty()) {
    return std::nullopt;
  }
  if (inverse) {
    form.front_is_subject = !form.front_is_subject;
  }
  return form;
}

// A question phrase of the catalog reads in the relation's own direction, so
// it takes the shape of the relation's name, with its own words.
Form form_of_phrase(const Stemmer& stemmer, const std::string& phrase, const Form& shape) {
  Form form = shape;
  form.stems.clear();
  form.preposition.clear();
  for (const std::string& word : split(normalise_entity_name(phrase), ' ')) {
    if (!is_structure_word(word)) {
      form.stems.push_back(stems_of(stemmer, word).stems.front());
    } else if (is_preposition(word) && form.phrase_preposition.empty()) {
      form.phrase_preposition = word;
    }
  }
  return form;
}

// Whether a relation names where its subject is, as "located_in" or
// "based_at" do, rather than where something happened to it ("born_in").
bool is_place_of_being(std::string_view relation) {
  static constexpr std::string_view kStates[] = {
      "located", "based",    "headquartered", "situated",  "lives",  "living",
      "resides", "residing", "housed",        "stationed", "seated", "sited"};
  for (const std::string_view suffix : {std::string_view("_in"), std::string_view("_at")}) {
    if (relation.ends_with(suffix)) {
      const std::string_view state = relation.substr(0, relation.size() - suffix.size());
      return std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates);
    }
  }
  return false;
}

struct RelationForms {
  std::string relation;
  std::vector<Form> forms;
  bool many_valued = false;
  bool valence_declared = false;  // a catalog definition, not a default, says one or many
  bool symmetric = false;
};

RelationForms forms_of(const Stemmer& stemmer, const PredicateCatalog& catalog,
                       const std::string& relation) {
  RelationForms result{.relation = relation};
  const std::optional<Form> own = form_of_name(stemmer, relation, false);
  if (own) {
    result.forms.push_back(*own);
    // A compound noun written apart ("birth_place", "home_town") is asked
    // as one word as often: "What is Nolan's birthplace?".
    const std::vector<std::string> words = split(relation, '_');
    if (own->kind == FormKind::noun && words.size() == 2 && own->stems.size() == 2) {
      Form joined = *own;
      joined.stems = {stems_of(stemmer, words[0] + words[1]).stems.front()};
      result.forms.push_back(std::move(joined));
    }
    // A doer's noun ("founder", "inventor") is asked by its verb as often:
    // "X founder Y" says that Y founded X, as "X founded_by Y" does.
    const WordStems agent = words.size() == 1 ? stems_of(stemmer, words[0]) : WordStems{};
    if (own->kind == FormKind::noun && agent.agent_noun && !own->front_is_subject) {
      for (std::size_t i = 1; i < agent.stems.size(); ++i) {
        Form verb = *own;
        verb.kind = FormKind::verb;
        verb.stems = {agent.stems[i]};
        result.forms.push_back(std::move(verb));
      }
    }
  }
  if (const std::optional<RelationDefinition> definition = catalog.definition(relation)) {
    result.many_valued = definition->many_valued;
    result.valence_declared = true;
    result.symmetric = definition->symmetric;
    for (const std::string& alias : definition->aliases) {
      if (std::optional<Form> form = form_of_name(stemmer, alias, false)) {
        result.forms.push_back(std::move(*form));
      }
    }
    for (const std::string& alias : definition->inverse_aliases) {
      if (std::optional<Form> form = form_of_name(stemmer, alias, true)) {
        result.forms.push_back(std::move(*form));
      }
    }
    if (own) {
      for (const std::string& phrase : definition->question_phrases) {
        Form form = form_of_phrase(stemmer, phrase, *own);
        if (!form.stems.empty()) {
          result.forms.push_back(std::move(form));
        }
      }
    }
  }
  return result;
}

// A run of question words that is a stored name.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<NodeId> nodes;
};

// Longer names first; of two as long, the later one, since a question names
// its entity after its relation more often than before it ("Who is the
// director of Director?").
bool longer_then_later(const Span& a, const Span& b) {
  if (a.end - a.begin != b.end - b.begin) {
    return a.end - a.begin > b.end - b.begin;
  }
  return a.begin > b.begin;
}

// One relation form found among the question's words.
struct FormMatch {
  const RelationForms* relation = nullptr;
  const Form* form = nullptr;
  std::vector<std::size_t> words;  // indices of the question words it explains
  bool noun_use = false;           // the words are used as a noun ("the director of")
  bool patient_noun = false;       // a noun naming the end the verb does not put first
  std::size_t score = 0;           // words explained, and the name's preposition found
};

class Reading {
 public:
  Reading(const TessarinDB& db, const PredicateCatalog& catalog, std::uint64_t snapshot)
      : db_(db), catalog_(catalog), snapshot_(snapshot) {}

  QuestionReading read(const std::string& question);

 private:
  void fail(const char* part, std::string why) {
    result_.failed_part = part;
    result_.failure = std::move(why);
  }
  std::vector<Span> stored_spans() const;
  std::vector<Span> choose_entities(const std::vector<Span>& spans) const;
  void explain_missing_entity(const std::vector<Span>& spans);
  std::vector<std::string> relations_of(const std::vector<NodeId>& nodes) const;
  std::optional<FormMatch> best_form(const std::vector<RelationForms>& relations,
                                     const std::vector<bool>& taken, bool* tie) const;
  std::string name_of(NodeId node) const { return db_.node_text(node, snapshot_).value_or("?"); }
  bool names_a_relation(std::size_t i);
  bool of_kind(const Span& span, std::string_view noun) const;
  bool looks_like_verb(std::size_t i) const;
  std::vector<NodeId> holders_of_words(std::size_t begin, std::size_t end) const;
  std::vector<std::vector<Span>> entity_choices(const std::vector<Span>& spans) const;
  void attempt(std::vector<Span> entities, const std::vector<Span>& spans);
  void finish_partial(bool partial);

  const TessarinDB& db_;
  const PredicateCatalog& catalog_;
  const std::uint64_t snapshot_;
  Stemmer stemmer_;
  std::vector<std::string> words_;
  std::vector<WordStems> stems_;
  std::optional<std::vector<RelationForms>> every_relation_;  // every stored relation, once needed
  QuestionReading result_;
};

// Every run of at most `kMaxNameWords` words that is a stored name and is
// not made only of structure words ("the", "who").
std::vector<Span> Reading::stored_spans() const {
  constexpr std::size_t kMaxNameWords = 12;
  std::vector<Span> spans;
  for (std::size_t begin = 0; begin < words_.size(); ++begin) {
    bool only_structure = true;
    for (std::size_t end = begin + 1; end <= words_.size() && end - begin <= kMaxNameWords; ++end) {
      only_structure = only_structure && is_structure_word(words_[end - 1]);
      if (only_structure) {
        continue;
      }
      std::vector<NodeId> nodes = db_.nodes_named(join(words_, begin, end), snapshot_);
      if (!nodes.empty()) {
        spans.push_back({begin, end, std::move(nodes)});
      }
    }
  }
  return spans;
}

// The entities: the longest stored name first, then the longest that does
// not overlap it; at most two. A name inside a longer stored name is part of
// that name, not an entity of its own.
std::vector<Span> Reading::choose_entities(const std::vector<Span>& spans) const {
  std::vector<Span> ordered = spans;
  std::stable_sort(ordered.begin(), ordered.end(), longer_then_later);
  std::vector<Span> chosen;
  for (const Span& span : ordered) {
    const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Span& other) {
      return span.begin < other.end && other.begin < span.end;
    });
    if (!overlaps) {
      chosen.push_back(span);
    }
    if (chosen.size() == 2) {
      break;
    }
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return chosen;
}

// The distinct relations of the nodes' edges, both ways, in byte order.
std::vector<std::string> Reading::relations_of(const std::vector<NodeId>& nodes) const {
  std::set<std::string> relations;
  for (const NodeId node : nodes) {
    for (std::string& relation : db_.node_relations(node, snapshot_)) {
      relations.insert(std::move(relation));
    }
  }
  return {relations.begin(), relations.end()};
}

// The form that explains the most untaken question words; every one of its
// stems must be found. `*tie` says that forms of two relations explain as
// many.
std::optional<FormMatch> Reading::best_form(const std::vector<RelationForms>& relations,
                                            const std::vector<bool>& taken, bool* tie) const {
  std::optional<FormMatch> best;
  *tie = false;
  for (const RelationForms& relation : relations) {
    for (const Form& form : relation.forms) {
      FormMatch match{.relation = &relation, .form = &form};
      bool all = true;
      for (const std::string& stem : form.stems) {
        bool found = false;
        for (std::size_t i = 0; i < words_.size() && !found; ++i) {
          if (taken[i] ||
              std::find(match.words.begin(), match.words.end(), i) != match.words.end()) {
            continue;
          }
          const WordStems& word = stems_[i];
          if (std::find(word.stems.begin(), word.stems.end(), stem) != word.stems.end()) {
            match.words.push_back(i);
            match.patient_noun = match.patient_noun || word.patient_noun;
            match.noun_use = match.noun_use || word.patient_noun ||
                             (word.agent_noun && word.stems.front() != stem);
            found = true;
          }
        }
        all = all && found;
      }
      if (!all || match.words.empty()) {
        continue;
      }
      std::size_t score = match.words.size();
      if (!form.preposition.empty()) {
        const bool place = form.preposition == "in" || form.preposition == "at";
        bool found = false;
        for (std::size_t i = 0; i < words_.size() && !found; ++i) {
          found = words_[i] == form.preposition || (place && words_[i] == "where");
        }
        if (!found) {
          continue;
        }
        // The preposition tells "developed_at" from "developed_by".
        ++score;
      }
      match.score = score;
      std::sort(match.words.begin(), match.words.end());
      if (!best || match.score > best->score) {
        best = match;
        *tie = false;
      } else if (match.score == best->score &&
                 match.relation->relation != best->relation->relation) {
        *tie = true;
      }
    }
  }
  return best;
}

void Reading::explain_missing_entity(const std::vector<Span>& spans) {
  // The content words of the question, for the message and the suggestions.
  std::vector<std::string> content;
  for (const std::string& word : words_) {
    if (!is_structure_word(word)) {
      content.push_back(word);
    }
  }
  std::set<std::string> suggestions;
  for (const Span& span : spans) {
    for (const NodeId node : span.nodes) {
      suggestions.insert(name_of(node));
    }
  }
  // Stored names that share a word with the question, when few do, and names
  // one or two edits away from its words, for typos.
  constexpr std::uint64_t kFewNames = 8;
  for (const std::string& word : content) {
    if (db_.nodes_with_word_count(word, snapshot_) <= kFewNames) {
      for (const NodeId node : db_.nodes_with_word(word, kFewNames, snapshot_)) {
        suggestions.insert(name_of(node));
      }
    }
    // A word that some stored name has is no typo.
    if (word.size() >= 4 && db_.nodes_with_word_count(word, snapshot_) == 0) {
      // Two edits need a pass over every name word; one is a few thousand
      // lookups. A large store looks one edit away only, so that a typo
      // costs a question no more than a name it knows.
      constexpr std::uint64_t kScannedNodes = 100'000;
      const std::uint32_t distance =
          word.size() >= 8 && db_.node_count(snapshot_) <= kScannedNodes ? 2 : 1;
      for (const std::string& near : db_.name_words_near(word, distance, 3, snapshot_)) {
        for (const NodeId node : db_.nodes_with_word(near, 3, snapshot_)) {
          suggestions.insert(name_of(node));
        }
      }
    }
  }
  constexpr std::size_t kMaxSuggestions = 5;
  for (const std::string& name : suggestions) {
    if (result_.suggestions.size() == kMaxSuggestions) {
      break;
    }
    result_.suggestions.push_back(name);
  }
}

// Whether question word `i` names some stored relation (any entity's).
// A verb form next to a name ("Who employs Ken Thompson?", "Who invented
// Python?") asks a relation even when no stored relation has it: it does not
// lengthen the name.
bool Reading::looks_like_verb(std::size_t i) const {
  const std::string& word = words_[i];
  return word.size() > 3 &&
         (word.ends_with("ed") || irregular_forms().contains(word) ||
          (word.ends_with("s") && !word.ends_with("ss") && stems_[i].stems.front() != word));
}

bool Reading::names_a_relation(std::size_t i) {
  if (!every_relation_) {
    every_relation_.emplace();
    for (const std::string& relation : db_.relation_names(snapshot_)) {
      every_relation_->push_back(forms_of(stemmer_, catalog_, relation));
    }
  }
  const std::vector<std::string>& stems = stems_[i].stems;
  for (const RelationForms& relation : *every_relation_) {
    for (const Form& form : relation.forms) {
      for (const std::string& stem : form.stems) {
        if (std::find(stems.begin(), stems.end(), stem) != stems.end()) {
          return true;
        }
      }
    }
  }
  return false;
}

// The few stored entities whose names hold every content word of
// [begin, end): the ones a part name may mean. Empty when none or too many
// do.
std::vector<NodeId> Reading::holders_of_words(std::size_t begin, std::size_t end) const {
  constexpr std::uint64_t kFewNames = 8;
  std::vector<std::string> words;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_structure_word(words_[i])) {
      words.push_back(words_[i]);
    }
  }
  if (words.empty()) {
    return {};
  }
  // Start from the rarest word: its list bounds the work.
  std::sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
    return db_.nodes_with_word_count(a, snapshot_) < db_.nodes_with_word_count(b, snapshot_);
  });
  if (db_.nodes_with_word_count(words.front(), snapshot_) > kFewNames * 64) {
    return {};
  }
  std::vector<NodeId> holders = db_.nodes_with_word(words.front(), kFewNames * 64, snapshot_);
  for (std::size_t w = 1; w < words.size() && !holders.empty(); ++w) {
    const std::vector<NodeId> more =
        db_.nodes_with_word(words[w], std::numeric_limits<std::uint64_t>::max(), snapshot_);
    std::vector<NodeId> kept;
    std::set_intersection(holders.begin(), holders.end(), more.begin(), more.end(),
                          std::back_inserter(kept));
    holders = std::move(kept);
  }
  if (holders.size() > kFewNames) {
    return {};
  }
  return holders;
}

QuestionReading Reading::read(const std::string& question) {
  // Possessives: "Alien's director" reads as the words "alien", "s",
  // "director", and "s" after a name marks its owner.
  words_ = split(normalise_entity_name(question), ' ');
  if (words_.empty()) {
    fail("entity", "the question has no words");
    return std::move(result_);
  }
  if (words_.size() > QuestionReader::kMaxWords) {
    fail("entity",
         "the question has more than " + std::to_string(QuestionReader::kMaxWords) + " words");
    return std::move(result_);
  }
  const bool embedded_yes_no = drop_frame(&words_);
  if (words_.empty()) {
    fail("entity", "the question has no words");
    return std::move(result_);
  }
  for (const std::string& word : words_) {
    stems_.push_back(stems_of(stemmer_, word));
  }
  const auto asks_a_time = [&] {
    // "What year", "which date", "in what year": a when question.
    for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
      if ((words_[i] == "what" || words_[i] == "which") &&
          (words_[i + 1] == "year" || words_[i + 1] == "date" || words_[i + 1] == "day")) {
        return i == 0 || (i == 1 && is_preposition(words_[0]));
      }
    }
    return false;
  };
  if (words_.front() == "when" || asks_a_time()) {
    result_.kind = AnswerKind::when;
  } else if (embedded_yes_no || opens_yes_no(words_.front())) {
    result_.kind = AnswerKind::yes_no;
  }

  // 2. The entities. The longest stored names come first; when a reading
  // with them fails, a few other choices are tried, since a relation word or
  // a word of the question may itself be some stored entity's whole name
  // ("Director", a film), and the reading that explains every word wins.
  const std::vector<Span> spans = stored_spans();
  const QuestionReading start = result_;
  std::optional<QuestionReading> first_failure;
  for (const std::vector<Span>& choice : entity_choices(spans)) {
    result_ = start;
    attempt(choice, spans);
    if (result_.understood() || (!result_.entities.empty() && result_.entities.front().partial)) {
      return std::move(result_);
    }
    if (!first_failure) {
      first_failure = std::move(result_);
    }
  }
  return first_failure ? std::move(*first_failure) : std::move(result_);
}

// Whether every entity a name stands for has a stored type that the kind
// noun `noun` names ("film" for a film, not for a work of another kind or a
// node with no type).
bool Reading::of_kind(const Span& span, std::string_view noun) const {
  const auto kind = kind_nouns().find(noun);
  if (kind == kind_nouns().end() || span.nodes.empty()) {
    return false;
  }
  return std::all_of(span.nodes.begin(), span.nodes.end(), [&](NodeId id) {
    const std::optional<Node> node = db_.get_node(id, snapshot_);
    if (!node) {
      return false;
    }
    const auto type = node->metadata.find("entity_type");
    return type != node->metadata.end() &&
           kind->second.contains(normalise_entity_name(type->second));
  });
}

// The choices of entities to try, best first: the longest stored name (and,
// for yes/no and "when", the longest beside it), then a few others.
std::vector<std::vector<Span>> Reading::entity_choices(const std::vector<Span>& spans) const {
  constexpr std::size_t kMaxChoices = 4;
  std::vector<std::vector<Span>> choices{choose_entities(spans)};
  std::vector<Span> ordered = spans;
  std::stable_sort(ordered.begin(), ordered.end(), longer_then_later);
  const auto overlap = [](const Span& a, const Span& b) {
    return a.begin < b.end && b.begin < a.end;
  };
  const auto add = [&](std::vector<Span> choice) {
    std::sort(choice.begin(), choice.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    const auto same = [&](const std::vector<Span>& other) {
      return other.size() == choice.size() &&
             std::equal(
                 other.begin(), other.end(), choice.begin(),
                 [](const Span& a, const Span& b) { return a.begin == b.begin && a.end == b.end; });
    };
    if (choices.size() < kMaxChoices && std::none_of(choices.begin(), choices.end(), same)) {
      choices.push_back(std::move(choice));
    }
  };
  if (result_.kind == AnswerKind::value) {
    for (const Span& span : ordered) {
      add({span});
    }
  } else {
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      for (std::size_t j = i + 1; j < ordered.size(); ++j) {
        if (!overlap(ordered[i], ordered[j])) {
          add({ordered[i], ordered[j]});
        }
      }
    }
  }
  return choices;
}

void Reading::attempt(std::vector<Span> entities, const std::vector<Span>& spans) {
  const std::size_t wanted = result_.kind == AnswerKind::value ? 1 : 2;
  std::vector<bool> taken;
  std::vector<RelationForms> forms;
  std::vector<std::string> relations;
  std::optional<FormMatch> match;
  bool tie = false;
  std::vector<std::size_t> unexplained;
  // A part name ("Acme" for "Acme Robotics") is read once in place of the
  // name it extends, so that its relation and direction can be shown.
  bool partial = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (entities.empty()) {
      // No stored name at all: the content words that name no relation may
      // be part of one.
      std::size_t begin = words_.size();
      std::size_t end = 0;
      for (std::size_t i = 0; i < words_.size(); ++i) {
        if (!is_structure_word(words_[i]) && !names_a_relation(i)) {
          begin = std::min(begin, i);
          end = i + 1;
        }
      }
      std::vector<NodeId> holders =
          begin < end ? holders_of_words(begin, end) : std::vector<NodeId>{};
      if (holders.empty() || partial) {
        explain_missing_entity(spans);
        fail("entity", begin < end ? "no stored entity is named " + quoted(join(words_, begin, end))
                                   : std::string("the question names no entity"));
        return;
      }
      partial = true;
      entities.push_back({begin, end, std::move(holders)});
    }
    taken.assign(words_.size(), false);
    for (const Span& span : entities) {
      for (std::size_t i = span.begin; i < span.end; ++i) {
        taken[i] = true;
      }
    }

    // 3. The relation: the forms of every relation the first entity has.
    relations = relations_of(entities.front().nodes);
    forms.clear();
    forms.reserve(relations.size());
    for (const std::string& relation : relations) {
      forms.push_back(forms_of(stemmer_, catalog_, relation));
    }
    match = best_form(forms, taken, &tie);
    if (match) {
      for (const std::size_t i : match->words) {
        taken[i] = true;
      }
    }

    // Every content word must be explained. A word or two right after
    // "which" or "what" say what kind of thing is asked ("which films").
    unexplained.clear();
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (taken[i] || is_structure_word(words_[i])) {
        continue;
      }
      // So does a kind noun after "the", "a" or "an" and right before a
      // name ("the film Alien").
      const bool kind_before_name =
          i >= 1 && (words_[i - 1] == "the" || words_[i - 1] == "a" || words_[i - 1] == "an") &&
          std::any_of(entities.begin(), entities.end(), [&](const Span& span) {
            return span.begin == i + 1 && of_kind(span, words_[i]);
          });
      const bool type_word = kind_before_name ||
                             (i >= 1 && (words_[i - 1] == "which" || words_[i - 1] == "what")) ||
                             (i >= 2 && (words_[i - 2] == "which" || words_[i - 2] == "what") &&
                              !is_structure_word(words_[i - 1]) && !taken[i - 1]);
      if (!type_word) {
        unexplained.push_back(i);
      }
    }

    // A name with unexplained words beside it is a longer name: "Alien
    // Resurrection" is not "Alien". A word that names some stored relation
    // is a relation the entity lacks, not part of a name.
    bool extended = false;
    for (const std::size_t i : unexplained) {
      if (names_a_relation(i) || looks_like_verb(i)) {
        continue;
      }
      for (Span& span : entities) {
        if (i + 1 != span.begin && i != span.end) {
          continue;
        }
        std::size_t begin = span.begin;
        std::size_t end = span.end;
        while (begin > 0 && !taken[begin - 1] && !is_structure_word(words_[begin - 1]) &&
               !names_a_relation(begin - 1)) {
          --begin;
        }
        while (end < words_.size() && !taken[end] && !is_structure_word(words_[end]) &&
               !names_a_relation(end)) {
          ++end;
        }
        std::vector<NodeId> holders =
            partial ? std::vector<NodeId>{} : holders_of_words(begin, end);
        if (holders.empty()) {
          explain_missing_entity(spans);
          fail("entity", "no stored entity is named " + quoted(join(words_, begin, end)));
          return;
        }
        span = {begin, end, std::move(holders)};
        partial = true;
        extended = true;
        break;
      }
      if (extended) {
        break;
      }
    }
    if (!extended) {
      break;
    }
  }

  for (const Span& span : entities) {
    // A name that stands for one stored entity is shown as stored.
    result_.entities.push_back({.name = span.nodes.size() == 1 && !partial
                                            ? name_of(span.nodes.front())
                                            : join(words_, span.begin, span.end),
                                .nodes = span.nodes});
  }
  if (entities.size() < wanted && result_.kind == AnswerKind::yes_no) {
    fail("entity", "a yes/no question needs two stored entities, and only " +
                       quoted(result_.entities.front().name) + " is named");
    return;
  }
  if (entities.size() > wanted) {
    fail("entity", "the question names " + quoted(result_.entities[0].name) + " and " +
                       quoted(result_.entities[1].name) +
                       "; a question about one entity and its relation is read");
    return;
  }
  // A preposition that brings in another party or topic, right after the
  // relation's words or stranded at the end, asks another relation when the
  // relation does not carry it: "Who did Neil Gaiman write with?" asks for a
  // co-author, "What did he write about?" for a topic, not for what he
  // wrote. Place words stay: "Who starred in Men in Black?" asks `starring`.
  if (match) {
    const std::string& carried = match->form->preposition;
    const auto other_party = [](const std::string& word) {
      return word == "with" || word == "for" || word == "about" || word == "to";
    };
    for (const std::size_t i : {match->words.back() + 1, words_.size() - 1}) {
      const bool foreign = i < words_.size() && !taken[i] && other_party(words_[i]) &&
                           words_[i] != carried && words_[i] != match->form->phrase_preposition;
      if (foreign && std::find(unexplained.begin(), unexplained.end(), i) == unexplained.end()) {
        unexplained.push_back(i);
      }
    }
  }
  const Span& first = entities.front();

  if (!match || !unexplained.empty() || tie) {
    // "Where is X?" asks for the one place relation X has, when it has one.
    // Only X's own statements count: people born in Boston do not give
    // Boston a place of its own. And only a place X is at counts: where X
    // was born or founded is an event's place, not where X is.
    const auto has = [&](const char* word) {
      return std::find(words_.begin(), words_.end(), word) != words_.end();
    };
    // "Is Boston in Massachusetts?" asks the same of a named place.
    const bool where =
        has("where") || (result_.kind == AnswerKind::yes_no && entities.size() == 2 && has("in"));
    if (!match && unexplained.empty() && where) {
      const auto states = [&](const std::string& relation) {
        bool found = false;
        for (const NodeId node : first.nodes) {
          db_.visit_relation(node, false, relation, snapshot_, [&](const Edge&) {
            found = true;
            return false;
          });
        }
        return found;
      };
      std::vector<const RelationForms*> places;
      for (const RelationForms& relation : forms) {
        if (is_place_of_being(relation.relation) && states(relation.relation)) {
          places.push_back(&relation);
        }
      }
      if (places.size() == 1 && !places.front()->forms.empty()) {
        result_.relation = places.front()->relation;
        result_.many_valued = places.front()->many_valued;
        result_.valence_declared = places.front()->valence_declared;
        result_.symmetric = places.front()->symmetric;
        result_.entities.front().is_subject = true;
        if (result_.entities.size() == 2) {
          result_.entities[1].is_subject = false;
        }
        result_.asks_subject = false;
        result_.matched_words = has("where") ? "where" : "in";
        finish_partial(partial);
        return;
      }
    }
    std::vector<std::string> asked;
    for (const std::size_t i : unexplained) {
      asked.push_back(words_[i]);
    }
    const std::string holder = first.nodes.size() == 1 ? quoted(name_of(first.nodes.front()))
                                                       : quoted(result_.entities.front().name);
    if (tie) {
      fail("relation", "the question's words fit several relations of " + holder + " alike");
    } else {
      const std::string held = relations.empty() ? std::string("none") : listed(relations, ", ");
      fail("relation",
           asked.empty()
               ? "the question names no relation of " + holder + "; its relations are " + held
               : "no stored relation of " + holder + " matches " +
                     quoted(join(asked, 0, asked.size())) + "; its relations are " + held);
    }
    return;
  }

  // What could, should or would be is not what the store states: answering
  // "Who should direct Alien?" with its director would answer another
  // question. "Will" asks the same of a cause's effects, and of nothing else.
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const std::string& word = words_[i];
    const bool modal = word == "could" || word == "should" || word == "would" || word == "might" ||
                       word == "must" || word == "shall" || word == "will";
    if (taken[i] || !modal) {
      continue;
    }
    const std::optional<RelationDefinition> definition =
        catalog_.definition(match->relation->relation);
    if (word == "will" && definition && definition->causal) {
      continue;
    }
    fail("relation",
         "the question asks what " + word + " be, and the store holds only what its sources state");
    return;
  }

  // 4. The direction.
  const Form& form = *match->form;
  result_.relation = match->relation->relation;
  result_.many_valued = match->relation->many_valued;
  result_.valence_declared = match->relation->valence_declared;
  result_.symmetric = match->relation->symmetric;
  std::vector<std::string> matched;
  for (const std::size_t i : match->words) {
    matched.push_back(words_[i]);
  }
  result_.matched_words = join(matched, 0, matched.size());

  const std::size_t at = match->words.front();
  const std::size_t last = match->words.back();
  // A relation named by a noun, asked with the noun made a verb ("Who
  // authored The Hobbit?" of has_author): the doer is what the noun names,
  // and the question reads as a verb's.
  const bool noun_made_verb =
      form.kind == FormKind::noun && !match->noun_use &&
      std::any_of(match->words.begin(), match->words.end(), [&](std::size_t i) {
        return std::any_of(form.words.begin(), form.words.end(), [&](const std::string& noun) {
          return words_[i] == noun + "ed" || words_[i] == noun + "d";
        });
      });
  const bool noun_use =
      match->noun_use || (form.kind == FormKind::noun && !noun_made_verb) ||
      (at >= 1 && (words_[at - 1] == "the" || words_[at - 1] == "a" || words_[at - 1] == "an")) ||
      (last + 1 < words_.size() && words_[last + 1] == "of");
  // Whether each entity takes the end that the form puts first.
  const auto takes_front = [&](const Span& span) -> std::optional<bool> {
    const bool before = span.end <= at;
    if (noun_use) {
      // The noun names one end: its owner ("of X", "X's") is the other end.
      bool names_front = form.kind == FormKind::noun || !match->patient_noun;
      if (form.kind == FormKind::verb && !match->noun_use && !match->patient_noun) {
        // A verb's own stem used as a noun ("the cause of X") names its doer.
        names_front = true;
      }
      // "Alien's director" and "Alien director" both own the noun; in "Is
      // Bill Gates CEO of Microsoft?" and "What is Chapter One part of?"
      // the name before it is what it names.
      const bool of_after = last + 1 < words_.size() && words_[last + 1] == "of";
      const bool of_ends = of_after && last + 2 == words_.size();
      const bool owned =
          !before || (span.end == at && !(of_after && (entities.size() == 2 || of_ends))) ||
          (span.end < words_.size() && words_[span.end] == "s" && span.end + 1 == at);
      bool front = owned ? !names_front : names_front;
      if (words_.front() == "whose") {
        front = !front;
      }
      return front;
    }
    // A verb: its doer comes before it in the active voice; "by" after it
    // makes it passive, where the doer follows "by".
    bool by_after = false;
    for (std::size_t i = last + 1; i < words_.size(); ++i) {
      by_after = by_after || words_[i] == "by";
    }
    // "What year was Alien directed?": a form of "be" before the entity, a
    // past participle after it and a relation named for its patient make
    // the question passive too. "Is Ridley Scott directing Alien?" and
    // "Was it Ridley Scott who directed Alien?" stay active.
    bool be_before = false;
    for (std::size_t i = 0; i < span.begin; ++i) {
      be_before = be_before || words_[i] == "was" || words_[i] == "were" || words_[i] == "is" ||
                  words_[i] == "are";
    }
    bool relative_between = false;
    for (std::size_t i = span.end; i < at; ++i) {
      relative_between =
          relative_between || words_[i] == "who" || words_[i] == "that" || words_[i] == "which";
    }
    if (by_after || (form.names_patient && before && be_before && !relative_between &&
                     past_participle(words_[last]))) {
      return !before;
    }
    return before;
  };
  for (std::size_t e = 0; e < entities.size(); ++e) {
    const std::optional<bool> front = takes_front(entities[e]);
    if (!front) {
      fail("direction", "the question does not say which end of " + result_.relation + " " +
                            quoted(result_.entities[e].name) + " is");
      return;
    }
    result_.entities[e].is_subject = *front == form.front_is_subject;
  }
  if (entities.size() == 2 && result_.entities[0].is_subject == result_.entities[1].is_subject &&
      !result_.symmetric) {
    fail("direction", "the question puts " + quoted(result_.entities[0].name) + " and " +
                          quoted(result_.entities[1].name) + " at the same end of " +
                          result_.relation);
    return;
  }
  result_.asks_subject = !result_.entities.front().is_subject;
  if (result_.asks_subject && result_.kind != AnswerKind::yes_no) {
    // "One value" holds per subject: many films may have one director, so
    // asking for the subjects asks for many values.
    result_.many_valued = true;
  }
  finish_partial(partial);
  return;
}

// A part name is no name: the reading stands, so the walk can show what each
// entity that carries it holds, but it fails on the entity and asks which
// one is meant.
void Reading::finish_partial(bool partial) {
  if (!partial) {
    return;
  }
  NamedEntity& entity = result_.entities.front();
  entity.partial = true;
  std::vector<std::string> names;
  for (const NodeId node : entity.nodes) {
    names.push_back(name_of(node));
    result_.suggestions.push_back(name_of(node));
  }
  std::vector<std::string> shown;
  for (const std::string& name : names) {
    shown.push_back(quoted(name));
  }
  fail("entity", "no stored entity is named " + quoted(entity.name) + ", which is part of " +
                     std::to_string(names.size()) +
                     (names.size() == 1 ? " stored name" : " stored names"));
}

}  // namespace

const char* answer_kind_name(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::yes_no:
      return "yes_no";
    case AnswerKind::when:
      return "when";
    case AnswerKind::value:
    default:
      return "value";
  }
}

QuestionReading QuestionReader::read(const std::string& question, std::uint64_t snapshot) const {
  return Reading(db_, catalog_, snapshot).read(question);
}

const NamedEntity& asked_entity(const QuestionReading& reading) {
  if (reading.entities.size() < 2) {
    return reading.entities.front();
  }
  // The object end is asked; a symmetric relation reads either way, from
  // the entity named first.
  if (!reading.symmetric && !reading.entities[0].is_subject) {
    return reading.entities[0];
  }
  return reading.entities[1];
}

void set_question_reading(const QuestionReading& reading, DialecticOptions* options) {
  if (options == nullptr) {
    return;
  }
  WalkReading walk;
  // A part name is walked too, from every entity that carries it, and none
  // of them may decide: the user sees what each holds and is asked which.
  const bool partial = !reading.entities.empty() && reading.entities.front().partial;
  if ((reading.understood() || partial) && !reading.entities.empty() && !reading.relation.empty()) {
    walk.relation = reading.relation;
    walk.asks_subject = reading.asks_subject;
    walk.symmetric = reading.symmetric;
    walk.many_valued = reading.many_valued;
    if (reading.kind == AnswerKind::yes_no && !reading.valence_declared) {
      // Whether an undeclared relation takes one value or many is not
      // known, so another value never answers "no"; values that one family
      // states together are both its values, and values that disjoint
      // families state stay rivals, a dispute the walk must still see.
      walk.many_valued = true;
    }
    walk.seeds = reading.entities.front().nodes;
    if (reading.entities.size() == 2) {
      // A question about a statement between two entities is walked from
      // its subject: "one value" holds per subject (a film has one writer,
      // a writer many films), so only the subject's other values can say no.
      const NamedEntity& asked = asked_entity(reading);
      const NamedEntity& holder =
          &asked == &reading.entities[0] ? reading.entities[1] : reading.entities[0];
      walk.seeds = holder.nodes;
      walk.asks_subject = !holder.is_subject;
      if (asked.nodes.size() == 1 && (walk.many_valued || reading.kind == AnswerKind::when) &&
          (reading.valence_declared || reading.kind != AnswerKind::yes_no)) {
        // About one of many values, only that one is asked; about a
        // one-valued relation, the other values answer "no".
        walk.only = asked.nodes.front();
      }
    }
    walk.ambiguous = walk.seeds.size() > 1 || partial;
  }
  std::string& label = options->passthrough_label;
  // Keep the evidence instant's line, drop an earlier reading.
  label = label.substr(0, label.find('\n'));
  label += "\nread=" + walk.relation;
  label += "\nasks=" + std::string(walk.asks_subject ? "subject" : "object");
  label += "\nflags=" + std::to_string((walk.symmetric ? 1 : 0) | (walk.many_valued ? 2 : 0) |
                                       (walk.ambiguous ? 4 : 0));
  label += "\nseeds=";
  for (std::size_t i = 0; i < walk.seeds.size(); ++i) {
    label += (i == 0 ? "" : ",") + std::to_string(walk.seeds[i]);
  }
  label += "\nonly=" + std::to_string(walk.only);
}

std::string describe_reading(const QuestionReading& reading) {
  if (!reading.understood()) {
    std::string text = "not understood (" + reading.failed_part + "): " + reading.failure;
    if (!reading.suggestions.empty()) {
      std::vector<std::string> names;
      for (const std::string& name : reading.suggestions) {
        names.push_back(quoted(name));
      }
      text += "; did you mean " + listed(names, " or ") + "?";
    }
    return text;
  }
  const NamedEntity& given = reading.entities.front();
  std::string wh = reading.kind == AnswerKind::yes_no ? "yes/no"
                   : reading.kind == AnswerKind::when ? "when"
                                                      : "?";
  std::string other = reading.entities.size() > 1 ? quoted(reading.entities[1].name) : wh;
  std::string text;
  const std::string arrow = " --" + reading.relation + "--> ";
  if (given.is_subject) {
    text = quoted(given.name) + arrow + other;
  } else {
    text = other + arrow + quoted(given.name);
  }
  if (reading.kind == AnswerKind::yes_no) {
    text += "  (yes or no)";
  } else if (reading.kind == AnswerKind::when) {
    text += "  (when)";
  } else {
    text += std::string("  asking the ") + (reading.asks_subject ? "subject" : "object");
  }
  std::string nodes;
  for (std::size_t i = 0; i < given.nodes.size(); ++i) {
    nodes += (i == 0 ? "" : ", ") + std::to_string(given.nodes[i]);
  }
  text += ", with " + std::string(given.is_subject ? "subject " : "object ") + quoted(given.name) +
          (given.nodes.size() == 1 ? " (node " : " (nodes ") + nodes + ")";
  text += reading.symmetric ? ", either way" : "";
  text += reading.many_valued ? ", many values" : ", one value";
  return text;
}

namespace host_internal {

bool walk_reading(const DialecticOptions& options, WalkReading* out) {
  const std::string& label = options.passthrough_label;
  if (out == nullptr || label.find("\nread=") == std::string::npos) {
    return false;
  }
  WalkReading reading;
  for (const std::string& line : split(label, '\n')) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string_view key(line.data(), equals);
    const std::string_view value(line.data() + equals + 1, line.size() - equals - 1);
    const auto number = [](std::string_view text) {
      std::uint64_t parsed = 0;
      std::from_chars(text.data(), text.data() + text.size(), parsed);
      return parsed;
    };
    if (key == "read") {
      reading.relation = std::string(value);
    } else if (key == "asks") {
      reading.asks_subject = value == "subject";
    } else if (key == "flags") {
      const std::uint64_t flags = number(value);
      reading.symmetric = (flags & 1) != 0;
      reading.many_valued = (flags & 2) != 0;
      reading.ambiguous = (flags & 4) != 0;
    } else if (key == "seeds") {
      for (const std::string& id : split(value, ',')) {
        reading.seeds.push_back(static_cast<NodeId>(number(id)));
      }
    } else if (key == "only") {
      reading.only = static_cast<NodeId>(number(value));
    }
  }
  *out = std::move(reading);
  return true;
}

}  // namespace host_internal
}  // namespace tessarin
