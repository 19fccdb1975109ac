// The scripted test host: doubles of the server's classes for tests.
//
// Each test scripts what the collaborators answer (bundle sets per expansion,
// bundles, verdicts, answers, oppositions, store records, failures) in the
// global `script()`, runs the code under test, and reads back the calls the
// doubles received. A scripted queue replays its entries in order and keeps
// answering with its last entry once the others are used up; an empty queue
// answers with a default-constructed record. Tests call `reset_script()`
// first. The doubles are test-only and not thread-safe.

#ifndef TESSARIN_TESTS_SCRIPTED_HOST_H_
#define TESSARIN_TESTS_SCRIPTED_HOST_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessarin/collaborators.h"

namespace tessarin::scripted {

// Arguments of one expansion (dialectic, evidence-only or reasoning run).
struct ExpandCall {
  std::string engine;  // "dialectic.expand", "evidence.expand" or "dialectic.reason"
  std::vector<float> query;
  std::uint64_t k = 0;
  DialecticOptions options;
  std::uint64_t snapshot = 0;
};

// Arguments of one TessarinDB::metadata_search.
struct MetadataSearchCall {
  std::string key;
  std::string value;
  std::uint64_t limit = 0;

  friend bool operator==(const MetadataSearchCall&, const MetadataSearchCall&) = default;
};

struct ControllerCall {
  std::string operation;  // "assess", "converge", "oppose" or "inspect_targets"
  FiberBundle bundle;
  QueryMode mode = QueryMode::standard;  // assess only
  DialecticOptions options;              // converge and oppose only
  ConvergedAnswer answer;                // oppose only
  StabilityAssessment assessment;        // assess, converge and oppose
  EpistemicAdmissibility admissibility;  // converge and oppose
};

struct Script {
  // --- The store -----------------------------------------------------------
  std::uint64_t snapshot = 0;
  std::map<NodeId, Node> nodes;
  std::map<EdgeId, Edge> edges;
  // put_node and put_edge answer with these, in order, before succeeding.
  std::deque<Status> put_node_results;
  std::deque<Status> put_edge_results;

  // --- The engines ---------------------------------------------------------
  std::deque<BundleSet> expansions;  // one per expand call, any engine
  std::deque<FiberBundle> bundles;   // one per build call
  std::deque<EpistemicAdmissibility> admissibilities;
  std::deque<ConvergedAnswer> answers;
  std::deque<OppositionReport> oppositions;
  std::deque<std::vector<NodeId>> inspections;
  DialecticResult dialectic_result;
  std::uint64_t event_log_hash = 0;

  // Throw std::runtime_error("scripted failure") from the `throw_at`-th call
  // (counted from 1) to the named operation, e.g. "converge" or "add".
  std::string throw_in;
  int throw_at = 1;

  // --- What the doubles received -------------------------------------------
  std::vector<std::string> calls;  // operation names in call order
  std::vector<ExpandCall> expand_calls;
  std::vector<BundleSet> built_sets;
  std::vector<ControllerCall> controller_calls;
  std::vector<std::pair<NodeId, std::uint64_t>> outgoing_edge_reads;
  std::vector<std::pair<EdgeId, std::uint64_t>> edge_reads;
  std::vector<std::pair<NodeId, std::uint64_t>> node_reads;
  std::vector<MetadataSearchCall> metadata_searches;
  std::vector<NodeInput> put_nodes;
  std::vector<EdgeInput> put_edges;
  // What `*out` held when put_node / put_edge was entered (callers set it
  // to 0 first); nothing when `out` was null.
  std::vector<std::optional<NodeId>> put_node_out_on_entry;
  std::vector<std::optional<EdgeId>> put_edge_out_on_entry;
  std::vector<std::pair<ModelWorldNode, std::string>> world_adds;

  // Adds a visible node or edge to the scripted store.
  void add_node(Node node);
  void add_edge(Edge edge);
  // Number of recorded calls to `operation`.
  [[nodiscard]] int count(const std::string& operation) const;
};

Script& script();
void reset_script();

}  // namespace tessarin::scripted

#endif  // TESSARIN_TESTS_SCRIPTED_HOST_H_
