#include "tessarin/triple_feed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "triple_feed_fixtures.h"

namespace tessarin {
namespace {

// The five name fields of a record, comparable in one assertion.
struct Names {
  std::string subject;
  std::string relation;
  std::string object;
  std::string subject_type;
  std::string object_type;

  friend bool operator==(const Names&, const Names&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Names& n) {
    return out << '[' << n.subject << "][" << n.relation << "][" << n.object << "]["
               << n.subject_type << "][" << n.object_type << ']';
  }
};

Names names_of(const TripleFeedRecord& r) {
  return {r.subject, r.relation, r.object, r.subject_type, r.object_type};
}

// Makes control bytes visible in failure messages.
std::string shown(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// --- Parsing ------------------------------------------------------------------

TEST(ParseTripleFeeds, AcceptsEachFormatsLines) {
  struct Case {
    std::string format;
    std::string line;
    Names expected;
  };
  const Case cases[] = {
      {"tsv",
       "Ada Lovelace\tworked_with\tCharles Babbage\tperson\tperson",
       {"Ada Lovelace", "worked_with", "Charles Babbage", "person", "person"}},
      {"tsv", "a\tb\tc\td\te\tf\tg", {"a", "b", "c", "d", "e"}},
      {"tsv", "a\t\tc", {"a", "", "c", "", ""}},
      {"tsv", "\"a\" \t  b \t \"c\"\r", {"a", "b", "c", "", ""}},
      {"tsv", "\ta\tb\tc\t", {"a", "b", "c", "", ""}},
      {"pipe",
       "  \"Ada Lovelace\"  |  knows  |  \"Charles Babbage\"  ",
       {"Ada Lovelace", "knows", "Charles Babbage", "", ""}},
      {"pipe", "a|b|c|", {"a", "b", "c", "", ""}},
      {"pipe", "a|b|c||", {"a", "b", "c", "", ""}},
      {"pipe", "a||c", {"a", "", "c", "", ""}},
      {"pipe", "|b|c|work", {"", "b", "c", "work", ""}},
      {"pipe", "a\tx|b|c", {"a\tx", "b", "c", "", ""}},
      // Vertical tab and form feed are not trimmed.
      {"pipe", "a|b|c|\vperson|\fwork", {"a", "b", "c", "\vperson", "\fwork"}},
      {"rdf", "<urn:x:a> <urn:x:p> <urn:x:b> .", {"urn:x:a", "urn:x:p", "urn:x:b", "", ""}},
      {"rdf", "a b c d", {"a", "b", "c", "", ""}},
      {"rdf", "a b c.", {"a", "b", "c", "", ""}},
      {"rdf", "a b c..", {"a", "b", "c.", "", ""}},
      {"rdf", "<> <p> <o>", {"", "p", "o", "", ""}},
      {"rdf", "a\vb\fc", {"a", "b", "c", "", ""}},
      {"rdf", "<a <p> o>", {"<a", "p", "o>", "", ""}},
      // A quoted literal is one term, whitespace and all.
      {"rdf",
       "<http://x/ada> <http://x/name> \"Ada Lovelace\" .",
       {"http://x/ada", "http://x/name", "Ada Lovelace", "", ""}},
      {"rdf",
       "\"Ada  Lovelace\" <p> \"Charles\tBabbage\"",
       {"Ada  Lovelace", "p", "Charles\tBabbage", "", ""}},
      {"rdf", "<a> <p> \"Ada Lovelace\"@en .", {"a", "p", "Ada Lovelace\"@en", "", ""}},
      {"rdf", "<a> <p> \"say \\\"hi\\\" now\" .", {"a", "p", "say \\\"hi\\\" now", "", ""}},
      {"rdf", "<a> <p> \"\" .", {"a", "p", "", "", ""}},
      {"rdf", "<a> <p> \"Ada Lovelace\"", {"a", "p", "Ada Lovelace", "", ""}},
      {"rdf", "a b c.\"", {"a", "b", "c", "", ""}},
      // A quote that is never closed is an ordinary byte.
      {"rdf", "<a> <p> \"Ada Lovelace .", {"a", "p", "Ada", "", ""}},
      {"token", "SUBJ=Ada REL=knows OBJ=Charles", {"Ada", "knows", "Charles", "", ""}},
      {"token", "S=Ada P=knows O=Charles", {"Ada", "knows", "Charles", "", ""}},
      {"token", "SUBJ=A SUBJ=B REL=r OBJ=o", {"B", "r", "o", "", ""}},
      {"token", "x SUBJ=a=b REL==r junk=1 =z OBJ=o", {"a=b", "=r", "o", "", ""}},
      {"token", "OBJ=o\vREL=r\fS=\"s\"", {"s", "r", "o", "", ""}},
      {"token",
       "SUBJ=\"Ada Lovelace\" REL=knows OBJ=\"Charles  Babbage\"",
       {"Ada Lovelace", "knows", "Charles  Babbage", "", ""}},
      {"token", "SUBJ=\"Ada\"Lovelace REL=r OBJ=o", {"Ada\"Lovelace", "r", "o", "", ""}},
      {"token", "SUBJ=\"Ada Lovelace REL=knows OBJ=o", {"Ada", "knows", "o", "", ""}},
      // A quote that opens a "token" line is trimmed away as usual, also when
      // a quoted value closes the line.
      {"token",
       "\"SUBJ=Ada REL=knows OBJ=\"Charles Babbage\"",
       {"Ada", "knows", "Charles Babbage", "", ""}},
      {"token", " \"S=a\" P=b O=\"c d\"\r", {"a", "b", "c d", "", ""}},
      {"token", "\"SUBJ=Ada REL=knows OBJ=Bob\"", {"Ada", "knows", "Bob", "", ""}},
      // Only a quote right after the '=' opens a value.
      {"token", "SUBJ=A\"da Love\"lace REL=r OBJ=o", {"A\"da", "r", "o", "", ""}},
  };
  for (const Case& c : cases) {
    const TripleFeedParseResult parsed = parse_triple_feeds(c.line, c.format, "feed-1");
    EXPECT_TRUE(parsed.errors.empty()) << c.format << ": " << shown(c.line);
    ASSERT_EQ(parsed.records.size(), 1U) << c.format << ": " << shown(c.line);
    EXPECT_EQ(names_of(parsed.records[0]), c.expected) << c.format << ": " << shown(c.line);
  }
}

TEST(ParseTripleFeeds, RejectsUnreadableLinesWithNumberedMessages) {
  struct Case {
    std::string format;
    std::string line;
  };
  const Case cases[] = {
      {"tsv", "Ada\tknows"},
      {"tsv", "Ada knows Charles"},
      {"tsv", "a\tb\t"},
      {"pipe", "a|b"},
      {"pipe", "a|b|"},
      {"pipe", "|"},
      {"rdf", "a b ."},
      {"rdf", "a b"},
      {"rdf", "\"a b c\" ."},
      {"rdf", "\"a b\" c ."},
      {"rdf", "a b \""},
      {"token", "SUBJ=Ada REL=knows"},
      {"token", "subj=Ada REL=knows OBJ=Charles"},
      {"token", "SUBJ= REL=r OBJ=o"},
      {"token", "SUBJ=\"\" REL=r OBJ=o"},
      {"token", "SUBJ=\" \" REL=r OBJ=o"},
      {"token", "Ada knows Charles"},
      {"TSV", "a\tb\tc"},
      {"csv", "a,b,c"},
      {"", "a b c"},
  };
  for (const Case& c : cases) {
    const TripleFeedParseResult parsed =
        parse_triple_feeds("# comment\n" + c.line, c.format, "feed-1");
    EXPECT_TRUE(parsed.records.empty()) << c.format << ": " << shown(c.line);
    EXPECT_EQ(parsed.errors,
              std::vector<std::string>{"line 2: cannot parse " + c.format + " relation"})
        << c.format << ": " << shown(c.line);
  }
}

TEST(ParseTripleFeeds, NumbersPhysicalLinesAndKeepsGoing) {
  const std::string text =
      "# people\n"
      "\n"
      "Ada\tknows\n"
      "  \t\r\n"
      "Ada\tknows\tCharles\r\n"
      "\"#quoted\"\tis\tdata\n"
      "bad";
  const TripleFeedParseResult parsed = parse_triple_feeds(text, "tsv", "people.tsv");
  ASSERT_EQ(parsed.records.size(), 1U);
  EXPECT_EQ(names_of(parsed.records[0]), (Names{"Ada", "knows", "Charles", "", ""}));
  // A line is a comment only when '#' comes first after trimming, and the
  // quote is trimmed first.
  EXPECT_EQ(parsed.errors, (std::vector<std::string>{"line 3: cannot parse tsv relation",
                                                     "line 7: cannot parse tsv relation"}));
}

TEST(ParseTripleFeeds, BlankTextGivesNothing) {
  for (const std::string text : {"", "\n", "\n\n# only comments\n  # and more\r\n", "\"\""}) {
    for (const std::string format : {"tsv", "pipe", "rdf", "token", "csv"}) {
      const TripleFeedParseResult parsed = parse_triple_feeds(text, format, "s");
      EXPECT_TRUE(parsed.records.empty()) << format << ": " << shown(text);
      EXPECT_TRUE(parsed.errors.empty()) << format << ": " << shown(text);
    }
  }
}

TEST(ParseTripleFeeds, RecordsCarryTheSourceAndDefaults) {
  const TripleFeedParseResult parsed =
      parse_triple_feeds("a|b|c\nd|e|f|g|h\n", "pipe", "  feed \"A\" ");
  ASSERT_EQ(parsed.records.size(), 2U);
  for (const TripleFeedRecord& record : parsed.records) {
    EXPECT_EQ(record.source_id, "  feed \"A\" ");  // copied, not trimmed
    EXPECT_EQ(record.confidence, 0.85);
    EXPECT_EQ(record.valid_from, "");
    EXPECT_EQ(record.valid_until, "");
  }
  EXPECT_EQ(names_of(parsed.records[1]), (Names{"d", "e", "f", "g", "h"}));
}

// A second, deliberately plain reading of the four formats: getline for the
// delimited ones, regular expressions for the whitespace ones.
std::string plain_trim(const std::string& s) {
  const char* const kSet = " \t\n\r\"";
  const std::size_t first = s.find_first_not_of(kSet);
  if (first == std::string::npos) {
    return "";
  }
  return s.substr(first, s.find_last_not_of(kSet) - first + 1);
}

// Sets `*quoted` when a value written between closed double quotes was read.
std::optional<Names> plain_parse_line(const std::string& line, const std::string& format,
                                      bool* quoted) {
  Names n;
  if (format == "tsv" || format == "pipe") {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (std::getline(in, field, format == "tsv" ? '\t' : '|')) {
      fields.push_back(plain_trim(field));
    }
    if (fields.size() < 3) {
      return std::nullopt;
    }
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    return Names{fields[0], fields[1], fields[2], fields[3], fields[4]};
  }
  if (format == "rdf") {
    std::string rest = line.back() == '.' ? line.substr(0, line.size() - 1) : line;
    // A term is a quoted literal (backslash escapes) with whatever sticks to
    // its closing quote, or a run of non-whitespace.
    static const std::regex kTerm(R"(^\s*(?:("(?:[^"\\]|\\[\s\S])*"\S*)|(\S+)))");
    std::vector<std::string> terms;
    std::smatch match;
    while (terms.size() < 3 && std::regex_search(rest, match, kTerm)) {
      *quoted = *quoted || match[1].matched;
      std::string term = plain_trim(match[1].matched ? match[1].str() : match[2].str());
      if (term.size() >= 2 && term.front() == '<' && term.back() == '>') {
        term = term.substr(1, term.size() - 2);
      }
      terms.push_back(term);
      rest = match.suffix().str();
    }
    if (terms.size() < 3) {
      return std::nullopt;
    }
    return Names{terms[0], terms[1], terms[2], "", ""};
  }
  if (format == "token") {
    static const std::regex kToken(R"(^\s*(?:([^\s=]*)=(?:("[^"]*"\S*)|(\S*))|\S+))");
    std::string rest = line;
    std::smatch match;
    while (std::regex_search(rest, match, kToken)) {
      *quoted = *quoted || match[2].matched;
      if (match[2].matched || match[3].matched) {
        const std::string key = match[1].str();
        const std::string value = plain_trim(match[2].matched ? match[2].str() : match[3].str());
        if (key == "SUBJ" || key == "S") {
          n.subject = value;
        } else if (key == "REL" || key == "P") {
          n.relation = value;
        } else if (key == "OBJ" || key == "O") {
          n.object = value;
        }
      }
      rest = match.suffix().str();
    }
    if (n.subject.empty() || n.relation.empty() || n.object.empty()) {
      return std::nullopt;
    }
    return n;
  }
  return std::nullopt;
}

// Reads one physical line: quotes at the ends of an "rdf" or "token" line
// are kept when they belong to a quoted value. A "token" value cannot begin
// the line, so there only the quotes at its end are kept.
std::optional<Names> plain_read(const std::string& raw, const std::string& format) {
  const std::string line = plain_trim(raw);
  bool quoted = false;
  if (format == "rdf" || format == "token") {
    const std::size_t first = raw.find_first_not_of(format == "rdf" ? " \t\n\r" : " \t\n\r\"");
    const std::string spaced = first == std::string::npos
                                   ? ""
                                   : raw.substr(first, raw.find_last_not_of(" \t\n\r") - first + 1);
    if (spaced != line) {
      std::optional<Names> with_quotes = plain_parse_line(spaced, format, &quoted);
      if (quoted) {
        return with_quotes;
      }
    }
  }
  return plain_parse_line(line, format, &quoted);
}

TEST(ParseTripleFeeds, AgreesWithAPlainReadingOnRandomFeeds) {
  const std::vector<std::string> pieces = {
      "a",  "Bc",   " ",   "  ",       "\t",    "\"",      "<",     ">",   "=",    ".",
      "#",  "|",    "\r",  "\v",       "\f",    "\\",      "SUBJ=", "S=",  "REL=", "P=",
      "O=", "OBJ=", "x y", "\xC3\xA9", "subj=", "\"q r\"", "<u:v>", "=\"", "\"."};
  // Whole terms and tokens, so that well-formed lines are common too.
  const std::vector<std::string> items = {"<u:v>",
                                          "\"q r\"",
                                          "\"a \\\" b\"",
                                          "\"x\"@en",
                                          "SUBJ=\"x y\"",
                                          "REL=r",
                                          "OBJ=\"o p\"@en",
                                          "S=s",
                                          "P=\"p q",
                                          "O=o",
                                          ".",
                                          "\"",
                                          "\"unclosed",
                                          "a\\"};
  const std::vector<std::string> gaps = {" ", "\t", "|", "  ", "\v", " . "};
  std::mt19937 random(20240611);
  for (int feed = 0; feed < 3000; ++feed) {
    std::string text;
    const int lines = static_cast<int>(random() % 6);
    for (int l = 0; l < lines; ++l) {
      const int count = static_cast<int>(random() % 10);
      const bool structured = random() % 2 == 0;
      for (int p = 0; p < count; ++p) {
        if (structured) {
          text += items[random() % items.size()];
          text += gaps[random() % gaps.size()];
        } else {
          text += pieces[random() % pieces.size()];
        }
      }
      if (l + 1 < lines || random() % 2 == 0) {
        text += '\n';
      }
    }
    for (const std::string format : {"tsv", "pipe", "rdf", "token", "Pipe"}) {
      std::vector<Names> records;
      std::vector<std::string> errors;
      std::istringstream in(text);
      std::string raw;
      for (int number = 1; std::getline(in, raw); ++number) {
        const std::string line = plain_trim(raw);
        if (line.empty() || line[0] == '#') {
          continue;
        }
        if (const std::optional<Names> n = plain_read(raw, format)) {
          records.push_back(*n);
        } else {
          errors.push_back("line " + std::to_string(number) + ": cannot parse " + format +
                           " relation");
        }
      }
      const TripleFeedParseResult parsed = parse_triple_feeds(text, format, "src");
      std::vector<Names> got;
      for (const TripleFeedRecord& record : parsed.records) {
        got.push_back(names_of(record));
        EXPECT_EQ(record.source_id, "src");
      }
      ASSERT_EQ(got, records) << format << ": " << shown(text);
      ASSERT_EQ(parsed.errors, errors) << format << ": " << shown(text);
    }
  }
}

// --- Text vectors ----------------------------------------------------------------

TEST(DeterministicTextSignature, MatchesKnownValues) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0x80008},      {"---", 0x80008},      {"\xCE\xB1\xCE\xB2", 0x80008},
      {"Ada", 0x8000020}, {"  ADA!", 0x8000020}, {"ada", 0x8000020},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deterministic_text_signature(c.text), c.expected) << shown(c.text);
  }
  EXPECT_NE(deterministic_text_signature("Ada Lovelace"),
            deterministic_text_signature("Lovelace Ada"));
}

TEST(DeterministicTextVector, MatchesKnownValues) {
  const float h = 0.70710677f;
  struct Case {
    std::string text;
    std::uint32_t dimension;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"Ada", 8, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"  ada!!", 8, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"Paris", 8, {0, 0, -1, 0, 0, 0, 0, 0}},
      {"Ada Lovelace", 8, {0, 0, 0, 0, -h, h, 0, 0}},
      {"Lovelace, ADA", 8, {0, 0, 0, 0, -h, h, 0, 0}},
      {"", 8, std::vector<float>(8, 0.0f)},
      {"?!...", 3, std::vector<float>(3, 0.0f)},
      {"Ada", 0, {}},
      {"", 0, {}},
      {"Ada", 1, {1}},
      // Repeated words add up before the vector is scaled.
      {"ada ada", 8, {0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deterministic_text_vector(c.text, c.dimension), c.expected)
        << shown(c.text) << " dimension " << c.dimension;
  }
}

// A straightforward re-reading of the hash, vector and signature rules, with
// its own normaliser.
std::string plain_normalise(const std::string& name) {
  std::string out;
  bool gap = false;
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (std::isalnum(c) == 0) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      out += ' ';
    }
    gap = false;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::uint64_t plain_hash(const std::string& bytes) {
  std::uint64_t h = 0x14650FB0739D0383ULL;
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    h = (h ^ b) * 0x100000001B3ULL;
  }
  return h;
}

std::vector<float> plain_vector(const std::string& text, std::uint32_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  if (dimension == 0) {
    return v;
  }
  std::istringstream words(plain_normalise(text));
  std::string word;
  while (words >> word) {
    const std::uint64_t h = plain_hash(word);
    v[h % dimension] += h % 2 == 1 ? 1.0f : -1.0f;
  }
  double sum = 0;
  for (const float x : v) {
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  if (sum > 0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) {
      x = x * scale;
    }
  }
  return v;
}

TEST(DeterministicTextVector, AgreesWithAPlainReadingOnRandomNames) {
  // The plain hash reproduces the one hash value known for 'ada', whose
  // nibbles 5 and 0xB give the signature 0x8000020 checked above.
  ASSERT_EQ(plain_hash("ada"), 0xE161F3510DB41B85ULL);
  const std::string bytes = "aAbBzZ09 -_.'\"!\t\xC3\xA9\xFF";
  std::mt19937 random(97);
  for (int i = 0; i < 4000; ++i) {
    std::string name;
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) {
      name += bytes[random() % bytes.size()];
    }
    const std::uint32_t dimension =
        static_cast<std::uint32_t>(i % 10 == 0 ? random() % 3 : 1 + random() % 300);
    const std::vector<float> got = deterministic_text_vector(name, dimension);
    const std::vector<float> want = plain_vector(name, dimension);
    ASSERT_EQ(got.size(), want.size()) << shown(name);
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k]))
          << shown(name) << " dimension " << dimension << " index " << k;
    }
    const std::uint64_t h = plain_hash(plain_normalise(name));
    const std::uint64_t signature = deterministic_text_signature(name);
    ASSERT_EQ(signature,
              (std::uint64_t{1} << (h % 16)) | (std::uint64_t{1} << (16 + (h >> 8) % 16)))
        << shown(name);
    ASSERT_EQ(std::popcount(signature & 0xFFFF), 1) << shown(name);
    ASSERT_EQ(std::popcount(signature >> 16), 1) << shown(name);
  }
}

// --- Ingestion -------------------------------------------------------------------

constexpr std::uint32_t kDimension = 8;

TripleFeedRecord record(std::string subject, std::string relation, std::string object,
                        std::string subject_type = "", std::string object_type = "") {
  TripleFeedRecord r;
  r.subject = std::move(subject);
  r.relation = std::move(relation);
  r.object = std::move(object);
  r.subject_type = std::move(subject_type);
  r.object_type = std::move(object_type);
  r.source_id = "feed-1";
  return r;
}

// Puts a node straight into the store under `key`, as another writer would.
NodeId put_keyed_node(TessarinDB& db, const std::string& text, const std::string& key) {
  NodeInput node;
  node.text = text;
  node.embedding.assign(db.dimension(), 0.0f);
  node.metadata["entity_key"] = key;
  NodeId id = 0;
  EXPECT_TRUE(db.put_node(node, &id).is_ok());
  return id;
}

class IngestTest : public ::testing::Test {
 protected:
  Status ingest(const std::vector<TripleFeedRecord>& records) {
    return ingestor.ingest(db, records, catalog, options, &result);
  }
  Edge stored_edge(EdgeId id) const {
    const std::optional<Edge> edge = db.get_edge(id, db.snapshot());
    EXPECT_TRUE(edge.has_value()) << "edge " << id;
    return edge.value_or(Edge{});
  }
  Node stored_node(NodeId id) const {
    const std::optional<Node> node = db.get_node(id, db.snapshot());
    EXPECT_TRUE(node.has_value()) << "node " << id;
    return node.value_or(Node{});
  }

  TessarinDB db{kDimension};
  PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  GenericIngestOptions options{.dimension = kDimension};
  TripleFeedIngestor ingestor;
  GenericIngestResult result;
};

TEST_F(IngestTest, RejectsANullResult) {
  const Status status =
      ingestor.ingest(db, {record("a", "supports", "b")}, catalog, options, nullptr);
  EXPECT_EQ(status, Status::invalid_argument("generic ingest result cannot be null"));
  EXPECT_EQ(db.snapshot(), 0U);
}

TEST_F(IngestTest, RejectsAWidthOtherThanTheStores) {
  TessarinDB wide(64);
  for (const std::uint32_t dimension : {0U, 32U, 65U}) {
    result = previous_result();
    options.dimension = dimension;
    const Status status =
        ingestor.ingest(wide, {record("a", "supports", "b")}, catalog, options, &result);
    EXPECT_EQ(status,
              Status::invalid_argument("generic ingest dimension must match the open database"))
        << dimension;
    EXPECT_EQ(wide.snapshot(), 0U) << dimension;
    expect_previous_result(result);
  }
}

TEST_F(IngestTest, EmptyRecordListClearsTheResult) {
  result = previous_result();
  ASSERT_TRUE(ingest({}).is_ok());
  EXPECT_TRUE(result.entity_ids.empty());
  EXPECT_TRUE(result.created_node_ids.empty());
  EXPECT_TRUE(result.edge_ids.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(IngestTest, MergesWritingsOfOneNameIntoOneNode) {
  result = previous_result();
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Charles Babbage", "person"),
                      record("ada lovelace", "supports", "Charles  Babbage", "scientist")})
                  .is_ok());
  EXPECT_EQ(result.entity_ids,
            (std::map<std::string, NodeId>{{"ada lovelace", 1}, {"charles babbage", 2}}));
  EXPECT_EQ(result.created_node_ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(result.edge_ids, (std::vector<EdgeId>{1, 2}));
  EXPECT_TRUE(result.warnings.empty());
  for (const EdgeId id : result.edge_ids) {
    const Edge edge = stored_edge(id);
    EXPECT_EQ(edge.source, 1U);
    EXPECT_EQ(edge.target, 2U);
  }

  // The node keeps the name and type it was created with.
  const Node ada = stored_node(1);
  EXPECT_EQ(ada.text, "Ada Lovelace");
  EXPECT_EQ(ada.metadata, (Metadata{{"entity_key", "ada lovelace"},
                                    {"entity_type", "person"},
                                    {"source", "triple-feed-ingestor"}}));
  EXPECT_EQ(ada.embedding, deterministic_text_vector("Ada Lovelace", kDimension));
  EXPECT_EQ(ada.signature, deterministic_text_signature("Ada Lovelace"));
  EXPECT_FALSE(ada.primary);
  EXPECT_FALSE(ada.secondary);
  EXPECT_FALSE(ada.tertiary);
  EXPECT_EQ(ada.group, 0U);
  EXPECT_FALSE(ada.lattice_position.has_value());
  // The type is written even when the record has none.
  EXPECT_EQ(stored_node(2).metadata.at("entity_type"), "");
}

TEST_F(IngestTest, ReusesTheOneStoredNodeOfAName) {
  const NodeId stored = put_keyed_node(db, "ADA LOVELACE", "ada lovelace");
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Ada-Lovelace")}).is_ok());
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"ada lovelace", stored}}));
  EXPECT_TRUE(result.created_node_ids.empty());
  ASSERT_EQ(result.edge_ids.size(), 1U);
  const Edge edge = stored_edge(result.edge_ids[0]);
  EXPECT_EQ(edge.source, stored);
  EXPECT_EQ(edge.target, stored);
}

TEST_F(IngestTest, SkipsARecordWithAnAmbiguousName) {
  put_keyed_node(db, "Ada Lovelace", "ada lovelace");
  put_keyed_node(db, "Ada  Lovelace", "ada lovelace");
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Charles Babbage"),
                      record("Charles Babbage", "supports", "ADA LOVELACE")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "AMBIGUOUS_ENTITY:Ada Lovelace",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Ada Lovelace->Charles Babbage",
                "AMBIGUOUS_ENTITY:ADA LOVELACE",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Charles Babbage->ADA LOVELACE"}));
  // The other end is still resolved and created.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"charles babbage", 3}}));
  EXPECT_EQ(result.created_node_ids, std::vector<NodeId>{3});
  EXPECT_TRUE(result.edge_ids.empty());
}

TEST_F(IngestTest, NamesWithoutLettersOrDigitsGetNoNode) {
  ASSERT_TRUE(ingest({record("???", "supports", "Ada"),
                      record("\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "supports",
                             "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"),
                      record("Ada", "supports", "--")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "UNNAMED_ENTITY:???",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:???"
                "->Ada",
                "UNNAMED_ENTITY:\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
                "UNNAMED_ENTITY:\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1->"
                "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                "UNNAMED_ENTITY:--", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Ada->--"}));
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"ada", 1}}));
  EXPECT_EQ(result.created_node_ids, std::vector<NodeId>{1});
  EXPECT_TRUE(result.edge_ids.empty());
  EXPECT_TRUE(db.metadata_search("entity_key", "", ~std::uint64_t{0}).empty());
}

TEST_F(IngestTest, SettlesTheRelationAndItsClass) {
  struct Case {
    std::string written;
    std::string stored;
    RelationClass relation_class;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"Caused", "caused", RelationClass::causal, {}},
      {"resulted in", "caused", RelationClass::causal, {}},
      {"CONFLICTS-WITH", "contradicts", RelationClass::contradiction, {}},
      {"replaces", "supersedes", RelationClass::supersession, {}},
      {"Current Depot", "located_in", RelationClass::association, {}},
      {"supported_by", "supports", RelationClass::association, {}},
      {"frobs", "frobs", RelationClass::association, {"UNKNOWN_RELATION_PRESERVED:frobs"}},
      {" Frobs  Deeply!",
       "frobs_deeply",
       RelationClass::association,
       {"UNKNOWN_RELATION_PRESERVED:frobs_deeply"}},
      {"", "", RelationClass::association, {"UNKNOWN_RELATION_PRESERVED:"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ingest({record("Ada", c.written, "Charles")}).is_ok()) << c.written;
    EXPECT_EQ(result.warnings, c.warnings) << c.written;
    ASSERT_EQ(result.edge_ids.size(), 1U) << c.written;
    const Edge edge = stored_edge(result.edge_ids[0]);
    EXPECT_EQ(edge.relation_class, c.relation_class) << c.written;
    EXPECT_EQ(edge.metadata.at("relation_id"), c.stored) << c.written;
  }
}

TEST_F(IngestTest, RelationClassFollowsTheNameEvenOutsideTheCatalog) {
  catalog = PredicateCatalog{};
  ASSERT_TRUE(ingest({record("a", "Caused", "b"), record("a", "contradicts", "b"),
                      record("a", "SUPERSEDES", "b")})
                  .is_ok());
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"UNKNOWN_RELATION_PRESERVED:caused",
                                                       "UNKNOWN_RELATION_PRESERVED:contradicts",
                                                       "UNKNOWN_RELATION_PRESERVED:supersedes"}));
  ASSERT_EQ(result.edge_ids.size(), 3U);
  EXPECT_EQ(stored_edge(result.edge_ids[0]).relation_class, RelationClass::causal);
  EXPECT_EQ(stored_edge(result.edge_ids[1]).relation_class, RelationClass::contradiction);
  EXPECT_EQ(stored_edge(result.edge_ids[2]).relation_class, RelationClass::supersession);
}

TEST_F(IngestTest, TypeCheckFailuresAreWarningsUnlessStrict) {
  ASSERT_TRUE(ingest({record("Metropolis", "Directed by", "Fritz Lang", "work", "person"),
                      record("Fritz Lang", "directed_by", "Metropolis", "person", "work"),
                      record("Metropolis", "director", "Thea", "", "")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"}));
  EXPECT_EQ(result.edge_ids.size(), 3U);
  EXPECT_EQ(stored_edge(result.edge_ids[1]).metadata.at("relation_id"), "directed_by");
}

TEST_F(IngestTest, StrictModeStopsAndLeavesTheResultUntouched) {
  struct Case {
    TripleFeedRecord bad;
    std::string message;
  };
  const Case cases[] = {
      {record("x", " Frobs It", "y"), "unknown relation:  Frobs It"},
      {record("x", "Was Directed By", "y", "person"),
       "relation type validation failed: directed_by"},
  };
  options.strict = true;
  for (const Case& c : cases) {
    TessarinDB fresh(kDimension);
    result = previous_result();
    const Status status = ingestor.ingest(
        fresh, {record("Ada", "supports", "Charles"), c.bad, record("p", "supports", "q")}, catalog,
        options, &result);
    EXPECT_EQ(status, Status::invalid_argument(c.message)) << c.message;
    expect_previous_result(result);
    // The first record's writes stay; the failing record writes nothing.
    EXPECT_EQ(fresh.snapshot(), 3U) << c.message;
    EXPECT_TRUE(fresh.get_edge(1, fresh.snapshot()).has_value()) << c.message;
  }
  // Strict mode does not touch ambiguity or unnamed entities.
  ASSERT_TRUE(ingest({record("???", "supports", "b")}).is_ok());
  EXPECT_EQ(result.warnings.size(), 2U);
}

TEST_F(IngestTest, WarningsOfARecordComeInOrder) {
  put_keyed_node(db, "w1", "metropolis");
  put_keyed_node(db, "w2", "metropolis");
  ASSERT_TRUE(ingest({record("Metropolis", "directed_by", "!!", "person", "work"),
                      record("??", "frobs", "METROPOLIS")})
                  .is_ok());
  EXPECT_EQ(
      result.warnings,
      (std::vector<std::string>{
          "DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH", "AMBIGUOUS_ENTITY:Metropolis",
          "UNNAMED_ENTITY:!!", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Metropolis->!!",
          "UNKNOWN_RELATION_PRESERVED:frobs", "UNNAMED_ENTITY:??", "AMBIGUOUS_ENTITY:METROPOLIS",
          "RELATION_SKIPPED_AMBIGUOUS_ENTITY:?"
          "?->METROPOLIS"}));
}

TEST_F(IngestTest, WritesTheEdgeFieldsAndMetadata) {
  TripleFeedRecord plain = record("a", "supports", "b");
  plain.source_id = "";
  TripleFeedRecord dated = record("a", "supports", "b");
  dated.valid_from = "2020-01-01T00:00:00Z";
  dated.valid_until = "not a time";
  TripleFeedRecord half = record("a", "supports", "b");
  half.valid_until = "2030-01-01T00:00:00+02:00";
  ASSERT_TRUE(ingest({plain, dated, half}).is_ok());
  ASSERT_EQ(result.edge_ids.size(), 3U);

  const Edge first = stored_edge(result.edge_ids[0]);
  EXPECT_EQ(first.metadata,
            (Metadata{{"relation_id", "supports"}, {"source_id", "generic-input"}}));
  EXPECT_EQ(first.kind, EdgeKind::observed);
  EXPECT_EQ(first.confidence, 0.85);
  EXPECT_EQ(first.weight, 1.0);
  EXPECT_EQ(first.link_kind, 0U);
  EXPECT_EQ(first.link_class, 0U);
  EXPECT_FALSE(first.layout_link);
  EXPECT_EQ(stored_edge(result.edge_ids[1]).metadata,
            (Metadata{{"relation_id", "supports"},
                      {"source_id", "feed-1"},
                      {"valid_from", "2020-01-01T00:00:00Z"},
                      {"valid_until", "not a time"}}));
  EXPECT_EQ(stored_edge(result.edge_ids[2]).metadata,
            (Metadata{{"relation_id", "supports"},
                      {"source_id", "feed-1"},
                      {"valid_until", "2030-01-01T00:00:00+02:00"}}));
}

TEST_F(IngestTest, ClampsConfidenceAndStoresNaNAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[][2] = {{-0.5, 0.0},
                             {1.7, 1.0},
                             {0.85, 0.85},
                             {0.0, 0.0},
                             {1.0, 1.0},
                             {inf, 1.0},
                             {-inf, 0.0},
                             {std::numeric_limits<double>::quiet_NaN(), 0.0},
                             {-std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& c : cases) {
    TripleFeedRecord r = record("a", "supports", "b");
    r.confidence = c[0];
    ASSERT_TRUE(ingest({r}).is_ok()) << c[0];
    ASSERT_EQ(result.edge_ids.size(), 1U) << c[0];
    EXPECT_EQ(stored_edge(result.edge_ids[0]).confidence, c[1]) << c[0];
  }
}

TEST_F(IngestTest, MarksListedEntitiesAfterNormalising) {
  options.primary_entities = {"ADA lovelace!", "nobody"};
  options.secondary_entities = {"charles-babbage", "Ada Lovelace"};
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Charles Babbage"),
                      record("Mary", "supports", "Ada Lovelace")})
                  .is_ok());
  const Node ada = stored_node(result.entity_ids.at("ada lovelace"));
  EXPECT_TRUE(ada.primary);
  EXPECT_TRUE(ada.secondary);
  const Node charles = stored_node(result.entity_ids.at("charles babbage"));
  EXPECT_FALSE(charles.primary);
  EXPECT_TRUE(charles.secondary);
  const Node mary = stored_node(result.entity_ids.at("mary"));
  EXPECT_FALSE(mary.primary);
  EXPECT_FALSE(mary.secondary);
}

// --- An independent model of the ingestor, checked on random feeds ---------------

struct ModelEdge {
  NodeId source = 0;
  NodeId target = 0;
  RelationClass relation_class = RelationClass::causal;
  double confidence = 0;
  Metadata metadata;
};

struct ModelRun {
  Status status;
  GenericIngestResult result;
  std::vector<ModelEdge> edges;
  std::map<NodeId, std::pair<std::string, std::string>> new_nodes;  // id -> name, type
};

// Follows the rules record by record, tracking the store's id counter and
// the keys it holds.
ModelRun model_ingest(const std::vector<TripleFeedRecord>& records, const PredicateCatalog& catalog,
                      bool strict, std::map<std::string, std::vector<NodeId>> keys,
                      NodeId next_node) {
  ModelRun run;
  GenericIngestResult& r = run.result;
  auto resolve = [&](const std::string& name, const std::string& type) -> NodeId {
    const std::string key = plain_normalise(name);
    if (key.empty()) {
      r.warnings.push_back("UNNAMED_ENTITY:" + name);
      return 0;
    }
    if (r.entity_ids.count(key) != 0) {
      return r.entity_ids[key];
    }
    std::vector<NodeId>& held = keys[key];
    if (held.size() > 1) {
      r.warnings.push_back("AMBIGUOUS_ENTITY:" + name);
      return 0;
    }
    if (held.empty()) {
      held.push_back(next_node++);
      r.created_node_ids.push_back(held[0]);
      run.new_nodes[held[0]] = {name, type};
    }
    r.entity_ids[key] = held[0];
    return held[0];
  };
  EdgeId next_edge = 1;
  for (const TripleFeedRecord& rec : records) {
    std::string relation;
    const std::optional<std::string> canonical = catalog.canonicalise(rec.relation);
    if (canonical) {
      relation = *canonical;
      const RelationValidation v = catalog.validate(relation, rec.subject_type, rec.object_type);
      for (const std::string& e : v.errors) {
        r.warnings.push_back(e);
      }
      if (!v.valid && strict) {
        run.status = Status::invalid_argument("relation type validation failed: " + relation);
        return run;
      }
    } else {
      relation = normalise_relation_name(rec.relation);
      if (strict) {
        run.status = Status::invalid_argument("unknown relation: " + rec.relation);
        return run;
      }
      r.warnings.push_back("UNKNOWN_RELATION_PRESERVED:" + relation);
    }
    const NodeId s = resolve(rec.subject, rec.subject_type);
    const NodeId o = resolve(rec.object, rec.object_type);
    if (s == 0 || o == 0) {
      r.warnings.push_back("RELATION_SKIPPED_AMBIGUOUS_ENTITY:" + rec.subject + "->" + rec.object);
      continue;
    }
    ModelEdge e{s, o, RelationClass::association, rec.confidence, {}};
    if (relation == "caused") {
      e.relation_class = RelationClass::causal;
    } else if (relation == "contradicts") {
      e.relation_class = RelationClass::contradiction;
    } else if (relation == "supersedes") {
      e.relation_class = RelationClass::supersession;
    }
    if (!(e.confidence >= 0)) {  // NaN or negative
      e.confidence = 0;
    } else if (e.confidence > 1) {
      e.confidence = 1;
    }
    e.metadata["relation_id"] = relation;
    e.metadata["source_id"] = rec.source_id.empty() ? "generic-input" : rec.source_id;
    if (!rec.valid_from.empty()) {
      e.metadata["valid_from"] = rec.valid_from;
    }
    if (!rec.valid_until.empty()) {
      e.metadata["valid_until"] = rec.valid_until;
    }
    run.edges.push_back(e);
    r.edge_ids.push_back(next_edge++);
  }
  return run;
}

TEST(TripleFeedIngestor, AgreesWithAModelOnRandomFeeds) {
  const std::vector<std::string> names = {"N0",
                                          "n0!",
                                          "N1",
                                          " n1 ",
                                          "N2",
                                          "n-2",
                                          "N3 x",
                                          "n3  X",
                                          "???",
                                          "",
                                          "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",
                                          "Caf\xC3\xA9",
                                          "caf"};
  const std::vector<std::string> relations = {
      "Caused", "causes", "supports",        "directed_by", "Director", "spouse",   "frobs",
      "",       "--",     "Was directed by", "contradicts", "replaces", "Mother Of"};
  const std::vector<std::string> types = {"", "person", "work", "Person"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> confidences = {0.5, -1.0, 2.0, nan, inf, -inf, 0.85, 1.0};
  const std::vector<std::string> times = {"", "2020-01-01T00:00:00Z", "garbage"};
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const TripleFeedIngestor ingestor;
  std::mt19937 random(4242);
  auto pick = [&random](const auto& list) { return list[random() % list.size()]; };

  for (int trial = 0; trial < 300; ++trial) {
    TessarinDB db(kDimension);
    // One stored node for "n0", two for "n1": a plain match and an ambiguity.
    std::map<std::string, std::vector<NodeId>> keys;
    for (const std::string key : {"n0", "n1", "n1"}) {
      keys[key].push_back(put_keyed_node(db, key, key));
    }
    std::vector<TripleFeedRecord> records(random() % 12);
    for (TripleFeedRecord& r : records) {
      r.subject = pick(names);
      r.relation = pick(relations);
      r.object = pick(names);
      r.subject_type = pick(types);
      r.object_type = pick(types);
      r.source_id = random() % 2 == 0 ? "" : "feed";
      r.confidence = pick(confidences);
      r.valid_from = pick(times);
      r.valid_until = pick(times);
    }
    const bool strict = trial % 3 == 0;
    const ModelRun want = model_ingest(records, catalog, strict, keys, 4);

    GenericIngestResult got = previous_result();
    const GenericIngestOptions options{.dimension = kDimension, .strict = strict};
    const Status status = ingestor.ingest(db, records, catalog, options, &got);
    ASSERT_EQ(status, want.status) << "trial " << trial;
    if (!status.is_ok()) {
      expect_previous_result(got);
      continue;
    }
    ASSERT_EQ(got.entity_ids, want.result.entity_ids) << "trial " << trial;
    ASSERT_EQ(got.created_node_ids, want.result.created_node_ids) << "trial " << trial;
    ASSERT_EQ(got.edge_ids, want.result.edge_ids) << "trial " << trial;
    ASSERT_EQ(got.warnings, want.result.warnings) << "trial " << trial;
    for (std::size_t i = 0; i < want.edges.size(); ++i) {
      const std::optional<Edge> edge = db.get_edge(got.edge_ids[i], db.snapshot());
      ASSERT_TRUE(edge.has_value());
      EXPECT_EQ(edge->source, want.edges[i].source);
      EXPECT_EQ(edge->target, want.edges[i].target);
      EXPECT_EQ(edge->kind, EdgeKind::observed);
      EXPECT_EQ(edge->relation_class, want.edges[i].relation_class);
      EXPECT_EQ(edge->confidence, want.edges[i].confidence);
      EXPECT_EQ(edge->metadata, want.edges[i].metadata);
    }
    for (const auto& [id, name_and_type] : want.new_nodes) {
      const std::optional<Node> node = db.get_node(id, db.snapshot());
      ASSERT_TRUE(node.has_value());
      EXPECT_EQ(node->text, name_and_type.first);
      EXPECT_EQ(node->metadata, (Metadata{{"entity_key", plain_normalise(name_and_type.first)},
                                          {"entity_type", name_and_type.second},
                                          {"source", "triple-feed-ingestor"}}));
      EXPECT_EQ(node->embedding, plain_vector(name_and_type.first, kDimension));
      const std::uint64_t h = plain_hash(plain_normalise(name_and_type.first));
      EXPECT_EQ(node->signature,
                (std::uint64_t{1} << (h % 16)) | (std::uint64_t{1} << (16 + (h >> 8) % 16)));
    }
  }
}

}  // namespace
}  // namespace tessarin
