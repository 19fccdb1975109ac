// Pieces of the command's JSON objects that several of them share: nodes and
// edges read back from the store with their provenance. Internal to
// tools/tessarin.

#ifndef TESSARIN_TOOLS_JSON_PARTS_H_
#define TESSARIN_TOOLS_JSON_PARTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessarin/collaborators.h"
#include "tessarin/epistemic.h"

namespace tessarin::tools {

// A 64-bit hash or fingerprint as 16 lower-case hex digits: JSON numbers
// beyond 2^53 do not survive every reader.
[[nodiscard]] std::string hex64(std::uint64_t value);

[[nodiscard]] const char* edge_kind_name(EdgeKind kind);
[[nodiscard]] std::string relation_class_name(RelationClass relation_class);

// Where an evidence window stands at an instant.
enum class WindowState : std::uint8_t { holds, not_yet_open, expired, invalid };
[[nodiscard]] WindowState window_state(const Metadata& metadata, const Rfc3339Instant& instant);
[[nodiscard]] const char* window_state_name(WindowState state);

// Reads nodes and edges of one store at one snapshot, judging windows at one
// instant; remembers node texts.
class JsonParts {
 public:
  // `instant` must be RFC 3339; an unreadable one judges at the epoch.
  JsonParts(const TessarinDB& db, std::uint64_t snapshot, const std::string& instant);

  // {"node": id, "text": text, or null when the store has no such node}.
  [[nodiscard]] nlohmann::json node(NodeId id);
  [[nodiscard]] std::string text(NodeId id);

  // One edge with its provenance (docs/cli.md, "edge"). `evidence`, when
  // given, is the evidence the engines read for it.
  [[nodiscard]] nlohmann::json edge(EdgeId id, const EvidenceRef* evidence);
  [[nodiscard]] nlohmann::json edge(const Edge& edge, const EvidenceRef* evidence);

  // The "supersedes" edges that arrive at `node`, whatever their state.
  [[nodiscard]] nlohmann::json superseded_by(NodeId node);

 private:
  const TessarinDB& db_;
  std::uint64_t snapshot_;
  Rfc3339Instant instant_;
  std::map<NodeId, std::optional<std::string>> texts_;
};

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_JSON_PARTS_H_
