// A graph store opened by its address: a store file (`StoreFile`) or a
// PostgreSQL database ("postgresql://..." or "postgres://...").
//
// Part of the reference host (target tessarin::host). Both keep the same
// records with the same ids and snapshots and answer every read of
// `TessarinDB` alike, so a program opens either through `open_store` and
// works on the `Store` it gets back.
//
// A database store keeps its records in tables of its own (docs/store.md,
// "The store in PostgreSQL"). A reader answers each read with a bounded
// number of queries and keeps what it fetched (records never change), and
// sees the store as it was when it opened. A writer holds the store's
// advisory lock, which names it in the server's activity view; it keeps its
// own copy of the records, as the writer of a file does, and writes each
// batch of puts with COPY in one transaction, so that a batch is all or
// nothing. The connection's credentials come only from libpq's environment
// (PGHOST, PGUSER, PGPASSWORD, PGPASSFILE, ~/.pgpass, service files): an
// address that holds a password is refused.
//
// Concurrency: as StoreFile. Reads of `db()` may run on any thread; puts and
// `flush` belong to the one writer, serialised with `writer_guard()`.

#ifndef TESSARIN_STORE_H_
#define TESSARIN_STORE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tessarin/collaborators.h"
#include "tessarin/status.h"
#include "tessarin/store_file.h"

namespace tessarin {

struct StoreOptions {
  bool create = false;              // create the store when there is none
  std::uint32_t dimension = 0;      // expected embedding width; 0 takes the store's;
                                    // must be non-zero to create, unless new_dimension is
  std::uint32_t new_dimension = 0;  // the width of a store created when `dimension` is 0
  bool writer = false;              // take the single-writer lock (needed to flush)
  bool replay_log = false;          // a file: replay its whole log, past the checkpoint
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Releases the writer's lock; does not flush.
  virtual ~Store() = default;

  virtual TessarinDB& db() = 0;
  // The address as it may be printed.
  [[nodiscard]] virtual const std::string& address() const = 0;
  [[nodiscard]] virtual bool writer() const = 0;
  // The snapshot that is durable: every put up to it is stored.
  [[nodiscard]] virtual std::uint64_t flushed_snapshot() const = 0;
  // Serialises writers inside the process: hold it while putting and flushing.
  [[nodiscard]] virtual std::unique_lock<std::mutex> writer_guard() = 0;
  // Writes every put made since the last flush as one batch, all or
  // nothing; does nothing when there is none. On failure the store is left
  // as it was and the puts stay pending.
  // Errors: invalid_argument when not opened as writer; io_error when the
  //         write fails or something other than this writer grew the store.
  [[nodiscard]] virtual Status flush() = 0;
  // The store file underneath, for what only a file has (its checkpoint);
  // null for a database.
  virtual StoreFile* file() { return nullptr; }
  // A database reader's first failed query, if any (the store's reads have
  // no error of their own): what was read after it may be incomplete, so a
  // program gives no answer read through it. Always ok for a file.
  [[nodiscard]] virtual Status read_failure() const { return Status::ok(); }
  // Exchanges with a database server so far; 0 for a file.
  [[nodiscard]] virtual std::uint64_t round_trips() const { return 0; }
};

// Whether `address` names a database rather than a file.
[[nodiscard]] bool is_database_address(const std::string& address);

// Opens (or creates) the store at `address`. Writes `*out` and `*report`
// only on success; a database fills `report->created` and `report->puts`.
// Errors are those of StoreFile::open, and for a database:
//   invalid_argument: an address holding a password or that does not read,
//     a database without a store (unless creating) or of another schema
//     version or dimension;
//   io_error: the server cannot be reached or a query fails;
//   already_exists: a writer asked for a store that another writer holds;
//     the message names the holder.
[[nodiscard]] Status open_store(const std::string& address, const StoreOptions& options,
                                std::unique_ptr<Store>* out, StoreFileReport* report);

}  // namespace tessarin

#endif  // TESSARIN_STORE_H_
