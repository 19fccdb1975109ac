// The subcommands of `tessarin`, one file each (or one per family) under
// commands/: each `add_*_command` adds its subcommand to the app, binds its
// options and runs it from the subcommand's callback, leaving the exit status
// (0 done, 1 bad input, 2 usage, as docs/cli.md describes them) in `*status`.
// main.cpp registers them in the order `--help` lists them.

#ifndef TESSARIN_TOOLS_COMMANDS_H_
#define TESSARIN_TOOLS_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "feeds.h"
#include "tessarin/host/words.h"

namespace tessarin::tools {

// --- the subcommands -----------------------------------------------------------

void add_ingest_command(CLI::App& app, int* status);
void add_ask_command(CLI::App& app, int* status);
void add_check_command(CLI::App& app, int* status);
void add_hypotheses_command(CLI::App& app, int* status);
void add_serve_command(CLI::App& app, int* status);
void add_show_command(CLI::App& app, int* status);
void add_retract_command(CLI::App& app, int* status);
void add_compact_command(CLI::App& app, int* status);

// --- running the app -----------------------------------------------------------

inline constexpr int kExitDone = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitUsage = 2;

// Parses the arguments, which runs the subcommand they name, and returns its
// exit status from `status`; a word that names no subcommand, or arguments
// the parser refuses, are a usage error with a message.
int run_app(CLI::App& app, int argc, char** argv, const int& status);

// "-:pipe" names standard input as a feed but reads to the argument parser
// as the short option "-:": `run_app` hides it, and a command restores its
// feed arguments with this before reading them.
void restore_feed_names(std::vector<std::string>* feeds);

// --- shared by the commands ----------------------------------------------------

// "tessarin: <message>" on standard error.
void print_error(const std::string& message);

// "line 12: what" becomes "PATH:12: what", as compilers write it.
std::string at_line(const std::string& path, const std::string& message);

// "1 line", "2 lines": `counted`, from tessarin/host/words.h.

// Reads every PATH[:FORMAT[:SOURCE]] of `texts` into `*out`; false after a
// message naming the first that does not read.
bool parse_feed_arguments(const std::vector<std::string>& texts, std::vector<FeedArgument>* out);

// The subcommand `word` was probably meant to be (within two edits of one of
// `names`), or empty.
std::string probable_command(const std::string& word, const std::vector<std::string>& names);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_COMMANDS_H_
