/*
 * Gathers the live stored edges a retract request names, all at one snapshot, into an ordered set
 * without duplicates, notes each statement that names none, and retracts the edges with one store
 * call unless it is a dry run. A request with only a source takes every edge that source tagged.
 * `*report` is assigned only on success.
 */
#include "retraction.h"

#include <algorithm>
#include <set>

#include "feeds.h"

namespace tessarin::tools {

Status retract_statements(TessarinDB& db, const PredicateCatalog& catalog,
                          const RetractRequest& request, RetractReport* report) {
  if (report == nullptr) {
    return Status::invalid_argument("retract report pointer is null");
  }
  if (request.statements.empty() && request.source.empty()) {
    return Status::invalid_argument("nothing to retract: give statements or a source");
  }
  // Every lookup reads this one snapshot, so all statements are matched against the same state.
  const std::uint64_t snapshot = db.snapshot();
  RetractReport done;
  std::set<EdgeId> edges;
  // The source alone picks edges only when no statement is given; otherwise it narrows each
  // statement.
  if (request.statements.empty()) {
    for (const EdgeId edge : db.edges_with("source_id", request.source, snapshot)) {
      if (!db.retracted_at(edge, snapshot)) {
        edges.insert(edge);
      }
    }
  }
  for (std::size_t i = 0; i < request.statements.size(); ++i) {
    const TripleFeedRecord& statement = request.statements[i];
    // The request's source, else the one the statement names, else any.
    const std::string* source = !request.source.empty()        ? &request.source
                                : !statement.source_id.empty() ? &statement.source_id
                                                               : nullptr;
    const std::vector<EdgeId> stored = stored_statements(db, catalog, statement, source, snapshot);
    if (stored.empty()) {
      // `lines` may be shorter than `statements`; then the message has no line prefix.
      const std::string where =
          i < request.lines.size() ? "line " + std::to_string(request.lines[i]) + ": " : "";
      done.not_found.push_back(where + "no live statement '" + statement.subject + " --" +
                               statement.relation + "--> " + statement.object + "'" +
                               (source != nullptr ? " from source " + *source : "") + " is stored");
      done.missing.push_back(i);
      continue;
    }
    ++done.found;
    edges.insert(stored.begin(), stored.end());
  }
  // The set yields ascending ids, once each, even when two statements name one edge.
  done.edges.assign(edges.begin(), edges.end());
  if (!request.dry_run && !done.edges.empty()) {
    if (const Status status = db.retract_edges(done.edges, request.why); !status.is_ok()) {
      return status;
    }
    // Stays 0 in a dry run or when nothing was found.
    done.snapshot = db.snapshot();
  }
  *report = std::move(done);
  return Status::ok();
}

}  // namespace tessarin::tools
