// What the subcommands in files of their own share.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace tessarin::tools {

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

std::string probable_command(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    // Edit distance by the textbook table; names and words are short.
    std::vector<std::size_t> row(name.size() + 1);
    for (std::size_t j = 0; j <= name.size(); ++j) {
      row[j] = j;
    }
    for (std::size_t i = 1; i <= word.size(); ++i) {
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
