// Running the app and what the subcommands share.

#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tessarin::tools {
namespace {

// The byte "-:" feed names are hidden behind while the arguments are
// parsed: no option starts with it.
constexpr char kHidden = '\x1F';

}  // namespace

// The callback that each add_*_command installs writes `status` while app.parse runs, so it is
// taken by reference and read only after parsing; a copy would hold the value from before the
// subcommand ran.
int run_app(CLI::App& app, int argc, char** argv, const int& status) {
  // Every parse error the app reports is printed with the program's name in front and a pointer to
  // --help.
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
    return "tessarin: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  // A word in the place of the subcommand that names none ("asks") gets the
  // subcommand it probably meant.
  if (argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      names.push_back(command->get_name());
    }
    // Only a first argument that does not start with '-' is checked here, so options placed before
    // the subcommand reach the parser unchanged, and so does a word that is a known name.
    const std::string word = argv[1];
    if (std::find(names.begin(), names.end(), word) == names.end()) {
      const std::string meant = probable_command(word, names);
      print_error("unknown command '" + word + "'" +
                  (meant.empty() ? std::string() : "; did you mean '" + meant + "'?") +
                  "\nRun with --help for the commands.");
      return kExitUsage;
    }
  }
  // CLI11 takes the arguments last to first.
  std::vector<std::string> arguments;
  for (int i = argc - 1; i > 0; --i) {
    const std::string argument = argv[i];
    // A feed named "-:pipe" is passed on as kHidden followed by "-:pipe", which the parser takes
    // as a plain value and not as an option; restore_feed_names later removes that one byte.
    arguments.push_back(argument.starts_with("-:") ? kHidden + argument : argument);
  }
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns 0 for a help request, so --help ends as
    // done and any other refusal ends as a usage error.
    return app.exit(e) == 0 ? kExitDone : kExitUsage;
  }
  return status;
}

// Removes only one leading kHidden per name, so any name run_app did not touch stays as it is.
void restore_feed_names(std::vector<std::string>* feeds) {
  for (std::string& feed : *feeds) {
    if (!feed.empty() && feed.front() == kHidden) {
      feed.erase(0, 1);
    }
  }
}

void print_error(const std::string& message) {
  std::fprintf(stderr, "tessarin: %s\n", message.c_str());
}

std::string at_line(const std::string& path, const std::string& message) {
  const std::string_view prefix = "line ";
  if (message.starts_with(prefix)) {
    const std::size_t colon = message.find(": ", prefix.size());
    if (colon != std::string::npos &&
        message.find_first_not_of("0123456789", prefix.size()) == colon) {
      return path + ":" + message.substr(prefix.size(), colon - prefix.size()) +
             message.substr(colon);
    }
  }
  return path + ": " + message;
}

bool parse_feed_arguments(const std::vector<std::string>& texts, std::vector<FeedArgument>* out) {
  for (const std::string& text : texts) {
    FeedArgument argument;
    if (const Status status = parse_feed_argument(text, &argument); !status.is_ok()) {
      print_error(status.message);
      // Arguments read before the failing one are left in *out.
      return false;
    }
    out->push_back(std::move(argument));
  }
  return true;
}

std::string probable_command(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // Starting at 3 keeps only names within two edits, and the strict < below keeps the first of
  // equally near names in the order `names` lists them.
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    // Edit distance by the textbook table; names and words are short.
    std::vector<std::size_t> row(name.size() + 1);
    for (std::size_t j = 0; j <= name.size(); ++j) {
      row[j] = j;
    }
    for (std::size_t i = 1; i <= word.size(); ++i) {
      // `row` holds the distances for the previous prefix of `word`, and `diagonal` saves its
      // entry for j-1 before that entry is overwritten; "asks" against "ask" ends with row[3] = 1.
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= name.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min(
            {row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == name[j - 1] ? 0U : 1U)});
        diagonal = above;
      }
    }
    if (row[name.size()] < best_distance) {
      best_distance = row[name.size()];
      best = name;
    }
  }
  return best;
}

}  // namespace tessarin::tools
