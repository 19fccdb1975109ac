// The shared walker behind the dialectic and the evidence-only expanders.
//
// A walk starts from the nodes a question names (its seeds), reads the edges
// around them in both directions and turns what it finds into candidate
// answers, each with the paths that lead to it:
//
//   - a causal edge ("caused") is followed further in the same direction, up
//     to `max_depth` edges, and only the end of the chain is a candidate: the
//     nodes in between are steps of one path, not answers of their own;
//   - any other edge is one step: the node at its far end is a candidate;
//   - contradiction edges are never answers; an edge "X contradicts T" is
//     opposition against every candidate path that ends at or passes X or T.
//
// Every bound of the options is honoured, and what was read is counted in
// `expansion_count`. The rules are written out with examples in docs/host.md.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "evidence.h"
#include "tessarin/epistemic.h"
#include "tessarin/host.h"
#include "tessarin/name_linker.h"
#include "tessarin/triple_feed.h"

namespace tessarin::host_internal {
namespace {

// Seeds must match the question at least this well relative to the best
// match, and candidate paths must cover at least this share of the best
// path's coverage: a weaker echo of the question's words is not what it asks.
constexpr double kRelativeFloor = 0.75;
// How many more nodes than `k` the nearest-node search is asked for, so that
// the relative floor has something to choose from.
constexpr std::uint64_t kSeedOverfetch = 4;
constexpr std::uint64_t kMaxSeedFetch = 256;

const std::string& metadata_value(const Metadata& metadata, const std::string& key) {
  static const std::string kEmpty;
  const auto found = metadata.find(key);
  return found == metadata.end() ? kEmpty : found->second;
}

// Which edges a query mode lets count as evidence. Layout links never do.
bool admitted(const Edge& edge, QueryMode mode) {
  if (edge.layout_link) {
    return false;
  }
  switch (mode) {
    case QueryMode::factual:
      if (static_cast<std::uint8_t>(edge.kind) > 1 ||
          edge.relation_class == RelationClass::analogy) {
        return false;
      }
      return edge.relation_class != RelationClass::compressed_shortcut ||
             !metadata_value(edge.metadata, "derived_from").empty();
    case QueryMode::theoretical:
      return true;
    case QueryMode::standard:
    default:
      return edge.kind != EdgeKind::hypothesized;
  }
}

// What the walker knows about one edge of a path.
struct Hop {
  Edge edge;
  bool reversed = false;  // walked from its target to its source
  EvidenceRef evidence;
  bool sourced = false;
  bool findings = false;
  bool window_valid = true;
  TemporalValidity window;
  bool holds = true;  // the window holds at the evidence instant
  bool corroborated = false;
  double provenance = 0.0;
};

// Provenance of one edge: 0 with any finding; else 0.7 for a named source
// (0.4 for a derivation alone), plus 0.1 each for an evidence family, an
// observation time and a span or content hash.
double provenance_score(const EdgeProvenanceAssessment& assessment, const EvidenceRef& ref) {
  if (!assessment.findings.empty()) {
    return 0.0;
  }
  double score = !ref.source_id.empty() ? 0.7 : (!ref.derivation_id.empty() ? 0.4 : 0.0);
  if (score == 0.0) {
    return 0.0;
  }
  score += ref.evidence_family_id.empty() ? 0.0 : 0.1;
  score += ref.observed_at.empty() ? 0.0 : 0.1;
  score += ref.span.empty() && ref.content_hash.empty() ? 0.0 : 0.1;
  return std::min(score, 1.0);
}

Hop analyse_hop(const Edge& edge, bool reversed, const Rfc3339Instant& instant) {
  Hop hop{.edge = edge, .reversed = reversed};
  const EdgeProvenanceAssessment assessment = assess_edge_provenance(edge);
  // Read even without a source, so that every edge has a reference.
  hop.evidence = read_evidence_ref(edge.metadata);
  hop.sourced = !hop.evidence.source_id.empty();
  hop.findings = !assessment.findings.empty();
  hop.provenance = provenance_score(assessment, hop.evidence);
  hop.window_valid = parse_temporal_validity(edge.metadata, &hop.window).is_ok();
  hop.holds = hop.window_valid && valid_at(hop.window, instant);
  return hop;
}

bool usable_for_corroboration(const Hop& hop) {
  return hop.holds && hop.evidence.evidence_state == "active" &&
         !evidence_family(hop.evidence).empty();
}

// Two windows overlap when some instant lies in both.
bool overlap(const TemporalValidity& a, const TemporalValidity& b) {
  if (a.has_from && b.has_until && b.valid_until < a.valid_from) {
    return false;
  }
  return !(b.has_from && a.has_until && a.valid_until < b.valid_from);
}

// Share of the question's word weight that the path's words cover (same
// coordinate, same sign of the hashed bag of words).
double coverage(const std::vector<float>& query, const std::vector<float>& path) {
  double total = 0.0;
  double covered = 0.0;
  for (std::size_t i = 0; i < query.size() && i < path.size(); ++i) {
    const double q = query[i];
    const double weight = q * q;
    total += weight;
    if (q != 0.0 && path[i] != 0.0F && (q > 0.0) == (path[i] > 0.0F)) {
      covered += weight;
    }
  }
  return total > 0.0 && std::isfinite(total) ? covered / total : 0.0;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  return denominator > 0.0 && std::isfinite(denominator) ? dot / denominator : 0.0;
}

// The question coordinates a node's words match, as a comparable key.
std::vector<std::size_t> matched_words(const std::vector<float>& query,
                                       const std::vector<float>& node) {
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < query.size() && i < node.size(); ++i) {
    if (query[i] != 0.0F && node[i] != 0.0F && (query[i] > 0.0F) == (node[i] > 0.0F)) {
      matched.push_back(i);
    }
  }
  return matched;
}

bool share_a_word(const std::string& a, const std::string& b) {
  const auto words = [](const std::string& text) {
    std::set<std::string> result;
    const std::string normalised = normalise_entity_name(text);
    std::size_t start = 0;
    while (start < normalised.size()) {
      std::size_t end = normalised.find(' ', start);
      end = end == std::string::npos ? normalised.size() : end;
      result.insert(normalised.substr(start, end - start));
      start = end + 1;
    }
    return result;
  };
  const std::set<std::string> left = words(a);
  const std::set<std::string> right = words(b);
  return std::any_of(left.begin(), left.end(),
                     [&](const std::string& word) { return right.contains(word); });
}

struct Seed {
  NodeId node = 0;
  bool ambiguous = false;
};

struct Found {
  PathCandidate candidate;
  NodeId target = 0;
  NodeId seed = 0;
  bool excluded = false;
  double rank = 0.0;  // relevance x confidence
};

class Walker {
 public:
  Walker(const TessarinDB& db, const std::vector<float>& query, std::uint64_t k,
         const DialecticOptions& options, std::uint64_t snapshot)
      : db_(db), query_(query), k_(k), options_(options), snapshot_(snapshot) {
    if (!evidence_instant(options, &instant_)) {
      instant_ = current_instant();
    }
    WalkReading reading;
    if (walk_reading(options, &reading)) {
      reading_ = std::move(reading);
    }
  }

  BundleSet run();

 private:
  const Node* node(NodeId id);
  const std::string& text(NodeId id);
  std::vector<Seed> seeds();
  // Every edge on one side of `from`, or only those of `relation` when it is
  // given; false when the expansion budget is spent.
  bool read(std::vector<Edge>* out, NodeId from, bool outgoing,
            const std::string* relation = nullptr);
  void walk_from(const Seed& seed);
  void walk_reading_from(const Seed& seed);
  void chain(const Seed& seed, NodeId at, bool outgoing, const WalkReading* reading,
             std::vector<Hop>* hops, std::set<NodeId>* on_path);
  using FamilyIndex = std::map<std::pair<NodeId, std::string>, std::set<std::string>>;
  [[nodiscard]] FamilyIndex index_families(const std::vector<Edge>& around, bool outgoing) const;
  static void corroborate(Hop* hop, const FamilyIndex& index, bool outgoing);
  void emit(const Seed& seed, const std::vector<Hop>& hops, bool outgoing, bool cut,
            std::string_view set_aside = {});
  bool superseded(NodeId target);
  bool statement_superseded(const Hop& last, bool outgoing);
  void gather_opposition(NodeId target, const std::vector<NodeId>& nodes, std::vector<Found>* into);
  void reach(NodeId id);

  const TessarinDB& db_;
  const std::vector<float>& query_;
  const std::uint64_t k_;
  const DialecticOptions& options_;
  const std::uint64_t snapshot_;
  Rfc3339Instant instant_;

  std::map<NodeId, std::optional<Node>> nodes_;  // whole nodes: seeds only
  std::map<NodeId, std::string> texts_;
  std::map<NodeId, bool> superseded_;
  std::vector<NodeId> reached_;
  std::set<NodeId> reached_set_;
  std::vector<Found> found_;
  std::uint64_t expansions_ = 0;
  bool budget_bound_ = false;
  std::vector<std::string> notes_;
  std::optional<WalkReading> reading_;  // set: walk only what the question asks
  std::set<NodeId> unchecked_;          // answers whose checks the budget cut short
};

const Node* Walker::node(NodeId id) {
  auto [it, inserted] = nodes_.try_emplace(id);
  if (inserted) {
    it->second = db_.get_node(id, snapshot_);
  }
  return it->second ? &*it->second : nullptr;
}

const std::string& Walker::text(NodeId id) {
  auto [it, inserted] = texts_.try_emplace(id);
  if (inserted) {
    it->second = db_.node_text(id, snapshot_).value_or("?");
  }
  return it->second;
}

void Walker::reach(NodeId id) {
  if (reached_set_.insert(id).second) {
    reached_.push_back(id);
  }
}

// Focus nodes first, then the nodes that match the question best. Nodes that
// match exactly the same question words equally well, and whose names share a
// word, are different entities behind one name: the question is ambiguous
// there. (Names that share no word match alike only by a collision of hashed
// words, which is no ambiguity of the question.)
std::vector<Seed> Walker::seeds() {
  std::vector<Seed> seeds;
  std::set<NodeId> taken;
  if (reading_) {
    // The reader found the entity by its exact name; the hashed likeness of
    // other names never adds a seed. Homonyms are all walked, and none of
    // them decides.
    for (const NodeId id : reading_->seeds) {
      if (node(id) != nullptr && taken.insert(id).second) {
        seeds.push_back({id, reading_->ambiguous});
      }
    }
    if (reading_->ambiguous && !seeds.empty()) {
      std::string note =
          "the question's name is carried by " + std::to_string(seeds.size()) + " stored entities:";
      for (const Seed& seed : seeds) {
        note += " '" + text(seed.node) + "' (node " + std::to_string(seed.node) + ")";
      }
      notes_.push_back(note + "; which one is meant?");
    }
    return seeds;
  }
  for (NodeId id : options_.focus_nodes) {
    if (node(id) != nullptr && taken.insert(id).second) {
      seeds.push_back({id, false});
    }
  }
  const std::uint64_t want = std::max<std::uint64_t>(k_, 1);
  const std::uint64_t fetch = std::min(
      want > kMaxSeedFetch / kSeedOverfetch ? kMaxSeedFetch : want * kSeedOverfetch, kMaxSeedFetch);
  struct Match {
    NodeId id;
    double similarity;
    std::vector<std::size_t> words;
  };
  std::vector<Match> matches;
  for (NodeId id : db_.nearest_nodes(query_, fetch, snapshot_)) {
    const Node* found = node(id);
    if (found != nullptr) {
      matches.push_back(
          {id, cosine(query_, found->embedding), matched_words(query_, found->embedding)});
    }
  }
  if (matches.empty()) {
    return seeds;
  }
  const double best = matches.front().similarity;
  std::uint64_t kept = 0;
  for (const Match& match : matches) {
    if (kept == want || match.similarity < kRelativeFloor * best) {
      break;
    }
    ++kept;
    if (!taken.insert(match.id).second) {
      continue;
    }
    bool ambiguous = false;
    if (std::abs(match.similarity - best) <= 1e-9) {
      for (const Match& other : matches) {
        if (other.id != match.id && std::abs(other.similarity - best) <= 1e-9 &&
            other.words == match.words && share_a_word(text(other.id), text(match.id))) {
          ambiguous = true;
        }
      }
    }
    seeds.push_back({match.id, ambiguous});
  }
  std::vector<std::string> names;
  for (const Seed& seed : seeds) {
    if (seed.ambiguous) {
      names.push_back("'" + text(seed.node) + "'");
    }
  }
  if (!names.empty()) {
    std::string note = "the question names several entities equally well:";
    for (const std::string& name : names) {
      note += " " + name;
    }
    notes_.push_back(note);
  }
  return seeds;
}

// Reads one adjacency list, counting every edge read; false once the
// expansion budget is spent.
bool Walker::read(std::vector<Edge>* out, NodeId from, bool outgoing, const std::string* relation) {
  if (expansions_ >= options_.max_expansions) {
    budget_bound_ = true;
    return false;
  }
  if (relation == nullptr) {
    *out = outgoing ? db_.outgoing_edges(from, snapshot_) : db_.incoming_edges(from, snapshot_);
    expansions_ += out->size();
    return true;
  }
  out->clear();
  expansions_ += db_.visit_relation(from, !outgoing, *relation, snapshot_, [&](const Edge& edge) {
    out->push_back(edge);
    return true;
  });
  return true;
}

// The evidence families that state each (far node, relation) of one
// adjacency list, counting only evidence that is active and holds at the
// evidence instant. Built once per list, so corroboration costs a lookup;
// only the factual mode reads it.
Walker::FamilyIndex Walker::index_families(const std::vector<Edge>& around, bool outgoing) const {
  FamilyIndex index;
  if (options_.mode != QueryMode::factual) {
    return index;
  }
  for (const Edge& edge : around) {
    if (!admitted(edge, options_.mode)) {
      continue;
    }
    const Hop hop = analyse_hop(edge, !outgoing, instant_);
    if (usable_for_corroboration(hop)) {
      index[{outgoing ? edge.target : edge.source, metadata_value(edge.metadata, "relation_id")}]
          .insert(evidence_family(hop.evidence));
    }
  }
  return index;
}

// A hop is corroborated when at least two evidence families state the same
// relation between the same two nodes at the evidence instant.
void Walker::corroborate(Hop* hop, const FamilyIndex& index, bool outgoing) {
  const auto found = index.find({outgoing ? hop->edge.target : hop->edge.source,
                                 metadata_value(hop->edge.metadata, "relation_id")});
  hop->corroborated = found != index.end() && found->second.size() >= 2;
}

// Walks only the asked relation from a seed of a question's reading: edges
// that point the asked way give candidates, the others are set aside as
// `wrong_direction`, and a causal relation is followed on to the end of its
// chain in the asked direction.
void Walker::walk_reading_from(const Seed& seed) {
  reach(seed.node);
  if (options_.max_depth == 0) {
    return;
  }
  const WalkReading& reading = *reading_;
  // Asking for the object walks the edges that leave the seed.
  const bool asked_outgoing = !reading.asks_subject;
  for (const bool outgoing : {asked_outgoing, !asked_outgoing}) {
    // A symmetric relation answers whichever way it was stored: "Jane Doe
    // spouse John Doe" says whom John Doe is married to as well.
    const bool asked_way = outgoing == asked_outgoing || reading.symmetric;
    std::vector<Edge> around;
    if (!read(&around, seed.node, outgoing, &reading.relation)) {
      return;
    }
    const FamilyIndex families = index_families(around, outgoing);
    for (const Edge& edge : around) {
      const NodeId far = outgoing ? edge.target : edge.source;
      if (far == seed.node || !admitted(edge, options_.mode)) {
        continue;
      }
      std::vector<Hop> hops{analyse_hop(edge, !outgoing, instant_)};
      corroborate(&hops.back(), families, outgoing);
      if (!asked_way) {
        // Shown for what it is, never counted: "What caused X?" is not
        // answered by what X caused.
        if (reading.only == 0 || far == reading.only) {
          reach(far);
          emit(seed, hops, outgoing, false, kWrongDirection);
        }
        continue;
      }
      if (edge.relation_class == RelationClass::causal && !reading.symmetric) {
        std::set<NodeId> on_path{seed.node, far};
        reach(far);
        chain(seed, far, outgoing, &reading, &hops, &on_path);
      } else if (reading.only == 0 || far == reading.only) {
        reach(far);
        emit(seed, hops, outgoing, false);
      }
    }
  }
}

void Walker::walk_from(const Seed& seed) {
  reach(seed.node);
  if (options_.max_depth == 0) {
    return;
  }
  for (const bool outgoing : {true, false}) {
    std::vector<Edge> around;
    if (!read(&around, seed.node, outgoing)) {
      return;
    }
    const FamilyIndex families = index_families(around, outgoing);
    for (const Edge& edge : around) {
      const NodeId far = outgoing ? edge.target : edge.source;
      if (far == seed.node || !admitted(edge, options_.mode) ||
          edge.relation_class == RelationClass::contradiction) {
        continue;
      }
      reach(far);
      std::vector<Hop> hops{analyse_hop(edge, !outgoing, instant_)};
      corroborate(&hops.back(), families, outgoing);
      if (edge.relation_class == RelationClass::causal) {
        std::set<NodeId> on_path{seed.node, far};
        chain(seed, far, outgoing, nullptr, &hops, &on_path);
      } else {
        emit(seed, hops, outgoing, false);
      }
    }
  }
}

// Follows a causal chain onwards in one direction: any causal edge, or with
// a question's `reading` only its asked relation, whose answers it then
// filters. A chain ends where no further cause (or effect) is known, or at
// `max_depth` edges.
void Walker::chain(const Seed& seed, NodeId at, bool outgoing, const WalkReading* reading,
                   std::vector<Hop>* hops, std::set<NodeId>* on_path) {
  if (reading != nullptr && reading->only != 0 && at == reading->only) {
    // "Did the storm cause the flooding?" asks whether the chain reaches the
    // flooding, directly or through steps; what the flooding caused in turn
    // is not part of the question.
    emit(seed, *hops, outgoing, false);
    return;
  }
  const auto finish = [&](bool cut) {
    const NodeId end = outgoing ? hops->back().edge.target : hops->back().edge.source;
    if (reading == nullptr || reading->only == 0 || end == reading->only) {
      emit(seed, *hops, outgoing, cut);
    }
  };
  std::vector<Edge> around;
  if (!read(&around, at, outgoing, reading == nullptr ? nullptr : &reading->relation)) {
    finish(true);
    return;
  }
  std::vector<const Edge*> onward;
  for (const Edge& edge : around) {
    const NodeId far = outgoing ? edge.target : edge.source;
    if ((reading != nullptr || edge.relation_class == RelationClass::causal) &&
        admitted(edge, options_.mode) && !on_path->contains(far)) {
      onward.push_back(&edge);
    }
  }
  if (onward.empty()) {
    finish(false);
    return;
  }
  if (hops->size() >= options_.max_depth) {
    budget_bound_ = true;
    finish(true);
    return;
  }
  const FamilyIndex families = index_families(around, outgoing);
  for (const Edge* edge : onward) {
    const NodeId far = outgoing ? edge->target : edge->source;
    reach(far);
    hops->push_back(analyse_hop(*edge, !outgoing, instant_));
    corroborate(&hops->back(), families, outgoing);
    on_path->insert(far);
    chain(seed, far, outgoing, reading, hops, on_path);
    on_path->erase(far);
    hops->pop_back();
  }
}

// A candidate is superseded when another node replaces it through an active
// "supersedes" edge that holds at the evidence instant.
bool Walker::superseded(NodeId target) {
  auto [it, inserted] = superseded_.try_emplace(target, false);
  if (!inserted) {
    return it->second;
  }
  if (expansions_ >= options_.max_expansions) {
    // Not known to be superseded is not known to stand: the answer cannot
    // be resolved on a check that was never made.
    budget_bound_ = true;
    unchecked_.insert(target);
    return false;
  }
  std::vector<Edge> replacing;
  expansions_ +=
      db_.visit_edges(target, true, RelationClass::supersession, snapshot_, [&](const Edge& edge) {
        if (edge.source != target) {
          replacing.push_back(edge);
        }
        return true;
      });
  for (const Edge& edge : replacing) {
    if (admitted(edge, options_.mode)) {
      const Hop hop = analyse_hop(edge, false, instant_);
      if (hop.holds && hop.evidence.evidence_state == "active") {
        it->second = true;
        break;
      }
    }
  }
  return it->second;
}

// A statement is superseded when its value is replaced for the same holder:
// "tls policy current_version v1.2" is set aside by "v1.3 supersedes v1.2"
// only because the policy's current_version is also stated to be v1.3. The
// replacement speaks about that statement, not about every edge that
// reaches v1.2.
bool Walker::statement_superseded(const Hop& last, bool outgoing) {
  const NodeId target = outgoing ? last.edge.target : last.edge.source;
  const NodeId holder = outgoing ? last.edge.source : last.edge.target;
  if (!superseded(target)) {
    return false;
  }
  if (expansions_ >= options_.max_expansions) {
    budget_bound_ = true;
    unchecked_.insert(target);
    return false;
  }
  // The nodes that replace the target.
  std::set<NodeId> replacements;
  expansions_ +=
      db_.visit_edges(target, true, RelationClass::supersession, snapshot_, [&](const Edge& edge) {
        if (edge.source != target) {
          replacements.insert(edge.source);
        }
        return true;
      });
  const std::string& relation = metadata_value(last.edge.metadata, "relation_id");
  bool replaced = false;
  expansions_ += db_.visit_relation(holder, !outgoing, relation, snapshot_, [&](const Edge& edge) {
    const NodeId value = outgoing ? edge.target : edge.source;
    replaced = replaced || replacements.contains(value);
    return !replaced;
  });
  return replaced;
}

void Walker::emit(const Seed& seed, const std::vector<Hop>& hops, bool outgoing, bool cut,
                  std::string_view set_aside) {
  // Nodes and edges in the direction the edges point.
  std::vector<const Hop*> ordered;
  for (const Hop& hop : hops) {
    ordered.push_back(&hop);
  }
  if (!outgoing) {
    std::reverse(ordered.begin(), ordered.end());
  }
  const NodeId target = outgoing ? hops.back().edge.target : hops.back().edge.source;

  Found found{.target = target, .seed = seed.node};
  PathCandidate& candidate = found.candidate;
  candidate.nodes.push_back(ordered.front()->edge.source);
  std::string words = text(ordered.front()->edge.source);
  std::string rendered = words;
  double confidence = 1.0;
  double provenance = 1.0;
  double complete = 0.0;
  bool holds = true;
  bool refuted = false;
  std::set<std::string> excluded;
  for (const Hop* hop : ordered) {
    const Edge& edge = hop->edge;
    const std::string& relation = metadata_value(edge.metadata, "relation_id");
    candidate.nodes.push_back(edge.target);
    candidate.carried_ids.push_back(edge.id);
    candidate.evidence.push_back(hop->evidence);
    std::uint64_t flags = 0;
    flags |= hop->reversed ? kHopReversed : 0;
    flags |= hop->sourced ? kHopSourced : 0;
    flags |= hop->findings ? kHopFindings : 0;
    flags |= hop->holds ? kHopWindowHolds : 0;
    flags |= hop->evidence.evidence_state == "refuted" ? kHopRefuted : 0;
    flags |= hop->evidence.evidence_state == "active" ? kHopActive : 0;
    flags |= hop->corroborated ? kHopCorroborated : 0;
    candidate.segments.push_back({.carried_label = relation,
                                  .carried_value = flags,
                                  .carried_nodes = {edge.source, edge.target},
                                  .carried_edges = {edge.id},
                                  .carried_weight = double_bits(edge.confidence)});
    words += " " + relation + " " + text(edge.target);
    rendered += " --" + relation + "--> " + text(edge.target);
    const double edge_confidence = std::isnan(edge.confidence) ? 0.0 : edge.confidence;
    confidence *= std::clamp(edge_confidence, 0.0, 1.0);
    provenance = std::min(provenance, hop->provenance);
    const bool complete_hop =
        hop->sourced && (options_.mode != QueryMode::factual || hop->corroborated);
    complete += complete_hop ? 1.0 : 0.0;
    holds = holds && hop->holds;
    const std::string& state = hop->evidence.evidence_state;
    if (state == "refuted") {
      refuted = true;
    } else if (state == kRetracted) {
      excluded.insert(std::string(kRetracted));
    } else if (state != "active") {
      excluded.insert(std::string(kInactive));
    }
    if (!hop->window_valid) {
      excluded.insert(std::string(kInvalidWindow));
    } else if (!hop->holds) {
      excluded.insert(std::string(kOutsideWindow));
    }
  }
  // A path that covers none of the question's words beyond those of the node
  // it started from says nothing about what was asked ("who wrote X" is not
  // answered by "X directed_by Y" just because both mention X).
  // A path of a question's reading follows the asked relation by
  // construction: it covers the question wholly.
  double path_coverage = 1.0;
  if (!reading_) {
    const double seed_coverage =
        coverage(query_, deterministic_text_vector(text(seed.node), db_.dimension()));
    path_coverage = coverage(query_, deterministic_text_vector(words, db_.dimension()));
    if (seed_coverage < 1.0 - 1e-9 && path_coverage <= seed_coverage + 1e-9) {
      excluded.insert(std::string(kOffQuestion));
    }
  }
  if (!set_aside.empty()) {
    excluded.insert(std::string(set_aside));
  }
  const bool along_supersession = hops.back().edge.relation_class == RelationClass::supersession;
  if (!along_supersession && set_aside.empty()) {
    const bool replaced =
        reading_ ? statement_superseded(hops.back(), outgoing) : superseded(target);
    if (replaced) {
      excluded.insert(std::string(kSuperseded));
    }
  }

  // Steps of a chain cohere when their windows can hold at the same time.
  double coherent = 1.0;
  if (ordered.size() > 1) {
    double pairs = 0.0;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
      pairs += overlap(ordered[i - 1]->window, ordered[i]->window) ? 1.0 : 0.0;
    }
    coherent = pairs / static_cast<double>(ordered.size() - 1);
  }
  double completeness = complete / static_cast<double>(ordered.size());
  if (cut) {
    completeness *= 0.5;
  }

  candidate.relevance = path_coverage;
  candidate.consistency = coherent;
  candidate.confidence = confidence;
  const auto annotate_value = [&](std::string_view key, double value) {
    candidate.annotations.push_back({double_bits(value), std::string(key), {}});
  };
  const auto annotate_text = [&](std::string_view key, std::string value) {
    candidate.annotations.push_back({0, std::string(key), std::move(value)});
  };
  annotate_text(kStance, std::string(refuted ? kOpposition : kSupport));
  annotate_value(kCompleteness, completeness);
  annotate_value(kTemporal, holds ? 1.0 : 0.0);
  annotate_value(kProvenance, provenance);
  for (const std::string& reason : excluded) {
    annotate_text(kExcluded, reason);
  }
  if (seed.ambiguous) {
    annotate_text(kExcluded, std::string(kAmbiguousSeed));
  }
  annotate_text(kTarget, text(target));
  annotate_text(kRendered, rendered);
  annotate_text(kSeed, text(seed.node));
  found.excluded = !excluded.empty() || refuted;
  found.rank = candidate.relevance * candidate.confidence;
  found_.push_back(std::move(found));
}

// Contradiction edges at the candidate or at a step of its path, in either
// direction: contradiction is symmetric, "X contradicts T" speaks against
// both X and T, and only one of the two can stand.
void Walker::gather_opposition(NodeId target, const std::vector<NodeId>& nodes,
                               std::vector<Found>* into) {
  std::set<EdgeId> seen;
  for (NodeId at : nodes) {
    for (const bool outgoing : {false, true}) {
      if (expansions_ >= options_.max_expansions) {
        // What was not read may contradict the answer: it cannot be
        // resolved on a check that was never made.
        budget_bound_ = true;
        unchecked_.insert(target);
        return;
      }
      // Only contradiction edges are copied out of the store.
      std::vector<Edge> around;
      expansions_ += db_.visit_edges(at, !outgoing, RelationClass::contradiction, snapshot_,
                                     [&](const Edge& edge) {
                                       around.push_back(edge);
                                       return true;
                                     });
      for (const Edge& edge : around) {
        const NodeId speaker = outgoing ? edge.target : edge.source;
        if (edge.relation_class != RelationClass::contradiction || speaker == at ||
            !admitted(edge, options_.mode) || !seen.insert(edge.id).second) {
          continue;
        }
        reach(speaker);
        const std::vector<Hop> hops{analyse_hop(edge, false, instant_)};
        const std::size_t before = found_.size();
        emit(Seed{edge.source, false}, hops, true, false);
        Found opposition = std::move(found_.back());
        found_.resize(before);
        opposition.target = target;
        opposition.seed = speaker;
        for (CandidateAnnotation& annotation : opposition.candidate.annotations) {
          if (annotation.carried_key == kStance) {
            annotation.carried_text = std::string(kOpposition);
          } else if (annotation.carried_key == kTarget) {
            annotation.carried_text = text(target);
          } else if (annotation.carried_key == kSeed) {
            annotation.carried_text = text(speaker);
          } else if (annotation.carried_key == kExcluded &&
                     (annotation.carried_text == kSuperseded ||
                      annotation.carried_text == kOffQuestion)) {
            // A superseded node still speaks, and opposition need not echo
            // the question's words.
            annotation.carried_text.clear();
          }
        }
        std::erase_if(opposition.candidate.annotations, [](const CandidateAnnotation& a) {
          return a.carried_key == kExcluded && a.carried_text.empty();
        });
        opposition.excluded = find_annotation(opposition.candidate, kExcluded) != nullptr;
        into->push_back(std::move(opposition));
      }
    }
  }
}

BundleSet Walker::run() {
  BundleSet set{.snapshot = snapshot_};
  const std::vector<Seed> starts = seeds();
  if (starts.empty()) {
    notes_.push_back(reading_ ? "the question was not read, so no evidence was walked"
                              : "no stored node matches the question");
  }
  for (const Seed& seed : starts) {
    if (reading_) {
      walk_reading_from(seed);
    } else {
      walk_from(seed);
    }
  }

  // The relevance floors: the caller's absolute floor, and a floor relative
  // to the best supporting path, applied to supporting paths only.
  double best = 0.0;
  for (const Found& found : found_) {
    if (!is_opposition(found.candidate)) {
      best = std::max(best, found.candidate.relevance);
    }
  }
  std::erase_if(found_, [&](const Found& found) {
    const double relevance = found.candidate.relevance;
    return !is_opposition(found.candidate) &&
           (relevance < options_.min_relevance || relevance < kRelativeFloor * best);
  });

  // Group by candidate answer; rank answers by their best supporting path.
  std::map<NodeId, std::vector<Found>> by_target;
  for (Found& found : found_) {
    by_target[found.target].push_back(std::move(found));
  }
  struct Ranked {
    NodeId target;
    double score;
  };
  std::vector<Ranked> ranked;
  for (const auto& [target, paths] : by_target) {
    double score = 0.0;
    for (const Found& found : paths) {
      if (!found.excluded) {
        score = std::max(score, found.rank);
      }
    }
    ranked.push_back({target, score});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (ranked.size() > options_.max_targets) {
    ranked.resize(static_cast<std::size_t>(options_.max_targets));
    if (reading_ && !reading_->many_valued) {
      // Rivals of a one-valued relation were left unread: none of the kept
      // answers is known to stand alone.
      for (const Ranked& entry : ranked) {
        unchecked_.insert(entry.target);
      }
    }
  }

  std::uint64_t total = 0;
  std::uint64_t next_path_id = 1;
  for (const Ranked& entry : ranked) {
    if (total >= options_.max_paths) {
      break;
    }
    std::vector<Found>& paths = by_target[entry.target];
    std::vector<NodeId> steps;
    for (const Found& found : paths) {
      steps.insert(steps.end(), found.candidate.nodes.begin(), found.candidate.nodes.end());
    }
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    // Without a reading, the node the walk started from is only where the
    // question's words led. A reading's entity is part of the statement
    // asked about: "network partition contradicts disk failure" speaks
    // against everything the disk failure is said to have caused.
    if (!reading_) {
      std::erase_if(steps, [&](NodeId id) {
        return id != entry.target && std::any_of(paths.begin(), paths.end(),
                                                 [&](const Found& f) { return f.seed == id; });
      });
    }
    gather_opposition(entry.target, steps, &paths);

    // Usable support first, best first; then the rest. Ties keep edge order.
    std::stable_sort(paths.begin(), paths.end(), [](const Found& a, const Found& b) {
      const int ka = a.excluded ? 1 : 0;
      const int kb = b.excluded ? 1 : 0;
      if (ka != kb) {
        return ka < kb;
      }
      if (a.rank != b.rank) {
        return a.rank > b.rank;
      }
      return a.candidate.carried_ids < b.candidate.carried_ids;
    });
    std::uint64_t flags = 0;
    if (reading_) {
      flags |= kTargetRead;
      flags |= reading_->many_valued ? kTargetManyValued : 0;
    }
    flags |= unchecked_.contains(entry.target) ? kTargetUnchecked : 0;
    BundleTarget bundle_target{.target_node = entry.target,
                               .score = entry.score,
                               .carried_0 = static_cast<std::uint64_t>(options_.mode),
                               .carried_1 = static_cast<std::uint64_t>(instant_.unix_seconds),
                               .carried_2 = paths.empty() ? 0 : paths.front().seed,
                               .carried_3 = flags,
                               .carried_4 = double_bits(options_.passthrough_value)};
    for (Found& found : paths) {
      if (bundle_target.candidates.size() >= options_.max_paths_per_target ||
          total >= options_.max_paths) {
        break;
      }
      found.candidate.path_id = next_path_id++;
      bundle_target.candidates.push_back(std::move(found.candidate));
      ++total;
    }
    set.targets.push_back(std::move(bundle_target));
  }

  set.reached_nodes = std::move(reached_);
  set.expansion_count = expansions_;
  set.budget_bound = budget_bound_;
  set.notes = std::move(notes_);
  return set;
}

}  // namespace

BundleSet walk_evidence(const TessarinDB& db, const std::vector<float>& query, std::uint64_t k,
                        const DialecticOptions& options, std::uint64_t snapshot) {
  return Walker(db, query, k, options, snapshot).run();
}

}  // namespace tessarin::host_internal
