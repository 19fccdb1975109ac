// A graph store kept in a file: ingest once, ask many times.
//
// Part of the reference host (target tessarin::host). `StoreFile::open` reads
// a store file into an in-memory `TessarinDB`; puts made on that store
// afterwards are appended to the file by `flush`, all of them as one batch.
// The store only ever grows, so the file is a log of puts (nodes, edges,
// retractions and catalogs): a header naming the format, its version and the
// embedding width, then batches, each framed with its length and checksums
// and synced to disk before `flush` reports success. Reopening replays the
// batches and gives back every record with the same id, snapshot and content
// (floats bit for bit). A file of an older version reads as it did.
//
// A crash can only tear the last batch. Opening cuts a torn or corrupt last
// batch off (a reader leaves the file alone and just ignores it) and says so
// in the report; damage anywhere before the last batch is an error, never a
// silent loss. The format, the crash-safety rules and the lock are described
// in docs/store.md.
//
// One writer at a time: a writer holds an exclusive lock on the store file
// itself, so a second writer, in this or another process and through any
// name of the file (a symbolic or hard link too), is refused with the
// holder's process id and start time. The system releases the lock when its
// holder ends, however it ends. Before each append the writer checks that
// the file still ends where its own last batch ended, and writes nothing
// when anything else has grown it. Readers take no lock and see the batches
// flushed before they opened.
//
// A checkpoint beside the log (`checkpoint_path`) holds the store's arrays
// as of one whole batch, so that opening reads them in place, a page when
// a read first reaches it, and replays only the batches after it. The
// writer writes it (after a flush that grew the log enough, as it closes
// well past it, or when asked) whole under a temporary name and renames it
// into place; a reader uses it only when its header's checksums hold, it is
// of this build's layout and it matches the log, and otherwise ignores it
// with a note and replays the whole log. Each page of it is checked when
// first read; a damaged one stops the process (docs/store.md).
//
// Only a regular file is a store: anything else (a FIFO, a device, a
// directory) is refused at once, without waiting on it.
//
// Concurrency: reads of `db()` may run on any thread at any time. Puts and
// `flush` belong to the one writer; threads that share a StoreFile serialise
// them with `writer_guard()`.

#ifndef TESSARIN_STORE_FILE_H_
#define TESSARIN_STORE_FILE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/status.h"

namespace tessarin {

struct StoreFileOptions {
  bool create = false;          // create the file when it does not exist
  std::uint32_t dimension = 0;  // expected embedding width; 0 takes the file's;
                                // must be non-zero to create; at most
                                // StoreFile::kMaxDimension
  bool writer = false;          // take the single-writer lock (needed to flush)
  bool replay_log = false;      // replay every batch of the log, ignoring the
                                // checkpoint (to verify every batch)
};

// What an open found and did besides loading the store.
struct StoreFileReport {
  bool created = false;                  // the file did not exist and was created
  std::uint64_t batches = 0;             // whole batches of the log, the checkpoint's included
  std::uint64_t checkpoint_batches = 0;  // of them, held by the checkpoint loaded (0: none)
  std::uint64_t checkpoint_puts = 0;     // puts loaded from the checkpoint
  std::uint64_t puts = 0;                // puts replayed (the store's snapshot)
  std::uint64_t bytes = 0;               // bytes of the file up to the end of the last whole batch
  std::uint64_t dropped_bytes = 0;       // torn or corrupt last batch cut off (or ignored)
  std::uint64_t dropped_puts = 0;        // puts it held; 0 when its frame was unreadable
  std::vector<std::string> notes;        // one plain-English sentence per event above
};

class StoreFile {
 public:
  // The widest embedding a store file may hold: a node costs four bytes per
  // coordinate in memory, so a damaged header must not ask for more.
  static constexpr std::uint32_t kMaxDimension = 65536;

  // Opens (or creates) the store at `path` and replays it into an in-memory
  // TessarinDB. Writes `*out` and `*report` only on success.
  //
  // Errors name the file, the byte offset and what is wrong, as in
  // "store.tsdb: byte 4096: batch checksum mismatch":
  //   invalid_argument: a null output pointer, an empty path, a dimension of
  //     0 for a new store or above kMaxDimension, a file of another format, a
  //     newer version, a different dimension than asked, a truncated header,
  //     damage before the last batch, a batch whose content does not decode
  //     (an edge naming a node that does not exist, for one), anything but
  //     a regular file (a FIFO, a device, a directory);
  //   io_error: a missing file (unless creating), a failing system call;
  //   already_exists: a writer asked for a store that another writer holds;
  //     the message names the holding process.
  [[nodiscard]] static Status open(const std::string& path, const StoreFileOptions& options,
                                   std::unique_ptr<StoreFile>* out, StoreFileReport* report);

  // Releases the lock; does not flush.
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  TessarinDB& db();
  const TessarinDB& db() const;
  const std::string& path() const;
  std::uint32_t dimension() const;
  bool writer() const;
  // The snapshot that the file holds: every put up to it is durable.
  std::uint64_t flushed_snapshot() const;

  // Serialises writers inside the process: hold it while putting and flushing.
  [[nodiscard]] std::unique_lock<std::mutex> writer_guard();

  // Appends every put made since the last flush as one batch and makes it
  // durable; does nothing when there is none. On failure the file is left as
  // it was before the call and the puts stay pending, so a later flush may
  // try again; after a failed sync nothing is known of the file, and every
  // later flush fails until the store is reopened.
  // Errors: invalid_argument when not opened as writer; io_error when a
  //         system call fails ("<path>: byte <n>: write failed: ...") or when
  //         the file no longer ends where this writer's last batch ended, or
  //         its name no longer leads to it: something else wrote to the
  //         store, nothing is written, and every later flush fails too.
  [[nodiscard]] Status flush();

  // Writes the checkpoint of every flushed put (docs/store.md), so that the
  // next open loads it and replays only the batches after it; does nothing
  // when no batch has been flushed. `flush` checkpoints by itself once the
  // log has grown past the checkpoint by as much as the checkpoint holds.
  // Errors: invalid_argument when not opened as writer or when puts are
  //         pending; io_error when writing, syncing or renaming fails (the
  //         previous checkpoint is left in place) or after a failed flush.
  [[nodiscard]] Status checkpoint();

  // The file beside the store that holds its checkpoint: `path` + ".checkpoint".
  [[nodiscard]] static std::string checkpoint_path(const std::string& path);

 private:
  struct Impl;
  explicit StoreFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin

#endif  // TESSARIN_STORE_FILE_H_
