/*
 * Checks EntityResolver and normalise_entity_name against fixed cases and against a plain
 * reference walk over every record. Normalising lowers ASCII letters, keeps every byte from 0x80
 * up as written and turns each run of other bytes into one space between words. add refuses id 0,
 * names that normalise to empty and repeated ids. resolve scores each record whose normalised name
 * or alias equals the mention as 0.72 name + 0.18 type + 0.1 context, ranks by score with scores
 * within 1e-12 ordered by smaller id, and resolves the top only if it reaches the minimum and
 * leads the second by more than the margin.
 */
#include "tessarin/name_linker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessarin {
namespace {

// NaN and both infinities are passed as minimum and margin to pin the comparisons: a NaN minimum
// never resolves, and a NaN margin makes two or more candidates ambiguous.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a record with its fields in declaration order: id, name, type, aliases, context texts.
EntityRecord make_record(std::uint64_t id, std::string name, std::string type = "",
                         std::vector<std::string> aliases = {},
                         std::vector<std::string> context = {}) {
  return EntityRecord{id, std::move(name), std::move(type), std::move(aliases), std::move(context)};
}

// The candidate ids in the order resolve ranked them, so one comparison checks both which records
// matched and their ranking.
std::vector<std::uint64_t> ids_of(const EntityDecision& decision) {
  std::vector<std::uint64_t> ids;
  for (const EntityCandidate& c : decision.candidates) {
    ids.push_back(c.entity_id);
  }
  return ids;
}

// Each run of non-word bytes, underscores and punctuation included, becomes one space between
// words and vanishes at either end, which is why "..." gives an empty result.
TEST(NormaliseEntityName, Examples) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  Ada  LOVELACE ", "ada lovelace"},
      {"O'Brien-Smith", "o brien smith"},
      {"...", ""},
      {"", ""},
      {"ada_lovelace", "ada lovelace"},
      {"R2-D2", "r2 d2"},
      {"\tX\n", "x"},
      // Bytes beyond ASCII stay as written; only ASCII letters fold.
      {"Caf\xc3\xa9 M\xc3\xbcller", "caf\xc3\xa9 m\xc3\xbcller"},
      {"Thomas M\xc3\xb6ller", "thomas m\xc3\xb6ller"},
      {"\xc3\x89"
       "COLE",
       "\xc3\x89"
       "cole"},
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1"},
      {" \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0-City!",
       "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 city"},
      {"\xe6\x9d\xb1\xe4\xba\xac  Tower 2", "\xe6\x9d\xb1\xe4\xba\xac tower 2"},
      // A stray continuation byte or an invalid lead byte is kept like any other.
      {"a\x80"
       "b\xff",
       "a\x80"
       "b\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_entity_name(c.input), c.expected) << c.input;
  }
  // Names that differ in a letter beyond ASCII keep apart.
  EXPECT_NE(normalise_entity_name("Thomas M\xc3\xbcller"),
            normalise_entity_name("Thomas M\xc3\xb6ller"));
}

// Tries all 256 byte values, alone and doubled between two letters: for '-' the second input
// "a--b" gives "a b", for 'Q' it gives "aqqb", and for 0x80 the bytes stay as they are.
TEST(NormaliseEntityName, EveryByteIsKeptLowerCasedOrSeparates) {
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool upper = value >= 'A' && value <= 'Z';
    // Word bytes are ASCII letters, digits and every byte from 0x80 up; the underscore is not one.
    const bool word =
        upper || (value >= 'a' && value <= 'z') || (value >= '0' && value <= '9') || value >= 0x80;
    const std::string kept(1, upper ? static_cast<char>(value - 'A' + 'a') : byte);
    EXPECT_EQ(normalise_entity_name(std::string(1, byte)), word ? kept : "") << value;
    EXPECT_EQ(normalise_entity_name(std::string("a") + byte + byte + "b"),
              word ? "a" + kept + kept + "b" : "a b")
        << value;
  }
}

TEST(EntityResolverAdd, RejectsZeroIdUnnamedAndDuplicateIds) {
  EntityResolver resolver;
  // Id 0 is refused even with a usable name.
  EXPECT_FALSE(resolver.add(make_record(0, "Ada")));
  // A name that normalises to nothing is refused just like an empty one.
  EXPECT_FALSE(resolver.add(make_record(1, "---")));
  EXPECT_FALSE(resolver.add(make_record(1, "")));
  ASSERT_TRUE(resolver.add(make_record(1, "Ada", "person", {"Countess"}, {"engine"})));
  // A repeated id is refused even though its name and type differ from the stored record's.
  EXPECT_FALSE(resolver.add(make_record(1, "Grace", "person")));
  ASSERT_TRUE(resolver.add(make_record(2, "Grace")));

  // get returns the record exactly as added, not normalised: the type stays "person" and the alias
  // keeps its capital letter.
  EXPECT_EQ(resolver.get(1), make_record(1, "Ada", "person", {"Countess"}, {"engine"}));
  EXPECT_EQ(resolver.get(2), make_record(2, "Grace"));
  EXPECT_FALSE(resolver.get(0));
  EXPECT_FALSE(resolver.get(3));
  EXPECT_EQ(resolver.records().size(), 2u);
  // The rejected duplicate left no trace in resolution either.
  EXPECT_TRUE(resolver.resolve({"Grace", "", {}}, 0.0, 0.0).resolved_id == 2u);
}

TEST(EntityResolverResolve, NameAliasTypeAndContextScores) {
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(7, "Ada Lovelace", "Person", {"Countess of Lovelace"},
                                       {"analytical Engine", "ENGINE"})));

  // Worked scores: name 1.0 with an untyped mention (0.5) gives 0.72 + 0.09 = 0.81; an alias
  // (0.98) gives 0.7056 + 0.09 = 0.7956; a type differing only in case scores 0, giving 0.72, and
  // an equal one 1, giving 0.9. Context is shared tokens over their union: mention {engine,
  // babbage}, record {analytical, engine} once ENGINE folds, so 1 / (2 + 2 - 1) = 1/3.
  const struct {
    const char* label;
    EntityMention mention;
    std::optional<EntityCandidate> expected;
  } cases[] = {
      {"name, untyped", {"ada   lovelace!", "", {}}, EntityCandidate{7, 1.0, 0.5, 0.0, 0.81}},
      {"alias", {"countess of lovelace", "", {}}, EntityCandidate{7, 0.98, 0.5, 0.0, 0.7956}},
      {"type differs in case",
       {"Ada Lovelace", "person", {}},
       EntityCandidate{7, 1.0, 0.0, 0.0, 0.72}},
      {"type equal", {"Ada Lovelace", "Person", {}}, EntityCandidate{7, 1.0, 1.0, 0.0, 0.9}},
      {"context",
       {"Ada Lovelace", "", {"engine, babbage"}},
       EntityCandidate{7, 1.0, 0.5, 1.0 / 3.0, 0.81 + 0.1 / 3.0}},
      {"partial name", {"Lovelace", "", {}}, std::nullopt},
      {"empty mention", {"!!", "", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Minimum 0 and margin 0 let a lone candidate resolve, so every matching case expects id 7.
    const EntityDecision decision = resolver.resolve(c.mention, 0.0, 0.0);
    // Partial names and mentions that normalise to empty find nothing here: matching is equality
    // of the whole normalised text, not containment.
    if (!c.expected) {
      EXPECT_TRUE(decision.candidates.empty()) << c.label;
      EXPECT_FALSE(decision.resolved_id) << c.label;
      EXPECT_FALSE(decision.ambiguous) << c.label;
      continue;
    }
    ASSERT_EQ(decision.candidates.size(), 1u) << c.label;
    const EntityCandidate& got = decision.candidates[0];
    EXPECT_EQ(got.entity_id, c.expected->entity_id) << c.label;
    EXPECT_DOUBLE_EQ(got.name_score, c.expected->name_score) << c.label;
    EXPECT_DOUBLE_EQ(got.type_score, c.expected->type_score) << c.label;
    EXPECT_DOUBLE_EQ(got.context_score, c.expected->context_score) << c.label;
    // The score is a sum of three products, so it is compared within 1e-15 rather than exactly.
    EXPECT_NEAR(got.score, c.expected->score, 1e-15) << c.label;
    EXPECT_EQ(decision.resolved_id, 7u) << c.label;
  }
}

// Names and context in any script: records that differ in one letter beyond
// ASCII stay apart, a name wholly outside ASCII is a name, and context words
// outside ASCII count.
TEST(EntityResolverResolve, NamesAndContextInAnyScript) {
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(1, "Thomas M\xc3\xbcller", "person", {}, {"Bayern"})));
  ASSERT_TRUE(resolver.add(make_record(2, "Thomas M\xc3\xb6ller", "person")));
  ASSERT_TRUE(resolver.add(make_record(3, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "",
                                       {"Moscow"},
                                       {"\xd1\x81\xd1\x82\xd0\xbe\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0 "
                                        "\xd0\xa0\xd0\xbe\xd1\x81\xd1\x81\xd0\xb8\xd0\xb8"})));

  // Each case lists the expected ids in rank order and, when there are any, the top candidate's
  // context score.
  const struct {
    const char* label;
    EntityMention mention;
    std::vector<std::uint64_t> ids;
    double context_score;
  } cases[] = {
      {"one letter apart", {"thomas M\xc3\xbcller", "person", {}}, {1}, 0.0},
      {"the other", {"THOMAS M\xc3\xb6ller!", "person", {}}, {2}, 0.0},
      {"no fold beyond ASCII",
       {"Thomas M\xc3\x9c"
        "ller",
        "person",
        {}},
       {},
       0.0},
      {"ASCII stand-in matches neither", {"Thomas Muller", "person", {}}, {}, 0.0},
      {"Cyrillic name", {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "", {}}, {3}, 0.0},
      {"Cyrillic context",
       {"moscow", "", {"\xd1\x81\xd1\x82\xd0\xbe\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0"}},
       {3},
       0.5},
  };
  for (const auto& c : cases) {
    const EntityDecision decision = resolver.resolve(c.mention, 0.0, 0.0);
    EXPECT_EQ(ids_of(decision), c.ids) << c.label;
    if (!c.ids.empty()) {
      EXPECT_EQ(decision.resolved_id, c.ids.front()) << c.label;
      // For the context case the record has two context words and the mention one, shared once: 1
      // / (1 + 2 - 1) = 0.5.
      EXPECT_DOUBLE_EQ(decision.candidates[0].context_score, c.context_score) << c.label;
    }
  }
}

TEST(EntityResolverResolve, NameMatchOutranksAliasesOfTheSameRecord) {
  EntityResolver resolver;
  // Both aliases normalise to the same text as the name, yet the record is listed once and takes
  // the name score 1.0, not the alias 0.98.
  ASSERT_TRUE(resolver.add(make_record(1, "Ada", "", {"ADA", "a-da"})));
  const EntityDecision decision = resolver.resolve({"ada", "", {}}, 0.0, 0.0);
  ASSERT_EQ(decision.candidates.size(), 1u);
  EXPECT_EQ(decision.candidates[0].name_score, 1.0);
}

TEST(EntityResolverResolve, EmptyMentionMatchesOnlyEmptyAliases) {
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(1, "Nobody", "", {"???"})));
  ASSERT_TRUE(resolver.add(make_record(2, "Somebody", "", {"Some"})));
  const EntityDecision decision = resolver.resolve({"--", "", {}}, 0.0, 0.0);
  ASSERT_EQ(ids_of(decision), std::vector<std::uint64_t>{1});
  // Record 1 is found by alias only, hence 0.98; record 2 has no alias that normalises to empty
  // and is left out.
  EXPECT_EQ(decision.candidates[0].name_score, 0.98);
}

// Two records of the mention's type: one by name (0.72 + 0.18 = 0.9), one by
// alias (0.7056 + 0.18 = 0.8856); the gap is 0.0144.
class MarginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Record 20 goes in first so that the expected order 10, 20 can only come from the scores, not
    // from insertion.
    ASSERT_TRUE(resolver.add(make_record(20, "Other", "person", {"Ada"})));
    ASSERT_TRUE(resolver.add(make_record(10, "Ada", "person")));
  }
  EntityResolver resolver;
  const EntityMention mention{"Ada", "person", {}};
};

TEST_F(MarginTest, MarginDecidesBetweenResolvedAndAmbiguous) {
  const EntityDecision base = resolver.resolve(mention, 0.0, 0.0);
  ASSERT_EQ(ids_of(base), (std::vector<std::uint64_t>{10, 20}));
  // The gap is about 0.0144; it is read back from the scores so the boundary cases use the exact
  // difference resolve compares.
  const double gap = base.candidates[0].score - base.candidates[1].score;

  const struct {
    double margin;
    std::optional<std::uint64_t> resolved;
    bool ambiguous;
  } cases[] = {
      {0.02, std::nullopt, true}, {0.01, 10u, false},
      {gap, std::nullopt, true},  {std::nextafter(gap, 0.0), 10u, false},
      {-kInf, 10u, false},        {kInf, std::nullopt, true},
      {kNaN, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Minimum 0.5 is below the top 0.9, so only the margin decides: ambiguous when the gap is at
    // most the margin (the gap itself counts), resolved one step below it, always ambiguous for
    // NaN or +inf, never for -inf. The candidate list must not change with the margin.
    const EntityDecision decision = resolver.resolve(mention, 0.5, c.margin);
    EXPECT_EQ(decision.resolved_id, c.resolved) << c.margin;
    EXPECT_EQ(decision.ambiguous, c.ambiguous) << c.margin;
    EXPECT_EQ(decision.candidates, base.candidates) << c.margin;
  }
}

TEST_F(MarginTest, ThresholdIsCheckedBeforeTheMargin) {
  // The top score is 0.9; the margin 0.01 used below is smaller than the gap, so only the minimum
  // can stop resolution.
  const double top = resolver.resolve(mention, 0.0, 0.0).candidates[0].score;
  const struct {
    double minimum;
    std::optional<std::uint64_t> resolved;
    bool ambiguous;
  } cases[] = {
      {top, 10u, false},           {std::nextafter(top, 1.0), std::nullopt, false},
      {-kInf, 10u, false},         {kInf, std::nullopt, false},
      {kNaN, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A minimum above the top, or a NaN one, leaves the decision neither resolved nor ambiguous,
    // so the margin is never reached; a minimum equal to the top still resolves.
    const EntityDecision decision = resolver.resolve(mention, c.minimum, 0.01);
    EXPECT_EQ(decision.resolved_id, c.resolved) << c.minimum;
    EXPECT_EQ(decision.ambiguous, c.ambiguous) << c.minimum;
    EXPECT_EQ(decision.candidates.size(), 2u) << c.minimum;
  }
}

TEST(EntityResolverResolve, SingleCandidateBelowThresholdIsStillReturned) {
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(3, "Ada", "place")));
  // The type differs, so the lone candidate scores 0.72, under 0.8: it is listed but neither
  // resolved nor ambiguous.
  const EntityDecision decision = resolver.resolve({"Ada", "person", {}}, 0.8, kNaN);
  ASSERT_EQ(decision.candidates.size(), 1u);
  EXPECT_EQ(decision.candidates[0].score, 0.72);
  EXPECT_FALSE(decision.resolved_id);
  EXPECT_FALSE(decision.ambiguous);
  // With one candidate the margin has nothing to compare, even when NaN.
  EXPECT_EQ(resolver.resolve({"Ada", "person", {}}, 0.7, kNaN).resolved_id, 3u);
}

// Distinct words w0, w1, and so on, each its own token after normalising.
std::vector<std::string> numbered_words(int count) {
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) {
    words.push_back("w" + std::to_string(i));
  }
  return words;
}

TEST(EntityResolverResolve, ScoresWithinTieToleranceOrderBySmallerId) {
  // Name match with context 175/250 scores 0.7899999999999999; alias match
  // with context 211/250 scores 0.79: higher, but by one rounding step only.
  const std::vector<std::string> words = numbered_words(250);
  const std::vector<std::string> for_name(words.begin(), words.begin() + 175);
  const std::vector<std::string> for_alias(words.begin(), words.begin() + 211);
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(9, "Other", "place", {"Ada"}, for_alias)));
  ASSERT_TRUE(resolver.add(make_record(4, "Ada", "place", {}, for_name)));

  // The mention context has 250 tokens and each record's set is a subset of them, so its context
  // score is k/250.
  const EntityDecision decision = resolver.resolve({"Ada", "person", words}, 0.0, 0.0);
  ASSERT_EQ(ids_of(decision), (std::vector<std::uint64_t>{4, 9}));
  // The alias record's score is strictly higher, but by no more than 1e-12, so the two tie and the
  // smaller id 4 leads. The top minus the second is then slightly negative, which is at most
  // margin 0, so the decision is ambiguous.
  EXPECT_LT(decision.candidates[0].score, decision.candidates[1].score);
  EXPECT_TRUE(decision.ambiguous);
}

// One text of N = 380000 distinct words "w0" .. "w379999". Against it a record
// whose context is "w0" plus k other words scores 1/(N + k) on context, so
// records with k and k + 1 differ by 0.1 / (N (N + k + 1)), just under 1e-12,
// and records two apart by just over it.
std::string many_words() {
  // Words are separated by spaces; the trailing space only ends the last word.
  std::string words;
  for (int i = 0; i < 380000; ++i) {
    words += "w" + std::to_string(i) + " ";
  }
  return words;
}

// Three untyped name matches whose context scores are 1/N, 1/(N+1) and
// 1/(N+2): neighbours differ by about 6.9e-13, the outer two by about
// 1.4e-12. Each pair is then either clearly apart or a tie, and the pairwise
// rule fixes one order: the top leads the bottom on score, and the smaller id
// leads inside each tie. Sorting every near neighbour into one id-ordered
// group would put the bottom (smallest id) first instead.
TEST(EntityResolverResolve, NearTiesFollowThePairwiseRuleAcrossAChain) {
  const std::string shared_words = many_words();
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(1, "Ada", "", {}, {"w0 o1 o2"})));  // 1/(N+2)
  ASSERT_TRUE(resolver.add(make_record(2, "Ada", "", {}, {"w0"})));        // 1/N
  ASSERT_TRUE(resolver.add(make_record(3, "Ada", "", {}, {"w0 o1"})));     // 1/(N+1)
  // The whole text goes in as one context string; splitting it yields the N tokens.
  const EntityDecision decision = resolver.resolve({"Ada", "", {shared_words}}, 0.0, 0.0);
  ASSERT_EQ(decision.candidates.size(), 3u);
  const auto score_of = [&](std::uint64_t id) {
    for (const EntityCandidate& c : decision.candidates) {
      if (c.entity_id == id) {
        return c.score;
      }
    }
    // An absent id yields NaN, which fails every comparison below.
    return kNaN;
  };
  // The construction itself: two ties and one clear gap.
  ASSERT_LE(score_of(2) - score_of(3), 1e-12);
  ASSERT_LE(score_of(3) - score_of(1), 1e-12);
  ASSERT_GT(score_of(2) - score_of(1), 1e-12);
  // Order 2, 1, 3 meets every pair: 2 leads 1 on score, 2 precedes 3 by id in their tie, and 1
  // precedes 3 by id in theirs.
  EXPECT_EQ(ids_of(decision), (std::vector<std::uint64_t>{2, 1, 3}));
}

// When near ties form a cycle (a before b before c before a) no order obeys
// every pair; the result must still be a well-defined permutation that does
// not depend on insertion order, even for many candidates.
TEST(EntityResolverResolve, CyclicNearTiesGiveOneOrderWhateverTheInsertionOrder) {
  const std::string shared_words = many_words();
  // Scores fall as the number of outside words grows, ids fall with them, so
  // each neighbour pair prefers the lower score and the outer pairs the
  // higher one.
  std::vector<EntityRecord> records;
  // Sixty records with 0 to 59 outside words get ids 100 down to 41, so a higher score goes with a
  // higher id; the mention text is the same N words as above.
  for (int extra = 0; extra < 60; ++extra) {
    std::string context = "w0";
    for (int k = 0; k < extra; ++k) {
      context += " o" + std::to_string(k);
    }
    records.push_back(
        make_record(static_cast<std::uint64_t>(100 - extra), "Ada", "", {}, {context}));
  }
  const EntityMention mention{"Ada", "", {shared_words}};
  std::vector<std::uint64_t> first_order;
  // A fixed seed makes the shuffle, and so the second insertion order, the same on every run.
  std::mt19937 rng(5);
  for (int round = 0; round < 2; ++round) {
    EntityResolver resolver;
    for (const EntityRecord& record : records) {
      ASSERT_TRUE(resolver.add(record));
    }
    const std::vector<std::uint64_t> order = ids_of(resolver.resolve(mention, 0.0, 0.0));
    std::vector<std::uint64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), records.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // Every id from 41 to 100 appears exactly once: the result is a permutation, with nothing
      // dropped or doubled.
      ASSERT_EQ(sorted[i], 41 + i) << "round " << round;
    }
    if (round == 0) {
      first_order = order;
    } else {
      EXPECT_EQ(order, first_order) << "round " << round;
    }
    // Reshuffled after each round so that round 1 inserts in a different order from round 0.
    std::shuffle(records.begin(), records.end(), rng);
  }
}

TEST(EntityResolverResolve, HigherScoreLeadsRegardlessOfIdAndInsertionOrder) {
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add(make_record(1, "Ada", "place")));          // 0.72
  ASSERT_TRUE(resolver.add(make_record(5, "X", "person", {"ada"})));  // 0.8856
  ASSERT_TRUE(resolver.add(make_record(3, "ada", "person")));         // 0.9
  ASSERT_TRUE(resolver.add(make_record(2, "Y", "place", {"ADA"})));   // 0.7056
  ASSERT_TRUE(resolver.add(make_record(4, "Ada!", "person")));        // 0.9
  const EntityDecision decision = resolver.resolve({"Ada", "person", {}}, 0.0, 0.0);
  // The two 0.9 records tie and go by id (3, 4), then the alias at 0.8856, the name of the wrong
  // type at 0.72 and the alias of the wrong type at 0.7056. Equal top scores make the decision
  // ambiguous.
  EXPECT_EQ(ids_of(decision), (std::vector<std::uint64_t>{3, 4, 5, 1, 2}));
  EXPECT_TRUE(decision.ambiguous);
}

// ---------------------------------------------------------------------------
// Independent check: the plain walk over every record, normalising names and
// aliases afresh on each call, with its own normaliser and token splitter.

// A word byte is an ASCII letter or digit or any byte beyond ASCII.
bool model_word_byte(char c) {
  // Bytes from 0x80 up count as word bytes before isalnum is consulted, and the unsigned cast
  // keeps every value isalnum receives in its valid range.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) != 0;
}

// Splits into maximal runs of word bytes, lowering ASCII letters and keeping other bytes as
// written; separators are skipped and never yield empty words.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !model_word_byte(text[i])) {
      ++i;
    }
    std::size_t j = i;
    std::string word;
    while (j < text.size() && model_word_byte(text[j])) {
      const auto byte = static_cast<unsigned char>(text[j]);
      word += byte >= 0x80 ? text[j] : static_cast<char>(std::tolower(byte));
      ++j;
    }
    if (!word.empty()) {
      words.push_back(word);
    }
    i = j;
  }
  return words;
}

// Joins the words with single spaces, giving the reference result for normalise_entity_name.
std::string model_normalise(const std::string& text) {
  std::string joined;
  for (const std::string& word : split_words(text)) {
    joined += joined.empty() ? word : " " + word;
  }
  return joined;
}

// A set, so a word repeated or differing only in ASCII case counts once, as ENGINE and engine do
// in the fixed cases.
std::set<std::string> model_tokens(const std::vector<std::string>& texts) {
  std::set<std::string> tokens;
  for (const std::string& text : texts) {
    for (const std::string& word : split_words(text)) {
      tokens.insert(word);
    }
  }
  return tokens;
}

EntityDecision model_resolve(const std::vector<EntityRecord>& records, const EntityMention& mention,
                             double minimum, double margin) {
  const std::string m = model_normalise(mention.text);
  const std::set<std::string> a = model_tokens(mention.context);
  EntityDecision out;
  for (const EntityRecord& r : records) {
    double name = 0.0;
    // The name is tried first; aliases are tried only without a name match, and any matching alias
    // gives 0.98.
    if (model_normalise(r.name) == m) {
      name = 1.0;
    } else {
      for (const std::string& alias : r.aliases) {
        if (model_normalise(alias) == m) {
          name = 0.98;
        }
      }
    }
    // Records matching neither name nor alias are not candidates at all.
    if (name == 0.0) {
      continue;
    }
    // The type is compared byte for byte, so "Person" and "person" score 0 against each other.
    const double type = mention.entity_type.empty()            ? 0.5
                        : mention.entity_type == r.entity_type ? 1.0
                                                               : 0.0;
    const std::set<std::string> b = model_tokens(r.context);
    double context = 0.0;
    // Either side without tokens scores 0, which also keeps the ratio from becoming 0 / 0.
    if (!a.empty() && !b.empty()) {
      double shared = 0.0;
      for (const std::string& t : a) {
        shared += b.count(t) != 0 ? 1.0 : 0.0;
      }
      // Shared over union: one shared word between sets of 2 and 2 gives 1 / (4 - 1) = 1/3.
      context = shared / (static_cast<double>(a.size() + b.size()) - shared);
    }
    // Same weights as the resolver: exact name, untyped mention and no context give 0.72 + 0.09 =
    // 0.81.
    out.candidates.push_back(
        {r.id, name, type, context, 0.72 * name + 0.18 * type + 0.1 * context});
  }
  // Insertion sort with the pairwise rule; the generated scores never form a
  // chain of near ties, so the rule is a consistent order here.
  auto before = [](const EntityCandidate& x, const EntityCandidate& y) {
    // Scores more than 1e-12 apart rank by score; within that tolerance the smaller id goes first.
    if (x.score - y.score > 1e-12) {
      return true;
    }
    if (y.score - x.score > 1e-12) {
      return false;
    }
    return x.entity_id < y.entity_id;
  };
  // Each element moves only past neighbours it strictly precedes, so adjacent entries obey the
  // pairwise rule when the sort ends.
  for (std::size_t i = 1; i < out.candidates.size(); ++i) {
    for (std::size_t j = i; j > 0 && before(out.candidates[j], out.candidates[j - 1]); --j) {
      std::swap(out.candidates[j], out.candidates[j - 1]);
    }
  }
  if (out.candidates.empty()) {
    return out;
  }
  const double top = out.candidates[0].score;
  // NaN compares false with everything, so it is tested on its own; either way the ranked
  // candidates come back with neither flag set.
  if (std::isnan(minimum) || minimum > top) {
    return out;
  }
  // A single candidate skips the margin entirely, even a NaN one.
  if (out.candidates.size() > 1 &&
      (std::isnan(margin) || top - out.candidates[1].score <= margin)) {
    out.ambiguous = true;
    return out;
  }
  out.resolved_id = out.candidates[0].entity_id;
  return out;
}

// Zero to two words with random separators and an optional "!", so some names normalise to empty,
// exercising refused records and empty mentions against empty aliases.
std::string random_entity_name(std::mt19937& rng) {
  static const char* const words[] = {"Ada",      "lovelace", "GRACE",     "hopper",   "x",
                                      "\xce\xb1", "\xce\x91", "M\xc3\xbc", "m\xc3\xb6"};
  static const char* const separators[] = {" ", "  ", "-", "'", ".", "_"};
  std::string name;
  const int count = std::uniform_int_distribution<int>(0, 2)(rng);
  for (int i = 0; i < count; ++i) {
    name += i == 0 ? "" : separators[std::uniform_int_distribution<int>(0, 5)(rng)];
    name += words[std::uniform_int_distribution<std::size_t>(0, std::size(words) - 1)(rng)];
  }
  if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
    name += "!";
  }
  return name;
}

// Zero to three context texts drawn with repetition, so empty contexts and duplicate tokens occur.
std::vector<std::string> random_context(std::mt19937& rng) {
  static const char* const texts[] = {"engine",         "Analytical engine", "navy, COBOL",
                                      "poetry",         "engine-babbage",    "x",
                                      "\xce\xb1-engine"};
  std::vector<std::string> out;
  const int count = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < count; ++i) {
    out.push_back(texts[std::uniform_int_distribution<std::size_t>(0, std::size(texts) - 1)(rng)]);
  }
  return out;
}

TEST(EntityResolverResolve, AgreesWithPlainWalkOnRandomRecordsAndMentions) {
  static const char* const types[] = {"", "person", "Person", "work"};
  int resolved = 0;
  int ambiguous = 0;
  // Two hundred fixed seeds give reproducible runs; ids drawn from 0 to 50 make zero and repeated
  // ids common.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    EntityResolver resolver;
    std::vector<EntityRecord> accepted;
    const int count = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < count; ++i) {
      EntityRecord r;
      r.id = std::uniform_int_distribution<std::uint64_t>(0, 50)(rng);
      r.name = random_entity_name(rng);
      r.entity_type = types[std::uniform_int_distribution<int>(0, 3)(rng)];
      const int aliases = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int a = 0; a < aliases; ++a) {
        r.aliases.push_back(random_entity_name(rng));
      }
      r.context = random_context(rng);
      const bool fresh = std::none_of(accepted.begin(), accepted.end(),
                                      [&](const EntityRecord& h) { return h.id == r.id; });
      // The expected outcome of add, worked out with the reference normaliser; accepted mirrors
      // what the resolver should hold.
      const bool expect_added = r.id != 0 && !model_normalise(r.name).empty() && fresh;
      ASSERT_EQ(resolver.add(r), expect_added) << "seed " << seed;
      if (expect_added) {
        accepted.push_back(r);
      }
    }
    // records() must list the accepted records in insertion order.
    ASSERT_EQ(resolver.records(), accepted) << "seed " << seed;

    for (int probe = 0; probe < 30; ++probe) {
      EntityMention mention{random_entity_name(rng),
                            types[std::uniform_int_distribution<int>(0, 3)(rng)],
                            random_context(rng)};
      // A reference run with neutral settings supplies the scores from which exact boundary values
      // are taken.
      const EntityDecision plain = model_resolve(accepted, mention, 0.0, 0.0);
      // Thresholds at, just above and around the scores that occur.
      std::vector<double> minimums = {0.0, 0.72, 0.8, 1.0, kNaN, -kInf, kInf};
      std::vector<double> margins = {0.0, 0.01, 0.0144, 0.02, kNaN, -kInf, kInf};
      if (plain.candidates.size() > 0) {
        const double top = plain.candidates[0].score;
        // The top score and the next double above it straddle the point where the minimum starts
        // to exceed the top.
        minimums.push_back(top);
        minimums.push_back(std::nextafter(top, 2.0));
      }
      if (plain.candidates.size() > 1) {
        const double gap = plain.candidates[0].score - plain.candidates[1].score;
        // The gap and the next double below it straddle the point where the gap stops being at
        // most the margin.
        margins.push_back(gap);
        margins.push_back(std::nextafter(gap, -1.0));
      }
      const double minimum =
          minimums[std::uniform_int_distribution<std::size_t>(0, minimums.size() - 1)(rng)];
      const double margin =
          margins[std::uniform_int_distribution<std::size_t>(0, margins.size() - 1)(rng)];
      const EntityDecision expected = model_resolve(accepted, mention, minimum, margin);
      const EntityDecision got = resolver.resolve(mention, minimum, margin);
      // Whole decisions are compared: candidates with their scores and order, the resolved id and
      // the ambiguous flag.
      ASSERT_EQ(got, expected) << "seed " << seed << " mention '" << mention.text << "' minimum "
                               << minimum << " margin " << margin;
      resolved += got.resolved_id ? 1 : 0;
      ambiguous += got.ambiguous ? 1 : 0;
    }
    // Every possible id, including 0 and refused repeats, must be found by get exactly when it was
    // accepted, and must equal the accepted record.
    for (std::uint64_t id = 0; id <= 50; ++id) {
      const auto held = std::find_if(accepted.begin(), accepted.end(),
                                     [&](const EntityRecord& h) { return h.id == id; });
      const std::optional<EntityRecord> got = resolver.get(id);
      ASSERT_EQ(got.has_value(), held != accepted.end()) << "seed " << seed << " id " << id;
      if (got) {
        EXPECT_EQ(*got, *held) << "seed " << seed << " id " << id;
      }
    }
  }
  // Over the 6000 mentions both outcomes must occur often, so agreement cannot come from decisions
  // that never resolve or are never ambiguous.
  EXPECT_GT(resolved, 300);
  EXPECT_GT(ambiguous, 300);
}

}  // namespace
}  // namespace tessarin
