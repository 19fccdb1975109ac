// tessarin retract: withdraw statements from a store, appending one
// retraction record (docs/cli.md, "tessarin retract").

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "catalog.h"
#include "commands.h"
#include "feeds.h"
#include "json_parts.h"
#include "retraction.h"
#include "tessarin/store.h"

namespace tessarin::tools {
namespace {

// Withdrawn edges listed one per line in the text output before a count
// stands for the rest.
constexpr std::size_t kListed = 20;

// Filled in by the options of setup_retract while the command line is parsed, then read by
// run_retract in the command's callback. feeds holds the FEED arguments as written,
// PATH[:FORMAT[:SOURCE]], and parse_feed_arguments splits them later.
struct RetractArgs {
  std::string store;
  std::string source;
  std::vector<std::string> feeds;
  bool plain = false;
  bool dry_run = false;
  bool json = false;
};

// Reads the statements of one feed into `*request`; false after a message.
bool read_statements(const FeedArgument& feed, bool plain, RetractRequest* request,
                     std::vector<std::string>* sources) {
  // Reads the feed in chunks of kChunkLines lines. Each parsed record goes to request->statements,
  // its line to request->lines and the feed's path to *sources, so the three vectors stay
  // index-aligned; run_retract relies on that to name the feed of a statement not found. A failing
  // open, read or parse stops at once, while errors about single lines are printed and the rest of
  // the chunk still counts.
  std::unique_ptr<FeedReader> reader;
  if (const Status status = FeedReader::open(feed.path, &reader); !status.is_ok()) {
    print_error(status.message);
    return false;
  }
  std::string text;
  // Passed to next by pointer and then handed to read_feed_records, so lines are numbered within
  // the whole feed rather than within the chunk.
  std::uint64_t first_line = 1;
  for (;;) {
    if (const Status status = reader->next(kChunkLines, &text, &first_line); !status.is_ok()) {
      print_error(status.message);
      return false;
    }
    // An empty chunk ends the feed. A feed that yields no statement still returns true, and
    // run_retract refuses the request if every feed was like that.
    if (text.empty()) {
      return true;
    }
    // A statement names its source only when the line or the feed argument
    // says one: then only that source's edges are withdrawn.
    FeedRecords read;
    if (const Status status = read_feed_records(text,
                                                {.format = feed.format,
                                                 .source = feed.source_given ? feed.source : "",
                                                 .annotated = !plain,
                                                 .first_line = first_line},
                                                &read);
        !status.is_ok()) {
      print_error(at_line(feed.path, status.message));
      return false;
    }
    for (const std::string& message : read.errors) {
      print_error(at_line(feed.path, message));
    }
    for (std::size_t i = 0; i < read.records.size(); ++i) {
      request->statements.push_back(std::move(read.records[i]));
      request->lines.push_back(read.lines[i]);
      sources->push_back(feed.path);
    }
  }
}

CLI::App* setup_retract(CLI::App& app, RetractArgs* args) {
  CLI::App* command = app.add_subcommand(
      "retract",
      "Withdraw statements from a store: appends a retraction record; earlier snapshots still "
      "read them");
  command->add_option("--store", args->store, "store file to retract from")->required();
  command->add_option("--source", args->source,
                      "withdraw only what this source said; with no FEED, everything it said");
  command->add_flag("--plain", args->plain, "read FEED without key=value annotations");
  command->add_flag("--dry-run", args->dry_run, "list what would be withdrawn, write nothing");
  command->add_flag("--json", args->json, "print what was withdrawn as one JSON object");
  command->add_option("FEED", args->feeds,
                      "statements to withdraw, PATH[:FORMAT[:SOURCE]] as for ingest; a "
                      "statement withdraws every stored edge that states it, from its source "
                      "when the line, SOURCE or --source names one");
  return command;
}

int run_retract(const RetractArgs& args) {
  // At least one of FEED or --source is needed; with --source alone the request carries no
  // statements, only the source to withdraw.
  if (args.feeds.empty() && args.source.empty()) {
    print_error("retract: give the statements to withdraw (FEED...) or --source ID");
    return kExitUsage;
  }
  std::vector<FeedArgument> feeds;
  if (!parse_feed_arguments(args.feeds, &feeds)) {
    return kExitUsage;
  }
  std::unique_ptr<Store> store;
  StoreFileReport opened;
  // A dry run opens the store without asking to be its writer.
  if (const Status status = open_store(args.store, {.writer = !args.dry_run}, &store, &opened);
      !status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  // Notes from opening are printed but do not stop the command.
  for (const std::string& note : opened.notes) {
    print_error(note);
  }
  TessarinDB& db = store->db();
  PredicateCatalog catalog;
  if (const Status status = store_catalog(db, kCurrentSnapshot, &catalog); !status.is_ok()) {
    print_error(args.store + ": " + status.message);
    return kExitBadInput;
  }

  RetractRequest request{.source = args.source, .dry_run = args.dry_run};
  std::vector<std::string> statement_feeds;
  for (const FeedArgument& feed : feeds) {
    if (!read_statements(feed, args.plain, &request, &statement_feeds)) {
      return kExitBadInput;
    }
  }
  // When feeds were given but none yielded a statement, the request is refused here rather than
  // sent on with an empty statement list.
  if (!feeds.empty() && request.statements.empty()) {
    print_error("retract: the feeds name no statement");
    return kExitBadInput;
  }
  // Recorded with the retraction to say how it was made, plus the source when --source narrowed
  // it.
  request.why = {{"via", "retract"}};
  if (!args.source.empty()) {
    request.why["source_id"] = args.source;
  }
  RetractReport report;
  {
    // The writer guard spans both the retraction and the flush, so no other write lands between
    // them; a dry run takes it too.
    const std::unique_lock<std::mutex> guard = store->writer_guard();
    if (const Status status = retract_statements(db, catalog, request, &report); !status.is_ok()) {
      print_error(args.store + ": " + status.message);
      return kExitBadInput;
    }
    if (!args.dry_run) {
      if (const Status status = store->flush(); !status.is_ok()) {
        print_error(status.message);
        return kExitBadInput;
      }
    }
  }
  // report.not_found[i] pairs with report.missing[i], which indexes statement_feeds; that gives
  // the feed path each message is located in.
  for (std::size_t i = 0; i < report.not_found.size(); ++i) {
    print_error(at_line(statement_feeds[report.missing[i]], report.not_found[i]));
  }

  // Edges are rendered at the store's latest snapshot, taken after the retraction.
  JsonParts parts(db, db.snapshot(), current_instant_text());
  if (args.json) {
    nlohmann::json edges = nlohmann::json::array();
    for (const EdgeId edge : report.edges) {
      edges.push_back(parts.edge(edge, nullptr));
    }
    const nlohmann::json out = {
        {"store", args.store},
        {"dry_run", args.dry_run},
        {"snapshot",
         report.snapshot == 0 ? nlohmann::json(nullptr) : nlohmann::json(report.snapshot)},
        {"statements", request.statements.size()},
        {"statements_found", report.found},
        {"not_found", report.not_found},
        {"edges", std::move(edges)},
    };
    std::fputs((dump_json(out, 2) + "\n").c_str(), stdout);
  } else {
    std::string text;
    const std::size_t count = report.edges.size();
    const std::string edges = counted(count, "edge", "edges");
    if (count == 0) {
      text = "nothing to retract: no live statement of the store matches\n";
    } else if (args.dry_run) {
      text = "would retract " + edges + " (dry run, nothing written):\n";
    } else {
      text = "retracted " + edges + " at snapshot " + std::to_string(report.snapshot) +
             "; snapshots before " + std::to_string(report.snapshot) + " still read them:\n";
    }
    // At most kListed edges are listed: with 25 edges, 20 lines are printed and then "and 5 more".
    for (std::size_t i = 0; i < count && i < kListed; ++i) {
      const nlohmann::json edge = parts.edge(report.edges[i], nullptr);
      text += "  " + edge["subject"]["text"].get<std::string>() + " --" +
              edge["relation"].get<std::string>() + "--> " +
              edge["object"]["text"].get<std::string>() + "  (source " +
              (edge["source_id"].is_string() ? edge["source_id"].get<std::string>()
                                             : std::string("none")) +
              ")\n";
    }
    if (count > kListed) {
      text += "  and " + std::to_string(count - kListed) + " more\n";
    }
    std::fputs(text.c_str(), stdout);
  }
  // Exits with kExitBadInput whenever no edge matched, dry run included, so a script can tell that
  // nothing was or would be withdrawn.
  return report.edges.empty() ? kExitBadInput : kExitDone;
}

}  // namespace

// The arguments live in a shared_ptr held by the callback, so the pointers given to CLI11 in
// setup_retract stay valid until the callback runs. restore_feed_names rewrites the FEED strings
// before run_retract parses them.
void add_retract_command(CLI::App& app, int* status) {
  auto args = std::make_shared<RetractArgs>();
  CLI::App* command = setup_retract(app, args.get());
  command->callback([args, status] {
    restore_feed_names(&args->feeds);
    *status = run_retract(*args);
  });
}

}  // namespace tessarin::tools
