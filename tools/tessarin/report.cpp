/*
 * Builds two JSON reports over a database snapshot: a check of every visible edge, and hypotheses
 * proposed for a question. check_json walks edges by id, tallies provenance findings and
 * validity-window states per code with a capped number of examples, and counts each evidence
 * lifecycle state. hypotheses_json turns the question into runtime options and a reading, asks
 * ConjectaEngine for proposals at the resolved snapshot, and expands each proposal's supporting
 * nodes through JsonParts. Each writes out only after all its steps succeed, and otherwise returns
 * the first failing status.
 */
#include "report.h"

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "answer.h"
#include "json_parts.h"
#include "tessarin/conjecta.h"
#include "tessarin/epistemic.h"
#include "tessarin/host.h"
#include "tessarin/question_reader.h"

namespace tessarin::tools {
namespace {

using nlohmann::json;

// Counts and first examples per code, codes in byte order.
class Tally {
 public:
  // max_examples caps only the examples kept per code; counting goes on past it, so a cap of zero
  // keeps counts with no examples.
  explicit Tally(std::size_t max_examples) : max_examples_(max_examples) {}

  // The example is a callback so its JSON is built only while the code still has room: with a cap
  // of 2, a code seen five times ends with count 5 and the callback run twice. A new code gets its
  // entry on first sight through operator[].
  void add(const std::string& code, const std::function<json()>& example) {
    Entry& entry = entries_[code];
    ++entry.count;
    if (entry.examples.size() < max_examples_) {
      entry.examples.push_back(example());
    }
  }

  // Codes come out in std::map order, the byte order of the strings, each as an object with its
  // code, count and examples.
  [[nodiscard]] json to_json() const {
    json list = json::array();
    for (const auto& [code, entry] : entries_) {
      list.push_back({{"code", code}, {"count", entry.count}, {"examples", entry.examples}});
    }
    return list;
  }

 private:
  struct Entry {
    std::uint64_t count = 0;
    std::vector<json> examples;
  };
  std::size_t max_examples_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

Status check_json(const TessarinDB& db, const CheckRequest& request, std::uint64_t snapshot,
                  json* out) {
  // A null target is rejected before the instant is read or the database touched.
  if (out == nullptr) {
    return Status::invalid_argument("check output pointer is null");
  }
  std::string instant;
  if (const Status status = read_instant(request.as_of, &instant); !status.is_ok()) {
    return status;
  }
  // kCurrentSnapshot is replaced by the database's current snapshot, so all the reads below and
  // the reported snapshot use one value.
  if (snapshot == kCurrentSnapshot) {
    snapshot = db.snapshot();
  }
  // The status of parse_rfc3339 is ignored; at is used only by window_state.
  Rfc3339Instant at;
  (void)parse_rfc3339(instant, &at);
  JsonParts parts(db, snapshot, instant);
  Tally findings(request.max_examples);
  Tally windows(request.max_examples);
  std::map<std::string, std::uint64_t> lifecycle;
  std::uint64_t with_findings = 0;
  const std::uint64_t edges = db.edge_count(snapshot);
  // Edge ids are handed out from 1 in put order, so the visible edges are
  // exactly 1..edges.
  for (std::uint64_t id = 1; id <= edges; ++id) {
    const std::optional<Edge> edge = db.get_edge(static_cast<EdgeId>(id), snapshot);
    if (!edge) {
      continue;
    }
    const auto relation = edge->metadata.find("relation_id");
    const std::string written = parts.text(edge->source) + " --" +
                                (relation == edge->metadata.end() ? "?" : relation->second) +
                                "--> " + parts.text(edge->target);
    const auto source = edge->metadata.find("source_id");
    const json source_id = source == edge->metadata.end() ? json(nullptr) : json(source->second);
    // The inner lambda copies message but holds edge, written and source_id by reference;
    // Tally::add calls it at once, within this iteration, while those locals are still alive.
    const auto example = [&](const std::string& message) {
      return [&, message] {
        return json{{"edge", edge->id},
                    {"written", written},
                    {"source_id", source_id},
                    {"message", message}};
      };
    };
    const EdgeProvenanceAssessment assessment = assess_edge_provenance(*edge);
    // An edge with several findings adds one here but one per finding to the tally below.
    with_findings += assessment.findings.empty() ? 0 : 1;
    for (const ProvenanceFinding& finding : assessment.findings) {
      findings.add(finding.code, example(finding.message));
    }
    const WindowState state = window_state(edge->metadata, at);
    if (state != WindowState::holds) {
      std::string message;
      TemporalValidity window;
      const Status parsed = parse_temporal_validity(edge->metadata, &window);
      const auto value = [&](const char* key) {
        const auto found = edge->metadata.find(key);
        return found == edge->metadata.end() ? std::string() : found->second;
      };
      // When the window metadata fails to parse, its parse message is reported under whatever
      // state window_state returned.
      if (!parsed.is_ok()) {
        message = parsed.message;
      } else if (state == WindowState::expired) {
        message = "valid until " + value("valid_until") + ", before " + instant;
      } else {
        message = "valid from " + value("valid_from") + ", after " + instant;
      }
      windows.add(window_state_name(state), example(message));
    }
    // Every visible edge adds one to the count of its evidence state, whether or not it had
    // findings or a window problem.
    ++lifecycle[read_evidence_ref(edge->metadata).evidence_state];
  }
  *out = {
      {"as_of", instant},
      {"snapshot", snapshot},
      {"nodes", db.node_count(snapshot)},
      {"edges", edges},
      {"edges_with_findings", with_findings},
      {"findings", findings.to_json()},
      {"windows", windows.to_json()},
      {"lifecycle", lifecycle},
  };
  return Status::ok();
}

Status hypotheses_json(const TessarinDB& db, const HypothesesRequest& request,
                       std::uint64_t snapshot, json* out) {
  if (out == nullptr) {
    return Status::invalid_argument("hypotheses output pointer is null");
  }
  std::string instant;
  RuntimeOptions options;
  if (const Status status =
          question_options(request.question, request.as_of, request.mode, &instant, &options);
      !status.is_ok()) {
    return status;
  }
  // Hypotheses come from the same reading as answers: the named entity and
  // the asked relation, never a hashed likeness of the question's words.
  QuestionReading reading;
  // read_question receives the snapshot and the dialectic options by pointer, and the engine call
  // and JsonParts below use whatever values it leaves there.
  if (const Status status =
          read_question(db, request.question, &snapshot, &reading, &options.dialectic);
      !status.is_ok()) {
    return status;
  }
  // Proposals are capped at max_hypotheses. The report's snapshot field takes set.snapshot, the
  // value the engine returns.
  const HypothesisSet set =
      ConjectaEngine(db).propose(question_vector(request.question, db.dimension()), kAskTopK,
                                 options.dialectic, request.max_hypotheses, snapshot);
  JsonParts parts(db, snapshot, instant);
  json hypotheses = json::array();
  // Each proposal keeps its engine order, and every supporting node id is expanded through
  // parts.node at the same snapshot and instant.
  for (const HypothesisProposal& proposal : set.proposals) {
    json supporting = json::array();
    for (NodeId node : proposal.supporting_nodes) {
      supporting.push_back(parts.node(node));
    }
    hypotheses.push_back({{"node", proposal.node_id},
                          {"text", proposal.label},
                          {"confidence", proposal.confidence},
                          {"supporting_nodes", std::move(supporting)},
                          {"selected", proposal.selected}});
  }
  *out = {
      {"understood", reading_json(parts, reading)},
      {"question", request.question},
      {"mode", query_mode_name(request.mode)},
      {"as_of", instant},
      {"snapshot", set.snapshot},
      {"reasoning_status", set.status},
      {"committed", set.committed},
      {"hypotheses", std::move(hypotheses)},
      {"diagnostics", set.diagnostics},
      {"reasoning_notes", set.reasoning_notes},
  };
  return Status::ok();
}

}  // namespace tessarin::tools
