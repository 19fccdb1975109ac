// What a store holds, as JSON: its counts and the time span of its evidence,
// its relations, its sources and families, its entities and every statement
// about one entity. `tessarin show` prints these objects (docs/cli.md, "tessarin
// show"), in text or as they are; a server can answer with them as they are.
//
// Every function reads the store at one snapshot and never writes it.

#ifndef TESSARIN_TOOLS_INSPECT_H_
#define TESSARIN_TOOLS_INSPECT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tessarin/collaborators.h"
#include "tessarin/status.h"

namespace tessarin::tools {

// Counts of nodes, edges, retracted edges, relations, sources, families,
// retractions and catalogs, and the span of the evidence's observation times
// and validity windows. Returns the catalog's error when the stored catalog
// does not read; writes `*out` only on success.
[[nodiscard]] Status stats_json(const TessarinDB& db, std::uint64_t snapshot, nlohmann::json* out);

// Every relation of the catalog in force, core and declared, with its
// definition and how many edges use it, then the relations the edges use that
// the catalog does not know.
[[nodiscard]] Status relations_json(const TessarinDB& db, std::uint64_t snapshot,
                                    nlohmann::json* out);

// Sources and evidence families with their edge counts.
[[nodiscard]] Status sources_json(const TessarinDB& db, std::uint64_t snapshot,
                                  nlohmann::json* out);

// Entities by name, found as the question reader finds them: with `like`
// empty, the first `limit` entities by id; otherwise the entities named
// exactly so, then those whose names hold every word of it, at most `limit`
// in all, and names within a small edit of words that name nothing.
[[nodiscard]] Status entities_json(const TessarinDB& db, const std::string& like,
                                   std::uint64_t limit, std::uint64_t snapshot,
                                   nlohmann::json* out);

// Every statement about the entities named `entity` (by exact name, as the
// question reader finds them), both ways, with its evidence as `ask` shows
// evidence (docs/cli.md, "edge"), windows judged at `as_of` (read by
// `read_instant`): at most `limit` statements per entity. Returns
// invalid_argument, with the names perhaps meant, when no stored entity has
// that name, and for a bad instant.
[[nodiscard]] Status facts_json(const TessarinDB& db, const std::string& entity,
                                const std::string& as_of, std::uint64_t limit,
                                std::uint64_t snapshot, nlohmann::json* out);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_INSPECT_H_
