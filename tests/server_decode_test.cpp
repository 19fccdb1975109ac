// The server's request decoders: bytes of a query or a body in, what an
// endpoint works with (or the client's error) out.

#include "server/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/endpoints.h"

namespace tessarin::tools::server {
namespace {

using namespace std::string_literals;

// Each case pairs a text and the plus_is_space switch with the decoded bytes, or with nullopt when
// percent_decoded refuses the text. Hex digits are read in either case, so %4a and %4A both give
// J. A '%' must be followed by exactly two hex digits, so a trailing "%" or "%4" fails, and so
// does "%%41".
TEST(PercentDecoded, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::optional<std::string> decoded;
  };
  // "%2541" shows that output is never rescanned: %25 becomes '%' and the "41" after it is copied
  // as it stands, giving "%41". "%+1" fails even with plus_is_space, because the two characters
  // after '%' are checked as raw text before '+' is given any meaning.
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%41%4a%4A", false, "AJJ"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%2B", true, "+"},  // an escaped plus stays a plus
      {"%00%ff", false, "\0\xff"s},
      // Bytes come out as they were sent; an overlong UTF-8 dot is not a dot.
      {"%C0%AE%C0%AE", false, "\xC0\xAE\xC0\xAE"},
      {"%2541", false, "%41"},  // decoded once, never twice
      {"", false, ""},
      {"%", false, std::nullopt},
      {"ab%", false, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"%+1", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The streamed text and switch label whichever case failed.
    EXPECT_EQ(percent_decoded(c.text, c.plus_is_space), c.decoded)
        << c.text << " plus_is_space=" << c.plus_is_space;
  }
}

// Only "a" and "b" are allowed, and names are compared after decoding and with case kept, so "A"
// is refused and "a=1&%61=2" counts as a repeat. Empty pairs from stray '&' are skipped. A bare
// name reads as an empty value. Only the first raw '=' splits a pair, so in "a%3D1=2" the escaped
// '=' stays inside the name "a=1".
TEST(DecodeParams, ReadsAllowedParametersOnceEach) {
  struct Case {
    std::string query;
    Params params;      // when it reads
    std::string error;  // otherwise
  };
  // An escape error is reported the same way whether it sits in a name or in a value.
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}, ""},
      {"&&a=1&", {{"a", "1"}}, ""},
      {"a", {{"a", ""}}, ""},
      {"a=", {{"a", ""}}, ""},
      {"a=x=y", {{"a", "x=y"}}, ""},
      {"%61=%26", {{"a", "&"}}, ""},
      {"c=1", {}, "unknown parameter \"c\"; this endpoint takes a, b"},
      {"A=1", {}, "unknown parameter \"A\"; this endpoint takes a, b"},
      {"a%3D1=2", {}, "unknown parameter \"a=1\"; this endpoint takes a, b"},
      {"a=1&a=2", {}, "parameter \"a\" is given twice"},
      {"a=1&%61=2", {}, "parameter \"a\" is given twice"},
      {"a=%zz",
       {},
       "malformed percent-escape in the query: '%' must be followed by two hex digits"},
      {"%=1", {}, "malformed percent-escape in the query: '%' must be followed by two hex digits"},
  };
  for (const Case& c : cases) {
    // The "untouched" entry checks two rules at once: on success the map is replaced outright,
    // since no expected map holds it, and on any failure the map is left exactly as it was.
    Params params{{"untouched", ""}};
    const Status status = decode_params(c.query, {"a", "b"}, &params);
    EXPECT_EQ(status.message, c.error) << c.query;
    if (c.error.empty()) {
      EXPECT_TRUE(status.is_ok()) << c.query;
      EXPECT_EQ(params, c.params) << c.query;
    } else {
      EXPECT_EQ(status.code, StatusCode::invalid_argument) << c.query;
      EXPECT_EQ(params, (Params{{"untouched", ""}})) << c.query;
    }
  }
  // With an empty allowed list the message ends in "none" rather than a list of names.
  Params none;
  EXPECT_EQ(decode_params("x=1", {}, &none).message,
            "unknown parameter \"x\"; this endpoint takes none");
}

// Only plain decimal digits are read, leading zeros included, and max is inclusive. Values past
// max fail rather than wrap, up to 2^64, which is one more than the largest uint64_t.
TEST(ParseCount, ReadsPlainDecimalDigitsUpToTheMaximum) {
  constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"007", 10, 7},
      {"11", 10, std::nullopt},
      {"9223372036854775807", kInt64Max, kInt64Max},
      {"9223372036854775808", kInt64Max, std::nullopt},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"1e1", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    // The 12345 sentinel shows that a refused text leaves the output untouched.
    std::uint64_t count = 12345;
    const bool read = parse_count(c.text, c.max, &count);
    EXPECT_EQ(read, c.count.has_value()) << c.text;
    EXPECT_EQ(count, c.count.value_or(12345)) << c.text;
  }
}

// Only these four exact spellings are read: "TRUE" fails on case, "01" fails though it means one
// as a number, and trailing space fails.
TEST(ParseFlag, ReadsTrueFalseOneAndZeroOnly) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"true", true},          {"1", true},           {"false", false},   {"0", false},
      {"TRUE", std::nullopt},  {"yes", std::nullopt}, {"", std::nullopt}, {"01", std::nullopt},
      {"true ", std::nullopt},
  };
  for (const auto& [text, flag] : cases) {
    // Starting from both values shows that a refused text keeps whichever value was there, while
    // an accepted one overwrites it.
    for (const bool before : {false, true}) {
      bool out = before;
      EXPECT_EQ(parse_flag(text, &out), flag.has_value()) << text;
      EXPECT_EQ(out, flag.value_or(before)) << text;
    }
  }
}

// Each endpoint's query: the generic checks in their order, and what each
// endpoint cannot do without. Texts are bounded at 8 bytes here.
TEST(DecodeQuery, EndpointsReadTheirParametersWithinTheirLimits) {
  // Each decoder is called with 8 as its text bound. source is not held to that bound: it allows
  // 256 bytes whatever is passed, so 256 's' read and 257 fail.
  struct Case {
    QueryDecoder decode;
    std::string query;
    std::string error;  // empty: it reads
  };
  const std::string source_256(256, 's');
  // snapshot is read up to the largest int64_t and no further. limit runs from 1 to 10000, so 0
  // and 10001 fail. An empty entity counts as missing. like is checked before limit, which is why
  // the last entities case reports like.
  const Case cases[] = {
      {decode_ingest_query, "format=tsv&source=" + source_256 + "&strict=1&annotated=0", ""},
      {decode_ingest_query, "source=s", "missing format parameter"},
      {decode_ingest_query, "format=xml",
       "unknown feed format \"xml\": use tsv, pipe, csv, rdf, token or jsonl"},
      {decode_ingest_query, "format=tsv&source=" + source_256 + "s",
       "source is longer than 256 bytes"},
      {decode_ingest_query, "format=tsv&dry_run=1",
       "unknown parameter \"dry_run\"; this endpoint takes format, source, strict, annotated"},
      {decode_ingest_query, "format=tsv&strict=yes", "strict must be true or false"},
      {decode_retract_query, "source=s&dry_run=true", ""},
      {decode_retract_query, "dry_run=2", "dry_run must be true or false"},
      {decode_stats_query, "snapshot=9223372036854775807", ""},
      {decode_stats_query, "snapshot=9223372036854775808",
       "snapshot must be a whole number from 0 to 9223372036854775807"},
      {decode_entities_query, "like=12345678&limit=10000", ""},
      {decode_entities_query, "like=123456789", "like is longer than 8 bytes"},
      {decode_entities_query, "like=%31%32%33%34%35%36%37%38", ""},  // bounded once decoded
      {decode_entities_query, "limit=0", "limit must be a whole number from 1 to 10000"},
      {decode_entities_query, "limit=10001", "limit must be a whole number from 1 to 10000"},
      // The first wrong parameter in the checks' order answers.
      {decode_entities_query, "limit=0&like=123456789", "like is longer than 8 bytes"},
      {decode_facts_query, "entity=New+York&as_of=2024", ""},
      {decode_facts_query, "as_of=2024", "missing entity parameter: /v1/facts?entity=NAME"},
      {decode_facts_query, "entity=", "missing entity parameter: /v1/facts?entity=NAME"},
      {decode_facts_query, "entity=e&as_of=2024-06-01T00", "as_of is longer than 8 bytes"},
  };
  for (const Case& c : cases) {
    Query query;
    // Marking like shows that a failing decoder leaves at least this field of the Query as it was.
    query.like = "untouched";
    const Status status = c.decode(c.query, 8, &query);
    EXPECT_EQ(status.message, c.error) << c.query;
    EXPECT_EQ(status.is_ok(), c.error.empty()) << c.query;
    if (!status.is_ok()) {
      EXPECT_EQ(query.like, "untouched") << c.query;
    }
  }
}

// Parameters left out keep their defaults: strict false, annotated true, limit 0, and no snapshot.
TEST(DecodeQuery, KeepsDefaultsForWhatIsNotGiven) {
  Query query;
  ASSERT_TRUE(decode_ingest_query("format=csv&source=a%20b", 64, &query).is_ok());
  EXPECT_EQ(query.format, "csv");
  EXPECT_EQ(query.source, "a b");
  EXPECT_FALSE(query.strict);
  EXPECT_TRUE(query.annotated);
  EXPECT_EQ(query.limit, 0U);
  EXPECT_FALSE(query.snapshot.has_value());

  // The same Query is reused here, yet format comes back empty. So decode_stats_query does not
  // merge into the earlier ingest result; it leaves format at its default.
  ASSERT_TRUE(decode_stats_query("snapshot=0", 64, &query).is_ok());
  EXPECT_EQ(query.snapshot, std::optional<std::uint64_t>(0));
  EXPECT_EQ(query.format, "");
}

// decode_ask is passed 7 as the latest snapshot and 8 as the bound on the question. The snapshot
// output is written only on success.
TEST(DecodeAsk, ReadsAnAskOrSaysWhatIsWrong) {
  struct Case {
    std::string body;
    std::string error;  // empty: it reads
  };
  // 33 nested arrays, one more than the 32-level limit. The depth error comes first, before the
  // check that the body is an object.
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  const std::string deep_in_string = "{\"question\":\"" + std::string(40, '[') + "\"}";
  // The "{" case shows a parser's error text passed through after "malformed JSON: ". rounds at
  // the largest uint64_t is refused by its range and does not wrap. snapshot 8 is one past the
  // latest 7. Members outside the known set are refused by name.
  const Case cases[] = {
      {R"({"question":"q","mode":"factual","as_of":"2024","evidence_only":true,"rounds":3,"snapshot":7})",
       ""},
      // Brackets in a string are no nesting: it is read, and only then too long.
      {deep_in_string, "the question is longer than 8 bytes"},
      {deep, "malformed JSON: nested deeper than 32 levels"},
      {"{",
       "malformed JSON: parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; "
       "expected string literal"},
      {"[]", "the body must be a JSON object"},
      {R"({"question":1})", "question must be a string"},
      {R"({"question":""})", "missing question"},
      {R"({"mode":"standard"})", "missing question"},
      {R"({"question":"123456789"})", "the question is longer than 8 bytes"},
      {R"({"question":"q","mode":"bold"})",
       "mode must be \"factual\", \"standard\" or \"theoretical\""},
      {R"({"question":"q","rounds":4})", "rounds must be an integer from 0 to 3"},
      {R"({"question":"q","rounds":18446744073709551615})",
       "rounds must be an integer from 0 to 3"},
      {R"({"question":"q","snapshot":8})",
       "snapshot must be an integer from 0 to 7, the latest snapshot"},
      {R"({"question":"q","extra":1})", "unknown member \"extra\""},
  };
  for (const Case& c : cases) {
    AskRequest asked;
    std::uint64_t snapshot = 99;
    const Status status = decode_ask(c.body, 7, 8, &asked, &snapshot);
    EXPECT_EQ(status.message, c.error) << c.body;
    // A failed decode leaves the 99 sentinel in place; the one successful case names snapshot 7.
    EXPECT_EQ(snapshot, status.is_ok() ? 7U : 99U) << c.body;
  }
  AskRequest asked;
  std::uint64_t snapshot = 0;
  ASSERT_TRUE(
      decode_ask(R"({"question":"q","snapshot":3,"rounds":0})", 7, 8, &asked, &snapshot).is_ok());
  EXPECT_EQ(asked.question, "q");
  EXPECT_EQ(asked.rounds, 0U);
  EXPECT_EQ(snapshot, 3U);
}

// The one table answers both dispatch and a wrong method.
TEST(FindEndpoint, AnswersWrongPathsAndMethodsFromTheTable) {
  // status 0 marks a found endpoint. Otherwise it is the refusal's HTTP status, and allow is the
  // Allow list for a 405.
  struct Case {
    std::string method;
    std::string path;
    int status;  // 0: found
    std::string allow;
  };
  // Method names are matched with case kept, so "get" on the existing path "/" gives 405 rather
  // than 404. HEAD is accepted only where GET is, so HEAD on ingest is refused. A trailing slash
  // is a different path and gives 404.
  const Case cases[] = {
      {"GET", "/v1/stats", 0, ""},     {"HEAD", "/v1/stats", 0, ""},
      {"POST", "/v1/ask", 0, ""},      {"POST", "/v1/stats", 405, "GET, HEAD"},
      {"GET", "/v1/ask", 405, "POST"}, {"HEAD", "/v1/ingest", 405, "POST"},
      {"get", "/", 405, "GET, HEAD"},  {"GET", "/v1/stats/", 404, ""},
      {"GET", "/v1/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    Reply refusal;
    const Endpoint* endpoint = find_endpoint(c.method, c.path, &refusal);
    EXPECT_EQ(endpoint == nullptr ? refusal.status : 0, c.status) << c.method << ' ' << c.path;
    if (endpoint == nullptr) {
      EXPECT_EQ(refusal.allow, c.allow) << c.method << ' ' << c.path;
    } else {
      // A found endpoint's path equals the requested path exactly.
      EXPECT_EQ(endpoint->path, c.path);
    }
  }
  Reply refusal;
  ASSERT_EQ(find_endpoint("GET", "/v1/retract", &refusal), nullptr);
  // The refusal also carries a JSON body naming the allowed method and repeating the status.
  EXPECT_EQ(refusal.body, R"({"error":"use POST for /v1/retract","status":405})");
}

}  // namespace
}  // namespace tessarin::tools::server
