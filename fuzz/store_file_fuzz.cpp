// Fuzz target: StoreFile::open on arbitrary file content.
//
// Input: one byte of options, then the file's bytes. Bit 0 makes the target
// rewrite the header's and every batch's checksums to match the bytes, so
// that the fuzzer reaches the record decoder instead of stopping at the first
// checksum; bit 1 asks for the writer checks below; bits 2-3 ask for a
// dimension (0: the file's, 1: 4, 2: 8, 3: 1); bit 4 asks for the checkpoint
// checks below, and then the input's last byte says how many changes (0 to
// 7) to make to the checkpoint, each three bytes before it (a 16-bit offset
// and a byte to xor there); bit 5 reseals the changed checkpoint's checksums;
// bit 6, without bit 4, asks for the refresh checks below, and then the
// input's last two bytes say where to split the file (a 16-bit offset).
//
// An open either fails with a message that names the file and a byte, or
// gives a store whose reads all work and agree with each other. With bit 1 a
// successful open is followed by a writer's open, which must cut off exactly
// the dropped tail and give the same store, and by a copy of every record
// into a new store file, which must read back the same. With bit 4 a writer
// checkpoints the store, the checkpoint is changed, and the store opened
// again: an unchanged checkpoint is used, and any other is used only when it
// reads exactly as the log (checksums alone hold), or stops the first read
// that meets a changed chunk of its image with a message naming it and the
// byte, or is ignored with a note; a resealed one may read otherwise, but
// its reads all work or stop the same way, never past what they index. With
// bit 6 a reader opens the file's bytes before the split, the rest is
// appended, and a refresh must end exactly where an open of the whole file
// ends: the same store and report, or the same error.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../host/crc32c.h"
#include "../host/store_image.h"
#include "fuzz_input.h"
#include "tessarin/collaborators.h"
#include "tessarin/store_file.h"

namespace {

using tessarin::fuzz::require;

namespace fs = std::filesystem;

// A folder of this process's own, in memory when the system offers one, so
// that the writer's syncs cost nothing; removed when the fuzzer exits.
fs::path made_folder;

void remove_work_folder() {
  std::error_code ignored;
  fs::remove_all(made_folder, ignored);
}

const fs::path& work_folder() {
  if (made_folder.empty()) {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tessarin_store_fuzz_XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "a work folder can be made");
    made_folder = pattern;
    std::atexit(remove_work_folder);
  }
  return made_folder;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good(), "the input file can be written");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void set_le32(std::string* bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint32_t crc(const std::string& bytes, std::size_t at, std::size_t length) {
  return tessarin::crc32c::extend(0, bytes.data() + at, length);
}

// Makes every checksum that the bytes leave room for agree with its bytes:
// the header's, then batch by batch the payload's (over what there is of it)
// and the frame's.
void fix_checksums(std::string* bytes) {
  if (bytes->size() < 32) {
    return;
  }
  set_le32(bytes, 28, crc(*bytes, 0, 28));
  std::size_t at = 32;
  while (bytes->size() - at >= 32) {
    const std::uint64_t length = get_le(*bytes, at, 8);
    const std::size_t available = bytes->size() - at - 32;
    const std::size_t covered = length < available ? static_cast<std::size_t>(length) : available;
    set_le32(bytes, at + 24, crc(*bytes, at + 32, covered));
    set_le32(bytes, at + 28, crc(*bytes, at, 28));
    if (length > available) {
      return;
    }
    at += 32 + static_cast<std::size_t>(length);
  }
}

// Reads every record and index of the store and checks that they agree.
void check_reads(const tessarin::TessarinDB& db) {
  const std::uint64_t snapshot = db.snapshot();
  const std::uint64_t nodes = db.node_count(snapshot);
  const std::uint64_t edges = db.edge_count(snapshot);
  const std::vector<tessarin::CurationRecord> curation = db.curation_records(0, snapshot);
  require(nodes + edges + curation.size() == snapshot,
          "every put is a node, an edge, a retraction or a catalog");
  for (const tessarin::CurationRecord& record : curation) {
    for (const tessarin::EdgeId edge : record.edges) {
      const std::optional<std::uint64_t> from = db.retracted_at(edge, snapshot);
      require(from.has_value() && *from <= record.snapshot, "a retracted edge reads so");
      require(!db.retracted_at(edge, *from - 1).has_value(), "not before its retraction");
    }
  }
  std::uint64_t previous = 0;
  for (std::uint64_t id = 1; id <= nodes; ++id) {
    const auto node_id = static_cast<tessarin::NodeId>(id);
    const std::optional<tessarin::Node> node = db.get_node(node_id, snapshot);
    require(node.has_value() && node->id == node_id, "every node up to the count is there");
    require(node->embedding.size() == db.dimension(), "an embedding is as wide as the store");
    require(node->store_tail.created_snapshot > previous, "snapshots grow with ids");
    previous = node->store_tail.created_snapshot;
    require(!db.get_node(node_id, node->store_tail.created_snapshot - 1).has_value(),
            "a node is not there before it was put");
    for (const auto& [key, value] : node->metadata) {
      const std::vector<tessarin::NodeId> found = db.metadata_search(key, value, ~0ULL);
      require(std::find(found.begin(), found.end(), node_id) != found.end(),
              "a node is found by its metadata");
    }
    (void)db.nearest_nodes(node->embedding, 3, snapshot);
    for (const tessarin::Edge& edge : db.outgoing_edges(node_id, snapshot)) {
      require(edge.source == node_id, "an outgoing edge leaves its node");
    }
    for (const tessarin::Edge& edge : db.incoming_edges(node_id, snapshot)) {
      require(edge.target == node_id, "an incoming edge arrives at its node");
    }
  }
  require(!db.get_node(static_cast<tessarin::NodeId>(nodes + 1), snapshot).has_value(),
          "no node beyond the count");
  for (std::uint64_t id = 1; id <= edges; ++id) {
    const auto edge_id = static_cast<tessarin::EdgeId>(id);
    const std::optional<tessarin::Edge> edge = db.get_edge(edge_id, snapshot);
    require(edge.has_value() && edge->id == edge_id, "every edge up to the count is there");
    const std::uint64_t created = edge->store_tail.created_snapshot;
    require(db.get_node(edge->source, created).has_value() &&
                db.get_node(edge->target, created).has_value(),
            "an edge joins nodes that existed when it was put");
  }
}

// The same reads, field by field and bit for bit, as one text.
std::string render(const tessarin::TessarinDB& db) {
  const std::uint64_t snapshot = db.snapshot();
  std::string out;
  for (tessarin::NodeId id = 1; id <= db.node_count(snapshot); ++id) {
    const tessarin::Node n = *db.get_node(id, snapshot);
    out += std::to_string(n.id) + n.text + std::to_string(n.signature) + std::to_string(n.group) +
           std::to_string(n.primary) + std::to_string(n.secondary) + std::to_string(n.tertiary) +
           std::to_string(n.extra_flag) + std::to_string(n.store_tail.created_snapshot);
    for (const float value : n.embedding) {
      out += ' ' + std::to_string(std::bit_cast<std::uint32_t>(value));
    }
    if (n.lattice_position) {
      out += '@' + std::to_string(n.lattice_position->q) + ',' +
             std::to_string(n.lattice_position->r) + ',' +
             std::to_string(n.lattice_position->layer);
    }
    for (const auto& [key, value] : n.metadata) {
      out += std::to_string(key.size()) + key + std::to_string(value.size()) + value;
    }
    out += '\n';
  }
  for (tessarin::EdgeId id = 1; id <= db.edge_count(snapshot); ++id) {
    const tessarin::Edge e = *db.get_edge(id, snapshot);
    out += std::to_string(e.id) + ' ' + std::to_string(e.source) + ' ' + std::to_string(e.target) +
           ' ' + std::to_string(static_cast<int>(e.kind)) + ' ' +
           std::to_string(static_cast<int>(e.relation_class)) + ' ' +
           std::to_string(std::bit_cast<std::uint64_t>(e.confidence)) + ' ' +
           std::to_string(e.link_kind) + ' ' + std::to_string(e.link_class) + ' ' +
           std::to_string(e.layout_link) + ' ' +
           std::to_string(std::bit_cast<std::uint64_t>(e.weight)) + ' ' +
           std::to_string(e.store_tail.created_snapshot);
    for (const auto& [key, value] : e.metadata) {
      out += std::to_string(key.size()) + key + std::to_string(value.size()) + value;
    }
    out += '\n';
  }
  for (const tessarin::CurationRecord& record : db.curation_records(0, snapshot)) {
    out += std::to_string(static_cast<int>(record.kind)) + ' ' + std::to_string(record.snapshot) +
           ' ' + std::to_string(record.text.size()) + record.text;
    for (const tessarin::EdgeId edge : record.edges) {
      out += ' ' + std::to_string(edge);
    }
    for (const auto& [key, value] : record.metadata) {
      out += std::to_string(key.size()) + key + std::to_string(value.size()) + value;
    }
    out += '\n';
  }
  return out;
}

// Calls every read of the store, for whatever it answers: a checkpoint whose
// checksums were resealed over changed bytes may hold a different store, but
// never one that a read cannot walk.
void touch_reads(const tessarin::TessarinDB& db) {
  const std::uint64_t snapshot = db.snapshot();
  const std::uint64_t nodes = db.node_count(snapshot);
  for (std::uint64_t id = 0; id <= nodes + 1; ++id) {
    const auto node_id = static_cast<tessarin::NodeId>(id);
    const std::optional<tessarin::Node> node = db.get_node(node_id, snapshot);
    (void)db.outgoing_edges(node_id, snapshot);
    (void)db.incoming_edges(node_id, snapshot);
    (void)db.node_relations(node_id, snapshot);
    (void)db.node_text(node_id, snapshot);
    if (!node) {
      continue;
    }
    (void)db.nearest_nodes(node->embedding, 3, snapshot);
    for (const auto& [key, value] : node->metadata) {
      (void)db.metadata_search(key, value, 8);
      (void)db.nodes_named(value, snapshot);
      (void)db.nodes_with_word(value, 8, snapshot);
      (void)db.nodes_with_word_count(value, snapshot);
      (void)db.name_words_near(value, 2, 4, snapshot);
    }
  }
  for (std::uint64_t id = 0; id <= db.edge_count(snapshot) + 1; ++id) {
    (void)db.get_edge(static_cast<tessarin::EdgeId>(id), snapshot);
    (void)db.retracted_at(static_cast<tessarin::EdgeId>(id), snapshot);
  }
  for (const std::string& relation : db.relation_names(snapshot)) {
    (void)db.edges_with("relation_id", relation, snapshot);
  }
  (void)db.edge_tally("relation_id", snapshot);
  (void)db.curation_records(0, snapshot);
  (void)db.catalog_text(snapshot);
}

// A read that meets damage in a mapped checkpoint stops the process by
// default; here it throws, so that the target can judge where it stopped.
struct ImageDamage {
  std::string message;
};

[[noreturn]] void throw_image_damage(const std::string& message) {
  throw ImageDamage{message};
}

// Makes every checksum of a checkpoint agree with its bytes: each 4096
// bytes of the image's, each 4096 bytes of those checksums', then that of
// the page checksums (at 112) and the header's (at 116). The image's length
// is at 104; one that does not fit the file leaves the chunks as they are.
void reseal_checkpoint(std::string* checkpoint) {
  const std::uint64_t length = get_le(*checkpoint, 104, 8);
  const std::size_t room = checkpoint->size() - 120;
  const std::uint64_t sums_length = (length + 4095) / 4096 * 4;
  const std::uint64_t pages_length = (sums_length + 4095) / 4096 * 4;
  if (length <= room && sums_length + pages_length == room - length) {
    const std::size_t sums_at = 120 + length;
    for (std::size_t at = 0; at < length; at += 4096) {
      set_le32(checkpoint, sums_at + at / 4096 * 4,
               crc(*checkpoint, 120 + at, std::min<std::size_t>(4096, length - at)));
    }
    for (std::size_t at = 0; at < sums_length; at += 4096) {
      set_le32(checkpoint, sums_at + sums_length + at / 4096 * 4,
               crc(*checkpoint, sums_at + at, std::min<std::size_t>(4096, sums_length - at)));
    }
    set_le32(checkpoint, 112, crc(*checkpoint, sums_at + sums_length, pages_length));
  }
  set_le32(checkpoint, 116, crc(*checkpoint, 0, 116));
}

// Checkpoints the store at `path`, changes the checkpoint as `changes` say,
// and opens the store again.
void check_checkpoint(const std::string& path, const std::string& read, std::string_view changes,
                      bool reseal) {
  std::unique_ptr<tessarin::StoreFile> store;
  tessarin::StoreFileReport report;
  require(tessarin::StoreFile::open(path, {.writer = true}, &store, &report).is_ok(),
          "what a reader opens, a writer opens");
  require(store->checkpoint().is_ok(), "a writer checkpoints");
  store.reset();
  const std::string checkpoint_path = tessarin::StoreFile::checkpoint_path(path);
  if (report.batches == 0) {
    require(!fs::exists(checkpoint_path), "no batch, no checkpoint");
    return;
  }
  std::string checkpoint = read_file(checkpoint_path);
  require(checkpoint.size() >= 120, "a checkpoint holds its header");
  for (std::size_t i = 0; i + 3 <= changes.size(); i += 3) {
    const std::uint64_t at = get_le(std::string(changes.substr(i, 2)), 0, 2) % checkpoint.size();
    checkpoint[at] = static_cast<char>(checkpoint[at] ^ changes[i + 2]);
  }
  if (reseal) {
    reseal_checkpoint(&checkpoint);
  }
  const bool changed = checkpoint != read_file(checkpoint_path);
  write_file(checkpoint_path, checkpoint);
  require(tessarin::StoreFile::open(path, {}, &store, &report).is_ok(),
          "a store opens whatever its checkpoint holds");
  const bool noted = !report.notes.empty() &&
                     report.notes[0].find("the checkpoint is ignored and the whole log replayed") !=
                         std::string::npos &&
                     report.notes[0].starts_with(checkpoint_path + ": ");
  require((report.checkpoint_puts > 0) != noted, "a checkpoint is used, or ignored with a note");
  require(changed || report.checkpoint_puts > 0, "an unchanged checkpoint is used");
  // The checkpoint is mapped and each chunk checked when first read, so a
  // changed one may be used and then stop the read that meets the change.
  tessarin::host_internal::image_damage_handler().store(&throw_image_damage);
  try {
    if (report.checkpoint_puts == 0 || !reseal) {
      require(render(store->db()) == read, "the store reads as its log");
      check_reads(store->db());
    } else {
      touch_reads(store->db());
    }
  } catch (const ImageDamage& damage) {
    require(changed && report.checkpoint_puts > 0, "only a changed checkpoint is damaged");
    require(damage.message.starts_with(checkpoint_path + ": byte "),
            "damage names the checkpoint and a byte");
  }
}

// Opens a reader on the first `split` bytes of the file, appends the rest and
// refreshes: the reader must end where an open of the whole file ended, with
// `opened` and `report` (or failed with `status`), just under its own name.
void check_refresh(const std::string& bytes, std::size_t split, std::uint32_t dimension,
                   const tessarin::Status& status, const tessarin::StoreFile* opened,
                   const tessarin::StoreFileReport& report, const std::string& path) {
  const std::string prefix_path = (work_folder() / "prefix.tsdb").string();
  std::error_code ignored;
  fs::remove(prefix_path, ignored);
  write_file(prefix_path, bytes.substr(0, split));
  std::unique_ptr<tessarin::StoreFile> store;
  tessarin::StoreFileReport first;
  if (!tessarin::StoreFile::open(prefix_path, {.dimension = dimension}, &store, &first).is_ok()) {
    return;
  }
  {
    std::ofstream out(prefix_path, std::ios::binary | std::ios::app);
    out.write(bytes.data() + split, static_cast<std::streamsize>(bytes.size() - split));
    require(out.good(), "the rest of the file can be appended");
  }
  tessarin::StoreFileReport refreshed;
  const tessarin::Status done = store->refresh(&refreshed);
  if (!status.is_ok()) {
    require(done.code == status.code &&
                done.message == prefix_path + status.message.substr(path.size()),
            "a refresh fails where an open of the whole file fails, with its message");
    require(store->flushed_snapshot() == first.puts, "a failed refresh keeps the snapshot");
    touch_reads(store->db());
    return;
  }
  require(done.is_ok(), "a refresh succeeds where an open of the whole file succeeds");
  require(refreshed.batches == report.batches && refreshed.puts == report.puts &&
              refreshed.bytes == report.bytes && refreshed.dropped_bytes == report.dropped_bytes &&
              refreshed.dropped_puts == report.dropped_puts &&
              refreshed.notes.size() == report.notes.size(),
          "a refresh ends where an open of the whole file ends");
  require(store->flushed_snapshot() == report.puts, "the refreshed snapshot is the whole file's");
  require(render(store->db()) == render(opened->db()), "a refreshed store reads as a whole open");
}

// Copies every record, in put order, into a new store file and reads it back.
void check_copy(const tessarin::TessarinDB& db) {
  const std::string copy = (work_folder() / "copy.tsdb").string();
  std::error_code ignored;
  fs::remove(copy, ignored);
  std::unique_ptr<tessarin::StoreFile> store;
  tessarin::StoreFileReport report;
  require(tessarin::StoreFile::open(
              copy, {.create = true, .dimension = db.dimension(), .writer = true}, &store, &report)
              .is_ok(),
          "a new store can be made");
  const std::uint64_t snapshot = db.snapshot();
  const std::vector<tessarin::CurationRecord> curation = db.curation_records(0, snapshot);
  std::size_t next_curation = 0;
  tessarin::NodeId next_node = 1;
  tessarin::EdgeId next_edge = 1;
  for (std::uint64_t put = 1; put <= snapshot; ++put) {
    if (next_curation < curation.size() && curation[next_curation].snapshot == put) {
      const tessarin::CurationRecord& record = curation[next_curation++];
      const tessarin::Status copied =
          record.kind == tessarin::CurationRecord::Kind::catalog
              ? store->db().put_catalog(record.text)
              : store->db().retract_edges(record.edges, record.metadata);
      require(copied.is_ok(), "a read retraction or catalog can be put again");
      continue;
    }
    const std::optional<tessarin::Node> node = db.get_node(next_node, snapshot);
    if (node && node->store_tail.created_snapshot == put) {
      tessarin::NodeId id = 0;
      require(store->db()
                  .put_node({.text = node->text,
                             .embedding = node->embedding,
                             .signature = node->signature,
                             .group = node->group,
                             .primary = node->primary,
                             .secondary = node->secondary,
                             .tertiary = node->tertiary,
                             .metadata = node->metadata,
                             .lattice_position = node->lattice_position,
                             .extra_flag = node->extra_flag},
                            &id)
                  .is_ok(),
              "a read node can be put again");
      ++next_node;
      continue;
    }
    // Read as the edge was put: from its retraction on it reads retracted.
    const std::optional<tessarin::Edge> edge = db.get_edge(next_edge, put);
    require(edge && edge->store_tail.created_snapshot == put, "every put is a node or an edge");
    tessarin::EdgeId id = 0;
    require(store->db()
                .put_edge({.source = edge->source,
                           .target = edge->target,
                           .kind = edge->kind,
                           .relation_class = edge->relation_class,
                           .confidence = edge->confidence,
                           .metadata = edge->metadata,
                           .link_kind = edge->link_kind,
                           .link_class = edge->link_class,
                           .layout_link = edge->layout_link,
                           .weight = edge->weight},
                          &id)
                .is_ok(),
            "a read edge can be put again");
    ++next_edge;
  }
  require(store->flush().is_ok(), "the copy flushes");
  store.reset();
  require(tessarin::StoreFile::open(copy, {}, &store, &report).is_ok(), "the copy opens");
  require(report.dropped_bytes == 0 && report.puts == snapshot, "the copy is whole");
  require(render(store->db()) == render(db), "the copy reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool checkpoint_checks = (flags & 16) != 0 && !bytes.empty();
  std::string changes;
  if (checkpoint_checks) {
    const std::size_t count =
        std::min<std::size_t>(static_cast<unsigned char>(bytes.back()) % 8, (bytes.size() - 1) / 3);
    bytes.pop_back();
    changes = bytes.substr(bytes.size() - 3 * count);
    bytes.resize(bytes.size() - 3 * count);
  }
  const bool refresh_checks = (flags & 64) != 0 && !checkpoint_checks && bytes.size() >= 2;
  std::size_t split = 0;
  if (refresh_checks) {
    split = static_cast<std::size_t>(get_le(bytes, bytes.size() - 2, 2));
    bytes.resize(bytes.size() - 2);
    split %= bytes.size() + 1;
  }
  if ((flags & 1) != 0) {
    fix_checksums(&bytes);
  }
  const bool writer_checks = (flags & 2) != 0;
  constexpr std::uint32_t kDimensions[] = {0, 4, 8, 1};
  const std::uint32_t dimension = kDimensions[(flags >> 2) & 3];

  const std::string path = (work_folder() / "input.tsdb").string();
  std::error_code ignored;
  fs::remove(tessarin::StoreFile::checkpoint_path(path), ignored);
  write_file(path, bytes);
  std::unique_ptr<tessarin::StoreFile> store;
  tessarin::StoreFileReport report;
  report.notes.push_back("untouched");
  const tessarin::Status status =
      tessarin::StoreFile::open(path, {.dimension = dimension}, &store, &report);
  require(read_file(path) == bytes, "a reader leaves the file as it was");
  if (refresh_checks) {
    check_refresh(bytes, split, dimension, status, store.get(), report, path);
  }
  if (!status.is_ok()) {
    require(status.code == tessarin::StatusCode::invalid_argument,
            "a file that exists is refused as bad input");
    require(status.message.starts_with(path + ": byte "), "an error names the file and a byte");
    require(store == nullptr && report.notes.size() == 1 && report.notes[0] == "untouched",
            "a failed open writes nothing out");
    return 0;
  }
  require(store != nullptr && !store->writer(), "a reader opened");
  require(dimension == 0 || store->dimension() == dimension, "the dimension is the one asked");
  require(report.puts == store->db().snapshot(), "the report counts the puts");
  require(report.dropped_bytes <= bytes.size() &&
              report.notes.size() == (report.dropped_bytes > 0 ? 1U : 0U),
          "a dropped tail is noted, and only then");
  check_reads(store->db());
  if (checkpoint_checks) {
    const std::string read = render(store->db());
    store.reset();
    check_checkpoint(path, read, changes, (flags & 32) != 0);
    return 0;
  }
  if (!writer_checks) {
    return 0;
  }

  const std::string read = render(store->db());
  store.reset();
  tessarin::StoreFileReport cut;
  require(tessarin::StoreFile::open(path, {.dimension = dimension, .writer = true}, &store, &cut)
              .is_ok(),
          "what a reader opens, a writer opens");
  require(cut.puts == report.puts && cut.dropped_bytes == report.dropped_bytes,
          "a writer finds what the reader found");
  require(render(store->db()) == read, "a writer reads what the reader read");
  store.reset();
  require(read_file(path) == bytes.substr(0, bytes.size() - report.dropped_bytes),
          "the writer cut off exactly the dropped tail");
  require(tessarin::StoreFile::open(path, {}, &store, &cut).is_ok() && cut.dropped_bytes == 0 &&
              render(store->db()) == read,
          "after the cut the store opens whole");
  check_copy(store->db());
  return 0;
}
