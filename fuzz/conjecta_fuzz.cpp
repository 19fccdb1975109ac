// Fuzz target: ConjectaEngine::propose over the scripted host, with the
// store's nodes, the reasoning run's result and every argument drawn from
// arbitrary bytes.
//
// Input: up to 6 stored nodes with ids in [1, 8], the reasoning result (which
// set is revised, its status and notes, both bundle sets with up to 20
// targets whose nodes often are not stored, scores including NaN and the
// infinities), then the query, k, options, limit and snapshot of the call.
//
// Checked against a plain reading of the header: the reasoning runs once with
// the arguments unchanged; every node is read at the working set's snapshot;
// proposals follow the working set's targets (or its reached nodes when no
// target is stored) up to the clamped limit, with clamped confidences and
// sorted unique supporting nodes; nothing is selected or committed; the code
// of the fallback appears once.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "scripted_host/scripted_host.h"
#include "tessarin/conjecta.h"

namespace {

using tessarin::BundleSet;
using tessarin::BundleTarget;
using tessarin::DialecticOptions;
using tessarin::HypothesisProposal;
using tessarin::HypothesisSet;
using tessarin::NodeId;
using tessarin::fuzz::Input;
using tessarin::fuzz::require;
using tessarin::scripted::script;

constexpr std::string_view kFallbackCode = "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY";
constexpr std::array<std::string_view, 5> kNotes = {
    "", "note", "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY", "other", "note",
};
constexpr std::array<std::string_view, 4> kTexts = {"a", "B", " ", "\xff"};

NodeId read_node_id(Input& in) {
  return static_cast<NodeId>(in.count(8));
}

std::vector<std::string> read_notes(Input& in) {
  std::vector<std::string> notes(in.count(3));
  for (std::string& note : notes) {
    note = kNotes[in.count(kNotes.size() - 1)];
  }
  return notes;
}

BundleSet read_bundle_set(Input& in) {
  BundleSet set;
  set.snapshot = in.flag() ? in.u64() : in.count(3);
  set.reached_nodes.resize(in.count(6));
  for (NodeId& id : set.reached_nodes) {
    id = read_node_id(in);
  }
  set.targets.resize(in.count(20));
  for (BundleTarget& target : set.targets) {
    target.target_node = read_node_id(in);
    target.score = in.real();
    target.candidates.resize(in.count(2));
    for (tessarin::PathCandidate& candidate : target.candidates) {
      candidate.nodes.resize(in.count(4));
      for (NodeId& id : candidate.nodes) {
        id = in.flag() ? in.u32() : read_node_id(in);
      }
    }
  }
  set.notes = read_notes(in);
  return set;
}

bool same_options(const DialecticOptions& a, const DialecticOptions& b) {
  const auto same_double = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || x == y;
  };
  return a.mode == b.mode && a.max_targets == b.max_targets && a.max_depth == b.max_depth &&
         a.max_paths == b.max_paths && a.max_paths_per_target == b.max_paths_per_target &&
         a.max_expansions == b.max_expansions && a.passthrough_limit == b.passthrough_limit &&
         a.passthrough_count == b.passthrough_count &&
         same_double(a.min_relevance, b.min_relevance) &&
         same_double(a.passthrough_value, b.passthrough_value) && a.focus_nodes == b.focus_nodes &&
         a.passthrough_label == b.passthrough_label;
}

// The proposal the header describes for a stored node.
HypothesisProposal expected_proposal(NodeId id, double confidence,
                                     const std::vector<NodeId>& supporting,
                                     const std::vector<std::string>& notes) {
  HypothesisProposal p;
  p.node_id = id;
  p.label = script().nodes.at(id).text;
  p.confidence = confidence;
  p.supporting_nodes = supporting;
  p.reasoning_notes = notes;
  return p;
}

void check_proposal(const HypothesisProposal& got, const HypothesisProposal& want) {
  require(got.node_id == want.node_id && got.label == want.label,
          "a proposal names its node and carries its stored text");
  require(got.kind == tessarin::EdgeKind::hypothesized, "a proposal is hypothesized");
  require(got.confidence == want.confidence, "confidence is the score clamped, NaN as 0");
  require(got.supporting_nodes == want.supporting_nodes,
          "supporting nodes are the candidates' nodes, ascending and unique");
  require(got.reasoning_notes == want.reasoning_notes, "every proposal carries the run's notes");
  require(!got.selected, "no proposal is selected");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  tessarin::scripted::reset_script();
  const std::size_t node_count = in.count(6);
  for (std::size_t i = 0; i < node_count; ++i) {
    script().add_node(tessarin::Node{.id = read_node_id(in) + 1, .text = in.text(2, kTexts)});
  }
  tessarin::DialecticResult& reasoning = script().dialectic_result;
  reasoning.revised = in.flag();
  reasoning.status = std::string(kNotes[in.count(kNotes.size() - 1)]);
  reasoning.notes = read_notes(in);
  reasoning.initial_bundles = read_bundle_set(in);
  reasoning.revised_bundles = read_bundle_set(in);

  const std::vector<float> query(in.count(2), 0.5F);
  const std::uint64_t k = in.flag() ? in.u64() : in.count(4);
  DialecticOptions options;
  options.mode = static_cast<tessarin::QueryMode>(in.count(3));
  options.max_targets = in.count(4);
  options.min_relevance = in.real();
  options.passthrough_label = std::string(kTexts[in.count(3)]);
  const std::uint64_t max_hypotheses = in.flag() ? in.u64() : in.count(20);
  const std::uint64_t snapshot = in.flag() ? tessarin::kCurrentSnapshot : in.count(3);

  const tessarin::TessarinDB db(4);
  const tessarin::ConjectaEngine engine(db);
  const HypothesisSet set = engine.propose(query, k, options, max_hypotheses, snapshot);

  require(script().count("dialectic.reason") == 1 && script().count("snapshot") == 0,
          "the reasoning runs once and the snapshot is not resolved");
  const tessarin::scripted::ExpandCall& call = script().expand_calls.front();
  require(call.query == query && call.k == k && call.snapshot == snapshot &&
              same_options(call.options, options),
          "the reasoning gets the arguments unchanged");

  const BundleSet& working =
      reasoning.revised ? reasoning.revised_bundles : reasoning.initial_bundles;
  for (const auto& [id, read_snapshot] : script().node_reads) {
    require(read_snapshot == working.snapshot, "nodes are read at the working set's snapshot");
  }
  require(set.snapshot == working.snapshot && set.status == reasoning.status &&
              set.reasoning_notes == reasoning.notes,
          "the set copies the working snapshot, the status and the run's notes");
  require(!set.committed, "the set is never committed");

  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_hypotheses, 1, 16));
  std::vector<HypothesisProposal> expected;
  for (const BundleTarget& target : working.targets) {
    if (expected.size() == limit) {
      break;
    }
    if (script().nodes.count(target.target_node) == 0) {
      continue;
    }
    std::set<NodeId> supporting;
    for (const tessarin::PathCandidate& candidate : target.candidates) {
      supporting.insert(candidate.nodes.begin(), candidate.nodes.end());
    }
    const double confidence = std::isnan(target.score) ? 0.0 : std::clamp(target.score, 0.0, 1.0);
    expected.push_back(expected_proposal(target.target_node, confidence,
                                         {supporting.begin(), supporting.end()}, reasoning.notes));
  }
  std::vector<std::string> diagnostics = working.notes;
  if (expected.empty()) {
    for (const NodeId id : working.reached_nodes) {
      if (expected.size() == limit) {
        break;
      }
      if (script().nodes.count(id) != 0) {
        expected.push_back(expected_proposal(id, 0.0, {}, reasoning.notes));
      }
    }
    if (std::find(diagnostics.begin(), diagnostics.end(), kFallbackCode) == diagnostics.end()) {
      diagnostics.emplace_back(kFallbackCode);
    }
  }
  require(set.diagnostics == diagnostics,
          "diagnostics are the working set's notes, plus the fallback code once");
  require(set.proposals.size() == expected.size(),
          "one proposal per stored target up to the limit, else per stored reached node");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    check_proposal(set.proposals[i], expected[i]);
  }
  // A fresh script again, so that the input ends with as many blocks
  // allocated as it started with and libFuzzer skips its full leak check.
  tessarin::scripted::reset_script();
  return 0;
}
