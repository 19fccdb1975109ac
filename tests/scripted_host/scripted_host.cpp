/*
 * Stands in for the store, the engines, the controller and the model world: every call is logged
 * into one process-wide Script and answered from data the test placed there. Each stub first calls
 * record, which appends the operation name to calls and can throw on a chosen occurrence of a
 * chosen operation. Store reads answer from the node and edge maps. Writes take the next id after
 * the largest key, advance the snapshot and keep their input. Engine and controller calls take
 * scripted replies from queues, repeating the last one. The Script outlives each test until
 * reset_script replaces it.
 */
#include "scripted_host/scripted_host.h"

#include <algorithm>

namespace tessarin {

namespace scripted {

namespace {

// A function-local static, created on first use and shared by every stub and test in the process.
Script& instance() {
  static Script the_script;
  return the_script;
}

// Logs the call and throws when the script asks for a failure here.
void record(const std::string& operation) {
  scripted::Script& s = instance();
  s.calls.push_back(operation);
  // The count includes the call just appended, so throw_at = 1 fails the first call of throw_in,
  // and the failed call still appears in calls.
  if (s.throw_in == operation && s.count(operation) == s.throw_at) {
    throw std::runtime_error("scripted failure");
  }
}

// Returns the front reply but never pops the last one, so it repeats for every later call; an
// empty queue yields a default-constructed T.
template <typename T>
T next(std::deque<T>* queue) {
  if (queue->empty()) {
    return T{};
  }
  T value = queue->front();
  if (queue->size() > 1) {
    queue->pop_front();
  }
  return value;
}

}  // namespace

Script& script() {
  return instance();
}

void reset_script() {
  // Assigning a fresh Script clears all logs, maps and queues and returns the snapshot to its
  // default.
  instance() = Script{};
}

void Script::add_node(Node node) {
  // Replaces any node with the same id and, unlike put_node, leaves the snapshot and the call log
  // alone.
  nodes[node.id] = std::move(node);
}

void Script::add_edge(Edge edge) {
  edges[edge.id] = std::move(edge);
}

int Script::count(const std::string& operation) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), operation));
}

}  // namespace scripted

using scripted::instance;
using scripted::next;
using scripted::record;

// --- TessarinDB ---------------------------------------------------------------

struct TessarinDB::Impl {
  // The dimension is kept here rather than in the Script, so dimension() answers per store
  // instance.
  std::uint32_t dimension = 0;
};

// The scripted store answers every call itself and never hands one to a
// backend; the type is complete only so that the store can be destroyed.
struct TessarinDB::Backend {};

TessarinDB::TessarinDB(std::uint32_t dimension) : impl_(std::make_unique<Impl>()) {
  impl_->dimension = dimension;
}

TessarinDB::~TessarinDB() = default;

// This counter advances only on successful put_node and put_edge calls or when the test sets it.
std::uint64_t TessarinDB::snapshot() const {
  record("snapshot");
  return instance().snapshot;
}

// The snapshot is logged but ignored; the matching edges come from the current map in key order,
// whatever the snapshot.
std::vector<Edge> TessarinDB::outgoing_edges(NodeId node, std::uint64_t snapshot) const {
  record("outgoing_edges");
  instance().outgoing_edge_reads.emplace_back(node, snapshot);
  std::vector<Edge> result;
  for (const auto& [id, edge] : instance().edges) {
    if (edge.source == node) {
      result.push_back(edge);
    }
  }
  return result;
}

std::optional<Edge> TessarinDB::get_edge(EdgeId edge, std::uint64_t snapshot) const {
  record("get_edge");
  instance().edge_reads.emplace_back(edge, snapshot);
  auto found = instance().edges.find(edge);
  if (found == instance().edges.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<Node> TessarinDB::get_node(NodeId node, std::uint64_t snapshot) const {
  record("get_node");
  instance().node_reads.emplace_back(node, snapshot);
  auto found = instance().nodes.find(node);
  if (found == instance().nodes.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::uint32_t TessarinDB::dimension() const {
  record("dimension");
  return impl_->dimension;
}

std::vector<NodeId> TessarinDB::metadata_search(const std::string& key, const std::string& value,
                                                std::uint64_t limit) const {
  record("metadata_search");
  instance().metadata_searches.push_back({.key = key, .value = value, .limit = limit});
  std::vector<NodeId> result;
  for (const auto& [id, node] : instance().nodes) {
    auto found = node.metadata.find(key);
    // The limit is checked per match, so limit 0 returns nothing; results come in ascending node
    // id.
    if (found != node.metadata.end() && found->second == value && result.size() < limit) {
      result.push_back(id);
    }
  }
  return result;
}

Status TessarinDB::put_node(const NodeInput& input, NodeId* out) {
  record("put_node");
  scripted::Script& s = instance();
  s.put_nodes.push_back(input);
  // Records what *out held on entry, so tests can see whether the caller pre-filled it; nullopt
  // stands for a null out.
  s.put_node_out_on_entry.push_back(out == nullptr ? std::nullopt : std::optional<NodeId>(*out));
  // Scripted statuses are used up one per call, ok ones included; a failing status returns before
  // anything is stored, leaving the nodes, the snapshot and *out unchanged, and once the queue is
  // empty every call succeeds.
  if (!s.put_node_results.empty()) {
    Status status = s.put_node_results.front();
    s.put_node_results.pop_front();
    if (!status.is_ok()) {
      return status;
    }
  }
  // The new id is one past the largest existing key, so it never collides with ids added through
  // add_node: nodes {1, 7} give 8.
  const NodeId id = s.nodes.empty() ? 1 : s.nodes.rbegin()->first + 1;
  Node node{.id = id,
            .text = input.text,
            .embedding = input.embedding,
            .signature = input.signature,
            .group = input.group,
            .primary = input.primary,
            .secondary = input.secondary,
            .tertiary = input.tertiary,
            .metadata = input.metadata,
            .lattice_position = input.lattice_position,
            .extra_flag = input.extra_flag,
            .store_tail = {}};
  s.nodes[id] = std::move(node);
  // Each successful write advances the snapshot by exactly one.
  ++s.snapshot;
  if (out != nullptr) {
    *out = id;
  }
  return Status::ok();
}

Status TessarinDB::put_edge(const EdgeInput& input, EdgeId* out) {
  record("put_edge");
  scripted::Script& s = instance();
  s.put_edges.push_back(input);
  s.put_edge_out_on_entry.push_back(out == nullptr ? std::nullopt : std::optional<EdgeId>(*out));
  if (!s.put_edge_results.empty()) {
    Status status = s.put_edge_results.front();
    s.put_edge_results.pop_front();
    if (!status.is_ok()) {
      return status;
    }
  }
  // Uses the same id rule as put_node: one past the largest edge key, or 1 when the map is empty.
  const EdgeId id = s.edges.empty() ? 1 : s.edges.rbegin()->first + 1;
  s.edges[id] = Edge{.id = id,
                     .source = input.source,
                     .target = input.target,
                     .kind = input.kind,
                     .relation_class = input.relation_class,
                     .confidence = input.confidence,
                     .metadata = input.metadata,
                     .link_kind = input.link_kind,
                     .link_class = input.link_class,
                     .layout_link = input.layout_link,
                     .weight = input.weight,
                     .store_tail = {}};
  ++s.snapshot;
  if (out != nullptr) {
    *out = id;
  }
  return Status::ok();
}

// --- Engines ------------------------------------------------------------------

namespace {

// Shared by both expansion engines: logs the call under the engine's name and returns the next
// scripted expansion.
BundleSet scripted_expansion(const char* engine, const std::vector<float>& query, std::uint64_t k,
                             const DialecticOptions& options, std::uint64_t snapshot) {
  record(engine);
  instance().expand_calls.push_back(scripted::ExpandCall{
      .engine = engine, .query = query, .k = k, .options = options, .snapshot = snapshot});
  return next(&instance().expansions);
}

void record_controller(scripted::ControllerCall call) {
  record(call.operation);
  instance().controller_calls.push_back(std::move(call));
}

}  // namespace

BundleSet DialecticEngine::expand(const std::vector<float>& query, std::uint64_t k,
                                  const DialecticOptions& options, std::uint64_t snapshot) const {
  return scripted_expansion("dialectic.expand", query, k, options, snapshot);
}

DialecticResult DialecticEngine::reason(const std::vector<float>& query, std::uint64_t k,
                                        const DialecticOptions& options,
                                        std::uint64_t snapshot) const {
  // Logged in expand_calls under its own name, but it returns the same dialectic_result on every
  // call instead of reading a queue.
  record("dialectic.reason");
  instance().expand_calls.push_back(scripted::ExpandCall{.engine = "dialectic.reason",
                                                         .query = query,
                                                         .k = k,
                                                         .options = options,
                                                         .snapshot = snapshot});
  return instance().dialectic_result;
}

BundleSet TessarinEvidenceExpander::expand(const std::vector<float>& query, std::uint64_t k,
                                           const DialecticOptions& options,
                                           std::uint64_t snapshot) const {
  return scripted_expansion("evidence.expand", query, k, options, snapshot);
}

FiberBundle FiberBundleBuilder::build(const BundleSet& set) const {
  record("build");
  // Keeps a copy of the input set so tests can inspect what reached the builder.
  instance().built_sets.push_back(set);
  return next(&instance().bundles);
}

EpistemicAdmissibility EpistemicController::assess(
    const FiberBundle& bundle, const StabilityAssessment& assessment, QueryMode mode,
    const StabilityThresholds& /*thresholds*/) const {
  // The thresholds are not recorded; only the bundle, mode and assessment are kept for the test.
  record_controller(
      {.operation = "assess", .bundle = bundle, .mode = mode, .assessment = assessment});
  return next(&instance().admissibilities);
}

ConvergedAnswer EpistemicController::converge(const FiberBundle& bundle,
                                              const EpistemicAdmissibility& admissibility,
                                              const StabilityAssessment& assessment,
                                              const DialecticOptions& options,
                                              const StabilityThresholds& /*thresholds*/) const {
  record_controller({.operation = "converge",
                     .bundle = bundle,
                     .options = options,
                     .assessment = assessment,
                     .admissibility = admissibility});
  return next(&instance().answers);
}

OppositionReport EpistemicController::oppose(const FiberBundle& bundle,
                                             const ConvergedAnswer& answer,
                                             const EpistemicAdmissibility& admissibility,
                                             const StabilityAssessment& assessment,
                                             const DialecticOptions& options) const {
  record_controller({.operation = "oppose",
                     .bundle = bundle,
                     .options = options,
                     .answer = answer,
                     .assessment = assessment,
                     .admissibility = admissibility});
  return next(&instance().oppositions);
}

std::vector<NodeId> EpistemicController::inspect_targets(const FiberBundle& bundle) const {
  // Logged like the other controller calls, with only the bundle filled in.
  record_controller({.operation = "inspect_targets", .bundle = bundle});
  return next(&instance().inspections);
}

// --- ModelWorld ---------------------------------------------------------------

struct ModelWorld::Impl {};

ModelWorld::ModelWorld() : impl_(std::make_unique<Impl>()) {}

ModelWorld::~ModelWorld() = default;

void ModelWorld::add(ModelWorldNode node, const std::string& reason) {
  record("add");
  // Each add is kept with its reason and does not change the snapshot or any node map.
  instance().world_adds.emplace_back(std::move(node), reason);
}

std::uint64_t ModelWorld::event_log_hash() const {
  record("event_log_hash");
  // Returns whatever hash the test scripted; added world nodes do not affect it.
  return instance().event_log_hash;
}

}  // namespace tessarin
