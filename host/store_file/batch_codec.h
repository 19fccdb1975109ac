// The record codec of a batch payload: the encoder a writer fills with its
// puts, and the decoder that replays them.

#ifndef TESSARIN_HOST_STORE_FILE_BATCH_CODEC_H_
#define TESSARIN_HOST_STORE_FILE_BATCH_CODEC_H_

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coordinates.h"
#include "store_file/format.h"
#include "tessarin/store_file.h"

namespace tessarin::host_internal {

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
    stored_coordinates(node.embedding, &kept_);
    std::uint64_t sparse_bytes = 0;
    std::uint64_t next = 0;
    for (const std::uint32_t i : kept_) {
      sparse_bytes += varint_size(i - next) + 4;
      next = i + 1;
    }
    const std::uint64_t present = kept_.size();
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
      for (const std::uint32_t i : kept_) {
        put_varint(out_, i - next);
        put_fixed32(out_, std::bit_cast<std::uint32_t>(node.embedding[i]));
        next = i + 1;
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
  std::vector<std::uint32_t> kept_;  // node's scratch: the stored coordinates
  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> table_;
};

// Replays the `count` puts of one batch payload into `db`; `base` is the file
// offset of the payload's first byte, for the messages.
Status replay_batch(const std::string& path, std::string_view payload, std::uint64_t base,
                    std::uint32_t version, TessarinDB* db, std::uint64_t* nodes,
                    std::uint64_t* edges, std::uint64_t count);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_BATCH_CODEC_H_
