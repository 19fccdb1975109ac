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
#include "tessarin/fnv1a.h"

namespace tessarin {

namespace {

void feed_text(Fnv1a* h, const std::string& text) {
  h->word(text.size());
  h->bytes(text);
}

}  // namespace

struct ModelWorld::Impl {
  mutable std::mutex mutex;
  std::vector<std::pair<ModelWorldNode, std::string>> log;
  std::uint64_t hash = Fnv1a::kOffsetBasis;
};

ModelWorld::ModelWorld() : impl_(std::make_unique<Impl>()) {}

ModelWorld::~ModelWorld() = default;

void ModelWorld::add(ModelWorldNode node, const std::string& reason) {
  std::lock_guard lock(impl_->mutex);
  node.id = impl_->log.size() + 1;
  Fnv1a h(impl_->hash);
  h.word(node.id);
  h.word(node.kind);
  h.word(node.variant);
  h.word(node.layer);
  feed_text(&h, node.text);
  h.word(node.edges.size());
  for (EdgeId edge : node.edges) {
    h.word(edge);
  }
  h.word(node.metadata.size());
  for (const auto& [key, value] : node.metadata) {
    feed_text(&h, key);
    feed_text(&h, value);
  }
  feed_text(&h, reason);
  impl_->log.emplace_back(std::move(node), reason);
  impl_->hash = h.value();
}

std::uint64_t ModelWorld::event_log_hash() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hash;
}

}  // namespace tessarin
