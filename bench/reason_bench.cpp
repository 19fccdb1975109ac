// Governed reasoning over a feed-sized graph, and the nearest-node search
// behind its seeds.
//
// The graph: 10^5 entities and 4 x 10^5 relation edges, written the way real
// feeds arrive (records through `TripleFeedIngestor`), with causal chains,
// rival causes that contradict the stated one, facts restated by a second
// evidence family, hubs (popular places, prolific directors, widely used
// systems) and a few superseded systems and closed validity windows.
// Everything is drawn from a seeded std::mt19937_64 through our own mapping of
// its raw output, so the graph and the questions are the same on every
// machine and standard library.
//
//   BM_Reason            one governed `CompleteConjectaPipeline::reason` call
//                        per iteration, cycling through questions asked of
//                        stored names; median and p99 per call, in wall and
//                        in CPU time, as counters.
//   BM_ReasonCoreShare   the share of a call's CPU time spent in the library,
//                        measured by replaying the engines' part (see
//                        `replay_engines`).
//   BM_NearestNodes      the store's nearest-node search at 10^4, 10^5 and
//                        10^6 nodes; after the run the program prints how
//                        much slower the largest store answers than the
//                        smallest.
//
// The stores are built once per program run, outside every timed loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <time.h>

#include "tessarin/collaborators.h"
#include "tessarin/conjecta_pipeline.h"
#include "tessarin/host.h"
#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/route_checker.h"
#include "tessarin/steadiness_judge.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

using Clock = std::chrono::steady_clock;

// Wide enough that 10^5 names of two or three words seldom hash onto one
// vector: at 256 coordinates thousands of distinct names would collide, and
// the walker would rightly abstain on them as ambiguous instead of reasoning.
constexpr std::uint32_t kDimension = 1024;
constexpr std::size_t kEntities = 100'000;
constexpr std::size_t kEdges = 400'000;
constexpr std::uint64_t kAnswers = 8;  // the `k` of every call
constexpr const char* kInstant = "2024-06-01T00:00:00Z";

// --- Deterministic draws --------------------------------------------------------

// The engine's raw output is fixed by the standard; the distributions are
// not, so draws map it themselves. The modulo bias is below 2^-40 for the
// ranges used here.
std::size_t below(std::mt19937_64& random, std::size_t count) {
  return static_cast<std::size_t>(random() % count);
}

double unit(std::mt19937_64& random) {
  return static_cast<double>(random() >> 11) * 0x1.0p-53;  // [0, 1)
}

// Rank r in [0, count) with weight 1 / (r + 1): a few hubs, a long tail.
class Zipf {
 public:
  explicit Zipf(std::size_t count) : cumulative_(count) {
    double total = 0.0;
    for (std::size_t r = 0; r < count; ++r) {
      total += 1.0 / static_cast<double>(r + 1);
      cumulative_[r] = total;
    }
  }

  std::size_t draw(std::mt19937_64& random) const {
    const double point = unit(random) * cumulative_.back();
    const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), point);
    return std::min(static_cast<std::size_t>(found - cumulative_.begin()), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

// --- Names ------------------------------------------------------------------------

// 1024 made-up words of two syllables; none is a function word or a
// relation word, so a question's words are either a name's or the relation's.
std::vector<std::string> make_vocabulary() {
  static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ren", "tor", "vel", "san", "bri",
                                           "dun", "ez",  "fa",  "gul", "hin", "jo",  "kur", "lem",
                                           "nor", "pav", "qui", "ros", "sul", "tav", "ulm", "vor",
                                           "wen", "xa",  "yor", "zan", "bel", "cor", "dra", "fen"};
  std::vector<std::string> words;
  for (const char* first : kSyllables) {
    for (const char* second : kSyllables) {
      words.push_back(std::string(first) + second);
    }
  }
  return words;
}

// Names of two or three capitalised words. Two names with the same words in
// another order would share one embedding and make every question about
// either ambiguous, so each bag of words is used once; when a two-word bag is
// taken a third word is added, which keeps the maker going in stores larger
// than the two-word bags can name.
class NameMaker {
 public:
  explicit NameMaker(std::uint64_t seed) : random_(seed), words_(make_vocabulary()) {}

  std::string next() {
    for (;;) {
      std::vector<std::size_t> picked{below(random_, words_.size()), below(random_, words_.size())};
      if (unit(random_) < 0.3) {
        picked.push_back(below(random_, words_.size()));
      }
      if (!fresh(picked)) {
        if (picked.size() == 3) {
          continue;
        }
        picked.push_back(below(random_, words_.size()));
        if (!fresh(picked)) {
          continue;
        }
      }
      std::string name;
      for (std::size_t word : picked) {
        std::string text = words_[word];
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        name += name.empty() ? text : " " + text;
      }
      return name;
    }
  }

 private:
  // Registers the bag when it has distinct words and is new. A bag is kept as
  // its sorted word numbers plus one, eleven bits each.
  bool fresh(std::vector<std::size_t> picked) {
    std::sort(picked.begin(), picked.end());
    if (std::adjacent_find(picked.begin(), picked.end()) != picked.end()) {
      return false;
    }
    std::uint64_t bag = 0;
    for (std::size_t word : picked) {
      bag = (bag << 11) | (word + 1);
    }
    return used_.insert(bag).second;
  }

  std::mt19937_64 random_;
  std::vector<std::string> words_;
  std::unordered_set<std::uint64_t> used_;
};

// --- The feed ------------------------------------------------------------------------

enum class Kind { event, work, person, system, place };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::event:
      return "event";
    case Kind::work:
      return "work";
    case Kind::person:
      return "person";
    case Kind::system:
      return "system";
    case Kind::place:
      return "place";
  }
  return "event";
}

// Twelve feeds; pairs of feeds mirror one archive and share its evidence
// family, so a restatement counts as independent only across archives.
constexpr std::size_t kSources = 12;

std::string source_name(std::size_t source) {
  return "feed-" + std::to_string(source);
}

std::string family_name(std::size_t source) {
  return "archive-" + std::to_string(source / 2);
}

struct Question {
  std::string text;
  std::vector<float> vector;
};

class FeedWriter {
 public:
  FeedWriter() : random_(20240601), names_(17) {
    // Shares of the entities: events 40%, works 15%, persons 15%, systems
    // 20%, places 10%.
    const std::pair<Kind, std::size_t> shares[] = {{Kind::event, 40},
                                                   {Kind::work, 15},
                                                   {Kind::person, 15},
                                                   {Kind::system, 20},
                                                   {Kind::place, 10}};
    for (const auto& [kind, percent] : shares) {
      std::vector<std::size_t>& members = members_[static_cast<std::size_t>(kind)];
      for (std::size_t i = 0; i < kEntities * percent / 100; ++i) {
        members.push_back(entities_.size());
        entities_.push_back({names_.next(), kind});
      }
    }
  }

  // The records of the whole feed and the questions asked of it.
  void write(std::vector<TripleFeedRecord>* records, std::vector<Question>* questions) {
    records_ = records;
    std::vector<std::size_t> chain_ends;
    std::vector<std::size_t> contested_ends;
    std::vector<std::size_t> directed_works;
    std::vector<std::size_t> located;
    std::vector<std::size_t> dependent_systems;

    // Causal chains of three steps. Incidents mostly have causes of their
    // own, so most steps are fresh events; one step in ten is an event of
    // another chain, so that chains cross and a walk back from an effect can
    // meet several causes.
    const std::vector<std::size_t>& events = members_[static_cast<std::size_t>(Kind::event)];
    std::size_t fresh = 0;
    const auto chain_step = [&](const std::vector<std::size_t>& used) {
      if ((unit(random_) < 0.1 && !used.empty()) || fresh == events.size()) {
        return used[below(random_, used.size())];
      }
      return events[fresh++];
    };
    std::vector<std::array<std::size_t, 4>> chains;
    std::vector<std::size_t> used;
    for (std::size_t c = 0; c < 9'000; ++c) {
      std::array<std::size_t, 4> chain{};
      for (std::size_t& step : chain) {
        step = chain_step(used);
      }
      if (std::set<std::size_t>(chain.begin(), chain.end()).size() != chain.size()) {
        continue;
      }
      const std::size_t source = below(random_, kSources);
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        add(chain[i], "caused", chain[i + 1], source);
      }
      used.insert(used.end(), chain.begin(), chain.end());
      chains.push_back(chain);
      chain_ends.push_back(chain[3]);
    }
    // Rival causes: another feed names a different cause of the effect and
    // says that the stated direct cause did not happen.
    for (std::size_t r = 0; r < 3'000; ++r) {
      const std::array<std::size_t, 4>& chain = chains[below(random_, chains.size())];
      const std::size_t rival = chain_step(used);
      if (rival == chain[2] || rival == chain[3]) {
        continue;
      }
      const std::size_t source = below(random_, kSources);
      add(rival, "caused", chain[3], source);
      add(rival, "contradicts", chain[2], source);
      contested_ends.push_back(chain[3]);
    }
    // Every entity states at least one fact, so the ingestor creates all of
    // them; then random facts until the edge count is reached.
    for (std::size_t subject = 0; subject < entities_.size() && records_->size() < kEdges;
         ++subject) {
      fact(subject, &directed_works, &located, &dependent_systems);
    }
    while (records_->size() < kEdges) {
      fact(below(random_, entities_.size()), &directed_works, &located, &dependent_systems);
    }

    // The questions: causal chains asked from their end, contested effects,
    // directors, locations, dependencies, authors (asked as "wrote", which
    // no relation word matches) and names that were never stored.
    const auto ask = [&](const std::vector<std::size_t>& pool, std::size_t count,
                         const std::string& before, const std::string& after) {
      for (std::size_t i = 0; i < count && !pool.empty(); ++i) {
        const std::string text = before + entities_[pool[below(random_, pool.size())]].name + after;
        questions->push_back({text, question_vector(text, kDimension)});
      }
    };
    ask(chain_ends, 60, "What caused ", "?");
    ask(contested_ends, 40, "What caused ", "?");
    ask(directed_works, 40, "Who directed ", "?");
    ask(located, 40, "Where is ", " located?");
    ask(dependent_systems, 30, "What does ", " depend on?");
    ask(directed_works, 20, "Who wrote ", "?");
    for (std::size_t i = 0; i < 10; ++i) {
      const std::string text = "What caused " + names_.next() + "?";
      questions->push_back({text, question_vector(text, kDimension)});
    }
  }

 private:
  struct Entity {
    std::string name;
    Kind kind;
  };

  std::size_t pick(Kind kind) {
    const std::vector<std::size_t>& members = members_[static_cast<std::size_t>(kind)];
    return members[below(random_, members.size())];
  }

  // A hub-heavy choice: low ranks of the kind are drawn far more often.
  std::size_t popular(Kind kind, const Zipf& zipf) {
    return members_[static_cast<std::size_t>(kind)][zipf.draw(random_)];
  }

  // One record; a tenth of the facts is restated by a second feed, most of
  // them from another archive.
  void add(std::size_t subject, const char* relation, std::size_t object, std::size_t source,
           const char* valid_until = nullptr) {
    TripleFeedRecord record;
    record.subject = entities_[subject].name;
    record.relation = relation;
    record.object = entities_[object].name;
    record.subject_type = kind_name(entities_[subject].kind);
    record.object_type = kind_name(entities_[object].kind);
    record.source_id = source_name(source);
    record.confidence = 0.7 + 0.3 * unit(random_);
    record.metadata["evidence_family_id"] = family_name(source);
    if (unit(random_) < 0.3) {
      record.valid_from = "2019-01-01T00:00:00Z";
    }
    if (valid_until != nullptr) {
      record.valid_until = valid_until;
    }
    const bool restated = unit(random_) < 0.1 && records_->size() + 1 < kEdges;
    records_->push_back(record);
    if (restated) {
      const std::size_t other = (source + 1 + below(random_, kSources - 1)) % kSources;
      record.source_id = source_name(other);
      record.metadata["evidence_family_id"] = family_name(other);
      record.confidence = 0.7 + 0.3 * unit(random_);
      records_->push_back(std::move(record));
    }
  }

  // One fact stated by `subject`, of a relation that suits its kind.
  void fact(std::size_t subject, std::vector<std::size_t>* directed_works,
            std::vector<std::size_t>* located, std::vector<std::size_t>* dependent_systems) {
    const std::size_t source = below(random_, kSources);
    const double roll = unit(random_);
    const auto locate = [&](std::size_t who) {
      const std::size_t place = popular(Kind::place, places_);
      if (place == who) {
        return;
      }
      // Some entities moved: a former location whose window has closed.
      add(who, "located_in", place, source,
          unit(random_) < 0.02 ? "2022-12-31T00:00:00Z" : nullptr);
      located->push_back(who);
    };
    switch (entities_[subject].kind) {
      case Kind::event:
        if (roll < 0.5) {
          add(subject, "supports", pick(Kind::event), source);
        } else {
          locate(subject);
        }
        break;
      case Kind::work:
        if (roll < 0.45) {
          add(subject, "directed_by", popular(Kind::person, persons_), source);
          directed_works->push_back(subject);
        } else if (roll < 0.8) {
          add(subject, "authored_by", popular(Kind::person, persons_), source);
        } else {
          locate(subject);
        }
        break;
      case Kind::person:
        if (roll < 0.6) {
          locate(subject);
        } else {
          add(subject, "assigned_to", pick(Kind::system), source);
        }
        break;
      case Kind::system:
        if (roll < 0.6) {
          const std::size_t library = popular(Kind::system, systems_);
          if (library != subject) {
            add(subject, "depends_on", library, source);
            dependent_systems->push_back(subject);
          }
        } else if (roll < 0.95) {
          locate(subject);
        } else {
          const std::size_t older = pick(Kind::system);
          if (older != subject) {
            add(subject, "supersedes", older, source);
          }
        }
        break;
      case Kind::place:
        if (roll < 0.5) {
          add(subject, "contains", pick(Kind::system), source);
        } else {
          locate(subject);
        }
        break;
    }
  }

  std::mt19937_64 random_;
  NameMaker names_;
  std::vector<Entity> entities_;
  std::array<std::vector<std::size_t>, 5> members_;
  const Zipf places_{kEntities / 10};
  const Zipf persons_{kEntities * 15 / 100};
  const Zipf systems_{kEntities / 5};
  std::vector<TripleFeedRecord>* records_ = nullptr;
};

struct Graph {
  TessarinDB db{kDimension};
  std::vector<Question> questions;
  std::uint64_t snapshot = 0;
  std::size_t warnings = 0;
  double build_seconds = 0.0;
};

std::unique_ptr<Graph> build_graph() {
  const Clock::time_point start = Clock::now();
  auto graph = std::make_unique<Graph>();
  std::vector<TripleFeedRecord> records;
  FeedWriter().write(&records, &graph->questions);
  GenericIngestResult result;
  const Status status =
      TripleFeedIngestor().ingest(graph->db, records, PredicateCatalog::with_core_relations(),
                                  {.dimension = kDimension}, &result);
  if (!status.is_ok()) {
    std::fprintf(stderr, "reason_bench: ingest failed: %s\n", status.message.c_str());
    std::exit(1);
  }
  graph->snapshot = graph->db.snapshot();
  graph->warnings = result.warnings.size();
  graph->build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return graph;
}

// Built on first use and never destroyed: at exit the system takes the
// memory back far faster than the destructors of half a million records.
const Graph& graph() {
  static const Graph* const built = build_graph().release();
  return *built;
}

RuntimeOptions governed_options() {
  RuntimeOptions options = reference_runtime_options();
  if (!set_evidence_instant(kInstant, &options.dialectic).is_ok()) {
    std::fprintf(stderr, "reason_bench: bad evidence instant\n");
    std::exit(1);
  }
  return options;
}

// The value below which `share` of the sorted samples lie (nearest rank).
double quantile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) {
    return 0.0;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Two clocks: the wall clock says what a caller waits, the thread's CPU clock
// what the call costs. The machines this runs on are often shared, and there
// the wall clock also counts the time the thread waited for a core; shares
// and growth ratios are therefore taken from CPU time.
struct Instant {
  Clock::time_point wall;
  double cpu = 0.0;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

Instant now() {
  return {Clock::now(), thread_cpu_seconds()};
}

struct Elapsed {
  double wall = 0.0;
  double cpu = 0.0;
};

Elapsed since(const Instant& start) {
  const Instant end = now();
  return {std::chrono::duration<double>(end.wall - start.wall).count(), end.cpu - start.cpu};
}

// --- Governed reasoning -------------------------------------------------------------

void BM_Reason(benchmark::State& state) {
  const Graph& g = graph();
  const RuntimeOptions options = governed_options();
  std::vector<double> wall;
  std::vector<double> cpu;
  std::map<std::string, std::size_t> statuses;
  std::size_t next = 0;
  for (auto _ : state) {
    const Question& question = g.questions[next++ % g.questions.size()];
    ModelWorld world;
    const CompleteConjectaPipeline pipeline(g.db, &world);
    const Instant start = now();
    ConjectaPipelineResult result = pipeline.reason(question.vector, kAnswers, options, g.snapshot);
    const Elapsed elapsed = since(start);
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(elapsed.wall);
    wall.push_back(elapsed.wall);
    cpu.push_back(elapsed.cpu);
    ++statuses[governed_status_name(result.status)];
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_ms"] = 1e3 * quantile(wall, 0.5);
  state.counters["p99_ms"] = 1e3 * quantile(wall, 0.99);
  state.counters["median_cpu_ms"] = 1e3 * quantile(cpu, 0.5);
  state.counters["p99_cpu_ms"] = 1e3 * quantile(cpu, 0.99);
  state.counters["nodes"] = static_cast<double>(g.db.node_count(g.snapshot));
  state.counters["edges"] = static_cast<double>(g.db.edge_count(g.snapshot));
  state.counters["ingest_warnings"] = static_cast<double>(g.warnings);
  state.counters["build_s"] = g.build_seconds;
  std::string label;
  for (const auto& [status, count] : statuses) {
    label += (label.empty() ? "" : " ") + status + "=" + std::to_string(count);
  }
  state.SetLabel(label);
}
// One pass over the 240 questions. Calls take tens of milliseconds and the
// slowest seconds, so more passes would not fit the program's time budget;
// the p99 is then the third slowest call.
BENCHMARK(BM_Reason)->UseManualTime()->Iterations(240)->Unit(benchmark::kMillisecond);

// CPU time spent in the engines (and in the route check) during one governed
// call.
struct EngineTime {
  double engines = 0.0;      // walker, fiber builder and controller
  double route_check = 0.0;  // `apply_route_checker` with the host's checker
  bool matched = true;       // the replay built the pipeline's very bundles
};

// Adds up the thread's CPU time between start() and stop() over many
// intervals.
class Stopwatch {
 public:
  void start() { started_ = thread_cpu_seconds(); }
  void stop() { total_ += thread_cpu_seconds() - started_; }
  double total() const { return total_; }

 private:
  double started_ = 0.0;
  double total_ = 0.0;
};

// How much of a governed call the engines take. Right after a timed
// `reason`, the same engine calls are made again for the same question,
// options and snapshot, in the pipeline's order, and only they are timed:
//
//   initial pass    DialecticEngine::expand, apply_route_checker,
//                   FiberBundleBuilder::build, EpistemicController::assess,
//                   converge and oppose;
//   every round     EpistemicController::inspect_targets on the current
//                   bundle; when the round expanded, the initial pass's
//                   calls again with the round's options, and
//                   inspect_targets on the new bundle.
//
// What the pipeline decided between those calls is read from its receipt:
// the round traces say which rounds expanded and with which bounds, and the
// focus nodes of a reopened round are the replayed opposition's challenged
// nodes, as in the pipeline. The critic's assessment, which the controller
// reads, is recomputed untimed. The replay checks that every bundle it builds
// has the hash the receipt recorded, so the timed calls did exactly the
// pipeline's work; a mismatch stops the benchmark. The rest of the call is
// the library's own: the critic, the planners, status projection, events,
// copies and destruction of the engines' results, the library's own store
// reads and the model world's log. The route check is the library's loop
// around the host's checker and is reported apart.
EngineTime replay_engines(const Graph& g, const Question& question, const RuntimeOptions& options,
                          const ConjectaPipelineResult& seen) {
  const DialecticEngine engine(g.db);
  const FiberBundleBuilder builder;
  const EpistemicController controller;
  const LyapunovCritic critic;
  const StabilityThresholds& thresholds = options.stability_thresholds;
  Stopwatch engines;
  Stopwatch route;
  FiberBundle bundle;
  OppositionReport opposition;

  const auto pass = [&](const DialecticOptions& round) {
    engines.start();
    BundleSet set = engine.expand(question.vector, kAnswers, round, g.snapshot);
    engines.stop();
    if (options.route_checker != nullptr) {
      route.start();
      apply_route_checker(&set, *options.route_checker, question.vector, kAnswers, round.mode);
      route.stop();
    }
    engines.start();
    bundle = builder.build(set);
    engines.stop();
    const StabilityAssessment assessment =
        critic.assess(bundle, round.mode, options.stability_weights, thresholds,
                      options.lyapunov_weights, options.lyapunov_targets);
    engines.start();
    const EpistemicAdmissibility admissibility =
        controller.assess(bundle, assessment, round.mode, thresholds);
    const ConvergedAnswer answer =
        controller.converge(bundle, admissibility, assessment, round, thresholds);
    if (options.enable_dwm) {
      opposition = controller.oppose(bundle, answer, admissibility, assessment, round);
    }
    engines.stop();
  };

  EngineTime time;
  DialecticOptions round = options.dialectic;
  pass(round);
  time.matched = bundle.bundle_hash == seen.receipt.initial_bundle_hash;
  for (const RecoveryRoundTrace& trace : seen.receipt.rounds) {
    engines.start();
    benchmark::DoNotOptimize(controller.inspect_targets(bundle));
    engines.stop();
    if (trace.stop_reason == "no_search_requested" ||
        trace.stop_reason == "options_unchanged_before_expansion") {
      break;
    }
    round.max_depth = trace.depth_after;
    round.max_targets = trace.targets_after;
    round.max_paths = trace.paths_after;
    round.max_paths_per_target = trace.paths_per_target_after;
    round.max_expansions = trace.expansions_after;
    round.min_relevance = trace.relevance_after;
    if (trace.dwm_reopen && opposition.reopen_requested && !opposition.challenged_nodes.empty()) {
      round.focus_nodes = opposition.challenged_nodes;
    }
    time.matched = time.matched && round.focus_nodes.size() == trace.focus_after;
    pass(round);
    time.matched = time.matched && bundle.bundle_hash == trace.hash_after;
    engines.start();
    benchmark::DoNotOptimize(controller.inspect_targets(bundle));
    engines.stop();
  }
  time.matched = time.matched && bundle.bundle_hash == seen.receipt.final_bundle_hash;
  time.engines = engines.total();
  time.route_check = route.total();
  return time;
}

void BM_ReasonCoreShare(benchmark::State& state) {
  const Graph& g = graph();
  const RuntimeOptions options = governed_options();
  double total = 0.0;
  double engines = 0.0;
  double route_check = 0.0;
  std::size_t next = 0;
  for (auto _ : state) {
    // Every fifth question, so that each kind of question is in the sample.
    const Question& question = g.questions[(5 * next++) % g.questions.size()];
    ModelWorld world;
    const CompleteConjectaPipeline pipeline(g.db, &world);
    const Instant start = now();
    ConjectaPipelineResult result = pipeline.reason(question.vector, kAnswers, options, g.snapshot);
    const Elapsed elapsed = since(start);
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(elapsed.wall);
    const EngineTime time = replay_engines(g, question, options, result);
    if (!time.matched) {
      state.SkipWithError(("the engine replay diverged from the pipeline on '" + question.text +
                           "'; the share would be meaningless")
                              .c_str());
      break;
    }
    total += elapsed.cpu;
    engines += time.engines;
    route_check += time.route_check;
  }
  if (total > 0.0) {
    state.counters["core_share"] = (total - engines - route_check) / total;
    state.counters["engine_share"] = engines / total;
    state.counters["route_check_share"] = route_check / total;
  }
}
// A fifth of the questions: each call runs the engines twice.
BENCHMARK(BM_ReasonCoreShare)->UseManualTime()->Iterations(48)->Unit(benchmark::kMillisecond);

// --- Nearest-node search -------------------------------------------------------------

// A store of entity nodes alone, written as the ingestor writes them (a
// fresh node record per name), and questions about names it holds.
struct SearchStore {
  std::size_t nodes = 0;
  std::unique_ptr<TessarinDB> db;
  std::vector<std::vector<float>> queries;
  double postings_per_query = 0.0;  // index entries a search reads, on average
};

std::unique_ptr<SearchStore> build_search_store(std::size_t nodes) {
  auto store = std::make_unique<SearchStore>();
  store->nodes = nodes;
  store->db = std::make_unique<TessarinDB>(kDimension);
  NameMaker names(29);
  std::vector<std::string> stored;
  std::vector<std::uint64_t> per_coordinate(kDimension, 0);
  for (std::size_t i = 0; i < nodes; ++i) {
    NodeInput node;
    node.text = names.next();
    node.embedding = deterministic_text_vector(node.text, kDimension);
    node.signature = deterministic_text_signature(node.text);
    node.metadata["entity_key"] = normalise_entity_name(node.text);
    for (std::size_t c = 0; c < kDimension; ++c) {
      per_coordinate[c] += node.embedding[c] != 0.0F ? 1 : 0;
    }
    NodeId id = 0;
    if (!store->db->put_node(node, &id).is_ok()) {
      std::fprintf(stderr, "reason_bench: put_node failed\n");
      std::exit(1);
    }
    stored.push_back(std::move(node.text));
  }
  std::mt19937_64 random(31);
  double postings = 0.0;
  for (std::size_t q = 0; q < 256; ++q) {
    std::vector<float> query =
        question_vector("Who is " + stored[below(random, stored.size())] + "?", kDimension);
    for (std::size_t c = 0; c < kDimension; ++c) {
      postings += query[c] != 0.0F ? static_cast<double>(per_coordinate[c]) : 0.0;
    }
    store->queries.push_back(std::move(query));
  }
  store->postings_per_query = postings / static_cast<double>(store->queries.size());
  return store;
}

// Only one search store lives at a time, since the largest holds 4 GB of
// embeddings. The last one is never destroyed, for the reason given at
// `graph`.
const SearchStore& search_store(std::size_t nodes) {
  static SearchStore* current = nullptr;
  if (current == nullptr || current->nodes != nodes) {
    delete current;
    current = nullptr;
    current = build_search_store(nodes).release();
  }
  return *current;
}

// CPU and wall seconds per search by store size, from the last run of each
// size.
std::map<std::size_t, Elapsed>& search_seconds() {
  static std::map<std::size_t, Elapsed> seconds;
  return seconds;
}

// The walker asks for four times the call's k.
constexpr std::uint64_t kSearchLimit = 4 * kAnswers;

void BM_NearestNodes(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const SearchStore& store = search_store(nodes);
  const std::uint64_t snapshot = store.db->snapshot();
  // The first searches on a freshly built store are far slower than later
  // ones (about a second at 10^6 nodes); what is measured is a store in use.
  for (std::size_t q = 0; q < 16; ++q) {
    benchmark::DoNotOptimize(store.db->nearest_nodes(store.queries[q], kSearchLimit, snapshot));
  }
  std::size_t next = 0;
  const Instant start = now();
  for (auto _ : state) {
    std::vector<NodeId> found = store.db->nearest_nodes(
        store.queries[next++ % store.queries.size()], kSearchLimit, snapshot);
    benchmark::DoNotOptimize(found);
  }
  const Elapsed elapsed = since(start);
  if (state.iterations() > 0) {
    const auto count = static_cast<double>(state.iterations());
    search_seconds()[nodes] = {elapsed.wall / count, elapsed.cpu / count};
    state.counters["cpu_us"] = 1e6 * elapsed.cpu / count;
  }
  state.counters["postings_read"] = store.postings_per_query;
  state.counters["share_of_nodes_read"] = store.postings_per_query / static_cast<double>(nodes);
}
BENCHMARK(BM_NearestNodes)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

void print_search_growth() {
  const std::map<std::size_t, Elapsed>& seconds = search_seconds();
  const auto small = seconds.find(10'000);
  const auto large = seconds.find(1'000'000);
  if (small == seconds.end() || large == seconds.end() || small->second.cpu <= 0.0 ||
      small->second.wall <= 0.0) {
    return;
  }
  std::printf(
      "nearest_nodes growth for 100 times the nodes: t(10^6)/t(10^4) = %.1f (CPU time), "
      "%.1f (wall time)\n",
      large->second.cpu / small->second.cpu, large->second.wall / small->second.wall);
}

}  // namespace
}  // namespace tessarin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  tessarin::print_search_growth();
  benchmark::Shutdown();
  return 0;
}
