// What the benchmarks share: a stopwatch that reads both clocks, a temporary
// folder, owning handles for SQLite, made-up words for generated names, and
// the relation names of the generated feeds (bench_feed.h).

#ifndef TESSARIN_BENCH_SUPPORT_H_
#define TESSARIN_BENCH_SUPPORT_H_

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_feed.h"
#include "support/temp_dir.h"

namespace tessarin::bench {

// Wall-clock and CPU seconds since construction. The process's CPU time is
// the steadier measure on a busy machine, though it leaves out the time a
// peer spends waiting for the disk.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(cpu_now()) {}
  [[nodiscard]] double wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  }
  [[nodiscard]] double cpu() const { return cpu_now() - cpu_; }

 private:
  static double cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// A fresh folder, removed with all it holds on destruction: the tests' own.
using TempDir = test_support::TempDir;

// A pronounceable made-up word, one of about `pool` distinct ones for any
// `n`, so that generated names share words the way real names do (a surname,
// a word of a title) without every name sharing one word.
inline std::string word(std::uint64_t n, std::uint64_t pool) {
  static constexpr const char* kSyllables[] = {"ka", "ro",  "mi", "tel", "san", "vo", "ri",  "den",
                                               "lu", "mar", "is", "po",  "qua", "ne", "bor", "thi"};
  std::string out;
  n = n * 2654435761U % pool + 16;
  while (n > 0) {
    out += kSyllables[n % 16];
    n /= 16;
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens (creates) the database at `path`, runs `schema` (which sets any
// pragmas and creates the table `triples` of three text columns, with or
// without its indexes), inserts the three strings `fields(row)` gives for each
// of `rows` through one prepared statement in one transaction, runs
// `after_rows` in the same transaction (where a bulk load builds its
// indexes), and commits. Empty on success, else what failed.
template <typename Rows, typename Fields>
std::string sqlite_insert(const std::string& path, const char* schema, const Rows& rows,
                          Fields&& fields, const char* after_rows = "") {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return "sqlite3_open failed";
  }
  const Sqlite db(raw);
  if (sqlite3_exec(db.get(), schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db.get(), "INSERT INTO triples VALUES(?, ?, ?)", -1, &prepared, nullptr) !=
      SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  const Statement insert(prepared);
  for (const auto& row : rows) {
    int column = 1;
    for (const std::string* text : fields(row)) {
      sqlite3_bind_text(insert.get(), column++, text->data(), static_cast<int>(text->size()),
                        SQLITE_STATIC);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      return sqlite3_errmsg(db.get());
    }
    sqlite3_reset(insert.get());
  }
  if (sqlite3_exec(db.get(), after_rows, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  return {};
}

// The value below which a share `p` (0 to 1) of `values` lies, the nearest
// rank; 0 for no values.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(
                                                p * static_cast<double>(values.size() - 1) + 0.5))];
}

}  // namespace tessarin::bench

#endif  // TESSARIN_BENCH_SUPPORT_H_
