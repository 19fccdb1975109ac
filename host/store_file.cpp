// StoreFile: the store held in its file. The log's format, its batches and
// the checkpoint are in store_file/; this is the store opened, flushed and
// checkpointed through them.

#include "tessarin/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "store_file/batch_codec.h"
#include "store_file/checkpoint.h"
#include "store_file/file.h"
#include "store_file/format.h"
#include "store_file/log.h"
#include "store_file/writer_lock.h"
#include "tessarin/os_files.h"

namespace tessarin {

using namespace host_internal;

// --- StoreFile ---------------------------------------------------------------------

struct StoreFile::Impl {
  ~Impl() { platform::close_file(data_fd); }

  std::string path;
  // The path made absolute when the store opened, so that the check of the
  // name before each append holds even if the working directory changes.
  std::string named_path;
  bool writer = false;
  std::uint32_t dimension = 0;
  std::unique_ptr<TessarinDB> db;
  std::mutex writer_mutex;

  std::mutex flush_mutex;  // guards the fields below
  // The descriptor of the store file: the writer's holds the writer's lock
  // until it is closed; a reader's reads the batches appended after it
  // opened, from the file it opened.
  std::int64_t data_fd = platform::kNoFile;
  std::uint64_t durable_size = 0;  // bytes of the file that hold whole batches
  std::string tail;                // the last kFrameSize of those bytes
  std::atomic<std::uint64_t> flushed_snapshot = 0;
  std::uint64_t flushed_nodes = 0;
  std::uint64_t flushed_edges = 0;
  // Set when the file's state is unknown, or not the one this writer wrote
  // or this reader read.
  std::string failure;
  std::string last_frame;            // the frame of the last whole batch; empty when none
  std::uint64_t checkpoint_end = 0;  // the log bytes the checkpoint holds; 0 for none
  std::uint64_t flushed_batches = 0;

  // Writes the checkpoint of every flushed put, under a temporary name that
  // is synced and then renamed over the old checkpoint, and the directory
  // synced: a reader finds the old checkpoint or the new one, whole, and a
  // crash leaves one of them. Only the writer, holding the lock, gets here.
  Status write_checkpoint() {
    if (last_frame.empty()) {
      return Status::ok();  // no batch yet: nothing to hold
    }
    const std::uint64_t snapshot = flushed_snapshot;
    const std::string name = checkpoint_path(path);
    // The image is of exactly the flushed puts only when none is pending:
    // the store only grows, so an unchanged snapshot around the copy says so.
    const auto pending = [&] {
      return Status::invalid_argument(name + ": puts are pending; flush them first");
    };
    if (db->snapshot() != snapshot) {
      return pending();
    }
    std::string content(kCheckpointHeaderSize, '\0');
    db->write_image(&content);
    if (db->snapshot() != snapshot) {
      return pending();
    }
    const std::uint64_t length = content.size() - kCheckpointHeaderSize;
    const std::string sums =
        chunk_checksums(std::string_view(content).substr(kCheckpointHeaderSize));
    content.append(sums);
    // The checksums of the checksums, a page of them at a time: an open
    // reads only these, and each page of chunk checksums the first time a
    // read needs one of its chunks.
    const std::string page_sums = chunk_checksums(sums);
    content.append(page_sums);
    const std::string header = encode_checkpoint_header({.dimension = dimension,
                                                         .snapshot = snapshot,
                                                         .nodes = flushed_nodes,
                                                         .edges = flushed_edges,
                                                         .log_end = durable_size,
                                                         .batches = flushed_batches,
                                                         .frame = last_frame,
                                                         .image_length = length},
                                                        checksum(page_sums, 0, page_sums.size()));
    content.replace(0, kCheckpointHeaderSize, header);
    const std::string temporary = temporary_name(name);
    ::unlink(temporary.c_str());  // a leftover of an earlier process that had this id
    Status status = platform::create_file_exclusive(temporary, content);
    if (status.is_ok()) {
      status = platform::durable_replace(temporary, name);
    }
    if (!status.is_ok()) {
      ::unlink(temporary.c_str());
      return platform_error(name, 0,
                            Status{status.code, "cannot write the checkpoint: " + status.message});
    }
    checkpoint_end = durable_size;
    return Status::ok();
  }

  // Before each append: the file must still be the one opened, and end
  // exactly where this writer's last whole batch ended, with the bytes it
  // left there. Anything else means another process wrote to the store, and
  // a batch appended now would follow bytes that are not this writer's.
  Status check_end() const {
    const int fd = static_cast<int>(data_fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return system_error(path, durable_size, "stat failed", errno);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size != durable_size) {
      return Status::io_error(at(path, durable_size) + "the file is " +
                              counted(size, "byte", "bytes") +
                              " long, but this writer's last batch ends here: something else "
                              "wrote to the store; nothing was written; reopen the store");
    }
    std::string bytes(tail.size(), '\0');
    const off_t from = static_cast<off_t>(durable_size - tail.size());
    if (::pread(fd, bytes.data(), bytes.size(), from) != static_cast<ssize_t>(bytes.size()) ||
        bytes != tail) {
      return Status::io_error(at(path, durable_size) +
                              "the bytes before this point are not the ones this writer left: "
                              "something else wrote to the store; nothing was written; reopen "
                              "the store");
    }
    if (!names_file(named_path, fd)) {
      return Status::io_error(path +
                              ": the name no longer leads to the file this writer opened (it was "
                              "removed, renamed or replaced); nothing was written; reopen the "
                              "store");
    }
    return Status::ok();
  }

  // The report of the store as it stands: whole batches, puts, bytes.
  void describe(StoreFileReport* report) const {
    *report = StoreFileReport{};
    report->batches = flushed_batches;
    report->puts = flushed_snapshot;
    report->bytes = durable_size;
  }

  // A reader's refresh: replays the whole batches appended after the last
  // one it read. The file is the one the reader opened; it must still be at
  // least as long as what was read, end those bytes with the ones read, and
  // still be what the store's name leads to, since a store only grows and a
  // reader must not go on answering from a file that is no longer the store.
  Status refresh(StoreFileReport* report) {
    describe(report);
    if (!failure.empty()) {
      return Status::io_error(failure);
    }
    if (db->snapshot() != flushed_snapshot) {
      return Status::invalid_argument(
          path +
          ": puts were made in this reader's store, so the batches appended since it "
          "opened no longer follow it; reopen the store");
    }
    const int fd = static_cast<int>(data_fd);
    std::uint64_t size = 0;
    Status status = file_size(path, fd, &size);
    if (!status.is_ok()) {
      return status;
    }
    const auto fail = [&](Status failed) {
      failure = failed.message;
      return failed;
    };
    if (!names_file(named_path, fd)) {
      return fail(Status::io_error(
          path +
          ": the name no longer leads to the file this reader opened (it was removed, "
          "renamed or replaced); reopen the store"));
    }
    if (size < durable_size) {
      return fail(Status::io_error(at(path, durable_size) + "the file is " +
                                   counted(size, "byte", "bytes") +
                                   " long, but the batches this reader read end here: something "
                                   "cut the store short; reopen the store"));
    }
    if (size == durable_size) {
      return Status::ok();
    }
    // The header first: a writer rewrites it as version 2 before the first
    // record of version 2, and the batches after it are read in its version.
    std::string header;
    status = read_range(path, fd, 0, kHeaderSize, &header);
    std::uint32_t read_dimension = 0;
    if (status.is_ok()) {
      status = decode_header(path, header, &read_dimension);
    }
    if (!status.is_ok()) {
      return fail(status);
    }
    if (read_dimension != dimension) {
      return fail(corrupt(path, kDimensionAt,
                          "the store's dimension is now " + std::to_string(read_dimension) +
                              ", not " + std::to_string(dimension) + " as when it opened"));
    }
    // The bytes before the end of what was read, then the next frame: a
    // batch still being appended (its frame says it reaches past the end of
    // the file) is known from its frame alone, so a refresh during a long
    // append costs a frame, not the part of the batch written so far.
    const std::uint64_t base = durable_size - kFrameSize;
    std::string window;
    status = read_range(path, fd, base, std::min(size, durable_size + kFrameSize), &window);
    if (!status.is_ok()) {
      return status;
    }
    // Bytes the reader read are the same bytes now, unless they are the
    // header of a store with no batch, which an upgrade may rewrite.
    if (durable_size > kHeaderSize && window.compare(0, kFrameSize, tail) != 0) {
      return fail(Status::io_error(at(path, durable_size) +
                                   "the bytes before this point are not the ones this reader "
                                   "read: something else rewrote the store; reopen the store"));
    }
    Replayed replayed;
    replayed.end = durable_size;
    replayed.batches = flushed_batches;
    replayed.nodes = flushed_nodes;
    replayed.edges = flushed_edges;
    replayed.last_frame = last_frame;
    if (batch_runs_past(std::string_view(window).substr(kFrameSize), durable_size, size)) {
      const Frame frame = read_frame(std::string_view(window).substr(kFrameSize, kFrameSize), 0);
      replayed.dropped_bytes = size - durable_size;
      replayed.dropped_puts = frame.count;
      replayed.damage =
          "batch of " + std::to_string(frame.length) + " bytes runs past the end of the file";
    } else {
      status = read_range(path, fd, base, size, &window);
      if (!status.is_ok()) {
        return status;
      }
      status =
          replay(path, header_version(header), window, base, durable_size, db.get(), &replayed);
      if (!status.is_ok()) {
        // The store may hold a part of the batch that failed: it stays at
        // the snapshot of the last whole batch read, and so does every
        // later refresh.
        return fail(status);
      }
      tail = window.substr(replayed.end - base - kFrameSize, kFrameSize);
    }
    durable_size = replayed.end;
    last_frame = replayed.last_frame;
    flushed_batches = replayed.batches;
    flushed_nodes = replayed.nodes;
    flushed_edges = replayed.edges;
    flushed_snapshot = db->snapshot();
    describe(report);
    report->dropped_bytes = replayed.dropped_bytes;
    report->dropped_puts = replayed.dropped_puts;
    if (replayed.dropped_bytes > 0) {
      report->notes.push_back(torn_note(path, replayed, false));
    }
    return Status::ok();
  }

  // Writes `batch` at the end of the whole batches: exactly where the check
  // found the end, whatever else may have happened to the file since.
  Status append(const std::string& batch) const {
    std::uint64_t done = 0;
    while (done < batch.size()) {
      const ssize_t wrote = ::pwrite(static_cast<int>(data_fd), batch.data() + done,
                                     batch.size() - done, static_cast<off_t>(durable_size + done));
      if (wrote < 0) {
        return system_error(path, durable_size, "write failed", errno);
      }
      if (wrote == 0) {
        return Status::io_error(at(path, durable_size) + "write failed: 0 bytes written");
      }
      done += static_cast<std::uint64_t>(wrote);
    }
    return Status::ok();
  }
};

StoreFile::StoreFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StoreFile::~StoreFile() {
  // A writer that leaves its log well past the checkpoint writes one of what
  // it flushed, so that the next open maps nearly all of the store and
  // replays little: an ingest ends with a checkpoint of what it put.
  Impl& s = *impl_;
  if (!s.writer || !s.failure.empty() || s.db->snapshot() != s.flushed_snapshot) {
    return;
  }
  const std::uint64_t held = std::max(s.checkpoint_end, kHeaderSize);
  if (s.durable_size - held >= std::max(kCheckpointMinGrowthOnClose, s.checkpoint_end / 16)) {
    static_cast<void>(s.write_checkpoint());
  }
}

Status StoreFile::open(const std::string& path, const StoreFileOptions& options,
                       std::unique_ptr<StoreFile>* out, StoreFileReport* report) {
  if (out == nullptr || report == nullptr) {
    return Status::invalid_argument("store open: null output pointer");
  }
  if (path.empty()) {
    return Status::invalid_argument("store open: empty path");
  }
  if (options.dimension > kMaxDimension) {
    return corrupt(path, 0,
                   "dimension " + std::to_string(options.dimension) + " exceeds the largest, " +
                       std::to_string(kMaxDimension));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  std::error_code no_directory;
  impl->named_path = std::filesystem::absolute(path, no_directory).string();
  if (no_directory) {
    impl->named_path = path;
  }
  impl->writer = options.writer;
  StoreFileReport found;

  // The lock comes first: what a writer reads must not change under it. It
  // is taken on the opened file, and the name is then checked to still lead
  // there, since a file replaced in between would be locked in vain. Each
  // round either opens the store, creates it, or finds it replaced and tries
  // again; a name that keeps changing ends the attempts.
  int fd = -1;
  for (int round = 0; fd < 0; ++round) {
    if (round == 8) {
      return Status::io_error(path + ": cannot open the store: it kept changing; try again");
    }
    bool missing = false;
    Status status = open_store_file(path, options.writer, &fd, &missing);
    if (!status.is_ok()) {
      return status;
    }
    if (missing) {
      if (!options.create) {
        return system_error(path, 0, "cannot open the store", ENOENT);
      }
      if (options.dimension == 0) {
        return corrupt(path, 0, "a new store needs a dimension above 0");
      }
      bool created = false;
      status = create_store(path, options.dimension, &created);
      if (!status.is_ok()) {
        return status;
      }
      if (created && !found.created) {
        found.created = true;
        found.notes.push_back("created the store " + path + " with dimension " +
                              std::to_string(options.dimension));
      }
      continue;
    }
    impl->data_fd = fd;  // closed with impl on every path from here on
    if (options.writer) {
      status = lock_store(path, fd);
      if (!status.is_ok()) {
        return status;
      }
      if (!names_file(path, fd)) {
        platform::close_file(impl->data_fd);
        impl->data_fd = platform::kNoFile;
        fd = -1;
      }
    }
  }

  std::uint64_t size = 0;
  std::string header;
  Status status = file_size(path, fd, &size);
  if (status.is_ok()) {
    status = read_range(path, fd, 0, std::min(size, kHeaderSize), &header);
  }
  if (!status.is_ok()) {
    return status;
  }
  status = decode_header(path, header, &impl->dimension);
  if (!status.is_ok()) {
    return status;
  }
  if (options.dimension != 0 && options.dimension != impl->dimension) {
    return corrupt(path, kDimensionAt,
                   "the store's dimension is " + std::to_string(impl->dimension) + ", not " +
                       std::to_string(options.dimension) + " as asked");
  }

  // The checkpoint, when there is one that holds and matches the log, gives
  // the store up to some whole batch; the log is read from there on.
  Replayed replayed;
  std::uint64_t start = kHeaderSize;
  std::optional<std::size_t> ignored_note;
  if (!options.replay_log) {
    const std::size_t notes = found.notes.size();
    impl->db = load_checkpoint(path, fd, impl->dimension, options.writer, &found, &replayed);
    if (found.notes.size() > notes) {
      ignored_note = notes;
    }
    if (impl->db) {
      start = replayed.end;
      impl->checkpoint_end = replayed.end;
    }
  }
  if (!impl->db) {
    impl->db = std::make_unique<TessarinDB>(impl->dimension);
  }
  // Measured again: the checkpoint may hold batches appended since.
  status = file_size(path, fd, &size);
  if (!status.is_ok()) {
    return status;
  }
  // The window begins a frame's length before `start`, so that the bytes
  // before the end of the whole batches are at hand even when none follows.
  const std::uint64_t base = start - kFrameSize;
  std::string file;
  status = read_range(path, fd, base, size, &file);
  if (!status.is_ok()) {
    return status;
  }
  status = replay(path, header_version(header), file, base, start, impl->db.get(), &replayed);
  if (!status.is_ok()) {
    return status;
  }
  impl->tail = file.substr(replayed.end - base - kFrameSize, kFrameSize);
  file = std::string();

  // The torn end goes before anything is appended after it, and the cut is
  // synced, so that it cannot come back between two whole batches.
  if (options.writer && replayed.dropped_bytes > 0) {
    if (::ftruncate(fd, static_cast<off_t>(replayed.end)) != 0) {
      return system_error(path, replayed.end, "cannot cut off the torn last batch", errno);
    }
    status = platform::flush(impl->data_fd);
    if (!status.is_ok()) {
      return platform_error(path, replayed.end, status);
    }
  }
  if (replayed.dropped_bytes > 0) {
    found.notes.push_back(torn_note(path, replayed, options.writer));
  }

  found.batches = replayed.batches;
  found.puts = impl->db->snapshot();
  found.bytes = replayed.end;
  found.dropped_bytes = replayed.dropped_bytes;
  found.dropped_puts = replayed.dropped_puts;
  // A checkpoint that does not serve this log would be noted by every open
  // until the log grows enough for a new one: the writer, the only one that
  // writes checkpoints, removes it.
  if (options.writer && ignored_note) {
    const std::string name = checkpoint_path(path);
    if (::unlink(name.c_str()) == 0) {
      found.notes[*ignored_note] += ", and the writer removed it";
    }
  }
  impl->durable_size = replayed.end;
  impl->last_frame = replayed.last_frame;
  impl->flushed_batches = replayed.batches;
  impl->flushed_snapshot = impl->db->snapshot();
  impl->flushed_nodes = replayed.nodes;
  impl->flushed_edges = replayed.edges;
  *out = std::unique_ptr<StoreFile>(new StoreFile(std::move(impl)));
  *report = std::move(found);
  return Status::ok();
}

TessarinDB& StoreFile::db() {
  return *impl_->db;
}

const TessarinDB& StoreFile::db() const {
  return *impl_->db;
}

const std::string& StoreFile::path() const {
  return impl_->path;
}

std::uint32_t StoreFile::dimension() const {
  return impl_->dimension;
}

bool StoreFile::writer() const {
  return impl_->writer;
}

std::uint64_t StoreFile::flushed_snapshot() const {
  return impl_->flushed_snapshot;
}

std::unique_lock<std::mutex> StoreFile::writer_guard() {
  return std::unique_lock<std::mutex>(impl_->writer_mutex);
}

Status StoreFile::flush() {
  Impl& s = *impl_;
  if (!s.writer) {
    return Status::invalid_argument(s.path + ": opened for reading; only a writer flushes");
  }
  std::lock_guard<std::mutex> guard(s.flush_mutex);
  if (!s.failure.empty()) {
    return Status::io_error(s.failure);
  }
  // Everything up to this snapshot goes into the batch. Records are never
  // changed once put and ids grow with the snapshot, so the pending puts are
  // the nodes and edges above the flushed ones that are visible here, merged
  // back into put order by their creation snapshot. A put racing this flush
  // lands above the snapshot and waits for the next one.
  const std::uint64_t snapshot = s.db->snapshot();
  const std::uint64_t first = s.flushed_snapshot + 1;
  if (snapshot < first) {
    return Status::ok();
  }
  std::uint64_t next_node = s.flushed_nodes + 1;
  std::uint64_t next_edge = s.flushed_edges + 1;
  const auto fetch_node = [&]() -> std::optional<Node> {
    return next_node <= kMaxId ? s.db->get_node(static_cast<NodeId>(next_node), snapshot)
                               : std::nullopt;
  };
  // A retracted edge reads so from its retraction on; the log keeps it as it
  // was put, and the retraction as a record of its own.
  const auto fetch_edge = [&]() -> std::optional<Edge> {
    if (next_edge > kMaxId) {
      return std::nullopt;
    }
    const auto id = static_cast<EdgeId>(next_edge);
    std::optional<Edge> read = s.db->get_edge(id, snapshot);
    if (read && s.db->retracted_at(id, snapshot)) {
      read = s.db->get_edge(id, read->store_tail.created_snapshot);
    }
    return read;
  };
  const std::vector<CurationRecord> curation = s.db->curation_records(s.flushed_snapshot, snapshot);
  std::size_t next_curation = 0;
  std::string batch(kFrameSize, '\0');
  BatchEncoder encoder(s.dimension, &batch);
  std::optional<Node> node = fetch_node();
  std::optional<Edge> edge = fetch_edge();
  for (std::uint64_t put = first; put <= snapshot; ++put) {
    if (node && node->store_tail.created_snapshot == put && node->embedding.size() == s.dimension) {
      encoder.node(*node);
      ++next_node;
      node = fetch_node();
    } else if (edge && edge->store_tail.created_snapshot == put) {
      encoder.edge(*edge);
      ++next_edge;
      edge = fetch_edge();
    } else if (next_curation < curation.size() && curation[next_curation].snapshot == put) {
      encoder.curation(curation[next_curation]);
      ++next_curation;
    } else {
      return Status::io_error(s.path + ": put " + std::to_string(put) +
                              " cannot be read back from the store; nothing was flushed");
    }
  }

  const std::uint64_t length = batch.size() - kFrameSize;
  set_fixed64(&batch, 0, length);
  set_fixed64(&batch, kCountAt, snapshot - first + 1);
  set_fixed64(&batch, kFirstSnapshotAt, first);
  set_fixed32(&batch, kPayloadChecksumAt, checksum(batch, kFrameSize, length));
  set_fixed32(&batch, kFrameChecksumAt, checksum(batch, 0, kFrameChecksumAt));

  const Status checked = s.check_end();
  if (!checked.is_ok()) {
    s.failure = checked.message;
    return checked;
  }
  if (!curation.empty()) {
    // As after a failed sync of a batch, nothing is known of the header
    // once its rewrite failed: appending after it could leave records of
    // version 2 behind a header of version 1.
    if (const Status upgraded = upgrade_header(s.path, s.dimension, s.data_fd); !upgraded.is_ok()) {
      s.failure = at(s.path, 0) + "an earlier flush failed to upgrade the header (" +
                  upgraded.message + "); reopen the store";
      return upgraded;
    }
    // A file of no batch yet ends with its header.
    if (s.durable_size == kHeaderSize) {
      s.tail = encode_header(s.dimension);
    }
  }
  const Status written = s.append(batch);
  if (!written.is_ok()) {
    // A part of the batch may have landed; cut it off so that the next batch
    // follows the last whole one. If even that fails, nothing more may be
    // appended to this file.
    if (::ftruncate(static_cast<int>(s.data_fd), static_cast<off_t>(s.durable_size)) != 0) {
      s.failure = at(s.path, s.durable_size) + "an earlier flush failed and its partial batch " +
                  "could not be cut off; reopen the store";
    }
    return written;
  }
  const Status synced = platform::flush(s.data_fd);
  if (!synced.is_ok()) {
    // After a failed fsync the system may have dropped the written pages
    // while reporting them clean: retrying would claim a durability that is
    // not there.
    s.failure = at(s.path, s.durable_size) + "an earlier flush failed to sync (" + synced.message +
                "); reopen the store";
    return platform_error(s.path, s.durable_size, synced);
  }
  s.durable_size += batch.size();
  s.tail = batch.substr(batch.size() - kFrameSize);
  s.last_frame = batch.substr(0, kFrameSize);
  ++s.flushed_batches;
  s.flushed_nodes = next_node - 1;
  s.flushed_edges = next_edge - 1;
  s.flushed_snapshot = snapshot;
  // The batch is durable whatever happens to the checkpoint: one that fails
  // to be written leaves the previous one, which still holds its part of
  // the log, and a later flush tries again.
  const std::uint64_t held = std::max(s.checkpoint_end, kHeaderSize);
  if (s.durable_size - held >= std::max(kCheckpointMinGrowth, s.checkpoint_end)) {
    static_cast<void>(s.write_checkpoint());
  }
  return Status::ok();
}

Status StoreFile::checkpoint() {
  Impl& s = *impl_;
  if (!s.writer) {
    return Status::invalid_argument(s.path + ": opened for reading; only a writer checkpoints");
  }
  std::lock_guard<std::mutex> guard(s.flush_mutex);
  if (!s.failure.empty()) {
    return Status::io_error(s.failure);
  }
  return s.write_checkpoint();
}

Status StoreFile::refresh(StoreFileReport* report) {
  if (report == nullptr) {
    return Status::invalid_argument(impl_->path + ": refresh: null output pointer");
  }
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.flush_mutex);
  if (s.writer) {
    // The writer appends every batch itself: there is nothing to read.
    s.describe(report);
    return s.failure.empty() ? Status::ok() : Status::io_error(s.failure);
  }
  return s.refresh(report);
}

std::string StoreFile::writer_process() const {
  return lock_holder_text(static_cast<int>(impl_->data_fd));
}

std::string StoreFile::checkpoint_path(const std::string& path) {
  return path + ".checkpoint";
}

}  // namespace tessarin
