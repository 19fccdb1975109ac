// tessarin: ingest relation feeds, ask governed questions, see the evidence.
//
//   tessarin ingest [--store FILE] [--catalog FILE] [--strict] [--plain] FEED...
//   tessarin retract --store FILE [--source ID] [--dry-run] [FEED...]
//   tessarin compact --store FILE
//   tessarin show [--store FILE | --feed FEED...] stats|relations|sources|entities|facts
//   tessarin ask [--store FILE | --feed FEED...] [options] QUESTION
//   tessarin check [--store FILE | --feed FEED...] [--as-of INSTANT] [--json]
//   tessarin hypotheses [--store FILE | --feed FEED...] [options] QUESTION
//   tessarin serve --store FILE [--read-only] [--host ADDR] [--port N] [--threads N]
//                  [--max-body BYTES] [--max-connections N] [--request-timeout SECONDS]
//
// Exit status: 0 when the command did its work (whatever the governed
// status), 1 for bad input (an unreadable or malformed feed in strict mode, a
// bad store, a bad instant), 2 for a usage error. docs/cli.md describes every
// subcommand and the JSON objects; each lives in commands/.

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  using namespace tessarin::tools;
  CLI::App app{"Ingest relation feeds, ask governed questions, see the evidence.", "tessarin"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", "tessarin " TESSARIN_VERSION);

  // One line a subcommand, in the order --help lists them.
  int status = kExitDone;
  add_ingest_command(app, &status);
  add_ask_command(app, &status);
  add_check_command(app, &status);
  add_hypotheses_command(app, &status);
  add_serve_command(app, &status);
  add_show_command(app, &status);
  add_retract_command(app, &status);
  add_compact_command(app, &status);

  return run_app(app, argc, argv, status);
}
