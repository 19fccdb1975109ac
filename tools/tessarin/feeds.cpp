#include "feeds.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessarin::tools {
namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// Extensions (and the names they may be given after a ':') per format.
const std::map<std::string, std::string, std::less<>>& format_aliases() {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"tsv", "tsv"}, {"pipe", "pipe"},   {"psv", "pipe"},  {"rdf", "rdf"},
      {"nt", "rdf"},  {"token", "token"}, {"tok", "token"}, {"jsonl", "jsonl"}};
  return kAliases;
}

std::string line_prefix(std::uint64_t line) {
  return "line " + std::to_string(line) + ": ";
}

// The number of '\n' bytes in `text`, found with memchr.
std::uint64_t count_line_ends(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', end + 1)) {
    ++count;
  }
  return count;
}

bool blank_or_comment(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r\n\v\f");
  return first == std::string_view::npos || line[first] == '#';
}

// The line of the first carriage return that does not end its line, or 0.
// Carriage returns are looked for with memchr, and lines counted only up to
// one that is bare, so a chunk is not walked a byte at a time.
std::uint64_t bare_carriage_return(const std::string& text, std::uint64_t first_line) {
  for (std::size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1)) {
    if (cr + 1 < text.size() && text[cr + 1] != '\n') {
      return first_line + count_line_ends(std::string_view(text).substr(0, cr));
    }
  }
  return 0;
}

// Reads one JSON Lines record; an empty return means success.
std::string read_json_record(std::string_view line, const std::string& source,
                             TripleFeedRecord* record) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    std::string what = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    const std::size_t tag = what.find("] ");
    what = tag == std::string::npos ? what : what.substr(tag + 2);
    // A number beyond a double's range ("1e400") is the one other failure.
    return (dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr
                ? "not valid JSON: "
                : "a number is out of range: ") +
           what;
  }
  if (!value.is_object()) {
    return "a record must be a JSON object";
  }
  record->source_id = source;
  struct Field {
    const char* name;
    std::string* out;
    bool required;
  };
  const Field fields[] = {{"subject", &record->subject, true},
                          {"relation", &record->relation, true},
                          {"object", &record->object, true},
                          {"subject_type", &record->subject_type, false},
                          {"object_type", &record->object_type, false},
                          {"source_id", &record->source_id, false},
                          {"valid_from", &record->valid_from, false},
                          {"valid_until", &record->valid_until, false}};
  static const std::set<std::string, std::less<>> kKnown = {
      "subject",   "relation",   "object",      "subject_type", "object_type",
      "source_id", "valid_from", "valid_until", "confidence",   "metadata"};
  for (const auto& [key, _] : value.items()) {
    if (!kKnown.contains(key)) {
      return "unknown field '" + key + "'";
    }
  }
  for (const Field& field : fields) {
    const auto found = value.find(field.name);
    if (found == value.end() || found->is_null()) {
      if (field.required) {
        return std::string("missing \"") + field.name + "\"";
      }
      continue;
    }
    if (!found->is_string()) {
      return std::string("\"") + field.name + "\" is not a string";
    }
    std::string text = found->get<std::string>();
    if (field.out == &record->source_id && text.empty()) {
      continue;  // an empty source keeps the feed's
    }
    *field.out = std::move(text);
  }
  if (const auto found = value.find("confidence"); found != value.end() && !found->is_null()) {
    if (!found->is_number()) {
      return "confidence " + found->dump() + " is not a number";
    }
    record->confidence = found->get<double>();
  }
  if (const auto found = value.find("metadata"); found != value.end() && !found->is_null()) {
    if (!found->is_object()) {
      return "\"metadata\" is not an object";
    }
    for (const auto& [key, item] : found->items()) {
      if (key.empty()) {
        return "metadata has an empty key";
      }
      if (!item.is_string()) {
        return "metadata '" + key + "' is not a string";
      }
      record->metadata[key] = item.get<std::string>();
    }
  }
  return {};
}

// Parses `text`, and in `*lines` (when not null) the line of every record.
// Record lines cost one parse per line, so only strict ingests ask for them.
TripleFeedParseResult parse_feed(const std::string& text, const FeedIngestOptions& options,
                                 std::vector<std::uint64_t>* lines) {
  if (options.format == "jsonl") {
    TripleFeedParseResult result;
    std::uint64_t number = options.first_line;
    for (std::size_t start = 0; start < text.size(); ++number) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (blank_or_comment(line)) {
        continue;
      }
      TripleFeedRecord record;
      std::string problem = read_json_record(line, options.source, &record);
      if (problem.empty()) {
        result.records.push_back(std::move(record));
        if (lines != nullptr) {
          lines->push_back(number);
        }
      } else {
        result.errors.push_back(line_prefix(number) + problem);
      }
    }
    return result;
  }
  const TripleFeedParseOptions parse_options{.annotated = options.annotated,
                                             .first_line = options.first_line};
  if (lines == nullptr) {
    return parse_triple_feeds(text, options.format, options.source, parse_options);
  }
  TripleFeedParseResult result;
  std::uint64_t number = options.first_line;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (blank_or_comment(line)) {
      continue;
    }
    TripleFeedParseResult one = parse_triple_feeds(
        line, options.format, options.source,
        TripleFeedParseOptions{.annotated = options.annotated, .first_line = number});
    for (TripleFeedRecord& record : one.records) {
      result.records.push_back(std::move(record));
      lines->push_back(number);
    }
    for (std::string& error : one.errors) {
      result.errors.push_back(std::move(error));
    }
  }
  return result;
}

// The first record whose relation a strict ingest would refuse, as a message.
std::string strict_relation_problem(const PredicateCatalog& catalog,
                                    const std::vector<TripleFeedRecord>& records,
                                    const std::vector<std::uint64_t>& lines) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TripleFeedRecord& record = records[i];
    const std::optional<std::string> canonical = catalog.canonicalise(record.relation);
    if (!canonical) {
      return line_prefix(lines[i]) + "unknown relation '" + record.relation + "'";
    }
    const RelationValidation validation =
        catalog.validate(*canonical, record.subject_type, record.object_type);
    if (!validation.valid) {
      std::string codes;
      for (const std::string& code : validation.errors) {
        codes += (codes.empty() ? "" : ", ") + code;
      }
      return line_prefix(lines[i]) + "relation '" + *canonical +
             "' does not accept subject type '" + record.subject_type + "' and object type '" +
             record.object_type + "' (" + codes + ")";
    }
  }
  return {};
}

void add_warning(std::vector<WarningGroup>* groups, const std::string& warning, std::uint64_t count,
                 std::size_t max_examples) {
  const std::string code = warning.substr(0, warning.find(':'));
  auto group = std::find_if(groups->begin(), groups->end(),
                            [&](const WarningGroup& g) { return g.code == code; });
  if (group == groups->end()) {
    groups->push_back({.code = code});
    group = std::prev(groups->end());
  }
  group->count += count;
  if (group->examples.size() < max_examples &&
      std::find(group->examples.begin(), group->examples.end(), warning) == group->examples.end()) {
    group->examples.push_back(warning);
  }
}

}  // namespace

bool known_feed_format(const std::string& format) {
  return format == "tsv" || format == "pipe" || format == "rdf" || format == "token" ||
         format == "jsonl";
}

Status parse_feed_argument(const std::string& text, FeedArgument* out) {
  if (out == nullptr) {
    return Status::invalid_argument("feed output pointer is null");
  }
  if (text.empty()) {
    return Status::invalid_argument("a feed needs a path");
  }
  FeedArgument argument;
  argument.path = text;
  std::string format;
  bool split = false;
  // The first ':' that a known format name follows (alone or before another
  // ':') ends the path, so that paths and sources may hold ':' themselves.
  for (std::size_t colon = text.find(':'); colon != std::string::npos;
       colon = text.find(':', colon + 1)) {
    const std::string rest = text.substr(colon + 1);
    const std::size_t next = rest.find(':');
    const std::string name = rest.substr(0, next);
    const auto alias = format_aliases().find(name);
    if (colon > 0 && alias != format_aliases().end()) {
      argument.path = text.substr(0, colon);
      format = alias->second;
      if (next != std::string::npos) {
        argument.source = rest.substr(next + 1);
      }
      split = true;
      break;
    }
  }
  if (!split && text != "-" && !std::filesystem::exists(text)) {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && colon > 0) {
      const std::string rest = text.substr(colon + 1);
      return Status::invalid_argument(text.substr(0, colon) + ": unknown feed format '" +
                                      rest.substr(0, rest.find(':')) +
                                      "' (known: tsv, pipe, rdf, token, jsonl)");
    }
  }
  const std::filesystem::path path(argument.path);
  if (format.empty()) {
    if (argument.path == "-") {
      return Status::invalid_argument(
          "-: standard input needs its format, e.g. -:pipe or -:jsonl:my-source");
    }
    std::string extension = path.extension().string();
    if (!extension.empty()) {
      extension.erase(0, 1);
    }
    const auto alias = format_aliases().find(extension);
    if (extension == "rdf" || extension == "token" || alias == format_aliases().end()) {
      return Status::invalid_argument(argument.path +
                                      ": cannot tell the feed format from the file name; write " +
                                      argument.path +
                                      ":FORMAT with FORMAT tsv, pipe, rdf, token or "
                                      "jsonl");
    }
    format = alias->second;
  }
  argument.format = format;
  if (argument.source.empty()) {
    argument.source = argument.path == "-" ? "stdin" : path.stem().string();
  }
  *out = std::move(argument);
  return Status::ok();
}

TripleFeedParseResult parse_jsonl_feed(const std::string& text, const std::string& source,
                                       std::uint64_t first_line) {
  return parse_feed(text, {.format = "jsonl", .source = source, .first_line = first_line}, nullptr);
}

void FeedIngestReport::merge(const FeedIngestReport& other, std::size_t max_examples) {
  lines += other.lines;
  records += other.records;
  rejected_count += other.rejected_count;
  for (const std::string& message : other.rejected) {
    if (rejected.size() < max_examples) {
      rejected.push_back(message);
    }
  }
  warning_count += other.warning_count;
  for (const WarningGroup& group : other.warnings) {
    auto mine = std::find_if(warnings.begin(), warnings.end(),
                             [&](const WarningGroup& g) { return g.code == group.code; });
    if (mine == warnings.end()) {
      warnings.push_back({.code = group.code});
      mine = std::prev(warnings.end());
    }
    mine->count += group.count;
    for (const std::string& example : group.examples) {
      if (mine->examples.size() < max_examples &&
          std::find(mine->examples.begin(), mine->examples.end(), example) ==
              mine->examples.end()) {
        mine->examples.push_back(example);
      }
    }
  }
  nodes_created += other.nodes_created;
  edges_created += other.edges_created;
}

Status ingest_feed_text(TessarinDB& db, const PredicateCatalog& catalog, const std::string& text,
                        const FeedIngestOptions& options, FeedIngestReport* report) {
  if (report == nullptr) {
    return Status::invalid_argument("feed ingest report pointer is null");
  }
  if (!known_feed_format(options.format)) {
    return Status::invalid_argument("unknown feed format '" + options.format +
                                    "' (known: tsv, pipe, rdf, token, jsonl)");
  }
  if (const std::uint64_t line = bare_carriage_return(text, options.first_line); line != 0) {
    return Status::invalid_argument(
        line_prefix(line) +
        "bare carriage return inside the line; the feed seems to end its lines with '\\r' "
        "alone (old Mac line ends): convert them to '\\n' first");
  }

  FeedIngestReport local;
  local.lines = count_line_ends(text);
  if (!text.empty() && text.back() != '\n') {
    ++local.lines;
  }
  std::vector<std::uint64_t> record_lines;
  TripleFeedParseResult parsed =
      parse_feed(text, options, options.strict ? &record_lines : nullptr);
  if (options.strict) {
    if (!parsed.errors.empty()) {
      return Status::invalid_argument(parsed.errors.front());
    }
    const std::string problem = strict_relation_problem(catalog, parsed.records, record_lines);
    if (!problem.empty()) {
      return Status::invalid_argument(problem);
    }
  }
  local.records = parsed.records.size();
  local.rejected_count = parsed.errors.size();
  for (std::string& error : parsed.errors) {
    if (local.rejected.size() >= options.max_examples) {
      break;
    }
    local.rejected.push_back(std::move(error));
  }

  GenericIngestResult result;
  const Status status =
      TripleFeedIngestor().ingest(db, parsed.records, catalog,
                                  {.dimension = db.dimension(), .strict = options.strict}, &result);
  if (!status.is_ok()) {
    return status;
  }
  local.warning_count = result.warnings.size();
  for (const std::string& warning : result.warnings) {
    add_warning(&local.warnings, warning, 1, options.max_examples);
  }
  local.nodes_created = result.created_node_ids.size();
  local.edges_created = result.edge_ids.size();
  report->merge(local, options.max_examples);
  return Status::ok();
}

// --- FeedReader -----------------------------------------------------------------

FeedReader::FeedReader(std::FILE* file, bool owned, std::string path)
    : file_(file), owned_(owned), path_(std::move(path)) {}

FeedReader::~FeedReader() {
  if (owned_) {
    std::fclose(file_);
  }
}

Status FeedReader::open(const std::string& path, std::unique_ptr<FeedReader>* out) {
  if (out == nullptr) {
    return Status::invalid_argument("feed reader output pointer is null");
  }
  if (path == "-") {
    out->reset(new FeedReader(stdin, false, path));
    return Status::ok();
  }
  if (std::filesystem::is_directory(path)) {
    return Status::io_error(path + ": is a directory, not a feed");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Status::io_error(path + ": cannot open: " + std::strerror(errno));
  }
  out->reset(new FeedReader(file, true, path));
  return Status::ok();
}

Status FeedReader::next(std::uint64_t max_lines, std::string* text, std::uint64_t* first_line) {
  text->clear();
  *first_line = next_line_;
  std::uint64_t lines = 0;
  std::size_t pos = 0;  // start of the bytes of pending_ not yet counted as lines
  while (lines < max_lines) {
    const std::size_t newline = pending_.find('\n', pos);
    if (newline != std::string::npos) {
      ++lines;
      pos = newline + 1;
      continue;
    }
    if (pending_.size() - pos > kMaxLineBytes) {
      return Status::invalid_argument(path_ + ":" + std::to_string(next_line_ + lines) +
                                      ": line is longer than 64 MiB; is this a feed with '\\n' "
                                      "line ends?");
    }
    if (eof_) {
      if (pos < pending_.size()) {
        ++lines;
        pos = pending_.size();
      }
      break;
    }
    text->append(pending_, 0, pos);
    pending_.erase(0, pos);
    pos = 0;
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + kReadBlock);
    const std::size_t got = std::fread(pending_.data() + old_size, 1, kReadBlock, file_);
    pending_.resize(old_size + got);
    bytes_ += got;
    if (got < kReadBlock) {
      if (std::ferror(file_) != 0) {
        return Status::io_error(path_ + ": read failed: " + std::strerror(errno));
      }
      eof_ = true;
    }
  }
  text->append(pending_, 0, pos);
  pending_.erase(0, pos);
  next_line_ += lines;
  return Status::ok();
}

}  // namespace tessarin::tools
