// The `tessarin` command, run as a person runs it: the built binary with
// arguments, standard input and a working directory, its output and exit
// status read back.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#ifdef TESSARIN_CLI_PATH
// Set by the build to the built command's path; when it is not defined, the empty string makes
// every test skip itself in SetUp instead of running a program that does not exist.
constexpr const char* kBinary = TESSARIN_CLI_PATH;
#else
constexpr const char* kBinary = "";
#endif
// Every run changes into this directory first, so relative feed paths such as
// tests/golden/ask_films.psv and examples/feeds/... resolve against the source tree whatever the
// test's own working directory is.
constexpr const char* kSourceDir = TESSARIN_SOURCE_DIR;
// A fixed --as-of instant keeps answers, validity windows and fingerprints independent of the
// clock on the machine running the tests.
constexpr const char* kInstant = "2024-06-01T00:00:00Z";

// Reads the whole file as raw bytes, with no newline translation; a file that cannot be opened
// gives an empty string rather than an error, so a run that wrote nothing reads back as "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates or creates the file and writes the bytes unchanged; binary mode matters for the
// carriage-return and byte-order-mark feeds, which must reach the command exactly as written.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Wraps text in single quotes for the POSIX shell, closing the quote around each embedded
// apostrophe: it's becomes 'it'\''s'. Spaces, '?', '$' and '|' in questions and paths then reach
// the command literally, unsplit and unglobbed.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// What one run left behind: the exit status, and standard output and error read back from the
// scratch files.
struct Outcome {
  // Stays -1 when the process did not exit normally, for instance when it was killed by a signal,
  // so it can never equal one of the command's own statuses 0, 1 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

// A scratch directory per test, removed afterwards.
class Cli : public ::testing::Test {
 protected:
  // GTEST_SKIP here skips the test body too. The directory name holds the process id and the test
  // name, so concurrent test processes and different tests never share files; anything left by an
  // earlier crashed run with the same name is removed before the directory is made again.
  void SetUp() override {
    if (std::string(kBinary).empty()) {
      GTEST_SKIP() << "the tessarin command is not built";
    }
    dir_ = fs::temp_directory_path() /
           ("tessarin_cli_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // dir_ is still empty when SetUp skipped before assigning it; the guard keeps remove_all from
  // being called with an empty path.
  void TearDown() override {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  // Runs the command with `args` in the source tree, `input` on standard
  // input.
  // A run still going after `kill_after_seconds` (when above 0) is killed
  // and reports a status that is none of the command's own.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
              int kill_after_seconds = 0) const {
    // Standard input always comes from a file, written even when empty, so the command never reads
    // from the test runner's own terminal or pipe and never waits on it.
    write_file(dir_ / "stdin", input);
    // The && means the command runs only if the cd succeeded.
    std::string command = "cd " + quoted(kSourceDir) + " && ";
    // With KILL the child cannot catch or ignore the signal, so a run blocked in a system call
    // still ends; the status then comes from timeout and not from the command.
    if (kill_after_seconds > 0) {
      command += "timeout -s KILL " + std::to_string(kill_after_seconds) + " ";
    }
    command += quoted(kBinary);
    for (const std::string& arg : args) {
      command += " " + quoted(arg);
    }
    // Output goes to files and not through a pipe, so a large output cannot fill a pipe buffer and
    // stall the child while std::system waits for it; each run overwrites the files of the
    // previous one.
    command += " <" + quoted((dir_ / "stdin").string()) + " >" +
               quoted((dir_ / "stdout").string()) + " 2>" + quoted((dir_ / "stderr").string());
    // On POSIX, std::system returns a wait status for the shell, which must be decoded with the W
    // macros below rather than compared directly.
    const int raw = std::system(command.c_str());
    Outcome result;
    // The shell's exit status is the command's own when it exits normally; a shell that was itself
    // killed by a signal yields -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(dir_ / "stdout");
    result.err = read_file(dir_ / "stderr");
    return result;
  }

  // A name inside the scratch directory, as a string ready to be used as an argument.
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Empty until SetUp runs past the skip check; TearDown relies on that.
  fs::path dir_;
};

// Splits on '\n' with the newline dropped. A final newline adds no empty last element, so "a\nb\n"
// gives {"a", "b"}; empty text gives an empty vector. A '\r' before '\n' stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Two pipe lines making the same statement from two different sources and evidence families; other
// tests expect this feed to resolve the question, while either line alone only resolves it
// provisionally.
const char* kFilms =
    "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
    "evidence_family_id=studio|observed_at=2019-05-02T09:30:00Z\n"
    "Alien|directed_by|Ridley Scott|work|person|source_id=film-encyclopedia|"
    "evidence_family_id=encyclopedia|observed_at=2021-03-14T16:00:00Z\n";

// The whole `ask --json` object of a small feed, fingerprint included, so
// that any change to the answer or its receipt shows here. Set
// TESSARIN_UPDATE_GOLDEN=1 to rewrite the golden file after an intended
// change.
TEST_F(Cli, AskJsonMatchesTheGoldenObject) {
  // The feed path is relative and resolves against kSourceDir; --as-of pins the instant, so the
  // fingerprint in the output is reproducible.
  const Outcome asked = run({"ask", "--feed", "tests/golden/ask_films.psv", "--as-of", kInstant,
                             "--json", "Who directed Alien?"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  const fs::path golden = fs::path(kSourceDir) / "tests/golden/ask_films.json";
  // With the variable set, the golden file is rewritten from this run before the comparison, so
  // the comparison that follows passes by construction and only the key-order checks below still
  // test anything.
  if (std::getenv("TESSARIN_UPDATE_GOLDEN") != nullptr) {
    write_file(golden, asked.out);
  }
  // nlohmann::json stores objects in sorted key order, so this comparison ignores both whitespace
  // and the order of keys; order is checked separately below.
  const json actual = json::parse(asked.out);
  const json expected = json::parse(read_file(golden));
  // On mismatch, json::diff prints a JSON Patch taking the expected object to the actual one,
  // which names the differing paths.
  EXPECT_EQ(actual, expected) << json::diff(expected, actual).dump(2);
  // The documented order: how the question was read, then the verdict.
  EXPECT_EQ(asked.out.rfind("{\n  \"understood\": {", 0), 0U) << asked.out.substr(0, 80);
  // ordered_json keeps keys in the order they appear in the text, which the sorted json type above
  // discards.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(asked.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : in_order.items()) {
    keys.push_back(key);
  }
  // Guards the indexing below: with fewer than three keys, keys[2] would read past the end.
  ASSERT_GE(keys.size(), 3U);
  EXPECT_EQ(keys[1], "status");
  EXPECT_EQ(keys[2], "reason_code");
}

// The table fixes the exit statuses: 0 when the work was done, even with no answer found or with
// some lines rejected; 1 when the input given cannot be used (a missing file, a bad instant, a
// non-store, all lines rejected, --strict with a bad line); 2 when the command line itself is
// wrong.
TEST_F(Cli, ExitStatusesSayWhetherTheWorkWasDone) {
  write_file(path("films.psv"), kFilms);
  write_file(path("bad.psv"), "Alien|directed_by\n");
  write_file(path("mixed.psv"), "Alien|directed_by\nAlien|directed_by|Ridley Scott\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // "format not told" passes the scratch stdin file, which run has always written before the
  // command starts, so the file exists and only its name, which has no extension, is at fault.
  const std::vector<Case> cases = {
      {"answer", {"ask", "--feed", path("films.psv"), "Who directed Alien?"}, 0},
      {"no answer is still work done", {"ask", "--feed", path("films.psv"), "Who is Zorro?"}, 0},
      {"evidence only", {"ask", "--feed", path("films.psv"), "--evidence-only", "Alien?"}, 0},
      {"check", {"check", "--feed", path("films.psv")}, 0},
      {"hypotheses", {"hypotheses", "--feed", path("films.psv"), "Who directed Alien?"}, 0},
      {"help", {"ask", "--help"}, 0},
      {"bad lines without --strict", {"ingest", path("mixed.psv")}, 0},
      {"bad lines with --strict", {"ingest", "--strict", path("mixed.psv")}, 1},
      {"every line rejected", {"ingest", path("bad.psv")}, 1},
      {"missing feed", {"ingest", path("missing.psv")}, 1},
      {"bad instant", {"ask", "--feed", path("films.psv"), "--as-of", "2024-06-01 12:00", "q"}, 1},
      {"not a store", {"ask", "--store", path("films.psv"), "q"}, 1},
      {"missing store", {"check", "--store", path("missing.tsdb")}, 1},
      {"no subcommand", {}, 2},
      {"unknown subcommand", {"frobnicate"}, 2},
      {"no question", {"ask", "--feed", path("films.psv")}, 2},
      {"no source", {"ask", "Who directed Alien?"}, 2},
      {"store and feed", {"ask", "--store", "s", "--feed", path("films.psv"), "q"}, 2},
      {"bad mode", {"ask", "--feed", path("films.psv"), "--mode", "exact", "q"}, 2},
      {"too many rounds", {"ask", "--feed", path("films.psv"), "--rounds", "4", "q"}, 2},
      {"unknown format", {"ingest", path("films.psv") + ":xml"}, 2},
      {"format not told", {"ingest", path("stdin")}, 2},
      {"no embedding width", {"ingest", "--dimension", "0", path("films.psv")}, 2},
  };
  // All cases share one scratch directory and the feeds written above; each run overwrites the
  // stdout and stderr files of the one before.
  for (const Case& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
    // Every failing run must begin its standard error with the program name and a colon, so the
    // message can be recognised in a terminal or in a log.
    if (c.status != 0) {
      EXPECT_EQ(result.err.rfind("tessarin: ", 0), 0U) << c.name << ": " << result.err;
    }
  }
}

// Bad lines are named with the file and their line number, as a compiler
// names them; the good lines are still ingested.
TEST_F(Cli, ABadFeedGivesNumberedMessages) {
  write_file(path("mixed.psv"),
             "# a comment\n"
             "Alien|directed_by|Ridley Scott|||source_id=studio\n"
             "Alien|directed_by\n"
             "\n"
             "Alien|directed_by|Ridley Scott|||confidence=high\n"
             "Alien|directed_by|Ridley Scott|||novalue\n"
             "Alien|directed_by|Ridley Scott|||=x\n"
             "Alien|directed_by|Ridley Scott|||confidence=inf\n");
  // One good line is enough for status 0; rejected lines only produce messages.
  const Outcome result = run({"ingest", path("mixed.psv")});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string file = path("mixed.psv");
  // Each message carries the file path and the 1-based line number, counting the comment and blank
  // lines, and the messages appear in line order.
  EXPECT_EQ(lines_of(result.err),
            (std::vector<std::string>{
                "tessarin: " + file + ":3: cannot parse pipe relation",
                "tessarin: " + file + ":5: confidence 'high' is not a number",
                "tessarin: " + file + ":6: annotation 'novalue' has no '='",
                "tessarin: " + file + ":7: annotation '=x' has an empty key",
                "tessarin: " + file + ":8: confidence 'inf' is not a finite number",
            }));
  // 8 lines read, 1 record and 5 rejected: the comment and the blank line count as lines but are
  // neither records nor rejections.
  EXPECT_NE(result.out.find("8 lines, 1 record, 5 rejected"), std::string::npos) << result.out;

  // --strict stops at the first bad line and says where it is.
  const Outcome strict = run({"ingest", "--strict", path("mixed.psv")});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(lines_of(strict.err).front(), "tessarin: " + file + ":3: cannot parse pipe relation");

  // --plain reads the annotations as plain extra fields: nothing to reject.
  const Outcome plain = run({"ingest", "--plain", path("mixed.psv")});
  EXPECT_EQ(lines_of(plain.err),
            (std::vector<std::string>{"tessarin: " + file + ":3: cannot parse pipe relation"}));
}

TEST_F(Cli, BadAnnotationsAndRecordsAreNamedInEveryFormat) {
  struct Case {
    const char* name;
    std::string feed;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tsv", "a.tsv", "a\tcaused\tb\t\t\tconfidence=\n", "2: confidence '' is not a number"},
      {"token", "a.tok", "S=a P=caused O=b confidence=1e999\n",
       "2: confidence '1e999' is out of range"},
      {"jsonl not json", "a.jsonl", "{\"subject\": \"a\",\n",
       "2: not valid JSON: parse error at line 1, column 17: syntax error while parsing object "
       "key - unexpected end of input; expected string literal"},
      {"jsonl number out of range", "a.jsonl",
       "{\"subject\": \"a\", \"relation\": \"caused\", \"object\": \"b\", \"confidence\": 1e400}\n",
       "2: a number is out of range: number overflow parsing '1e400'"},
      {"jsonl missing", "a.jsonl", "{\"subject\": \"a\", \"relation\": \"caused\"}\n",
       "2: missing \"object\""},
      {"jsonl confidence", "a.jsonl",
       "{\"subject\": \"a\", \"relation\": \"caused\", \"object\": \"b\", \"confidence\": "
       "\"high\"}\n",
       "2: confidence \"high\" is not a number"},
      {"jsonl metadata", "a.jsonl",
       "{\"subject\": \"a\", \"relation\": \"caused\", \"object\": \"b\", \"metadata\": "
       "{\"span\": 3}}\n",
       "2: metadata 'span' is not a string"},
      {"jsonl unknown field", "a.jsonl",
       "{\"subject\": \"a\", \"relation\": \"caused\", \"object\": \"b\", \"confidance\": 1}\n",
       "2: unknown field 'confidance'"},
  };
  // Each feed's only line is bad, so the feed is bad input as a whole.
  for (const Case& c : cases) {
    // The extension of c.feed chooses the format: .tsv, .tok or .jsonl.
    write_file(path(c.feed), "# first line\n" + c.text);
    const Outcome result = run({"ingest", path(c.feed)});
    EXPECT_EQ(result.status, 1) << c.name;
    // Standard error must be exactly the two lines: the line's own message, then the whole-feed
    // verdict that makes the status 1.
    EXPECT_EQ(result.err, "tessarin: " + path(c.feed) + ":" + c.message +
                              "\ntessarin: " + path(c.feed) +
                              ": every line was rejected; is this a feed in the format named?\n")
        << c.name;
  }
}

// Checks that line numbering carries over from one chunk of the file to the next.
TEST_F(Cli, FeedsReadInChunksKeepTheirLineNumbers) {
  // More lines than one chunk holds, with a bad line in the second chunk.
  std::string feed;
  for (int i = 1; i <= 70000; ++i) {
    feed += i == 69999 ? "broken line\n" : "a|caused|b|||source_id=s\n";
  }
  write_file(path("long.psv"), feed);
  const Outcome result = run({"ingest", path("long.psv")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "tessarin: " + path("long.psv") + ":69999: cannot parse pipe relation\n");
  // 70000 lines less 1 rejected gives 69999 records.
  EXPECT_NE(result.out.find("70000 lines, 69999 records, 1 rejected"), std::string::npos)
      << result.out;
}

TEST_F(Cli, OldMacLineEndsAreBadInput) {
  write_file(path("mac.psv"), "a|caused|b\rb|caused|c\rc|caused|d\r");
  const Outcome result = run({"ingest", path("mac.psv")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tessarin: " + path("mac.psv") +
                            ":1: bare carriage return inside the line; the feed seems to end its "
                            "lines with '\\r' alone (old Mac line ends): convert them to '\\n' "
                            "first\n");
  // The message names the line of the first bare carriage return, after
  // lines that end in "\r\n" or "\n".
  write_file(path("mixed.psv"), "a|caused|b\r\nb|caused|c\n\nc|caused|d\re|caused|f\r\n");
  const Outcome mixed = run({"ingest", path("mixed.psv")});
  EXPECT_EQ(mixed.status, 1);
  // Compares only the prefix up to " bare", so the test pins the path and line number without
  // repeating the full message.
  EXPECT_EQ(mixed.err.substr(0, mixed.err.find(" bare")), "tessarin: " + path("mixed.psv") + ":4:");
  // Windows line ends are fine.
  write_file(path("dos.psv"), "a|caused|b\r\nb|caused|c\r\n");
  // A '\r' directly before '\n' is taken as part of the line end and is not treated as bad.
  EXPECT_EQ(run({"ingest", path("dos.psv")}).status, 0);
}

TEST_F(Cli, StandardInputIsAFeedWithAnExplicitFormat) {
  // "-" names standard input and ":pipe" its format; standard input has no extension to infer a
  // format from, which the "format not told" case above shows is an error. kFilms reaches the
  // command through the input argument of run.
  const Outcome result = run(
      {"ask", "--feed", "-:pipe:clipboard", "--as-of", kInstant, "--json", "Who directed Alien?"},
      kFilms);
  ASSERT_EQ(result.status, 0) << result.err;
  const json answer = json::parse(result.out);
  // Two independent sources in kFilms agree, which gives "resolved".
  EXPECT_EQ(answer["status"], "resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");
}

TEST_F(Cli, AStoreKeepsWhatWasIngestedForLaterQuestions) {
  // The store is a file in the scratch directory and is created by the first ingest.
  const std::string store = path("films.tsdb");
  write_file(path("studio.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
             "evidence_family_id=studio\n");
  write_file(path("encyclopedia.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=film-encyclopedia|"
             "evidence_family_id=encyclopedia\n");
  // Every question goes to the store alone; no feed is given after ingestion.
  const auto ask = [&] {
    const Outcome result =
        run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  };

  Outcome result = run({"ingest", "--store", store, path("studio.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Two nodes, Alien and Ridley Scott, and one edge from the single studio line.
  EXPECT_NE(result.out.find("store " + store + ": 2 nodes, 1 edge"), std::string::npos)
      << result.out;
  json answer = ask();
  // With a single source behind it the answer stands only provisionally.
  EXPECT_EQ(answer["status"], "provisionally_resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");

  // A second ingest appends; the same names find the same nodes.
  result = run({"ingest", "--store", store, path("encyclopedia.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Still two nodes, since the second feed names the same entities, but now two edges, one per
  // source.
  EXPECT_NE(result.out.find("store " + store + ": 2 nodes, 2 edges"), std::string::npos)
      << result.out;
  answer = ask();
  // A second, independent source lifts the status to resolved, and the answer carries one path per
  // source.
  EXPECT_EQ(answer["status"], "resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");
  EXPECT_EQ(answer["paths"].size(), 2U);

  // The store keeps its embedding width.
  result = run({"ingest", "--store", store, "--dimension", "512", path("studio.psv")});
  // An explicit --dimension different from the one stored with the store is refused with status 1,
  // and the message names the store.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(store), std::string::npos) << result.err;

  // A strict ingest that fails writes nothing.
  write_file(path("bad.psv"), "Alien|directed_by|Ridley Scott\nAlien|frobs|x\n");
  result = run({"ingest", "--strict", "--store", store, path("bad.psv")});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(path("bad.psv") + ":2: unknown relation 'frobs'"), std::string::npos)
      << result.err;
  result = run({"check", "--store", store, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Still the two edges from the earlier ingests.
  EXPECT_EQ(json::parse(result.out)["edges"], 2);
}

TEST_F(Cli, CheckCountsFindingsAndWindowProblems) {
  write_file(path("mixed.psv"),
             "a|caused|b|||source_id=log|observed_at=2024-05-01\n"
             "b|caused|c|||source_id=log|valid_until=2020-01-01T00:00:00Z\n"
             "c|caused|d|||source_id=log|valid_from=2030-01-01T00:00:00Z\n"
             "d|caused|e|||source_id=log|valid_from=2020-01-01T00:00:00Z|"
             "valid_until=2019-01-01T00:00:00Z\n"
             "e|caused|f|||source_id=log|evidence_state=revoked\n");
  const Outcome result = run({"check", "--feed", path("mixed.psv"), "--as-of", kInstant, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json check = json::parse(result.out);
  // All five lines become edges; the faults are reported by check, not rejected.
  EXPECT_EQ(check["edges"], 5);
  EXPECT_EQ(check["edges_with_findings"], 2);
  std::map<std::string, std::uint64_t> findings;
  for (const json& entry : check["findings"]) {
    // Gathered into maps keyed by code, so the comparison does not depend on the order in which
    // the entries are listed.
    findings[entry["code"]] = entry["count"];
  }
  EXPECT_EQ(findings, (std::map<std::string, std::uint64_t>{{"INVALID_OBSERVED_AT", 1},
                                                            {"INVALID_TEMPORAL_METADATA", 1}}));
  std::map<std::string, std::uint64_t> windows;
  for (const json& entry : check["windows"]) {
    windows[entry["code"]] = entry["count"];
  }
  EXPECT_EQ(windows, (std::map<std::string, std::uint64_t>{
                         {"expired", 1}, {"invalid", 1}, {"not_yet_open", 1}}));
  // Four edges active, and the one marked evidence_state=revoked counted as revoked.
  EXPECT_EQ(check["lifecycle"], (json{{"active", 4}, {"revoked", 1}}));
  // Pins the message of the first example of the first finding listed, which depends on the order
  // of the findings entries.
  EXPECT_EQ(check["findings"][0]["examples"][0]["message"], "timestamp is not RFC3339");
}

TEST_F(Cli, DotOutputIsAGraphThatGraphvizAccepts) {
  // command -v runs under the same shell as std::system and fails when no dot is on the PATH.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Graphviz's dot is not installed";
  }
  const std::string graph = path("evidence.dot");
  // --dot writes the graph to the named file alongside the usual text answer.
  const Outcome result = run({"ask", "--feed", "examples/feeds/storage-outage.jsonl", "--as-of",
                              kInstant, "--dot", graph, "What caused the storage outage?"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string dot = read_file(graph);
  // The question is contested: its best candidate is drawn as one not
  // committed to, never as an answer; the contradiction red and dashed; a
  // legend says what each style means.
  EXPECT_NE(dot.find("[label=\"disk failure\\n(candidate, not committed)\", "
                     "style=\"rounded,filled,dashed\""),
            std::string::npos)
      << dot;
  // The committed style (bold, no dashes) must not appear for this node at all.
  EXPECT_EQ(dot.find("[label=\"disk failure\", style=\"rounded,filled,bold\""), std::string::npos)
      << dot;
  EXPECT_NE(dot.find("subgraph cluster_legend"), std::string::npos) << dot;
  EXPECT_NE(dot.find("label=\"contradicts\\nreview\", color=red, fontcolor=red, style=dashed"),
            std::string::npos)
      << dot;
  // Graphviz must accept the file; a status of 0 and an output that holds "<svg" show the graph
  // was parsed and rendered.
  const std::string command = "dot -Tsvg " + quoted(graph) + " -o " + quoted(path("e.svg"));
  EXPECT_EQ(std::system(command.c_str()), 0) << dot;
  EXPECT_NE(read_file(path("e.svg")).find("<svg"), std::string::npos);
}

// The same feed ingested twice stores each statement once; the same
// statement from another source is new evidence; an interrupted ingest run
// again completes without duplicates.
TEST_F(Cli, IngestingAgainStoresNothingTwice) {
  const std::string store = path("films.tsdb");
  write_file(path("films.psv"), kFilms);
  // Counts the stored edges through `show stats`, reading them back from the store rather than
  // from the ingest report.
  const auto edges = [&] {
    const Outcome stats = run({"show", "--store", store, "--json", "stats"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    return json::parse(stats.out)["edges"].get<int>();
  };
  Outcome result = run({"ingest", "--store", store, path("films.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(edges(), 2);
  // The same file again: both records match stored edges exactly, so nothing is created and the
  // edge count stays 2.
  result = run({"ingest", "--store", store, path("films.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("2 records, 0 rejected, 0 warnings, 2 already stored"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("0 nodes and 0 edges created, 2 already stored"), std::string::npos)
      << result.out;
  EXPECT_EQ(edges(), 2);

  // An interrupted run holds the first lines; running it again adds the rest.
  std::string more = kFilms;
  // kFilms plus one new statement, as if an earlier run had stopped after the first two lines.
  more += "Alien|authored_by|Dan O'Bannon|work|person|source_id=studio-archive\n";
  write_file(path("more.psv"), more);
  result = run({"ingest", "--store", store, path("more.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  // The two lines already present are recognised and only the new third line becomes an edge,
  // giving 3.
  EXPECT_NE(result.out.find("1 edge created, 2 already stored"), std::string::npos) << result.out;
  EXPECT_EQ(edges(), 3);

  // The same statement from another source, or in another family, is new.
  write_file(path("other.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
             "evidence_family_id=studio|observed_at=2019-05-02T09:30:00Z\n"
             "Alien|directed_by|Ridley Scott|work|person|source_id=fan-wiki\n"
             "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
             "evidence_family_id=other\n");
  result = run({"ingest", "--store", store, path("other.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("2 edges created, 1 already stored"), std::string::npos) << result.out;
  EXPECT_EQ(edges(), 5);
}

// A retraction changes the answer from its snapshot on; every snapshot
// before it answers exactly as it did, audit card and all.
TEST_F(Cli, RetractingChangesTheAnswerAndEarlierSnapshotsAnswerAsBefore) {
  const std::string store = path("films.tsdb");
  write_file(path("films.psv"), kFilms);
  // kFilms gives two sources and so a resolved answer to start from.
  ASSERT_EQ(run({"ingest", "--store", store, path("films.psv")}).status, 0);
  const auto ask = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"ask", "--store", store, "--as-of", kInstant, "--json"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("Who directed Alien?");
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  };
  const json before = ask({});
  ASSERT_EQ(before["status"], "resolved");
  // The snapshot the answer was read at, kept to ask at it again later.
  const std::uint64_t snapshot = before["snapshot"].get<std::uint64_t>();

  // What a source said, withdrawn.
  Outcome result = run({"retract", "--store", store, "--source", "film-encyclopedia"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("retracted 1 edge at snapshot " + std::to_string(snapshot + 1)),
            std::string::npos)
      << result.out;
  json after = ask({});
  // One source is left, so the status falls back to provisionally resolved with the same answer.
  EXPECT_EQ(after["status"], "provisionally_resolved");
  EXPECT_EQ(after["answer"]["text"], "Ridley Scott");

  // A statement withdrawn by a feed line of its own source.
  write_file(
      path("withdraw.psv"),
      "Alien|directed_by|Ridley Scott|||source_id=studio-archive|evidence_state=retracted\n");
  result = run({"ingest", "--store", store, path("withdraw.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("1 line retracting 1 stored edge"), std::string::npos) << result.out;
  after = ask({});
  // With both sources withdrawn there is no answer; the candidates remain, each of their paths
  // marked excluded.
  EXPECT_EQ(after["status"], "evidence_required");
  EXPECT_TRUE(after["answer"].is_null());
  std::set<std::string> reasons;
  for (const json& candidate : after["candidates"]) {
    for (const json& path : candidate["paths"]) {
      for (const json& reason : path["excluded_by"]) {
        reasons.insert(reason.get<std::string>());
      }
    }
  }
  // Every exclusion reason across every candidate path is "retracted" and nothing else.
  EXPECT_EQ(reasons, std::set<std::string>{"retracted"});
  // The plain-text answer gives the reason in words.
  const Outcome text = run({"ask", "--store", store, "--as-of", kInstant, "Who directed Alien?"});
  EXPECT_NE(text.out.find("(retracted: it was withdrawn from the store)"), std::string::npos)
      << text.out;

  // The snapshot before both reads as it did.
  const json then = ask({"--snapshot", std::to_string(snapshot)});
  EXPECT_EQ(then["status"], "resolved");
  EXPECT_EQ(then["audit_card"]["fingerprint"], before["audit_card"]["fingerprint"]);
  EXPECT_EQ(then["paths"], before["paths"]);

  // Nothing left to withdraw is bad input; a dry run writes nothing.
  result = run({"retract", "--store", store, path("withdraw.psv")});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(path("withdraw.psv") +
                            ":1: no live statement 'Alien --directed_by--> Ridley Scott' from "
                            "source studio-archive is stored"),
            std::string::npos)
      << result.err;
  // Adds one live edge so that the dry run below has something to match.
  write_file(path("writer.psv"), "Alien|authored_by|Dan O'Bannon|||source_id=studio-archive\n");
  ASSERT_EQ(run({"ingest", "--store", store, path("writer.psv")}).status, 0);
  const std::string file = read_file(store);
  // The dry run lists the one edge that would be withdrawn, writes no snapshot (hence null) and
  // leaves the store file byte for byte as it was.
  result = run({"retract", "--store", store, "--dry-run", "--json", path("writer.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(result.out)["edges"].size(), 1U);
  EXPECT_TRUE(json::parse(result.out)["snapshot"].is_null());
  EXPECT_EQ(read_file(store), file);
  // Asking at snapshot 999 is expected to fail with status 1.
  EXPECT_EQ(run({"ask", "--store", store, "--snapshot", "999", "q"}).status, 1);
}

// A relation the core catalog lacks, asked in words its name does not hold,
// is answerable once a catalog declares it with that phrase; a changed
// catalog is a new record and earlier snapshots keep the one they had.
TEST_F(Cli, ACatalogOfOnesOwnMakesAQuestionAnswerable) {
  // The relation headquartered_in, with a question in which "based" is the only hint of it.
  const std::string store = path("firms.tsdb");
  write_file(
      path("firms.psv"),
      "Acme|headquartered_in|Boston|company|city|source_id=registry|"
      "evidence_family_id=registry\n"
      "Acme|headquartered_in|Boston|company|city|source_id=paper|evidence_family_id=press\n");
  // The catalog declares headquartered_in with types and the question phrases "based" and "based
  // in"; annotation_keys declares "reviewer" as a key.
  write_file(path("catalog.json"),
             R"({"relations": [{"name": "headquartered_in", "aliases": ["head_office"],
                 "domain": ["company"], "range": ["city"], "temporal": true,
                 "question_phrases": ["based", "based in"]}],
                "annotation_keys": ["reviewer"]})");
  const auto ask = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"ask", "--as-of", kInstant, "--json"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("Where is Acme based?");
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  };
  Outcome result = run({"ingest", "--store", store, path("firms.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Without a catalog, the ingest report suggests declaring the unknown relation.
  EXPECT_NE(result.out.find("declare a relation in a catalog"), std::string::npos) << result.out;
  const json unread = ask({"--store", store});
  // The question fails at reading its relation, so nothing is looked up.
  EXPECT_EQ(unread["understood"]["failed"]["part"], "relation");
  const std::uint64_t before = unread["snapshot"].get<std::uint64_t>();

  // The same feed ingested again with the catalog; the unknown-relation warning no longer appears.
  result = run({"ingest", "--store", store, "--catalog", path("catalog.json"), path("firms.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("UNKNOWN_RELATION_PRESERVED"), std::string::npos) << result.out;
  json read = ask({"--store", store});
  EXPECT_EQ(read["understood"]["relation"], "headquartered_in");
  EXPECT_EQ(read["status"], "resolved");
  EXPECT_EQ(read["answer"]["text"], "Boston");
  // Asked at the snapshot from before the catalog was stored, the question still fails, because
  // earlier snapshots keep the catalog they had.
  EXPECT_EQ(
      ask({"--store", store, "--snapshot", std::to_string(before)})["understood"]["failed"]["part"],
      "relation");
  // Later ingests read with the stored catalog; the same catalog again is
  // no new record, a changed one is.
  result = run({"ingest", "--store", store, "--catalog", path("catalog.json"), path("firms.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  json stats = json::parse(run({"show", "--store", store, "--json", "stats"}).out);
  EXPECT_EQ(stats["catalogs"], 1);
  // The changed catalog replaces the phrases with "seated", so "based" stops being understood at
  // later snapshots.
  write_file(path("catalog2.json"),
             R"({"relations": [{"name": "headquartered_in", "question_phrases": ["seated"]}]})");
  ASSERT_EQ(run({"ingest", "--store", store, "--catalog", path("catalog2.json"), path("firms.psv")})
                .status,
            0);
  stats = json::parse(run({"show", "--store", store, "--json", "stats"}).out);
  EXPECT_EQ(stats["catalogs"], 2);
  EXPECT_EQ(ask({"--store", store})["understood"]["failed"]["part"], "relation");
  // The snapshot of the successful read still has the first catalog and still answers Boston.
  EXPECT_EQ(ask({"--store", store, "--snapshot",
                 std::to_string(read["snapshot"].get<int>())})["answer"]["text"],
            "Boston");
  // Feeds read into memory take a catalog too.
  EXPECT_EQ(ask({"--feed", path("firms.psv"), "--catalog", path("catalog.json")})["status"],
            "resolved");

  struct Bad {
    const char* name;
    std::string text;
    std::string message;
  };
  // Each malformed catalog must make the ingest fail with status 1, with a message that begins
  // with the catalog's path and contains the given text.
  const std::vector<Bad> bad = {
      {"unknown field", R"({"relations": [{"name": "a", "range_type": ["x"]}]})",
       "relations[0]: unknown field 'range_type'; did you mean 'range'?"},
      {"alias taken", R"({"relations": [{"name": "keeps", "aliases": ["holds"]}]})",
       "relations[0] 'keeps': the alias 'holds' already stands for 'contains'"},
      {"core meaning", R"({"relations": [{"name": "directed_by", "many_valued": false}]})",
       "relations[0] 'directed_by': a core relation keeps its meaning"},
      {"not json", "{\"relations\": [", "not valid JSON"},
      {"no name", R"({"relations": [{"aliases": ["x"]}]})",
       "relations[0]: a relation needs a \"name\""},
  };
  for (const Bad& c : bad) {
    write_file(path("bad.json"), c.text);
    // No --store: the catalog is checked even when the feed is only read into memory.
    result = run({"ingest", "--catalog", path("bad.json"), path("firms.psv")});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err.rfind("tessarin: " + path("bad.json") + ": ", 0), 0U)
        << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
  }
}

// Every view of `show`, in text and as JSON, over a store with a catalog, a
// retraction and an unknown relation.
TEST_F(Cli, ShowSaysWhatTheStoreHolds) {
  // kFilms plus three lines: an authored_by with a validity window, a directed_by about another
  // film from the source wiki, and an edge with the unknown relation frobs from wiki. That makes
  // six entities and five statements.
  const std::string store = path("films.tsdb");
  write_file(path("films.psv"),
             std::string(kFilms) +
                 "Alien|authored_by|Dan O'Bannon|work|person|source_id=studio-archive|"
                 "valid_from=1979-05-25T00:00:00Z\n"
                 "Alien Resurrection|directed_by|Jean-Pierre Jeunet|||source_id=wiki\n"
                 "Alien|frobs|Nostromo|||source_id=wiki\n");
  write_file(path("catalog.json"),
             R"({"relations": [{"name": "remake_of", "many_valued": true}]})");
  // The catalog declares remake_of, which no line uses, so it is listed with zero statements.
  ASSERT_EQ(run({"ingest", "--store", store, "--catalog", path("catalog.json"), path("films.psv")})
                .status,
            0);
  // Withdraws both wiki edges, giving 2 retracted edges and 1 retraction.
  ASSERT_EQ(run({"retract", "--store", store, "--source", "wiki"}).status, 0);
  // Runs one view of show with or without --json and returns standard output, expecting success.
  const auto show = [&](const std::vector<std::string>& view, bool as_json) {
    std::vector<std::string> args = {"show", "--store", store};
    if (as_json) {
      args.push_back("--json");
    }
    args.insert(args.end(), view.begin(), view.end());
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };

  const json stats = json::parse(show({"stats"}, true));
  // Alien, Ridley Scott, Dan O'Bannon, Alien Resurrection, Jean-Pierre Jeunet and Nostromo make
  // six nodes.
  EXPECT_EQ(stats["nodes"], 6);
  EXPECT_EQ(stats["edges"], 5);
  EXPECT_EQ(stats["retracted_edges"], 2);
  // Three relations used: directed_by, authored_by and frobs, of which frobs is unknown.
  EXPECT_EQ(stats["relations"], 3);
  EXPECT_EQ(stats["unknown_relations"], 1);
  EXPECT_EQ(stats["sources"], 3);
  EXPECT_EQ(stats["retractions"], 1);
  EXPECT_EQ(stats["catalog"]["declared_relations"], 1);
  // Only kFilms' two lines carry observed_at, so they set both ends; valid_from comes only from
  // the authored_by line.
  EXPECT_EQ(stats["observed_at"]["earliest"], "2019-05-02T09:30:00Z");
  EXPECT_EQ(stats["observed_at"]["latest"], "2021-03-14T16:00:00Z");
  EXPECT_EQ(stats["valid_from"]["earliest"], "1979-05-25T00:00:00Z");
  EXPECT_EQ(lines_of(show({"stats"}, false))[0],
            "snapshot " + std::to_string(stats["snapshot"].get<int>()) +
                ": 6 entities, 5 statements (2 of them retracted)");

  const json relations = json::parse(show({"relations"}, true));
  std::map<std::string, int> used;
  for (const json& relation : relations["relations"]) {
    used[relation["name"]] = relation["edges"];
  }
  // The list is expected to hold fourteen relations, including those with no edges such as
  // remake_of.
  EXPECT_EQ(used.size(), 14U);
  // Two kFilms lines and the retracted wiki line about Alien Resurrection make 3.
  EXPECT_EQ(used["directed_by"], 3);
  EXPECT_EQ(used["remake_of"], 0);
  EXPECT_EQ(relations["unknown"],
            json::parse(R"([{"name": "frobs", "edges": 1, "retracted": 1}])"));
  const std::string relations_text = show({"relations"}, false);
  EXPECT_NE(relations_text.find("  directed_by: 3 statements (1 retracted), many values, work -> "
                                "person\n"),
            std::string::npos)
      << relations_text;
  EXPECT_NE(relations_text.find("  remake_of: 0 statements, many values (declared)\n"),
            std::string::npos)
      << relations_text;
  EXPECT_NE(relations_text.find("unknown relations (kept as written; declare them in a catalog"),
            std::string::npos)
      << relations_text;

  const json sources = json::parse(show({"sources"}, true));
  // Sorted by source id; studio-archive has its directed_by and its authored_by edge, and wiki
  // both of its now-retracted edges.
  EXPECT_EQ(sources["sources"], json::parse(R"([
      {"source_id": "film-encyclopedia", "edges": 1, "retracted": 0},
      {"source_id": "studio-archive", "edges": 2, "retracted": 0},
      {"source_id": "wiki", "edges": 2, "retracted": 2}])"));
  // The authored_by line and the two wiki lines give no evidence_family_id, which makes 3.
  EXPECT_EQ(sources["without_family"], 3);
  EXPECT_NE(show({"sources"}, false).find("  wiki: 2 statements (2 retracted)\n"),
            std::string::npos);

  // Names are matched as questions match them: the exact name first, then
  // names that hold its words; a typo gets the stored word meant.
  const json entities = json::parse(show({"entities", "--like", "alien"}, true));
  ASSERT_EQ(entities["entities"].size(), 2U);
  EXPECT_EQ(entities["entities"][0]["text"], "Alien");
  EXPECT_EQ(entities["entities"][0]["match"], "exact");
  EXPECT_EQ(entities["entities"][1]["text"], "Alien Resurrection");
  EXPECT_EQ(entities["entities"][1]["match"], "part");
  // "Alein" matches no stored name, so the view suggests the lowercase stored word it is closest
  // to.
  EXPECT_EQ(json::parse(show({"entities", "--like", "Alein"}, true))["suggestions"],
            json::array({"alien"}));
  // Alien has four outgoing edges (two directed_by, authored_by, frobs) and Ridley Scott two
  // incoming ones; 6 entities less the 2 shown leaves "4 more".
  EXPECT_EQ(
      lines_of(show({"entities", "--limit", "2"}, false)),
      (std::vector<std::string>{"entities (2 of 6):", "  Alien  (node 1, work; 4 out, 0 in)",
                                "  Ridley Scott  (node 2, person; 0 out, 2 in)",
                                "  ... 4 more: --limit N lists more, --like TEXT finds names"}));

  // A bare date given to --as-of is read as midnight UTC, as the echoed as_of shows; Ridley Scott
  // is the object of both kFilms edges, so two facts.
  const json facts = json::parse(show({"facts", "--as-of", "2024-06-01", "Ridley Scott"}, true));
  ASSERT_EQ(facts["entities"].size(), 1U);
  ASSERT_EQ(facts["entities"][0]["facts"].size(), 2U);
  EXPECT_EQ(facts["as_of"], "2024-06-01T00:00:00Z");
  EXPECT_EQ(facts["entities"][0]["facts"][0]["subject"]["text"], "Alien");
  EXPECT_EQ(facts["entities"][0]["facts"][0]["source_id"], "studio-archive");
  const std::string facts_text = show({"facts", "Alien"}, false);
  EXPECT_NE(facts_text.find("  Alien --directed_by--> Ridley Scott\n      source studio-archive, "
                            "family studio, observed 2019-05-02T09:30:00Z, no window"),
            std::string::npos)
      << facts_text;
  // The frobs line gave no family, yet the expected text shows "family wiki", its source id, along
  // with the retracted mark.
  EXPECT_NE(facts_text.find("  Alien --frobs--> Nostromo\n      source wiki, family wiki, no "
                            "window, confidence 0.85, retracted at snapshot"),
            std::string::npos)
      << facts_text;
  const Outcome missing = run({"show", "--store", store, "facts", "Alein"});
  EXPECT_EQ(missing.status, 1);
  // The name is echoed lowercased, and a suggestion follows; the status is 1 since the entity does
  // not exist.
  EXPECT_NE(missing.err.find("no stored entity is named 'alein'; did you mean"), std::string::npos)
      << missing.err;
}

// The small mistakes a first feed makes, each with what the command says
// and how it exits.
TEST_F(Cli, FeedPaperCutsAreCaughtAndNamed) {
  // One case per small feed mistake, run by the loop below.
  struct Case {
    const char* name;
    std::string file;  // written in the scratch folder; "" for none
    std::string text;
    // "@" stands for the written file's path, so that the path is known only after the scratch
    // directory exists.
    std::vector<std::string> args;  // "@" stands for the file's path
    int status;
    // A leading "@" is replaced by the file's path as well, so the expected message can begin with
    // the path.
    std::string err;  // a part of standard error ("" to expect none)
    std::string out;  // a part of standard output
    // Given only by the "standard input" case; the others default to empty input.
    std::string input = {};
  };
  const std::vector<Case> cases = {
      {"header row",
       "a.psv",
       "subject|relation|object\nA|caused|B\n",
       {"ingest", "@"},
       0,
       "@:1: skipped a header row that names the columns",
       "2 lines, 1 record, 0 rejected"},
      {"header row, csv",
       "a.csv",
       "Subject,Predicate,Object\nA,caused,B\n",
       {"ingest", "@"},
       0,
       "@:1: skipped a header row",
       "1 record"},
      {"byte-order mark",
       "a.psv",
       "\xEF\xBB\xBF"
       "Alien|caused|B\n",
       {"show", "--feed", "@", "--json", "entities"},
       0,
       "",
       "\"text\": \"Alien\""},
      {"csv quoting",
       "a.csv",
       "\"Scott, Ridley\",\"directed\"\"by\",Alien,,,source_id=s,\"span=a, b\"\n",
       {"show", "--feed", "@", "--json", "facts", "Scott, Ridley"},
       0,
       "",
       "\"span\": \"a, b\""},
      {"csv unclosed quote",
       "a.csv",
       "A,caused,B\n\"A,caused,B\n",
       {"ingest", "@"},
       0,
       "@:2: a quoted field is not closed on its line",
       "1 rejected"},
      {"statement the wrong way round",
       "a.psv",
       "Larry Page|author|PageRank|person|work\n",
       {"ingest", "@"},
       0,
       "",
       "line 1: 'Larry Page' is a person, and authored_by takes a work as its subject"},
      {"inverse alias with types the right way",
       "a.psv",
       "Ada|mother_of|Byron|person|person\nRain|caused_by|Storm|event|event\n",
       {"ingest", "@"},
       0,
       "",
       "0 warnings"},
      {"window key written otherwise",
       "a.psv",
       "A|caused|B|||valid_to=2020-01-01T00:00:00Z\n",
       {"ingest", "@"},
       0,
       "",
       "unknown annotation key 'valid_to'; did you mean 'valid_until'?"},
      {"jsonl predicate for relation",
       "a.jsonl",
       "{\"subject\": \"A\", \"predicate\": \"caused\", \"object\": \"B\"}\n"
       "{\"subject\": \"A\", \"predicate\": \"caused\", \"relation\": \"caused\", "
       "\"object\": \"C\"}\n",
       {"ingest", "@"},
       0,
       "@:2: both \"relation\" and \"predicate\": give one",
       "1 record"},
      {"every line rejected",
       "a.psv",
       "A|caused\nB|caused\n",
       {"ingest", "@"},
       1,
       "@: every line was rejected",
       "0 records"},
      {"standard input",
       "",
       "",
       {"ingest", "-:pipe"},
       0,
       "",
       "- (pipe, source stdin): 1 line",
       "A|caused|B\n"},
      {"day as instant",
       "a.psv",
       "A|caused|B\n",
       {"ask", "--feed", "@", "--as-of", "2015-01-01", "--json", "What did A cause?"},
       0,
       "",
       "\"as_of\": \"2015-01-01T00:00:00Z\""},
      {"bad instant",
       "a.psv",
       "A|caused|B\n",
       {"ask", "--feed", "@", "--as-of", "01/01/2015", "What did A cause?"},
       1,
       "--as-of: instant '01/01/2015' is not an RFC 3339 instant",
       ""},
      {"bad time",
       "a.psv",
       "A|caused|B|||observed_at=yesterday\n",
       {"ingest", "@"},
       0,
       "",
       "INVALID_TIME: 1 (e.g. line 1: observed_at 'yesterday' is not an RFC 3339 instant"},
      {"unknown key",
       "a.psv",
       "A|caused|B|||family=ops\n",
       {"ingest", "@"},
       0,
       "",
       "UNKNOWN_ANNOTATION_KEY: 1 (e.g. line 1: unknown annotation key 'family'; did you mean "
       "'evidence_family_id'?)"},
      {"unknown key, strict",
       "a.psv",
       "A|caused|B|||observed=2024-01-01T00:00:00Z\n",
       {"ingest", "--strict", "@"},
       1,
       "@:1: unknown annotation key 'observed'; did you mean 'observed_at'?",
       ""},
      {"mistyped command",
       "",
       "",
       {"asks", "Who?"},
       2,
       "unknown command 'asks'; did you mean 'ask'?",
       ""},
  };
  // For cases with no file (standard input, mistyped command), file stays empty, and any "@" would
  // become an empty argument.
  for (const Case& c : cases) {
    std::string file;
    if (!c.file.empty()) {
      file = path(c.file);
      write_file(file, c.text);
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg == "@" ? file : arg);
    }
    std::string err = c.err;
    // Only a leading "@" is substituted; elsewhere in the message it stays as written.
    if (err.starts_with("@")) {
      err = file + err.substr(1);
    }
    const Outcome result = run(args, c.input);
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
    // An empty expectation means standard error must be exactly empty, so no warning may be
    // printed there.
    if (err.empty()) {
      EXPECT_EQ(result.err, "") << c.name;
    } else {
      EXPECT_NE(result.err.find(err), std::string::npos) << c.name << "\n" << result.err;
    }
    // An empty c.out is found at position 0, so cases that give "" do not constrain standard
    // output.
    EXPECT_NE(result.out.find(c.out), std::string::npos) << c.name << "\n" << result.out;
  }

  // A strict run that stops, even after a feed that read, or a run whose
  // every line is rejected, leaves no store behind that it created.
  write_file(path("good.psv"), "A|caused|B\n");
  write_file(path("bad.psv"), "A|caused|B\nA|frobs|B\n");
  EXPECT_EQ(
      run({"ingest", "--strict", "--store", path("new.tsdb"), path("good.psv"), path("bad.psv")})
          .status,
      1);
  // The run failed and created the store, so no store file may be left behind.
  EXPECT_FALSE(fs::exists(path("new.tsdb")));
  // A non-strict run whose every line is rejected fails too, and likewise leaves no new store.
  write_file(path("bad.psv"), "A|caused\n");
  EXPECT_EQ(run({"ingest", "--store", path("new.tsdb"), path("bad.psv")}).status, 1);
  EXPECT_FALSE(fs::exists(path("new.tsdb")));
}

// Statuses, reason codes and set-aside reasons come with their plain
// sentence in the text and in `ask --help`; the engine's vocabulary waits
// for --verbose, and the JSON keeps it as it is.
TEST_F(Cli, TheAnswerSpeaksPlainly) {
  // The example feed answers "contested", which brings out the status sentence, a reason and an
  // uncommitted candidate.
  const std::vector<std::string> ask = {"ask",     "--feed", "examples/feeds/storage-outage.jsonl",
                                        "--as-of", kInstant, "What caused the storage outage?"};
  const Outcome plain = run(ask);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> lines = lines_of(plain.out);
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[1], "status: contested: credible evidence speaks against the best answer");
  EXPECT_TRUE(lines[2].starts_with("reason: ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("candidate, not committed: ")) << lines[3];
  // Words of the resolution engine must not appear in the default text.
  for (const char* engine : {"energy", "regime", "Lyapunov", "rounds:"}) {
    EXPECT_EQ(plain.out.find(engine), std::string::npos) << engine << "\n" << plain.out;
  }
  // The review contradicts the rival too; that does not speak against the
  // answer, so only the opposition to the candidate is listed.
  EXPECT_NE(plain.out.find("against 'disk failure':"), std::string::npos) << plain.out;
  // Only the opposition to the candidate itself is listed, not that to its rival.
  EXPECT_EQ(plain.out.find("against 'network partition':"), std::string::npos) << plain.out;
  std::vector<std::string> verbose_args = ask;
  verbose_args.push_back("--verbose");
  const Outcome verbose = run(verbose_args);
  // --verbose adds a rounds section that starts with the initial pass and its energy.
  EXPECT_NE(verbose.out.find("\nrounds:\n  initial pass: energy "), std::string::npos)
      << verbose.out;
  std::vector<std::string> json_args = ask;
  json_args.push_back("--json");
  const json answer = json::parse(run(json_args).out);
  // The JSON keeps the engine's terms whatever the text shows.
  EXPECT_TRUE(answer["trajectory"].contains("final_energy"));
  EXPECT_FALSE(answer["rounds"].empty());

  // The help explains each status in the same sentences as the answers; for earned_resolution only
  // the label is pinned.
  const Outcome help = run({"ask", "--help"});
  for (const char* line :
       {"  resolved: at least two independent sources agree and nothing credible speaks against it",
        "  contested: credible evidence speaks against the best answer",
        "  earned_resolution: ", "  retracted: it was withdrawn from the store"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

// Splits the arguments of an example header's "ask:" line: words, and
// double-quoted texts.
std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '"') {
      // With no closing quote, end is npos and substr takes the rest of the text; i then jumps to
      // the end.
      const std::size_t end = text.find('"', i + 1);
      args.push_back(text.substr(i + 1, end - i - 1));
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      const std::size_t end = text.find(' ', i);
      args.push_back(text.substr(i, end - i));
      // i stops at the space; the next iteration skips it.
      i = end == std::string::npos ? text.size() : end;
    }
  }
  return args;
}

// Every example feed answers as its header says: each "# ask:" line is run
// and the "# expect: STATUS ANSWER" line after it names the status and the
// answer's text ("none" for no answer).
TEST_F(Cli, EveryExampleFeedAnswersAsItsHeaderSays) {
  // directory_iterator gives no set order, so the files are visited in whatever order the file
  // system lists them.
  const fs::path examples = fs::path(kSourceDir) / "examples/feeds";
  std::set<std::string> statuses;
  std::size_t asked = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(examples)) {
    const std::string name = entry.path().filename().string();
    std::vector<std::string> args;
    for (const std::string& line : lines_of(read_file(entry.path()))) {
      if (line.rfind("# ask: ", 0) == 0) {
        // substr(7) drops "# ask: "; "ask" goes in front and "--json" at the end, after the
        // question, so the command must accept options placed after the question.
        args = split_args(line.substr(7));
        args.insert(args.begin(), "ask");
        args.push_back("--json");
      } else if (line.rfind("# expect: ", 0) == 0) {
        // An expect line needs an ask line before it in the same file; args is cleared after each
        // expect, so every expect needs its own ask line.
        ASSERT_FALSE(args.empty()) << name << ": an expect line without an ask line";
        const std::string expect = line.substr(10);
        // The status is the first word; the answer is the rest. "resolved Ridley Scott" gives
        // "resolved" and "Ridley Scott". With no space, find returns npos, npos + 1 wraps to 0,
        // and the answer is the whole text.
        const std::string status = expect.substr(0, expect.find(' '));
        const std::string answer = expect.substr(expect.find(' ') + 1);
        const Outcome result = run(args);
        ASSERT_EQ(result.status, 0) << name << ": " << result.err;
        const json got = json::parse(result.out);
        EXPECT_EQ(got["status"], status) << name << ": " << line << "\n" << got["reason_code"];
        // A yes/no question answers yes or no beside the node it commits to.
        const bool yes_no = got["understood"]["answer_kind"] == "yes_no";
        // A yes/no question is judged by its "yes_no" field, with "none" when that is not a
        // string; any other question by the answer's text, with "none" when the answer is null.
        const std::string said =
            yes_no ? (got["yes_no"].is_string() ? got["yes_no"].get<std::string>() : "none")
                   : (got["answer"].is_null() ? "none" : got["answer"]["text"].get<std::string>());
        EXPECT_EQ(said, answer) << name << ": " << line;
        statuses.insert(status);
        ++asked;
        args.clear();
      }
    }
  }
  // At least eight questions asked, and between them every one of the six statuses must be
  // answered somewhere.
  EXPECT_GE(asked, 8U);
  for (const char* status : {"resolved", "provisionally_resolved", "contested", "evidence_required",
                             "open", "abstain"}) {
    EXPECT_TRUE(statuses.contains(status)) << "no example answers " << status;
  }
}

// A store file and a database store fed the same feeds answer every
// example's questions, the golden one included, byte for byte: JSON with its
// fingerprints, the plain text, the views of `show`, and the same again
// after a retraction.
TEST_F(Cli, AStoreFileAndADatabaseAnswerEveryExampleAlike) {
  // The database comes from the test support code; an empty cluster name means none is configured,
  // and the test is skipped.
  if (tessarin::testing::test_cluster().empty()) {
    GTEST_SKIP() << "TESSARIN_TEST_PG is not set: no PostgreSQL cluster to test against";
  }
  // The golden feed is compared alongside every example feed.
  std::vector<fs::path> feeds = {fs::path(kSourceDir) / "tests/golden/ask_films.psv"};
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(kSourceDir) / "examples/feeds")) {
    feeds.push_back(entry.path());
  }
  std::size_t compared = 0;
  for (const fs::path& feed : feeds) {
    const std::string name = feed.stem().string();
    std::string error;
    // One new empty database per feed, so feeds do not see each other's statements; an empty name
    // means it failed, with the reason in error.
    const std::string database = tessarin::testing::fresh_database(&error);
    ASSERT_FALSE(database.empty()) << error;
    // The first is a store file in the scratch directory, the second the database's name; both are
    // passed to --store.
    const std::vector<std::string> stores = {path(name + ".tsdb"), database};
    // Runs `args` against each store (STORE in `args` stands for it) and
    // expects the same status, output and errors, the store's name aside.
    const auto alike = [&](std::vector<std::string> args) {
      std::vector<Outcome> outcomes;
      for (const std::string& store : stores) {
        std::vector<std::string> with = args;
        for (std::string& arg : with) {
          arg = arg == "STORE" ? store : arg;
        }
        Outcome outcome = run(with);
        for (std::string* text : {&outcome.out, &outcome.err}) {
          // Replacing with "STORE" cannot create a new match, since the store's name is a scratch
          // path or a database name, so the loop ends.
          for (std::size_t at; (at = text->find(store)) != std::string::npos;) {
            text->replace(at, store.size(), "STORE");
          }
        }
        outcomes.push_back(std::move(outcome));
      }
      // Labels a failure with the feed, the subcommand and the last argument, usually the question
      // or the view.
      const std::string what = name + ": " + args[0] + " " + args.back();
      EXPECT_EQ(outcomes[0].status, outcomes[1].status) << what << "\n" << outcomes[1].err;
      EXPECT_EQ(outcomes[0].out, outcomes[1].out) << what;
      EXPECT_EQ(outcomes[0].err, outcomes[1].err) << what;
      ++compared;
      return outcomes[0];
    };
    // The ingest's own report says how long it took: only its status compares.
    for (const std::string& store : stores) {
      // Ingested into both stores directly rather than through alike, since the report includes
      // timing.
      const Outcome ingested = run({"ingest", "--store", store, feed.string()});
      ASSERT_EQ(ingested.status, 0) << name << ": " << ingested.err;
    }
    std::vector<std::vector<std::string>> asks;
    for (const std::string& line : lines_of(read_file(feed))) {
      if (line.rfind("# ask: ", 0) == 0) {
        std::vector<std::string> args = split_args(line.substr(7));
        // Each --feed and the path after it become --store STORE, so the same question reads from
        // each store in turn; i + 1 < size keeps the path index in range.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i] == "--feed") {
            args[i] = "--store";
            args[i + 1] = "STORE";
          }
        }
        args.insert(args.begin(), "ask");
        asks.push_back(args);
      }
    }
    // The golden question is added for the golden feed, and its JSON must equal the golden object
    // from whichever store it comes, not only the store file compared with the database.
    if (name == "ask_films") {
      asks.push_back({"ask", "--store", "STORE", "--as-of", kInstant, "Who directed Alien?"});
      std::vector<std::string> json_ask = asks.back();
      // --json goes before the last element, the question, matching where the loop below puts it.
      json_ask.insert(json_ask.end() - 1, "--json");
      const Outcome asked = alike(json_ask);
      EXPECT_EQ(json::parse(asked.out),
                json::parse(read_file(fs::path(kSourceDir) / "tests/golden/ask_films.json")));
    }
    // Each question is compared both in plain text and as JSON.
    for (const std::vector<std::string>& ask : asks) {
      alike(ask);
      std::vector<std::string> json_ask = ask;
      json_ask.insert(json_ask.end() - 1, "--json");
      alike(json_ask);
    }
    for (const char* view : {"stats", "relations", "sources", "entities"}) {
      alike({"show", "--store", "STORE", "--json", view});
    }
    // The first statement's source withdrawn: the answers change alike.
    std::string source;
    // Takes the first source_id= annotation in the feed, ending at the first pipe, tab, quote,
    // space, comma or brace. "...|source_id=studio-archive|evidence_family_id=..." gives
    // "studio-archive"; the empty check makes later lines leave it alone.
    for (const std::string& line : lines_of(read_file(feed))) {
      if (const std::size_t at = line.find("source_id=");
          source.empty() && at != std::string::npos) {
        // When no delimiter follows, find_first_of returns npos and the substring runs to the end
        // of the line.
        source = line.substr(at + 10, line.find_first_of("|\t\" ,}", at + 10) - at - 10);
      }
    }
    // Feeds with no source_id= annotation skip the retraction comparison.
    if (!source.empty()) {
      alike({"retract", "--store", "STORE", "--json", "--source", source});
      for (const std::vector<std::string>& ask : asks) {
        std::vector<std::string> json_ask = ask;
        json_ask.insert(json_ask.end() - 1, "--json");
        alike(json_ask);
      }
      alike({"show", "--store", "STORE", "--json", "stats"});
    }
  }
  // Each alike call counts one comparison; at least forty across all feeds.
  EXPECT_GE(compared, 40U);
}

// Every subcommand refuses a store that is not a regular file at once: a
// FIFO is never opened in a way that waits for a writer to come along.
TEST_F(Cli, AFifoGivenAsTheStoreIsRefusedWithinASecond) {
  // A FIFO in place of the store file; opening one for reading normally blocks until a writer
  // appears.
  const std::string fifo = path("fifo.tsdb");
  // 0600 gives read and write to the owner only; a failed mkfifo stops the test, since nothing
  // below would mean anything.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(path("films.psv"), kFilms);
  const std::vector<std::vector<std::string>> commands = {
      {"ask", "--store", fifo, "Who directed Alien?"},
      {"check", "--store", fifo},
      {"hypotheses", "--store", fifo, "Who directed Alien?"},
      {"ingest", "--store", fifo, path("films.psv")},
      {"serve", "--store", fifo, "--port", "0"},
  };
  // What is caught is a wait on the FIFO, which would last until the run's
  // ten-second limit: the refusal is compared with what the same command
  // takes to refuse a store that does not exist, with seconds to spare, so
  // that a slow start of the program (under a sanitizer, on a busy machine)
  // is not held against it.
  const auto timed = [&](const std::vector<std::string>& args, Outcome* result) {
    const auto started = std::chrono::steady_clock::now();
    *result = run(args, "", 10);
    return std::chrono::steady_clock::now() - started;
  };
  for (std::vector<std::string> args : commands) {
    Outcome result;
    const auto refused = timed(args, &result);
    // Each subcommand refuses with status 1 and a message naming the path and the FIFO.
    EXPECT_EQ(result.status, 1) << args[0] << ": " << result.err;
    EXPECT_NE(result.err.find(fifo + ": byte 0: not a store: the path names a FIFO"),
              std::string::npos)
        << args[0] << ": " << result.err;
    // Every command has its store path at index 2, right after "--store", so the same slot takes a
    // path whose folder does not exist.
    args[2] = path("no/such/folder/store.tsdb");
    const auto missing = timed(args, &result);
    // The FIFO refusal may take at most five seconds longer than the missing-store refusal; a wait
    // on the FIFO would run into the ten-second limit and fail this.
    EXPECT_LT(refused, missing + std::chrono::seconds(5)) << args[0];
  }
}

// A complete last batch that fails its checksum is left out like a torn
// write, and the person reading from the store is told: `check --store`
// verifies every batch and says what it found, `ask` carries the note in its
// text and its JSON, and the next writer cuts the batch off and says so.
TEST_F(Cli, ADamagedLastBatchIsToldToWhoeverReadsTheStore) {
  const std::string store = path("films.tsdb");
  write_file(path("studio.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=studio|"
             "evidence_family_id=studio\n");
  write_file(path("almanac.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=almanac|"
             "evidence_family_id=almanac\n");
  // Two ingests, two batches: the check below expects exactly two.
  ASSERT_EQ(run({"ingest", "--store", store, path("studio.psv")}).status, 0);
  ASSERT_EQ(run({"ingest", "--store", store, path("almanac.psv")}).status, 0);

  Outcome result = run({"check", "--store", store, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  json checked = json::parse(result.out)["store"];
  EXPECT_EQ(checked["batches"], 2) << checked;
  EXPECT_EQ(checked["dropped_bytes"], 0) << checked;
  // With nothing dropped, the bytes verified are the whole file.
  EXPECT_EQ(checked["bytes"], fs::file_size(store)) << checked;
  result = run({"check", "--store", store});
  EXPECT_NE(result.out.find("every batch is whole and its checksums and records hold"),
            std::string::npos)
      << result.out;
  result = run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
  // An intact store adds no store_notes key to the answer.
  EXPECT_FALSE(json::parse(result.out).contains("store_notes")) << "nothing to tell";

  // The last byte of the second batch's payload flips: its frame still says
  // it is whole, its checksum says otherwise.
  const std::uint64_t whole = fs::file_size(store);
  std::string bytes = read_file(store);
  // XOR with 0x40 flips one bit of the file's last byte, which the comment above places in the
  // second batch's payload.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x40);
  write_file(store, bytes);
  result = run({"check", "--store", store, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  checked = json::parse(result.out)["store"];
  // Only the first batch counts now; the damaged one is reported as dropped.
  EXPECT_EQ(checked["batches"], 1) << checked;
  EXPECT_EQ(checked["dropped_puts"], 1) << checked;
  // The bytes kept plus the bytes dropped add up to the file's size before damage, so no byte goes
  // uncounted.
  EXPECT_EQ(checked["bytes"].get<std::uint64_t>() + checked["dropped_bytes"].get<std::uint64_t>(),
            whole)
      << checked;
  // Exactly one note, whose text is then looked for in the plain check and in ask.
  ASSERT_EQ(checked["notes"].size(), 1U) << checked;
  const std::string note = checked["notes"][0];
  EXPECT_NE(note.find("ignored a torn or corrupt last batch (batch checksum mismatch)"),
            std::string::npos)
      << note;
  result = run({"check", "--store", store});
  EXPECT_NE(result.out.find("the last one is damaged and is left out:\n  - " + note),
            std::string::npos)
      << result.out;

  // Status 0: a reader leaves the damaged batch out and answers from what remains, carrying the
  // note.
  result = run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(result.out)["store_notes"], json::array({note})) << result.out;
  result = run({"ask", "--store", store, "--as-of", kInstant, "Who directed Alien?"});
  EXPECT_NE(result.out.find("\nstore:\n  - " + note + "\n"), std::string::npos) << result.out;

  // The next writer removes the damaged batch before appending its own, and says so on standard
  // error.
  result = run({"ingest", "--store", store, path("almanac.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("cut off a torn or corrupt last batch (batch checksum mismatch)"),
            std::string::npos)
      << result.err;
  result = run({"check", "--store", store, "--json"});
  // One surviving batch and the new one make two again.
  EXPECT_EQ(json::parse(result.out)["store"]["batches"], 2) << result.out;
}

}  // namespace
