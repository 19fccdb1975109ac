#include "tessarin/conjecta_pipeline.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessarin/route_checker.h"

namespace tessarin {

namespace {

// --- Sorted unique lists and the event log -----------------------------------

template <typename T>
void sort_unique_values(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

std::vector<NodeId> hypothesis_nodes(const FiberBundle& bundle) {
  std::vector<NodeId> nodes;
  nodes.reserve(bundle.fibers.size());
  for (const TargetFiber& fiber : bundle.fibers) {
    nodes.push_back(fiber.target_node);
  }
  sort_unique_values(&nodes);
  return nodes;
}

bool contains(const std::vector<NodeId>& nodes, NodeId node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

std::vector<EdgeId> evidence_edges_for_nodes(const FiberBundle& bundle,
                                             const std::vector<NodeId>& nodes) {
  std::vector<EdgeId> edges;
  for (const TargetFiber& fiber : bundle.fibers) {
    if (!contains(nodes, fiber.target_node)) {
      continue;
    }
    for (const FiberPath& path : fiber.paths) {
      edges.insert(edges.end(), path.edges.begin(), path.edges.end());
    }
  }
  sort_unique_values(&edges);
  return edges;
}

std::vector<std::string> evidence_families_for_nodes(const FiberBundle& bundle,
                                                     const std::vector<NodeId>& nodes) {
  std::vector<std::string> families;
  for (const TargetFiber& fiber : bundle.fibers) {
    if (!contains(nodes, fiber.target_node)) {
      continue;
    }
    for (const FiberPath& path : fiber.paths) {
      families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
    }
  }
  sort_unique_values(&families);
  return families;
}

[[maybe_unused]] std::vector<std::string> selected_evidence_families(
    const FiberBundle& bundle, const ConvergedAnswer& answer) {
  std::vector<std::string> families;
  for (const PathReference& reference : answer.selected_paths) {
    auto fiber =
        std::find_if(bundle.fibers.begin(), bundle.fibers.end(), [&](const TargetFiber& candidate) {
          return candidate.target_node == reference.target_node;
        });
    if (fiber == bundle.fibers.end() || reference.path_index >= fiber->paths.size()) {
      continue;
    }
    const FiberPath& path = fiber->paths[static_cast<std::size_t>(reference.path_index)];
    families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
  }
  sort_unique_values(&families);
  return families;
}

[[maybe_unused]] std::vector<EdgeId> all_evidence_edges(const ConvergedAnswer& answer) {
  std::vector<EdgeId> edges = answer.evidence_edges;
  sort_unique_values(&edges);
  return edges;
}

void append_epistemic_event(ReasoningReceipt* receipt, NativeEpistemicEvent event) {
  event.sequence = static_cast<std::uint32_t>(receipt->events.size() + 1);
  sort_unique_values(&event.hypothesis_nodes);
  sort_unique_values(&event.focus_nodes);
  sort_unique_values(&event.evidence_edges);
  sort_unique_values(&event.evidence_families);
  receipt->events.push_back(std::move(event));
}

// --- The evidence-only mode ---------------------------------------------------

// One expansion, the optional route check and one bundle; no hypothesis is
// selected and no judge runs, so the status is always `abstain`.
void project_evidence_only(const TessarinDB& db, const std::vector<float>& query, std::uint64_t k,
                           const RuntimeOptions& options, std::uint64_t snapshot,
                           ConjectaPipelineResult* result) {
  const TessarinEvidenceExpander expander(db);
  BundleSet set = expander.expand(query, k, options.dialectic, snapshot);
  if (options.route_checker != nullptr) {
    apply_route_checker(&set, *options.route_checker, query, k, options.dialectic.mode);
  }
  result->initial_bundle = FiberBundleBuilder{}.build(set);
  result->bundle = result->initial_bundle;
  const FiberBundle& bundle = result->bundle;

  result->status = GovernedEpistemicStatus::abstain;
  result->operative_node = 0;
  result->confidence = 0.0;
  const std::vector<NodeId> hypotheses = hypothesis_nodes(bundle);
  result->evidence_edges = evidence_edges_for_nodes(bundle, hypotheses);
  result->notes.push_back(
      "G0 exposes persistent evidence/provenance state without hypothesis selection");

  ReasoningReceipt& receipt = result->receipt;
  append_epistemic_event(
      &receipt,
      NativeEpistemicEvent{
          .source = EpistemicEventSource::tessarin_core,
          .type = EpistemicEventType::terminal,
          .evidence_edges = result->evidence_edges,
          .evidence_families = evidence_families_for_nodes(bundle, hypotheses),
          .state = "abstain",
          .detail = "G0 evidence-state projection completed without Conjecta or DWM execution"});

  receipt.snapshot = snapshot;
  receipt.initial_bundle_hash = bundle.bundle_hash;
  receipt.final_bundle_hash = bundle.bundle_hash;
  receipt.evidence_projected = true;
  receipt.bundle_built = true;
  receipt.evidence_edges_collected = true;
  receipt.terminal_emitted = true;
  receipt.silent_resolution_allowed = true;
  receipt.route_checker_executed = options.route_checker != nullptr;
  receipt.hypotheses_competed = false;
  receipt.stability_assessed = false;
  receipt.admissibility_assessed = false;
  receipt.lyapunov_analysis_valid = false;
  receipt.final_energy_in_stability_set = false;
  receipt.escape_planned = false;
  receipt.auto_repair_planned = false;
  receipt.dwm_executed = false;
  receipt.reason_code = "g0_evidence_projection_no_hypothesis_selection";
}

}  // namespace

const char* governed_status_name(GovernedEpistemicStatus status) {
  switch (status) {
    case GovernedEpistemicStatus::resolved:
      return "resolved";
    case GovernedEpistemicStatus::provisionally_resolved:
      return "provisionally_resolved";
    case GovernedEpistemicStatus::contested:
      return "contested";
    case GovernedEpistemicStatus::evidence_required:
      return "evidence_required";
    case GovernedEpistemicStatus::open:
      return "open";
    case GovernedEpistemicStatus::abstain:
      return "abstain";
    case GovernedEpistemicStatus::speculative:
      return "speculative";
  }
  return "abstain";
}

const char* epistemic_event_type_name(EpistemicEventType type) {
  switch (type) {
    case EpistemicEventType::hypothesis_set:
      return "hypothesis_set";
    case EpistemicEventType::decision:
      return "decision";
    case EpistemicEventType::challenge:
      return "challenge";
    case EpistemicEventType::corroboration_search:
      return "corroboration_search";
    case EpistemicEventType::reopen:
      return "reopen";
    case EpistemicEventType::revision:
      return "revision";
    case EpistemicEventType::decommitment:
      return "decommitment";
    case EpistemicEventType::recommitment:
      return "recommitment";
    case EpistemicEventType::resolution:
      return "resolution";
    case EpistemicEventType::terminal:
      return "terminal";
  }
  return "decision";
}

const char* epistemic_event_source_name(EpistemicEventSource source) {
  switch (source) {
    case EpistemicEventSource::tessarin_core:
      return "tessarin_core";
    case EpistemicEventSource::conjecta:
      return "conjecta";
    case EpistemicEventSource::dwm:
      return "dwm";
  }
  return "tessarin_core";
}

ConjectaPipelineResult CompleteConjectaPipeline::reason(const std::vector<float>& query,
                                                        std::uint64_t k,
                                                        const RuntimeOptions& options,
                                                        std::uint64_t snapshot) const {
  RuntimeOptions opts = options;
  // Checked before anything touches the store: a refused call reads nothing.
  if (!opts.enable_conjecta && opts.enable_dwm) {
    throw std::invalid_argument("DWM requires Conjecta; disable enable_dwm before requesting G0");
  }
  opts.max_recovery_rounds = std::min<std::uint32_t>(opts.max_recovery_rounds, 3);
  opts.max_stagnant_rounds = std::min<std::uint32_t>(opts.max_stagnant_rounds, 3);
  if (snapshot == kCurrentSnapshot) {
    snapshot = db_->snapshot();
  }

  ConjectaPipelineResult result;
  result.receipt.conjecta_enabled = opts.enable_conjecta;
  result.receipt.dwm_enabled = opts.enable_dwm;
  result.receipt.dwm_reexpansion = opts.enable_dwm && opts.dwm_reexpansion;

  if (!opts.enable_conjecta) {
    project_evidence_only(*db_, query, k, opts, snapshot, &result);
    return result;
  }
  (void)world_;
  return result;
}

}  // namespace tessarin
