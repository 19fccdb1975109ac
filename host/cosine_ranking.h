// The ranking behind `nearest_nodes`: shared by every store, so that a file
// and a database rank the same nodes in the same order, bit for bit.

#ifndef TESSARIN_HOST_COSINE_RANKING_H_
#define TESSARIN_HOST_COSINE_RANKING_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessarin/graph.h"

namespace tessarin::host_internal {

// One stored coordinate's share of a node's dot product with the query.
struct CosineTerm {
  NodeId node;
  std::uint32_t coordinate;
  double value;  // query coordinate times stored coordinate
};

// The query's length, or nothing when no node can be near it (a zero,
// infinite or NaN query).
inline std::optional<double> query_norm_of(const std::vector<float>& query) {
  double norm = 0.0;
  for (const float value : query) {
    norm += static_cast<double>(value) * static_cast<double>(value);
  }
  norm = std::sqrt(norm);
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    return std::nullopt;
  }
  return norm;
}

// The `limit` nodes of highest positive cosine, best first, ties by id.
// Each node's dot product is summed in ascending coordinate order whatever
// order the terms came in, so the scores, and the order of the answer, are
// the same on every run and in every store. `norm_of(node)` is the node's
// stored length.
template <typename NormOf>
std::vector<NodeId> rank_by_cosine(std::vector<CosineTerm> terms, double query_norm,
                                   std::uint64_t limit, const NormOf& norm_of) {
  std::sort(terms.begin(), terms.end(), [](const CosineTerm& a, const CosineTerm& b) {
    return a.node != b.node ? a.node < b.node : a.coordinate < b.coordinate;
  });
  struct Scored {
    double cosine;
    NodeId node;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < terms.size();) {
    const NodeId node = terms[i].node;
    double dot = 0.0;
    for (; i < terms.size() && terms[i].node == node; ++i) {
      dot += terms[i].value;
    }
    const double cosine = dot / (query_norm * norm_of(node));
    if (cosine > 0.0) {
      scored.push_back({cosine, node});
    }
  }
  const auto better = [](const Scored& a, const Scored& b) {
    return a.cosine != b.cosine ? a.cosine > b.cosine : a.node < b.node;
  };
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), better);
  std::vector<NodeId> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back(scored[i].node);
  }
  return result;
}

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_COSINE_RANKING_H_
