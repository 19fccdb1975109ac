/*
 * Tests the triple-feed reader and ingestor. parse_triple_feeds turns tsv, pipe, rdf and token
 * text into TripleFeedRecord values and numbered error messages, TripleFeedReader hands the same
 * results over in batches, and TripleFeedIngestor writes records into a TessarinDB as keyed nodes
 * and edges with warnings. Fixed tables pin exact outputs for chosen lines and records. Randomised
 * tests compare the real code with independent readings kept here: plain_read for lines,
 * plain_normalise, plain_hash and plain_vector for vectors and signatures, FeedWriter as a writer
 * whose lines must read back unchanged, and model_ingest for ingestion. All random tests use fixed
 * seeds, so each run sees the same inputs.
 */
#include "tessarin/triple_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"
#include "triple_feed_fixtures.h"

namespace tessarin {

// Shows a whole record in failure messages; found by argument-dependent
// lookup only outside the unnamed namespace.
std::ostream& operator<<(std::ostream& out, const TripleFeedRecord& r) {
  // Every field is bracketed, so an empty value or a trailing space shows up when two records
  // differ in a failing assertion.
  out << '[' << r.subject << "][" << r.relation << "][" << r.object << "][" << r.subject_type
      << "][" << r.object_type << "]"
      << " source[" << r.source_id << "] confidence " << r.confidence << " from[" << r.valid_from
      << "] until[" << r.valid_until << "] metadata{";
  for (const auto& [key, value] : r.metadata) {
    out << '[' << key << "]=[" << value << ']';
  }
  return out << '}';
}

namespace {

// The five name fields of a record, comparable in one assertion.
struct Names {
  std::string subject;
  std::string relation;
  std::string object;
  std::string subject_type;
  std::string object_type;

  // Defaulted equality compares the five strings in declaration order, which lets one EXPECT_EQ
  // check all the names of a parsed line.
  friend bool operator==(const Names&, const Names&) = default;
  // Needed so googletest can print both sides when the comparison fails.
  friend std::ostream& operator<<(std::ostream& out, const Names& n) {
    return out << '[' << n.subject << "][" << n.relation << "][" << n.object << "]["
               << n.subject_type << "][" << n.object_type << ']';
  }
};

// Keeps only the names, so the parsing tables need not spell out source, confidence, validity
// window or metadata for each case.
Names names_of(const TripleFeedRecord& r) {
  return {r.subject, r.relation, r.object, r.subject_type, r.object_type};
}

// Makes control bytes visible in failure messages.
std::string shown(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    // Widened to unsigned so bytes from 0x80 up compare as 128 to 255 rather than as negative
    // chars in the range tests below.
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      // Other control bytes, DEL and every byte of 0x80 or more print as a backslash, 'x' and two
      // upper-case hex digits, high nibble first: the byte 0xC3 prints as \xC3.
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
  // Each line must give one record and no error. The rows pin edge rules: tsv keeps the first five
  // fields and ignores the rest; spaces, tabs, CR and quotes at a field's ends are trimmed, but a
  // vertical tab or form feed is not; a trailing delimiter adds no field; rdf drops one final '.',
  // reads only the first three terms and strips angle brackets only when both are present; token
  // takes the last of repeated keys, splits a key at its first '=' and ignores bare words and
  // unknown keys.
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
      {"rdf", "<a> <p> \"Ada Lovelace\"@en .", {"a", "p", "Ada Lovelace", "", ""}},
      {"rdf", "<a> <p> \"say \\\"hi\\\" now\" .", {"a", "p", "say \"hi\" now", "", ""}},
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
  // EXPECT is used for the error list and the names, so later cases still run after one fails.
  for (const Case& c : cases) {
    const TripleFeedParseResult parsed = parse_triple_feeds(c.line, c.format, "feed-1");
    EXPECT_TRUE(parsed.errors.empty()) << c.format << ": " << shown(c.line);
    // ASSERT returns from the test before records[0] is indexed on an empty vector.
    ASSERT_EQ(parsed.records.size(), 1U) << c.format << ": " << shown(c.line);
    EXPECT_EQ(names_of(parsed.records[0]), c.expected) << c.format << ": " << shown(c.line);
  }
}

TEST(ParseTripleFeeds, RejectsUnreadableLinesWithNumberedMessages) {
  struct Case {
    std::string format;
    std::string line;
  };
  // Each line lacks a readable relation in its format: 'a\tb\t' loses its trailing tab to the line
  // trim and keeps two fields; 'a b .' loses the dot and keeps two terms; in '"a b c" .' the
  // literal is one term, leaving one; token needs all three keys in upper case with a value that
  // is non-empty after trimming, so 'SUBJ=" "' fails. Format names are case-sensitive, and 'TSV',
  // 'csv' and the empty name are not formats, so every non-blank line fails under them.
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
  // Each text is blank once trimmed or holds only comments, including a lone pair of quotes that
  // the trim set removes whole; 'csv' is in the list to show that skipped lines never reach the
  // format check.
  for (const std::string text : {"", "\n", "\n\n# only comments\n  # and more\r\n", "\"\""}) {
    for (const std::string format : {"tsv", "pipe", "rdf", "token", "csv"}) {
      const TripleFeedParseResult parsed = parse_triple_feeds(text, format, "s");
      EXPECT_TRUE(parsed.records.empty()) << format << ": " << shown(text);
      EXPECT_TRUE(parsed.errors.empty()) << format << ": " << shown(text);
    }
  }
}

TEST(ParseTripleFeeds, RecordsCarryTheSourceAndDefaults) {
  // The source string is given padded and quoted, to see whether anything trims it.
  const TripleFeedParseResult parsed =
      parse_triple_feeds("a|b|c\nd|e|f|g|h\n", "pipe", "  feed \"A\" ");
  ASSERT_EQ(parsed.records.size(), 2U);
  for (const TripleFeedRecord& record : parsed.records) {
    EXPECT_EQ(record.source_id, "  feed \"A\" ");  // copied, not trimmed
    // 0.85 is the confidence a record gets when nothing sets it, and the validity window starts
    // empty.
    EXPECT_EQ(record.confidence, 0.85);
    EXPECT_EQ(record.valid_from, "");
    EXPECT_EQ(record.valid_until, "");
  }
  // Fields 4 and 5 of a delimited line become subject_type and object_type.
  EXPECT_EQ(names_of(parsed.records[1]), (Names{"d", "e", "f", "g", "h"}));
}

TEST(ParseTripleFeeds, ReadsRdfLiteralsAsNTriplesWritesThem) {
  struct Case {
    std::string object;    // the third term as written
    std::string expected;  // the object read
  };
  // Each object follows the IRIs <urn:s> <urn:p>. A quoted term is a literal only when what
  // follows its closing quote up to the next whitespace is empty, a language tag (letters, then
  // '-' and letters or digits) or '^^' and an IRI; then escapes are decoded and raw whitespace at
  // its ends is dropped. Anything else reads as a bare term: outer quotes and whitespace trimmed,
  // escapes untouched, so '"x"@' gives 'x"@'.
  const Case cases[] = {
      {"\"New York\"@en", "New York"},
      {"\"12\"^^<http://www.w3.org/2001/XMLSchema#int>", "12"},
      {"\"Zurich\"@de-CH-1996", "Zurich"},
      {"\"x\"^^<>", "x"},
      {"\"  padded  \"@en", "padded"},
      {"\"<b>\"", "<b>"},
      {"\"\"@en", ""},
      // Escapes, each decoded to UTF-8.
      {"\"a\\tb\\nc\\rd\\be\\ff\"", "a\tb\nc\rd\be\ff"},
      {"\"\\\"q\\\" \\'s\\' \\\\\"", "\"q\" 's' \\"},
      {"\"\\u00E9t\\u00e9\"@fr", "\xC3\xA9t\xC3\xA9"},
      {"\"\\u0041\\u07FF\\u0800\\uFFFF\"", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\"\\U0001F600\\U0010FFFF\\U00000041\"",
       "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"
       "A"},
      // An escaped space is content; raw spaces at the ends are not.
      {"\" \\u0020x\\t \"", " x\t"},
      // What names no scalar value, and any other backslash, stays as written.
      {"\"\\uD800 \\U00110000 \\u12 \\q \\x41\"", "\\uD800 \\U00110000 \\u12 \\q \\x41"},
      {"\"\\u12G4\"", "\\u12G4"},
      {"\"end\\\\\"", "end\\"},
      // Anything else after the closing quote keeps the bare-term reading:
      // the ends trimmed, nothing decoded.
      {"\"x\"@", "x\"@"},
      {"\"x\"@en-", "x\"@en-"},
      {"\"x\"@e1", "x\"@e1"},
      {"\"x\"@-en", "x\"@-en"},
      {"\"x\"^^foo", "x\"^^foo"},
      {"\"x\"^^<a>b>", "x\"^^<a>b>"},
      {"\"a\\tb\"junk", "a\\tb\"junk"},
      {"\"\\u0041\"x", "\\u0041\"x"},
      // IRIs keep their escapes; a bare term is not a literal.
      {"<urn:a\\u0041>", "urn:a\\u0041"},
      {"a\\tb", "a\\tb"},
  };
  for (const Case& c : cases) {
    // The same object must read alike with ' .', '.' or no ending, since one final '.' is removed
    // before the terms are split.
    for (const std::string end : {" .", ".", ""}) {
      const std::string line = "<urn:s> <urn:p> " + c.object + end;
      const TripleFeedParseResult parsed = parse_triple_feeds(line, "rdf", "nt");
      ASSERT_EQ(parsed.records.size(), 1U) << shown(line);
      EXPECT_EQ(parsed.records[0].object, c.expected) << shown(line);
    }
  }
  // A literal may stand for any of the three terms; a tagged literal keeps
  // its spaces and may close the line.
  const TripleFeedParseResult parsed = parse_triple_feeds(
      "\"Ada Lovelace\"@en <urn:p> \"Charles \\\"C\\\" Babbage\"^^<urn:t>", "rdf", "nt");
  ASSERT_EQ(parsed.records.size(), 1U);
  EXPECT_EQ(names_of(parsed.records[0]),
            (Names{"Ada Lovelace", "urn:p", "Charles \"C\" Babbage", "", ""}));
}

// --- The annotated reading -------------------------------------------------------

TripleFeedParseResult parse_annotated(const std::string& text, const std::string& format,
                                      std::uint64_t first_line = 1) {
  // Plain records come from source 'feed-1'; the annotated flag is what turns fields past the
  // fifth, or unknown token keys, into annotations, and first_line lets a test start counting
  // elsewhere.
  return parse_triple_feeds(text, format, "feed-1",
                            TripleFeedParseOptions{.annotated = true, .first_line = first_line});
}

// Builds the record a line should parse to, with every field other than the names and source at
// its default, so each case lists only what its annotations change.
TripleFeedRecord parsed_record(std::string subject, std::string relation, std::string object) {
  TripleFeedRecord r;
  r.subject = std::move(subject);
  r.relation = std::move(relation);
  r.object = std::move(object);
  r.source_id = "feed-1";
  return r;
}

TEST(ParseTripleFeedsAnnotated, AnnotationsSetFieldsAndMetadata) {
  // The expected record for the first three lines: tsv, pipe and token must all reach it with the
  // annotations in different orders, spacings and quotings.
  TripleFeedRecord full = parsed_record("Ada", "knows", "Charles");
  full.source_id = "letters";
  full.confidence = 0.5;
  full.valid_from = "1833-06-05T00:00:00Z";
  full.valid_until = "not checked here";
  full.metadata = {{"evidence_family_id", "fam-1"}, {"span", "met at a party"}};
  TripleFeedRecord typed = parsed_record("Ada", "knows", "Charles");
  typed.subject_type = "person";
  typed.object_type = "a=b";
  typed.metadata = {{"k", "v=w"}};
  // The parser keeps -2500 as written; clamping to [0, 1] happens only at ingest, as
  // ClampsConfidenceAndStoresNaNAsZero shows.
  TripleFeedRecord clamped_later = parsed_record("a", "b", "c");
  clamped_later.confidence = -2.5e3;
  // Later annotations overwrite earlier ones: confidence 0.3 then 1, and metadata k=1 then k=2.
  TripleFeedRecord overwritten = parsed_record("a", "b", "c");
  overwritten.confidence = 1.0;
  overwritten.metadata = {{"k", "2"}};
  // An annotation with an empty value is kept: source_id becomes empty and span is stored as an
  // empty metadata value.
  TripleFeedRecord emptied = parsed_record("a", "b", "c");
  emptied.source_id = "";
  emptied.metadata = {{"span", ""}};
  // Quoted token values keep their inner spaces, and '.25' is a valid decimal.
  TripleFeedRecord quoted = parsed_record("Ada Lovelace", "knows", "Charles");
  quoted.metadata = {{"span", "met at a party"}};
  quoted.confidence = 0.25;
  // Keys are case-sensitive: 'subj' is no name key and 'Confidence' is not the confidence, so both
  // land in metadata, as does relation_id.
  TripleFeedRecord odd_keys = parsed_record("a", "b", "c");
  odd_keys.metadata = {{"subj", "x"}, {"Confidence", "high"}, {"relation_id", "r"}};

  struct Case {
    std::string format;
    std::string line;
    TripleFeedRecord expected;
  };
  // In the pipe row, spaces around '=' are trimmed, the empty field between annotations is skipped
  // and a quoted key loses its quotes; '+.5' and '5e-1' both read as 0.5.
  const Case cases[] = {
      {"tsv",
       "Ada\tknows\tCharles\t\t\tsource_id=letters\tconfidence=0.5\tvalid_from=1833-06-05T00:00:"
       "00Z\tvalid_until=not checked here\tevidence_family_id=fam-1\tspan=met at a party",
       full},
      {"pipe",
       " Ada | knows | Charles ||| source_id = letters | confidence=+.5 | valid_from=1833-06-05T00:"
       "00:00Z|valid_until=not checked here|| \"span\"=\"met at a party\" "
       "|evidence_family_id=fam-1|",
       full},
      {"token",
       "S=Ada valid_until=\"not checked here\" P=knows O=Charles source_id=letters confidence=5e-1 "
       "valid_from=1833-06-05T00:00:00Z evidence_family_id=fam-1 span=\"met at a party\"",
       full},
      // Fields 4 and 5 are the types even when they hold '='.
      {"pipe", "Ada|knows|Charles|person|a=b|k=v=w", typed},
      {"tsv", "a\tb\tc\t\t\tconfidence=-2.5e3", clamped_later},
      {"token", "S=a P=b O=c confidence=0.3 k=1 confidence=1 k=2", overwritten},
      {"pipe", "a|b|c|||source_id=|span=", emptied},
      {"token", "S=\"Ada Lovelace\" P=knows O=Charles span=\"met at a party\" confidence=.25",
       quoted},
      {"token", "subj=x SUBJ=a Confidence=high P=b relation_id=r O=c", odd_keys},
  };
  for (const Case& c : cases) {
    const TripleFeedParseResult parsed = parse_annotated(c.line, c.format);
    EXPECT_TRUE(parsed.errors.empty()) << c.format << ": " << shown(c.line);
    ASSERT_EQ(parsed.records.size(), 1U) << c.format << ": " << shown(c.line);
    // Comparing whole records also shows that no annotation leaked into another field.
    EXPECT_EQ(parsed.records[0], c.expected) << c.format << ": " << shown(c.line);
  }
}

TEST(ParseTripleFeedsAnnotated, RdfAndUnknownFormatsReadAsWithoutAnnotations) {
  const std::string text =
      "<urn:a> <urn:p> \"x\"@en confidence=high\n"
      "a\tb\tc\t\t\tconfidence=high\n"
      "S=a P=b O=c confidence=high\n";
  // rdf has no annotation syntax, and 'csv' and 'Tsv' are not formats, so the annotated flag must
  // change neither the records nor the messages under them.
  for (const std::string format : {"rdf", "csv", "Tsv"}) {
    const TripleFeedParseResult plain = parse_triple_feeds(text, format, "feed-1");
    const TripleFeedParseResult annotated = parse_annotated(text, format);
    EXPECT_EQ(annotated.records, plain.records) << format;
    EXPECT_EQ(annotated.errors, plain.errors) << format;
  }
}

TEST(ParseTripleFeedsAnnotated, RejectsBadAnnotationsWithNumberedMessages) {
  struct Case {
    std::string format;
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"tsv", "a\tb\tc\t\t\tfoo", "line 2: annotation 'foo' has no '='"},
      {"pipe", "a|b|c|||span=x| \"free text\" ", "line 2: annotation 'free text' has no '='"},
      {"token", "S=a P=b O=c foo", "line 2: annotation 'foo' has no '='"},
      {"tsv", "a\tb\tc\t\t\t=x", "line 2: annotation '=x' has an empty key"},
      {"pipe", "a|b|c||| = x", "line 2: annotation '= x' has an empty key"},
      {"token", "S=a =x P=b O=c", "line 2: annotation '=x' has an empty key"},
      {"tsv", "a\tb\tc\t\t\tconfidence=high", "line 2: confidence 'high' is not a number"},
      {"pipe", "a|b|c|||confidence=", "line 2: confidence '' is not a number"},
      {"pipe", "a|b|c|||confidence = 0.5 0.6", "line 2: confidence '0.5 0.6' is not a number"},
      {"pipe", "a|b|c|||confidence=0,5", "line 2: confidence '0,5' is not a number"},
      {"pipe", "a|b|c|||confidence=0x1p-1", "line 2: confidence '0x1p-1' is not a number"},
      {"pipe", "a|b|c|||confidence=++1", "line 2: confidence '++1' is not a number"},
      {"pipe", "a|b|c|||confidence=+-1", "line 2: confidence '+-1' is not a number"},
      {"pipe", "a|b|c|||confidence=\v1", "line 2: confidence '\v1' is not a number"},
      {"token", "S=a P=b O=c confidence=NaN", "line 2: confidence 'NaN' is not a number"},
      {"token", "S=a P=b O=c confidence=-nan(1)", "line 2: confidence '-nan(1)' is not a number"},
      {"token", "S=a P=b O=c confidence=inf", "line 2: confidence 'inf' is not a finite number"},
      {"tsv", "a\tb\tc\t\t\tconfidence=-Infinity",
       "line 2: confidence '-Infinity' is not a finite number"},
      {"tsv", "a\tb\tc\t\t\tconfidence=1e999", "line 2: confidence '1e999' is out of range"},
      {"tsv", "a\tb\tc\t\t\tconfidence=1e-400", "line 2: confidence '1e-400' is out of range"},
      // The first bad annotation is the one reported.
      {"token", "S=a P=b O=c confidence=x =y z", "line 2: confidence 'x' is not a number"},
      {"pipe", "a|b|c|||=y|confidence=x", "line 2: annotation '=y' has an empty key"},
      // A line whose names cannot be read says so first.
      {"token", "S=a P=b foo", "line 2: cannot parse token relation"},
      {"token", "Ada knows Charles", "line 2: cannot parse token relation"},
      {"pipe", "a|b", "line 2: cannot parse pipe relation"},
  };
  for (const Case& c : cases) {
    // A line with a bad annotation gives neither a record nor a second message.
    const TripleFeedParseResult parsed = parse_annotated("# header\n" + c.line, c.format);
    EXPECT_EQ(parsed.errors, std::vector<std::string>{c.message})
        << c.format << ": " << shown(c.line);
    EXPECT_TRUE(parsed.records.empty()) << c.format << ": " << shown(c.line);
  }
}

TEST(ParseTripleFeedsAnnotated, LinesWithoutAnnotationsReadAsPlain) {
  // Each feed mixes good lines, a bad line and lines whose extra fields are not annotations:
  // fields 4 and 5 of a pipe line are types even when they hold '=', and trailing empty tsv fields
  // vanish in the line trim.
  const std::map<std::string, std::string> feeds = {
      {"tsv",
       "# films\nMetropolis\tdirected_by\tFritz Lang\twork\tperson\n\"Nosferatu\"\tdirected_by\t"
       "\"F. W. Murnau\"\r\nbad line\nM\tdirected_by\tFritz Lang\twork\tperson\t\t \t\n"},
      {"pipe",
       "Metropolis | directed_by | Fritz Lang | work | person |\n|b|c\na|=|c|k=v|x=y\na|b\n"},
      {"token",
       "SUBJ=Metropolis REL=directed_by OBJ=\"Fritz Lang\"\n\"S=a P=b O=\"c d\"\nS=a P=b\n"},
  };
  for (const auto& [format, text] : feeds) {
    const TripleFeedParseResult plain = parse_triple_feeds(text, format, "feed-1");
    const TripleFeedParseResult annotated = parse_annotated(text, format);
    EXPECT_EQ(annotated.records, plain.records) << format;
    EXPECT_EQ(annotated.errors, plain.errors) << format;
    // Makes sure each feed yields both records and errors, so the equalities above compare
    // something.
    EXPECT_FALSE(plain.records.empty()) << format;
    EXPECT_FALSE(plain.errors.empty()) << format;
  }
  // Annotations on one line leave the records of the others as they were.
  const std::string mixed = "a|b|c\nd|e|f|||confidence=0.1\ng|h|i|t\n";
  const TripleFeedParseResult plain = parse_triple_feeds(mixed, "pipe", "feed-1");
  const TripleFeedParseResult annotated = parse_annotated(mixed, "pipe");
  ASSERT_EQ(annotated.records.size(), 3U);
  EXPECT_EQ(annotated.records[0], plain.records[0]);
  EXPECT_EQ(annotated.records[2], plain.records[2]);
  EXPECT_EQ(annotated.records[1].confidence, 0.1);
}

TEST(ParseTripleFeeds, NumbersLinesFromTheFirstLineGiven) {
  // Physical lines: 1 'a|b' fails, 2 and 3 are skipped, 4 is a record read plainly but has an
  // annotation without '=' when annotated, 5 is a record and 6 'bad' fails.
  const std::string text = "a|b\n# note\n\nc|d|e|||conf\nf|g|h\nbad";
  for (const bool annotated : {false, true}) {
    const auto options = [annotated](std::uint64_t first) {
      return TripleFeedParseOptions{.annotated = annotated, .first_line = first};
    };
    // The fourth line is a record when read plainly.
    const auto errors = [annotated](std::uint64_t first, std::uint64_t fourth,
                                    std::uint64_t sixth) {
      std::vector<std::string> e = {"line " + std::to_string(first) +
                                    ": cannot parse pipe relation"};
      if (annotated) {
        e.push_back("line " + std::to_string(fourth) + ": annotation 'conf' has no '='");
      }
      e.push_back("line " + std::to_string(sixth) + ": cannot parse pipe relation");
      return e;
    };
    EXPECT_EQ(parse_triple_feeds(text, "pipe", "s", options(41)).errors, errors(41, 44, 46))
        << annotated;
    EXPECT_EQ(parse_triple_feeds(text, "pipe", "s", options(0)).errors, errors(0, 3, 5))
        << annotated;
    // The count goes on modulo 2^64.
    EXPECT_EQ(parse_triple_feeds("x\ny\nz", "pipe", "s", options(~std::uint64_t{0} - 1)).errors,
              (std::vector<std::string>{"line 18446744073709551614: cannot parse pipe relation",
                                        "line 18446744073709551615: cannot parse pipe relation",
                                        "line 0: cannot parse pipe relation"}))
        << annotated;

    // A feed read in chunks of whole lines reads as when read at once.
    const TripleFeedParseResult whole = parse_triple_feeds(text, "pipe", "s", options(1));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      if (cut != 0 && text[cut - 1] != '\n') {
        continue;
      }
      const std::uint64_t lines_before = static_cast<std::uint64_t>(
          std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
      TripleFeedParseResult head = parse_triple_feeds(text.substr(0, cut), "pipe", "s", options(1));
      const TripleFeedParseResult tail =
          parse_triple_feeds(text.substr(cut), "pipe", "s", options(1 + lines_before));
      head.records.insert(head.records.end(), tail.records.begin(), tail.records.end());
      head.errors.insert(head.errors.end(), tail.errors.begin(), tail.errors.end());
      EXPECT_EQ(head.records, whole.records) << "cut at " << cut;
      EXPECT_EQ(head.errors, whole.errors) << "cut at " << cut;
    }
  }
}

// --- A second, plain reading of the formats, written from the header -----------

const char* const kTrimSet = " \t\n\r\"";
// The whitespace that a literal's raw ends lose, and that is stripped before an rdf or token line
// is read with its quotes; kTrimSet above adds the double quote and trims fields, values and whole
// lines.
const char* const kLineSpace = " \t\n\r";
// What separates rdf terms and token pairs; it also holds vertical tab and form feed, which
// neither trim set removes.
const char* const kTermSpace = " \t\n\v\f\r";

// Strips bytes of `set` from both ends; an empty string, or one made only of them, gives "". With
// kTrimSet, '  "a b"\r' becomes 'a b' while inner quotes stay.
std::string plain_trim(const std::string& s, const char* set = kTrimSet) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string::npos) {
    return "";
  }
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

bool plain_space(char c) {
  // strchr also finds the terminating NUL of the set, so the extra check keeps a NUL byte in the
  // line from counting as whitespace.
  return std::strchr(kTermSpace, c) != nullptr && c != '\0';
}

// What one line gave: a record, or the text after "line <n>: ".
struct PlainLine {
  // A record means the line parsed; without one, an empty message stands for 'cannot parse
  // <format> relation' and a non-empty one is an annotation error.
  std::optional<TripleFeedRecord> record;
  std::string message;
  bool saw_annotation = false;  // an annotation was read (in an annotated reading)
};

// The confidence rule: a decimal number, or a word for a NaN or an infinity.
std::string plain_confidence(const std::string& value, double* out) {
  // Optional sign, then digits with an optional point and fraction or a point followed by digits,
  // then an optional exponent; hex floats, 'nan' and words fail it.
  static const std::regex kDecimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  static const std::regex kInfinity(R"([+-]?inf(inity)?)", std::regex::icase);
  const std::string quoted = "confidence '" + value + "'";
  // Checked first because an infinity word also fails the decimal pattern and would otherwise be
  // called not a number.
  if (std::regex_match(value, kInfinity)) {
    return quoted + " is not a finite number";
  }
  if (!std::regex_match(value, kDecimal)) {
    return quoted + " is not a number";
  }
  // The pattern has already matched the whole string, so strtod reads all of it and its end
  // pointer is not needed.
  const double parsed = std::strtod(value.c_str(), nullptr);
  // Looks for a non-zero digit before any exponent: '1e-400' has one yet strtod gives 0, so it is
  // out of range, while '0e5' has none and is a real zero.
  const bool nonzero_digits =
      value.substr(0, value.find_first_of("eE")).find_first_of("123456789") != std::string::npos;
  if (std::isinf(parsed) || (parsed == 0.0 && nonzero_digits)) {
    return quoted + " is out of range";
  }
  *out = parsed;
  return "";
}

// Applies one annotation; returns what is wrong with it, or "".
std::string plain_annotate(const std::string& written, const std::string& key,
                           const std::string& value, TripleFeedRecord* r) {
  // Reached only for text that had an '='; trimming can still leave the key empty, as in '= x'.
  if (key.empty()) {
    return "annotation '" + written + "' has an empty key";
  }
  if (key == "confidence") {
    return plain_confidence(value, &r->confidence);
  }
  // The three reserved keys set record fields and any other key lands in metadata; assignment
  // through operator[] makes a repeated key keep its last value.
  std::string* field = key == "source_id"     ? &r->source_id
                       : key == "valid_from"  ? &r->valid_from
                       : key == "valid_until" ? &r->valid_until
                                              : &r->metadata[key];
  *field = value;
  return "";
}

PlainLine plain_delimited(const std::string& line, char delimiter, bool annotated,
                          TripleFeedRecord r) {
  // getline yields no final empty field after a trailing delimiter, so 'a|b|c|' gives three
  // fields, 'a|b|c||' four and 'a|b|' two; each field is then trimmed of spaces, tabs, line ends
  // and quotes.
  std::istringstream in(line);
  std::vector<std::string> fields;
  std::string field;
  while (std::getline(in, field, delimiter)) {
    fields.push_back(plain_trim(field));
  }
  // Fewer than three fields gives an empty PlainLine, which the caller reports as 'cannot parse';
  // empty names within the first three fields are allowed.
  if (fields.size() < 3) {
    return {};
  }
  r.subject = fields[0];
  r.relation = fields[1];
  r.object = fields[2];
  r.subject_type = fields.size() > 3 ? fields[3] : "";
  r.object_type = fields.size() > 4 ? fields[4] : "";
  PlainLine out;
  // Annotations start at the sixth field and are read only in the annotated mode; fields 4 and 5
  // stay types even when they contain '='.
  for (std::size_t i = 5; annotated && i < fields.size(); ++i) {
    const std::string& f = fields[i];
    // An empty field, such as the ones left by '|||', is neither a type nor an annotation.
    if (f.empty()) {
      continue;
    }
    out.saw_annotation = true;
    const std::size_t equals = f.find('=');
    // Key and value are split at the first '=' and each is trimmed, so ' "span"="met at a party" '
    // gives key span and value 'met at a party'.
    out.message = equals == std::string::npos
                      ? "annotation '" + f + "' has no '='"
                      : plain_annotate(f, plain_trim(f.substr(0, equals)),
                                       plain_trim(f.substr(equals + 1)), &r);
    // The first bad annotation ends the line with its message and no record.
    if (!out.message.empty()) {
      return out;
    }
  }
  out.record = r;
  return out;
}

// UTF-8 by the table of byte patterns.
std::string plain_utf8(unsigned long code) {
  // Encodes a code point in one to four bytes: 0x7FF gives 0xDF 0xBF (0xC0 + 31, 0x80 + 63) and
  // 0x800 gives 0xE0 0xA0 0x80. Callers pass only scalar values up to 0x10FFFF.
  std::string out;
  if (code <= 0x7F) {
    out = {static_cast<char>(code)};
  } else if (code <= 0x7FF) {
    out = {static_cast<char>(0xC0 + code / 64), static_cast<char>(0x80 + code % 64)};
  } else if (code <= 0xFFFF) {
    out = {static_cast<char>(0xE0 + code / 4096), static_cast<char>(0x80 + code / 64 % 64),
           static_cast<char>(0x80 + code % 64)};
  } else {
    // Four bytes: 0x10FFFF gives 0xF4 0x8F 0xBF 0xBF, from 0xF0 + 4, then 0x80 plus 271 mod 64 =
    // 15, 17407 mod 64 = 63 and 63.
    out = {static_cast<char>(0xF0 + code / 262144), static_cast<char>(0x80 + code / 4096 % 64),
           static_cast<char>(0x80 + code / 64 % 64), static_cast<char>(0x80 + code % 64)};
  }
  return out;
}

// The text of a literal: the pieces it is made of (a byte, or an escape),
// raw whitespace pieces at either end dropped.
std::string plain_literal(const std::string& inner) {
  // The single-letter escapes that decode to one byte; after a backslash, any other letter that
  // does not start a valid u or U escape is kept as written.
  static const std::map<char, char> kSimple = {{'t', '\t'},  {'b', '\b'}, {'n', '\n'},
                                               {'r', '\r'},  {'f', '\f'}, {'"', '"'},
                                               {'\'', '\''}, {'\\', '\\'}};
  // A piece is flagged when it is a raw space, tab, LF or CR, since only those are dropped at the
  // literal's ends; decoded whitespace is content.
  std::vector<std::pair<std::string, bool>> pieces;  // text, raw whitespace
  for (std::size_t i = 0; i < inner.size();) {
    // A byte that is not a backslash, or a backslash that ends the literal, is an ordinary piece.
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      pieces.emplace_back(inner.substr(i, 1),
                          std::strchr(kLineSpace, inner[i]) != nullptr && inner[i] != '\0');
      ++i;
      continue;
    }
    const char letter = inner[i + 1];
    const std::size_t digits = letter == 'u' ? 4 : letter == 'U' ? 8 : 0;
    const std::string hex = inner.substr(i + 2, digits);
    if (kSimple.count(letter) != 0) {
      pieces.emplace_back(std::string(1, kSimple.at(letter)), false);
      i += 2;
    } else if (digits != 0 && hex.size() == digits &&
               std::all_of(hex.begin(), hex.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
               (std::stoul(hex, nullptr, 16) < 0xD800 ||
                (std::stoul(hex, nullptr, 16) > 0xDFFF &&
                 std::stoul(hex, nullptr, 16) <= 0x10FFFF))) {
      pieces.emplace_back(plain_utf8(std::stoul(hex, nullptr, 16)), false);
      i += 2 + digits;
    } else {
      // Kept as written: the backslash and the byte after it.
      pieces.emplace_back(inner.substr(i, 2), false);
      i += 2;
    }
  }
  std::size_t first = 0;
  std::size_t last = pieces.size();
  while (first < last && pieces[first].second) {
    ++first;
  }
  while (last > first && pieces[last - 1].second) {
    --last;
  }
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    out += pieces[i].first;
  }
  return out;
}

// Reads "rdf" terms; sets `*met_quote` when one of them is a literal.
PlainLine plain_rdf(std::string line, TripleFeedRecord r, bool* met_quote) {
  // A language tag: '@' and letters, then any number of '-' subtags of letters or digits; '@',
  // '@e1', '@en-' and '@-en' fail it.
  static const std::regex kLanguage(R"(@[A-Za-z]+(-[A-Za-z0-9]+)*)");
  // A datatype: '^^' and one IRI with no inner angle brackets, '^^<>' included.
  static const std::regex kDatatype(R"(\^\^<[^<>]*>)");
  // One final '.' goes even when it touches a term: 'a b c.' ends in c and 'a b c..' in 'c.'.
  if (!line.empty() && line.back() == '.') {
    line.pop_back();
  }
  std::vector<std::string> values;
  std::size_t i = 0;
  // Reads three terms and ignores whatever follows them.
  while (values.size() < 3) {
    while (i < line.size() && plain_space(line[i])) {
      ++i;
    }
    // The line ran out before three terms, so no record and no message.
    if (i == line.size()) {
      return {};
    }
    const std::size_t start = i;
    std::size_t close = std::string::npos;
    // A term that starts with a quote looks for the first unescaped closing quote; a backslash
    // skips the byte after it, so an escaped quote does not close.
    if (line[i] == '"') {
      for (std::size_t j = i + 1; j < line.size(); ++j) {
        if (line[j] == '\\') {
          ++j;
        } else if (line[j] == '"') {
          close = j;
          break;
        }
      }
    }
    // met_quote is set even when the suffix check below rejects the literal reading.
    if (close != std::string::npos) {
      *met_quote = true;
      i = close + 1;
    }
    // The term runs on to the next whitespace, so a tag, a datatype or any junk after the quote
    // belongs to it.
    while (i < line.size() && !plain_space(line[i])) {
      ++i;
    }
    const std::string term = line.substr(start, i - start);
    const std::string after =
        close == std::string::npos ? "" : line.substr(close + 1, i - close - 1);
    // Literal reading only for an empty suffix, a tag or a datatype; otherwise the whole term is
    // read bare.
    if (close != std::string::npos && (after.empty() || std::regex_match(after, kLanguage) ||
                                       std::regex_match(after, kDatatype))) {
      values.push_back(plain_literal(line.substr(start + 1, close - start - 1)));
    } else {
      // Bare term: the trim set drops outer whitespace and quotes, then one pair of angle brackets
      // goes only when both ends hold one, so '<>' gives '' and '<a' stays.
      std::string value = plain_trim(term);
      if (value.size() >= 2 && value.front() == '<' && value.back() == '>') {
        value = value.substr(1, value.size() - 2);
      }
      values.push_back(value);
    }
  }
  r.subject = values[0];
  r.relation = values[1];
  r.object = values[2];
  // Types stay empty, since rdf lines carry none.
  return {r, "", false};
}

// Reads "token" tokens; sets `*met_quote` when a value was quoted.
PlainLine plain_token(const std::string& line, bool annotated, TripleFeedRecord r,
                      bool* met_quote) {
  PlainLine out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && plain_space(line[i])) {
      ++i;
    }
    if (i == line.size()) {
      break;
    }
    const std::size_t start = i;
    // The key runs until whitespace or '='; meeting whitespace or the end first makes the word a
    // bare token.
    while (i < line.size() && !plain_space(line[i]) && line[i] != '=') {
      ++i;
    }
    // A bare word is ignored in the plain reading; annotated, it counts as an annotation and its
    // 'has no '='' message is kept only when it is the line's first error.
    if (i == line.size() || line[i] != '=') {
      const std::string bare = line.substr(start, i - start);
      out.saw_annotation = out.saw_annotation || annotated;
      if (annotated && out.message.empty()) {
        out.message = "annotation '" + bare + "' has no '='";
      }
      continue;
    }
    // The key may be empty, as in '=z', which is ignored plainly and is an 'empty key' error when
    // annotated.
    const std::string key = line.substr(start, i - start);
    ++i;  // the '='
    // A quote opens a value only right after '=' and only when a closing quote exists further on;
    // the value then reaches past it. 'SUBJ="Ada Lovelace REL=knows OBJ=o' has no later quote, so
    // SUBJ is '"Ada', trimmed to 'Ada'.
    if (i < line.size() && line[i] == '"' && line.find('"', i + 1) != std::string::npos) {
      *met_quote = true;
      i = line.find('"', i + 1) + 1;
    }
    while (i < line.size() && !plain_space(line[i])) {
      ++i;
    }
    // The value is trimmed with the full set, so outer quotes go and inner ones stay:
    // '"Ada"Lovelace' becomes 'Ada"Lovelace'.
    const std::string value =
        plain_trim(line.substr(start + key.size() + 1, i - start - key.size() - 1));
    // Name keys are upper case only, and a later occurrence overwrites an earlier one.
    if (key == "SUBJ" || key == "S") {
      r.subject = value;
    } else if (key == "REL" || key == "P") {
      r.relation = value;
    } else if (key == "OBJ" || key == "O") {
      r.object = value;
    } else if (annotated) {
      out.saw_annotation = true;
      if (out.message.empty()) {
        out.message = plain_annotate(line.substr(start, i - start), key, value, &r);
      }
    }
  }
  // All three names must be non-empty; when one is missing the result carries no message, so the
  // caller's 'cannot parse' wins over any annotation error already seen.
  if (r.subject.empty() || r.relation.empty() || r.object.empty()) {
    return {std::nullopt, "", out.saw_annotation};
  }
  // With an annotation error the record is withheld and the message returned.
  if (out.message.empty()) {
    out.record = r;
  }
  return out;
}

// One physical line, read as the header says: first with only whitespace
// trimmed (and, for "token", a quote that opens the line), and that reading
// stands when it met a quoted value; otherwise trimmed of quotes too.
PlainLine plain_read(const std::string& raw, const std::string& format, bool annotated) {
  // The source 'src' matches the source the random test passes to parse_triple_feeds.
  TripleFeedRecord base;
  base.source_id = "src";
  const std::string trimmed = plain_trim(raw);
  // Delimited formats split the fully trimmed line; quotes never group delimiters.
  if (format == "tsv" || format == "pipe") {
    return plain_delimited(trimmed, format == "tsv" ? '\t' : '|', annotated, base);
  }
  // Unknown formats, compared case-sensitively, give no record and no message, so every non-blank
  // line fails.
  if (format != "rdf" && format != "token") {
    return {};
  }
  // Both passes below share the same base record and annotation mode.
  const auto read = [&](const std::string& line, bool* met_quote) {
    return format == "rdf" ? plain_rdf(line, base, met_quote)
                           : plain_token(line, annotated, base, met_quote);
  };
  // A quote cannot open a "token" value at the line's start, so there the
  // whole trim set goes.
  std::string spaced = raw;
  // For token, leading spaces, tabs, line ends and quotes all go, since a quote at the line's
  // start cannot follow an '='.
  if (format == "token") {
    const std::size_t first = raw.find_first_not_of(kTrimSet);
    spaced = first == std::string::npos ? "" : raw.substr(first);
  }
  // Only whitespace is trimmed here, so a literal's closing quote at the line's end survives.
  spaced = plain_trim(spaced, kLineSpace);
  bool met_quote = false;
  PlainLine with_quotes = read(spaced, &met_quote);
  // When a closed quote was met, this whitespace-only pass decides the line even if it failed: '"a
  // b c" .' fails and is not retried.
  if (met_quote) {
    return with_quotes;
  }
  // With no quoted value met, the line is read again with quotes trimmed from its ends: for 'a b
  // "' the first pass took an empty third term, while this one finds two terms and fails.
  return read(trimmed, &met_quote);
}

TEST(ParseTripleFeeds, AgreesWithAPlainReadingOnRandomFeeds) {
  // Single bytes and fragments of every format's syntax, so random lines put quotes, escapes,
  // tags, keys and comment marks in odd places.
  const std::vector<std::string> pieces = {
      "a",    "Bc",          " ",   "  ",   "\t",    "\"",         "<",         ">",       "=",
      ".",    "#",           "|",   "\r",   "\v",    "\f",         "\\",        "SUBJ=",   "S=",
      "REL=", "P=",          "O=",  "OBJ=", "x y",   "\xC3\xA9",   "subj=",     "\"q r\"", "<u:v>",
      "=\"",  "\".",         "@en", "^^",   "\\u00", "E9",         "\\U0001F6", "00",      "\\n",
      "k=v",  "confidence=", "0.5", "nan",  "1e999", "source_id=", "span=\""};
  // Whole terms and tokens, so that well-formed lines are common too.
  const std::vector<std::string> items = {"<u:v>",
                                          "\"q r\"",
                                          "\"a \\\" b\"",
                                          "\"x\"@en",
                                          "\"x\"@en-GB",
                                          "\"7\"^^<u:int>",
                                          "\"\\u00e9\\t\\\\\"",
                                          "\"\\uDC00\"",
                                          "SUBJ=\"x y\"",
                                          "REL=r",
                                          "OBJ=\"o p\"@en",
                                          "S=s",
                                          "P=\"p q",
                                          "O=o",
                                          "span=\"a b\"",
                                          "confidence=0.25",
                                          "confidence=inf",
                                          "valid_from=2020",
                                          "=k",
                                          "k",
                                          ".",
                                          "\"",
                                          "\"unclosed",
                                          "a\\"};
  // Separators between whole items, including '|' for pipe lines and ' . ' to put stray dots
  // between rdf terms.
  const std::vector<std::string> gaps = {" ", "\t", "|", "  ", "\v", " . "};
  // A fixed seed makes every run build the same 1500 feeds.
  std::mt19937 random(20240611);
  for (int feed = 0; feed < 1500; ++feed) {
    std::string text;
    // Zero to five lines of up to eleven parts each; about half the lines are built from whole
    // items.
    const int lines = static_cast<int>(random() % 6);
    for (int l = 0; l < lines; ++l) {
      const int count = static_cast<int>(random() % 12);
      const bool structured = random() % 2 == 0;
      for (int p = 0; p < count; ++p) {
        if (structured) {
          text += items[random() % items.size()];
          text += gaps[random() % gaps.size()];
        } else {
          text += pieces[random() % pieces.size()];
        }
      }
      // The last line ends in a newline only half the time, so feeds that stop mid-line are tested
      // too.
      if (l + 1 < lines || random() % 2 == 0) {
        text += '\n';
      }
    }
    // 'Pipe' is not a format name, so under it every non-blank line must fail.
    for (const std::string format : {"tsv", "pipe", "rdf", "token", "Pipe"}) {
      for (const bool annotated : {false, true}) {
        std::vector<TripleFeedRecord> records;
        std::vector<std::string> errors;
        std::istringstream in(text);
        std::string raw;
        // Line numbers start at 1, matching the default first_line of parse_triple_feeds.
        for (int number = 1; std::getline(in, raw); ++number) {
          // Blank and comment lines are judged after the full trim, whatever the format.
          const std::string line = plain_trim(raw);
          if (line.empty() || line[0] == '#') {
            continue;
          }
          const PlainLine read = plain_read(raw, format, annotated);
          if (read.record) {
            records.push_back(*read.record);
          } else {
            errors.push_back(
                "line " + std::to_string(number) + ": " +
                (read.message.empty() ? "cannot parse " + format + " relation" : read.message));
          }
          // Where the line carries no annotation, both readings agree.
          if (annotated && !read.saw_annotation) {
            const auto options = TripleFeedParseOptions{.first_line = 7};
            const TripleFeedParseResult alone = parse_triple_feeds(raw, format, "src", options);
            const TripleFeedParseResult alone_annotated = parse_triple_feeds(
                raw, format, "src", TripleFeedParseOptions{.annotated = true, .first_line = 7});
            ASSERT_EQ(alone_annotated.records, alone.records) << format << ": " << shown(raw);
            ASSERT_EQ(alone_annotated.errors, alone.errors) << format << ": " << shown(raw);
          }
        }
        // The whole feed must give exactly the records and messages collected line by line above.
        const TripleFeedParseResult parsed =
            parse_triple_feeds(text, format, "src", TripleFeedParseOptions{.annotated = annotated});
        ASSERT_EQ(parsed.records, records)
            << format << (annotated ? " annotated: " : ": ") << shown(text);
        ASSERT_EQ(parsed.errors, errors)
            << format << (annotated ? " annotated: " : ": ") << shown(text);

        // Read in batches, into one batch object reused from call to call,
        // the feed gives the same records and messages.
        for (const std::size_t batch_records : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
          // Batch sizes 1, 2 and 5 make batches end on, inside and past the feeds' records.
          TripleFeedReader reader(text, format, "src",
                                  TripleFeedParseOptions{.annotated = annotated});
          TripleFeedParseResult batch;
          TripleFeedParseResult joined;
          // The same batch object is passed each time; were next to append rather than replace,
          // the joined lists would hold duplicates.
          while (reader.next(batch_records, &batch)) {
            // No batch holds more records than asked for; its error count is not limited.
            ASSERT_LE(batch.records.size(), batch_records);
            joined.records.insert(joined.records.end(), batch.records.begin(), batch.records.end());
            joined.errors.insert(joined.errors.end(), batch.errors.begin(), batch.errors.end());
          }
          // Once next reports false, the reused batch is empty.
          EXPECT_TRUE(batch.records.empty() && batch.errors.empty());
          ASSERT_EQ(joined.records, records)
              << format << " by " << batch_records << ": " << shown(text);
          ASSERT_EQ(joined.errors, errors)
              << format << " by " << batch_records << ": " << shown(text);
        }
      }
    }
  }
}

// --- Feeds as a writer writes them -----------------------------------------------

// Writes random records the way a careful feed writer would in each format
// (quoting, padding, escapes, tags, annotations in any order, comments and
// Windows line ends) and checks that reading gives back exactly what was
// written: an oracle that owes nothing to how the parser reads.
class FeedWriter {
 public:
  // The writer's own generator picks names, values, quoting and spacing, apart from the test's
  // generator.
  explicit FeedWriter(std::uint32_t seed) : random_(seed) {}

  // A record that `format` can carry, with annotations when `annotated`.
  TripleFeedRecord record(const std::string& format, bool annotated) {
    // Every record starts from source 'feed' and the default confidence, matching the source the
    // test parses with, so only changed fields need annotations.
    TripleFeedRecord r;
    r.source_id = "feed";
    // Redrawn until the name survives the format; a subject opening with '#' is also refused,
    // since padding and a leading quote are trimmed and the line would then read as a comment.
    do {
      r.subject = pick(kNames);
    } while (!writable(r.subject, format) || r.subject.front() == '#');
    do {
      r.relation = pick(kNames);
    } while (!writable(r.relation, format));
    do {
      r.object = pick(kNames);
    } while (!writable(r.object, format));
    // Only delimited formats have type fields.
    if (format == "tsv" || format == "pipe") {
      r.subject_type = pick(kTypes);
      r.object_type = pick(kTypes);
    }
    // rdf records carry no annotations.
    if (!annotated || format == "rdf") {
      return r;
    }
    // Up to four annotations, drawn with repeats: a field drawn twice keeps its last value, and
    // the line writes each field once, with that value.
    const int count = static_cast<int>(random_() % 5);
    for (int i = 0; i < count; ++i) {
      switch (random_() % 5) {
        case 0:
          r.source_id = pick(kSources);
          break;
        case 1:
          r.confidence = pick(kConfidences);
          break;
        case 2:
          r.valid_from = pick(kInstants);
          break;
        case 3:
          r.valid_until = pick(kInstants);
          break;
        default: {
          std::string value;
          do {
            value = pick(kNames);
          } while (!writable(value, format));
          // Metadata values obey the same writability rule as names.
          r.metadata[pick(kMetadataKeys)] = value;
        }
      }
    }
    return r;
  }

  // One line that reads as `r`, without its line end.
  std::string line(const TripleFeedRecord& r, const std::string& format) {
    // Collects only what differs from the defaults, as key and value pairs.
    std::vector<std::pair<std::string, std::string>> annotations;
    if (r.source_id != "feed") {
      annotations.emplace_back("source_id", r.source_id);
    }
    // to_chars without a precision writes the shortest text that reads back to the same double, so
    // 1e-300 and 0.3333333333333333 round-trip exactly.
    if (r.confidence != 0.85) {
      std::array<char, 32> digits{};
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), r.confidence);
      annotations.emplace_back("confidence", std::string(digits.data(), end.ptr));
    }
    if (!r.valid_from.empty()) {
      annotations.emplace_back("valid_from", r.valid_from);
    }
    if (!r.valid_until.empty()) {
      annotations.emplace_back("valid_until", r.valid_until);
    }
    // The metadata keys never name source_id, confidence or the window fields, so each key occurs
    // once and shuffling cannot change which value wins.
    annotations.insert(annotations.end(), r.metadata.begin(), r.metadata.end());
    std::shuffle(annotations.begin(), annotations.end(), random_);

    // Padding may hold a tab except in tsv, where a tab would start a new field.
    const bool tabs = format != "tsv";
    std::string out = pad(tabs);
    if (format == "tsv" || format == "pipe") {
      const std::string delimiter = format == "tsv" ? "\t" : "|";
      std::vector<std::string> fields = {r.subject, r.relation, r.object, r.subject_type,
                                         r.object_type};
      // Trailing empty type fields may be dropped only when no annotations follow, because
      // annotations must begin at the sixth field.
      if (annotations.empty()) {
        while (fields.size() > 3 && fields.back().empty() && random_() % 2 == 0) {
          fields.pop_back();
        }
      }
      for (const auto& [key, value] : annotations) {
        // Spaces around '=' and optional quotes around key and value are trimmed on reading.
        fields.push_back(maybe_quoted(key) + (random_() % 2 == 0 ? "=" : " = ") +
                         maybe_quoted(value));
        if (random_() % 4 == 0) {
          fields.emplace_back(" ");  // an empty field among the annotations
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Each field is padded and maybe quoted; the reader trims both away.
        out += (i == 0 ? "" : delimiter) + pad(tabs) + maybe_quoted(fields[i]) + pad(tabs);
      }
      // A trailing delimiter adds no field on reading.
      return out + (random_() % 3 == 0 ? delimiter : "");
    }
    if (format == "token") {
      // Each name key uses either spelling, and the tokens are shuffled, since token lines are
      // keyed rather than positional.
      std::vector<std::string> tokens = {token(random_() % 2 == 0 ? "SUBJ" : "S", r.subject),
                                         token(random_() % 2 == 0 ? "REL" : "P", r.relation),
                                         token(random_() % 2 == 0 ? "OBJ" : "O", r.object)};
      for (const auto& [key, value] : annotations) {
        tokens.push_back(token(key, value));
      }
      std::shuffle(tokens.begin(), tokens.end(), random_);
      for (const std::string& t : tokens) {
        out += t + gap();
      }
      return out;
    }
    // "rdf": IRIs where the name allows, literals otherwise or at random.
    out += term(r.subject, false) + gap() + term(r.relation, false) + gap() + term(r.object, true);
    // Endings with and without the final dot, one of them tab-padded; the line's whitespace is
    // trimmed before one final dot is removed.
    return out + pick(std::vector<std::string>{" .", ".", "", "\t. "});
  }

 private:
  template <typename T>
  T pick(const std::vector<T>& list) {
    return list[random_() % list.size()];
  }

  // Whether a name survives `format` as data: delimiters and line ends
  // cannot be written in the delimited formats, quotes not inside a quoted
  // token value, and no format keeps a trimmed byte at a value's ends.
  static bool writable(const std::string& value, const std::string& format) {
    // A value that is empty or whose first or last byte the reader trims (space, tab, CR, LF,
    // quote) can only be written as an rdf literal, where escapes keep it.
    if (value.empty() || std::strchr(" \t\r\n\"", value.front()) != nullptr ||
        std::strchr(" \t\r\n\"", value.back()) != nullptr) {
      return format == "rdf";
    }
    if (format == "tsv" || format == "pipe") {
      // Delimited formats cannot hold their delimiter or a newline inside a value.
      return value.find_first_of(format == "tsv" ? "\t\n" : "|\n") == std::string::npos;
    }
    if (format == "token") {
      // A token value holding whitespace must be quoted, and a quote inside it would then end the
      // value early, so whitespace and quotes cannot appear together.
      return value.find('\n') == std::string::npos &&
             (value.find_first_of(kTermSpace) == std::string::npos ||
              value.find('"') == std::string::npos);
    }
    // rdf literals escape everything else.
    return true;
  }

  // Padding around values; a tab would split a "tsv" line.
  std::string pad(bool tabs) {
    return pick(tabs ? std::vector<std::string>{"", "", " ", "  ", "\t"}
                     : std::vector<std::string>{"", "", " ", "  "});
  }
  std::string gap() { return pick(std::vector<std::string>{" ", "  ", "\t", " \t"}); }

  // Field values between quotes, now and then.
  std::string maybe_quoted(const std::string& value) {
    // One value in four is quoted; the reader's trim removes the quotes, and writable has kept
    // quotes off the value's own ends.
    return random_() % 4 == 0 ? "\"" + value + "\"" : value;
  }

  std::string token(const std::string& key, const std::string& value) {
    // A value with any term whitespace must be quoted to stay one token; others are quoted one
    // time in four.
    const bool spaced = value.find_first_of(kTermSpace) != std::string::npos;
    return key + "=" + (spaced || random_() % 4 == 0 ? "\"" + value + "\"" : value);
  }

  // An "rdf" term for `value`: an IRI when it can be one and the dice say
  // so, else a literal with escapes, and for an object a tag or datatype.
  std::string term(const std::string& value, bool object) {
    // An IRI here must be non-empty and hold no whitespace, angle bracket, quote or backslash;
    // other values become literals.
    const bool iri_safe =
        !value.empty() && value.find_first_of(" \t\r\n\v\f<>\"\\") == std::string::npos;
    if (iri_safe && random_() % 2 == 0) {
      return "<" + value + ">";
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      const auto byte = static_cast<unsigned char>(c);
      // Raw spaces at a literal's ends are not part of it; escaped, they are.
      if (c == ' ' && (i == 0 || i + 1 == value.size())) {
        out += "\\u0020";
        continue;
      }
      // Bytes that would end the literal or break the line are always escaped.
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (byte < 0x80 && random_() % 8 == 0) {
            static const char kHex[] = "0123456789ABCDEF";
            out += random_() % 2 == 0 ? "\\u00" : "\\U000000";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
          } else {
            out += c;
          }
      }
    }
    out += '"';
    if (object) {
      // Only objects get a tag or datatype, chosen among none, two language tags and one datatype
      // IRI.
      out += pick(std::vector<std::string>{"", "@en", "@pt-BR", "^^<urn:x:string>"});
    }
    return out;
  }

  // Each name probes a hazard of some format: spaces, '=', angle brackets, quotes, a backslash, a
  // tab, a leading '#', pipes, a newline, padding and bytes beyond ASCII.
  inline static const std::vector<std::string> kNames = {"Ada Lovelace",
                                                         "Paris",
                                                         "S\xC3\xA3o Paulo",
                                                         "O'Brien",
                                                         "a=b",
                                                         "x<y>",
                                                         "C++ (lang)",
                                                         "Zo\"e\" Li",
                                                         "back\\slash",
                                                         "tab\there",
                                                         "2024",
                                                         "#7",
                                                         "worked_with",
                                                         "|piped|",
                                                         "line\nend",
                                                         " edge ",
                                                         "\xF0\x9F\x98\x80"};
  // 'place=city' checks that fields 4 and 5 are types even with an '='; the empty type lets
  // trailing fields be dropped.
  inline static const std::vector<std::string> kTypes = {"", "person", "work", "place=city"};
  // 's p' holds a space, so as a token value it must be quoted.
  inline static const std::vector<std::string> kSources = {"letters", "archive-2", "s p"};
  // Includes negatives and values above 1, which the parser keeps unclamped, and values whose
  // shortest decimal form tests an exact round trip.
  inline static const std::vector<double> kConfidences = {0.5,   0.1,  1.0,    0.0,
                                                          -0.25, 1.75, 1e-300, 0.3333333333333333};
  inline static const std::vector<std::string> kInstants = {"2020-01-01T00:00:00Z",
                                                            "1833-06-05T12:00:00+01:00"};
  inline static const std::vector<std::string> kMetadataKeys = {
      "evidence_family_id", "span", "observed_at", "evidence_state", "x.y"};

  std::mt19937 random_;
};

TEST(ParseTripleFeeds, ReadsBackWhatAFeedWriterWrote) {
  // Fixed seeds for the writer and for the feed's shape make each run identical.
  FeedWriter writer(31337);
  std::mt19937 random(5);
  for (int feed = 0; feed < 250; ++feed) {
    for (const std::string format : {"tsv", "pipe", "rdf", "token"}) {
      for (const bool annotated : {false, true}) {
        std::vector<TripleFeedRecord> written;
        std::string text;
        const int lines = static_cast<int>(random() % 6);
        for (int l = 0; l < lines; ++l) {
          // Now and then a comment or a whitespace-only line precedes a record; both are skipped
          // without shifting the records.
          if (random() % 4 == 0) {
            text += random() % 2 == 0 ? "# a comment \"quoted\"\n" : " \t\r\n";
          }
          written.push_back(writer.record(format, annotated));
          text += writer.line(written.back(), format);
          if (l + 1 < lines || random() % 2 == 0) {
            // One line end in three is CRLF; the CR is trimmed with the line.
            text += random() % 3 == 0 ? "\r\n" : "\n";
          }
        }
        const TripleFeedParseResult parsed = parse_triple_feeds(
            text, format, "feed", TripleFeedParseOptions{.annotated = annotated});
        // Every written line must parse, and to exactly the record it was written from.
        ASSERT_TRUE(parsed.errors.empty()) << format << ": " << shown(text);
        ASSERT_EQ(parsed.records, written) << format << ": " << shown(text);
        if (annotated) {
          // Read plainly, the annotations are passed over.
          const TripleFeedParseResult plain = parse_triple_feeds(text, format, "feed");
          ASSERT_EQ(plain.records.size(), written.size()) << format << ": " << shown(text);
          for (std::size_t i = 0; i < written.size(); ++i) {
            // The plain reading keeps names and types but resets every annotated field to its
            // default.
            TripleFeedRecord bare = written[i];
            bare.source_id = "feed";
            bare.confidence = 0.85;
            bare.valid_from.clear();
            bare.valid_until.clear();
            bare.metadata.clear();
            ASSERT_EQ(plain.records[i], bare) << format << ": " << shown(text);
          }
        }
      }
    }
  }
}

// --- Text vectors ----------------------------------------------------------------

TEST(DeterministicTextSignature, MatchesKnownValues) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  // Traced through plain_hash: the empty key hashes to the starting value 0x14650FB0739D0383,
  // whose lowest nibble 3 and third-lowest nibble 3 set bits 3 and 19, giving 0x80008. '---' and
  // '?! ' normalise to nothing and share it, and every spelling of ada gives the value for 'ada'.
  const Case cases[] = {
      {"", 0x80008},      {"---", 0x80008},      {"?! ", 0x80008},
      {"Ada", 0x8000020}, {"  ADA!", 0x8000020}, {"ada", 0x8000020},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deterministic_text_signature(c.text), c.expected) << shown(c.text);
  }
  // The hash runs over the whole normalised string, so word order changes the signature.
  EXPECT_NE(deterministic_text_signature("Ada Lovelace"),
            deterministic_text_signature("Lovelace Ada"));
  // A name written wholly beyond ASCII has a key of its own, so it is not
  // signed like a name without one.
  EXPECT_NE(deterministic_text_signature("\xCE\xB1\xCE\xB2"), 0x80008U);
  // A leading space and a trailing '!' are gaps and do not enter the key.
  EXPECT_EQ(deterministic_text_signature("\xCE\xB1\xCE\xB2"),
            deterministic_text_signature(" \xCE\xB1\xCE\xB2!"));
}

TEST(DeterministicTextVector, MatchesKnownValues) {
  // One over the square root of two, rounded to float: what two entries of magnitude 1 scale to.
  const float h = 0.70710677f;
  struct Case {
    std::string text;
    std::uint32_t dimension;
    std::vector<float> expected;
  };
  // 'Ada' normalises to 'ada', whose hash ends in 0x85: 0x85 mod 8 is 5 and the hash is odd, so
  // entry 5 gets +1 and scaling leaves it 1. In 'Ada Lovelace' the second word brings -1 to entry
  // 4 and both entries scale by 1/sqrt(2); word order does not change the vector. Text without
  // words gives zeros, dimension 0 an empty vector, and dimension 1 puts every word at entry 0.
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
// its own normaliser: ASCII letters (lower-cased) and digits and every byte
// beyond ASCII are kept.
std::string plain_normalise(const std::string& name) {
  // Each run of ASCII bytes that are neither letters nor digits is a gap: '  ADA!' gives 'ada' and
  // 'Lovelace, ADA' gives 'lovelace ada'.
  std::string out;
  bool gap = false;
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    // isalnum here sees only ASCII bytes, so the locale's view of bytes from 0x80 up never
    // matters; those are always kept.
    if (c < 0x80 && std::isalnum(c) == 0) {
      gap = true;
      continue;
    }
    // A gap becomes one space only between kept bytes, so leading and trailing gaps vanish.
    if (gap && !out.empty()) {
      out += ' ';
    }
    gap = false;
    out += c < 0x80 ? static_cast<char>(std::tolower(c)) : byte;
  }
  return out;
}

std::uint64_t plain_hash(const std::string& bytes) {
  // Empty input returns this starting value unchanged.
  std::uint64_t h = 0x14650FB0739D0383ULL;
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    // Each byte is XORed in first, then the product wraps modulo 2^64.
    h = (h ^ b) * 0x100000001B3ULL;
  }
  return h;
}

std::vector<float> plain_vector(const std::string& text, std::uint32_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  // Dimension 0 returns the empty vector before any modulo by zero.
  if (dimension == 0) {
    return v;
  }
  // The normalised text holds only single spaces between words, so stream extraction yields
  // exactly its words.
  std::istringstream words(plain_normalise(text));
  std::string word;
  while (words >> word) {
    const std::uint64_t h = plain_hash(word);
    // Each word adds +1 for an odd hash or -1 for an even one at index hash mod dimension, so
    // repeats add up and opposite signs can cancel.
    v[h % dimension] += h % 2 == 1 ? 1.0f : -1.0f;
  }
  // The sum of squares is taken in double; a vector whose entries are all 0 is left unscaled.
  double sum = 0;
  for (const float x : v) {
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  if (sum > 0) {
    // The scale is rounded to float once and each entry multiplied in float; the bitwise
    // comparison below requires the real code to round the same way.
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
  // Letters of both cases, digits, separators, a quote, a tab and bytes beyond ASCII, so names mix
  // kept runs and gaps.
  const std::string bytes = "aAbBzZ09 -_.'\"!\t\xC3\xA9\xFF";
  std::mt19937 random(97);
  for (int i = 0; i < 4000; ++i) {
    std::string name;
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) {
      name += bytes[random() % bytes.size()];
    }
    // One name in ten uses dimension 0, 1 or 2; the rest use 1 to 300.
    const std::uint32_t dimension =
        static_cast<std::uint32_t>(i % 10 == 0 ? random() % 3 : 1 + random() % 300);
    const std::vector<float> got = deterministic_text_vector(name, dimension);
    const std::vector<float> want = plain_vector(name, dimension);
    ASSERT_EQ(got.size(), want.size()) << shown(name);
    for (std::size_t k = 0; k < got.size(); ++k) {
      // Comparing bit patterns catches any rounding difference and tells -0.0 from 0.0, which
      // float equality would not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k]))
          << shown(name) << " dimension " << dimension << " index " << k;
    }
    const std::uint64_t h = plain_hash(plain_normalise(name));
    const std::uint64_t signature = deterministic_text_signature(name);
    // One bit in the low 16, at hash mod 16, and one in the next 16, at 16 plus the hash's
    // third-lowest nibble.
    ASSERT_EQ(signature,
              (std::uint64_t{1} << (h % 16)) | (std::uint64_t{1} << (16 + (h >> 8) % 16)))
        << shown(name);
    // Exactly one bit in each half, whatever the name.
    ASSERT_EQ(std::popcount(signature & 0xFFFF), 1) << shown(name);
    ASSERT_EQ(std::popcount(signature >> 16), 1) << shown(name);
  }
}

// --- Ingestion -------------------------------------------------------------------

constexpr std::uint32_t kDimension = 8;

// Records come from source 'feed-1' with the default confidence and an empty window.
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
  // Writes a node under entity_key directly, bypassing the ingestor, with a zero embedding of the
  // store's width.
  NodeInput node;
  node.text = text;
  node.embedding.assign(db.dimension(), 0.0f);
  node.metadata["entity_key"] = key;
  NodeId id = 0;
  // EXPECT rather than ASSERT because the helper returns a value; on failure the id stays 0.
  EXPECT_TRUE(db.put_node(node, &id).is_ok());
  return id;
}

class IngestTest : public ::testing::Test {
 protected:
  Status ingest(const std::vector<TripleFeedRecord>& records) {
    // Every call writes into the fixture's one result object, so a test checks only its latest
    // call.
    return ingestor.ingest(db, records, catalog, options, &result);
  }
  Edge stored_edge(EdgeId id) const {
    // Reads at the current snapshot; a missing edge is reported and a default Edge returned so the
    // test can go on.
    const std::optional<Edge> edge = db.get_edge(id, db.snapshot());
    EXPECT_TRUE(edge.has_value()) << "edge " << id;
    return edge.value_or(Edge{});
  }
  Node stored_node(NodeId id) const {
    const std::optional<Node> node = db.get_node(id, db.snapshot());
    EXPECT_TRUE(node.has_value()) << "node " << id;
    return node.value_or(Node{});
  }

  // A store of width 8, the core relation catalog and ingest options of the same width.
  TessarinDB db{kDimension};
  PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  GenericIngestOptions options{.dimension = kDimension};
  TripleFeedIngestor ingestor;
  GenericIngestResult result;
};

TEST_F(IngestTest, RejectsANullResult) {
  // The null check comes before any write, so the snapshot stays 0.
  const Status status =
      ingestor.ingest(db, {record("a", "supports", "b")}, catalog, options, nullptr);
  EXPECT_EQ(status, Status::invalid_argument("generic ingest result cannot be null"));
  EXPECT_EQ(db.snapshot(), 0U);
}

TEST_F(IngestTest, RejectsAWidthOtherThanTheStores) {
  TessarinDB wide(64);
  // 0, a narrower and a wider width than the store's 64 are all refused without a write.
  for (const std::uint32_t dimension : {0U, 32U, 65U}) {
    // Seeded from previous_result and checked with expect_previous_result after the call, so a
    // refused call must leave it as it was.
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
  // An empty list still succeeds and clears what every list of the result held.
  result = previous_result();
  ASSERT_TRUE(ingest({}).is_ok());
  EXPECT_TRUE(result.entity_ids.empty());
  EXPECT_TRUE(result.created_node_ids.empty());
  EXPECT_TRUE(result.edge_ids.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(IngestTest, MergesWritingsOfOneNameIntoOneNode) {
  result = previous_result();
  // The records spell both names differently; normalising merges them, so ids 1 and 2 are created
  // once and both edges run from 1 to 2.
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
  // Node metadata holds exactly the key, the first record's type and the ingestor's source mark.
  EXPECT_EQ(ada.metadata, (Metadata{{"entity_key", "ada lovelace"},
                                    {"entity_type", "person"},
                                    {"source", "triple-feed-ingestor"}}));
  EXPECT_EQ(ada.embedding, deterministic_text_vector("Ada Lovelace", kDimension));
  EXPECT_EQ(ada.signature, deterministic_text_signature("Ada Lovelace"));
  // Ingested nodes are not marked primary, secondary or tertiary unless listed in the options.
  EXPECT_FALSE(ada.primary);
  EXPECT_FALSE(ada.secondary);
  EXPECT_FALSE(ada.tertiary);
  EXPECT_EQ(ada.group, 0U);
  EXPECT_FALSE(ada.lattice_position.has_value());
  // The type is written even when the record has none.
  EXPECT_EQ(stored_node(2).metadata.at("entity_type"), "");
}

TEST_F(IngestTest, ReusesTheOneStoredNodeOfAName) {
  // The stored text differs from the feed's spelling but the key matches, so it is reused and
  // nothing is created; 'Ada-Lovelace' resolves to the same node, giving an edge from the node to
  // itself.
  const NodeId stored = put_keyed_node(db, "ADA LOVELACE", "ada lovelace");
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Ada-Lovelace")}).is_ok());
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"ada lovelace", stored}}));
  EXPECT_TRUE(result.created_node_ids.empty());
  ASSERT_EQ(result.edge_ids.size(), 1U);
  const Edge edge = stored_edge(result.edge_ids[0]);
  EXPECT_EQ(edge.source, stored);
  EXPECT_EQ(edge.target, stored);
}

// A store that refuses duplicates answers already_exists for a statement it
// holds: the record counts as already stored, and the call goes on with the
// records after it.
TEST_F(IngestTest, StatementsTheStoreHoldsAreCountedAsAlreadyStored) {
  // With duplicate edges refused, the store answers already_exists for a repeated statement.
  db.refuse_duplicate_edges(true);
  const std::vector<TripleFeedRecord> records = {record("Ada", "supports", "Charles"),
                                                 record("Ada", "supports", "Charles"),
                                                 record("Ada", "contradicts", "Charles")};
  ASSERT_TRUE(ingest(records).is_ok());
  // The repeat gets no edge id, so the contradicts record takes id 2.
  EXPECT_EQ(result.edge_ids, (std::vector<EdgeId>{1, 2}));
  EXPECT_EQ(result.already_stored, 1U);
  const std::uint64_t snapshot = db.snapshot();

  TripleFeedRecord elsewhere = record("Ada", "supports", "Charles");
  elsewhere.source_id = "another source";
  std::vector<TripleFeedRecord> again = records;
  again.push_back(elsewhere);
  ASSERT_TRUE(ingest(again).is_ok());
  // already_stored counts per call: the three first records all repeat, giving 3.
  EXPECT_EQ(result.already_stored, 3U);
  EXPECT_EQ(result.edge_ids, (std::vector<EdgeId>{3})) << "another source is new evidence";
  EXPECT_TRUE(result.created_node_ids.empty());
  // Only the one new edge is written.
  EXPECT_EQ(db.snapshot(), snapshot + 1);
}

TEST_F(IngestTest, SkipsARecordWithAnAmbiguousName) {
  // Two stored nodes share the key 'ada lovelace', so the name cannot be resolved.
  put_keyed_node(db, "Ada Lovelace", "ada lovelace");
  put_keyed_node(db, "Ada  Lovelace", "ada lovelace");
  ASSERT_TRUE(ingest({record("Ada Lovelace", "supports", "Charles Babbage"),
                      record("Charles Babbage", "supports", "ADA LOVELACE")})
                  .is_ok());
  // The ambiguity is reported again for the second record under its own spelling: unresolved names
  // are not remembered within a call.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "AMBIGUOUS_ENTITY:Ada Lovelace",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Ada Lovelace->Charles Babbage",
                "AMBIGUOUS_ENTITY:ADA LOVELACE",
                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Charles Babbage->ADA LOVELACE"}));
  // The other end is still resolved and created.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"charles babbage", 3}}));
  // Ids 1 and 2 belong to the stored nodes, so the new node is 3.
  EXPECT_EQ(result.created_node_ids, std::vector<NodeId>{3});
  EXPECT_TRUE(result.edge_ids.empty());
}

TEST_F(IngestTest, NamesWithoutLettersDigitsOrNonAsciiBytesGetNoNode) {
  ASSERT_TRUE(ingest({record("???", "supports", "Ada"), record("Ada", "supports", "--"),
                      record(" \xC2\xBF?", "supports", "Ada")})
                  .is_ok());
  // Each unnamed end is reported by its written text, followed by the skipped relation written
  // subject->object.
  EXPECT_EQ(
      result.warnings,
      (std::vector<std::string>{"UNNAMED_ENTITY:???",
                                "RELATION_SKIPPED_AMBIGUOUS_ENTITY:???"
                                "->Ada",
                                "UNNAMED_ENTITY:--", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Ada->--"}));
  // An inverted question mark is beyond ASCII, so it names something.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{{"ada", 1}, {"\xC2\xBF", 2}}));
  EXPECT_EQ(result.edge_ids.size(), 1U);
  // No node was created under an empty key.
  EXPECT_TRUE(db.metadata_search("entity_key", "", ~std::uint64_t{0}).empty());
}

// Names in any script are entities of their own: two names one letter apart
// beyond ASCII get two nodes, and a Greek or Cyrillic name gets one.
TEST_F(IngestTest, NamesInAnyScriptGetTheirOwnNodes) {
  const std::string greek = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1";
  const std::string cyrillic = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
  // Two names differing only in one byte beyond ASCII get separate nodes, and the second record's
  // object normalises to the first record's subject key, so it reuses node 1.
  ASSERT_TRUE(ingest({record("Thomas M\xC3\xBCller", "spouse", "Lisa M\xC3\xBCller"),
                      record("Thomas M\xC3\xB6ller", "supports", "thomas  M\xC3\xBCller!"),
                      record(greek, "contradicts", cyrillic + " (city)")})
                  .is_ok());
  EXPECT_TRUE(result.warnings.empty());
  // Keys sort bytewise in the map; the parentheses around 'city' collapse to one space before it
  // and nothing after.
  EXPECT_EQ(result.entity_ids, (std::map<std::string, NodeId>{
                                   {"lisa m\xC3\xBCller", 2},
                                   {"thomas m\xC3\xB6ller", 3},
                                   {"thomas m\xC3\xBCller", 1},
                                   {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", 4},
                                   {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 city", 5}}));
  ASSERT_EQ(result.edge_ids.size(), 3U);
  // The second record runs from the new node 3 to node 1.
  EXPECT_EQ(stored_edge(result.edge_ids[1]).source, 3U);
  EXPECT_EQ(stored_edge(result.edge_ids[1]).target, 1U);
  EXPECT_EQ(stored_node(4).embedding, deterministic_text_vector(greek, kDimension));
}

// The ingestor normalises names and relations with tables of its own; they
// must agree with `normalise_entity_name` and `normalise_relation_name` on
// every byte, alone, doubled and between other bytes, and on random names.
TEST_F(IngestTest, NormalisesNamesAsTheFreeNormalisersDo) {
  std::vector<std::string> names;
  // Every byte value alone, doubled between 'Q' and '9', and at both ends around ' Z', so each
  // byte is seen at the start, middle and end of a name.
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    names.push_back(std::string(1, byte));
    names.push_back(std::string("Q") + byte + byte + "9");
    names.push_back(std::string(1, byte) + " Z" + byte);
  }
  std::mt19937 random(2718);
  for (int i = 0; i < 2000; ++i) {
    // 2000 more names of up to eleven random bytes.
    std::string name(random() % 12, '\0');
    for (char& c : name) {
      c = static_cast<char>(random() % 256);
    }
    names.push_back(name);
  }
  std::vector<TripleFeedRecord> records;
  for (const std::string& name : names) {
    // An unknown relation is stored under its normalised name.
    records.push_back(record(name, "r" + name, "anchor"));
  }
  ASSERT_TRUE(ingest(records).is_ok());

  std::map<std::string, NodeId> keys;
  std::vector<std::string> warnings;
  std::vector<std::string> relations;
  // The expected warnings follow the ingestor's order: the relation's warning first, then the
  // unnamed name and the skipped relation.
  for (const std::string& name : names) {
    const std::string relation = normalise_relation_name("r" + name);
    warnings.push_back("UNKNOWN_RELATION_PRESERVED:" + relation);
    const std::string key = normalise_entity_name(name);
    if (key.empty()) {
      warnings.push_back("UNNAMED_ENTITY:" + name);
      warnings.push_back("RELATION_SKIPPED_AMBIGUOUS_ENTITY:" + name + "->anchor");
      continue;
    }
    // emplace keeps the first entry, so a repeated key counts once.
    keys.emplace(key, 0);
    relations.push_back(relation);
  }
  keys.emplace("anchor", 0);
  ASSERT_EQ(result.warnings, warnings);
  // One entity per distinct key, plus the shared object.
  ASSERT_EQ(result.entity_ids.size(), keys.size());
  for (const auto& [key, id] : result.entity_ids) {
    EXPECT_EQ(keys.count(key), 1U) << shown(key);
    // Only the key is predictable, since the node keeps the first name that produced it.
    EXPECT_EQ(normalise_entity_name(stored_node(id).text), key) << shown(key);
  }
  ASSERT_EQ(result.edge_ids.size(), relations.size());
  for (std::size_t i = 0; i < relations.size(); ++i) {
    // Edges come in record order, skipping unnamed subjects, and each stores the relation's
    // normalised name.
    EXPECT_EQ(stored_edge(result.edge_ids[i]).metadata.at("relation_id"), relations[i]);
  }
}

TEST_F(IngestTest, SettlesTheRelationAndItsClass) {
  struct Case {
    std::string written;
    std::string stored;
    RelationClass relation_class;
    std::vector<std::string> warnings;
  };
  // Core aliases map to canonical names whatever their case, spaces or hyphens. An unknown
  // relation is kept in normalised form, lower case with runs of other characters turned into one
  // '_' and none at the ends, and draws a warning; even the empty relation is stored, as ''.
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
    // Each case is a fresh call, so warnings and edge ids hold that record alone.
    ASSERT_TRUE(ingest({record("Ada", c.written, "Charles")}).is_ok()) << c.written;
    EXPECT_EQ(result.warnings, c.warnings) << c.written;
    ASSERT_EQ(result.edge_ids.size(), 1U) << c.written;
    const Edge edge = stored_edge(result.edge_ids[0]);
    EXPECT_EQ(edge.relation_class, c.relation_class) << c.written;
    EXPECT_EQ(edge.metadata.at("relation_id"), c.stored) << c.written;
  }
}

// An inverse alias states the canonical relation the other way round: the
// edge runs from the record's object to its subject, each keeps its own type,
// and the wording stays on the edge. A plain alias keeps the direction.
TEST_F(IngestTest, InverseAliasesStoreTheStatementTheRightWayRound) {
  struct Case {
    TripleFeedRecord record;
    std::string source;  // the stored edge's ends, by name
    std::string target;
    std::string relation;
    std::optional<std::string> as_written;
  };
  // Inverse aliases such as caused_by, supported_by, assigned_vehicle, mother_of and Father Of
  // swap the ends; plain aliases such as resulted in, owned_by and Has Mother keep them.
  // relation_as_written holds the record's exact text, padding included, only when its normalised
  // form differs from the canonical name.
  const Case cases[] = {
      {record("bridge closure", "caused_by", "storm"), "storm", "bridge closure", "caused",
       "caused_by"},
      {record("bridge closure", " Caused-By ", "storm"), "storm", "bridge closure", "caused",
       " Caused-By "},
      {record("storm", "resulted in", "bridge closure"), "storm", "bridge closure", "caused",
       "resulted in"},
      {record("storm", "Caused", "bridge closure"), "storm", "bridge closure", "caused",
       std::nullopt},
      {record("claim", "supported_by", "study"), "study", "claim", "supports", "supported_by"},
      {record("Depot North", "assigned_vehicle", "Van 3"), "Van 3", "Depot North", "assigned_to",
       "assigned_vehicle"},
      {record("Van 3", "owned_by", "Depot North"), "Van 3", "Depot North", "assigned_to",
       "owned_by"},
      {record("Anne", "mother_of", "Ada", "person", "person"), "Ada", "Anne", "mother",
       "mother_of"},
      {record("Ada", "Has Mother", "Anne", "person", "person"), "Ada", "Anne", "mother",
       "Has Mother"},
      {record("George", "Father Of", "Ada", "person", "person"), "Ada", "George", "father",
       "Father Of"},
  };
  for (const Case& c : cases) {
    const std::string label = c.record.relation;
    ASSERT_TRUE(ingest({c.record}).is_ok()) << label;
    EXPECT_TRUE(result.warnings.empty()) << label;
    ASSERT_EQ(result.edge_ids.size(), 1U) << label;
    const Edge edge = stored_edge(result.edge_ids[0]);
    EXPECT_EQ(stored_node(edge.source).text, c.source) << label;
    EXPECT_EQ(stored_node(edge.target).text, c.target) << label;
    EXPECT_EQ(edge.metadata.at("relation_id"), c.relation) << label;
    // A missing key becomes nullopt, so 'Caused', which normalises to the canonical name, must
    // have none.
    const auto written = edge.metadata.find("relation_as_written");
    EXPECT_EQ(written == edge.metadata.end() ? std::nullopt : std::optional(written->second),
              c.as_written)
        << label;
    EXPECT_EQ(edge.relation_class,
              c.relation == "caused" ? RelationClass::causal : RelationClass::association)
        << label;
  }
}

// A user catalog's inverse alias with distinct domain and range: the type
// check sees the types after the swap, each node keeps its own type, and the
// per-call verdict for the inverse wording is never used for the canonical
// one given the same types.
TEST_F(IngestTest, TypeChecksSeeTheSwappedTypes) {
  // An empty catalog with only directed_by: domain work, range person, and 'directed' as its
  // inverse wording.
  catalog = PredicateCatalog{};
  RelationDefinition directed_by;
  directed_by.name = "directed_by";
  directed_by.domain_types = {"work"};
  directed_by.range_types = {"person"};
  directed_by.inverse_aliases = {"directed"};
  ASSERT_TRUE(catalog.register_relation(directed_by));

  options.strict = true;
  // Ridley Scott (person) directed Alien (work) swaps to Alien (work) directed_by Ridley Scott
  // (person), which fits, so strict mode accepts it and each node keeps its own type.
  ASSERT_TRUE(ingest({record("Ridley Scott", "directed", "Alien", "person", "work")}).is_ok());
  EXPECT_TRUE(result.warnings.empty());
  ASSERT_EQ(result.edge_ids.size(), 1U);
  const Edge edge = stored_edge(result.edge_ids[0]);
  EXPECT_EQ(stored_node(edge.source).metadata.at("entity_type"), "work");
  EXPECT_EQ(stored_node(edge.target).metadata.at("entity_type"), "person");
  EXPECT_EQ(stored_node(edge.source).text, "Alien");

  // Both wordings with the same types, twice over, in one call.
  EXPECT_EQ(ingest({record("Ridley Scott", "directed_by", "Alien", "person", "work")}),
            Status::invalid_argument("relation type validation failed: directed_by"));
  options.strict = false;
  // The canonical wording with a person subject was just refused in strict mode; here it only
  // warns. Records 1 and 4 fit after the swap; records 2 and 5 keep a person as subject and record
  // 3 swaps into the same arrangement, so those three each give both mismatch warnings.
  ASSERT_TRUE(ingest({record("Ridley Scott", "directed", "Alien", "person", "work"),
                      record("Ridley Scott", "directed_by", "Alien", "person", "work"),
                      record("Alien", "directed", "Ridley Scott", "work", "person"),
                      record("Ridley Scott", "directed", "Alien", "person", "work"),
                      record("Ridley Scott", "directed_by", "Alien", "person", "work")})
                  .is_ok());
  const std::vector<std::string> both = {"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"};
  std::vector<std::string> warnings = both;
  warnings.insert(warnings.end(), both.begin(), both.end());
  warnings.insert(warnings.end(), both.begin(), both.end());
  EXPECT_EQ(result.warnings, warnings);
  ASSERT_EQ(result.edge_ids.size(), 5U);
  const NodeId alien = result.entity_ids.at("alien");
  const NodeId scott = result.entity_ids.at("ridley scott");
  // Sources by record: the inverse wording starts at Alien, the canonical one at Ridley Scott, and
  // record 3 swaps to start at Ridley Scott.
  const NodeId sources[] = {alien, scott, scott, alien, scott};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored_edge(result.edge_ids[i]).source, sources[i]) << i;
    EXPECT_EQ(stored_edge(result.edge_ids[i]).target, sources[i] == alien ? scott : alien) << i;
  }
}

// Whatever the statement could not settle is named in the order the edge
// would have run.
TEST_F(IngestTest, WarningsOfAnInverseAliasFollowTheStatement) {
  ASSERT_TRUE(ingest({record("???", "caused_by", "storm")}).is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"UNNAMED_ENTITY:???",
                                      "RELATION_SKIPPED_AMBIGUOUS_ENTITY:storm->???"}));
  EXPECT_EQ(result.created_node_ids, std::vector<NodeId>{1});
}

TEST_F(IngestTest, RelationClassFollowsTheNameEvenOutsideTheCatalog) {
  // With no catalog entries every relation is unknown, yet caused, contradicts and supersedes
  // still take their classes from the normalised name.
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
  // Record 1 fits directed_by (work to person) once 'Directed by' is normalised; record 2 swaps
  // the types and draws both mismatches; record 3 with empty types draws none. Without strict mode
  // all three edges are written.
  ASSERT_TRUE(ingest({record("Metropolis", "Directed by", "Fritz Lang", "work", "person"),
                      record("Fritz Lang", "directed_by", "Metropolis", "person", "work"),
                      record("Metropolis", "director", "Thea", "", "")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"}));
  EXPECT_EQ(result.edge_ids.size(), 3U);
  EXPECT_EQ(stored_edge(result.edge_ids[1]).metadata.at("relation_id"), "directed_by");
}

// A relation seen again is judged with the types of its own record, and the
// same bytes split differently between the relation and its types are a
// different question.
TEST_F(IngestTest, RepeatedRelationsAreJudgedWithTheirOwnTypes) {
  // Records 1 and 3 fit and record 2 gets both mismatches. Records 4 and 5 hold the bytes
  // 'workperson' once as subject type and once as object type: 4 draws only a domain mismatch and
  // 5 only a range mismatch, so any reuse of verdicts must keep the relation and both types apart.
  ASSERT_TRUE(ingest({record("Metropolis", "directed_by", "Lang", "work", "person"),
                      record("Lang", "directed_by", "Metropolis", "person", "work"),
                      record("Metropolis", "directed_by", "Lang", "work", "person"),
                      record("Metropolis", "directed_by", "Lang", "workperson", ""),
                      record("Metropolis", "directed_by", "Lang", "", "workperson")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH",
                                      "DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"}));
  EXPECT_EQ(result.edge_ids.size(), 5U);
}

TEST_F(IngestTest, StrictModeStopsAndLeavesTheResultUntouched) {
  struct Case {
    TripleFeedRecord bad;
    std::string message;
  };
  // An unknown relation stops a strict call with its written text, spaces kept; a type mismatch
  // stops it with the canonical name.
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
  // Strict mode does not touch ambiguity or unnamed entities, and a settled
  // relation leaves no warning of its own.
  put_keyed_node(db, "Twin", "twin");
  // Two stored nodes share key 'twin', so 'TWIN' is ambiguous.
  put_keyed_node(db, "twin!", "twin");
  // 'Directed By' with empty types fits without warning, so its edge is the only one written; the
  // other two records are skipped with warnings even in strict mode.
  ASSERT_TRUE(ingest({record("???", "supports", "b"), record("Metropolis", "Directed By", "Lang"),
                      record("b", "supports", "TWIN")})
                  .is_ok());
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"UNNAMED_ENTITY:???",
                                      "RELATION_SKIPPED_AMBIGUOUS_ENTITY:???"
                                      "->b",
                                      "AMBIGUOUS_ENTITY:TWIN",
                                      "RELATION_SKIPPED_AMBIGUOUS_ENTITY:b->TWIN"}));
  EXPECT_EQ(result.edge_ids.size(), 1U);
}

// A feed ingested as its reader hands it over, a few records at a time, ends
// as one call over all its records does: the same store, result and messages.
TEST_F(IngestTest, AFeedReadInBatchesIngestsAsOneCall) {
  const std::string text =
      "Ada Lovelace | knows | Charles Babbage | person | person | source_id=a\n"
      "# a comment\n"
      "ada  lovelace | Caused | Difference Engine | | | valid_from=2020-01-01T00:00:00Z\n"
      "broken line\n"
      "Charles Babbage | frobs | Analytical Engine | | | span=p. 3\n"
      "Difference Engine | contradicts | Ada Lovelace\n"
      "Analytical Engine | supports | charles babbage | | | confidence=0.5";
  const TripleFeedParseOptions annotated{.annotated = true};
  const TripleFeedParseResult whole = parse_triple_feeds(text, "pipe", "feed", annotated);
  TessarinDB at_once(kDimension);
  GenericIngestResult expected;
  // The expected store and result come from ingesting all parsed records in one call.
  ASSERT_TRUE(ingestor.ingest(at_once, whole.records, catalog, options, &expected).is_ok());

  for (const std::size_t batch_records : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
    TessarinDB batched(kDimension);
    TripleFeedReader reader(text, "pipe", "feed", annotated);
    // Pre-filled, to show that parse messages are appended after what the vector held.
    std::vector<std::string> rejected = {"kept"};
    GenericIngestResult got;
    // The reader form takes the rejected-lines vector and a batch size; 4096 covers the whole feed
    // in one batch.
    ASSERT_TRUE(
        ingestor.ingest(batched, reader, catalog, options, &got, &rejected, batch_records).is_ok());
    EXPECT_EQ(got.entity_ids, expected.entity_ids) << batch_records;
    EXPECT_EQ(got.created_node_ids, expected.created_node_ids) << batch_records;
    EXPECT_EQ(got.edge_ids, expected.edge_ids) << batch_records;
    EXPECT_EQ(got.warnings, expected.warnings) << batch_records;
    EXPECT_EQ(rejected, (std::vector<std::string>{"kept", "line 4: cannot parse pipe relation"}))
        << batch_records;
    // Both stores saw the same number of writes, and each edge carries the same metadata.
    ASSERT_EQ(batched.snapshot(), at_once.snapshot()) << batch_records;
    for (EdgeId id = 1; id <= expected.edge_ids.size(); ++id) {
      EXPECT_EQ(batched.get_edge(id, kCurrentSnapshot)->metadata,
                at_once.get_edge(id, kCurrentSnapshot)->metadata)
          << batch_records << ", edge " << id;
    }
  }

  // The checks of the call come first, and an error leaves the result as it
  // was.
  TripleFeedReader unread(text, "pipe", "feed", annotated);
  // A null batch makes next return false.
  EXPECT_FALSE(unread.next(10, nullptr));
  // With a null result the reader form fails with the same message as the list form.
  EXPECT_EQ(ingestor.ingest(db, unread, catalog, options, nullptr).message,
            "generic ingest result cannot be null");
  options.strict = true;
  result = previous_result();
  TripleFeedReader strict(text, "pipe", "feed", annotated);
  // knows is not in the core catalog, so strict mode fails on the first record, and the result
  // seeded from previous_result must come back unchanged even when reading in batches of two.
  EXPECT_EQ(ingestor.ingest(db, strict, catalog, options, &result, nullptr, 2),
            Status::invalid_argument("unknown relation: knows"));
  expect_previous_result(result);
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
  // An empty source_id is stored as 'generic-input', and empty window fields add no key.
  EXPECT_EQ(first.metadata,
            (Metadata{{"relation_id", "supports"}, {"source_id", "generic-input"}}));
  // Edges are observed, with confidence 0.85, weight 1 and zeroed link fields.
  EXPECT_EQ(first.kind, EdgeKind::observed);
  EXPECT_EQ(first.confidence, 0.85);
  EXPECT_EQ(first.weight, 1.0);
  EXPECT_EQ(first.link_kind, 0U);
  EXPECT_EQ(first.link_class, 0U);
  EXPECT_FALSE(first.layout_link);
  // Window values are stored as given, without being parsed.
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

TEST_F(IngestTest, CopiesExtraMetadataWithoutReplacingItsOwnKeys) {
  TripleFeedRecord dated = record("a", "supports", "b");
  dated.valid_from = "2020-01-01T00:00:00Z";
  // Extra metadata naming relation_id, source_id or valid_from is ignored because the ingestor
  // sets those itself; valid_until is unset on this record, so the extra value is taken.
  dated.metadata = {{"relation_id", "forged"},       {"source_id", "forged"},
                    {"valid_from", "forged"},        {"valid_until", "2030-01-01T00:00:00Z"},
                    {"evidence_family_id", "fam-1"}, {"span", ""}};
  TripleFeedRecord unsourced = record("a", "supports", "b");
  unsourced.source_id = "";
  unsourced.metadata = {{"source_id", "forged"}, {"entity_key", "not a node"}};
  ASSERT_TRUE(ingest({dated, unsourced}).is_ok());
  ASSERT_EQ(result.edge_ids.size(), 2U);
  // The record has no end of its window, so the extra one fills that key.
  EXPECT_EQ(stored_edge(result.edge_ids[0]).metadata,
            (Metadata{{"evidence_family_id", "fam-1"},
                      {"relation_id", "supports"},
                      {"source_id", "feed-1"},
                      {"span", ""},
                      {"valid_from", "2020-01-01T00:00:00Z"},
                      {"valid_until", "2030-01-01T00:00:00Z"}}));
  // The empty source still becomes 'generic-input' over the extra value, and entity_key is copied
  // onto the edge as plain metadata.
  EXPECT_EQ(stored_edge(result.edge_ids[1]).metadata, (Metadata{{"entity_key", "not a node"},
                                                                {"relation_id", "supports"},
                                                                {"source_id", "generic-input"}}));
  // Nodes take nothing of it.
  EXPECT_EQ(
      stored_node(result.entity_ids.at("a")).metadata,
      (Metadata{{"entity_key", "a"}, {"entity_type", ""}, {"source", "triple-feed-ingestor"}}));
}

// Each edge and node carries its own record's metadata and nothing of the
// records before it: a window, a source or an extra key that one record sets
// is gone from the next edge that does not set it.
TEST_F(IngestTest, EachRecordGetsOnlyItsOwnMetadata) {
  TripleFeedRecord full = record("Ada Lovelace", "supports", "Charles Babbage", "person", "work");
  full.valid_from = "2020-01-01T00:00:00Z";
  full.valid_until = "2030-01-01T00:00:00Z";
  full.metadata = {{"evidence_family_id", "fam-1"}, {"span", "as reported"}, {"zz", "last"}};
  const Metadata full_metadata = {{"evidence_family_id", "fam-1"},
                                  {"relation_id", "supports"},
                                  {"source_id", "feed-1"},
                                  {"span", "as reported"},
                                  {"valid_from", "2020-01-01T00:00:00Z"},
                                  {"valid_until", "2030-01-01T00:00:00Z"},
                                  {"zz", "last"}};
  TripleFeedRecord bare = record("Bo", "supports", "Al");
  bare.source_id = "";
  TripleFeedRecord extra_window = record("Bo", "supports", "Al");
  extra_window.metadata = {{"evidence_family_id", "fam-2"}, {"valid_from", "from-extra"}};
  TripleFeedRecord own_window = record("Bo", "supports", "Al");
  own_window.valid_until = "2040-01-01T00:00:00Z";
  own_window.metadata = {{"aa", "first"}, {"valid_until", "forged"}, {"zz", ""}};
  TripleFeedRecord unknown = record("Bo", "frobs", "Al");
  unknown.metadata = {{"span", ""}};
  // Full and sparse records alternate, so anything left over from the record before would show.
  // own_window keeps its own valid_until over the extra one, while extra_window's valid_from fills
  // the record's empty field.
  const struct {
    const char* name;
    TripleFeedRecord record;
    Metadata want;
  } cases[] = {
      {"full", full, full_metadata},
      {"bare", bare, {{"relation_id", "supports"}, {"source_id", "generic-input"}}},
      {"extra window",
       extra_window,
       {{"evidence_family_id", "fam-2"},
        {"relation_id", "supports"},
        {"source_id", "feed-1"},
        {"valid_from", "from-extra"}}},
      {"own window",
       own_window,
       {{"aa", "first"},
        {"relation_id", "supports"},
        {"source_id", "feed-1"},
        {"valid_until", "2040-01-01T00:00:00Z"},
        {"zz", ""}}},
      {"unknown relation",
       unknown,
       {{"relation_id", "frobs"}, {"source_id", "feed-1"}, {"span", ""}}},
      {"full again", full, full_metadata},
      {"bare again", bare, {{"relation_id", "supports"}, {"source_id", "generic-input"}}},
  };
  std::vector<TripleFeedRecord> records;
  for (const auto& c : cases) {
    records.push_back(c.record);
  }
  ASSERT_TRUE(ingest(records).is_ok());
  ASSERT_EQ(result.edge_ids.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored_edge(result.edge_ids[i]).metadata, cases[i].want) << cases[i].name;
  }

  // Nodes made one after another: a shorter name without a type follows a
  // longer one with a type.
  ASSERT_EQ(result.created_node_ids, (std::vector<NodeId>{1, 2, 3, 4}));
  const struct {
    const char* name;
    const char* key;
    const char* type;
  } nodes[] = {{"Ada Lovelace", "ada lovelace", "person"},
               {"Charles Babbage", "charles babbage", "work"},
               {"Bo", "bo", ""},
               {"Al", "al", ""}};
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    const Node node = stored_node(result.created_node_ids[i]);
    EXPECT_EQ(node.text, nodes[i].name);
    // Each node's type is its first record's type, empty included.
    EXPECT_EQ(node.metadata, (Metadata{{"entity_key", nodes[i].key},
                                       {"entity_type", nodes[i].type},
                                       {"source", "triple-feed-ingestor"}}))
        << nodes[i].name;
    EXPECT_EQ(node.embedding, deterministic_text_vector(nodes[i].name, kDimension))
        << nodes[i].name;
    EXPECT_EQ(node.signature, deterministic_text_signature(nodes[i].name)) << nodes[i].name;
  }
}

TEST_F(IngestTest, AnAnnotatedFeedReachesTheEdges) {
  // The first line carries annotations, including relation_id=forged, which the edge ignores; the
  // second line is the same statement without them.
  const TripleFeedParseResult parsed = parse_triple_feeds(
      "Ada | supports | Charles ||| source_id=letters | confidence=1.5 | "
      "valid_until=1852-11-27T00:00:00Z | evidence_family_id=fam-1 | relation_id=forged\n"
      "Ada | supports | Charles\n",
      "pipe", "feed-1", TripleFeedParseOptions{.annotated = true});
  ASSERT_TRUE(parsed.errors.empty());
  ASSERT_TRUE(ingest(parsed.records).is_ok());
  ASSERT_EQ(result.edge_ids.size(), 2U);
  const Edge annotated = stored_edge(result.edge_ids[0]);
  // The annotated 1.5 is clamped to 1 when the edge is written.
  EXPECT_EQ(annotated.confidence, 1.0);
  EXPECT_EQ(annotated.metadata, (Metadata{{"evidence_family_id", "fam-1"},
                                          {"relation_id", "supports"},
                                          {"source_id", "letters"},
                                          {"valid_until", "1852-11-27T00:00:00Z"}}));
  const Edge plain = stored_edge(result.edge_ids[1]);
  EXPECT_EQ(plain.confidence, 0.85);
  EXPECT_EQ(plain.metadata, (Metadata{{"relation_id", "supports"}, {"source_id", "feed-1"}}));
}

TEST_F(IngestTest, ClampsConfidenceAndStoresNaNAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values below 0 become 0 and above 1 become 1; infinities clamp likewise, and NaN of either
  // sign is stored as 0.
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
  // Listed names are normalised before matching, so 'ADA lovelace!' and 'charles-babbage' mark
  // those nodes, and a name can sit in both lists.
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
  // The fields of a stored edge that the model predicts.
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
  // keys is a copy of the stored keys, so the model can add the nodes it creates; next_node is the
  // id the store will hand out next.
  ModelRun run;
  GenericIngestResult& r = run.result;
  // Returns 0 for an unnamed or ambiguous name; the model never hands out 0, since ids start at
  // next_node.
  auto resolve = [&](const std::string& name, const std::string& type) -> NodeId {
    const std::string key = plain_normalise(name);
    if (key.empty()) {
      r.warnings.push_back("UNNAMED_ENTITY:" + name);
      return 0;
    }
    // A key resolved earlier in the call is reused without another look at the stored keys.
    if (r.entity_ids.count(key) != 0) {
      return r.entity_ids[key];
    }
    std::vector<NodeId>& held = keys[key];
    // Two or more stored nodes: ambiguous, warned under the written name and not remembered, so
    // every record naming it warns again.
    if (held.size() > 1) {
      r.warnings.push_back("AMBIGUOUS_ENTITY:" + name);
      return 0;
    }
    // No stored node: one is created with this record's name and type and recorded as created.
    if (held.empty()) {
      held.push_back(next_node++);
      r.created_node_ids.push_back(held[0]);
      run.new_nodes[held[0]] = {name, type};
    }
    r.entity_ids[key] = held[0];
    return held[0];
  };
  // Edge ids start at 1 because each trial's store holds nodes but no edges.
  EdgeId next_edge = 1;
  for (const TripleFeedRecord& written : records) {
    std::string relation;
    TripleFeedRecord rec = written;
    const std::optional<CanonicalRelation> canonical = catalog.canonical_relation(rec.relation);
    // An inverse alias swaps names and types before validation, so the type check and later
    // warnings see the statement as it will be stored.
    if (canonical && canonical->inverse) {
      std::swap(rec.subject, rec.object);
      std::swap(rec.subject_type, rec.object_type);
    }
    if (canonical) {
      relation = canonical->name;
      const RelationValidation v = catalog.validate(relation, rec.subject_type, rec.object_type);
      for (const std::string& e : v.errors) {
        r.warnings.push_back(e);
      }
      // The failing record's type warnings are added before the strict stop; the result is not
      // compared on failure.
      if (!v.valid && strict) {
        run.status = Status::invalid_argument("relation type validation failed: " + relation);
        return run;
      }
    } else {
      // An unknown relation is kept under its normalised name; strict mode stops with the relation
      // as written.
      relation = normalise_relation_name(rec.relation);
      if (strict) {
        run.status = Status::invalid_argument("unknown relation: " + rec.relation);
        return run;
      }
      r.warnings.push_back("UNKNOWN_RELATION_PRESERVED:" + relation);
    }
    // Both ends are resolved, subject first, before either failure is checked, so a good end is
    // created even when the other fails.
    const NodeId s = resolve(rec.subject, rec.subject_type);
    const NodeId o = resolve(rec.object, rec.object_type);
    if (s == 0 || o == 0) {
      // The skip names the ends after any swap, in the order the edge would have run.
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
    // The negated comparison is true for NaN, so NaN goes to 0 with the negatives.
    if (!(e.confidence >= 0)) {  // NaN or negative
      e.confidence = 0;
    } else if (e.confidence > 1) {
      e.confidence = 1;
    }
    e.metadata["relation_id"] = relation;
    // Only for a catalog relation whose written text does not normalise to the canonical name; the
    // record's text is kept verbatim.
    if (canonical && normalise_relation_name(rec.relation) != relation) {
      e.metadata["relation_as_written"] = rec.relation;
    }
    // The ingestor's own keys are set first.
    e.metadata["source_id"] = rec.source_id.empty() ? "generic-input" : rec.source_id;
    if (!rec.valid_from.empty()) {
      e.metadata["valid_from"] = rec.valid_from;
    }
    if (!rec.valid_until.empty()) {
      e.metadata["valid_until"] = rec.valid_until;
    }
    // Extra metadata fills only keys still unset, so an extra relation_as_written survives when
    // the relation needs none.
    for (const auto& [key, value] : rec.metadata) {
      if (e.metadata.count(key) == 0) {
        e.metadata[key] = value;
      }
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
  // A mix of core relations, aliases, inverse aliases, unknown words, the empty relation and one
  // that normalises to nothing.
  const std::vector<std::string> relations = {
      "Caused",      "causes",   "supports",  "directed_by",     "Director",  "spouse",
      "frobs",       "",         "--",        "Was directed by", "caused_by", "Supported By",
      "contradicts", "replaces", "Mother Of", "has_father"};
  const std::vector<std::string> types = {"", "person", "work", "Person"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range and non-finite values exercise the clamp.
  const std::vector<double> confidences = {0.5, -1.0, 2.0, nan, inf, -inf, 0.85, 1.0};
  const std::vector<std::string> times = {"", "2020-01-01T00:00:00Z", "garbage"};
  // Extras that collide with the ingestor's own keys, including relation_as_written and source_id.
  const std::vector<Metadata> extras = {
      {},
      {{"evidence_family_id", "f"}, {"span", ""}},
      {{"relation_id", "x"}, {"valid_from", "y"}, {"valid_until", "z"}},
      {{"relation_as_written", "w"}},
      {{"source_id", "s"}, {"evidence_state", "active"}}};
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const TripleFeedIngestor ingestor;
  std::mt19937 random(4242);
  auto pick = [&random](const auto& list) { return list[random() % list.size()]; };

  for (int trial = 0; trial < 300; ++trial) {
    TessarinDB db(kDimension);
    // One stored node for "n0", two for "n1": a plain match and an ambiguity.
    std::map<std::string, std::vector<NodeId>> keys;
    // Stored first, these take ids 1 to 3, which is why the model starts new nodes at 4; n0
    // resolves plainly and n1 is ambiguous.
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
      r.metadata = pick(extras);
    }
    const bool strict = trial % 3 == 0;
    // Every third trial is strict, so some trials stop at an unknown relation or a type mismatch.
    const ModelRun want = model_ingest(records, catalog, strict, keys, 4);

    // A failed call must leave this starting value intact.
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
    // Each predicted edge is read back by the id the real call returned.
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
    // Created nodes must carry their first spelling and type, the reference normaliser's key, and
    // the reference vector and signature.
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
