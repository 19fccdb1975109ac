// The checkpoint: the store as it was at one whole batch of its log.

#ifndef TESSARIN_HOST_STORE_FILE_CHECKPOINT_H_
#define TESSARIN_HOST_STORE_FILE_CHECKPOINT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store_file/log.h"
#include "tessarin/store_file.h"

namespace tessarin::host_internal {

// `<store>.checkpoint` holds the store as it was at the end of one whole
// batch of the log: a header that names that batch, the image of the
// store's arrays (TessarinDB::write_image), a checksum per chunk of the
// image, and a checksum per chunk of those checksums. Opening reads the
// header and the last, reads the image in place, and replays only the
// batches after it. The log stays the truth: a checkpoint
// that is damaged, of another build's layout, or does not match its log is
// ignored with a note, and the whole log is replayed.

inline constexpr std::string_view kCheckpointName("tessarin-ckpt\0\0\0", 16);
inline constexpr std::uint32_t kCheckpointVersion = 3;
inline constexpr std::uint64_t kCheckpointHeaderSize = 120;
inline constexpr std::uint64_t kCkptVersionAt = 16;
inline constexpr std::uint64_t kCkptDimensionAt = 20;
inline constexpr std::uint64_t kCkptLayoutAt = 24;
inline constexpr std::uint64_t kCkptSnapshotAt = 32;
inline constexpr std::uint64_t kCkptNodesAt = 40;
inline constexpr std::uint64_t kCkptEdgesAt = 48;
inline constexpr std::uint64_t kCkptLogEndAt = 56;
inline constexpr std::uint64_t kCkptBatchesAt = 64;
inline constexpr std::uint64_t kCkptFrameAt = 72;  // the frame of the log's last batch it holds
inline constexpr std::uint64_t kCkptImageLengthAt = 104;
inline constexpr std::uint64_t kCkptImageChecksumAt = 112;  // of the checksums' checksums
inline constexpr std::uint64_t kCkptChecksumAt = 116;

// A writer checkpoints after a flush once the log has grown past the
// checkpoint by as much as the checkpoint holds (and by this much at
// least), so that the images written over a store's life cost a small
// multiple of the last one, and opening replays at most about half the log.
inline constexpr std::uint64_t kCheckpointMinGrowth = 1U << 20;
// A writer that closes checkpoints once the log has grown past the
// checkpoint by a sixteenth of what it holds, and by this much at least:
// once per writer, so the image is written once more per ingest at most.
inline constexpr std::uint64_t kCheckpointMinGrowthOnClose = 1U << 16;

// What a checkpoint header says.
struct CheckpointHeader {
  std::uint32_t dimension = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t log_end = 0;
  std::uint64_t batches = 0;
  std::string frame;  // kFrameSize bytes
  std::uint64_t image_length = 0;
};

// The checksum of every kImageChunk bytes of `image`, which follow it in
// the checkpoint, so that each chunk is checked when it is first read.
std::string chunk_checksums(std::string_view image);

// `sums_checksum` is the checksum of the image's chunk checksums.
std::string encode_checkpoint_header(const CheckpointHeader& header, std::uint32_t sums_checksum);

// Maps the checkpoint of the store at `path` when it holds together and
// matches the log behind `log_fd` (for a `writer`, down to the payload of
// the last batch it holds), and sets `*replayed` to start after it.
// Otherwise returns nothing and says why in a note; a store without a
// checkpoint needs no note.
std::unique_ptr<TessarinDB> load_checkpoint(const std::string& path, int log_fd,
                                            std::uint32_t dimension, bool writer,
                                            StoreFileReport* report, Replayed* replayed);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_CHECKPOINT_H_
