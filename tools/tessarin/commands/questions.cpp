// tessarin ask, check and hypotheses: questions and reports over a graph
// read from a store or from feeds (docs/cli.md).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "commands.h"
#include "render.h"
#include "report.h"
#include "source.h"

namespace tessarin::tools {
namespace {

bool write_file(const std::string& path, const std::string& text) {
  // "wb" truncates an existing file.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    print_error(path + ": cannot write: " + std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  // A short write and a failed close both count as failure and are reported with errno's text, so
  // data lost when the file is closed is not missed.
  if (!written || !closed) {
    print_error(path + ": cannot write: " + std::strerror(errno));
    return false;
  }
  return true;
}

// A person reads an answer or a report from a store with what opening the
// store found beside it: `store_notes` in the JSON, a "store:" section in
// the text. Both appear only when there is something to say.
void add_store_notes(const Graph& graph, nlohmann::json* document, std::string* text) {
  // Without a store report, or with no notes, neither output changes.
  if (!graph.store_report() || graph.store_report()->notes.empty()) {
    return;
  }
  const std::vector<std::string>& notes = graph.store_report()->notes;
  // Either output may be null, so one call can add the notes to the JSON only, to the text only,
  // or to both.
  if (document != nullptr) {
    (*document)["store_notes"] = notes;
  }
  if (text != nullptr) {
    *text += "\nstore:\n";
    for (const std::string& note : notes) {
      *text += "  - " + note + "\n";
    }
  }
}

// What `check --store` found in the file: every batch was read and its
// checksums and content verified when the store opened.
nlohmann::json store_check(const std::string& path, const StoreFileReport& report) {
  // Copies the report's counts and notes into the "store" object of the check document.
  return {{"path", path},
          {"batches", report.batches},
          {"puts", report.puts},
          {"bytes", report.bytes},
          {"dropped_bytes", report.dropped_bytes},
          {"dropped_puts", report.dropped_puts},
          {"notes", report.notes}};
}

std::string render_store_check(const std::string& path, const StoreFileReport& report) {
  std::string text = "store file " + path + ": " + counted(report.batches, "batch", "batches") +
                     ", " + counted(report.puts, "put", "puts") + ", " +
                     std::to_string(report.bytes) + " bytes; ";
  // With nothing dropped the report is one line, such as "store file S: 2 batches, 5 puts, 900
  // bytes; every batch is whole and its checksums and records hold".
  if (report.dropped_bytes == 0) {
    return text + "every batch is whole and its checksums and records hold\n";
  }
  // When bytes were dropped, the text treats report.bytes as the end of the whole batches and
  // lists the notes that describe the damage.
  text += "the batches before byte " + std::to_string(report.bytes) +
          " are whole and hold; the last one is damaged and is left out:\n";
  for (const std::string& note : report.notes) {
    text += "  - " + note + "\n";
  }
  return text;
}

bool check_instant(const std::string& instant) {
  std::string read;
  // The instant is only validated here; the value read is discarded, and as_of is passed on as
  // text.
  const Status status = read_instant(instant, &read);
  if (!status.is_ok()) {
    print_error("--as-of: " + status.message);
  }
  return status.is_ok();
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // Words are joined with single spaces, so {"Who", "directed", "Alien?"} gives "Who directed
    // Alien?" and an unquoted question reads the same as a quoted one; no words give "".
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// What ask, check and hypotheses share: check the instant, load the graph,
// have `make` build the answer's JSON document from the store, write it as a
// Graphviz graph when `dot_file` is named, and print it as JSON or as
// `render` writes it. A `make` that fails is bad input.
template <typename Make, typename Render>
int answer_with(const Source& source, const std::string& as_of, bool json, Make&& make,
                Render&& render, const std::string& dot_file = {}, bool check_store = false) {
  // The instant is checked before the graph loads, so a bad --as-of costs no load.
  if (!check_instant(as_of)) {
    return kExitBadInput;
  }
  Graph graph;
  // A failed load returns its own status, and graph.load gives the message.
  if (const int status = graph.load(source, check_store); status != kExitDone) {
    return status;
  }
  nlohmann::json document;
  if (const Status status = make(graph.db(), &document); !status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  // read_failure is checked after make, so a store read failure met while the answer was built
  // withholds the answer even when make succeeded.
  if (const Status failed = graph.read_failure(); !failed.is_ok()) {
    print_error(failed.message + "; the store could not be read whole, so no answer is given");
    return kExitBadInput;
  }
  // The dot file is written before anything is printed, so if it cannot be written nothing reaches
  // standard output.
  if (!dot_file.empty() && !write_file(dot_file, render_dot(document))) {
    return kExitBadInput;
  }
  std::string text;
  // When check_store is set and the graph has a store report, the store check takes the place of
  // the plain notes: its JSON carries the notes, and its text lists them when a batch was dropped.
  if (check_store && graph.store_report()) {
    document["store"] = store_check(source.store, *graph.store_report());
    if (!json) {
      text = render_store_check(source.store, *graph.store_report());
    }
  } else {
    // Here the notes go only into the JSON; the text gets them after `render`, so they come last.
    add_store_notes(graph, &document, nullptr);
  }
  if (json) {
    // JSON output replaces any text built above. Text output puts the store check first, then the
    // rendered answer, then any notes.
    text = dump_json(document, 2) + "\n";
  } else {
    text += render(document);
    if (!check_store) {
      add_store_notes(graph, nullptr, &text);
    }
  }
  std::fputs(text.c_str(), stdout);
  return kExitDone;
}

struct AskArgs {
  Source source;
  std::string mode = "standard";
  std::string as_of;
  bool evidence_only = false;
  std::uint32_t rounds = 3;
  bool json = false;
  std::string dot;
  std::vector<std::string> question;
  std::uint64_t snapshot = kCurrentSnapshot;  // the store as it was then
  bool verbose = false;                       // the engine's vocabulary too
};

int run_ask(const AskArgs& args) {
  AskRequest request{.question = join_words(args.question),
                     .as_of = args.as_of,
                     .evidence_only = args.evidence_only,
                     .rounds = args.rounds};
  (void)parse_query_mode(args.mode, &request.mode);
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* answer) {
        // kCurrentSnapshot stands for the latest and is never compared. Any other snapshot above
        // db.snapshot() is refused, so --snapshot 9 on a store at snapshot 5 is bad input.
        if (args.snapshot != kCurrentSnapshot && args.snapshot > db.snapshot()) {
          return Status::invalid_argument("--snapshot " + std::to_string(args.snapshot) +
                                          " is beyond the store, whose latest snapshot is " +
                                          std::to_string(db.snapshot()));
        }
        return ask_json(db, request, args.snapshot, answer);
      },
      [&](const nlohmann::json& answer) { return render_answer(answer, args.verbose); }, args.dot);
}

struct CheckArgs {
  Source source;
  std::string as_of;
  bool json = false;
};

int run_check(const CheckArgs& args) {
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* check) {
        // check always judges the current snapshot; only the instant comes from the arguments.
        return check_json(db, {.as_of = args.as_of}, kCurrentSnapshot, check);
      },
      render_check, {}, true);
}

struct HypothesesArgs {
  Source source;
  std::string mode = "standard";
  std::string as_of;
  std::uint64_t max = 8;
  bool json = false;
  std::vector<std::string> question;
};

int run_hypotheses(const HypothesesArgs& args) {
  HypothesesRequest request{
      .question = join_words(args.question), .as_of = args.as_of, .max_hypotheses = args.max};
  (void)parse_query_mode(args.mode, &request.mode);
  return answer_with(
      args.source, args.as_of, args.json,
      [&](const TessarinDB& db, nlohmann::json* hypotheses) {
        // Hypotheses are always drawn from the current snapshot, and there is no dot output.
        return hypotheses_json(db, request, kCurrentSnapshot, hypotheses);
      },
      render_hypotheses);
}

void add_mode_and_instant(CLI::App* command, std::string* mode, std::string* as_of) {
  command->add_option("--mode", *mode, "query mode: factual, standard or theoretical")
      ->check(CLI::IsMember({"factual", "standard", "theoretical"}))
      ->capture_default_str();
  command->add_option("--as-of", *as_of,
                      "RFC 3339 instant at which evidence windows are judged (default: now)");
}

}  // namespace

void add_ask_command(CLI::App& app, int* status) {
  auto args = std::make_shared<AskArgs>();
  CLI::App* command = app.add_subcommand("ask", "Ask a governed question");
  add_source(command, &args->source);
  add_mode_and_instant(command, &args->mode, &args->as_of);
  command->add_flag("--evidence-only", args->evidence_only,
                    "show the evidence without selecting an answer");
  command->add_option("--rounds", args->rounds, "recovery rounds, 0 to 3")
      ->check(CLI::Range(0, 3))
      ->capture_default_str();
  command->add_flag("--json", args->json, "print the whole result as one JSON object");
  command->add_option("--dot", args->dot, "write the evidence as a Graphviz graph to FILE");
  command->add_option("--snapshot", args->snapshot,
                      "ask the store as it was at this snapshot (default: the latest)");
  command->add_flag("--verbose", args->verbose,
                    "also show the engine's own account: recovery rounds, energies, regimes");
  command->footer(meanings_help());
  command->add_option("QUESTION", args->question, "the question, e.g. \"Who directed Alien?\"")
      ->required();
  command->callback([args, status] {
    // Hidden feed names are restored before the source is checked; with no source, the status is
    // usage and nothing runs.
    restore_feed_names(&args->source.feeds);
    *status = has_source(args->source) ? run_ask(*args) : kExitUsage;
  });
}

void add_check_command(CLI::App& app, int* status) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App* command = app.add_subcommand(
      "check",
      "Report provenance findings and window problems of the stored edges; with --store, "
      "also verify every batch of the store file and say what was found");
  add_source(command, &args->source);
  command->add_option("--as-of", args->as_of,
                      "RFC 3339 instant at which windows are judged (default: now)");
  command->add_flag("--json", args->json, "print the report as one JSON object");
  command->callback([args, status] {
    restore_feed_names(&args->source.feeds);
    *status = has_source(args->source) ? run_check(*args) : kExitUsage;
  });
}

void add_hypotheses_command(CLI::App& app, int* status) {
  auto args = std::make_shared<HypothesesArgs>();
  CLI::App* command =
      app.add_subcommand("hypotheses", "List the competing hypotheses for a question");
  add_source(command, &args->source);
  add_mode_and_instant(command, &args->mode, &args->as_of);
  command->add_option("--max", args->max, "most hypotheses to list, 1 to 16")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  command->add_flag("--json", args->json, "print the set as one JSON object");
  command->add_option("QUESTION", args->question, "the question")->required();
  command->callback([args, status] {
    restore_feed_names(&args->source.feeds);
    *status = has_source(args->source) ? run_hypotheses(*args) : kExitUsage;
  });
}

}  // namespace tessarin::tools
