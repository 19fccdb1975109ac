// What the headers promise about threads: the reference store's reads at a
// snapshot stay the same while puts continue, and const calls of the pure
// functions and of a shared resolver, catalog and critic give, on many
// threads at once, exactly what they give alone. The ThreadSanitizer step of
// the test script runs this file too, so a data race fails it even when the
// results happen to agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/records.h"
#include "support/temp_dir.h"
#include "tessarin/audit_card.h"
#include "tessarin/collaborators.h"
#include "tessarin/epistemic.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/steadiness_judge.h"
#include "tessarin/store_file.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

// Four threads in each test: in the snapshot test thread 0 is the only writer and threads 1 to 3
// read, which is why the reader vectors there hold kThreads - 1 entries and are indexed by thread
// - 1.
constexpr int kThreads = 4;

// Starts `count` threads that run `body(thread index)` together, released at
// once so that their calls overlap, and joins them.
void run_together(int count, const std::function<void(int)>& body) {
  // Every thread arrives and waits on the latch, so none calls body until all `count` threads
  // exist; without it the first threads could finish before the last ones start, and the calls
  // would not overlap.
  std::latch start(count);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    // Captures by reference are sound because every thread is joined before this function returns;
    // t is copied so each thread sees its own index rather than the loop variable.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  // Joining every thread before returning keeps the latch, the vector and the body reference alive
  // for as long as any thread can touch them, and makes all the threads' writes visible to the
  // caller once the joins are done.
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// --- The reference store: readers against a writer ----------------------------

constexpr NodeId kNodes = 150;  // the writer puts a node, then an edge to the previous node
// One edge per node after the first, so 150 nodes give 149 edges and a finished writer leaves 299
// records, the count checked at the end of the snapshot test.
constexpr EdgeId kEdges = kNodes - 1;

// Used as the node text, as the entity_key metadata value, and as the name given to nodes_named,
// so the same string finds each node in all three ways.
std::string node_text(NodeId id) {
  return "node " + std::to_string(id);
}

// Everything visible at `snapshot`, one line per record, in id order.
std::vector<std::string> view_at(const TessarinDB& db, std::uint64_t snapshot) {
  // Nodes come first, each followed by its outgoing edges, then every edge by id, so two views are
  // equal only if the same records are visible at the snapshot in the same order.
  std::vector<std::string> lines;
  // Ids run over the full range the writer will reach; ids not yet visible at the snapshot give no
  // line, so an early snapshot yields a shorter view instead of an error.
  for (NodeId id = 1; id <= kNodes; ++id) {
    if (const std::optional<Node> node = db.get_node(id, snapshot)) {
      lines.push_back(test_support::render(*node));
      for (const Edge& edge : db.outgoing_edges(id, snapshot)) {
        lines.push_back("  out " + std::to_string(edge.id) + " -> " + std::to_string(edge.target));
      }
    }
  }
  for (EdgeId id = 1; id <= kEdges; ++id) {
    if (const std::optional<Edge> edge = db.get_edge(id, snapshot)) {
      lines.push_back(test_support::render(*edge));
    }
  }
  return lines;
}

// A store opened from its checkpoint reads each page of the image in the
// first time a read reaches it; threads that reach the same pages at once
// read the same store, each what a replay of the log reads.
TEST(StoreSnapshots, ThreadsReadingACheckpointForTheFirstTimeReadWhatAReplayReads) {
  test_support::TempDir dir;
  const std::string path = dir.file("checkpointed.tsdb");
  constexpr NodeId kMany = 1500;
  {
    // Declared inside the block so the writing store is destroyed at the closing brace, before the
    // same path is opened twice for reading below.
    std::unique_ptr<StoreFile> store;
    StoreFileReport report;
    // Dimension 4 matches the four-float embeddings put below; the writer flag is set only here,
    // and the later opens pass no writer flag.
    ASSERT_TRUE(
        StoreFile::open(path, {.create = true, .dimension = 4, .writer = true}, &store, &report)
            .is_ok());
    for (NodeId id = 1; id <= kMany; ++id) {
      NodeId put = 0;
      // The id written to `put` is not checked here; read_all below dereferences get_node for
      // every id from 1 to kMany, so the ids must come out as 1 to 1500.
      ASSERT_TRUE(store->db()
                      .put_node({.text = node_text(id),
                                 .embedding = {1.0F, static_cast<float>(id), 0.0F, 0.0F},
                                 .metadata = {{"entity_key", node_text(id)}}},
                                &put)
                      .is_ok());
      EdgeId edge = 0;
      // The `id == 1 ||` short-circuits, so node 1 gets no edge and every later node gets exactly
      // one "follows" edge to its predecessor.
      ASSERT_TRUE(
          id == 1 ||
          store->db()
              .put_edge({.source = id, .target = id - 1, .metadata = {{"relation_id", "follows"}}},
                        &edge)
              .is_ok());
    }
    // Both calls must succeed before the block ends, since the reads below compare the
    // checkpoint-backed open with a replay of the log of the same file.
    ASSERT_TRUE(store->flush().is_ok());
    ASSERT_TRUE(store->checkpoint().is_ok());
  }
  // Reads every node at one snapshot with its outgoing edges and the ids nodes_named returns for
  // its text, all into one string, so two stores agree only if every record and every name lookup
  // agrees.
  const auto read_all = [](const TessarinDB& db) {
    std::string out;
    // The snapshot is taken once, so every read in one call sees the same state.
    const std::uint64_t at = db.snapshot();
    for (NodeId id = 1; id <= kMany; ++id) {
      out += test_support::render(*db.get_node(id, at)) + "\n";
      for (const Edge& edge : db.outgoing_edges(id, at)) {
        out += test_support::render(edge) + "\n";
      }
      for (const NodeId named : db.nodes_named(node_text(id), at)) {
        out += std::to_string(named) + " ";
      }
    }
    return out;
  };
  std::unique_ptr<StoreFile> replayed;
  StoreFileReport report;
  // replay_log builds the store from the log; its reading is the reference the checkpoint-backed
  // readers must match.
  ASSERT_TRUE(StoreFile::open(path, {.replay_log = true}, &replayed, &report).is_ok());
  const std::string want = read_all(replayed->db());
  std::unique_ptr<StoreFile> opened;
  // Default options open the store from its checkpoint, whose pages are read in on demand, as the
  // test's comment describes.
  ASSERT_TRUE(StoreFile::open(path, {}, &opened, &report).is_ok());
  // Without checkpoint puts the default open would not have used the checkpoint, and the
  // comparison would only set a replay against a replay.
  ASSERT_GT(report.checkpoint_puts, 0U);
  std::vector<std::string> got(kThreads);
  // Each thread writes only its own slot of got, so the threads share nothing but the opened store
  // they read.
  run_together(kThreads, [&](int t) { got[static_cast<std::size_t>(t)] = read_all(opened->db()); });
  for (const std::string& read : got) {
    EXPECT_EQ(read, want);
  }
}

// Records counted in a view: its node and edge lines.
std::uint64_t records_in(const std::vector<std::string>& view) {
  // rfind(prefix, 0) == 0 tests whether a line starts with the prefix; the indented "  out" lines
  // start with spaces and are not counted, so each node and each edge counts once.
  std::uint64_t records = 0;
  for (const std::string& line : view) {
    records += line.rfind("node ", 0) == 0 || line.rfind("edge ", 0) == 0 ? 1 : 0;
  }
  return records;
}

TEST(StoreSnapshots, ReadsAtASnapshotStayTheSameWhilePutsContinue) {
  // Dimension 2 matches the two-float embeddings the writer puts.
  TessarinDB db(2);
  // Readers keep taking rounds while this is true; the writer clears it only after its last put.
  std::atomic<bool> writing{true};
  // Atomic because only the writer adds to it while readers run; it is read after run_together has
  // joined every thread.
  std::atomic<int> failed_puts{0};
  struct Sample {
    std::uint64_t snapshot = 0;
    std::vector<std::string> view;
  };
  // One list of kept views per reader, filled only by that reader and checked after the writer has
  // stopped.
  std::vector<std::vector<Sample>> samples(kThreads - 1);
  // An empty string means no fault; a reader stops at its first fault and keeps the text for the
  // report.
  std::vector<std::string> reader_faults(kThreads - 1);

  run_together(kThreads, [&](int thread) {
    if (thread == 0) {
      // Each step puts node i, then from i = 2 an edge from i to i - 1, so nodes and edges
      // interleave in the log.
      for (NodeId i = 1; i <= kNodes; ++i) {
        NodeId node = 0;
        const NodeInput input{.text = node_text(i),
                              .embedding = {1.0F, static_cast<float>(i)},
                              .metadata = {{"parity", i % 2 == 0 ? "even" : "odd"}}};
        // A put counts as failed if it errs or gives an id other than i; view_at and records_in
        // both assume the ids are exactly 1 to kNodes.
        failed_puts += db.put_node(input, &node).is_ok() && node == i ? 0 : 1;
        if (i > 1) {
          EdgeId edge = 0;
          // Edge ids are not checked, but the final count of 149 edges and view_at's loop over
          // edge ids 1 to kEdges rely on them running from 1 in order.
          failed_puts += db.put_edge({.source = i, .target = i - 1}, &edge).is_ok() ? 0 : 1;
        }
      }
      // Readers check this flag once per round, so each finishes its current round after the
      // writer stops, and a reader may still be short of its three rounds.
      writing = false;
      return;
    }
    // A reader reads everything at the current snapshot twice, the writer
    // going on in between, and keeps some views to check once it has stopped.
    std::string& fault = reader_faults[static_cast<std::size_t>(thread - 1)];
    // Starts empty, and std::includes of an empty range is true, so the first round's search can
    // never fail the subset check.
    std::vector<NodeId> odd_before;
    // A reader stops after 200 rounds, at its first fault, or once the writer has finished and it
    // has done at least three rounds; the three-round minimum still checks something when the
    // writer finishes first.
    for (int round = 0; round < 200 && (writing || round < 3) && fault.empty(); ++round) {
      // The snapshot is taken once and both views are read at it, so any change between them is a
      // change in what the snapshot shows.
      const std::uint64_t snapshot = db.snapshot();
      const std::vector<std::string> first = view_at(db, snapshot);
      std::this_thread::yield();
      // The yield gives the writer a chance to put more records between the two reads at the same
      // snapshot.
      const std::vector<std::string> second = view_at(db, snapshot);
      if (first != second) {
        fault = "two reads at snapshot " + std::to_string(snapshot) + " differ";
      } else if (records_in(first) != snapshot) {
        fault = "snapshot " + std::to_string(snapshot) + " shows " +
                std::to_string(records_in(first)) + " records";
      }
      // Searches read the current state: what one found stays found.
      const std::vector<NodeId> odd = db.metadata_search("parity", "odd", kNodes);
      // The new result must be sorted and contain every id of the previous round's result, so a
      // later search may find more odd nodes but never fewer.
      if (!std::is_sorted(odd.begin(), odd.end()) ||
          !std::includes(odd.begin(), odd.end(), odd_before.begin(), odd_before.end())) {
        fault = "a metadata search lost or disordered earlier matches";
      }
      odd_before = odd;
      // Rounds 0, 8, 16 and so on are kept, at most 25 per reader, to be read again once the
      // writer is done.
      if (round % 8 == 0) {
        samples[static_cast<std::size_t>(thread - 1)].push_back({snapshot, first});
      }
    }
  });

  EXPECT_EQ(failed_puts, 0);
  for (std::size_t reader = 0; reader < reader_faults.size(); ++reader) {
    EXPECT_EQ(reader_faults[reader], "") << "reader " << reader + 1;
    for (const Sample& sample : samples[reader]) {
      // A snapshot read after all puts must still show exactly what it showed while the writer
      // ran.
      EXPECT_EQ(view_at(db, sample.snapshot), sample.view)
          << "reader " << reader + 1 << " at snapshot " << sample.snapshot;
    }
  }
  const std::vector<std::string> final_view = view_at(db, db.snapshot());
  // 150 nodes plus 149 edges: 299 records at the last snapshot.
  EXPECT_EQ(records_in(final_view), std::uint64_t{kNodes + kEdges});
}

// --- Pure functions and shared read-only objects -------------------------------

// One family of calls: what they gave alone, and whether a fresh run agrees.
struct Family {
  std::string name;
  // Recomputes the family and compares with the result computed alone; it is called from several
  // threads at once.
  std::function<bool()> agrees;
};

template <typename Compute>
Family family(std::string name, Compute compute) {
  // Computed once on the calling thread before any worker starts; this is the single-threaded
  // result every later call must equal.
  auto alone = compute();
  // compute and alone are copied into the closure; compute may itself hold references, such as to
  // the critic or resolver, which must outlive the family. The result type needs ==.
  return Family{std::move(name), [compute, alone] { return compute() == alone; }};
}

// Doubles compared bit for bit, so that a NaN agrees with itself.
std::uint64_t bits(double value) {
  // Plain == says NaN differs from itself and that 0.0 equals -0.0; comparing the bits makes a NaN
  // agree with itself and tells the two zeros apart.
  return std::bit_cast<std::uint64_t>(value);
}

// Names with outer spaces, punctuation, parentheses, non-ASCII bytes, only dashes, nothing at all,
// and a double underscore, shared by the normaliser and text-vector families.
const std::vector<std::string> kNames = {
    "Ada Lovelace", "  O'Brien-Smith ", "Hosted in (DC)", "caf\xc3\xa9 bar", "---", "", "A__B",
};

std::vector<std::uint64_t> assessment_bits(const StabilityAssessment& a) {
  // Doubles are compared by their bits and booleans as 0 or 1; of the reasons only the count is
  // compared, not the text.
  return {bits(a.temporal_validity),   bits(a.provenance),
          bits(a.coherence),           bits(a.relevance),
          bits(a.chain_completeness),  bits(a.support_score),
          bits(a.lyapunov_energy),     bits(a.state_norm),
          a.admissible ? 1U : 0U,      a.resolution_earned ? 1U : 0U,
          a.escape_required ? 1U : 0U, a.reasons.size()};
}

// One fiber on node 7 with paths 1 and 2 over nodes {7, 11} and {7, 12}, edge ids 1 and 2, each in
// its own evidence family; only the coherence of both paths varies.
FiberBundle two_path_bundle(double coherence) {
  TargetFiber fiber{.target_node = 7, .route_diversity = 1.0, .family_independence = 0.5};
  for (std::uint64_t id : {1U, 2U}) {
    fiber.paths.push_back(FiberPath{.path_id = id,
                                    .nodes = {7, static_cast<NodeId>(10 + id)},
                                    .edges = {static_cast<EdgeId>(id)},
                                    .evidence_families = {"family-" + std::to_string(id)},
                                    .audit_note = "note " + std::to_string(id),
                                    .support_weight = 1.0,
                                    .coherence = coherence,
                                    .relevance = 0.9,
                                    .completeness = 0.8,
                                    .temporal_validity = 1.0,
                                    .provenance = 0.7,
                                    .support_eligible = true});
    // One correlation group per path, both of stance 0.
    fiber.groups.push_back(EvidenceCorrelationGroup{.stance = 0, .path_id = id});
  }
  return FiberBundle{.fibers = {fiber}, .expansion_count = 3, .bundle_hash = 99};
}

std::vector<Family> pure_families(const EntityResolver& resolver, const PredicateCatalog& catalog,
                                  const LyapunovCritic& critic,
                                  const ConjectaPipelineResult& result) {
  std::vector<Family> families;
  // The inputs cover a leap second on a leap day, fractional seconds with a +01:30 offset, year 0,
  // a lowercase "t" with a -23:59 offset, 29 February in a non-leap year, an empty string and a
  // word.
  families.push_back(family("parse_rfc3339", [] {
    std::vector<std::pair<Status, Rfc3339Instant>> out;
    for (const char* text :
         {"2024-02-29T23:59:60Z", "1970-01-01T00:00:00.123456789+01:30", "0000-03-01T00:00:00Z",
          "9999-12-31t23:59:59-23:59", "2023-02-29T00:00:00Z", "", "yesterday"}) {
      // The instant is built fresh for each input, so whatever a failed parse leaves in it is
      // compared as well as the status.
      Rfc3339Instant instant;
      Status status = parse_rfc3339(text, &instant);
      out.emplace_back(std::move(status), instant);
    }
    return out;
  }));
  // Four metadata sets, the last empty, crossed with three edge kinds give twelve assessments,
  // each flattened to one line per evidence reference and per finding.
  families.push_back(family("assess_edge_provenance", [] {
    std::vector<std::vector<std::string>> out;
    for (const Metadata& metadata :
         {Metadata{{"source_id", "feed"}, {"observed_at", "2024-01-01T00:00:00Z"}},
          Metadata{{"evidence_state", "withdrawn"},
                   {"valid_from", "2025-01-01T00:00:00Z"},
                   {"valid_until", "2024-01-01T00:00:00Z"}},
          Metadata{{"promotion_status", "discovered"}}, Metadata{}}) {
      for (const EdgeKind kind : {EdgeKind::observed, EdgeKind::inferred, EdgeKind::reinforced}) {
        const EdgeProvenanceAssessment a =
            assess_edge_provenance(Edge{.id = 3, .kind = kind, .metadata = metadata});
        std::vector<std::string> lines;
        for (const EvidenceRef& e : a.evidence) {
          lines.push_back(e.source_id + "|" + e.observed_at + "|" + e.evidence_state);
        }
        for (const ProvenanceFinding& f : a.findings) {
          lines.push_back(f.code + "|" + f.message);
        }
        out.push_back(std::move(lines));
      }
    }
    return out;
  }));
  families.push_back(family("LyapunovCritic", [&critic] {
    // Eleven weights of 1, so each term counts equally in the energy.
    const StabilityWeights weights{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const StabilityThresholds thresholds{.resolution_support_min = 0.5,
                                         .escape_support_min = 0.5,
                                         .energy_reason_max = 0.5,
                                         .escape_energy_max = 0.5,
                                         .abstain_energy_max = 0.9,
                                         .coherence_min = 0.6,
                                         .relevance_min = 0.6,
                                         .completeness_min = 0.6,
                                         .contradiction_block_min = 0.5,
                                         .irrelevance_max = 0.1};
    std::vector<std::vector<std::uint64_t>> out;
    std::vector<LyapunovSample> samples;
    // Coherence 0.4 falls below coherence_min 0.6, so one of the three assessments differs from
    // the other two.
    for (const double coherence : {1.0, 0.4, 0.9}) {
      const StabilityAssessment a = critic.assess(two_path_bundle(coherence), QueryMode::standard,
                                                  weights, thresholds, {}, {});
      out.push_back(assessment_bits(a));
      // The sample ids alternate 0, 1, 0 as the list grows, so the analysis sees a repeated id.
      samples.push_back({static_cast<std::uint64_t>(samples.size() % 2), a});
    }
    // analyse gets the three assessments in factual mode, while assess above used standard mode.
    const LyapunovAnalysis analysis = critic.analyse(samples, QueryMode::factual, {}, {});
    out.push_back({bits(analysis.final_energy), bits(analysis.mean_contraction),
                   analysis.practically_stable ? 1U : 0U, analysis.messages.size()});
    return out;
  }));
  families.push_back(family("name normalisers", [] {
    std::vector<std::string> out;
    for (const std::string& name : kNames) {
      out.push_back(normalise_entity_name(name));
      out.push_back(normalise_relation_name(name));
    }
    return out;
  }));
  families.push_back(family("text vectors", [] {
    std::vector<std::pair<std::vector<float>, std::uint64_t>> out;
    for (const std::string& name : kNames) {
      // A 16-float vector and a 64-bit signature for each name; the vector of floats is compared
      // with ==, so a NaN in it could never agree.
      out.emplace_back(deterministic_text_vector(name, 16), deterministic_text_signature(name));
    }
    return out;
  }));
  families.push_back(family("EntityResolver", [&resolver] {
    std::vector<EntityDecision> out;
    for (const char* text : {"ada lovelace", "A. Lovelace", "countess", "nobody"}) {
      // Each text is resolved twice, with context and thresholds 0.5 and 0.02, then with type
      // "person" and 0.8 and 0.0; get(9) asks for an id that was never added.
      out.push_back(resolver.resolve({.text = text, .context = {"analytical engine"}}, 0.5, 0.02));
      out.push_back(resolver.resolve({.text = text, .entity_type = "person"}, 0.8, 0.0));
    }
    return std::make_pair(out, std::vector{resolver.get(1), resolver.get(2), resolver.get(9)});
  }));
  families.push_back(family("PredicateCatalog", [&catalog] {
    std::vector<std::optional<std::string>> canonical;
    std::vector<RelationValidation> validations;
    std::vector<std::optional<RelationDefinition>> definitions;
    // The names include a phrase, a passive phrase, two spouse terms and a name outside the
    // catalog, each canonicalised, defined and validated for person to work.
    for (const char* name : {"Current Depot", "was directed by", "husband", "spouse", "unknown"}) {
      canonical.push_back(catalog.canonicalise(name));
      definitions.push_back(catalog.definition(name));
      validations.push_back(catalog.validate(name, "person", "work"));
    }
    return std::make_tuple(canonical, definitions, validations);
  }));
  families.push_back(family("parse_triple_feeds", [] {
    // One tab-separated triple, a comment line and a line without tabs; only the parsed records
    // are compared.
    return parse_triple_feeds("Ada\tauthored_by\tNotes\n# comment\nbroken line\n", "tsv", "feed")
        .records;
  }));
  families.push_back(family("build_compact_audit_card", [&result] {
    const CompactAuditCard card = build_compact_audit_card(result);
    return std::make_pair(card.fingerprint, card.notes);
  }));
  return families;
}

TEST(PureFunctions, ConcurrentConstCallsGiveTheSingleThreadedResults) {
  // Entry 1 lists "Countess" as an alias while entry 2 is named "Countess", and entry 3's name
  // differs from entry 1's only by a dash and type, so several lookups above have more than one
  // candidate.
  EntityResolver resolver;
  ASSERT_TRUE(resolver.add({.id = 1,
                            .name = "Ada Lovelace",
                            .entity_type = "person",
                            .aliases = {"Countess", "A. Lovelace"},
                            .context = {"analytical engine"}}));
  ASSERT_TRUE(resolver.add({.id = 2, .name = "Countess", .entity_type = "person"}));
  ASSERT_TRUE(resolver.add({.id = 3, .name = "ada-lovelace", .entity_type = "work"}));
  // Built before any thread starts and shared read-only by every thread through the family lambda.
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const LyapunovCritic critic;
  ConjectaPipelineResult result;
  result.bundle = two_path_bundle(1.0);
  result.operative_node = 7;
  result.answer.selected_paths = {{.target_node = 7, .path_index = 1}};
  // Notes with a duplicate, given to the audit-card family.
  result.notes = {"b", "a", "b"};

  // Every family computes its single-threaded result here, before run_together starts the threads.
  const std::vector<Family> families = pure_families(resolver, catalog, critic, result);
  // Sized once and never resized, because std::atomic can be neither copied nor moved; each family
  // has its own counter.
  std::vector<std::atomic<int>> disagreements(families.size());
  run_together(kThreads, [&](int thread) {
    // Threads walk the families from different starting points, so that
    // different functions run at the same time as well as the same one.
    for (int round = 0; round < 20; ++round) {
      // With 9 families, thread 2 starts at family 2 and wraps to family 0 after family 8, so at
      // any moment the threads tend to be in different families.
      for (std::size_t i = 0; i < families.size(); ++i) {
        const std::size_t f = (i + static_cast<std::size_t>(thread)) % families.size();
        if (!families[f].agrees()) {
          // A disagreement is only counted; the ThreadSanitizer run can still fail on a race when
          // every result agrees.
          ++disagreements[f];
        }
      }
    }
  });
  for (std::size_t f = 0; f < families.size(); ++f) {
    EXPECT_EQ(disagreements[f], 0) << families[f].name;
  }
}

}  // namespace
}  // namespace tessarin
