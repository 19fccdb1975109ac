// Asks a governed question of the reference host through the installed
// package: two sources state who directed a film, and the answer must be
// resolved.
#include <tessarin/host.h>
#include <tessarin/tessarin.h>

#include <cstdio>

int main() {
  constexpr std::uint32_t kDimension = 64;
  tessarin::TessarinDB db(kDimension);
  // The same triple twice, from two sources with distinct evidence families, so the question has
  // agreeing independent support.
  const std::string feed =
      "Alien|directed_by|Ridley Scott|work|person|source_id=studio|evidence_family_id=studio\n"
      "Alien|directed_by|Ridley Scott|work|person|source_id=almanac|evidence_family_id=almanac\n";
  tessarin::TripleFeedParseOptions parse_options;
  // Without this, the trailing source and evidence family fields are not read as annotations.
  parse_options.annotated = true;
  const auto parsed = tessarin::parse_triple_feeds(feed, "pipe", "consumer", parse_options);
  tessarin::GenericIngestOptions ingest_options;
  ingest_options.dimension = kDimension;
  tessarin::GenericIngestResult ingested;
  // Any parse error fails the example, even if some records parsed.
  if (!parsed.errors.empty() ||
      !tessarin::TripleFeedIngestor()
           .ingest(db, parsed.records, tessarin::PredicateCatalog::with_core_relations(),
                   ingest_options, &ingested)
           .is_ok()) {
    return 1;
  }
  tessarin::RuntimeOptions options = tessarin::reference_runtime_options();
  // The dialectic works at this instant; if it cannot be set, the run stops before reasoning.
  if (!tessarin::set_evidence_instant("2024-01-01T00:00:00Z", &options.dialectic).is_ok()) {
    return 1;
  }
  // The question vector must use the store's dimension, kDimension.
  const auto result = tessarin::CompleteConjectaPipeline(db, nullptr)
                          .reason(tessarin::question_vector("Who directed Alien?", kDimension), 8,
                                  options, tessarin::kCurrentSnapshot);
  // The result's node may be absent, printed as "(no answer)".
  const auto answer = db.get_node(result.operative_node, db.snapshot());
  std::printf("%s: %s\n", tessarin::governed_status_name(result.status),
              answer ? answer->text.c_str() : "(no answer)");
  // The exit code is 0 only when the answer is resolved.
  return result.status == tessarin::GovernedEpistemicStatus::resolved ? 0 : 1;
}
