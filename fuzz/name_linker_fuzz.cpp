// Fuzz target: normalise_entity_name and EntityResolver (add, get, resolve)
// on records and mentions built from arbitrary bytes.
//
// Input: the threshold and margin of every resolve (special values, NaN
// included), up to 8 records with ids in [0, 6] (so that 0 and repeated ids
// occur), then up to 4 mentions. Names, aliases and context words are short
// texts over an alphabet of letters in both cases, digits, separators and
// non-ASCII bytes, so that distinct texts often normalise alike.
//
// Checked against a plain reading of the header: the normaliser keeps the
// runs of ASCII letters and digits and bytes beyond ASCII, ASCII letters
// lower-cased, joined by one space (and on ASCII names agrees with
// normalise_relation_name up to the separator); `add` accepts exactly the
// records with a non-zero, unheld id and a name with a letter, a digit or a
// byte beyond ASCII, and keeps the records as supplied; `resolve` scores exactly the
// records matching by name or alias with the documented weights, orders them
// by the near-tie rule whatever the insertion order, and decides as the
// threshold and margin say, failing closed on NaN.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"

namespace {

using tessarin::EntityCandidate;
using tessarin::EntityDecision;
using tessarin::EntityMention;
using tessarin::EntityRecord;
using tessarin::EntityResolver;
using tessarin::fuzz::Input;
using tessarin::fuzz::plain_entity_key;
using tessarin::fuzz::require;

constexpr std::array<std::string_view, 16> kNameAlphabet = {
    "a", "A", "b", "B", "1", " ", "  ", "-", "'", ".", "_", "\t", "\xc3\xa9", "\x80", "ada", "Ada",
};
constexpr std::array<std::string_view, 4> kTypes = {"", "person", "Person", "work"};
constexpr std::array<std::string_view, 8> kContextAlphabet = {
    "engine", "Engine", " ", ",", "babbage", "x", "\xff", "analytical",
};

std::string read_name(Input& in) {
  return in.text(6, kNameAlphabet);
}

std::vector<std::string> read_context(Input& in) {
  std::vector<std::string> context(in.count(2));
  for (std::string& text : context) {
    text = in.text(4, kContextAlphabet);
  }
  return context;
}

void check_normaliser(const std::string& name) {
  const std::string entity = tessarin::normalise_entity_name(name);
  require(entity == plain_entity_key(name),
          "an entity name normalises to its runs of ASCII letters and digits and bytes beyond "
          "ASCII, ASCII letters lower-cased, joined by a space");
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string relation = tessarin::normalise_relation_name(name);
    std::replace(relation.begin(), relation.end(), '_', ' ');
    require(relation == entity, "on ASCII the two name normalisers differ only in the separator");
  }
}

// The runs an entity key keeps, of every text.
std::set<std::string> plain_tokens(const std::vector<std::string>& texts) {
  std::set<std::string> tokens;
  for (const std::string& text : texts) {
    std::string normalised = plain_entity_key(text);
    std::size_t start = 0;
    while (start < normalised.size()) {
      const std::size_t end = std::min(normalised.find(' ', start), normalised.size());
      tokens.insert(normalised.substr(start, end - start));
      start = end + 1;
    }
  }
  return tokens;
}

double plain_jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  std::size_t shared = 0;
  for (const std::string& token : a) {
    shared += b.count(token);
  }
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

bool leads(const EntityCandidate& a, const EntityCandidate& b) {
  if (a.score - b.score > 1e-12) {
    return true;
  }
  if (b.score - a.score > 1e-12) {
    return false;
  }
  return a.entity_id < b.entity_id;
}

// The candidates the header promises for `mention`, in insertion order.
std::vector<EntityCandidate> expected_candidates(const std::vector<EntityRecord>& records,
                                                 const EntityMention& mention) {
  const std::string key = plain_entity_key(mention.text);
  const std::set<std::string> mention_tokens = plain_tokens(mention.context);
  std::vector<EntityCandidate> candidates;
  for (const EntityRecord& record : records) {
    EntityCandidate c{.entity_id = record.id};
    if (plain_entity_key(record.name) == key) {
      c.name_score = 1.0;
    } else if (std::any_of(record.aliases.begin(), record.aliases.end(),
                           [&](const std::string& a) { return plain_entity_key(a) == key; })) {
      c.name_score = 0.98;
    } else {
      continue;
    }
    if (mention.entity_type.empty()) {
      c.type_score = 0.5;
    } else {
      c.type_score = mention.entity_type == record.entity_type ? 1.0 : 0.0;
    }
    c.context_score = plain_jaccard(mention_tokens, plain_tokens(record.context));
    c.score = 0.72 * c.name_score + 0.18 * c.type_score + 0.1 * c.context_score;
    candidates.push_back(c);
  }
  return candidates;
}

void check_decision(const EntityDecision& decision, const std::vector<EntityRecord>& records,
                    const EntityMention& mention, double minimum_score, double margin) {
  std::vector<EntityCandidate> expected = expected_candidates(records, mention);
  std::vector<EntityCandidate> got = decision.candidates;
  require(got.size() == expected.size(), "every record matching by name or alias is a candidate");
  const auto by_id = [](const EntityCandidate& a, const EntityCandidate& b) {
    return a.entity_id < b.entity_id;
  };
  std::sort(expected.begin(), expected.end(), by_id);
  std::sort(got.begin(), got.end(), by_id);
  for (std::size_t i = 0; i < got.size(); ++i) {
    require(got[i].entity_id == expected[i].entity_id, "candidates are the matching records");
    require(got[i].name_score == expected[i].name_score, "name score 1.0 by name, 0.98 by alias");
    require(got[i].type_score == expected[i].type_score, "type score 1.0, 0.5 or 0.0");
    require(got[i].context_score == expected[i].context_score,
            "context score is the Jaccard similarity of the token sets");
    require(std::fabs(got[i].score - expected[i].score) <= 1e-12,
            "score is 0.72 name + 0.18 type + 0.1 context");
    require(got[i].score >= 0.0 && got[i].score <= 1.0, "a score lies in [0, 1]");
  }

  // The rule is a strict order unless two scores differ by a hair: then it
  // may chain into a cycle, and only the determinism checked by the caller
  // is promised.
  const std::vector<EntityCandidate>& ordered = decision.candidates;
  bool hair_tie = false;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      const double gap = std::fabs(ordered[i].score - ordered[j].score);
      hair_tie = hair_tie || (gap > 0.0 && gap <= 1e-12);
    }
  }
  if (!hair_tie) {
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      for (std::size_t j = i + 1; j < ordered.size(); ++j) {
        require(!leads(ordered[j], ordered[i]),
                "candidates come best first, near ties by the smaller id");
      }
    }
  }

  require(!(decision.resolved_id && decision.ambiguous), "never resolved and ambiguous at once");
  if (ordered.empty()) {
    require(!decision.resolved_id && !decision.ambiguous, "no candidate decides nothing");
    return;
  }
  const double top = ordered.front().score;
  const bool reaches = top >= minimum_score;  // false under a NaN threshold
  const bool close = ordered.size() > 1 && !(top - ordered[1].score > margin);
  require(decision.ambiguous == (reaches && close),
          "ambiguous when the best reaches the threshold but not the margin");
  require(decision.resolved_id.has_value() == (reaches && !close),
          "resolved when the best reaches the threshold and beats the margin");
  if (decision.resolved_id) {
    require(*decision.resolved_id == ordered.front().entity_id, "resolves to the best candidate");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const double minimum_score = in.real();
  const double margin = in.real();

  EntityResolver resolver;
  std::vector<EntityRecord> accepted;
  const std::size_t record_count = in.count(8);
  for (std::size_t i = 0; i < record_count; ++i) {
    EntityRecord record{
        .id = in.count(6), .name = read_name(in), .entity_type = std::string(kTypes[in.count(3)])};
    record.aliases.resize(in.count(2));
    for (std::string& alias : record.aliases) {
      alias = read_name(in);
      check_normaliser(alias);
    }
    record.context = read_context(in);
    check_normaliser(record.name);

    const bool held = std::any_of(accepted.begin(), accepted.end(),
                                  [&](const EntityRecord& r) { return r.id == record.id; });
    const bool acceptable = record.id != 0 && !plain_entity_key(record.name).empty() && !held;
    const EntityRecord copy = record;
    require(resolver.add(record) == acceptable,
            "add accepts a non-zero, unheld id with a name holding a letter, a digit or a byte "
            "beyond ASCII");
    if (acceptable) {
      accepted.push_back(copy);
    }
    require(resolver.records() == accepted,
            "records are kept as supplied, in insertion order; a rejected add changes nothing");
  }
  for (std::uint64_t id = 0; id <= 6; ++id) {
    const auto held = std::find_if(accepted.begin(), accepted.end(),
                                   [&](const EntityRecord& r) { return r.id == id; });
    const std::optional<EntityRecord> got = resolver.get(id);
    require(got.has_value() == (held != accepted.end()), "get finds exactly the held ids");
    require(!got || *got == *held, "get returns the record as supplied");
  }

  // The same records added in reverse order must decide every mention alike.
  EntityResolver reversed;
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
    require(reversed.add(*it), "a record accepted once is accepted by a fresh resolver");
  }

  const std::size_t mention_count = in.count(4);
  for (std::size_t i = 0; i < mention_count; ++i) {
    EntityMention mention{.text = read_name(in), .entity_type = std::string(kTypes[in.count(3)])};
    mention.context = read_context(in);
    check_normaliser(mention.text);
    const EntityDecision decision = resolver.resolve(mention, minimum_score, margin);
    check_decision(decision, accepted, mention, minimum_score, margin);
    require(reversed.resolve(mention, minimum_score, margin) == decision,
            "the decision depends on the candidates, not on the insertion order");
  }
  return 0;
}
