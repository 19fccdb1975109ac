// The store file: a header, then one batch per flush, each holding the puts
// made since the previous one in the order they were made. The format is
// described byte by byte in docs/store.md; the constants below are its
// vocabulary.
//
// Replaying the puts in file order through put_node, put_edge, retract_edges
// and put_catalog gives every record the id and snapshot it had: the store
// numbers ids from 1 and raises the snapshot by one per put, so nothing but
// the order needs storing. Duplicate edges are replayed as they were put:
// the store refuses them only when a program asks it to, after the replay.

#include "tessarin/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "crc32c.h"
#include "tessarin/os_files.h"

namespace tessarin {

namespace {

// --- The format ------------------------------------------------------------------

// Header: format name, version, dimension, flags, checksum of the 28 bytes
// before it. Every number in the file is little-endian.
constexpr std::string_view kFormatName("tessarin-store\0\0", 16);
// Version 2 added retractions and catalogs; a version-1 file holds nodes and
// edges only and reads exactly as it did.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kFirstCurationVersion = 2;
constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kVersionAt = 16;
constexpr std::uint64_t kDimensionAt = 20;
constexpr std::uint64_t kHeaderFlagsAt = 24;
constexpr std::uint64_t kHeaderChecksumAt = 28;

// Batch frame: payload length, put count, snapshot of the first put,
// checksum of the payload, checksum of the 28 frame bytes before it. The
// frame has a checksum of its own so that a damaged length is never believed:
// only a trusted length tells where the next batch starts.
constexpr std::uint64_t kFrameSize = 32;
constexpr std::uint64_t kCountAt = 8;
constexpr std::uint64_t kFirstSnapshotAt = 16;
constexpr std::uint64_t kPayloadChecksumAt = 24;
constexpr std::uint64_t kFrameChecksumAt = 28;

constexpr std::uint8_t kNodeRecord = 1;
constexpr std::uint8_t kEdgeRecord = 2;
constexpr std::uint8_t kRetractionRecord = 3;  // version 2 on
constexpr std::uint8_t kCatalogRecord = 4;     // version 2 on

constexpr std::uint8_t kNodePrimary = 1U << 0;
constexpr std::uint8_t kNodeSecondary = 1U << 1;
constexpr std::uint8_t kNodeTertiary = 1U << 2;
constexpr std::uint8_t kNodeExtraFlag = 1U << 3;
constexpr std::uint8_t kNodeLattice = 1U << 4;
constexpr std::uint8_t kNodeSparse = 1U << 5;
constexpr std::uint8_t kNodeFlags = (1U << 6) - 1;

constexpr std::uint8_t kEdgeLayoutLink = 1U << 0;
constexpr std::uint8_t kEdgeConfidence = 1U << 1;
constexpr std::uint8_t kEdgeWeight = 1U << 2;
constexpr std::uint8_t kEdgeLinks = 1U << 3;
constexpr std::uint8_t kEdgeFlags = (1U << 4) - 1;

// Fields left at their defaults are not written; the defaults are compared
// bit for bit, so that a NaN or -0.0 is always written out.
const std::uint64_t kDefaultConfidenceBits = std::bit_cast<std::uint64_t>(EdgeInput{}.confidence);
const std::uint64_t kDefaultWeightBits = std::bit_cast<std::uint64_t>(EdgeInput{}.weight);

constexpr std::uint64_t kMaxId = std::numeric_limits<NodeId>::max();

// --- Messages ----------------------------------------------------------------------

std::string at(const std::string& path, std::uint64_t offset) {
  return path + ": byte " + std::to_string(offset) + ": ";
}

// Damage, or content that no writer of this format produces.
Status corrupt(const std::string& path, std::uint64_t offset, const std::string& what) {
  return Status::invalid_argument(at(path, offset) + what);
}

// A failed system call; `error_number` is read right after it.
Status system_error(const std::string& path, std::uint64_t offset, const std::string& what,
                    int error_number) {
  return Status::io_error(at(path, offset) + what + ": " + std::strerror(error_number));
}

// A failure of a platform operation, whose message already names the call
// and the system's text.
Status platform_error(const std::string& path, std::uint64_t offset, const Status& status) {
  return Status{status.code, at(path, offset) + status.message};
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// --- Bytes -------------------------------------------------------------------------

void put_u8(std::string* out, std::uint8_t value) {
  out->push_back(static_cast<char>(value));
}

void put_fixed32(std::string* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    put_u8(out, static_cast<std::uint8_t>(value >> shift));
  }
}

void put_fixed64(std::string* out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    put_u8(out, static_cast<std::uint8_t>(value >> shift));
  }
}

// Seven bits per byte, low bits first; the high bit says another byte follows.
void put_varint(std::string* out, std::uint64_t value) {
  while (value >= 0x80) {
    put_u8(out, static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  put_u8(out, static_cast<std::uint8_t>(value));
}

// Small magnitudes of either sign in few bytes: 0, -1, 1, -2 -> 0, 1, 2, 3.
std::uint64_t zigzag(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return (bits << 1) ^ (value < 0 ? 0xFFFFFFFFU : 0U);
}

std::int32_t unzigzag(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (0U - (value & 1U)));
}

void set_fixed32(std::string* out, std::uint64_t offset, std::uint32_t value) {
  for (std::uint64_t i = 0; i < 4; ++i) {
    (*out)[offset + i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void set_fixed64(std::string* out, std::uint64_t offset, std::uint64_t value) {
  for (std::uint64_t i = 0; i < 8; ++i) {
    (*out)[offset + i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::uint64_t get_fixed(std::string_view data, std::uint64_t offset, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  }
  return value;
}

std::uint32_t get_fixed32(std::string_view data, std::uint64_t offset) {
  return static_cast<std::uint32_t>(get_fixed(data, offset, 4));
}

std::uint64_t get_fixed64(std::string_view data, std::uint64_t offset) {
  return get_fixed(data, offset, 8);
}

std::uint32_t checksum(std::string_view data, std::uint64_t offset, std::uint64_t length) {
  return crc32c::extend(0, data.data() + offset, static_cast<std::size_t>(length));
}

// --- Header ------------------------------------------------------------------------

std::string encode_header(std::uint32_t dimension) {
  std::string header(kFormatName);
  put_fixed32(&header, kVersion);
  put_fixed32(&header, dimension);
  put_fixed32(&header, 0);
  put_fixed32(&header, checksum(header, 0, header.size()));
  return header;
}

// The version of a file whose header `decode_header` accepted. A header
// caught halfway through its upgrade reads as version 2: nothing of version 2
// is appended before the upgraded header is on disk.
std::uint32_t header_version(std::string_view file) {
  return std::max<std::uint32_t>(1, std::min(kVersion, get_fixed32(file, kVersionAt)));
}

// Whether the first 32 bytes are a version-1 header caught halfway through
// its rewrite as version 2 (by a crash in that one write): only the version
// byte and the checksum change, so each of them holds its old or its new
// value, and nothing else differs from a header that checks.
bool interrupted_upgrade(std::string_view file) {
  const auto version = static_cast<unsigned char>(file[kVersionAt]);
  if (version != 1 && version != 2) {
    return false;
  }
  std::string header(file.substr(0, kHeaderChecksumAt));
  header[kVersionAt] = 1;
  const std::uint32_t old_sum = checksum(header, 0, kHeaderChecksumAt);
  header[kVersionAt] = 2;
  const std::uint32_t new_sum = checksum(header, 0, kHeaderChecksumAt);
  const std::uint32_t stored = get_fixed32(file, kHeaderChecksumAt);
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t byte = (stored >> shift) & 0xFFU;
    if (byte != ((old_sum >> shift) & 0xFFU) && byte != ((new_sum >> shift) & 0xFFU)) {
      return false;
    }
  }
  return true;
}

// The version is read before the length and the checksum are checked: a later
// version may lay out a longer header, and then it is the version that the
// reader must be told about.
Status decode_header(const std::string& path, std::string_view file, std::uint32_t* dimension) {
  const std::uint64_t size = file.size();
  const std::uint64_t name_bytes = std::min<std::uint64_t>(size, kFormatName.size());
  if (file.substr(0, name_bytes) != kFormatName.substr(0, name_bytes)) {
    return corrupt(path, 0,
                   "not a tessarin store: the file does not begin with \"tessarin-store\"");
  }
  const auto truncated = [&] {
    return corrupt(path, size,
                   "truncated header: " + std::to_string(size) + " of " +
                       std::to_string(kHeaderSize) + " bytes");
  };
  if (size < kVersionAt + 4) {
    return truncated();
  }
  const std::uint32_t version = get_fixed32(file, kVersionAt);
  if (version > kVersion) {
    return corrupt(path, kVersionAt,
                   "format version " + std::to_string(version) +
                       " is newer than this build reads (version " + std::to_string(kVersion) +
                       ")");
  }
  if (version == 0) {
    return corrupt(path, kVersionAt, "format version 0 does not exist");
  }
  if (size < kHeaderSize) {
    return truncated();
  }
  if (checksum(file, 0, kHeaderChecksumAt) != get_fixed32(file, kHeaderChecksumAt) &&
      !interrupted_upgrade(file)) {
    return corrupt(path, kHeaderChecksumAt, "header checksum mismatch");
  }
  const std::uint32_t flags = get_fixed32(file, kHeaderFlagsAt);
  if (flags != 0) {
    return corrupt(path, kHeaderFlagsAt, "unknown header flags " + std::to_string(flags));
  }
  const std::uint32_t width = get_fixed32(file, kDimensionAt);
  if (width == 0 || width > StoreFile::kMaxDimension) {
    return corrupt(path, kDimensionAt,
                   "dimension " + std::to_string(width) + " is outside 1 to " +
                       std::to_string(StoreFile::kMaxDimension));
  }
  *dimension = width;
  return Status::ok();
}

// --- Batches: writing --------------------------------------------------------------

// Heterogeneous lookup, so that a string already in the table is found
// without copying it.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Encodes puts into a batch payload. Metadata keys and values repeat from
// record to record ("relation_id", "source_id", the feed's name), so each
// distinct string is written once per batch and referred to by number after.
class BatchEncoder {
 public:
  BatchEncoder(std::uint32_t dimension, std::string* out) : dimension_(dimension), out_(out) {}

  void node(const Node& node) {
    // A sparse embedding costs a count and, per coordinate that is not +0.0,
    // the gap from the previous one and four bytes; a dense one four bytes a
    // coordinate. -0.0 is not +0.0 bit for bit, so it is kept.
    std::uint64_t sparse_bytes = 0;
    std::uint64_t present = 0;
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < node.embedding.size(); ++i) {
      if (std::bit_cast<std::uint32_t>(node.embedding[i]) != 0) {
        sparse_bytes += varint_size(i - next) + 4;
        next = i + 1;
        ++present;
      }
    }
    sparse_bytes += varint_size(present);
    const bool sparse = sparse_bytes < 4 * std::uint64_t{dimension_};

    const auto flags = static_cast<std::uint8_t>(
        bit(node.primary, kNodePrimary) | bit(node.secondary, kNodeSecondary) |
        bit(node.tertiary, kNodeTertiary) | bit(node.extra_flag, kNodeExtraFlag) |
        bit(node.lattice_position.has_value(), kNodeLattice) | bit(sparse, kNodeSparse));
    put_u8(out_, kNodeRecord);
    put_u8(out_, flags);
    put_varint(out_, node.text.size());
    out_->append(node.text);
    put_varint(out_, node.signature);
    put_varint(out_, node.group);
    if (node.lattice_position) {
      put_varint(out_, zigzag(node.lattice_position->q));
      put_varint(out_, zigzag(node.lattice_position->r));
      put_varint(out_, zigzag(node.lattice_position->layer));
    }
    if (sparse) {
      put_varint(out_, present);
      next = 0;
      for (std::uint64_t i = 0; i < node.embedding.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(node.embedding[i]);
        if (bits != 0) {
          put_varint(out_, i - next);
          put_fixed32(out_, bits);
          next = i + 1;
        }
      }
    } else {
      for (const float value : node.embedding) {
        put_fixed32(out_, std::bit_cast<std::uint32_t>(value));
      }
    }
    metadata(node.metadata);
  }

  void edge(const Edge& edge) {
    const auto confidence = std::bit_cast<std::uint64_t>(edge.confidence);
    const auto weight = std::bit_cast<std::uint64_t>(edge.weight);
    const bool links = edge.link_kind != 0 || edge.link_class != 0;
    const auto flags = static_cast<std::uint8_t>(
        bit(edge.layout_link, kEdgeLayoutLink) |
        bit(confidence != kDefaultConfidenceBits, kEdgeConfidence) |
        bit(weight != kDefaultWeightBits, kEdgeWeight) | bit(links, kEdgeLinks));
    put_u8(out_, kEdgeRecord);
    put_u8(out_, flags);
    put_varint(out_, edge.source);
    put_varint(out_, edge.target);
    put_u8(out_, static_cast<std::uint8_t>(edge.kind));
    put_u8(out_, static_cast<std::uint8_t>(edge.relation_class));
    if ((flags & kEdgeConfidence) != 0) {
      put_fixed64(out_, confidence);
    }
    if ((flags & kEdgeWeight) != 0) {
      put_fixed64(out_, weight);
    }
    if (links) {
      put_u8(out_, edge.link_kind);
      put_u8(out_, edge.link_class);
    }
    metadata(edge.metadata);
  }

  // A retraction: its edges ascending, the first as it is and each later one
  // as the gap from the one before; then its metadata. A catalog: its text.
  void curation(const CurationRecord& record) {
    if (record.kind == CurationRecord::Kind::catalog) {
      put_u8(out_, kCatalogRecord);
      put_varint(out_, record.text.size());
      out_->append(record.text);
      return;
    }
    put_u8(out_, kRetractionRecord);
    put_varint(out_, record.edges.size());
    EdgeId previous = 0;
    for (const EdgeId edge : record.edges) {
      put_varint(out_, edge - previous);
      previous = edge;
    }
    metadata(record.metadata);
  }

 private:
  static std::uint8_t bit(bool on, std::uint8_t flag) { return on ? flag : std::uint8_t{0}; }

  static std::uint64_t varint_size(std::uint64_t value) {
    std::uint64_t bytes = 1;
    while (value >= 0x80) {
      value >>= 7;
      ++bytes;
    }
    return bytes;
  }

  void metadata(const Metadata& metadata) {
    put_varint(out_, metadata.size());
    for (const auto& [key, value] : metadata) {
      string(key);
      string(value);
    }
  }

  // 0 and the bytes for a string not yet in the batch, which it joins as
  // number table size + 1; that number alone when it is there already.
  void string(const std::string& text) {
    const auto found = table_.find(std::string_view(text));
    if (found != table_.end()) {
      put_varint(out_, found->second);
      return;
    }
    const std::uint64_t number = table_.size() + 1;
    table_.emplace(text, number);
    put_varint(out_, 0);
    put_varint(out_, text.size());
    out_->append(text);
  }

  std::uint32_t dimension_;
  std::string* out_;
  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> table_;
};

// --- Batches: reading --------------------------------------------------------------

// Reads the fields of one batch payload and replays its puts into the store.
// Every failure names the byte where it was found.
class BatchDecoder {
 public:
  BatchDecoder(const std::string& path, std::string_view payload, std::uint64_t base,
               std::uint32_t version, TessarinDB* db, std::uint64_t* nodes, std::uint64_t* edges)
      : path_(path),
        payload_(payload),
        base_(base),
        version_(version),
        db_(db),
        nodes_(nodes),
        edges_(edges) {}

  Status replay(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t start = offset();
      std::uint8_t type = 0;
      if (!u8(&type)) {
        return error_;
      }
      Status status;
      if (type == kNodeRecord) {
        status = node(start);
      } else if (type == kEdgeRecord) {
        status = edge(start);
      } else if ((type == kRetractionRecord || type == kCatalogRecord) &&
                 version_ < kFirstCurationVersion) {
        status = corrupt(path_, start,
                         "record type " + std::to_string(type) + " needs format version " +
                             std::to_string(kFirstCurationVersion) + ", and this file is version " +
                             std::to_string(version_));
      } else if (type == kRetractionRecord) {
        status = retraction(start);
      } else if (type == kCatalogRecord) {
        status = catalog(start);
      } else {
        status = corrupt(path_, start, "unknown record type " + std::to_string(type));
      }
      if (!status.is_ok()) {
        return status;
      }
    }
    if (pos_ != payload_.size()) {
      return corrupt(path_, offset(), "batch holds bytes after its last put");
    }
    return Status::ok();
  }

 private:
  std::uint64_t offset() const { return base_ + pos_; }

  bool fail(const std::string& what) {
    error_ = corrupt(path_, offset(), what);
    return false;
  }

  bool u8(std::uint8_t* value) {
    if (pos_ >= payload_.size()) {
      return fail("put ends past the end of its batch");
    }
    *value = static_cast<std::uint8_t>(payload_[pos_++]);
    return true;
  }

  bool fixed(std::uint64_t width, std::uint64_t* value) {
    if (payload_.size() - pos_ < width) {
      return fail("put ends past the end of its batch");
    }
    *value = get_fixed(payload_, pos_, width);
    pos_ += width;
    return true;
  }

  bool varint(std::uint64_t* value) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t byte = 0;
      if (!u8(&byte)) {
        return false;
      }
      // The tenth byte holds bit 63 alone.
      if (shift == 63 && byte > 1) {
        return fail("number exceeds 64 bits");
      }
      result |= static_cast<std::uint64_t>(byte & 0x7FU) << shift;
      if ((byte & 0x80U) == 0) {
        *value = result;
        return true;
      }
    }
    return fail("number exceeds 64 bits");
  }

  bool varint32(std::uint32_t* value, const char* what) {
    std::uint64_t wide = 0;
    if (!varint(&wide)) {
      return false;
    }
    if (wide > std::numeric_limits<std::uint32_t>::max()) {
      return fail(std::string(what) + " exceeds 32 bits");
    }
    *value = static_cast<std::uint32_t>(wide);
    return true;
  }

  bool bytes(std::uint64_t length, std::string_view* out) {
    if (payload_.size() - pos_ < length) {
      return fail("put ends past the end of its batch");
    }
    *out = payload_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  bool string(std::string_view* out) {
    std::uint64_t number = 0;
    if (!varint(&number)) {
      return false;
    }
    if (number == 0) {
      std::uint64_t length = 0;
      if (!varint(&length) || !bytes(length, out)) {
        return false;
      }
      table_.push_back(*out);
      return true;
    }
    if (number > table_.size()) {
      return fail("string " + std::to_string(number) + " is not among the batch's " +
                  std::to_string(table_.size()) + " strings");
    }
    *out = table_[number - 1];
    return true;
  }

  bool metadata(Metadata* metadata) {
    std::uint64_t count = 0;
    if (!varint(&count)) {
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view key;
      std::string_view value;
      if (!string(&key)) {
        return false;
      }
      // A map is written in key order, one entry per key; anything else is
      // not what a writer produced.
      if (!metadata->empty() && !(metadata->rbegin()->first < key)) {
        return fail("metadata keys out of order");
      }
      if (!string(&value)) {
        return false;
      }
      metadata->emplace_hint(metadata->end(), key, value);
    }
    return true;
  }

  Status node(std::uint64_t start) {
    const std::uint32_t dimension = db_->dimension();
    std::uint8_t flags = 0;
    if (!u8(&flags)) {
      return error_;
    }
    if ((flags & ~kNodeFlags) != 0) {
      return corrupt(path_, offset() - 1, "unknown node flags " + std::to_string(flags));
    }
    NodeInput input;
    input.primary = (flags & kNodePrimary) != 0;
    input.secondary = (flags & kNodeSecondary) != 0;
    input.tertiary = (flags & kNodeTertiary) != 0;
    input.extra_flag = (flags & kNodeExtraFlag) != 0;
    std::uint64_t length = 0;
    std::string_view text;
    if (!varint(&length) || !bytes(length, &text) || !varint(&input.signature) ||
        !varint32(&input.group, "group")) {
      return error_;
    }
    input.text = text;
    if ((flags & kNodeLattice) != 0) {
      std::uint32_t q = 0;
      std::uint32_t r = 0;
      std::uint32_t layer = 0;
      if (!varint32(&q, "lattice q") || !varint32(&r, "lattice r") ||
          !varint32(&layer, "lattice layer")) {
        return error_;
      }
      input.lattice_position =
          HexCoord{.q = unzigzag(q), .r = unzigzag(r), .layer = unzigzag(layer)};
    }
    if ((flags & kNodeSparse) != 0) {
      std::uint64_t present = 0;
      if (!varint(&present)) {
        return error_;
      }
      if (present > dimension) {
        return corrupt(path_, offset(),
                       "embedding lists " + std::to_string(present) + " coordinates of " +
                           std::to_string(dimension));
      }
      input.embedding.assign(dimension, 0.0F);
      std::uint64_t next = 0;
      for (std::uint64_t i = 0; i < present; ++i) {
        std::uint64_t gap = 0;
        std::uint64_t bits = 0;
        if (!varint(&gap)) {
          return error_;
        }
        if (gap >= dimension - next) {
          return corrupt(path_, offset(), "embedding coordinate beyond the dimension");
        }
        if (!fixed(4, &bits)) {
          return error_;
        }
        input.embedding[next + gap] = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        next += gap + 1;
      }
    } else {
      std::string_view values;
      if (!bytes(4 * std::uint64_t{dimension}, &values)) {
        return error_;
      }
      input.embedding.resize(dimension);
      for (std::uint64_t i = 0; i < dimension; ++i) {
        input.embedding[i] = std::bit_cast<float>(get_fixed32(values, 4 * i));
      }
    }
    if (!metadata(&input.metadata)) {
      return error_;
    }
    NodeId id = 0;
    const Status put = db_->put_node(input, &id);
    if (!put.is_ok()) {
      return corrupt(path_, start,
                     "the store refuses node " + std::to_string(*nodes_ + 1) + ": " + put.message);
    }
    ++*nodes_;
    return Status::ok();
  }

  Status edge(std::uint64_t start) {
    std::uint8_t flags = 0;
    if (!u8(&flags)) {
      return error_;
    }
    if ((flags & ~kEdgeFlags) != 0) {
      return corrupt(path_, offset() - 1, "unknown edge flags " + std::to_string(flags));
    }
    EdgeInput input;
    input.layout_link = (flags & kEdgeLayoutLink) != 0;
    std::uint8_t kind = 0;
    std::uint8_t relation_class = 0;
    if (!varint32(&input.source, "source node") || !varint32(&input.target, "target node") ||
        !u8(&kind) || !u8(&relation_class)) {
      return error_;
    }
    input.kind = static_cast<EdgeKind>(kind);
    input.relation_class = static_cast<RelationClass>(relation_class);
    std::uint64_t bits = 0;
    if ((flags & kEdgeConfidence) != 0) {
      if (!fixed(8, &bits)) {
        return error_;
      }
      input.confidence = std::bit_cast<double>(bits);
    }
    if ((flags & kEdgeWeight) != 0) {
      if (!fixed(8, &bits)) {
        return error_;
      }
      input.weight = std::bit_cast<double>(bits);
    }
    if ((flags & kEdgeLinks) != 0) {
      if (!u8(&input.link_kind) || !u8(&input.link_class)) {
        return error_;
      }
    }
    if (!metadata(&input.metadata)) {
      return error_;
    }
    const std::uint64_t id = *edges_ + 1;
    for (const auto& [role, node] : {std::pair{"source", input.source}, {"target", input.target}}) {
      if (node == 0 || node > *nodes_) {
        return corrupt(path_, start,
                       "edge " + std::to_string(id) + " names " + role + " node " +
                           std::to_string(node) + ", which does not exist");
      }
    }
    EdgeId stored = 0;
    const Status put = db_->put_edge(input, &stored);
    if (!put.is_ok()) {
      return corrupt(path_, start,
                     "the store refuses edge " + std::to_string(id) + ": " + put.message);
    }
    ++*edges_;
    return Status::ok();
  }

  Status retraction(std::uint64_t start) {
    std::uint64_t count = 0;
    if (!varint(&count)) {
      return error_;
    }
    if (count == 0) {
      return corrupt(path_, start, "retraction names no edge");
    }
    // Every edge takes a byte at least: a count beyond the payload is damage.
    if (count > payload_.size() - pos_) {
      return corrupt(path_, start, "retraction names more edges than its batch holds");
    }
    std::vector<EdgeId> edges;
    edges.reserve(static_cast<std::size_t>(count));
    std::uint64_t edge = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t gap = 0;
      if (!varint(&gap)) {
        return error_;
      }
      if (gap == 0 || gap > *edges_ - edge) {
        return corrupt(path_, start,
                       "retraction names an edge that does not exist (edges 1 to " +
                           std::to_string(*edges_) + " exist), or names one twice");
      }
      edge += gap;
      edges.push_back(static_cast<EdgeId>(edge));
    }
    Metadata why;
    if (!metadata(&why)) {
      return error_;
    }
    const Status put = db_->retract_edges(edges, why);
    if (!put.is_ok()) {
      return corrupt(path_, start, "the store refuses a retraction: " + put.message);
    }
    return Status::ok();
  }

  Status catalog(std::uint64_t start) {
    std::uint64_t length = 0;
    std::string_view text;
    if (!varint(&length) || !bytes(length, &text)) {
      return error_;
    }
    const Status put = db_->put_catalog(std::string(text));
    if (!put.is_ok()) {
      return corrupt(path_, start, "the store refuses a catalog: " + put.message);
    }
    return Status::ok();
  }

  const std::string& path_;
  std::string_view payload_;
  std::uint64_t base_;     // file offset of the payload's first byte
  std::uint32_t version_;  // the file's format version
  std::uint64_t pos_ = 0;
  TessarinDB* db_;
  std::uint64_t* nodes_;
  std::uint64_t* edges_;
  std::vector<std::string_view> table_;  // the batch's strings, by number - 1
  Status error_;
};

// What the frame at some offset of the file says about its batch.
struct Frame {
  bool whole = false;    // both checksums hold: the batch is as it was written
  bool trusted = false;  // the frame's own checksum holds: length and count are real
  std::uint64_t length = 0;
  std::uint64_t count = 0;
  std::uint64_t first_snapshot = 0;
  std::string damage;  // what is wrong when not whole
};

Frame read_frame(std::string_view file, std::uint64_t offset) {
  Frame frame;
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
  frame.trusted = true;
  frame.length = get_fixed64(file, offset);
  frame.count = get_fixed64(file, offset + kCountAt);
  frame.first_snapshot = get_fixed64(file, offset + kFirstSnapshotAt);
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
              std::uint64_t base, std::uint64_t start, TessarinDB* db, Replayed* out) {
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
    BatchDecoder decoder(path, file.substr(offset + kFrameSize, frame.length),
                         base + offset + kFrameSize, version, db, &replayed.nodes, &replayed.edges);
    const Status status = decoder.replay(frame.count);
    if (!status.is_ok()) {
      return status;
    }
    replayed.last_frame = std::string(file.substr(offset, kFrameSize));
    offset += kFrameSize + frame.length;
    replayed.end = base + offset;
    ++replayed.batches;
  }
  *out = std::move(replayed);
  return Status::ok();
}

// --- The file ----------------------------------------------------------------------

// What a path names when it is not a regular file, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a regular file";
}

Status not_regular(const std::string& path, mode_t mode) {
  return corrupt(path, 0,
                 std::string("not a store: the path names ") + kind_of(mode) +
                     ", and a store is a regular file");
}

// Opens the store file for reading, or for reading and writing, without ever
// waiting: a FIFO or a device given as the store would otherwise hold the
// open until someone else writes to it. The path is looked at first, so that
// anything but a regular file is refused before it is opened; the opened file
// is looked at again, since the name may have changed in between. Sets
// `*missing` (and leaves `*fd` alone) when nothing has the name.
//
// The writer's descriptor is closed on exec: it carries the writer's lock,
// which must end with the writer and not live on in a program it starts.
Status open_store_file(const std::string& path, bool writer, int* fd, bool* missing) {
  *missing = false;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT) {
      *missing = true;
      return Status::ok();
    }
    return system_error(path, 0, "cannot open the store: stat failed", error_number);
  }
  if (!S_ISREG(named.st_mode)) {
    return not_regular(path, named.st_mode);
  }
  const int flags = (writer ? O_RDWR | O_CLOEXEC : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
  const int opened = ::open(path.c_str(), flags);
  if (opened < 0) {
    const int error_number = errno;
    if (error_number == ENOENT) {
      *missing = true;
      return Status::ok();
    }
    return system_error(path, 0, "cannot open the store: open failed", error_number);
  }
  struct stat info {};
  if (::fstat(opened, &info) != 0) {
    const int error_number = errno;
    ::close(opened);
    return system_error(path, 0, "cannot open the store: stat failed", error_number);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(opened);
    return not_regular(path, info.st_mode);
  }
  *fd = opened;
  return Status::ok();
}

// The size of the file behind `fd`.
Status file_size(const std::string& path, int fd, std::uint64_t* size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return system_error(path, 0, "stat failed", errno);
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  return Status::ok();
}

// Reads the bytes of the file behind `fd` from `from` to `to` into `*out`. A
// writer may append or cut off a torn batch while a reader reads: what was
// asked is read, or less when the file shrank.
Status read_into(const std::string& path, int fd, std::uint64_t from, char* out, std::size_t length,
                 std::size_t* done) {
  *done = 0;
  while (*done < length) {
    const ssize_t got = ::pread(fd, out + *done, length - *done, static_cast<off_t>(from + *done));
    if (got < 0) {
      return system_error(path, from + *done, "read failed", errno);
    }
    if (got == 0) {
      break;
    }
    *done += static_cast<std::size_t>(got);
  }
  return Status::ok();
}

Status read_range(const std::string& path, int fd, std::uint64_t from, std::uint64_t to,
                  std::string* out) {
  out->resize(static_cast<std::size_t>(to > from ? to - from : 0));
  std::size_t done = 0;
  const Status status = read_into(path, fd, from, out->data(), out->size(), &done);
  out->resize(done);
  return status;
}

// --- The checkpoint ----------------------------------------------------------------
//
// `<store>.checkpoint` holds the store as it was at the end of one whole
// batch of the log: a header that names that batch, then the image of the
// store's arrays (TessarinDB::write_image). Opening loads the image and
// replays only the batches after it. The log stays the truth: a checkpoint
// that is damaged, of another build's layout, or does not match its log is
// ignored with a note, and the whole log is replayed.

constexpr std::string_view kCheckpointName("tessarin-ckpt\0\0\0", 16);
constexpr std::uint32_t kCheckpointVersion = 1;
constexpr std::uint64_t kCheckpointHeaderSize = 120;
constexpr std::uint64_t kCkptVersionAt = 16;
constexpr std::uint64_t kCkptDimensionAt = 20;
constexpr std::uint64_t kCkptLayoutAt = 24;
constexpr std::uint64_t kCkptSnapshotAt = 32;
constexpr std::uint64_t kCkptNodesAt = 40;
constexpr std::uint64_t kCkptEdgesAt = 48;
constexpr std::uint64_t kCkptLogEndAt = 56;
constexpr std::uint64_t kCkptBatchesAt = 64;
constexpr std::uint64_t kCkptFrameAt = 72;  // the frame of the log's last batch it holds
constexpr std::uint64_t kCkptImageLengthAt = 104;
constexpr std::uint64_t kCkptImageChecksumAt = 112;
constexpr std::uint64_t kCkptChecksumAt = 116;

// A writer checkpoints after a flush once the log has grown past the
// checkpoint by as much as the checkpoint holds (and by this much at
// least), so that the images written over a store's life cost a small
// multiple of the last one, and opening replays at most about half the log.
constexpr std::uint64_t kCheckpointMinGrowth = 1U << 20;

std::string checkpoint_path(const std::string& path) {
  return StoreFile::checkpoint_path(path);
}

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

std::string encode_checkpoint_header(const CheckpointHeader& header, std::uint32_t image_checksum) {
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
  put_fixed32(&out, image_checksum);
  put_fixed32(&out, checksum(out, 0, out.size()));
  return out;
}

// Checks a checkpoint on its own: its header, its layout and the image's
// checksum. Sets `*why` (with the byte) and returns false when it is not one
// to use.
bool decode_checkpoint(std::string_view file, std::uint32_t dimension, CheckpointHeader* header,
                       std::string* why) {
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
  if (header->image_length != file.size() - kCheckpointHeaderSize) {
    return refuse(file.size(),
                  "the image is " + std::to_string(file.size() - kCheckpointHeaderSize) +
                      " bytes long, and the header says " + std::to_string(header->image_length));
  }
  if (checksum(file, kCheckpointHeaderSize, header->image_length) !=
      get_fixed32(file, kCkptImageChecksumAt)) {
    return refuse(kCheckpointHeaderSize, "image checksum mismatch");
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
// very frame of the last batch the checkpoint holds, and that batch whole:
// the frame carries the batch's length, first snapshot, put count and
// payload checksum, so a log that was replaced, cut short or rewritten does
// not match, and a writer never appends after a batch that a replay of the
// whole log would find damaged.
bool checkpoint_matches_log(const std::string& path, int fd, const CheckpointHeader& header,
                            std::string* why) {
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
           plural(log_size, "byte", "bytes") + " long";
    return false;
  }
  const std::uint64_t frame_at = header.log_end - kFrameSize - get_fixed64(header.frame, 0);
  std::string batch;
  if (!read_range(path, fd, frame_at, header.log_end, &batch).is_ok() ||
      batch.substr(0, kFrameSize) != header.frame) {
    *why =
        "the log's batch at byte " + std::to_string(frame_at) + " is not the last batch it holds";
    return false;
  }
  if (!read_frame(batch, 0).whole) {
    *why = "the log's batch at byte " + std::to_string(frame_at) + " is damaged";
    return false;
  }
  return true;
}

std::string temporary_name(const std::string& path) {
  return path + "." + std::to_string(platform::current_pid()) + ".new";
}

// Creates the store file holding just its header, unless another process
// created it first (then `*created` stays false and its file is used). The
// header is written and synced under a temporary name and then linked into
// place, which fails rather than replaces when the name exists: the store
// never appears without its whole header, and two creators cannot both win.
// The directory is synced last, so that the new name survives a power loss.
Status create_store(const std::string& path, std::uint32_t dimension, bool* created) {
  *created = false;
  const std::string temporary = temporary_name(path);
  // A leftover of an earlier process that had this id.
  ::unlink(temporary.c_str());
  const Status written = platform::create_file_exclusive(temporary, encode_header(dimension));
  if (!written.is_ok()) {
    return platform_error(path, 0,
                          Status{written.code, "cannot create the store: " + written.message});
  }
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    if (error_number == EEXIST) {
      return Status::ok();
    }
    return system_error(path, 0, "cannot create the store: link failed", error_number);
  }
  ::unlink(temporary.c_str());
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  const Status synced = platform::flush_path(directory);
  if (!synced.is_ok()) {
    return platform_error(
        path, 0, Status{synced.code, "cannot sync the store's directory: " + synced.message});
  }
  *created = true;
  return Status::ok();
}

// Makes the header of the file behind `handle` the version-2 header, and
// syncs it, before a record of version 2 is appended, so that a build that
// reads only version 1 refuses the file rather than misreading it; a
// version-1 file keeps its header until then. The header is written in
// place, in one write of its 32 bytes: over a version-2 header it writes the
// same bytes, and `interrupted_upgrade` reads a version-1 header that a
// crash caught halfway.
Status upgrade_header(const std::string& path, std::uint32_t dimension, std::int64_t handle) {
  const std::string header = encode_header(dimension);
  const ssize_t wrote = ::pwrite(static_cast<int>(handle), header.data(), header.size(), 0);
  if (wrote != static_cast<ssize_t>(header.size())) {
    return system_error(path, 0, "cannot upgrade the header to version 2", wrote < 0 ? errno : EIO);
  }
  const Status synced = platform::flush(handle);
  if (!synced.is_ok()) {
    return platform_error(path, 0, synced);
  }
  return Status::ok();
}

// --- The writer's lock -----------------------------------------------------------

// The writer's lock is an exclusive flock on the store file itself. It
// belongs to the file, not to the name it was opened by: a second writer
// that comes through a symbolic link, a hard link or a relative path meets
// the same lock. The system drops it when its holder's descriptor closes,
// however the holder ends, so there is never a stale lock to judge. A
// second open of the file makes a descriptor of its own, so a second writer
// in the same process is refused like one in another.

struct LockHolder {
  std::uint64_t pid = 0;
  std::optional<std::uint64_t> start_time;  // nanoseconds since the epoch
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::string describe(const LockHolder& holder) {
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.start_time) {
    return text + " (start time unknown)";
  }
  const auto seconds = static_cast<std::time_t>(*holder.start_time / 1'000'000'000);
  std::tm utc{};
  char when[32] = {};
  if (::gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return text + " (started " + std::to_string(*holder.start_time) + " ns after the epoch)";
  }
  return text + " (started " + when + ")";
}

// The process that holds the flock on the file behind `fd`, for the refusal.
// The system lists every lock in /proc/locks, one a line, as in
//   "3: FLOCK  ADVISORY  WRITE 4242 08:01:1835021 0 EOF"
// with the file's device (major and minor, in hex) and inode. A holder the
// system does not name, or names as process 0 (one outside this process's
// view of process ids), is an unknown process: pid 0 names no process.
std::optional<LockHolder> lock_holder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number;
    std::string type;
    std::string advisory;
    std::string access;
    std::string pid;
    std::string file;
    fields >> number >> type;
    if (type == "->") {
      continue;  // a process waiting for the lock, not holding it
    }
    fields >> advisory >> access >> pid >> file;
    if (type != "FLOCK" || access != "WRITE" || file != device) {
      continue;
    }
    const std::optional<std::uint64_t> holder = parse_decimal(pid);
    if (!holder || *holder == 0) {
      return std::nullopt;
    }
    return LockHolder{.pid = *holder, .start_time = platform::process_start_time(*holder)};
  }
  return std::nullopt;
}

// Takes the writer's lock on the store file behind `fd`, or says who has it.
Status lock_store(const std::string& path, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return Status::ok();
  }
  const int error_number = errno;
  if (error_number != EWOULDBLOCK) {
    return system_error(path, 0, "cannot lock the store", error_number);
  }
  const std::optional<LockHolder> holder = lock_holder(fd);
  return Status::already_exists(path + ": another writer holds the store: " +
                                (holder ? describe(*holder) : std::string("an unknown process")));
}

// Whether `path` still names the file behind `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Loads the checkpoint of the store at `path` when it holds together and
// matches the log behind `log_fd`, and sets `*replayed` to start after it.
// Otherwise returns nothing and says why in a note; a store without a
// checkpoint needs no note.
std::unique_ptr<TessarinDB> load_checkpoint(const std::string& path, int log_fd,
                                            std::uint32_t dimension, StoreFileReport* report,
                                            Replayed* replayed) {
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
  // The image is copied from here into the store's arrays: the buffer is
  // left uninitialised, so that its bytes are written once, by the read.
  std::uint64_t size = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t got = 0;
  status = file_size(name, fd, &size);
  if (status.is_ok()) {
    buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    status = read_into(name, fd, 0, buffer.get(), static_cast<std::size_t>(size), &got);
  }
  ::close(fd);
  if (!status.is_ok()) {
    return ignore(status.message);
  }
  const std::string_view file(buffer.get(), got);
  CheckpointHeader header;
  std::string why;
  if (!decode_checkpoint(file, dimension, &header, &why)) {
    return ignore(name + ": " + why);
  }
  if (!checkpoint_matches_log(path, log_fd, header, &why)) {
    return ignore(name + ": it does not match the log: " + why);
  }
  auto db = std::make_unique<TessarinDB>(dimension);
  status = db->read_image(std::string_view(file).substr(kCheckpointHeaderSize));
  if (!status.is_ok()) {
    return ignore(at(name, kCheckpointHeaderSize) + status.message);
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

}  // namespace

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
  // The writer's descriptor of the store file; it holds the writer's lock
  // until it is closed.
  std::int64_t data_fd = platform::kNoFile;
  std::uint64_t durable_size = 0;  // bytes of the file that hold whole batches
  std::string tail;                // the last kFrameSize of those bytes
  std::atomic<std::uint64_t> flushed_snapshot = 0;
  std::uint64_t flushed_nodes = 0;
  std::uint64_t flushed_edges = 0;
  std::string failure;               // set when the file's state is unknown or not this writer's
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
    const std::string header =
        encode_checkpoint_header({.dimension = dimension,
                                  .snapshot = snapshot,
                                  .nodes = flushed_nodes,
                                  .edges = flushed_edges,
                                  .log_end = durable_size,
                                  .batches = flushed_batches,
                                  .frame = last_frame,
                                  .image_length = length},
                                 checksum(content, kCheckpointHeaderSize, length));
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
                              plural(size, "byte", "bytes") +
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

StoreFile::~StoreFile() = default;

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
    impl->db = load_checkpoint(path, fd, impl->dimension, &found, &replayed);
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
  if (!options.writer) {
    platform::close_file(impl->data_fd);
    impl->data_fd = platform::kNoFile;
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
    found.notes.push_back(at(path, replayed.end) + (options.writer ? "cut off" : "ignored") +
                          " a torn or corrupt last batch (" + replayed.damage +
                          "): " + plural(replayed.dropped_bytes, "byte", "bytes") + " and " +
                          (replayed.puts_known ? plural(replayed.dropped_puts, "put", "puts")
                                               : std::string("an unknown number of puts")));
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

std::string StoreFile::checkpoint_path(const std::string& path) {
  return path + ".checkpoint";
}

}  // namespace tessarin
