// Failure safety of the two mutating objects of the library under memory
// exhaustion. Nothing on an ordinary system makes one chosen allocation fail,
// so this binary, and only this one, replaces the global allocation functions
// with counting ones that can be told to fail from the n-th allocation on.
// Each test sweeps n over every allocation an operation makes and checks that
// a call that threw changed nothing, and that the object still works.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessarin/name_linker.h"
#include "tessarin/predicate_catalog.h"

namespace {

// How many allocations may still succeed before they start to fail; negative
// when none is to fail. With `fail_once` only that one allocation fails;
// otherwise it and every later one do, as when memory is truly exhausted (so
// a clean-up path that allocated would throw too).
long long allowed_allocations = -1;
bool fail_once = false;

bool allocation_fails() {
  if (allowed_allocations < 0) {
    return false;
  }
  if (allowed_allocations > 0) {
    --allowed_allocations;
    return false;
  }
  if (fail_once) {
    allowed_allocations = -1;
  }
  return true;
}

void* allocate(std::size_t size) {
  if (allocation_fails()) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace tessarin {
namespace {

// Arms the failure for its lifetime: allocation number `n` (counted from 0)
// and, unless `once`, every later one fails.
class FailingAllocations {
 public:
  FailingAllocations(long long n, bool once) {
    fail_once = once;
    allowed_allocations = n;
  }
  ~FailingAllocations() { allowed_allocations = -1; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Calls `operation` with a fresh copy of `base` and of `argument` (both made
// before the failure is armed) with allocation n failing, for n = 0, 1, ...
// until a call goes through. `check` sees the object after every call that
// threw; `done` sees it after the call that went through. Returns the number
// of calls that threw.
template <typename Object, typename Argument, typename Operation, typename Check, typename Done>
long long sweep_allocation_failures(const Object& base, const Argument& argument, bool once,
                                    Operation operation, Check check, Done done) {
  for (long long n = 0; n < 100000; ++n) {
    Object object = base;
    Argument copy = argument;
    bool threw = false;
    bool result = false;
    {
      const FailingAllocations failing(n, once);
      try {
        result = operation(object, std::move(copy));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) {
      done(object, result);
      return n;
    }
    check(object, n);
  }
  ADD_FAILURE() << "the operation never went through";
  return 0;
}

// --- EntityResolver::add ------------------------------------------------------------

// Everything a caller can see of a resolver, through its public face.
struct ResolverView {
  std::vector<EntityRecord> records;
  std::vector<std::optional<EntityRecord>> lookups;
  std::vector<EntityDecision> decisions;

  friend bool operator==(const ResolverView&, const ResolverView&) = default;
};

const std::uint64_t kIds[] = {1, 2, 3, 10};
const char* const kMentions[] = {"Ada Lovelace", "Countess of Lovelace", "Enchantress of Numbers",
                                 "Charles Babbage", "nobody"};

// Reads every record, every id (the new one included) and every key through
// get and resolve: an index that named a position past the records would
// read out of bounds here, which the sanitizer build reports.
ResolverView view(const EntityResolver& resolver) {
  ResolverView v;
  v.records = resolver.records();
  for (const std::uint64_t id : kIds) {
    v.lookups.push_back(resolver.get(id));
  }
  for (const char* text : kMentions) {
    v.decisions.push_back(resolver.resolve({.text = text, .context = {"engine"}}, 0.5, 0.01));
  }
  return v;
}

EntityResolver base_resolver() {
  EntityResolver resolver;
  // Record 1 shares the new record's name key, so an existing position list
  // must grow; record 2 shares an alias key.
  EXPECT_TRUE(resolver.add({.id = 1, .name = "Ada Lovelace", .context = {"poet"}}));
  EXPECT_TRUE(resolver.add(
      {.id = 2, .name = "Augusta Ada King", .aliases = {"Countess of Lovelace"}, .context = {}}));
  EXPECT_TRUE(resolver.add({.id = 3, .name = "Charles Babbage", .context = {"engine"}}));
  return resolver;
}

// Its name key is held already, two of its keys are new, and one alias
// normalises like its name.
EntityRecord new_record() {
  return {.id = 10,
          .name = "Ada Lovelace",
          .entity_type = "person",
          .aliases = {"Countess of Lovelace", "ada-lovelace", "Enchantress of Numbers",
                      "A. A. Lovelace"},
          .context = {"analytical engine", "notes"}};
}

TEST(EntityResolverAdd, AnAllocationFailureAtAnyStepChangesNothing) {
  const EntityResolver base = base_resolver();
  const ResolverView before = view(base);
  EntityResolver expected = base;
  ASSERT_TRUE(expected.add(new_record()));
  const ResolverView after = view(expected);
  ASSERT_NE(after, before);

  for (const bool once : {true, false}) {
    const long long failures = sweep_allocation_failures(
        base, new_record(), once,
        [](EntityResolver& resolver, EntityRecord record) {
          return resolver.add(std::move(record));
        },
        [&](const EntityResolver& resolver, long long n) {
          EXPECT_EQ(view(resolver), before) << "allocation " << n << (once ? " alone" : " on");
          // Nothing is left half-indexed: the same record goes in afterwards.
          EntityResolver retried = resolver;
          EXPECT_TRUE(retried.add(new_record())) << "allocation " << n;
          EXPECT_EQ(view(retried), after) << "allocation " << n;
        },
        [&](const EntityResolver& resolver, bool added) {
          EXPECT_TRUE(added);
          EXPECT_EQ(view(resolver), after);
        });
    // At least the id entry and the two new keys allocate.
    EXPECT_GE(failures, 3) << (once ? "alone" : "on");
  }
}

// --- PredicateCatalog::register_relation ---------------------------------------------------

struct CatalogView {
  std::map<std::string, RelationDefinition> definitions;
  std::map<std::string, std::string> alias_index;
  std::set<std::string> inverse_keys;  // the keys that read the other way round

  friend bool operator==(const CatalogView&, const CatalogView&) = default;
};

CatalogView view(const PredicateCatalog& catalog) {
  CatalogView out{catalog.definitions(), catalog.alias_index(), {}};
  for (const auto& [key, name] : out.alias_index) {
    if (catalog.canonical_relation(key)->inverse) {
      out.inverse_keys.insert(key);
    }
  }
  return out;
}

// Four aliases, two of which normalise alike, two inverse aliases that
// normalise alike, and every field set; the longest key outgrows any
// short-string buffer.
RelationDefinition new_definition() {
  return {.name = "Orbits Around",
          .aliases = {"circles", "revolves-around", "Revolves Around",
                      "travels around its primary body"},
          .domain_types = {"body"},
          .range_types = {"body", "star"},
          .inverse = "orbited_by",
          .temporal = true,
          .inverse_aliases = {"orbited by", "Orbited-By"},
          .many_valued = true,
          .question_phrases = {"orbit", "circle"}};
}

TEST(PredicateCatalogRegisterRelation, AnAllocationFailureAtAnyStepChangesNothing) {
  const PredicateCatalog base = PredicateCatalog::with_core_relations();
  const CatalogView before = view(base);
  PredicateCatalog expected = base;
  ASSERT_TRUE(expected.register_relation(new_definition()));
  const CatalogView after = view(expected);
  ASSERT_EQ(after.alias_index.size(), before.alias_index.size() + 5);
  ASSERT_EQ(after.inverse_keys.size(), before.inverse_keys.size() + 1);

  for (const bool once : {true, false}) {
    const long long failures = sweep_allocation_failures(
        base, new_definition(), once,
        [](PredicateCatalog& catalog, RelationDefinition definition) {
          return catalog.register_relation(std::move(definition));
        },
        [&](const PredicateCatalog& catalog, long long n) {
          EXPECT_EQ(view(catalog), before) << "allocation " << n << (once ? " alone" : " on");
          EXPECT_FALSE(catalog.canonicalise("circles").has_value()) << "allocation " << n;
          PredicateCatalog retried = catalog;
          EXPECT_TRUE(retried.register_relation(new_definition())) << "allocation " << n;
          EXPECT_EQ(view(retried), after) << "allocation " << n;
        },
        [&](const PredicateCatalog& catalog, bool registered) {
          EXPECT_TRUE(registered);
          EXPECT_EQ(view(catalog), after);
        });
    // At least the definition, its five keys and the inverse one allocate.
    EXPECT_GE(failures, 7) << (once ? "alone" : "on");
  }
}

}  // namespace
}  // namespace tessarin
