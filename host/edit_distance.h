// The distance between two name words, for the question reader's "did you
// mean": shared by every store, so that a file and a database suggest alike.

#ifndef TESSARIN_HOST_EDIT_DISTANCE_H_
#define TESSARIN_HOST_EDIT_DISTANCE_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::host_internal {

// Edit distance over bytes in which swapping two neighbours is one edit,
// when it is at most `max_distance`.
inline std::optional<std::uint32_t> near_distance(std::string_view word, std::string_view candidate,
                                                  std::uint32_t max_distance) {
  const std::size_t a = word.size();
  const std::size_t b = candidate.size();
  if ((a > b ? a - b : b - a) > max_distance) {
    return std::nullopt;
  }
  // Each edit changes the multiset of bytes by at most one on either side,
  // so words whose bytes differ more are too far without the table below.
  std::array<int, 64> counts{};
  for (const char c : word) {
    ++counts[static_cast<unsigned char>(c) % counts.size()];
  }
  for (const char c : candidate) {
    --counts[static_cast<unsigned char>(c) % counts.size()];
  }
  std::uint32_t surplus = 0;
  std::uint32_t deficit = 0;
  for (const int count : counts) {
    surplus += count > 0 ? static_cast<std::uint32_t>(count) : 0U;
    deficit += count < 0 ? static_cast<std::uint32_t>(-count) : 0U;
  }
  if (std::max(surplus, deficit) > max_distance) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> before;
  std::vector<std::uint32_t> previous(b + 1, 0);
  std::vector<std::uint32_t> row(b + 1);
  for (std::size_t j = 0; j <= b; ++j) {
    row[j] = static_cast<std::uint32_t>(j);
  }
  bool within = true;
  for (std::size_t i = 1; i <= a && within; ++i) {
    before.swap(previous);
    previous.swap(row);
    row.assign(b + 1, 0);
    row[0] = static_cast<std::uint32_t>(i);
    std::uint32_t best = row[0];
    for (std::size_t j = 1; j <= b; ++j) {
      const std::uint32_t cost = word[i - 1] == candidate[j - 1] ? 0U : 1U;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && word[i - 1] == candidate[j - 2] && word[i - 2] == candidate[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
      best = std::min(best, row[j]);
    }
    within = best <= max_distance;
  }
  if (within && row[b] <= max_distance) {
    return row[b];
  }
  return std::nullopt;
}

// The words offered that lie within `max_distance` of `word`, nearest
// first, then in byte order: every store ranks its "did you mean" alike.
class NearWords {
 public:
  NearWords(std::string_view word, std::uint32_t max_distance)
      : word_(word), max_distance_(max_distance) {}

  void offer(std::string_view candidate) {
    if (candidate == word_) {
      return;
    }
    if (const std::optional<std::uint32_t> distance =
            near_distance(word_, candidate, max_distance_)) {
      near_.push_back({*distance, std::string(candidate)});
    }
  }

  // The first `limit` of them.
  [[nodiscard]] std::vector<std::string> nearest(std::uint64_t limit) {
    std::sort(near_.begin(), near_.end(), [](const Near& x, const Near& y) {
      return x.distance != y.distance ? x.distance < y.distance : x.word < y.word;
    });
    std::vector<std::string> words;
    for (Near& near : near_) {
      if (words.size() >= limit) {
        break;
      }
      words.push_back(std::move(near.word));
    }
    return words;
  }

 private:
  struct Near {
    std::uint32_t distance;
    std::string word;
  };
  std::string_view word_;
  std::uint32_t max_distance_;
  std::vector<Near> near_;
};

// Calls `visit` with every word one edit from `word` under the distance
// above: a byte deleted, inserted or replaced, or two neighbours swapped.
// A few thousand words for a word of ten bytes; some more than once, and
// never `word` itself.
template <typename Visit>
void visit_one_edit_away(std::string_view word, const Visit& visit) {
  std::string edited;
  for (std::size_t at = 0; at < word.size(); ++at) {
    edited.assign(word.substr(0, at)).append(word.substr(at + 1));
    visit(std::string_view(edited));
  }
  for (std::size_t at = 0; at + 1 < word.size(); ++at) {
    if (word[at] != word[at + 1]) {
      edited.assign(word);
      std::swap(edited[at], edited[at + 1]);
      visit(std::string_view(edited));
    }
  }
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<char>(byte);
    for (std::size_t at = 0; at <= word.size(); ++at) {
      edited.assign(word.substr(0, at)).append(1, c).append(word.substr(at));
      visit(std::string_view(edited));
      if (at < word.size() && word[at] != c) {
        edited.assign(word);
        edited[at] = c;
        visit(std::string_view(edited));
      }
    }
  }
}

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_EDIT_DISTANCE_H_
