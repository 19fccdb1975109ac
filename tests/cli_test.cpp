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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#ifdef TESSARIN_CLI_PATH
constexpr const char* kBinary = TESSARIN_CLI_PATH;
#else
constexpr const char* kBinary = "";
#endif
constexpr const char* kSourceDir = TESSARIN_SOURCE_DIR;
constexpr const char* kInstant = "2024-06-01T00:00:00Z";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A scratch directory per test, removed afterwards.
class Cli : public ::testing::Test {
 protected:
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
    write_file(dir_ / "stdin", input);
    std::string command = "cd " + quoted(kSourceDir) + " && ";
    if (kill_after_seconds > 0) {
      command += "timeout -s KILL " + std::to_string(kill_after_seconds) + " ";
    }
    command += quoted(kBinary);
    for (const std::string& arg : args) {
      command += " " + quoted(arg);
    }
    command += " <" + quoted((dir_ / "stdin").string()) + " >" +
               quoted((dir_ / "stdout").string()) + " 2>" + quoted((dir_ / "stderr").string());
    const int raw = std::system(command.c_str());
    Outcome result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(dir_ / "stdout");
    result.err = read_file(dir_ / "stderr");
    return result;
  }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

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
  const Outcome asked = run({"ask", "--feed", "tests/golden/ask_films.psv", "--as-of", kInstant,
                             "--json", "Who directed Alien?"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  const fs::path golden = fs::path(kSourceDir) / "tests/golden/ask_films.json";
  if (std::getenv("TESSARIN_UPDATE_GOLDEN") != nullptr) {
    write_file(golden, asked.out);
  }
  const json actual = json::parse(asked.out);
  const json expected = json::parse(read_file(golden));
  EXPECT_EQ(actual, expected) << json::diff(expected, actual).dump(2);
  // The documented order: how the question was read, then the verdict.
  EXPECT_EQ(asked.out.rfind("{\n  \"understood\": {", 0), 0U) << asked.out.substr(0, 80);
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(asked.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : in_order.items()) {
    keys.push_back(key);
  }
  ASSERT_GE(keys.size(), 3U);
  EXPECT_EQ(keys[1], "status");
  EXPECT_EQ(keys[2], "reason_code");
}

TEST_F(Cli, ExitStatusesSayWhetherTheWorkWasDone) {
  write_file(path("films.psv"), kFilms);
  write_file(path("bad.psv"), "Alien|directed_by\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"answer", {"ask", "--feed", path("films.psv"), "Who directed Alien?"}, 0},
      {"no answer is still work done", {"ask", "--feed", path("films.psv"), "Who is Zorro?"}, 0},
      {"evidence only", {"ask", "--feed", path("films.psv"), "--evidence-only", "Alien?"}, 0},
      {"check", {"check", "--feed", path("films.psv")}, 0},
      {"hypotheses", {"hypotheses", "--feed", path("films.psv"), "Who directed Alien?"}, 0},
      {"help", {"ask", "--help"}, 0},
      {"bad lines without --strict", {"ingest", path("bad.psv")}, 0},
      {"bad lines with --strict", {"ingest", "--strict", path("bad.psv")}, 1},
      {"missing feed", {"ingest", path("missing.psv")}, 1},
      {"bad instant", {"ask", "--feed", path("films.psv"), "--as-of", "2024-06-01", "q"}, 1},
      {"not a store", {"ask", "--store", path("films.psv"), "q"}, 1},
      {"missing store", {"check", "--store", path("missing.tsdb")}, 1},
      {"no subcommand", {}, 2},
      {"unknown subcommand", {"frobnicate"}, 2},
      {"no question", {"ask", "--feed", path("films.psv")}, 2},
      {"no source", {"ask", "Who directed Alien?"}, 2},
      {"store and feed", {"ask", "--store", "s", "--feed", path("films.psv"), "q"}, 2},
      {"bad mode", {"ask", "--feed", path("films.psv"), "--mode", "exact", "q"}, 2},
      {"too many rounds", {"ask", "--feed", path("films.psv"), "--rounds", "4", "q"}, 2},
      {"unknown format", {"ingest", path("films.psv") + ":csv"}, 2},
      {"format not told", {"ingest", path("stdin")}, 2},
      {"no embedding width", {"ingest", "--dimension", "0", path("films.psv")}, 2},
  };
  for (const Case& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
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
  const Outcome result = run({"ingest", path("mixed.psv")});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string file = path("mixed.psv");
  EXPECT_EQ(lines_of(result.err),
            (std::vector<std::string>{
                "tessarin: " + file + ":3: cannot parse pipe relation",
                "tessarin: " + file + ":5: confidence 'high' is not a number",
                "tessarin: " + file + ":6: annotation 'novalue' has no '='",
                "tessarin: " + file + ":7: annotation '=x' has an empty key",
                "tessarin: " + file + ":8: confidence 'inf' is not a finite number",
            }));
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
  for (const Case& c : cases) {
    write_file(path(c.feed), "# first line\n" + c.text);
    const Outcome result = run({"ingest", path(c.feed)});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "tessarin: " + path(c.feed) + ":" + c.message + "\n") << c.name;
  }
}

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
  EXPECT_EQ(mixed.err.substr(0, mixed.err.find(" bare")), "tessarin: " + path("mixed.psv") + ":4:");
  // Windows line ends are fine.
  write_file(path("dos.psv"), "a|caused|b\r\nb|caused|c\r\n");
  EXPECT_EQ(run({"ingest", path("dos.psv")}).status, 0);
}

TEST_F(Cli, StandardInputIsAFeedWithAnExplicitFormat) {
  const Outcome result = run(
      {"ask", "--feed", "-:pipe:clipboard", "--as-of", kInstant, "--json", "Who directed Alien?"},
      kFilms);
  ASSERT_EQ(result.status, 0) << result.err;
  const json answer = json::parse(result.out);
  EXPECT_EQ(answer["status"], "resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");
}

TEST_F(Cli, AStoreKeepsWhatWasIngestedForLaterQuestions) {
  const std::string store = path("films.tsdb");
  write_file(path("studio.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=studio-archive|"
             "evidence_family_id=studio\n");
  write_file(path("encyclopedia.psv"),
             "Alien|directed_by|Ridley Scott|work|person|source_id=film-encyclopedia|"
             "evidence_family_id=encyclopedia\n");
  const auto ask = [&] {
    const Outcome result =
        run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  };

  Outcome result = run({"ingest", "--store", store, path("studio.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("store " + store + ": 2 nodes, 1 edge"), std::string::npos)
      << result.out;
  json answer = ask();
  EXPECT_EQ(answer["status"], "provisionally_resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");

  // A second ingest appends; the same names find the same nodes.
  result = run({"ingest", "--store", store, path("encyclopedia.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("store " + store + ": 2 nodes, 2 edges"), std::string::npos)
      << result.out;
  answer = ask();
  EXPECT_EQ(answer["status"], "resolved");
  EXPECT_EQ(answer["answer"]["text"], "Ridley Scott");
  EXPECT_EQ(answer["paths"].size(), 2U);

  // The store keeps its embedding width.
  result = run({"ingest", "--store", store, "--dimension", "512", path("studio.psv")});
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
  EXPECT_EQ(check["edges"], 5);
  EXPECT_EQ(check["edges_with_findings"], 2);
  std::map<std::string, std::uint64_t> findings;
  for (const json& entry : check["findings"]) {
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
  EXPECT_EQ(check["lifecycle"], (json{{"active", 4}, {"revoked", 1}}));
  EXPECT_EQ(check["findings"][0]["examples"][0]["message"], "timestamp is not RFC3339");
}

TEST_F(Cli, DotOutputIsAGraphThatGraphvizAccepts) {
  if (std::system("command -v dot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Graphviz's dot is not installed";
  }
  const std::string graph = path("evidence.dot");
  const Outcome result = run({"ask", "--feed", "examples/feeds/storage-outage.jsonl", "--as-of",
                              kInstant, "--dot", graph, "What caused the storage outage?"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string dot = read_file(graph);
  // The answer marked, support green, the contradiction red and dashed.
  EXPECT_NE(dot.find("[label=\"disk failure\", style=\"rounded,filled,bold\""), std::string::npos)
      << dot;
  EXPECT_NE(dot.find("label=\"contradicts\\nreview\", color=red, fontcolor=red, style=dashed"),
            std::string::npos)
      << dot;
  const std::string command = "dot -Tsvg " + quoted(graph) + " -o " + quoted(path("e.svg"));
  EXPECT_EQ(std::system(command.c_str()), 0) << dot;
  EXPECT_NE(read_file(path("e.svg")).find("<svg"), std::string::npos);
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
      const std::size_t end = text.find('"', i + 1);
      args.push_back(text.substr(i + 1, end - i - 1));
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      const std::size_t end = text.find(' ', i);
      args.push_back(text.substr(i, end - i));
      i = end == std::string::npos ? text.size() : end;
    }
  }
  return args;
}

// Every example feed answers as its header says: each "# ask:" line is run
// and the "# expect: STATUS ANSWER" line after it names the status and the
// answer's text ("none" for no answer).
TEST_F(Cli, EveryExampleFeedAnswersAsItsHeaderSays) {
  const fs::path examples = fs::path(kSourceDir) / "examples/feeds";
  std::set<std::string> statuses;
  std::size_t asked = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(examples)) {
    const std::string name = entry.path().filename().string();
    std::vector<std::string> args;
    for (const std::string& line : lines_of(read_file(entry.path()))) {
      if (line.rfind("# ask: ", 0) == 0) {
        args = split_args(line.substr(7));
        args.insert(args.begin(), "ask");
        args.push_back("--json");
      } else if (line.rfind("# expect: ", 0) == 0) {
        ASSERT_FALSE(args.empty()) << name << ": an expect line without an ask line";
        const std::string expect = line.substr(10);
        const std::string status = expect.substr(0, expect.find(' '));
        const std::string answer = expect.substr(expect.find(' ') + 1);
        const Outcome result = run(args);
        ASSERT_EQ(result.status, 0) << name << ": " << result.err;
        const json got = json::parse(result.out);
        EXPECT_EQ(got["status"], status) << name << ": " << line << "\n" << got["reason_code"];
        // A yes/no question answers yes or no beside the node it commits to.
        const bool yes_no = got["understood"]["answer_kind"] == "yes_no";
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
  EXPECT_GE(asked, 8U);
  for (const char* status : {"resolved", "provisionally_resolved", "contested", "evidence_required",
                             "open", "abstain"}) {
    EXPECT_TRUE(statuses.contains(status)) << "no example answers " << status;
  }
}

// Every subcommand refuses a store that is not a regular file at once: a
// FIFO is never opened in a way that waits for a writer to come along.
TEST_F(Cli, AFifoGivenAsTheStoreIsRefusedWithinASecond) {
  const std::string fifo = path("fifo.tsdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(path("films.psv"), kFilms);
  const std::vector<std::vector<std::string>> commands = {
      {"ask", "--store", fifo, "Who directed Alien?"},
      {"check", "--store", fifo},
      {"hypotheses", "--store", fifo, "Who directed Alien?"},
      {"ingest", "--store", fifo, path("films.psv")},
      {"serve", "--store", fifo, "--port", "0"},
  };
  // The second is counted beyond what the same command takes to refuse a
  // store that does not exist, so that a slow start of the program (under a
  // sanitizer, on a busy machine) is not held against the refusal.
  const auto timed = [&](const std::vector<std::string>& args, Outcome* result) {
    const auto started = std::chrono::steady_clock::now();
    *result = run(args, "", 10);
    return std::chrono::steady_clock::now() - started;
  };
  for (std::vector<std::string> args : commands) {
    Outcome result;
    const auto refused = timed(args, &result);
    EXPECT_EQ(result.status, 1) << args[0] << ": " << result.err;
    EXPECT_NE(result.err.find(fifo + ": byte 0: not a store: the path names a FIFO"),
              std::string::npos)
        << args[0] << ": " << result.err;
    args[2] = path("no/such/folder/store.tsdb");
    const auto missing = timed(args, &result);
    EXPECT_LT(refused, missing + std::chrono::seconds(1)) << args[0];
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
  ASSERT_EQ(run({"ingest", "--store", store, path("studio.psv")}).status, 0);
  ASSERT_EQ(run({"ingest", "--store", store, path("almanac.psv")}).status, 0);

  Outcome result = run({"check", "--store", store, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  json checked = json::parse(result.out)["store"];
  EXPECT_EQ(checked["batches"], 2) << checked;
  EXPECT_EQ(checked["dropped_bytes"], 0) << checked;
  EXPECT_EQ(checked["bytes"], fs::file_size(store)) << checked;
  result = run({"check", "--store", store});
  EXPECT_NE(result.out.find("every batch is whole and its checksums and records hold"),
            std::string::npos)
      << result.out;
  result = run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
  EXPECT_FALSE(json::parse(result.out).contains("store_notes")) << "nothing to tell";

  // The last byte of the second batch's payload flips: its frame still says
  // it is whole, its checksum says otherwise.
  const std::uint64_t whole = fs::file_size(store);
  std::string bytes = read_file(store);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x40);
  write_file(store, bytes);
  result = run({"check", "--store", store, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  checked = json::parse(result.out)["store"];
  EXPECT_EQ(checked["batches"], 1) << checked;
  EXPECT_EQ(checked["dropped_puts"], 1) << checked;
  EXPECT_EQ(checked["bytes"].get<std::uint64_t>() + checked["dropped_bytes"].get<std::uint64_t>(),
            whole)
      << checked;
  ASSERT_EQ(checked["notes"].size(), 1U) << checked;
  const std::string note = checked["notes"][0];
  EXPECT_NE(note.find("ignored a torn or corrupt last batch (batch checksum mismatch)"),
            std::string::npos)
      << note;
  result = run({"check", "--store", store});
  EXPECT_NE(result.out.find("the last one is damaged and is left out:\n  - " + note),
            std::string::npos)
      << result.out;

  result = run({"ask", "--store", store, "--as-of", kInstant, "--json", "Who directed Alien?"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(result.out)["store_notes"], json::array({note})) << result.out;
  result = run({"ask", "--store", store, "--as-of", kInstant, "Who directed Alien?"});
  EXPECT_NE(result.out.find("\nstore:\n  - " + note + "\n"), std::string::npos) << result.out;

  result = run({"ingest", "--store", store, path("almanac.psv")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("cut off a torn or corrupt last batch (batch checksum mismatch)"),
            std::string::npos)
      << result.err;
  result = run({"check", "--store", store, "--json"});
  EXPECT_EQ(json::parse(result.out)["store"]["batches"], 2) << result.out;
}

}  // namespace
