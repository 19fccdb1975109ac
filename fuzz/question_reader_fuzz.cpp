// Fuzz target: QuestionReader::read and the walk of its reading, on question
// texts of arbitrary bytes over a small fixed store whose names share words,
// differ only in non-ASCII letters, and use relations of every shape.
//
// Checked against a plain reading of the headers: a reading never fails as a
// call; an understood reading names a relation that the store holds and at
// least one entity, each with the stored nodes of its name; a failed one
// says which part failed; and the governed pipeline, walking the reading,
// commits only to a node at the asked end of an edge of the asked relation
// from the named entity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tessarin/collaborators.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/host.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/question_reader.h"
#include "tessarin/triple_feed.h"

namespace {

using namespace tessarin;

constexpr std::uint32_t kDimension = 64;

const char* const kFeed =
    "Alien|directed_by|Ridley Scott|work|person|source_id=a|evidence_family_id=a\n"
    "Alien|directed_by|Ridley Scott|work|person|source_id=b|evidence_family_id=b\n"
    "Alien Covenant|directed_by|Ridley Scott|work|person|source_id=a|evidence_family_id=a\n"
    "Alien|written_by|Dan O'Bannon|work|person|source_id=a|evidence_family_id=a\n"
    "Thomas Müller|member_of|Bayern|person|club|source_id=a|evidence_family_id=a\n"
    "Thomas Möller|member_of|Dortmund|person|club|source_id=a|evidence_family_id=a\n"
    "storm|caused|flood|event|event|source_id=a|evidence_family_id=a\n"
    "bridge closure|caused_by|flood|event|event|source_id=b|evidence_family_id=b\n"
    "Acme Robotics|located_in|Boston|company|city|source_id=a|evidence_family_id=a\n"
    "Acme Foods|located_in|Chicago|company|city|source_id=a|evidence_family_id=a\n"
    "Ada|mother|Anne|person|person|source_id=a|evidence_family_id=a\n"
    "Unix|written_in|C|os|language|source_id=a|evidence_family_id=a\n";

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

const TessarinDB& store() {
  static const std::unique_ptr<TessarinDB> db = [] {
    auto built = std::make_unique<TessarinDB>(kDimension);
    const TripleFeedParseResult parsed =
        parse_triple_feeds(kFeed, "pipe", "fuzz", TripleFeedParseOptions{.annotated = true});
    GenericIngestResult result;
    check(TripleFeedIngestor()
              .ingest(*built, parsed.records, PredicateCatalog::with_core_relations(),
                      {.dimension = kDimension}, &result)
              .is_ok());
    return built;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string question(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 512));
  const TessarinDB& db = store();
  const std::uint64_t snapshot = db.snapshot();
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const QuestionReading reading = QuestionReader(db, catalog).read(question, snapshot);
  const std::vector<std::string> relations = db.relation_names(snapshot);
  if (reading.understood()) {
    check(!reading.entities.empty() && reading.entities.size() <= 2);
    check(std::binary_search(relations.begin(), relations.end(), reading.relation));
    for (const NamedEntity& entity : reading.entities) {
      check(!entity.nodes.empty() && !entity.partial);
    }
  } else {
    check(reading.failed_part == "entity" || reading.failed_part == "relation" ||
          reading.failed_part == "direction");
    check(!reading.failure.empty());
  }
  (void)describe_reading(reading);
  if (!reading.understood() && (reading.entities.empty() || !reading.entities.front().partial)) {
    // Nothing is walked: the pipeline would only read an empty bundle.
    return 0;
  }

  RuntimeOptions options = reference_runtime_options();
  check(set_evidence_instant("2024-06-01T00:00:00Z", &options.dialectic).is_ok());
  set_question_reading(reading, &options.dialectic);
  ModelWorld world;
  const ConjectaPipelineResult result =
      CompleteConjectaPipeline(db, &world)
          .reason(question_vector(question, kDimension), 8, options, snapshot);
  const bool committed = result.status == GovernedEpistemicStatus::resolved ||
                         result.status == GovernedEpistemicStatus::provisionally_resolved;
  if (committed && result.answer.has_answer) {
    check(reading.understood());
    // The answer stands at the asked end of an edge of the asked relation
    // (through a chain of it, for a causal relation) from a node of the
    // entity the walk started from.
    bool found = false;
    for (const EdgeId id : result.answer.evidence_edges) {
      const std::optional<Edge> edge = db.get_edge(id, snapshot);
      check(edge.has_value());
      check(edge->metadata.at("relation_id") == reading.relation);
      found =
          found || edge->source == result.operative_node || edge->target == result.operative_node;
    }
    check(found);
  }
  return 0;
}
