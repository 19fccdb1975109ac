/*
 * Reads the frame that heads each batch of the log and replays the whole batches into the store in
 * file order. read_frame checks the frame's own checksum first, which makes it trusted, and then
 * the payload's, which makes it whole. replay walks the frames from `start`, requires each batch
 * to begin at the store's next snapshot, and passes the payload to replay_batch. A damaged batch
 * is accepted as the torn end only when no whole batch follows it. When its frame gives no length,
 * whole_batch_from searches forward byte by byte.
 */
#include "store_file/log.h"

#include <string>
#include <string_view>
#include <utility>

#include "store_file/batch_codec.h"

namespace tessarin::host_internal {

Frame read_frame(std::string_view file, std::uint64_t offset) {
  Frame frame;
  // Callers keep `offset` at or below the file's size; otherwise this subtraction wraps.
  const std::uint64_t remaining = file.size() - offset;
  if (remaining < kFrameSize) {
    frame.damage = "batch frame cut short (" + std::to_string(remaining) + " of " +
                   std::to_string(kFrameSize) + " bytes)";
    return frame;
  }
  if (checksum(file, offset, kFrameChecksumAt) != get_fixed32(file, offset + kFrameChecksumAt)) {
    frame.damage = "batch frame checksum mismatch";
    return frame;
  }
  // The frame's fields are set once its own checksum holds, even if the payload then fails, so
  // replay can still use the length and count of a torn batch.
  frame.trusted = true;
  frame.length = get_fixed64(file, offset);
  frame.count = get_fixed64(file, offset + kCountAt);
  frame.first_snapshot = get_fixed64(file, offset + kFirstSnapshotAt);
  // Cannot underflow, since remaining is at least kFrameSize here. For example, with 40 bytes
  // after the frame, a length of 41 runs past the end.
  if (frame.length > remaining - kFrameSize) {
    frame.damage =
        "batch of " + std::to_string(frame.length) + " bytes runs past the end of the file";
    return frame;
  }
  if (checksum(file, offset + kFrameSize, frame.length) !=
      get_fixed32(file, offset + kPayloadChecksumAt)) {
    frame.damage = "batch checksum mismatch";
    return frame;
  }
  frame.whole = true;
  return frame;
}

namespace {

// Whether a whole batch that could follow a damaged one starts anywhere from
// `from` on. Only the error path looks: cheap plausibility tests (the length
// fits, the count is possible, the snapshot lies beyond the damaged batch)
// rule out almost every offset before any checksum is computed.
bool whole_batch_from(std::string_view file, std::uint64_t from, std::uint64_t snapshot) {
  const std::uint64_t size = file.size();
  for (std::uint64_t offset = from; offset + kFrameSize <= size; ++offset) {
    const std::uint64_t length = get_fixed64(file, offset);
    if (length > size - offset - kFrameSize) {
      continue;
    }
    const std::uint64_t count = get_fixed64(file, offset + kCountAt);
    // Cheap tests first: a zero count or one above the byte length rules out most offsets before
    // any checksum is computed.
    if (count == 0 || count > length) {
      continue;
    }
    // The damaged batch held one put at least.
    if (get_fixed64(file, offset + kFirstSnapshotAt) < snapshot + 2) {
      continue;
    }
    if (read_frame(file, offset).whole) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status replay(const std::string& path, std::uint32_t version, std::string_view file,
              std::uint64_t base, std::uint64_t start, TessarinDB* db, Replayed* out) {
  // Works on a copy, so `*out` stays unchanged when an error returns partway.
  Replayed replayed = *out;
  std::uint64_t offset = start - base;
  replayed.end = start;
  const std::uint64_t size = file.size();
  // Damage named at its offset in the file.
  const auto damage = [&](std::uint64_t at, const std::string& what) {
    return corrupt(path, base + at, what);
  };
  while (offset < size) {
    const Frame frame = read_frame(file, offset);
    if (!frame.whole) {
      // A trusted frame tells where its batch ends; an untrusted one does
      // not, so the rest of the file is searched for a batch that follows.
      const bool last = frame.trusted ? frame.length >= size - offset - kFrameSize
                                      : !whole_batch_from(file, offset + 1, db->snapshot());
      if (!last) {
        return damage(offset, frame.damage + " before the last batch");
      }
      replayed.dropped_bytes = size - offset;
      // An untrusted frame's count is unknown, so no puts are claimed as dropped.
      replayed.dropped_puts = frame.trusted ? frame.count : 0;
      replayed.puts_known = frame.trusted;
      replayed.damage = frame.damage;
      break;
    }
    if (frame.count == 0) {
      return damage(offset + kCountAt, "batch holds no puts");
    }
    if (frame.first_snapshot != db->snapshot() + 1) {
      return damage(offset + kFirstSnapshotAt, "batch starts at snapshot " +
                                                   std::to_string(frame.first_snapshot) +
                                                   " but the batches before it end at snapshot " +
                                                   std::to_string(db->snapshot()));
    }
    const Status status = replay_batch(path, file.substr(offset + kFrameSize, frame.length),
                                       base + offset + kFrameSize, version, db, &replayed.nodes,
                                       &replayed.edges, frame.count);
    if (!status.is_ok()) {
      return status;
    }
    replayed.last_frame = std::string(file.substr(offset, kFrameSize));
    offset += kFrameSize + frame.length;
    // `end` is a file offset, so `base` is added back.
    replayed.end = base + offset;
    ++replayed.batches;
  }
  *out = std::move(replayed);
  return Status::ok();
}

std::string torn_note(const std::string& path, const Replayed& replayed, bool writer) {
  return at(path, replayed.end) + (writer ? "cut off" : "ignored") +
         " a torn or corrupt last batch (" + replayed.damage +
         "): " + counted(replayed.dropped_bytes, "byte", "bytes") + " and " +
         (replayed.puts_known ? counted(replayed.dropped_puts, "put", "puts")
                              : std::string("an unknown number of puts"));
}

bool batch_runs_past(std::string_view frame_bytes, std::uint64_t offset, std::uint64_t size) {
  if (frame_bytes.size() < kFrameSize || offset + kFrameSize > size) {
    return false;
  }
  // Only the frame's bytes are passed, so read_frame's own run-past test does not count here. The
  // frame length is compared against the real size instead.
  const Frame frame = read_frame(frame_bytes.substr(0, kFrameSize), 0);
  return frame.trusted && frame.length > size - offset - kFrameSize;
}

}  // namespace tessarin::host_internal
