#include "tessarin/name_linker.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "name_normaliser.h"

namespace tessarin {

namespace {

constexpr double kNameMatchScore = 1.0;
constexpr double kAliasMatchScore = 0.98;
constexpr double kNameWeight = 0.72;
constexpr double kTypeWeight = 0.18;
constexpr double kContextWeight = 0.1;
// Scores this close count as equal, so rounding in the weighted sum cannot
// decide the order; the smaller id goes first instead.
constexpr double kScoreTie = 1e-12;

// Maximal runs of the bytes an entity key keeps, as the key writes them,
// sorted and unique: the words of context are read the way names are, so a
// context in any script counts.
std::vector<std::string> word_tokens(const std::vector<std::string>& texts) {
  std::set<std::string> tokens;
  for (const std::string& text : texts) {
    std::string run;
    for (const char c : text) {
      const char image = internal::kEntityKeyBytes[static_cast<unsigned char>(c)];
      if (image != 0) {
        run.push_back(image);
      } else if (!run.empty()) {
        tokens.insert(std::move(run));
        run.clear();
      }
    }
    if (!run.empty()) {
      tokens.insert(std::move(run));
    }
  }
  return {tokens.begin(), tokens.end()};
}

// Jaccard similarity of two sorted unique token lists; 0 when either is
// empty. Result in [0, 1].
double jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  std::size_t shared = 0;
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++shared;
      ++ia;
      ++ib;
    }
  }
  const std::size_t either = a.size() + b.size() - shared;  // >= 1
  return static_cast<double>(shared) / static_cast<double>(either);
}

// True when `a` comes before `b`: its score is higher by more than kScoreTie,
// or the two are within kScoreTie of each other and its id is smaller.
bool comes_first(const EntityCandidate& a, const EntityCandidate& b) {
  if (a.score - b.score > kScoreTie) {
    return true;
  }
  if (b.score - a.score > kScoreTie) {
    return false;
  }
  return a.entity_id < b.entity_id;
}

// Best first by `comes_first`. "Within kScoreTie" is not transitive (a ~ b and
// b ~ c while a and c are further apart), so the rule can form a cycle, and
// std::sort or std::stable_sort with such a comparator is undefined. A plain
// merge sort only ever compares and copies within bounds, so it is safe with
// any rule, and whenever the rule orders the candidates consistently it yields
// exactly that order, chains of near ties included. The candidates are first
// put in exact (score, id) order so that, should the rule form a cycle, the
// result still depends only on the candidates and not on insertion order.
void order_candidates(std::vector<EntityCandidate>& candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const EntityCandidate& a, const EntityCandidate& b) {
              if (a.score != b.score) {
                return a.score > b.score;
              }
              return a.entity_id < b.entity_id;
            });
  const std::size_t size = candidates.size();
  std::vector<EntityCandidate> merged(size);
  // Bottom-up: merge neighbouring sorted runs of `width`, doubling it. A
  // vector of candidates holds far fewer than SIZE_MAX / 2 elements, so the
  // doubled widths and run starts cannot wrap.
  for (std::size_t width = 1; width < size; width *= 2) {
    for (std::size_t low = 0; low < size; low += 2 * width) {
      const std::size_t middle = std::min(low + width, size);
      const std::size_t high = std::min(low + 2 * width, size);
      std::size_t left = low;
      std::size_t right = middle;
      std::size_t out = low;
      while (left < middle && right < high) {
        // The right run's candidate goes first only when the rule says so.
        if (comes_first(candidates[right], candidates[left])) {
          merged[out++] = candidates[right++];
        } else {
          merged[out++] = candidates[left++];
        }
      }
      while (left < middle) {
        merged[out++] = candidates[left++];
      }
      while (right < high) {
        merged[out++] = candidates[right++];
      }
    }
    candidates.swap(merged);
  }
}

// Reserves room for one more element, growing geometrically so that adding
// one at a time stays amortised constant. After it, one push_back cannot
// throw.
template <typename T>
void make_room_for_one(std::vector<T>* values) {
  if (values->size() == values->capacity()) {
    values->reserve(values->empty() ? 4 : 2 * values->size());
  }
}

}  // namespace

std::string normalise_entity_name(const std::string& name) {
  std::string key;
  internal::join_kept_runs(name, internal::kEntityKeyBytes, ' ', &key);
  return key;
}

bool EntityResolver::add(EntityRecord record) {
  if (record.id == 0) {
    return false;
  }
  std::string name_key = normalise_entity_name(record.name);
  if (name_key.empty() || id_index_.count(record.id) != 0) {
    return false;
  }

  // Normalise once here so that resolve only looks keys up.
  const std::size_t position = records_.size();
  std::vector<std::string> keys;
  keys.reserve(record.aliases.size() + 1);
  keys.push_back(name_key);
  for (const std::string& alias : record.aliases) {
    keys.push_back(normalise_entity_name(alias));
  }
  // A name and an alias (or two aliases) may share a key; the record is
  // listed once under each.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Prepared prepared{std::move(name_key), word_tokens(record.context)};

  // Strong guarantee: everything that can fail (all of it allocation) runs
  // first, and each step can be taken back without failing. Only then are the
  // position lists, the prepared data and the record appended, none of which
  // can throw once room is reserved. So an exception leaves the resolver as it
  // was, and no index ever names a position past the records.
  make_room_for_one(&records_);
  make_room_for_one(&prepared_);
  std::vector<const std::string*> new_keys;  // keys this call put in the index
  new_keys.reserve(keys.size());
  id_index_.emplace(record.id, position);
  try {
    for (const std::string& key : keys) {
      const auto [entry, inserted] = key_index_.try_emplace(key);
      if (inserted) {
        new_keys.push_back(&key);
      }
      make_room_for_one(&entry->second);
    }
  } catch (...) {
    // Erasing by key neither allocates nor throws. Lists that only gained
    // capacity hold what they held.
    for (const std::string* key : new_keys) {
      key_index_.erase(*key);
    }
    id_index_.erase(record.id);
    throw;
  }
  for (const std::string& key : keys) {
    // Positions only grow, so every list stays ascending.
    key_index_.find(key)->second.push_back(position);
  }
  prepared_.push_back(std::move(prepared));
  records_.push_back(std::move(record));
  return true;
}

std::optional<EntityRecord> EntityResolver::get(std::uint64_t id) const {
  const auto found = id_index_.find(id);
  if (found == id_index_.end()) {
    return std::nullopt;
  }
  return records_[found->second];
}

EntityDecision EntityResolver::resolve(const EntityMention& mention, double minimum_score,
                                       double ambiguity_margin) const {
  EntityDecision decision;
  const std::string key = normalise_entity_name(mention.text);
  const auto matches = key_index_.find(key);
  if (matches == key_index_.end()) {
    return decision;
  }

  const std::vector<std::string> mention_tokens = word_tokens(mention.context);
  decision.candidates.reserve(matches->second.size());
  for (const std::size_t position : matches->second) {
    const EntityRecord& record = records_[position];
    const Prepared& prepared = prepared_[position];
    EntityCandidate candidate;
    candidate.entity_id = record.id;
    // Listed under this key by name or by an alias; the name wins.
    candidate.name_score = prepared.name_key == key ? kNameMatchScore : kAliasMatchScore;
    if (mention.entity_type.empty()) {
      candidate.type_score = 0.5;
    } else {
      candidate.type_score = mention.entity_type == record.entity_type ? 1.0 : 0.0;
    }
    candidate.context_score = jaccard(mention_tokens, prepared.context_tokens);
    candidate.score = kNameWeight * candidate.name_score + kTypeWeight * candidate.type_score +
                      kContextWeight * candidate.context_score;  // [0, 1]
    decision.candidates.push_back(candidate);
  }
  order_candidates(decision.candidates);

  const EntityCandidate& top = decision.candidates.front();
  // Written as negated comparisons so that a NaN threshold decides nothing
  // and a NaN margin counts any runner-up as too close.
  if (!(top.score >= minimum_score)) {
    return decision;
  }
  if (decision.candidates.size() > 1 &&
      !(top.score - decision.candidates[1].score > ambiguity_margin)) {
    decision.ambiguous = true;
    return decision;
  }
  decision.resolved_id = top.entity_id;
  return decision;
}

}  // namespace tessarin
