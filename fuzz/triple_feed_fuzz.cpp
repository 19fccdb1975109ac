// Fuzz target: parse_triple_feeds on arbitrary text, then
// TripleFeedIngestor::ingest of the parsed records into a fresh reference
// store with the core relations.
//
// Input: one byte of options, then the feed text. Bits 0-1 pick the format
// ("tsv", "pipe", "rdf", "token"; so '0' to '3' pick them in that order),
// bit 2 asks for a strict ingest, bits 3-5 give the store's dimension minus
// one, bit 6 gives the records awkward confidences (NaN, infinities,
// out-of-range values) and bit 7 replaces the format by an unknown name.
//
// The store starts with two nodes that share the entity key "ada lovelace",
// so that a feed naming Ada Lovelace meets an ambiguous entity.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/graph.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/status.h"
#include "tessarin/triple_feed.h"

namespace {

// libFuzzer reports an abort as a crash and saves the input that caused it.
void require(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "broken invariant: %s\n", invariant);
    std::abort();
  }
}

constexpr std::array<std::string_view, 4> kFormats = {"tsv", "pipe", "rdf", "token"};
constexpr std::string_view kSource = "fuzz-feed";
constexpr std::string_view kUntouched = "untouched";

constexpr std::array<double, 8> kAwkwardConfidences = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    -0.5,
    1.7,
    std::numeric_limits<double>::denorm_min(),
    -0.0,
    std::numeric_limits<double>::max(),
};

bool trim_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"';
}

bool trimmed(const std::string& value) {
  return value.empty() || (!trim_byte(value.front()) && !trim_byte(value.back()));
}

// Lines that are neither blank nor '#' comments once trimmed: each of them
// must give one record or one message.
std::size_t data_lines(std::string_view text) {
  std::size_t count = 0;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && trim_byte(line.front())) {
      line.remove_prefix(1);
    }
    while (!line.empty() && trim_byte(line.back())) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() != '#') {
      ++count;
    }
    if (end == std::string_view::npos) {
      return count;
    }
    text.remove_prefix(end + 1);
  }
}

void check_parse(const tessarin::TripleFeedParseResult& parsed, const std::string& text,
                 const std::string& format) {
  require(parsed.records.size() + parsed.errors.size() == data_lines(text),
          "every data line gives one record or one message");
  const bool known_format =
      format == "tsv" || format == "pipe" || format == "rdf" || format == "token";
  require(known_format || parsed.records.empty(), "an unknown format accepts no line");

  std::size_t previous_line = 0;
  for (const std::string& error : parsed.errors) {
    const std::string prefix = "line ";
    const std::string suffix = ": cannot parse " + format + " relation";
    require(error.size() > prefix.size() + suffix.size() && error.starts_with(prefix) &&
                error.ends_with(suffix),
            "a rejected line has the documented message");
    const std::string number =
        error.substr(prefix.size(), error.size() - prefix.size() - suffix.size());
    require(number.find_first_not_of("0123456789") == std::string::npos && number.front() != '0' &&
                number.size() <= 19,
            "a rejected line is numbered in decimal");
    const std::size_t line = std::stoull(number);
    require(line > previous_line, "messages are in line order");
    previous_line = line;
  }

  for (const tessarin::TripleFeedRecord& record : parsed.records) {
    require(record.source_id == kSource, "every record carries the source");
    require(record.confidence == 0.85 && record.valid_from.empty() && record.valid_until.empty(),
            "the parser leaves confidence and validity at their defaults");
    for (const std::string* value : {&record.subject, &record.relation, &record.object,
                                     &record.subject_type, &record.object_type}) {
      require(value->find('\n') == std::string::npos, "no value spans two lines");
      // An RDF term loses its angle brackets after trimming, so whatever
      // stood inside them stays.
      if (format != "rdf") {
        require(trimmed(*value), "values are trimmed");
      }
    }
  }
}

bool unit_or_zero(const std::vector<float>& vector) {
  double sum = 0.0;
  for (const float element : vector) {
    sum += static_cast<double>(element) * static_cast<double>(element);
  }
  return sum == 0.0 || std::fabs(sum - 1.0) < 1e-5;
}

void check_ingest(const tessarin::TessarinDB& db, std::uint64_t seeded_puts,
                  const std::vector<tessarin::TripleFeedRecord>& records,
                  const tessarin::GenericIngestOptions& options,
                  const tessarin::GenericIngestResult& result) {
  const std::uint64_t snapshot = db.snapshot();
  require(snapshot == seeded_puts + result.created_node_ids.size() + result.edge_ids.size(),
          "every store write of a successful call is in the result");
  require(result.edge_ids.size() <= records.size(), "at most one edge per record");

  std::set<tessarin::NodeId> created;
  for (const tessarin::NodeId id : result.created_node_ids) {
    require(created.insert(id).second, "created nodes are distinct");
    const std::optional<tessarin::Node> node = db.get_node(id, snapshot);
    require(node.has_value(), "a created node is stored");
    const auto key = node->metadata.find("entity_key");
    require(key != node->metadata.end() && !key->second.empty() &&
                key->second == tessarin::normalise_entity_name(node->text),
            "a created node is keyed by its normalised, non-empty name");
    require(key->second != "ada lovelace", "an ambiguous name gets no new node");
    require(node->embedding == tessarin::deterministic_text_vector(node->text, options.dimension),
            "a created node's embedding is the name's text vector");
    require(unit_or_zero(node->embedding), "an embedding has unit length or is zero");
    require(node->signature == tessarin::deterministic_text_signature(node->text),
            "a created node's signature is the name's signature");
    require(std::popcount(node->signature & 0xFFFF) == 1 &&
                std::popcount(node->signature & 0xFFFF0000) == 1 && (node->signature >> 32) == 0,
            "a signature has one bit in each of its two low half-words");
  }

  for (const auto& [key, id] : result.entity_ids) {
    require(!key.empty(), "resolved entities have a key");
    const std::optional<tessarin::Node> node = db.get_node(id, snapshot);
    require(node.has_value(), "a resolved entity is stored");
    const auto stored_key = node->metadata.find("entity_key");
    require(stored_key != node->metadata.end() && stored_key->second == key,
            "a resolved entity is stored under its key");
  }

  for (const tessarin::EdgeId id : result.edge_ids) {
    const std::optional<tessarin::Edge> edge = db.get_edge(id, snapshot);
    require(edge.has_value(), "a written edge is stored");
    require(edge->kind == tessarin::EdgeKind::observed, "ingested edges are observed");
    require(edge->confidence >= 0.0 && edge->confidence <= 1.0,
            "confidence is clamped to [0, 1], NaN to 0");
    require(db.get_node(edge->source, snapshot).has_value() &&
                db.get_node(edge->target, snapshot).has_value(),
            "an edge joins stored nodes");
    const auto relation = edge->metadata.find("relation_id");
    require(relation != edge->metadata.end(), "an edge names its relation");
    const auto source = edge->metadata.find("source_id");
    require(source != edge->metadata.end() && source->second == kSource, "an edge names its feed");
  }

  if (options.strict) {
    for (const std::string& warning : result.warnings) {
      require(!warning.starts_with("UNKNOWN_RELATION_PRESERVED:") &&
                  warning != "DOMAIN_TYPE_MISMATCH" && warning != "RANGE_TYPE_MISMATCH",
              "a strict ingest that succeeds settled every relation");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const tessarin::PredicateCatalog catalog =
      tessarin::PredicateCatalog::with_core_relations();

  const std::uint8_t flags = data[0];
  const std::string format((flags & 0x80) != 0 ? "csv" : kFormats[flags & 3]);
  const bool strict = (flags & 4) != 0;
  const std::uint32_t dimension = 1 + ((flags >> 3) & 7u);  // [1, 8]
  const bool awkward_confidences = (flags & 0x40) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  tessarin::TripleFeedParseResult parsed =
      tessarin::parse_triple_feeds(text, format, std::string(kSource));
  check_parse(parsed, text, format);
  if (awkward_confidences) {
    for (std::size_t i = 0; i < parsed.records.size(); ++i) {
      parsed.records[i].confidence = kAwkwardConfidences[i % kAwkwardConfidences.size()];
    }
  }

  tessarin::TessarinDB db(dimension);
  for (int copy = 0; copy < 2; ++copy) {
    tessarin::NodeInput seed;
    seed.text = "Ada Lovelace";
    seed.embedding.assign(dimension, 0.0f);
    seed.metadata["entity_key"] = "ada lovelace";
    tessarin::NodeId id = 0;
    require(db.put_node(seed, &id).is_ok(), "the store takes the seed nodes");
  }
  const std::uint64_t seeded_puts = db.snapshot();

  tessarin::GenericIngestOptions options;
  options.dimension = dimension;
  options.primary_entities = {"Charles Babbage"};
  options.secondary_entities = {"paris"};
  options.strict = strict;

  tessarin::GenericIngestResult result;
  result.warnings.emplace_back(kUntouched);
  const tessarin::Status status =
      tessarin::TripleFeedIngestor().ingest(db, parsed.records, catalog, options, &result);

  if (status.is_ok()) {
    require(status.message.empty(), "success carries no message");
    check_ingest(db, seeded_puts, parsed.records, options, result);
  } else {
    require(strict, "only a strict ingest fails on a fresh store");
    require(status.code == tessarin::StatusCode::invalid_argument, "failure is invalid_argument");
    require(status.message.starts_with("unknown relation: ") ||
                status.message.starts_with("relation type validation failed: "),
            "a strict failure names an unknown or mistyped relation");
    require(result.warnings.size() == 1 && result.warnings.front() == kUntouched &&
                result.entity_ids.empty() && result.created_node_ids.empty() &&
                result.edge_ids.empty(),
            "failure leaves the result untouched");
  }
  return 0;
}
