// tessarin show: what a store holds, in five views (docs/cli.md, "tessarin
// show").

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "commands.h"
#include "inspect.h"
#include "render.h"
#include "source.h"

namespace tessarin::tools {
namespace {

// Filled by the options of show and of its views. view is set by the callback of whichever view
// subcommand was given, and source by add_source.
struct ShowArgs {
  std::string view;                           // stats, relations, sources, entities or facts
  std::string like;                           // entities: the name to match
  std::string entity;                         // facts: the entity
  // 0 means no --limit was given, and run_show then uses kEntities or kFacts. The option's range,
  // 1 to 2^40, keeps 0 from being given explicitly.
  std::uint64_t limit = 0;                    // entities and facts; 0: the view's default
  std::string as_of;                          // facts: the instant windows are judged at
  std::uint64_t snapshot = kCurrentSnapshot;  // the snapshot to read
  bool json = false;
  Source source;
};

constexpr std::uint64_t kEntities = 100;  // entities listed unless --limit says otherwise
constexpr std::uint64_t kFacts = 500;     // statements per entity unless --limit says otherwise

// Each view's callback only records its name; the work is done in the callback of show itself.
CLI::App* view(CLI::App* show, ShowArgs* args, const char* name, const char* description) {
  CLI::App* command = show->add_subcommand(name, description);
  // The options of `show` may come after the view too.
  command->fallthrough();
  command->callback([args, name] { args->view = name; });
  return command;
}

// Adds `show` with its views as subcommands of their own.
CLI::App* setup_show(CLI::App& app, ShowArgs* args) {
  CLI::App* show = app.add_subcommand(
      "show",
      "See what a store holds: stats, relations, sources, entities [--like TEXT], facts "
      "ENTITY");
  // Exactly one view must be named, so run_show's final else can treat anything not matched before
  // it as facts.
  show->require_subcommand(1, 1);
  show->add_flag("--json", args->json, "print the view as one JSON object");
  show->add_option("--snapshot", args->snapshot,
                   "read the store as it was at this snapshot (default: the latest)");
  view(show, args, "stats", "Counts, snapshot and the time span of the evidence");
  view(show, args, "relations",
       "The catalog's relations with how many edges use each, and the unknown ones");
  view(show, args, "sources", "Sources and evidence families with their edge counts");
  CLI::App* entities = view(show, args, "entities",
                            "Entities with their names and ids, matched as questions match them");
  entities->add_option("--like", args->like,
                       "only entities named so, then those whose names hold its words");
  entities->add_option("--limit", args->limit, "most entities to list (default 100)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
  CLI::App* facts =
      view(show, args, "facts", "Every statement about an entity, both ways, with its evidence");
  facts->add_option("ENTITY", args->entity, "the entity's name, as stored")->required();
  facts->add_option("--as-of", args->as_of,
                    "instant at which windows are judged: RFC 3339 or a day (default: now)");
  facts->add_option("--limit", args->limit, "most statements per entity (default 500)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
  return show;
}

// Picks the builder and renderer of the named view and builds the view's JSON at the requested
// snapshot. It then prints either that JSON or the renderer's text. Any failure prints one message
// and returns kExitBadInput with nothing on stdout.
int run_show(const Graph& graph, const TessarinDB& db, const ShowArgs& args) {
  // kCurrentSnapshot stands for the latest and is not compared. Any other number must not exceed
  // the store's latest: --snapshot 9 against a store at 7 is refused.
  if (args.snapshot != kCurrentSnapshot && args.snapshot > db.snapshot()) {
    print_error("--snapshot " + std::to_string(args.snapshot) +
                " is beyond the store, whose latest snapshot is " + std::to_string(db.snapshot()));
    return kExitBadInput;
  }
  nlohmann::json document;
  Status status;
  std::string (*render)(const nlohmann::json&) = nullptr;
  if (args.view == "stats") {
    status = stats_json(db, args.snapshot, &document);
    render = render_stats;
  } else if (args.view == "relations") {
    status = relations_json(db, args.snapshot, &document);
    render = render_relations;
  } else if (args.view == "sources") {
    status = sources_json(db, args.snapshot, &document);
    render = render_sources;
  } else if (args.view == "entities") {
    status = entities_json(db, args.like, args.limit == 0 ? kEntities : args.limit, args.snapshot,
                           &document);
    render = render_entities;
  } else {
    status = facts_json(db, args.entity, args.as_of, args.limit == 0 ? kFacts : args.limit,
                        args.snapshot, &document);
    render = render_facts;
  }
  if (!status.is_ok()) {
    print_error(status.message);
    return kExitBadInput;
  }
  // Checked after the view is built: if loading the graph met a read failure, the view would be
  // incomplete, so nothing is printed.
  if (const Status failed = graph.read_failure(); !failed.is_ok()) {
    print_error(failed.message + "; the store could not be read whole, so nothing is shown");
    return kExitBadInput;
  }
  const std::string text = args.json ? dump_json(document, 2) + "\n" : render(document);
  std::fputs(text.c_str(), stdout);
  return kExitDone;
}

}  // namespace

void add_show_command(CLI::App& app, int* status) {
  auto args = std::make_shared<ShowArgs>();
  CLI::App* command = setup_show(app, args.get());
  add_source(command, &args->source);
  // Runs once the view's own callback has named the view.
  command->callback([args, status] {
    restore_feed_names(&args->source.feeds);
    // Without a source there is nothing to show, so the usage exit is returned before any loading.
    if (!has_source(args->source)) {
      *status = kExitUsage;
      return;
    }
    Graph graph;
    // load returns an exit code; anything but kExitDone is passed on as the command's status.
    if (const int loaded = graph.load(args->source); loaded != kExitDone) {
      *status = loaded;
      return;
    }
    // The store report may be absent; its notes are printed only when it is there.
    if (graph.store_report()) {
      for (const std::string& note : graph.store_report()->notes) {
        print_error(note);
      }
    }
    *status = run_show(graph, graph.db(), *args);
  });
}

}  // namespace tessarin::tools
