// The world model: an in-memory event log of what governed reasoning
// recorded.
//
// Every added node gets the next id from 1. The event-log hash chains a
// 64-bit FNV-1a over everything added, in order: starting from the FNV
// offset basis, each entry feeds its id, kind, variant, layer, text, edges,
// metadata (key and value, in key order) and reason, every number as eight
// little-endian bytes and every string as its length and then its bytes. The
// same entries in the same order give the same hash on every machine; any
// difference in content or order changes it.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessarin/collaborators.h"

namespace tessarin {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void feed_byte(std::uint64_t* h, unsigned char byte) {
  *h = (*h ^ byte) * kFnvPrime;
}

void feed_word(std::uint64_t* h, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    feed_byte(h, static_cast<unsigned char>(word >> (8 * i)));
  }
}

void feed_text(std::uint64_t* h, const std::string& text) {
  feed_word(h, text.size());
  for (char c : text) {
    feed_byte(h, static_cast<unsigned char>(c));
  }
}

}  // namespace

struct ModelWorld::Impl {
  mutable std::mutex mutex;
  std::vector<std::pair<ModelWorldNode, std::string>> log;
  std::uint64_t hash = kFnvOffset;
};

ModelWorld::ModelWorld() : impl_(std::make_unique<Impl>()) {}

ModelWorld::~ModelWorld() = default;

void ModelWorld::add(ModelWorldNode node, const std::string& reason) {
  std::lock_guard lock(impl_->mutex);
  node.id = impl_->log.size() + 1;
  std::uint64_t h = impl_->hash;
  feed_word(&h, node.id);
  feed_word(&h, node.kind);
  feed_word(&h, node.variant);
  feed_word(&h, node.layer);
  feed_text(&h, node.text);
  feed_word(&h, node.edges.size());
  for (EdgeId edge : node.edges) {
    feed_word(&h, edge);
  }
  feed_word(&h, node.metadata.size());
  for (const auto& [key, value] : node.metadata) {
    feed_text(&h, key);
    feed_text(&h, value);
  }
  feed_text(&h, reason);
  impl_->log.emplace_back(std::move(node), reason);
  impl_->hash = h;
}

std::uint64_t ModelWorld::event_log_hash() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hash;
}

}  // namespace tessarin
