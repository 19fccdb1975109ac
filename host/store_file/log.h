// The log: the frames of its batches, and replaying them into the store.

#ifndef TESSARIN_HOST_STORE_FILE_LOG_H_
#define TESSARIN_HOST_STORE_FILE_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "store_file/format.h"
#include "tessarin/store_file.h"

namespace tessarin::host_internal {

// What the frame at some offset of the file says about its batch.
struct Frame {
  bool whole = false;    // both checksums hold: the batch is as it was written
  bool trusted = false;  // the frame's own checksum holds: length and count are real
  std::uint64_t length = 0;
  std::uint64_t count = 0;
  std::uint64_t first_snapshot = 0;
  std::string damage;  // what is wrong when not whole
};

Frame read_frame(std::string_view file, std::uint64_t offset);

struct Replayed {
  std::uint64_t end = kHeaderSize;  // end of the last whole batch
  std::uint64_t batches = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t dropped_bytes = 0;
  std::uint64_t dropped_puts = 0;
  bool puts_known = true;  // the dropped batch's frame could be read
  std::string damage;
  std::string last_frame;  // the frame of the last whole batch; empty when none
};

// Replays every whole batch of the log from file offset `start` on into `db`.
// `file` holds the log's bytes from file offset `base` (at most `start`) to
// its end; every offset below is one into `file`, and messages add `base`.
// `replayed` comes in counting what `db` holds already. A damaged batch with
// no whole batch after it is the torn end of an append and is left out; a
// damaged batch before a whole one is an error.
Status replay(const std::string& path, std::uint32_t version, std::string_view file,
              std::uint64_t base, std::uint64_t start, TessarinDB* db, Replayed* out);

// The note on the torn or corrupt last batch that `replayed` left out: a
// writer cut it off, a reader ignored it.
std::string torn_note(const std::string& path, const Replayed& replayed, bool writer);

// Whether the frame at the start of `frame_bytes`, the file's bytes from
// `offset` on (a frame's worth or more), is trusted and says its batch
// reaches past `size`, the file's size: a batch still being appended, or
// one whose append was cut short, known without reading its payload.
bool batch_runs_past(std::string_view frame_bytes, std::uint64_t offset, std::uint64_t size);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_LOG_H_
