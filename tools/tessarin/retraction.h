// Withdrawing statements from a store: what `tessarin retract` does, as a
// function a server can call too. The store stays append-only: one
// retraction record sets the statements aside from its snapshot on, and
// every earlier snapshot reads as it did (docs/store.md).
//
// Plain functions over values; the caller serialises writers of one store.

#ifndef TESSARIN_TOOLS_RETRACTION_H_
#define TESSARIN_TOOLS_RETRACTION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"
#include "tessarin/triple_feed.h"

namespace tessarin::tools {

struct RetractRequest {
  // The statements to withdraw, as a feed states them (an inverse alias read
  // the other way round); each withdraws every stored edge that states it.
  std::vector<TripleFeedRecord> statements;
  std::vector<std::uint64_t> lines;  // each statement's line, for the report; may be empty
  // When not empty: only what this source said; with no statements,
  // everything it said. Otherwise a statement that names its source
  // (`source_id`) withdraws only what that source said, and one that names
  // none withdraws it from every source.
  std::string source;
  Metadata why;          // kept on the retraction record
  bool dry_run = false;  // find the edges, write nothing
};

struct RetractReport {
  std::vector<EdgeId> edges;   // the edges withdrawn (or, in a dry run, that would be)
  std::uint64_t snapshot = 0;  // the retraction's snapshot; 0 when nothing was written
  std::uint64_t found = 0;     // statements that named stored edges
  // "line <n>: no live statement '<subject> --<relation>--> <object>'[ from
  // source <id>] is stored", one per statement that named nothing.
  std::vector<std::string> not_found;
  std::vector<std::size_t> missing;  // the index of the statement of each of them
};

// Finds the live stored edges that `request` names at the current snapshot
// and, unless it is a dry run or none was found, retracts them all with one
// record. Returns invalid_argument, writing nothing, for a request with
// neither statements nor a source; a failure of the store unchanged. Writes
// `*report` on success.
[[nodiscard]] Status retract_statements(TessarinDB& db, const PredicateCatalog& catalog,
                                        const RetractRequest& request, RetractReport* report);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_RETRACTION_H_
