// Entity resolution speed at 10^3 and 10^5 records: EntityResolver::resolve
// for a mention that names one record, a mention shared by a handful of
// records (name and alias matches with context), and a mention that matches
// nothing; beside it, the plain walk that normalises every record name and
// alias on every call, as a baseline for the key index; and the cost of add.
//
// Records are generated: "Entity <n> of <group>" with a type, two aliases of
// which the second, "Group <g>", is shared by eight records, and a line of
// context.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessarin/name_linker.h"

namespace {

using tessarin::EntityMention;
using tessarin::EntityRecord;
using tessarin::EntityResolver;

constexpr std::uint64_t kGroupSize = 8;

EntityRecord generated_record(std::uint64_t n) {
  EntityRecord record;
  record.id = n + 1;
  record.name = "Entity " + std::to_string(n) + " of " + std::to_string(n / kGroupSize);
  record.entity_type = n % 3 == 0 ? "person" : "work";
  record.aliases = {"E-" + std::to_string(n), "Group " + std::to_string(n / kGroupSize)};
  record.context = {"generated record number " + std::to_string(n % 97),
                    "keyword " + std::to_string(n % 13)};
  return record;
}

EntityResolver generated_resolver(std::uint64_t count) {
  EntityResolver resolver;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (!resolver.add(generated_record(n))) {
      std::abort();
    }
  }
  return resolver;
}

// Mentions spread over the whole record range so that lookups do not all
// land in one cache-warm corner.
std::vector<EntityMention> mentions(std::uint64_t count, bool shared, bool missing) {
  std::vector<EntityMention> out;
  for (std::uint64_t i = 0; i < 64; ++i) {
    const std::uint64_t n = (i * 7919) % count;
    EntityMention m;
    if (missing) {
      m.text = "Nobody " + std::to_string(n);
    } else if (shared) {
      m.text = "group " + std::to_string(n / kGroupSize);
    } else {
      m.text = "ENTITY-" + std::to_string(n) + " of " + std::to_string(n / kGroupSize);
    }
    m.entity_type = "person";
    m.context = {"a generated record", "keyword 5"};
    out.push_back(std::move(m));
  }
  return out;
}

void run_resolve(benchmark::State& state, bool shared, bool missing) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const EntityResolver resolver = generated_resolver(count);
  const std::vector<EntityMention> probes = mentions(count, shared, missing);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resolver.resolve(probes[i], 0.5, 0.02));
    i = (i + 1) % probes.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveOneMatch(benchmark::State& state) {
  run_resolve(state, false, false);
}
void BM_ResolveSharedAlias(benchmark::State& state) {
  run_resolve(state, true, false);
}
void BM_ResolveNoMatch(benchmark::State& state) {
  run_resolve(state, false, true);
}

// The walk without an index: every call normalises every record's name and
// aliases, and only then looks at the matches (scored by the resolver, since
// the walk's cost is all in the normalising).
void BM_PlainWalkOneMatch(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const EntityResolver resolver = generated_resolver(count);
  const std::vector<EntityMention> probes = mentions(count, false, false);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string key = tessarin::normalise_entity_name(probes[i].text);
    std::size_t matches = 0;
    for (const EntityRecord& record : resolver.records()) {
      bool match = tessarin::normalise_entity_name(record.name) == key;
      for (const std::string& alias : record.aliases) {
        match = tessarin::normalise_entity_name(alias) == key || match;
      }
      matches += match ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
    i = (i + 1) % probes.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Add(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::vector<EntityRecord> records;
  for (std::uint64_t n = 0; n < count; ++n) {
    records.push_back(generated_record(n));
  }
  for (auto _ : state) {
    EntityResolver resolver;
    for (const EntityRecord& record : records) {
      benchmark::DoNotOptimize(resolver.add(record));
    }
    benchmark::DoNotOptimize(resolver.records().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ResolveOneMatch)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ResolveSharedAlias)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ResolveNoMatch)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PlainWalkOneMatch)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Add)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
