#include "store_file/checkpoint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "crc32c.h"
#include "store_file/file.h"
#include "store_file/format.h"
#include "store_image.h"

namespace tessarin::host_internal {

namespace {

std::string checkpoint_path(const std::string& path) {
  return StoreFile::checkpoint_path(path);
}

// The length of the chunk checksums that follow an image of `length` bytes,
// and of the checksums of those that follow them.
std::uint64_t sums_length(std::uint64_t length) {
  return (length + kImageChunk - 1) / kImageChunk * 4;
}

std::uint64_t page_sums_length(std::uint64_t length) {
  return sums_length(sums_length(length));
}

// Checks a checkpoint's header on its own, against the checkpoint's size:
// its name, checksum, version, dimension, layout and lengths. Sets `*why`
// (with the byte) and returns false when it is not one to use.
bool decode_checkpoint(std::string_view file, std::uint64_t size, std::uint32_t dimension,
                       CheckpointHeader* header, std::string* why) {
  const auto refuse = [&](std::uint64_t offset, const std::string& what) {
    *why = "byte " + std::to_string(offset) + ": " + what;
    return false;
  };
  if (file.size() < kCheckpointHeaderSize) {
    return refuse(file.size(), "truncated header: " + std::to_string(file.size()) + " of " +
                                   std::to_string(kCheckpointHeaderSize) + " bytes");
  }
  if (file.substr(0, kCheckpointName.size()) != kCheckpointName) {
    return refuse(0, "not a checkpoint of a tessarin store");
  }
  if (checksum(file, 0, kCkptChecksumAt) != get_fixed32(file, kCkptChecksumAt)) {
    return refuse(kCkptChecksumAt, "header checksum mismatch");
  }
  const std::uint32_t version = get_fixed32(file, kCkptVersionAt);
  if (version != kCheckpointVersion) {
    return refuse(kCkptVersionAt, "checkpoint version " + std::to_string(version) +
                                      " is not the one this build reads (version " +
                                      std::to_string(kCheckpointVersion) + ")");
  }
  header->dimension = get_fixed32(file, kCkptDimensionAt);
  if (header->dimension != dimension) {
    return refuse(kCkptDimensionAt, "dimension " + std::to_string(header->dimension) +
                                        ", and the store's is " + std::to_string(dimension));
  }
  if (get_fixed64(file, kCkptLayoutAt) != TessarinDB::image_layout()) {
    return refuse(kCkptLayoutAt, "written by a build that lays the store out differently");
  }
  header->snapshot = get_fixed64(file, kCkptSnapshotAt);
  header->nodes = get_fixed64(file, kCkptNodesAt);
  header->edges = get_fixed64(file, kCkptEdgesAt);
  header->log_end = get_fixed64(file, kCkptLogEndAt);
  header->batches = get_fixed64(file, kCkptBatchesAt);
  header->frame = std::string(file.substr(kCkptFrameAt, kFrameSize));
  header->image_length = get_fixed64(file, kCkptImageLengthAt);
  const std::uint64_t room = size - kCheckpointHeaderSize;
  if (header->image_length % 8 != 0 || header->image_length > room ||
      sums_length(header->image_length) + page_sums_length(header->image_length) !=
          room - header->image_length) {
    return refuse(size, "the checkpoint is " + std::to_string(size) +
                            " bytes long, and its header says an image of " +
                            std::to_string(header->image_length));
  }
  // The frame it names must be a frame, and say what the header says.
  const Frame frame = read_frame(header->frame, 0);
  if (!frame.trusted || header->log_end < kHeaderSize + kFrameSize ||
      frame.length > header->log_end - kHeaderSize - kFrameSize ||
      frame.first_snapshot + frame.count - 1 != header->snapshot ||
      header->nodes > header->snapshot || header->edges > header->snapshot - header->nodes ||
      header->batches == 0 || header->batches > header->snapshot) {
    return refuse(kCkptFrameAt, "the last batch it names does not add up");
  }
  return true;
}

// Whether the log behind `fd` holds, at the place the checkpoint names, the
// very frame of the last batch the checkpoint holds: the frame carries the
// batch's length, first snapshot, put count and payload checksum, so a log
// that was replaced, cut short or rewritten does not match. A writer also
// reads that batch whole and checks its payload, so that it never appends
// after a batch that a replay of the whole log would find damaged; a reader
// reads the frame alone, so that its open does not cost a batch that may
// hold the whole store.
bool checkpoint_matches_log(const std::string& path, int fd, const CheckpointHeader& header,
                            bool writer, std::string* why) {
  // The log is measured after the checkpoint was read: a writer renames a
  // checkpoint into place only after the batches it holds are on disk, so
  // a log measured earlier could seem to fall short of a newer checkpoint.
  std::uint64_t log_size = 0;
  if (!file_size(path, fd, &log_size).is_ok()) {
    *why = "the log cannot be measured";
    return false;
  }
  if (log_size < header.log_end) {
    *why = "it holds the log up to byte " + std::to_string(header.log_end) + ", and the log is " +
           counted(log_size, "byte", "bytes") + " long";
    return false;
  }
  const std::uint64_t frame_at = header.log_end - kFrameSize - get_fixed64(header.frame, 0);
  std::string batch;
  if (!read_range(path, fd, frame_at, writer ? header.log_end : frame_at + kFrameSize, &batch)
           .is_ok() ||
      batch.substr(0, kFrameSize) != header.frame) {
    *why =
        "the log's batch at byte " + std::to_string(frame_at) + " is not the last batch it holds";
    return false;
  }
  if (writer && !read_frame(batch, 0).whole) {
    *why = "the log's batch at byte " + std::to_string(frame_at) + " is damaged";
    return false;
  }
  return true;
}

}  // namespace

std::string chunk_checksums(std::string_view image) {
  std::string sums;
  sums.reserve(static_cast<std::size_t>(sums_length(image.size())));
  for (std::size_t at = 0; at < image.size(); at += kImageChunk) {
    put_fixed32(&sums, crc32c::value(image.substr(at, kImageChunk)));
  }
  return sums;
}

std::string encode_checkpoint_header(const CheckpointHeader& header, std::uint32_t sums_checksum) {
  std::string out(kCheckpointName);
  put_fixed32(&out, kCheckpointVersion);
  put_fixed32(&out, header.dimension);
  put_fixed64(&out, TessarinDB::image_layout());
  put_fixed64(&out, header.snapshot);
  put_fixed64(&out, header.nodes);
  put_fixed64(&out, header.edges);
  put_fixed64(&out, header.log_end);
  put_fixed64(&out, header.batches);
  out.append(header.frame);
  put_fixed64(&out, header.image_length);
  put_fixed32(&out, sums_checksum);
  put_fixed32(&out, checksum(out, 0, out.size()));
  return out;
}

std::unique_ptr<TessarinDB> load_checkpoint(const std::string& path, int log_fd,
                                            std::uint32_t dimension, bool writer,
                                            StoreFileReport* report, Replayed* replayed) {
  const std::string name = checkpoint_path(path);
  const auto ignore = [&](const std::string& why) {
    report->notes.push_back(why + "; the checkpoint is ignored and the whole log replayed");
    return std::unique_ptr<TessarinDB>();
  };
  int fd = -1;
  bool missing = false;
  Status status = open_store_file(name, false, &fd, &missing);
  if (!status.is_ok()) {
    return ignore(status.message);
  }
  if (missing) {
    return nullptr;
  }
  // The descriptor may stay open with the store: not into programs it starts.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Only the header and the chunk checksums are read here.
  std::uint64_t size = 0;
  std::string head;
  status = file_size(name, fd, &size);
  if (status.is_ok()) {
    status = read_range(name, fd, 0, std::min(size, kCheckpointHeaderSize), &head);
  }
  if (!status.is_ok()) {
    ::close(fd);
    return ignore(status.message);
  }
  CheckpointHeader header;
  std::string why;
  if (!decode_checkpoint(head, size, dimension, &header, &why)) {
    ::close(fd);
    return ignore(name + ": " + why);
  }
  // The image is read in a page at a time, the first time a read reaches
  // the page, into memory reserved for it whole: the store's arrays point
  // into that memory, and only the pages reached cost memory. (A mapping of
  // the file itself would do the same where the system maps a page per
  // fault; where the system keeps the file's cache in large folios, it maps
  // up to 2 MiB per fault, and an ask would hold most of a large store.)
  // The descriptor stays open with the store, so a checkpoint renamed over
  // this one later does not change what this store reads.
  // The chunk checksums, too, are read a page at a time when first needed
  // (a large store has megabytes of them): the open reads and checks only
  // their own checksums, four bytes per page of them.
  const std::uint64_t sums_at = kCheckpointHeaderSize + header.image_length;
  const std::uint64_t sums_bytes = sums_length(header.image_length);
  const std::uint64_t page_sums_at = sums_at + sums_bytes;
  auto page_sums = std::make_unique<std::string>();
  status = read_range(name, fd, page_sums_at, size, page_sums.get());
  if (!status.is_ok() || page_sums->size() != size - page_sums_at) {
    ::close(fd);
    return ignore(status.is_ok() ? at(name, page_sums_at) + "the chunk checksums cannot be read"
                                 : status.message);
  }
  if (checksum(*page_sums, 0, page_sums->size()) != get_fixed32(head, kCkptImageChecksumAt)) {
    ::close(fd);
    return ignore(at(name, page_sums_at) + "chunk checksums mismatch");
  }
  const auto reserve = [](std::uint64_t bytes) {
    return ::mmap(nullptr, static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)),
                  PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  };
  const auto length = static_cast<std::size_t>(std::max<std::uint64_t>(header.image_length, 1));
  const auto sums_room = static_cast<std::size_t>(std::max<std::uint64_t>(sums_bytes, 1));
  void* reserved = reserve(header.image_length);
  void* sums = reserved == MAP_FAILED ? MAP_FAILED : reserve(sums_bytes);
  if (sums == MAP_FAILED) {
    const int error_number = errno;
    if (reserved != MAP_FAILED) {
      ::munmap(reserved, length);
    }
    ::close(fd);
    return ignore(
        system_error(name, 0, "cannot reserve memory for the image", error_number).message);
  }
  const auto read_at = [name, fd](std::uint64_t offset) {
    return [name, fd, offset](std::size_t from, char* to, std::size_t bytes) {
      std::size_t done = 0;
      return read_into(name, fd, offset + from, to, bytes, &done).is_ok() && done == bytes;
    };
  };
  auto image = std::make_unique<MappedImage>(
      name, kCheckpointHeaderSize, static_cast<char*>(reserved),
      static_cast<std::size_t>(header.image_length),
      MappedImage::Sums{.data = static_cast<char*>(sums),
                        .fill = read_at(sums_at),
                        .checksums = std::move(*page_sums)},
      [reserved, length, sums, sums_room, fd] {
        ::munmap(reserved, length);
        ::munmap(sums, sums_room);
        ::close(fd);
      },
      read_at(kCheckpointHeaderSize));
  if (!checkpoint_matches_log(path, log_fd, header, writer, &why)) {
    return ignore(name + ": it does not match the log: " + why);
  }
  auto db = std::make_unique<TessarinDB>(dimension);
  status = db->map_image(std::move(image), false);
  if (!status.is_ok()) {
    return ignore(name + ": " + status.message);
  }
  if (db->snapshot() != header.snapshot || db->node_count(header.snapshot) != header.nodes ||
      db->edge_count(header.snapshot) != header.edges) {
    return ignore(at(name, kCheckpointHeaderSize) + "the image does not hold what its header says");
  }
  replayed->end = header.log_end;
  replayed->nodes = header.nodes;
  replayed->edges = header.edges;
  replayed->last_frame = header.frame;
  replayed->batches = header.batches;
  report->checkpoint_puts = header.snapshot;
  report->checkpoint_batches = header.batches;
  return db;
}

}  // namespace tessarin::host_internal
