// Writes: ingesting a feed and retracting statements. Writes run one at a
// time under the store's writer guard, and a write's snapshot is published
// only once it is durable.

#include <algorithm>
#include <utility>
#include <vector>

#include "feeds.h"
#include "json_parts.h"
#include "retraction.h"
#include "server/handlers.h"

namespace tessarin::tools::server::handlers {
namespace {

using nlohmann::json;

// Edges a retraction's reply lists; the count says how many there were.
constexpr std::size_t kListedEdges = 1000;

std::optional<Reply> feed_within_limits(const ServerState& server, const std::string& body) {
  const ServeOptions& options = server.options;
  std::size_t lines = 0;
  LineCursor cursor(body);
  for (std::string_view line; cursor.next(&line);) {
    ++lines;
    if (line.size() > options.max_feed_line_bytes) {
      return error_reply(413, "line " + std::to_string(lines) + " is longer than " +
                                  std::to_string(options.max_feed_line_bytes) + " bytes");
    }
    if (lines > options.max_feed_lines) {
      return error_reply(
          413, "the feed has more than " + std::to_string(options.max_feed_lines) + " lines");
    }
  }
  return std::nullopt;
}

// Called under the writer guard after a write: whatever reached the store,
// even from a write that failed half way, goes to the file, and only then is
// its snapshot published, so that what asks may read is always durable.
// Returns the error reply when the file could not be saved; no later write
// is then taken.
std::optional<Reply> save(ServerState& server, const char* what) {
  const Status flushed = server.store->flush();
  if (!flushed.is_ok()) {
    server.writable = false;
    server.write_failure = flushed.message;
    server.note("flush failed, writes disabled: " + log_safe(flushed.message));
    return error_reply(500, std::string("the ") + what + " could not be saved: " + flushed.message);
  }
  server.published.store(server.store->db().snapshot());
  return std::nullopt;
}

}  // namespace

Reply ingest(ServerState& server, const Query& query, const std::string& body) {
  if (std::optional<Reply> refused = feed_within_limits(server, body)) {
    return std::move(*refused);
  }
  FeedIngestOptions reading;
  reading.format = query.format;
  reading.source = query.source;
  reading.annotated = query.annotated;
  reading.strict = query.strict;
  reading.annotation_keys = server.declared.annotation_keys;
  FeedIngestReport report;
  std::uint64_t snapshot = 0;
  {
    const auto guard = server.store->writer_guard();
    if (!server.writable) {
      return error_reply(503, "the store takes no more writes: " + server.write_failure);
    }
    const Status ingested =
        ingest_feed_text(server.store->db(), server.catalog, body, reading, &report);
    if (ingested.code == StatusCode::invalid_argument) {
      return error_reply(400, ingested.message);
    }
    if (std::optional<Reply> failed = save(server, "ingest")) {
      return std::move(*failed);
    }
    snapshot = server.published.load();
    if (!ingested.is_ok()) {
      server.note("ingest failed: " + log_safe(ingested.message));
      return error_reply(500,
                         "the ingest failed part way; what it wrote is saved: " + ingested.message);
    }
  }

  json warnings = json::array();
  for (const WarningGroup& group : report.warnings) {
    warnings.push_back(
        json{{"code", group.code}, {"count", group.count}, {"examples", group.examples}});
  }
  return json_reply(200, json{{"lines", report.lines},
                              {"records", report.records},
                              {"rejected_count", report.rejected_count},
                              {"rejected", report.rejected},
                              {"warning_count", report.warning_count},
                              {"warnings", std::move(warnings)},
                              {"nodes_created", report.nodes_created},
                              {"edges_created", report.edges_created},
                              {"already_stored", report.already_stored},
                              {"retractions", report.retractions},
                              {"retracted", report.retracted},
                              {"notes", report.notes},
                              {"snapshot", snapshot}});
}

Reply retract(ServerState& server, const Query& query, const std::string& body) {
  if (std::optional<Reply> refused = feed_within_limits(server, body)) {
    return std::move(*refused);
  }
  RetractRequest request{.source = query.source, .dry_run = query.dry_run};
  FeedRecords read;
  if (!body.empty()) {
    if (query.format.empty()) {
      return error_reply(400, "missing format parameter: the body is a feed of statements");
    }
    // A statement names its source only when its line does; `source` then
    // narrows every statement to what that source said.
    const Status status = read_feed_records(
        body, {.format = query.format, .source = "", .annotated = query.annotated}, &read);
    if (!status.is_ok()) {
      return error_reply(400, status.message);
    }
    if (read.records.empty()) {
      return error_reply(400, "the feed names no statement" +
                                  (read.errors.empty() ? std::string() : ": " + read.errors[0]));
    }
    request.statements = std::move(read.records);
    request.lines = std::move(read.lines);
  } else if (query.source.empty()) {
    return error_reply(400, "nothing to retract: give statements in the body or a source");
  }
  request.why = {{"via", "serve"}};
  if (!query.source.empty()) {
    request.why["source_id"] = query.source;
  }

  RetractReport report;
  std::uint64_t snapshot = 0;
  {
    const auto guard = server.store->writer_guard();
    if (!server.writable && !query.dry_run) {
      return error_reply(503, "the store takes no more writes: " + server.write_failure);
    }
    const Status status = retract_statements(server.store->db(), server.catalog, request, &report);
    if (status.code == StatusCode::invalid_argument) {
      return error_reply(400, status.message);
    }
    // A retraction that failed in the store may have written part of its
    // record: saved and published like any write, so that asks read only
    // what is durable.
    if (!query.dry_run && (!report.edges.empty() || !status.is_ok())) {
      if (std::optional<Reply> failed = save(server, "retraction")) {
        return std::move(*failed);
      }
    }
    if (!status.is_ok()) {
      server.note("retraction failed: " + log_safe(status.message));
      return error_reply(500, "the retraction failed: " + status.message);
    }
    snapshot = server.published.load();
  }

  JsonParts parts(server.store->db(), snapshot, current_instant_text());
  json edges = json::array();
  for (std::size_t i = 0; i < report.edges.size() && i < kListedEdges; ++i) {
    edges.push_back(parts.edge(report.edges[i], nullptr));
  }
  // As many unreadable lines as an ingest's reply lists.
  std::vector<std::string> rejected = read.errors;
  rejected.resize(std::min(rejected.size(), FeedIngestOptions{}.max_examples));
  return stored_json_reply(
      200, json{{"dry_run", query.dry_run},
                {"snapshot", report.snapshot == 0 ? json(nullptr) : json(report.snapshot)},
                {"statements", request.statements.size()},
                {"statements_found", report.found},
                {"not_found", report.not_found},
                {"rejected_count", read.errors.size()},
                {"rejected", std::move(rejected)},
                {"notes", read.notes},
                {"edge_count", report.edges.size()},
                {"edges", std::move(edges)},
                {"more", report.edges.size() > kListedEdges}});
}

}  // namespace tessarin::tools::server::handlers
