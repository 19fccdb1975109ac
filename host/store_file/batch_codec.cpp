/*
 * Decodes one batch payload and replays its records (node, edge, retraction and catalog puts) into
 * the store, one record at a time. BatchDecoder keeps a cursor `pos_` into the payload and adds
 * `base_` to it so that every error names a file offset. Its readers `u8`, `fixed`, `varint`,
 * `bytes` and `string` advance the cursor. On failure they store a corrupt status in `error_` and
 * return false, so the record handlers can chain them with `||` and return `error_`. The node and
 * edge totals belong to the caller and run across batches, so edge endpoints and retracted edges
 * are checked against everything replayed so far.
 */
#include "store_file/batch_codec.h"

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::host_internal {

namespace {

// Reads the fields of one batch payload and replays its puts into the store.
// Every failure names the byte where it was found.
class BatchDecoder {
 public:
  // `path_` is kept as a reference, so the caller's path string must outlive the decoder.
  BatchDecoder(const std::string& path, std::string_view payload, std::uint64_t base,
               std::uint32_t version, TessarinDB* db, std::uint64_t* nodes, std::uint64_t* edges)
      : path_(path),
        payload_(payload),
        base_(base),
        version_(version),
        db_(db),
        nodes_(nodes),
        edges_(edges) {}

  // Each record starts with a type byte. A failing record stops the replay at once, so puts
  // already made from this batch stay in the store.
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
        // This check comes before the retraction and catalog branches, so a file older than
        // `kFirstCurationVersion` can never reach their handlers.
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
    // The header's record count and the payload length must agree: after `count` records every
    // byte must have been consumed.
    if (pos_ != payload_.size()) {
      return corrupt(path_, offset(), "batch holds bytes after its last put");
    }
    return Status::ok();
  }

 private:
  // Every message reports this file offset, not the offset within the payload.
  std::uint64_t offset() const { return base_ + pos_; }

  // Returns false so that callers can write `if (!a() || !b()) return error_;`.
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
    // `pos_` never exceeds the payload size, so this subtraction cannot wrap, and comparing the
    // remaining bytes avoids overflowing `pos_ + width` for a huge width.
    if (payload_.size() - pos_ < width) {
      return fail("put ends past the end of its batch");
    }
    *value = get_fixed(payload_, pos_, width);
    pos_ += width;
    return true;
  }

  // Little-endian base 128: seven bits per byte, low group first, and the high bit marks a
  // following byte. For example, bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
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

  // `what` names the field in the message, for example "group exceeds 32 bits".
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

  // A number of 0 introduces a new string (length, then bytes), which takes number table size + 1.
  // A number n refers to `table_[n - 1]`. For example, the first "source_id" is written 0, 9,
  // bytes and becomes number 1, and every later one is written as 1. The views point into the
  // payload.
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

  // The check requires keys strictly ascending, so a repeated key is refused as well, and each
  // insert lands at the end, where `emplace_hint` is cheap.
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

  // Field order: flags, text, signature, group, optional lattice coordinates, embedding, metadata.
  Status node(std::uint64_t start) {
    const std::uint32_t dimension = db_->dimension();
    std::uint8_t flags = 0;
    if (!u8(&flags)) {
      return error_;
    }
    if ((flags & ~kNodeFlags) != 0) {
      // `offset() - 1` points back at the flags byte just read.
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
      // Checked before the buffer is filled, so the loop below runs at most `dimension` times.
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
        // `next` never exceeds `dimension`, so this tests `next + gap < dimension` without
        // overflow. Gaps count the skipped +0.0 coordinates: indices 2 and 5 are written as gaps 2
        // and 2. With dimension 8 and next 6, a gap of 2 would name index 8 and is refused.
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
      // A dense embedding is exactly `4 * dimension` bytes of raw float bits, read in one bounds
      // check.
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
    // A refusal is reported at the record's first byte, numbered as the node this put would have
    // become.
    const Status put = db_->put_node(input, &id);
    if (!put.is_ok()) {
      return corrupt(path_, start,
                     "the store refuses node " + std::to_string(*nodes_ + 1) + ": " + put.message);
    }
    // Counted only after the store accepts the node, so later edges are checked against stored
    // nodes alone.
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
    // Kind and relation class are single raw bytes, cast as they stand.
    input.kind = static_cast<EdgeKind>(kind);
    input.relation_class = static_cast<RelationClass>(relation_class);
    std::uint64_t bits = 0;
    // Confidence and weight are present only when their flag is set. The encoder omits values
    // whose bits equal the defaults, so `EdgeInput`'s own values stand in that case.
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
    // Node numbers run from 1 to the running node total across all batches, so 0 or anything
    // beyond the total names no node.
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

  // The first edge is written as it is and each later one as its gap from the one before.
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
      // A gap of 0 repeats an edge, and a gap past `*edges_ - edge` runs beyond the edges that
      // exist. For example, with 9 edges, edges 3, 4 and 9 are written as 3, 1, 5, and the last
      // gap of 5 fits within 9 - 4.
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
    // The text is copied out of the payload before the store takes it.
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
  // The cursor within the payload; it always stays at or below the payload size.
  std::uint64_t pos_ = 0;
  TessarinDB* db_;
  // Owned by the caller; they are running totals for the whole log, not for this batch.
  std::uint64_t* nodes_;
  std::uint64_t* edges_;
  // Filled in order of first appearance, so string numbers restart with each batch.
  std::vector<std::string_view> table_;  // the batch's strings, by number - 1
  // Set by `fail`, and returned by every handler whose reader returned false.
  Status error_;
};

}  // namespace

// A fresh decoder per batch, so the string table starts empty for each payload, just as the
// encoder writes each distinct string once per batch.
Status replay_batch(const std::string& path, std::string_view payload, std::uint64_t base,
                    std::uint32_t version, TessarinDB* db, std::uint64_t* nodes,
                    std::uint64_t* edges, std::uint64_t count) {
  BatchDecoder decoder(path, payload, base, version, db, nodes, edges);
  return decoder.replay(count);
}

}  // namespace tessarin::host_internal
