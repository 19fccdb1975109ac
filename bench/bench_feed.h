// The generated feed the ingest benchmarks share: relation names as feeds
// write them, and records over a quarter as many names as records.

#ifndef TESSARIN_BENCH_FEED_H_
#define TESSARIN_BENCH_FEED_H_

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tessarin/triple_feed.h"

namespace tessarin::bench {

// Relation names as feeds write them: canonical, aliased, spaced and cased.
inline constexpr const char* kRelations[] = {"supports",    "Caused",   "located in", "depends-on",
                                             "contradicts", "owned_by", "mentions",   "Replaces"};

// Calls `take(record)` for each of `count` records of one source over
// count / 4 distinct names, each with a validity start, so that most mentions
// of a name repeat an earlier one and about a quarter create nodes. The same
// count gives the same records, one at a time, so that a feed of any size can
// be written without holding it.
template <typename Take>
void generate_records(std::int64_t count, Take&& take) {
  std::mt19937_64 random(11);
  const std::uint64_t names = static_cast<std::uint64_t>(count) / 4 + 1;
  TripleFeedRecord r;
  r.subject_type = "person";
  r.source_id = "bench";
  r.valid_from = "2024-01-01T00:00:00Z";
  for (std::int64_t i = 0; i < count; ++i) {
    r.subject = "Entity " + std::to_string(random() % names);
    r.relation = kRelations[random() % std::size(kRelations)];
    r.object = "entity-" + std::to_string(random() % names);
    take(static_cast<const TripleFeedRecord&>(r));
  }
}

// The records of `generate_records`, all at once.
inline std::vector<TripleFeedRecord> make_records(std::int64_t count) {
  std::vector<TripleFeedRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  generate_records(count, [&records](const TripleFeedRecord& r) { records.push_back(r); });
  return records;
}

}  // namespace tessarin::bench

#endif  // TESSARIN_BENCH_FEED_H_
