// The store file against the real system: real files in a fresh temporary
// folder, damaged copies of a real store, writers in forked processes killed
// with SIGKILL, readers in forked processes that refresh while a writer
// appends, and a file-size limit that makes a flush fail half-way.

#include "tessarin/store_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../host/crc32c.h"
#include "../host/store_image.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "tessarin/collaborators.h"
#include "tessarin/os_files.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/triple_feed.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDimension = 4;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

using test_support::TempDir;

struct Opened {
  Status status;
  std::unique_ptr<StoreFile> store;
  StoreFileReport report;
};

Opened open_store(const std::string& path, StoreFileOptions options) {
  Opened opened;
  opened.status = StoreFile::open(path, options, &opened.store, &opened.report);
  return opened;
}

StoreFileOptions writer(bool create = false) {
  return {.create = create, .dimension = create ? kDimension : 0, .writer = true};
}

NodeId put(StoreFile* store, const NodeInput& node) {
  NodeId id = 0;
  const Status status = store->db().put_node(node, &id);
  EXPECT_TRUE(status.is_ok()) << status.message;
  return id;
}

EdgeId put(StoreFile* store, const EdgeInput& edge) {
  EdgeId id = 0;
  const Status status = store->db().put_edge(edge, &id);
  EXPECT_TRUE(status.is_ok()) << status.message;
  return id;
}

NodeInput named(const std::string& text) {
  return {.text = text,
          .embedding = deterministic_text_vector(text, kDimension),
          .metadata = {{"entity_key", text}}};
}

// --- Rendering every read of a store, bit for bit ----------------------------------

using test_support::escaped;
using test_support::render;

// --- Hand-built files -------------------------------------------------------------

// A batch frame around `payload`, as a writer frames it.
std::string frame(const std::string& payload, std::uint64_t count, std::uint64_t first) {
  std::string out;
  const auto fixed = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  fixed(payload.size(), 8);
  fixed(count, 8);
  fixed(first, 8);
  fixed(crc32c::value(payload), 4);
  fixed(crc32c::value(out), 4);
  return out + payload;
}

std::string header(std::uint32_t version, std::uint32_t dimension) {
  std::string out("tessarin-store\0\0", 16);
  for (const std::uint32_t value : {version, dimension, 0U}) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }
  const std::uint32_t crc = crc32c::value(out);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  }
  return out;
}

// --- The format ------------------------------------------------------------------

TEST(Crc32c, GivesTheCheckValueWholeOrInPieces) {
  EXPECT_EQ(crc32c::value("123456789"), 0xE3069283U);
  EXPECT_EQ(crc32c::value(""), 0U);
  const std::string text = "a longer text, so that the eight-byte loop runs more than once";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(
        crc32c::extend(crc32c::value(text.substr(0, cut)), text.data() + cut, text.size() - cut),
        crc32c::value(text))
        << cut;
  }
  // The processor's instruction, where it is used, against the tables, at
  // every length and alignment around its eight-byte steps.
  std::string bytes(80, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>(state >> 24);
  }
  for (std::size_t at = 0; at < 9; ++at) {
    for (std::size_t length = 0; at + length <= bytes.size(); ++length) {
      EXPECT_EQ(crc32c::extend(0x5A5A5A5AU, bytes.data() + at, length),
                crc32c::extend_tables(0x5A5A5A5AU, bytes.data() + at, length))
          << at << " " << length;
    }
  }
}

TEST(StoreFile, ANewStoreIsItsHeaderAndTheLockGoesWithTheWriter) {
  TempDir dir;
  const std::string path = dir.file("new.tsdb");
  {
    Opened created = open_store(path, writer(true));
    ASSERT_TRUE(created.status.is_ok()) << created.status.message;
    EXPECT_TRUE(created.report.created);
    EXPECT_EQ(created.report.notes,
              std::vector<std::string>{"created the store " + path + " with dimension 4"});
    EXPECT_EQ(created.store->dimension(), kDimension);
    EXPECT_EQ(open_store(path, writer()).status.code, StatusCode::already_exists);
  }
  EXPECT_TRUE(open_store(path, writer()).status.is_ok()) << "the lock went with the writer";
  // Format name, version 2, dimension 4, no flags, CRC-32C of the 28 bytes.
  EXPECT_EQ(read_file(path), header(2, 4));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
      1)
      << "temporary files are gone, and the lock is no file of its own";

  Opened again = open_store(path, {.create = true, .dimension = kDimension});
  ASSERT_TRUE(again.status.is_ok()) << again.status.message;
  EXPECT_FALSE(again.report.created);
  EXPECT_TRUE(again.report.notes.empty());
  EXPECT_EQ(again.store->db().snapshot(), 0U);
}

// Nodes and edges with every field away from its default, values that only
// survive a bit-exact encoding, and ingested feeds; several batches; then
// every read at every snapshot of the reopened store must match.
TEST(StoreFile, RoundTripAnswersEveryReadAtEverySnapshot) {
  TempDir dir;
  const std::string path = dir.file("round.tsdb");
  Opened built = open_store(path, writer(true));
  ASSERT_TRUE(built.status.is_ok()) << built.status.message;
  StoreFile* store = built.store.get();

  const float quiet_nan = std::bit_cast<float>(0x7FC01234U);
  const float denormal = std::numeric_limits<float>::denorm_min();
  const NodeId plain = put(store, {.embedding = {0.0F, 0.0F, 0.0F, 0.0F}});
  const NodeId odd = put(store, {.text = std::string("nul\0and\xFF", 8),
                                 .embedding = {-0.0F, quiet_nan, -INFINITY, denormal},
                                 .signature = ~0ULL,
                                 .group = ~0U,
                                 .primary = true,
                                 .secondary = true,
                                 .tertiary = true,
                                 .metadata = {{"", ""},
                                              {"entity_key", "odd"},
                                              {std::string("k\0y", 3), std::string(300, 'v')}},
                                 .lattice_position = HexCoord{.q = std::numeric_limits<int>::min(),
                                                              .r = std::numeric_limits<int>::max(),
                                                              .layer = -1},
                                 .extra_flag = true});
  const NodeId dense = put(store, {.text = "dense",
                                   .embedding = {1.5F, -2.0F, 3.25F, 1e-30F},
                                   .signature = 129,
                                   .secondary = true,
                                   .metadata = {{"entity_key", "odd"}},
                                   .lattice_position = HexCoord{.q = 3, .r = -3, .layer = 0}});
  put(store, {.source = odd, .target = odd});
  put(store, {.source = plain,
              .target = dense,
              .kind = static_cast<EdgeKind>(200),
              .relation_class = static_cast<RelationClass>(0),
              .confidence = std::bit_cast<double>(0x7FF8000000000ABCULL),
              .metadata = {{"relation_id", "odd"}, {"source_id", "entity_key"}},
              .link_kind = 255,
              .link_class = 7,
              .layout_link = true,
              .weight = -INFINITY});
  put(store, {.source = dense,
              .target = plain,
              .relation_class = static_cast<RelationClass>(3),
              .confidence = -0.0,
              .weight = std::numeric_limits<double>::denorm_min()});
  ASSERT_TRUE(store->flush().is_ok());

  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension, .primary_entities = {"Ada Lovelace"}};
  const char* const feeds[] = {
      "Ada Lovelace\tcaused\tAnalytical Engine notes\tperson\twork\n"
      "Charles Babbage\tsupports\tAnalytical Engine\n",
      "Ada Lovelace\tcontradicts\tCharles Babbage\n"
      "Analytical Engine\tsupersedes\tDifference Engine\n"
      "Difference Engine\tlocated in\tLondon\n",
  };
  for (const char* feed : feeds) {
    const TripleFeedParseResult parsed = parse_triple_feeds(feed, "tsv", "feed");
    GenericIngestResult result;
    ASSERT_TRUE(TripleFeedIngestor()
                    .ingest(store->db(), parsed.records, catalog, options, &result)
                    .is_ok());
    ASSERT_TRUE(store->flush().is_ok());
  }
  EXPECT_EQ(store->flushed_snapshot(), store->db().snapshot());

  Opened reopened = open_store(path, {});
  ASSERT_TRUE(reopened.status.is_ok()) << reopened.status.message;
  EXPECT_EQ(reopened.report.batches, 3U);
  EXPECT_EQ(reopened.report.puts, store->db().snapshot());
  EXPECT_EQ(reopened.report.dropped_bytes, 0U);
  EXPECT_TRUE(reopened.report.notes.empty());
  for (std::uint64_t snapshot = 0; snapshot <= store->db().snapshot() + 1; ++snapshot) {
    ASSERT_EQ(render(reopened.store->db(), snapshot), render(store->db(), snapshot)) << snapshot;
  }
}

// Retractions and catalogs are puts of the log like nodes and edges: a store
// reopened from its file reads, at every snapshot, exactly as the store that
// wrote it, retracted edges and catalogs included, and an edge written
// twice before duplicates were refused is replayed twice.
TEST(StoreFile, RetractionsAndCatalogsReplayAtTheirSnapshots) {
  TempDir dir;
  const std::string path = dir.file("curated.tsdb");
  Opened built = open_store(path, writer(true));
  ASSERT_TRUE(built.status.is_ok()) << built.status.message;
  StoreFile* store = built.store.get();
  TessarinDB& db = store->db();
  const NodeId a = put(store, named("a"));
  const NodeId b = put(store, named("b"));
  const EdgeInput said{.source = a, .target = b, .metadata = {{"relation_id", "knows"}}};
  const EdgeId first = put(store, said);
  const EdgeId twice = put(store, said);
  ASSERT_TRUE(db.put_catalog("{\"relations\": []}").is_ok());
  ASSERT_TRUE(store->flush().is_ok());
  // A retraction in the same batch as the edge it retracts: the edge is
  // written as it was put, the retraction after it.
  const EdgeId later = put(store, {.source = b, .target = a});
  ASSERT_TRUE(db.retract_edges({first, later}, {{"command", "retract"}}).is_ok());
  put(store, named("c"));
  ASSERT_TRUE(db.put_catalog(std::string("second\0catalog", 14)).is_ok());
  ASSERT_TRUE(store->flush().is_ok());
  db.refuse_duplicate_edges(true);
  EdgeId refused = 0;
  EXPECT_EQ(db.put_edge(said, &refused).code, StatusCode::already_exists);
  EXPECT_EQ(refused, twice);
  ASSERT_TRUE(db.retract_edges({twice}, {}).is_ok());
  ASSERT_TRUE(store->flush().is_ok());

  Opened reopened = open_store(path, {});
  ASSERT_TRUE(reopened.status.is_ok()) << reopened.status.message;
  const TessarinDB& replayed = reopened.store->db();
  EXPECT_EQ(reopened.report.puts, db.snapshot());
  for (std::uint64_t snapshot = 0; snapshot <= db.snapshot() + 1; ++snapshot) {
    ASSERT_EQ(render(replayed, snapshot), render(db, snapshot)) << snapshot;
    EXPECT_EQ(replayed.catalog_text(snapshot), db.catalog_text(snapshot)) << snapshot;
  }
  const std::vector<CurationRecord> records = replayed.curation_records(0, kCurrentSnapshot);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[1].edges, (std::vector<EdgeId>{first, later}));
  EXPECT_EQ(records[1].metadata, (Metadata{{"command", "retract"}}));
  EXPECT_EQ(records[3].edges, std::vector<EdgeId>{twice});
  EXPECT_EQ(read_file(path).substr(0, 32), header(2, kDimension));
}

// A file written in version 1 reads as it did, stays version 1 while only
// nodes and edges are appended, and gets the version-2 header before the
// first retraction or catalog is appended to it.
TEST(StoreFile, AVersionOneFileReadsAsItDidAndIsUpgradedOnlyWhenItMustBe) {
  TempDir dir;
  const std::string path = dir.file("old.tsdb");
  // Two nodes and the same edge twice, as a version-1 writer wrote them.
  // A node: type 1, no flags, its text, signature and group 0, four zero
  // floats, and "entity_key" = its name, both strings new to the batch.
  const auto node = [](const std::string& name) {
    const auto size = static_cast<char>(name.size());
    std::string out{'\x01', '\0', size};
    out += name + std::string(18, '\0');
    out += std::string{'\x01', '\0', '\x0a'} + "entity_key" + std::string{'\0', size} + name;
    return out;
  };
  const std::string node_a = node("a");
  const std::string node_b = node("b");
  const std::string edge("\x02\x00\x01\x02\x00\x04\x00", 7);
  const std::string old = header(1, kDimension) + frame(node_a + node_b + edge + edge, 4, 1);
  write_file(path, old);
  {
    Opened read = open_store(path, {});
    ASSERT_TRUE(read.status.is_ok()) << read.status.message;
    EXPECT_EQ(read.store->db().edge_count(kCurrentSnapshot), 2U);
    EXPECT_EQ(read.store->db().outgoing_edges(1, kCurrentSnapshot).size(), 2U);
  }
  {
    Opened grown = open_store(path, writer());
    ASSERT_TRUE(grown.status.is_ok()) << grown.status.message;
    put(grown.store.get(), {.source = 2, .target = 1});
    ASSERT_TRUE(grown.store->flush().is_ok());
    EXPECT_EQ(read_file(path).substr(0, 32), header(1, kDimension));
    ASSERT_TRUE(grown.store->db().retract_edges({1}, {}).is_ok());
    ASSERT_TRUE(grown.store->flush().is_ok());
  }
  const std::string upgraded = read_file(path);
  EXPECT_EQ(upgraded.substr(0, 32), header(2, kDimension));
  EXPECT_EQ(upgraded.substr(32, old.size() - 32), old.substr(32)) << "the batches stay as written";
  Opened reopened = open_store(path, {});
  ASSERT_TRUE(reopened.status.is_ok()) << reopened.status.message;
  EXPECT_EQ(reopened.store->db().edge_count(kCurrentSnapshot), 3U);
  EXPECT_EQ(reopened.store->db().retracted_at(1, kCurrentSnapshot), 6U);
  EXPECT_FALSE(reopened.store->db().retracted_at(2, kCurrentSnapshot).has_value());
}

// A crash inside the one write that upgrades a header leaves each of the
// bytes it changes old or new: every such header opens, any other damage to
// the checksum does not.
TEST(StoreFile, AHeaderCaughtHalfwayThroughItsUpgradeOpens) {
  TempDir dir;
  const std::string path = dir.file("torn.tsdb");
  const std::string old_header = header(1, kDimension);
  const std::string new_header = header(2, kDimension);
  // Bytes 16 and 28 to 31 differ; every mix of old and new ones.
  const std::vector<std::size_t> changed = {16, 28, 29, 30, 31};
  for (unsigned mask = 0; mask < (1U << changed.size()); ++mask) {
    std::string mixed = old_header;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if ((mask & (1U << i)) != 0) {
        mixed[changed[i]] = new_header[changed[i]];
      }
    }
    write_file(path, mixed);
    Opened opened = open_store(path, {});
    EXPECT_TRUE(opened.status.is_ok()) << mask << ": " << opened.status.message;
  }
  std::string damaged = old_header;
  damaged[29] = static_cast<char>(damaged[29] ^ 0x40);
  if (damaged[29] == new_header[29]) {
    damaged[29] = static_cast<char>(damaged[29] ^ 0x01);
  }
  write_file(path, damaged);
  EXPECT_EQ(open_store(path, {}).status.message, path + ": byte 28: header checksum mismatch");
}

TEST(StoreFile, FlushAppendsOnlyNewPutsAndIdsGoOnAfterAReopen) {
  TempDir dir;
  const std::string path = dir.file("grow.tsdb");
  {
    Opened first = open_store(path, writer(true));
    ASSERT_TRUE(first.status.is_ok()) << first.status.message;
    const auto empty_size = fs::file_size(path);
    ASSERT_TRUE(first.store->flush().is_ok()) << "nothing pending";
    EXPECT_EQ(fs::file_size(path), empty_size);
    put(first.store.get(), named("a"));
    put(first.store.get(), named("b"));
    ASSERT_TRUE(first.store->flush().is_ok());
    const auto one_batch = fs::file_size(path);
    ASSERT_TRUE(first.store->flush().is_ok());
    EXPECT_EQ(fs::file_size(path), one_batch);
    put(first.store.get(), named("never flushed"));
  }
  Opened second = open_store(path, writer());
  ASSERT_TRUE(second.status.is_ok()) << second.status.message;
  EXPECT_EQ(second.report.puts, 2U) << "a put that was not flushed is not in the file";
  EXPECT_EQ(put(second.store.get(), named("c")), 3U);
  EXPECT_EQ(put(second.store.get(), {.source = 1, .target = 3}), 1U);
  ASSERT_TRUE(second.store->flush().is_ok());
  second.store.reset();

  Opened third = open_store(path, {.dimension = kDimension});
  ASSERT_TRUE(third.status.is_ok()) << third.status.message;
  EXPECT_EQ(third.report.batches, 2U);
  EXPECT_EQ(third.store->db().get_node(3, 4)->text, "c");
  EXPECT_EQ(third.store->db().get_edge(1, 4)->store_tail.created_snapshot, 4U);
  const Status refused = third.store->flush();
  EXPECT_EQ(refused.code, StatusCode::invalid_argument);
  EXPECT_EQ(refused.message, path + ": opened for reading; only a writer flushes");
}

// Threads of one process share a writer through its guard: every put of every
// thread arrives, each flush in a batch of its own.
TEST(StoreFile, WritersInOneProcessTakeTurnsThroughTheGuard) {
  TempDir dir;
  const std::string path = dir.file("threads.tsdb");
  Opened opened = open_store(path, writer(true));
  ASSERT_TRUE(opened.status.is_ok()) << opened.status.message;
  StoreFile* store = opened.store.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      for (int round = 0; round < 10; ++round) {
        const auto guard = store->writer_guard();
        NodeId node = 0;
        EdgeId edge = 0;
        if (!store->db()
                 .put_node(named(std::to_string(t) + "/" + std::to_string(round)), &node)
                 .is_ok() ||
            !store->db().put_edge({.source = node, .target = 1}, &edge).is_ok() ||
            !store->flush().is_ok()) {
          ADD_FAILURE() << "thread " << t << " round " << round;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  Opened reopened = open_store(path, {});
  ASSERT_TRUE(reopened.status.is_ok()) << reopened.status.message;
  EXPECT_EQ(reopened.report.batches, 40U);
  EXPECT_EQ(render(reopened.store->db(), 80), render(store->db(), 80));
}

// --- Damaged files ---------------------------------------------------------------

// A store of three batches, with the offsets where each section ends.
struct Sample {
  std::string bytes;
  std::uint64_t header = 32;
  std::uint64_t first = 0;   // end of batch 1: 2 nodes, 1 edge
  std::uint64_t second = 0;  // end of batch 2: 1 node, 1 edge
  std::uint64_t third = 0;   // end of batch 3: 2 edges
};

Sample make_sample(const std::string& path) {
  Sample sample;
  Opened opened = open_store(path, writer(true));
  EXPECT_TRUE(opened.status.is_ok()) << opened.status.message;
  StoreFile* store = opened.store.get();
  put(store, named("a"));
  put(store, named("b"));
  put(store, {.source = 1, .target = 2, .metadata = {{"relation_id", "supports"}}});
  EXPECT_TRUE(store->flush().is_ok());
  sample.first = fs::file_size(path);
  put(store, named("c"));
  put(store, {.source = 3, .target = 1});
  EXPECT_TRUE(store->flush().is_ok());
  sample.second = fs::file_size(path);
  put(store, {.source = 2, .target = 3});
  put(store, {.source = 3, .target = 3, .confidence = 0.5});
  EXPECT_TRUE(store->flush().is_ok());
  sample.third = fs::file_size(path);
  opened.store.reset();
  sample.bytes = read_file(path);
  return sample;
}

std::string flipped(std::string bytes, std::uint64_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x10);
  return bytes;
}

TEST(StoreFile, DamagedFilesOpenToTheirWholeBatchesOrFailNamingTheByte) {
  TempDir dir;
  const std::string path = dir.file("damaged.tsdb");
  const Sample s = make_sample(path);
  ASSERT_EQ(s.bytes.size(), s.third);

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: the open succeeds with the figures below
    std::uint64_t batches = 0;
    std::uint64_t puts = 0;
    std::uint64_t dropped_bytes = 0;
    std::uint64_t dropped_puts = 0;
  };
  const std::string& b = s.bytes;
  const std::vector<Case> cases = {
      {"whole", b, "", 3, 7},
      {"empty file", "", "byte 0: truncated header: 0 of 32 bytes"},
      {"cut inside the header", b.substr(0, 20), "byte 20: truncated header: 20 of 32 bytes"},
      {"cut after the header", b.substr(0, s.header), "", 0, 0},
      {"cut after batch 1", b.substr(0, s.first), "", 1, 3},
      {"cut after batch 2", b.substr(0, s.second), "", 2, 5},
      {"cut inside batch 2's frame", b.substr(0, s.first + 10), "", 1, 3, 10, 0},
      {"cut inside batch 2's payload", b.substr(0, s.second - 1), "", 1, 3, s.second - 1 - s.first,
       2},
      {"cut inside batch 3's payload", b.substr(0, s.third - 5), "", 2, 5, s.third - 5 - s.second,
       2},
      {"garbage after the last batch", b + "garbage", "", 3, 7, 7, 0},
      {"zeros after the last batch", b + std::string(100, '\0'), "", 3, 7, 100, 0},
      {"flip in the format name", flipped(b, 3),
       "byte 0: not a tessarin store: the file does not begin with \"tessarin-store\""},
      {"flip in the dimension", flipped(b, 20), "byte 28: header checksum mismatch"},
      {"flip in the header checksum", flipped(b, 30), "byte 28: header checksum mismatch"},
      {"flip in batch 1's frame", flipped(b, s.header + 3),
       "byte 32: batch frame checksum mismatch before the last batch"},
      {"flip in batch 1's payload", flipped(b, s.header + 40),
       "byte 32: batch checksum mismatch before the last batch"},
      {"flip in batch 2's payload", flipped(b, s.second - 1),
       "byte " + std::to_string(s.first) + ": batch checksum mismatch before the last batch"},
      {"flip in batch 3's frame", flipped(b, s.second + 5), "", 2, 5, s.third - s.second, 0},
      {"flip in batch 3's payload", flipped(b, s.third - 1), "", 2, 5, s.third - s.second, 2},
      {"flip in batch 3's frame checksum", flipped(b, s.second + 29), "", 2, 5, s.third - s.second,
       0},
  };
  for (const Case& c : cases) {
    for (const bool as_writer : {false, true}) {
      const std::string tag = c.name + (as_writer ? " (writer)" : " (reader)");
      write_file(path, c.bytes);
      Opened opened = open_store(path, {.writer = as_writer});
      if (!c.error.empty()) {
        EXPECT_EQ(opened.status.code, StatusCode::invalid_argument) << tag;
        EXPECT_EQ(opened.status.message, path + ": " + c.error) << tag;
        EXPECT_EQ(read_file(path), c.bytes) << tag << ": a failed open changes nothing";
        continue;
      }
      ASSERT_TRUE(opened.status.is_ok()) << tag << ": " << opened.status.message;
      EXPECT_EQ(opened.report.batches, c.batches) << tag;
      EXPECT_EQ(opened.report.puts, c.puts) << tag;
      EXPECT_EQ(opened.store->db().snapshot(), c.puts) << tag;
      EXPECT_EQ(opened.report.dropped_bytes, c.dropped_bytes) << tag;
      EXPECT_EQ(opened.report.dropped_puts, c.dropped_puts) << tag;
      EXPECT_EQ(opened.report.notes.size(), c.dropped_bytes > 0 ? 1U : 0U) << tag;
      const std::uint64_t whole = c.bytes.size() - c.dropped_bytes;
      opened.store.reset();
      if (!as_writer) {
        EXPECT_EQ(read_file(path), c.bytes) << tag << ": a reader changes nothing";
        continue;
      }
      EXPECT_EQ(read_file(path), c.bytes.substr(0, whole)) << tag << ": the writer cuts off";
      Opened again = open_store(path, {});
      ASSERT_TRUE(again.status.is_ok()) << tag << ": " << again.status.message;
      EXPECT_EQ(again.report.puts, c.puts) << tag;
      EXPECT_EQ(again.report.dropped_bytes, 0U) << tag;
    }
  }
}

// A crash can cut the file anywhere: every cut opens to the batches that
// end before it, and drops the rest.
TEST(StoreFile, EveryCutOpensToTheWholeBatchesBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("cut.tsdb");
  const Sample s = make_sample(path);
  const std::uint64_t ends[] = {s.header, s.first, s.second, s.third};
  const std::uint64_t puts[] = {0, 3, 5, 7};
  for (std::uint64_t cut = 0; cut <= s.third; ++cut) {
    write_file(path, s.bytes.substr(0, cut));
    Opened opened = open_store(path, {});
    if (cut < s.header) {
      EXPECT_EQ(opened.status.message, path + ": byte " + std::to_string(cut) +
                                           ": truncated header: " + std::to_string(cut) +
                                           " of 32 bytes");
      continue;
    }
    ASSERT_TRUE(opened.status.is_ok()) << cut << ": " << opened.status.message;
    std::size_t whole = 0;
    while (whole + 1 < std::size(ends) && ends[whole + 1] <= cut) {
      ++whole;
    }
    const std::uint64_t torn = cut - ends[whole];
    EXPECT_EQ(opened.report.batches, whole) << cut;
    EXPECT_EQ(opened.report.puts, puts[whole]) << cut;
    EXPECT_EQ(opened.report.dropped_bytes, torn) << cut;
    // Once the frame is whole, the count of the torn batch is known.
    EXPECT_EQ(opened.report.dropped_puts, torn >= 32 ? puts[whole + 1] - puts[whole] : 0) << cut;
  }
}

TEST(StoreFile, TheReportSaysWhatWasCutOff) {
  TempDir dir;
  const std::string path = dir.file("notes.tsdb");
  const Sample s = make_sample(path);
  write_file(path, flipped(s.bytes, s.third - 1));
  Opened reader = open_store(path, {});
  ASSERT_TRUE(reader.status.is_ok()) << reader.status.message;
  const std::string what = "a torn or corrupt last batch (batch checksum mismatch): " +
                           std::to_string(s.third - s.second) + " bytes and 2 puts";
  EXPECT_EQ(
      reader.report.notes,
      std::vector<std::string>{path + ": byte " + std::to_string(s.second) + ": ignored " + what});
  Opened cutter = open_store(path, writer());
  ASSERT_TRUE(cutter.status.is_ok()) << cutter.status.message;
  EXPECT_EQ(
      cutter.report.notes,
      std::vector<std::string>{path + ": byte " + std::to_string(s.second) + ": cut off " + what});

  cutter.store.reset();
  write_file(path, s.bytes.substr(0, s.first + 10));
  Opened torn = open_store(path, writer());
  ASSERT_TRUE(torn.status.is_ok()) << torn.status.message;
  EXPECT_EQ(torn.report.notes,
            std::vector<std::string>{path + ": byte " + std::to_string(s.first) +
                                     ": cut off a torn or corrupt last batch (batch frame cut "
                                     "short (10 of 32 bytes)): 10 bytes and an unknown number of "
                                     "puts"});
}

// A batch whose checksums hold but whose content no writer produces.
TEST(StoreFile, RefusesWhatItCannotReadWithTheFileTheByteAndTheReason) {
  TempDir dir;
  const std::string path = dir.file("refused.tsdb");
  // One node: flags 0, empty text, signature 0, group 0, a sparse embedding
  // is not used, so four zero floats; no metadata.
  const std::string node = std::string("\x01\x00\x00\x00\x00", 5) + std::string(16, '\0') + '\0';
  // An edge from node 5 to node 1: flags 0, kind 0, class 4, no metadata.
  const std::string edge("\x02\x00\x05\x01\x00\x04\x00", 7);
  const std::uint64_t second_batch = 32 + 32 + node.size();
  struct Case {
    std::string name;
    std::string bytes;
    StoreFileOptions options;
    StatusCode code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing file",
       "",
       {},
       StatusCode::io_error,
       "byte 0: cannot open the store: No such file or directory"},
      {"another format",
       "SQLite format 3\0 and then some more bytes",
       {},
       StatusCode::invalid_argument,
       "byte 0: not a tessarin store: the file does not begin with \"tessarin-store\""},
      {"newer version",
       header(3, 4) + "whatever a later version writes",
       {},
       StatusCode::invalid_argument,
       "byte 16: format version 3 is newer than this build reads (version 2)"},
      {"version 0",
       header(0, 4),
       {},
       StatusCode::invalid_argument,
       "byte 16: format version 0 does not exist"},
      {"dimension 0 in the file",
       header(1, 0),
       {},
       StatusCode::invalid_argument,
       "byte 20: dimension 0 is outside 1 to 65536"},
      {"another dimension asked",
       header(1, 4),
       {.dimension = 8},
       StatusCode::invalid_argument,
       "byte 20: the store's dimension is 4, not 8 as asked"},
      {"creating without a dimension",
       "",
       {.create = true},
       StatusCode::invalid_argument,
       "byte 0: a new store needs a dimension above 0"},
      {"dimension beyond the limit",
       "",
       {.create = true, .dimension = 65537},
       StatusCode::invalid_argument,
       "byte 0: dimension 65537 exceeds the largest, 65536"},
      {"edge naming a missing node",
       header(1, 4) + frame(node, 1, 1) + frame(edge, 1, 2),
       {},
       StatusCode::invalid_argument,
       "byte " + std::to_string(second_batch + 32) +
           ": edge 1 names source node 5, which does not exist"},
      {"batch out of sequence",
       header(1, 4) + frame(node, 1, 1) + frame(node, 1, 3),
       {},
       StatusCode::invalid_argument,
       "byte " + std::to_string(second_batch + 16) +
           ": batch starts at snapshot 3 but the batches before it end at snapshot 1"},
      {"more puts counted than written",
       header(1, 4) + frame(node, 2, 1),
       {},
       StatusCode::invalid_argument,
       "byte " + std::to_string(64 + node.size()) + ": put ends past the end of its batch"},
      {"unknown record type",
       header(1, 4) + frame("\x07", 1, 1),
       {},
       StatusCode::invalid_argument,
       "byte 64: unknown record type 7"},
      {"retraction in a version-1 file",
       header(1, 4) + frame(node + std::string("\x02\x00\x01\x01\x00\x04\x00", 7), 2, 1) +
           frame(std::string("\x03\x01\x01\x00", 4), 1, 3),
       {},
       StatusCode::invalid_argument,
       "byte " + std::to_string(second_batch + 7 + 32) +
           ": record type 3 needs format version 2, and this file is version 1"},
      {"catalog in a version-1 file",
       header(1, 4) + frame(std::string("\x04\x02{}", 4), 1, 1),
       {},
       StatusCode::invalid_argument,
       "byte 64: record type 4 needs format version 2, and this file is version 1"},
      {"retraction of an edge that does not exist",
       header(2, 4) + frame(node + std::string("\x02\x00\x01\x01\x00\x04\x00", 7), 2, 1) +
           frame(std::string("\x03\x01\x02\x00", 4), 1, 3),
       {},
       StatusCode::invalid_argument,
       "byte " + std::to_string(second_batch + 7 + 32) +
           ": retraction names an edge that does not exist (edges 1 to 1 exist), or names one "
           "twice"},
      {"retraction of no edge",
       header(2, 4) + frame(std::string("\x03\x00\x00", 3), 1, 1),
       {},
       StatusCode::invalid_argument,
       "byte 64: retraction names no edge"},
      {"string number out of range",
       header(1, 4) + frame(node.substr(0, 21) + "\x01\x05", 1, 1),
       {},
       StatusCode::invalid_argument,
       "byte 87: string 5 is not among the batch's 0 strings"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(path, ignored);
    if (c.name != "missing file" && !c.bytes.empty()) {
      write_file(path, c.bytes);
    }
    Opened opened = open_store(path, c.options);
    EXPECT_EQ(opened.status.code, c.code) << c.name;
    EXPECT_EQ(opened.status.message, path + ": " + c.error) << c.name;
    EXPECT_EQ(opened.store, nullptr) << c.name;
    if (c.options.create) {
      EXPECT_FALSE(fs::exists(path)) << c.name << ": a refused creation leaves no file";
    }
  }
  StoreFileReport report;
  EXPECT_EQ(StoreFile::open(path, {}, nullptr, &report).code, StatusCode::invalid_argument);
}

// --- Flush failures --------------------------------------------------------------

// A file-size limit stops a batch half-way: the flush fails, the partial
// batch is cut off again, and once the limit is lifted the same puts flush.
// The limit is process-wide, so all of it runs in a child.
TEST(StoreFile, AFailedWriteLeavesTheFileWholeAndTheFlushCanBeRetried) {
  TempDir dir;
  const std::string path = dir.file("limited.tsdb");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    Opened opened = open_store(path, writer(true));
    if (!opened.status.is_ok()) {
      ::_exit(10);
    }
    put(opened.store.get(), named("before"));
    if (!opened.store->flush().is_ok()) {
      ::_exit(11);
    }
    const auto whole = static_cast<rlim_t>(fs::file_size(path));
    put(opened.store.get(), {.text = std::string(10000, 'x'), .embedding = {1, 2, 3, 4}});
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit tight{.rlim_cur = whole + 100, .rlim_max = limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tight);
    const Status failed = opened.store->flush();
    if (failed.code != StatusCode::io_error ||
        failed.message !=
            path + ": byte " + std::to_string(whole) + ": write failed: File too large") {
      ::_exit(12);
    }
    if (fs::file_size(path) != whole) {
      ::_exit(13);
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (!opened.store->flush().is_ok()) {
      ::_exit(14);
    }
    opened.store.reset();
    Opened reopened = open_store(path, {});
    ::_exit(reopened.status.is_ok() && reopened.report.batches == 2 &&
                    reopened.store->db().get_node(2, 2)->text.size() == 10000
                ? 0
                : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- Crashes ----------------------------------------------------------------------

// A batch's puts made straight into `db`, for the store a test expects.
std::function<NodeId(const NodeInput&)> node_into(TessarinDB& db) {
  return [&db](const NodeInput& n) {
    NodeId id = 0;
    EXPECT_TRUE(db.put_node(n, &id).is_ok());
    return id;
  };
}

std::function<void(const EdgeInput&)> edge_into(TessarinDB& db) {
  return [&db](const EdgeInput& e) {
    EdgeId id = 0;
    EXPECT_TRUE(db.put_edge(e, &id).is_ok());
  };
}

// Batch b of the crash test: (b % 3) + 1 nodes, then (b % 2) edges from the
// batch's first node to earlier nodes. Every eighth batch carries a 16 KiB
// text, so that its write spans several pages.
void crash_batch(std::uint64_t b, const std::function<NodeId(const NodeInput&)>& node,
                 const std::function<void(const EdgeInput&)>& edge) {
  NodeId first = 0;
  for (std::uint64_t i = 0; i <= b % 3; ++i) {
    NodeInput input = named("batch " + std::to_string(b) + " node " + std::to_string(i));
    if (b % 8 == 7 && i == 0) {
      input.text += std::string(16 * 1024, static_cast<char>('a' + b % 26));
    }
    input.metadata["batch"] = std::to_string(b);
    const NodeId id = node(input);
    first = first == 0 ? id : first;
  }
  for (std::uint64_t i = 0; i < b % 2; ++i) {
    edge({.source = first,
          .target = static_cast<NodeId>(1 + (first + i * 7) % first),
          .metadata = {{"batch", std::to_string(b)}}});
  }
}

// A child appends batches and is killed with SIGKILL at a random moment, a
// hundred times over one file. Every reopen must succeed and hold exactly
// the first k batches for some k that never shrinks. The children write a
// checkpoint after every third batch, so kills land inside those too: a
// reader finds the previous checkpoint or the new one, whole, never a part.
TEST(StoreFile, EveryReopenAfterAKillHoldsAPrefixOfWholeBatches) {
  // A killed process leaves the same file on any file system; on a memory
  // one, where a sync costs nothing, the children append many batches in the
  // moments they live.
  std::error_code error;
  const fs::path memory = "/dev/shm";
  const bool in_memory = fs::is_directory(memory, error) && ::access(memory.c_str(), W_OK) == 0;
  TempDir dir("tessarin_store", in_memory ? memory : fs::temp_directory_path());
  const std::string path = dir.file("crash.tsdb");
  std::mt19937 random(20240601);
  std::uint64_t seen = 0;
  int cut = 0;
  int checkpointed = 0;
  TessarinDB expected(kDimension);
  std::uint64_t expected_batches = 0;
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Opened opened = open_store(path, writer(true));
      if (!opened.status.is_ok()) {
        ::_exit(2);
      }
      (void)!::write(ready[1], "r", 1);
      StoreFile* store = opened.store.get();
      for (std::uint64_t b = opened.report.batches; b < opened.report.batches + 12; ++b) {
        crash_batch(
            b, [store](const NodeInput& n) { return put(store, n); },
            [store](const EdgeInput& e) { put(store, e); });
        if (!store->flush().is_ok() || (b % 3 == 2 && !store->checkpoint().is_ok())) {
          ::_exit(3);
        }
        (void)!::write(ready[1], "b", 1);
      }
      ::pause();
      ::_exit(4);
    }
    ::close(ready[1]);
    // Every fifth child dies at any moment of its open (creating the store,
    // taking the lock, cutting off a torn batch); the others a little after
    // flushing some number of batches, which they report one byte each.
    if (round % 5 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    } else {
      char bytes[16] = {};
      const std::size_t wanted = 1 + random() % 4;
      std::size_t got = 0;
      while (got < wanted) {
        const ssize_t n = ::read(ready[0], bytes, wanted - got);
        ASSERT_GT(n, 0) << "round " << round;
        got += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1'000));
    }
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "round " << round << ": child exited with " << WEXITSTATUS(status);

    Opened opened = open_store(path, writer(true));
    ASSERT_TRUE(opened.status.is_ok()) << "round " << round << ": " << opened.status.message;
    const std::uint64_t batches = opened.report.batches;
    Opened read = open_store(path, {});
    ASSERT_TRUE(read.status.is_ok()) << "round " << round << ": " << read.status.message;
    for (const std::string& note : opened.report.notes) {
      EXPECT_EQ(note.find("checkpoint"), std::string::npos) << "round " << round << ": " << note;
    }
    EXPECT_TRUE(read.report.notes.empty()) << "round " << round << ": " << read.report.notes[0];
    checkpointed += read.report.checkpoint_puts > 0 ? 1 : 0;
    ASSERT_EQ(read.store->db().snapshot(), opened.store->db().snapshot()) << "round " << round;
    ASSERT_GE(batches, seen) << "round " << round;
    seen = batches;
    cut += opened.report.dropped_bytes > 0 ? 1 : 0;
    for (; expected_batches < batches; ++expected_batches) {
      crash_batch(expected_batches, node_into(expected), edge_into(expected));
    }
    ASSERT_EQ(opened.store->db().snapshot(), expected.snapshot()) << "round " << round;
    if (round % 25 == 24) {
      ASSERT_EQ(render(opened.store->db(), expected.snapshot(), true),
                render(expected, expected.snapshot(), true))
          << "round " << round;
      ASSERT_EQ(render(read.store->db(), expected.snapshot(), true),
                render(expected, expected.snapshot(), true))
          << "round " << round;
    }
  }
  EXPECT_GT(seen, 0U);
  EXPECT_GT(checkpointed, 0);
  std::printf("%llu batches; %d reopens cut off a torn batch; %d loaded a checkpoint\n",
              static_cast<unsigned long long>(seen), cut, checkpointed);
}

// --- The checkpoint ----------------------------------------------------------------

// The reads the name index and the curation records answer at `snapshot`,
// for every name, word and relation the store holds.
std::string render_names(const TessarinDB& db, std::uint64_t snapshot) {
  std::string out;
  const auto ids = [](const std::vector<NodeId>& list) {
    std::string text;
    for (const NodeId id : list) {
      text += std::to_string(id) + " ";
    }
    return text;
  };
  const std::uint64_t nodes = db.node_count(snapshot);
  for (NodeId id = 1; id <= nodes; ++id) {
    const std::optional<Node> node = db.get_node(id, snapshot);
    const auto name = node->metadata.find("entity_key");
    out += "node " + std::to_string(id) + " relations";
    for (const std::string& relation : db.node_relations(id, snapshot)) {
      out += " " + escaped(relation);
    }
    out += "\n";
    if (name == node->metadata.end()) {
      continue;
    }
    out += "  named " + ids(db.nodes_named(name->second, snapshot)) + "\n";
    std::string words = name->second + " " + name->second + "x";
    for (std::size_t at = 0; at <= words.size();) {
      const std::size_t space = std::min(words.find(' ', at), words.size());
      const std::string word = words.substr(at, space - at);
      out += "  word " + escaped(word) + " " + ids(db.nodes_with_word(word, 100, snapshot)) +
             "count " + std::to_string(db.nodes_with_word_count(word, snapshot)) + " near";
      for (const std::string& near : db.name_words_near(word, 2, 10, snapshot)) {
        out += " " + escaped(near);
      }
      out += "\n";
      at = space + 1;
    }
  }
  for (const std::string& relation : db.relation_names(snapshot)) {
    out += "relation " + escaped(relation) + " edges";
    for (const EdgeId id : db.edges_with("relation_id", relation, snapshot)) {
      out += " " + std::to_string(id);
    }
    out += "\n";
  }
  for (const auto& [value, tally] : db.edge_tally("relation_id", snapshot)) {
    out += "tally " + escaped(value) + " " + std::to_string(tally.edges) + " " +
           std::to_string(tally.retracted) + "\n";
  }
  const std::optional<std::string> catalog = db.catalog_text(snapshot);
  out += "catalog " + (catalog ? escaped(*catalog) : std::string("none")) + "\n";
  for (const CurationRecord& record : db.curation_records(0, snapshot)) {
    out += "curation " + std::to_string(record.snapshot) + " " + render(record.metadata) + " " +
           escaped(record.text) + " edges";
    for (const EdgeId id : record.edges) {
      out += " " + std::to_string(id) + "@" +
             std::to_string(db.retracted_at(id, snapshot).value_or(0));
    }
    out += "\n";
  }
  return out;
}

// Every read at every snapshot, of the records and of the name index.
void expect_same_reads(const TessarinDB& got, const TessarinDB& want, const std::string& tag) {
  ASSERT_EQ(got.snapshot(), want.snapshot()) << tag;
  for (std::uint64_t snapshot = 0; snapshot <= want.snapshot() + 1; ++snapshot) {
    ASSERT_EQ(render(got, snapshot), render(want, snapshot)) << tag << " at " << snapshot;
    ASSERT_EQ(render_names(got, snapshot), render_names(want, snapshot))
        << tag << " at " << snapshot;
  }
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void put_le32(std::string* bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    (*bytes)[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A checkpoint is a 120-byte header, the image (its length at byte 104), a
// checksum per 4096 bytes of the image, and a checksum per 4096 bytes of
// those.
std::uint64_t checkpoint_image_length(const std::string& checkpoint) {
  return get_le(checkpoint, 104, 8);
}

std::string chunk_sums(std::string_view bytes) {
  std::string sums;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    sums.append(4, '\0');
    put_le32(&sums, sums.size() - 4, crc32c::value(bytes.substr(at, 4096)));
  }
  return sums;
}

// The checkpoint with every checksum made to hold again (each chunk's, each
// page of chunk checksums', that of those at 112, the header's at 116), so
// that what lies behind them is what gets judged.
std::string resealed_checkpoint(std::string bytes) {
  const std::size_t length = checkpoint_image_length(bytes);
  const std::string sums = chunk_sums(std::string_view(bytes).substr(120, length));
  const std::string pages = chunk_sums(sums);
  bytes.replace(120 + length, sums.size() + pages.size(), sums + pages);
  put_le32(&bytes, 112, crc32c::value(pages));
  put_le32(&bytes, 116, crc32c::value(std::string_view(bytes).substr(0, 116)));
  return bytes;
}

// Builds a store of five batches of every kind of put, with a checkpoint
// after the third; returns the file's size at the checkpoint.
std::uint64_t make_checkpointed(const std::string& path) {
  Opened built = open_store(path, writer(true));
  EXPECT_TRUE(built.status.is_ok()) << built.status.message;
  StoreFile* store = built.store.get();
  TessarinDB& db = store->db();
  const PredicateCatalog catalog = PredicateCatalog::with_core_relations();
  const GenericIngestOptions options{.dimension = kDimension};
  const char* const feeds[] = {
      "Ada Lovelace\tcaused\tAnalytical Engine notes\tperson\twork\n"
      "Charles Babbage\tsupports\tAnalytical Engine\n",
      "Ada Lovelace\tcontradicts\tCharles Babbage\n"
      "Analytical Engine\tsupersedes\tDifference Engine\n",
      "Difference Engine\tlocated in\tLondon\n"
      "Lord Byron\tsupports\tAda Lovelace\n",
      "Ada Byron\tcaused\tLondon\n",
      "Analytical Engine\tlocated in\tLondon\n",
  };
  std::uint64_t checkpointed = 0;
  for (std::size_t i = 0; i < std::size(feeds); ++i) {
    const TripleFeedParseResult parsed = parse_triple_feeds(feeds[i], "tsv", "feed");
    GenericIngestResult result;
    EXPECT_TRUE(TripleFeedIngestor().ingest(db, parsed.records, catalog, options, &result).is_ok());
    if (i == 1) {
      EXPECT_TRUE(db.put_catalog("{\"relations\": []}").is_ok());
      EXPECT_TRUE(db.retract_edges({1}, {{"via", "retract"}}).is_ok());
      put(store, {.embedding = {-0.0F, 1.0F, 2.0F, 3.0F}, .metadata = {{"entity_key", "ada"}}});
    }
    if (i == 3) {
      EXPECT_TRUE(db.retract_edges({2, 3}, {{"via", "feed"}}).is_ok());
    }
    EXPECT_TRUE(store->flush().is_ok());
    if (i == 2) {
      EXPECT_TRUE(store->checkpoint().is_ok());
      checkpointed = fs::file_size(path);
    }
  }
  return checkpointed;
}

// A store opened from its checkpoint and the batches after it reads, at every
// snapshot, exactly as the same store replayed from its whole log; and a
// writer opened so appends after it as after a replay.
TEST(StoreFile, ACheckpointAndItsTailReadAsTheWholeLog) {
  TempDir dir;
  const std::string path = dir.file("checkpointed.tsdb");
  const std::uint64_t checkpointed = make_checkpointed(path);
  ASSERT_TRUE(fs::exists(StoreFile::checkpoint_path(path)));

  Opened fast = open_store(path, {});
  Opened replayed = open_store(path, {.replay_log = true});
  ASSERT_TRUE(fast.status.is_ok()) << fast.status.message;
  ASSERT_TRUE(replayed.status.is_ok()) << replayed.status.message;
  EXPECT_TRUE(fast.report.notes.empty());
  EXPECT_EQ(fast.report.checkpoint_batches, 3U);
  EXPECT_GT(fast.report.checkpoint_puts, 0U);
  EXPECT_EQ(replayed.report.checkpoint_puts, 0U);
  EXPECT_EQ(fast.report.batches, 5U);
  EXPECT_EQ(replayed.report.batches, 5U);
  EXPECT_EQ(fast.report.bytes, replayed.report.bytes);
  expect_same_reads(fast.store->db(), replayed.store->db(), "checkpoint + tail");

  // A writer opened from the checkpoint appends where the log ends, and
  // refuses duplicates as one opened by replay does.
  fast.store.reset();
  Opened write = open_store(path, writer());
  ASSERT_TRUE(write.status.is_ok()) << write.status.message;
  EXPECT_EQ(write.report.checkpoint_batches, 3U);
  TessarinDB& db = write.store->db();
  const std::optional<Edge> last =
      db.get_edge(static_cast<EdgeId>(db.edge_count(db.snapshot())), kCurrentSnapshot);
  ASSERT_TRUE(last.has_value());
  db.refuse_duplicate_edges(true);
  EdgeId same = 0;
  EXPECT_EQ(db.put_edge({.source = last->source,
                         .target = last->target,
                         .kind = last->kind,
                         .relation_class = last->relation_class,
                         .confidence = last->confidence,
                         .metadata = last->metadata,
                         .weight = last->weight},
                        &same)
                .code,
            StatusCode::already_exists);
  EXPECT_EQ(same, last->id);
  const NodeId added = put(write.store.get(), named("ada lovelace"));
  put(write.store.get(), {.source = added, .target = 1, .metadata = {{"relation_id", "new"}}});
  ASSERT_TRUE(write.store->flush().is_ok());
  Opened after = open_store(path, {});
  Opened after_replayed = open_store(path, {.replay_log = true});
  ASSERT_TRUE(after.status.is_ok() && after_replayed.status.is_ok());
  EXPECT_EQ(after.report.batches, 6U);
  expect_same_reads(after.store->db(), db, "after an append, checkpoint + tail");
  expect_same_reads(after_replayed.store->db(), db, "after an append, replayed");
  EXPECT_GT(fs::file_size(path), checkpointed);
}

// The log is the truth: a checkpoint that is damaged, cut short, of another
// store, of another layout, or ahead of its log is ignored with a note that
// names it and the byte, and the whole log is replayed.
TEST(StoreFile, ACheckpointThatDoesNotHoldIsIgnoredWithANote) {
  TempDir dir;
  const std::string path = dir.file("store.tsdb");
  const std::string other = dir.file("other.tsdb");
  const std::uint64_t checkpointed = make_checkpointed(path);
  const std::string checkpoint_path = StoreFile::checkpoint_path(path);
  const std::string good = read_file(checkpoint_path);
  const std::string log = read_file(path);
  {
    Opened built = open_store(other, writer(true));
    ASSERT_TRUE(built.status.is_ok());
    put(built.store.get(), named("zed"));
    ASSERT_TRUE(built.store->flush().is_ok());
    ASSERT_TRUE(built.store->checkpoint().is_ok());
  }
  const std::string foreign = read_file(StoreFile::checkpoint_path(other));
  Opened reference = open_store(path, {.replay_log = true});
  ASSERT_TRUE(reference.status.is_ok());

  const std::uint64_t image_length = checkpoint_image_length(good);
  struct Case {
    std::string name;
    std::string checkpoint;
    std::string log;
    std::string note;  // after "<checkpoint path>: "
  };
  const std::string ignored = "; the checkpoint is ignored and the whole log replayed";
  const std::vector<Case> cases = {
      {"a flip in the header", flipped(good, 40), log, "byte 116: header checksum mismatch"},
      // An open reads the image's array counts, all in its first chunk here.
      {"a flip in a chunk an open reads", flipped(good, 120 + 20), log,
       "byte 120: checksum mismatch in the image"},
      // Only the checksums of the chunk checksums are read whole; the first
      // page of chunk checksums is read with the chunks an open reads.
      {"a flip in the checksums of the chunk checksums", flipped(good, good.size() - 2), log,
       "byte " + std::to_string(120 + image_length + (image_length + 4095) / 4096 * 4) +
           ": chunk checksums mismatch"},
      {"a flip in the chunk checksums", flipped(good, 120 + image_length + 1), log,
       "byte 120: checksum mismatch in the image"},
      {"cut inside the header", good.substr(0, 60), log,
       "byte 60: truncated header: 60 of 120 bytes"},
      {"cut inside the image", good.substr(0, good.size() - 9), log,
       "byte " + std::to_string(good.size() - 9) + ": the checkpoint is " +
           std::to_string(good.size() - 9) + " bytes long, and its header says an image of " +
           std::to_string(image_length)},
      {"empty", "", log, "byte 0: truncated header: 0 of 120 bytes"},
      {"another build's layout", resealed_checkpoint(flipped(good, 24)), log,
       "byte 24: written by a build that lays the store out differently"},
      // The image's node count, 24 bytes into it, is not the nodes there.
      {"an image that does not hold together", resealed_checkpoint(flipped(good, 120 + 24)), log,
       "byte 120: the image does not hold together"},
      {"another store's", foreign, log,
       "it does not match the log: the log's batch at byte 32 is not the last batch it holds"},
      {"ahead of its log", good, log.substr(0, checkpointed - 1),
       "it does not match the log: it holds the log up to byte " + std::to_string(checkpointed) +
           ", and the log is " + std::to_string(checkpointed - 1) + " bytes long"},
  };
  for (const Case& c : cases) {
    write_file(checkpoint_path, c.checkpoint);
    write_file(path, c.log);
    Opened replay = open_store(path, {.replay_log = true});
    Opened opened = open_store(path, {});
    ASSERT_TRUE(opened.status.is_ok()) << c.name << ": " << opened.status.message;
    EXPECT_EQ(opened.report.checkpoint_puts, 0U) << c.name;
    ASSERT_FALSE(opened.report.notes.empty()) << c.name;
    EXPECT_EQ(opened.report.notes[0], checkpoint_path + ": " + c.note + ignored) << c.name;
    expect_same_reads(opened.store->db(), replay.store->db(), c.name);
    EXPECT_EQ(read_file(checkpoint_path), c.checkpoint) << c.name << ": a reader changes nothing";
  }

  // A writer, the only one that writes checkpoints, removes one that does
  // not serve its log, so that later opens need no note.
  write_file(checkpoint_path, foreign);
  write_file(path, log);
  {
    Opened written = open_store(path, writer());
    ASSERT_TRUE(written.status.is_ok());
    ASSERT_EQ(written.report.notes.size(), 1U);
    EXPECT_TRUE(written.report.notes[0].ends_with(ignored + ", and the writer removed it"))
        << written.report.notes[0];
    EXPECT_FALSE(fs::exists(checkpoint_path));
  }

  // Put back, the checkpoint is used again.
  write_file(checkpoint_path, good);
  write_file(path, log);
  Opened restored = open_store(path, {});
  ASSERT_TRUE(restored.status.is_ok());
  EXPECT_TRUE(restored.report.notes.empty());
  EXPECT_GT(restored.report.checkpoint_puts, 0U);
  expect_same_reads(restored.store->db(), reference.store->db(), "restored");
}

// A read of a mapped checkpoint stops, with a message that names the
// checkpoint and the byte, instead of being answered from damage.
struct ImageDamage {
  std::string message;
};

[[noreturn]] void throw_image_damage(const std::string& message) {
  throw ImageDamage{message};
}

// Makes a read that meets damage throw, for as long as it lives.
class ThrowOnImageDamage {
 public:
  ThrowOnImageDamage()
      : before_(host_internal::image_damage_handler().exchange(&throw_image_damage)) {}
  ThrowOnImageDamage(const ThrowOnImageDamage&) = delete;
  ThrowOnImageDamage& operator=(const ThrowOnImageDamage&) = delete;
  ~ThrowOnImageDamage() { host_internal::image_damage_handler().store(before_); }

 private:
  host_internal::ImageDamageHandler before_;
};

// Every read, or the damage the reads met.
std::string render_or_damage(const TessarinDB& db) {
  try {
    return render(db, db.snapshot());
  } catch (const ImageDamage& damage) {
    return "damage: " + damage.message;
  }
}

// A checkpoint is read where it lies, and each 4096 bytes of its image are
// checked when first read, so an open reads only the image's counts. A flip
// elsewhere is met by the first read of its chunk, which stops; a forged
// number whose checksums hold stops the read that follows it. Reads that do
// not reach the damage answer as the log does.
TEST(StoreFile, DamageInAMappedCheckpointStopsTheReadThatMeetsIt) {
  TempDir dir;
  const std::string path = dir.file("mapped.tsdb");
  constexpr NodeId kNodes = 2000;
  {
    Opened built = open_store(path, writer(true));
    ASSERT_TRUE(built.status.is_ok());
    for (NodeId id = 1; id <= kNodes; ++id) {
      put(built.store.get(), named("node " + std::to_string(id)));
    }
    put(built.store.get(), EdgeInput{.source = 1, .target = 2, .metadata = {{"relation_id", "r"}}});
    ASSERT_TRUE(built.store->flush().is_ok());
    ASSERT_TRUE(built.store->checkpoint().is_ok());
  }
  const std::string checkpoint_path = StoreFile::checkpoint_path(path);
  const std::string good = read_file(checkpoint_path);
  Opened replayed = open_store(path, {.replay_log = true});
  ASSERT_TRUE(replayed.status.is_ok());
  const std::string want = render_or_damage(replayed.store->db());
  const std::string stopped =
      "; the checkpoint is damaged and nothing is read from it: "
      "remove it, and the store opens from its log";
  // The image opens with three numbers and the nodes' count (at 24), then
  // the nodes, each far over 8 bytes: the fourth chunk holds only nodes.
  ASSERT_EQ(get_le(good, 120 + 24, 8), kNodes);
  const std::uint64_t inside_nodes = 120 + 3 * 4096 + 100;
  ASSERT_LT(inside_nodes, 120 + 32 + kNodes * 8);
  struct Case {
    std::string name;
    std::string checkpoint;
    std::string read;  // the reads, or "damage: " and the message after "<checkpoint>: "
  };
  const std::vector<Case> cases = {
      {"unchanged", good, want},
      {"a flip in a chunk of nodes", flipped(good, inside_nodes),
       "damage: byte " + std::to_string(120 + 3 * 4096) + ": checksum mismatch in the chunk read" +
           stopped},
      // The first node's pooled text, 28 bytes into it, names no string.
      {"a forged text number", resealed_checkpoint(flipped(good, 120 + 32 + 28 + 3)),
       "damage: byte 120: index 268435455 of an array of " + std::to_string(kNodes + 3) + stopped},
  };
  const ThrowOnImageDamage throwing;
  for (const Case& c : cases) {
    write_file(checkpoint_path, c.checkpoint);
    Opened opened = open_store(path, {});
    ASSERT_TRUE(opened.status.is_ok()) << c.name;
    EXPECT_TRUE(opened.report.notes.empty()) << c.name;
    EXPECT_EQ(opened.report.checkpoint_puts, kNodes + 1) << c.name;
    std::string read = render_or_damage(opened.store->db());
    if (read.starts_with("damage: " + checkpoint_path + ": ")) {
      read.erase(8, checkpoint_path.size() + 2);
    }
    EXPECT_EQ(read, c.read) << c.name;
    // A read that does not reach the damage answers as the log does.
    EXPECT_EQ(render(*opened.store->db().get_node(kNodes, kNodes)),
              render(*replayed.store->db().get_node(kNodes, kNodes)))
        << c.name;
  }
}

// Without a handler of its own, a process that meets damage stops with the
// message, before it answers anything from it.
TEST(StoreFileDeathTest, DamageInAMappedCheckpointStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.file("stops.tsdb");
  {
    Opened built = open_store(path, writer(true));
    ASSERT_TRUE(built.status.is_ok());
    for (int i = 0; i < 2000; ++i) {
      put(built.store.get(), named("node " + std::to_string(i)));
    }
    ASSERT_TRUE(built.store->flush().is_ok());
    ASSERT_TRUE(built.store->checkpoint().is_ok());
  }
  const std::string checkpoint_path = StoreFile::checkpoint_path(path);
  write_file(checkpoint_path, flipped(read_file(checkpoint_path), 120 + 3 * 4096 + 100));
  EXPECT_EXIT(
      {
        Opened opened = open_store(path, {});
        std::printf("%s", render(opened.store->db(), opened.store->db().snapshot()).c_str());
      },
      testing::ExitedWithCode(EXIT_FAILURE),
      "stops.tsdb.checkpoint: byte 12408: checksum mismatch in the chunk read");
}

// A flush checkpoints by itself once the log has grown past the checkpoint
// by as much as the checkpoint holds, and at least a mebibyte: a writer
// that ingests leaves a store that opens from its checkpoint.
TEST(StoreFile, AFlushThatGrowsTheLogEnoughWritesTheCheckpoint) {
  TempDir dir;
  const std::string path = dir.file("grown.tsdb");
  Opened built = open_store(path, writer(true));
  ASSERT_TRUE(built.status.is_ok());
  put(built.store.get(), named("small"));
  ASSERT_TRUE(built.store->flush().is_ok());
  EXPECT_FALSE(fs::exists(StoreFile::checkpoint_path(path)));
  NodeInput big = named("big");
  big.text = std::string(1U << 20, 'x');
  put(built.store.get(), big);
  ASSERT_TRUE(built.store->flush().is_ok());
  ASSERT_TRUE(fs::exists(StoreFile::checkpoint_path(path)));
  put(built.store.get(), named("after"));
  ASSERT_TRUE(built.store->flush().is_ok());
  Opened opened = open_store(path, {});
  ASSERT_TRUE(opened.status.is_ok());
  EXPECT_EQ(opened.report.checkpoint_batches, 2U);
  EXPECT_EQ(opened.report.batches, 3U);
  EXPECT_TRUE(opened.report.notes.empty());
  expect_same_reads(opened.store->db(), built.store->db(), "grown");

  // Pending puts are not the file's: no checkpoint holds them.
  put(built.store.get(), named("pending"));
  EXPECT_EQ(built.store->checkpoint().code, StatusCode::invalid_argument);
  Opened reader = open_store(path, {});
  EXPECT_EQ(reader.store->checkpoint().code, StatusCode::invalid_argument);
}

// A writer that closes with its log well past the checkpoint (by a
// sixteenth of what it holds and 64 KiB at least) writes one, so that the
// next open replays next to nothing; one only a little past it leaves the
// checkpoint as it is, and so does one with puts it did not flush.
TEST(StoreFile, AWriterThatClosesWellPastItsCheckpointWritesOne) {
  TempDir dir;
  const std::string path = dir.file("closed.tsdb");
  struct Step {
    std::size_t text_bytes;  // of the one node the writer puts and flushes
    bool pending;            // and then puts one more without a flush
    std::uint64_t checkpoint_batches;
  };
  const Step steps[] = {
      {10, false, 0}, {100 << 10, true, 0}, {100 << 10, false, 3}, {10, false, 3}};
  std::uint64_t batches = 0;
  for (const Step& step : steps) {
    {
      Opened written = open_store(path, writer(batches == 0));
      ASSERT_TRUE(written.status.is_ok()) << written.status.message;
      NodeInput node = named("n" + std::to_string(batches));
      node.text = std::string(step.text_bytes, 'x');
      put(written.store.get(), node);
      ASSERT_TRUE(written.store->flush().is_ok());
      if (step.pending) {
        put(written.store.get(), named("pending"));
      }
    }
    ++batches;
    Opened opened = open_store(path, {});
    ASSERT_TRUE(opened.status.is_ok());
    EXPECT_EQ(opened.report.batches, batches);
    EXPECT_EQ(opened.report.checkpoint_batches, step.checkpoint_batches) << "after " << batches;
    EXPECT_TRUE(opened.report.notes.empty());
  }
}

// One writer appends and checkpoints while readers in other processes open
// the store again and again: each reads, at the snapshot it found, exactly
// what a replay of the whole log reads there.
TEST(StoreFile, ReadersInOtherProcessesReadWhatAReplayReadsWhileTheWriterGoesOn) {
  TempDir dir;
  const std::string path = dir.file("shared.tsdb");
  {
    Opened built = open_store(path, writer(true));
    ASSERT_TRUE(built.status.is_ok());
  }
  const pid_t writer_pid = ::fork();
  ASSERT_GE(writer_pid, 0);
  if (writer_pid == 0) {
    Opened opened = open_store(path, writer());
    if (!opened.status.is_ok()) {
      ::_exit(2);
    }
    StoreFile* store = opened.store.get();
    for (std::uint64_t b = 0; b < 60; ++b) {
      crash_batch(
          b, [store](const NodeInput& n) { return put(store, n); },
          [store](const EdgeInput& e) { put(store, e); });
      if (!store->flush().is_ok() || (b % 4 == 3 && !store->checkpoint().is_ok())) {
        ::_exit(3);
      }
    }
    ::_exit(0);
  }
  constexpr int kReaders = 3;
  pid_t readers[kReaders];
  for (int r = 0; r < kReaders; ++r) {
    readers[r] = ::fork();
    ASSERT_GE(readers[r], 0);
    if (readers[r] == 0) {
      // Each round: open as the programs do, then replay the whole log,
      // which has at least as much, and compare at the first's snapshot.
      for (int round = 0; round < 15; ++round) {
        Opened fast = open_store(path, {});
        Opened slow = open_store(path, {.replay_log = true});
        // A batch being appended reads as a torn tail; nothing else is noted.
        if (!fast.status.is_ok() || !slow.status.is_ok() ||
            std::any_of(
                fast.report.notes.begin(), fast.report.notes.end(),
                [](const std::string& note) { return note.find("torn") == std::string::npos; })) {
          ::_exit(2);
        }
        // The first line of a rendering names the store's own snapshot.
        const std::uint64_t at = fast.store->db().snapshot();
        const auto reads = [at](const TessarinDB& db) {
          const std::string text = render(db, at, true);
          return text.substr(text.find('\n'));
        };
        if (slow.store->db().snapshot() < at ||
            reads(fast.store->db()) != reads(slow.store->db()) ||
            render_names(fast.store->db(), at) != render_names(slow.store->db(), at)) {
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
  }
  for (int r = 0; r < kReaders; ++r) {
    int status = 0;
    ASSERT_EQ(::waitpid(readers[r], &status, 0), readers[r]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << r;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer_pid, &status, 0), writer_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Readers that refresh ------------------------------------------------------------

// Where each batch of a store file ends, by its frames.
std::vector<std::uint64_t> batch_ends(const std::string& bytes) {
  std::vector<std::uint64_t> ends;
  for (std::uint64_t at = 32; at + 32 <= bytes.size();) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    at += 32 + length;
    ends.push_back(at);
  }
  return ends;
}

// Writes `bytes` into `path` at `offset` without truncating: the file stays
// the one a reader holds open.
void write_at(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  if (!fs::exists(path)) {
    write_file(path, "");
  }
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The records and the name index at `snapshot`, without the rendering's
// first line, which names the store's own snapshot.
std::string reads_at(const TessarinDB& db, std::uint64_t snapshot) {
  const std::string records = render(db, snapshot, true);
  return records.substr(records.find('\n')) + render_names(db, snapshot);
}

// A reader opened on the first batch of a store takes the rest as it is
// appended, a part at a time: a batch cut short, one whose frame is cut
// short and one whole in length that fails its checksum are each left for a
// later refresh, and every refresh reads, at its snapshot, what an open of
// the whole store reads there, while earlier snapshots read as before.
TEST(StoreFile, ARefreshReadsTheWholeBatchesAppendedSinceTheLastOneItRead) {
  TempDir dir;
  const std::string whole_path = dir.file("whole.tsdb");
  make_checkpointed(whole_path);
  const std::string bytes = read_file(whole_path);
  const std::vector<std::uint64_t> ends = batch_ends(bytes);
  ASSERT_EQ(ends.size(), 5U);
  ASSERT_EQ(ends.back(), bytes.size());
  Opened whole = open_store(whole_path, {.replay_log = true});
  ASSERT_TRUE(whole.status.is_ok()) << whole.status.message;

  const std::string path = dir.file("growing.tsdb");
  write_file(path, bytes.substr(0, ends[0]));
  Opened reader = open_store(path, {});
  ASSERT_TRUE(reader.status.is_ok()) << reader.status.message;
  const std::uint64_t first = reader.store->flushed_snapshot();
  const std::string first_reads = reads_at(reader.store->db(), first);

  std::string flipped = bytes.substr(0, ends[3]);
  flipped.back() = static_cast<char>(flipped.back() ^ 0x40);
  const struct Step {
    const char* name;
    std::string file;  // what the file holds before the refresh
    std::uint64_t batches;
  } steps[] = {
      {"a frame cut short", bytes.substr(0, ends[0] + 10), 1},
      {"a batch cut short", bytes.substr(0, ends[1] - 1), 1},
      {"two batches whole", bytes.substr(0, ends[2]), 3},
      {"nothing new", bytes.substr(0, ends[2]), 3},
      {"a whole batch failing its checksum", flipped, 3},
      {"that batch mended and the next cut short", bytes.substr(0, ends[4] - 5), 4},
      {"the rest", bytes, 5},
  };
  for (const Step& step : steps) {
    write_at(path, 0, step.file);
    StoreFileReport report;
    const Status status = reader.store->refresh(&report);
    ASSERT_TRUE(status.is_ok()) << step.name << ": " << status.message;
    const std::uint64_t end = ends[step.batches - 1];
    EXPECT_EQ(report.batches, step.batches) << step.name;
    EXPECT_EQ(report.bytes, end) << step.name;
    EXPECT_EQ(report.dropped_bytes, step.file.size() - end) << step.name;
    ASSERT_EQ(report.notes.size(), step.file.size() > end ? 1U : 0U) << step.name;
    if (!report.notes.empty()) {
      EXPECT_TRUE(report.notes[0].starts_with(path + ": byte " + std::to_string(end) +
                                              ": ignored a torn or corrupt last batch ("))
          << step.name << ": " << report.notes[0];
    }
    const std::uint64_t at = reader.store->flushed_snapshot();
    EXPECT_EQ(report.puts, at) << step.name;
    EXPECT_EQ(reader.store->db().snapshot(), at) << step.name;
    EXPECT_EQ(reads_at(reader.store->db(), at), reads_at(whole.store->db(), at)) << step.name;
    EXPECT_EQ(reads_at(reader.store->db(), first), first_reads) << step.name;
  }
  expect_same_reads(reader.store->db(), whole.store->db(), "refreshed");

  // A writer appends every batch itself: it has nothing to read. A reader
  // names it, as a refused writer would, and no one once it is gone.
  EXPECT_EQ(reader.store->writer_process(), "");
  Opened writing = open_store(path, writer());
  ASSERT_TRUE(writing.status.is_ok()) << writing.status.message;
  StoreFileReport report;
  EXPECT_TRUE(writing.store->refresh(&report).is_ok());
  EXPECT_EQ(report.batches, 5U);
  EXPECT_EQ(writing.store->refresh(nullptr).code, StatusCode::invalid_argument);
  const std::string holder = reader.store->writer_process();
  EXPECT_TRUE(
      holder.starts_with("process " + std::to_string(platform::current_pid()) + " (started "))
      << holder;
  EXPECT_EQ(open_store(path, writer()).status.message,
            path + ": another writer holds the store: " + holder);
  writing.store.reset();
  EXPECT_EQ(reader.store->writer_process(), "");
}

// A file that was not only appended to since the reader read it, or a store
// whose name leads elsewhere now, fails the refresh with the file, the byte
// and what is wrong; the store stays at the last whole batch it read, and
// every later refresh fails alike.
TEST(StoreFile, ARefreshRefusesAStoreThatWasNotOnlyAppendedTo) {
  TempDir dir;
  const std::string whole_path = dir.file("whole.tsdb");
  make_checkpointed(whole_path);
  const std::string bytes = read_file(whole_path);
  const std::vector<std::uint64_t> ends = batch_ends(bytes);
  ASSERT_EQ(ends.size(), 5U);
  const std::string path = dir.file("meddled.tsdb");
  const std::string end = std::to_string(ends[1]);
  const struct Case {
    const char* name;
    std::function<void(StoreFile*)> meddle;
    StatusCode code;
    std::string says;  // after "<path>"
  } cases[] = {
      {"cut short", [&](StoreFile*) { fs::resize_file(path, ends[1] - 1); }, StatusCode::io_error,
       ": byte " + end + ": the file is " + std::to_string(ends[1] - 1) +
           " bytes long, but the batches this reader read end here"},
      {"a read batch rewritten",
       [&](StoreFile*) {
         std::string changed = bytes.substr(0, ends[2]);
         changed[ends[1] - 1] = static_cast<char>(changed[ends[1] - 1] ^ 1);
         write_at(path, 0, changed);
       },
       StatusCode::io_error,
       ": byte " + end + ": the bytes before this point are not the ones this reader read"},
      {"damage before a later whole batch",
       [&](StoreFile*) {
         std::string changed = bytes;
         changed[ends[1] + 40] = static_cast<char>(changed[ends[1] + 40] ^ 1);
         write_at(path, 0, changed);
       },
       StatusCode::invalid_argument,
       ": byte " + end + ": batch checksum mismatch before the last batch"},
      {"the name replaced",
       [&](StoreFile*) {
         write_file(dir.file("other.tsdb"), bytes);
         fs::rename(dir.file("other.tsdb"), path);
       },
       StatusCode::io_error, ": the name no longer leads to the file this reader opened"},
      {"puts of its own",
       [&](StoreFile* store) {
         put(store, named("not in the file"));
         write_at(path, 0, bytes);
       },
       StatusCode::invalid_argument, ": puts were made in this reader's store"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(path, ignored);
    write_file(path, bytes.substr(0, ends[1]));
    Opened reader = open_store(path, {});
    ASSERT_TRUE(reader.status.is_ok()) << c.name << ": " << reader.status.message;
    const std::uint64_t at = reader.store->flushed_snapshot();
    const std::string reads = reads_at(reader.store->db(), at);
    c.meddle(reader.store.get());
    StoreFileReport report;
    const Status status = reader.store->refresh(&report);
    EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
    EXPECT_TRUE(status.message.starts_with(path + c.says)) << c.name << ": " << status.message;
    EXPECT_EQ(report.puts, at) << c.name;
    EXPECT_EQ(reader.store->flushed_snapshot(), at) << c.name;
    EXPECT_EQ(reads_at(reader.store->db(), at), reads) << c.name;
    EXPECT_EQ(reader.store->refresh(&report).message, status.message) << c.name;
  }
}

// Batch b of the tests with readers that refresh: the crash test's batch,
// and in every fourth one a node of 128 KiB, so that an append spans many
// pages and a reader may meet it half-written.
void refresh_batch(std::uint64_t b, const std::function<NodeId(const NodeInput&)>& node,
                   const std::function<void(const EdgeInput&)>& edge) {
  crash_batch(b, node, edge);
  if (b % 4 == 1) {
    NodeInput input = named("long " + std::to_string(b));
    input.text += std::string(128 * 1024, static_cast<char>('a' + b % 26));
    node(input);
  }
}

// The snapshot at the end of each of the first `count` batches of
// `refresh_batch`, from 0 for none.
std::vector<std::uint64_t> refresh_batch_ends(std::uint64_t count) {
  TessarinDB db(kDimension);
  std::vector<std::uint64_t> ends = {0};
  for (std::uint64_t b = 0; b < count; ++b) {
    refresh_batch(b, node_into(db), edge_into(db));
    ends.push_back(db.snapshot());
  }
  return ends;
}

// Appends `refresh_batch` batches to the store as its writer, from the one
// after its last, up to `last`; reports each flushed batch with a byte on
// `ready` when it is open. Checkpoints after every third batch.
[[noreturn]] void append_batches(const std::string& path, std::uint64_t last, int ready) {
  Opened opened = open_store(path, writer(true));
  if (!opened.status.is_ok()) {
    std::fprintf(stderr, "writer: %s\n", opened.status.message.c_str());
    ::_exit(2);
  }
  StoreFile* store = opened.store.get();
  for (std::uint64_t b = opened.report.batches; b < last; ++b) {
    refresh_batch(
        b, [store](const NodeInput& n) { return put(store, n); },
        [store](const EdgeInput& e) { put(store, e); });
    if (!store->flush().is_ok() || (b % 3 == 2 && !store->checkpoint().is_ok())) {
      ::_exit(3);
    }
    if (ready >= 0) {
      (void)!::write(ready, "b", 1);
    }
  }
  ::_exit(0);
}

// A reader in a process of its own: opens the store once, then refreshes it
// over and over, until it holds `until` batches or, when `stop` is a pipe,
// until the pipe closes, and then once more. Every refresh must succeed,
// stop at the end of a whole batch (one of `ends`), note nothing but a
// batch not yet whole, and read at its snapshot exactly what an open that
// replays the whole log reads there. Returns the process's exit status.
int follow(const std::string& path, const std::vector<std::uint64_t>& ends, std::uint64_t until,
           int stop) {
  Opened reader = open_store(path, {});
  if (!reader.status.is_ok()) {
    std::fprintf(stderr, "reader: %s\n", reader.status.message.c_str());
    return 2;
  }
  if (stop >= 0) {
    ::fcntl(stop, F_SETFL, O_NONBLOCK);
  }
  StoreFile* store = reader.store.get();
  std::uint64_t checked = ~std::uint64_t{0};
  std::uint64_t torn = 0;
  for (bool last = false;;) {
    if (stop >= 0 && !last) {
      char byte = 0;
      last = ::read(stop, &byte, 1) == 0;
    }
    StoreFileReport report;
    const Status status = store->refresh(&report);
    if (!status.is_ok()) {
      std::fprintf(stderr, "reader: %s\n", status.message.c_str());
      return 3;
    }
    for (const std::string& note : report.notes) {
      if (note.find("ignored a torn or corrupt last batch") == std::string::npos) {
        std::fprintf(stderr, "reader: %s\n", note.c_str());
        return 4;
      }
    }
    torn += report.dropped_bytes > 0 ? 1 : 0;
    const std::uint64_t at = store->flushed_snapshot();
    if (std::find(ends.begin(), ends.end(), at) == ends.end() || report.puts != at) {
      std::fprintf(stderr, "reader: snapshot %llu is not at the end of a batch\n",
                   static_cast<unsigned long long>(at));
      return 5;
    }
    if (at != checked || last) {
      Opened fresh = open_store(path, {.replay_log = true});
      if (!fresh.status.is_ok() || fresh.store->db().snapshot() < at ||
          (last && fresh.store->db().snapshot() != at) ||
          reads_at(store->db(), at) != reads_at(fresh.store->db(), at)) {
        std::fprintf(stderr, "reader: at snapshot %llu it reads otherwise than a fresh open\n",
                     static_cast<unsigned long long>(at));
        return 6;
      }
      checked = at;
    } else {
      // Nothing new: leave the processor to the writer for a moment.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (last || (stop < 0 && report.batches >= until)) {
      break;
    }
  }
  std::printf("reader %d: %llu refreshes met a batch not yet whole\n", static_cast<int>(::getpid()),
              static_cast<unsigned long long>(torn));
  std::fflush(stdout);
  return 0;
}

// One writer appends and checkpoints while readers in other processes each
// keep one store open and refresh it: every refresh reads, at its snapshot,
// what a fresh open reads there.
TEST(StoreFile, ReadersThatRefreshInOtherProcessesReadWhatAFreshOpenReads) {
  TempDir dir;
  const std::string path = dir.file("shared.tsdb");
  {
    Opened built = open_store(path, writer(true));
    ASSERT_TRUE(built.status.is_ok());
  }
  constexpr std::uint64_t kBatches = 40;
  const std::vector<std::uint64_t> ends = refresh_batch_ends(kBatches);
  constexpr int kReaders = 3;
  pid_t readers[kReaders];
  for (int r = 0; r < kReaders; ++r) {
    readers[r] = ::fork();
    ASSERT_GE(readers[r], 0);
    if (readers[r] == 0) {
      ::_exit(follow(path, ends, kBatches, -1));
    }
  }
  const pid_t writer_pid = ::fork();
  ASSERT_GE(writer_pid, 0);
  if (writer_pid == 0) {
    append_batches(path, kBatches, -1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer_pid, &status, 0), writer_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(::waitpid(readers[r], &status, 0), readers[r]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "reader " << r << " ended with " << WEXITSTATUS(status);
  }
}

// Writers, one after another, are killed with SIGKILL at random moments,
// some while appending, while readers refresh: no refresh ever stops inside
// a batch or fails on a torn end, and once the last writer is dead every
// reader holds exactly what a fresh open holds.
TEST(StoreFile, AReaderNeverSeesAHalfWrittenBatchOfAKilledWriter) {
  TempDir dir;
  const std::string path = dir.file("killed.tsdb");
  {
    Opened built = open_store(path, writer(true));
    ASSERT_TRUE(built.status.is_ok());
  }
  constexpr int kRounds = 12;
  constexpr std::uint64_t kPerRound = 8;
  const std::vector<std::uint64_t> ends = refresh_batch_ends(kRounds * kPerRound);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  constexpr int kReaders = 2;
  pid_t readers[kReaders];
  for (int r = 0; r < kReaders; ++r) {
    readers[r] = ::fork();
    ASSERT_GE(readers[r], 0);
    if (readers[r] == 0) {
      ::close(stop[1]);
      ::_exit(follow(path, ends, 0, stop[0]));
    }
  }
  ::close(stop[0]);
  std::mt19937 random(20261214);
  std::uint64_t batches = 0;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      append_batches(path, batches + kPerRound, ready[1]);
    }
    ::close(ready[1]);
    // Killed after a random number of its batches and a moment more,
    // which often lands inside the next append.
    char bytes[kPerRound] = {};
    const std::size_t wanted = random() % 4;
    for (std::size_t got = 0; got < wanted;) {
      const ssize_t n = ::read(ready[0], bytes, wanted - got);
      ASSERT_GT(n, 0) << "round " << round;
      got += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2'000));
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    Opened after = open_store(path, {});
    ASSERT_TRUE(after.status.is_ok()) << "round " << round << ": " << after.status.message;
    batches = after.report.batches;
  }
  ::close(stop[1]);
  for (int r = 0; r < kReaders; ++r) {
    int status = 0;
    ASSERT_EQ(::waitpid(readers[r], &status, 0), readers[r]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "reader " << r << " ended with " << WEXITSTATUS(status);
  }
  EXPECT_GT(batches, 0U);
}

// --- The lock ----------------------------------------------------------------------

TEST(StoreFile, ASecondWriterIsRefusedAndReadersNeedNoLock) {
  TempDir dir;
  const std::string path = dir.file("locked.tsdb");
  Opened first = open_store(path, writer(true));
  ASSERT_TRUE(first.status.is_ok()) << first.status.message;

  Opened second = open_store(path, writer());
  EXPECT_EQ(second.status.code, StatusCode::already_exists);
  EXPECT_TRUE(
      second.status.message.starts_with(path + ": another writer holds the store: " + "process " +
                                        std::to_string(platform::current_pid()) + " (started "))
      << second.status.message;
  EXPECT_EQ(second.store, nullptr);

  Opened reader = open_store(path, {});
  EXPECT_TRUE(reader.status.is_ok()) << reader.status.message;

  // A writer in another process: refused while it lives, free as soon as it
  // was killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  first.store.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Opened held = open_store(path, writer());
    const char byte = held.status.is_ok() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ::close(ready[0]);
  ::close(ready[1]);
  Opened refused = open_store(path, writer());
  EXPECT_EQ(refused.status.code, StatusCode::already_exists);
  EXPECT_NE(refused.status.message.find("process " + std::to_string(child) + " (started "),
            std::string::npos)
      << refused.status.message;

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Opened taker = open_store(path, writer());
  ASSERT_TRUE(taker.status.is_ok()) << taker.status.message;
  EXPECT_TRUE(taker.report.notes.empty());
}

// The lock belongs to the file: every name that leads to it meets the same
// lock, and a writer that came through one name leaves the store whole for
// the others.
TEST(StoreFile, EveryNameOfTheFileMeetsTheSameLock) {
  TempDir dir;
  const std::string path = dir.file("named.tsdb");
  const std::string symlink = dir.file("symlink.tsdb");
  const std::string hard_link = dir.file("hard_link.tsdb");
  Opened first = open_store(path, writer(true));
  ASSERT_TRUE(first.status.is_ok()) << first.status.message;
  put(first.store.get(), named("first"));
  ASSERT_TRUE(first.store->flush().is_ok());
  fs::create_symlink(path, symlink);
  fs::create_hard_link(path, hard_link);

  const std::string holder = ": another writer holds the store: process " +
                             std::to_string(platform::current_pid()) + " (started ";
  for (const std::string& name : {symlink, hard_link, dir.file("./named.tsdb")}) {
    Opened second = open_store(name, writer());
    EXPECT_EQ(second.status.code, StatusCode::already_exists) << name;
    EXPECT_TRUE(second.status.message.starts_with(name + holder)) << second.status.message;
    Opened reader = open_store(name, {});
    ASSERT_TRUE(reader.status.is_ok()) << name << ": " << reader.status.message;
    EXPECT_EQ(reader.report.puts, 1U) << name;
  }
  first.store.reset();

  // Each name in turn writes a batch; through any name the store holds all.
  std::uint64_t puts = 1;
  for (const std::string& name : {hard_link, symlink, path}) {
    Opened next = open_store(name, writer());
    ASSERT_TRUE(next.status.is_ok()) << name << ": " << next.status.message;
    EXPECT_EQ(next.report.puts, puts) << name;
    put(next.store.get(), named(name));
    ASSERT_TRUE(next.store->flush().is_ok()) << name;
    ++puts;
  }
  for (const std::string& name : {path, symlink, hard_link}) {
    Opened reader = open_store(name, {});
    ASSERT_TRUE(reader.status.is_ok()) << name << ": " << reader.status.message;
    EXPECT_EQ(reader.report.batches, 4U) << name;
    EXPECT_EQ(reader.report.dropped_bytes, 0U) << name;
  }
}

// A file beside the store named like a lock is just a file, whatever
// process it names: only a live writer holding the store itself refuses.
TEST(StoreFile, ALockFileBesideTheStoreHoldsNothing) {
  TempDir dir;
  const std::string path = dir.file("beside.tsdb");
  ASSERT_TRUE(open_store(path, writer(true)).status.is_ok());
  const std::string pid = std::to_string(platform::current_pid());
  for (const std::string& lock :
       {"pid " + pid + "\nstart_time " +
            std::to_string(platform::current_process_start_time().value_or(0)) + "\n",
        std::string("pid 0\nstart_time unknown\n"), std::string("pid 1\nstart_time 1\n"),
        std::string()}) {
    write_file(path + ".lock", lock);
    Opened opened = open_store(path, writer());
    ASSERT_TRUE(opened.status.is_ok()) << lock << ": " << opened.status.message;
    EXPECT_TRUE(opened.report.notes.empty()) << lock;
    opened.store.reset();
    EXPECT_EQ(read_file(path + ".lock"), lock) << "left alone";
  }
}

// Whatever else writes to the file behind a writer's back (a program that
// takes no lock, a copy put in its place), the writer appends nothing after
// it, every later flush refuses too, and what it had flushed stays readable.
TEST(StoreFile, AWriterAppendsNothingAfterAnythingElseWroteToTheFile) {
  TempDir dir;
  const std::string path = dir.file("shared.tsdb");
  const std::string other = dir.file("other.tsdb");
  const struct Case {
    const char* name;
    std::function<void(const std::string& bytes)> meddle;
    // The refusal after "<path>", given where the writer's batches end.
    std::function<std::string(std::uint64_t end)> says;
    bool appended;  // the meddling left the writer's batches in the file
  } cases[] = {
      {"bytes appended",
       [&](const std::string&) { std::ofstream(path, std::ios::binary | std::ios::app) << "x"; },
       [](std::uint64_t end) {
         return ": byte " + std::to_string(end) + ": the file is " + std::to_string(end + 1) +
                " bytes long";
       },
       true},
      {"a batch rewritten in place",
       [&](const std::string& bytes) {
         std::string changed = bytes;
         changed.back() = static_cast<char>(changed.back() ^ 1);
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
       },
       [](std::uint64_t end) {
         return ": byte " + std::to_string(end) +
                ": the bytes before this point are not the ones this writer left";
       },
       false},
      {"the name replaced",
       [&](const std::string& bytes) {
         write_file(other, bytes);
         fs::rename(other, path);
       },
       [](std::uint64_t) { return ": the name no longer leads to the file this writer opened"; },
       false},
      {"the name removed", [&](const std::string&) { fs::remove(path); },
       [](std::uint64_t) { return ": the name no longer leads to the file this writer opened"; },
       false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(path, ignored);
    Opened opened = open_store(path, writer(true));
    ASSERT_TRUE(opened.status.is_ok()) << c.name << ": " << opened.status.message;
    put(opened.store.get(), named("acknowledged"));
    ASSERT_TRUE(opened.store->flush().is_ok()) << c.name;
    const std::string acknowledged = read_file(path);
    c.meddle(acknowledged);
    const std::string meddled = read_file(path);

    put(opened.store.get(), named("refused"));
    Status flushed = opened.store->flush();
    EXPECT_EQ(flushed.code, StatusCode::io_error) << c.name;
    EXPECT_TRUE(flushed.message.starts_with(path + c.says(acknowledged.size())))
        << c.name << ": " << flushed.message;
    EXPECT_TRUE(flushed.message.ends_with("nothing was written; reopen the store"))
        << c.name << ": " << flushed.message;
    EXPECT_EQ(read_file(path), meddled) << c.name << ": nothing was written";
    EXPECT_EQ(opened.store->flush().message, flushed.message) << c.name << ": and never will be";
    opened.store.reset();

    if (c.appended) {
      // The stray byte is a torn end; the acknowledged batch is all there.
      Opened reopened = open_store(path, writer());
      ASSERT_TRUE(reopened.status.is_ok()) << c.name << ": " << reopened.status.message;
      EXPECT_EQ(reopened.report.puts, 1U) << c.name;
      EXPECT_EQ(reopened.report.dropped_bytes, 1U) << c.name;
      EXPECT_EQ(read_file(path), acknowledged) << c.name;
    }
  }
}

// Anything but a regular file is refused at once, to a reader, a writer and
// a creating writer alike; a FIFO in particular is never waited on.
TEST(StoreFile, OnlyARegularFileIsAStore) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.tsdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder.tsdb");
  fs::create_directory(folder);
  const std::string socket_path = dir.file("socket.tsdb");
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "a FIFO"},
      {folder, "a directory"},
      {"/dev/null", "a character device"},
      {socket_path, "a socket"},
  };
  // A FIFO that was waited on would hang the test: the alarm ends it instead.
  ::alarm(30);
  for (const Case& c : cases) {
    for (const StoreFileOptions& options : {StoreFileOptions{}, writer(), writer(true)}) {
      Opened opened = open_store(c.path, options);
      EXPECT_EQ(opened.status.code, StatusCode::invalid_argument) << c.path;
      EXPECT_EQ(opened.status.message, c.path + ": byte 0: not a store: the path names " + c.kind +
                                           ", and a store is a regular file")
          << c.path;
    }
  }
  ::alarm(0);
  ::close(socket_fd);
}

}  // namespace
}  // namespace tessarin
