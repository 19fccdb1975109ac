// Subcommands of `tessarin` that live in files of their own: each has a
// `setup_*` that adds the subcommand and binds its options to a small struct,
// and a `run_*` that does the work and returns the exit status (0 done, 1 bad
// input, 2 usage), as docs/cli.md describes them.

#ifndef TESSARIN_TOOLS_COMMANDS_H_
#define TESSARIN_TOOLS_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"

namespace tessarin::tools {

// --- show --------------------------------------------------------------------

struct ShowArgs {
  std::string view;                           // stats, relations, sources, entities or facts
  std::string like;                           // entities: the name to match
  std::string entity;                         // facts: the entity
  std::uint64_t limit = 0;                    // entities and facts; 0: the view's default
  std::string as_of;                          // facts: the instant windows are judged at
  std::uint64_t snapshot = kCurrentSnapshot;  // the snapshot to read
  bool json = false;
};

// Adds `show` with its views as subcommands of their own. The caller adds
// where the graph is read from and loads it.
CLI::App* setup_show(CLI::App& app, ShowArgs* args);
int run_show(const TessarinDB& db, const ShowArgs& args);

// --- retract -----------------------------------------------------------------

struct RetractArgs {
  std::string store;
  std::string source;
  std::vector<std::string> feeds;
  bool plain = false;
  bool dry_run = false;
  bool json = false;
};

CLI::App* setup_retract(CLI::App& app, RetractArgs* args);
int run_retract(const RetractArgs& args);

// --- compact -----------------------------------------------------------------

struct CompactArgs {
  std::string store;
};

CLI::App* setup_compact(CLI::App& app, CompactArgs* args);
int run_compact(const CompactArgs& args);

// --- shared by the commands ----------------------------------------------------

inline constexpr int kExitDone = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitUsage = 2;

// "tessarin: <message>" on standard error.
void print_error(const std::string& message);

// "line 12: what" becomes "PATH:12: what", as compilers write it.
std::string at_line(const std::string& path, const std::string& message);

// The subcommand `word` was probably meant to be (within two edits of one of
// `names`), or empty.
std::string probable_command(const std::string& word, const std::vector<std::string>& names);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_COMMANDS_H_
