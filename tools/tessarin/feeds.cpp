#include "feeds.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog.h"
#include "tessarin/epistemic.h"
#include "tessarin/name_linker.h"
#include "text.h"

namespace tessarin::tools {
namespace {

// FeedReader::next reads in blocks of this size, and a read that returns fewer bytes marks end of
// file or an error.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// Extensions (and the names they may be given after a ':') per format.
const std::map<std::string, std::string, std::less<>>& format_aliases() {
  // Keys are what may follow a ':' or form a file extension; values are the format names the rest
  // of the code compares against, so "psv" reads as pipe, "nt" as rdf and "tok" as token.
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"tsv", "tsv"}, {"pipe", "pipe"},   {"psv", "pipe"},  {"csv", "csv"},    {"rdf", "rdf"},
      {"nt", "rdf"},  {"token", "token"}, {"tok", "token"}, {"jsonl", "jsonl"}};
  return kAliases;
}

std::string line_prefix(std::uint64_t line) {
  return "line " + std::to_string(line) + ": ";
}

// The number of '\n' bytes in `text`, found with memchr.
std::uint64_t count_line_ends(std::string_view text) {
  std::uint64_t count = 0;
  // Each search starts just past the last newline found, so every '\n' is counted once; text
  // without one gives 0.
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', end + 1)) {
    ++count;
  }
  return count;
}

// Every line loop in this file skips such lines, while still counting them, so "  # note" and a
// line of only blanks are passed over.
bool blank_or_comment(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r\n\v\f");
  return first == std::string_view::npos || line[first] == '#';
}

// The line of the first carriage return that does not end its line, or 0.
// Carriage returns are looked for with memchr, and lines counted only up to
// one that is bare, so a chunk is not walked a byte at a time.
std::uint64_t bare_carriage_return(const std::string& text, std::uint64_t first_line) {
  // A '\r' directly before '\n' is a CRLF line end and is allowed, and so is a '\r' that is the
  // last byte of the text.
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
    // Only the text after the first "] " is kept; a message without that tag is kept whole.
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
  // The feed's source is set first, so a record whose "source_id" is absent, null or empty keeps
  // it.
  record->source_id = source;
  // Each entry ties a JSON key to the record member it fills; a required one that is absent or
  // null refuses the record.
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
  // "confidence" and "metadata" are read after the table, and "predicate" is renamed before it, so
  // any key outside this set refuses the whole record.
  static const std::set<std::string, std::less<>> kKnown = {
      "subject",    "relation",    "object",     "subject_type", "object_type", "source_id",
      "valid_from", "valid_until", "confidence", "metadata",     "predicate"};
  // Subject, predicate and object is how linked data names the three.
  if (const auto predicate = value.find("predicate"); predicate != value.end()) {
    // Giving both names is refused rather than letting one silently win; after the rename, the
    // rest of the function reads only "relation".
    if (value.contains("relation")) {
      return "both \"relation\" and \"predicate\": give one";
    }
    value["relation"] = *predicate;
    value.erase("predicate");
  }
  // This runs before any field is read, so one unknown key refuses a record that is otherwise
  // complete.
  for (const auto& [key, _] : value.items()) {
    if (!kKnown.contains(key)) {
      return "unknown field '" + key + "'";
    }
  }
  for (const Field& field : fields) {
    const auto found = value.find(field.name);
    // A null value counts as absent: {"subject_type": null} reads the same as leaving the key out.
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
  // Any JSON number is taken, so 1 becomes 1.0; no range is checked here.
  if (const auto found = value.find("confidence"); found != value.end() && !found->is_null()) {
    if (!found->is_number()) {
      return "confidence " + found->dump() + " is not a number";
    }
    record->confidence = found->get<double>();
  }
  // Metadata must be an object whose keys are non-empty and whose values are strings; an array or
  // a number value refuses the record.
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

// --- CSV ---------------------------------------------------------------------------

std::string_view trim_blanks(std::string_view text) {
  // Trims spaces, tabs, carriage returns and line feeds from both ends; text that is all blanks
  // gives an empty view.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  // The length runs from the first to the last non-blank byte inclusive: for "  ab " that is
  // offsets 2 to 3, length 2.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Splits one line into fields as RFC 4180 writes them: fields separated by
// commas, a field in double quotes may hold commas and doubled quotes ("")
// for a quote. Unquoted fields are trimmed of blanks, as every other format
// trims them. A statement is one line, so a quoted field must close on it.
// An empty return means success.
std::string csv_fields(std::string_view line, std::vector<std::string>* fields) {
  fields->clear();
  std::size_t i = 0;
  for (;;) {
    // Blanks before a field are skipped, so ` "x"` still opens a quoted field.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          return "a quoted field is not closed on its line (a statement is one line; a field "
                 "may not hold a line break)";
        }
        if (line[i] == '"') {
          // A doubled quote inside quotes yields one quote and keeps the field open: `"a""b",c`
          // gives a"b and c.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      // Blanks and a '\r' after the closing quote are passed over, so a CRLF line still parses.
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
        ++i;
      }
      // Text directly after a closing quote, as in `"a"b`, refuses the line.
      if (i < line.size() && line[i] != ',') {
        return "a quoted field is followed by something other than a comma";
      }
    } else {
      // An unquoted field runs to the next comma or to the end of the line; min turns npos into
      // the line's size.
      const std::size_t comma = std::min(line.find(',', i), line.size());
      field = trim_blanks(line.substr(i, comma - i));
      i = comma;
    }
    fields->push_back(std::move(field));
    // A trailing comma produces a final empty field: "a,b," gives a, b and an empty string, and an
    // empty line gives one empty field.
    if (i >= line.size()) {
      return {};
    }
    ++i;  // the comma
  }
}

// The library's reading of a confidence, for the formats read here.
std::string read_confidence(const std::string& text, double* out) {
  std::string_view digits = text;
  // from_chars refuses a leading '+', so a single one is dropped; "+-1", "++1" and a lone "+" keep
  // it and fail.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  double value = 0.0;
  const char* const end = digits.data() + digits.size();
  // The whole text must be consumed: "0.5x" and " 0.5" are both refused as not a number.
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // Only a value that is numeric throughout yet too large, such as "1e400", is reported as out of
  // range.
  if (error == std::errc::result_out_of_range && stop == end) {
    return "confidence '" + text + "' is out of range";
  }
  if (error != std::errc{} || stop != end || std::isnan(value)) {
    return "confidence '" + text + "' is not a number";
  }
  // from_chars accepts "inf", so it is refused here; `*out` is written only when every check
  // passes.
  if (std::isinf(value)) {
    return "confidence '" + text + "' is not a finite number";
  }
  *out = value;
  return {};
}

// One CSV line as a record: the columns of "tsv" (subject, relation, object,
// subject type, object type) and, read annotated, key=value annotations in
// the columns after them, with the library's rules and messages. An empty
// return means success.
std::string read_csv_record(std::string_view line, bool annotated, TripleFeedRecord* record) {
  std::vector<std::string> fields;
  if (std::string problem = csv_fields(line, &fields); !problem.empty()) {
    return problem;
  }
  // Subject, relation and object are required; the fourth and fifth columns, the types, are
  // optional.
  if (fields.size() < 3) {
    return "cannot parse csv relation";
  }
  record->subject = fields[0];
  record->relation = fields[1];
  record->object = fields[2];
  if (fields.size() > 3) {
    record->subject_type = fields[3];
  }
  if (fields.size() > 4) {
    record->object_type = fields[4];
  }
  // Without annotation, columns after the fifth are ignored.
  if (!annotated) {
    return {};
  }
  // Annotations start at the sixth column; empty columns are skipped, so trailing commas do no
  // harm.
  for (std::size_t i = 5; i < fields.size(); ++i) {
    const std::string& written = fields[i];
    if (written.empty()) {
      continue;
    }
    // The split is at the first '=', so "note=a=b" gives the key "note" and the value "a=b".
    const std::size_t equals = written.find('=');
    if (equals == std::string::npos) {
      return "annotation '" + written + "' has no '='";
    }
    const std::string key(trim_blanks(std::string_view(written).substr(0, equals)));
    const std::string value(trim_blanks(std::string_view(written).substr(equals + 1)));
    if (key.empty()) {
      return "annotation '" + written + "' has an empty key";
    }
    // The four record keys fill record fields; every other key goes into the metadata.
    if (key == "source_id") {
      record->source_id = value;
    } else if (key == "confidence") {
      if (std::string problem = read_confidence(value, &record->confidence); !problem.empty()) {
        return problem;
      }
    } else if (key == "valid_from") {
      record->valid_from = value;
    } else if (key == "valid_until") {
      record->valid_until = value;
    } else {
      record->metadata[key] = value;
    }
  }
  return {};
}

// Parses `text`, and in `*lines` (when not null) the line of every record.
// Record lines cost one parse per line, so only strict ingests ask for them.
TripleFeedParseResult parse_feed(const std::string& text, const FeedIngestOptions& options,
                                 std::vector<std::uint64_t>* lines) {
  // For these two formats every line is parsed here, so record lines come at no extra cost.
  if (options.format == "jsonl" || options.format == "csv") {
    TripleFeedParseResult result;
    std::uint64_t number = options.first_line;
    LineCursor cursor(text);
    // The number advances for every line, blank and comment lines included, and starts at
    // first_line, so a later chunk reports line numbers in the file.
    for (std::string_view line; cursor.next(&line); ++number) {
      if (blank_or_comment(line)) {
        continue;
      }
      TripleFeedRecord record;
      record.source_id = options.source;
      std::string problem = options.format == "jsonl"
                                ? read_json_record(line, options.source, &record)
                                : read_csv_record(line, options.annotated, &record);
      if (problem.empty()) {
        result.records.push_back(std::move(record));
        if (lines != nullptr) {
          lines->push_back(number);
        }
      } else {
        // A bad line is recorded and reading goes on; a strict ingest later takes only the first
        // error.
        result.errors.push_back(line_prefix(number) + problem);
      }
    }
    return result;
  }
  const TripleFeedParseOptions parse_options{.annotated = options.annotated,
                                             .first_line = options.first_line};
  if (lines == nullptr) {
    // Without lines wanted, the library parses the whole text in one call.
    return parse_triple_feeds(text, options.format, options.source, parse_options);
  }
  TripleFeedParseResult result;
  std::uint64_t number = options.first_line;
  LineCursor cursor(text);
  for (std::string_view line; cursor.next(&line); ++number) {
    if (blank_or_comment(line)) {
      continue;
    }
    // Each line is parsed alone, with first_line set to its number so that its messages carry it;
    // every record the call returns is given that line.
    TripleFeedParseResult one = parse_triple_feeds(
        std::string(line), options.format, options.source,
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
  // `lines` must run parallel to `records`, which is why strict ingests ask parse_feed for it.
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
        // Codes are joined with ", ", for example "(DOMAIN_TYPE_MISMATCH, RANGE_TYPE_MISMATCH)".
        codes += (codes.empty() ? "" : ", ") + code;
      }
      return line_prefix(lines[i]) + "relation '" + *canonical +
             "' does not accept subject type '" + record.subject_type + "' and object type '" +
             record.object_type + "' (" + codes + ")";
    }
  }
  return {};
}

// What an IRI of an rdf feed names: its local name, after the last '#', '/'
// or ':' ("http://schema.org/birthPlace" is "birthPlace"), with escapes
// decoded and, for an entity, '_' read as a space ("Christopher_Nolan").
// Questions name things by such names, never by their whole IRI. Anything
// that is not an absolute IRI (a literal, a blank node) is left as written.
std::string iri_name(const std::string& term, bool entity = true) {
  // Only text holding "://" or starting with "urn:" counts as an absolute IRI.
  const bool iri = term.find("://") != std::string::npos || term.starts_with("urn:");
  if (!iri) {
    return term;
  }
  std::string_view local = term;
  while (!local.empty() && (local.back() == '/' || local.back() == '#')) {
    local.remove_suffix(1);
  }
  // For "urn:isbn:123" the last ':' leaves "123".
  local = local.substr(local.find_last_of("/#:") + 1);
  if (local.empty()) {
    return term;
  }
  // A '%' that starts no escape is kept as written.
  std::string name = percent_decoded(local, false).value_or(std::string(local));
  if (entity) {
    // Relations keep their '_', since those already separate words for relation_words.
    std::replace(name.begin(), name.end(), '_', ' ');
  }
  return name;
}

// A relation written in camel case ("foundedBy", "birthPlace", as feeds
// from other vocabularies write them) with its words apart ("founded_By"),
// so that it normalises to "founded_by" and questions can read its words,
// not to one run-together word. Any other name is left as written.
std::string relation_words(const std::string& relation) {
  // Digits count as lower case, so "top10List" becomes "top10_List".
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A name that already has '_', a space or '-' is taken to be split already: "founded_by" and
  // "Founded By" are left alone.
  if (relation.find_first_of("_ -") != std::string::npos) {
    return relation;
  }
  std::string split;
  split.reserve(relation.size() + 4);
  for (std::size_t i = 0; i < relation.size(); ++i) {
    // A break comes only where a lower-case letter or digit meets a capital, so "hasURL" becomes
    // "has_URL" while "URLFor" stays as written.
    if (i > 0 && upper(relation[i]) && lower(relation[i - 1])) {
      split += '_';
    }
    split += relation[i];
  }
  return split;
}

// Why `record`'s ends do not have the types its relation takes, one
// "CODE:what" per end, in the ingestor's order: its own warnings name only
// the code, and a statement written the wrong way round is the usual cause.
std::vector<std::string> type_problems(const PredicateCatalog& catalog,
                                       const TripleFeedRecord& record) {
  // A relation the catalog does not know gets no detail.
  const std::optional<CanonicalRelation> canonical = catalog.canonical_relation(record.relation);
  if (!canonical) {
    return {};
  }
  // A record written with an inverse alias states the relation the other way.
  const bool swap = canonical->inverse;
  const std::string& subject = swap ? record.object : record.subject;
  const std::string& object = swap ? record.subject : record.object;
  const std::string& subject_type = swap ? record.object_type : record.subject_type;
  const std::string& object_type = swap ? record.subject_type : record.object_type;
  const RelationValidation validation =
      catalog.validate(canonical->name, subject_type, object_type);
  std::vector<std::string> problems;
  const std::optional<RelationDefinition> definition = catalog.definition(canonical->name);
  // Detail is given only for a failed validation of a relation the catalog defines.
  if (validation.valid || !definition) {
    return problems;
  }
  // The accepted types are joined with " or ", in the set's sorted order.
  const auto takes = [](const std::set<std::string>& types) {
    std::string text;
    for (const std::string& type : types) {
      text += (text.empty() ? "" : " or ") + type;
    }
    return text;
  };
  for (const std::string& code : validation.errors) {
    // Only the two type-mismatch codes get detail; any other code is skipped. A result reads, for
    // example, "DOMAIN_TYPE_MISMATCH:'Paris' is a city, and born_in takes a person as its
    // subject".
    const bool domain = code == "DOMAIN_TYPE_MISMATCH";
    if (!domain && code != "RANGE_TYPE_MISMATCH") {
      continue;
    }
    problems.push_back(code + ":'" + (domain ? subject : object) + "' is a " +
                       (domain ? subject_type : object_type) + ", and " + canonical->name +
                       " takes a " +
                       takes(domain ? definition->domain_types : definition->range_types) +
                       (domain ? " as its subject" : " as its object"));
  }
  return problems;
}

// Groups are keyed by the text before the first ':' (the whole warning when there is none) and
// kept in first-seen order. The count always grows by `count`, but a warning becomes an example
// only while there are fewer than max_examples and it is not already listed.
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

// The fields of a first line that names the columns instead of stating
// something: "subject", "relation" (or "predicate"), "object".
bool is_header_row(std::string_view line, const std::string& format) {
  std::vector<std::string> fields;
  if (format == "csv") {
    if (!csv_fields(line, &fields).empty()) {
      return false;
    }
  } else {
    // tsv splits on tabs and pipe on '|'; only the first three fields are taken.
    const char delimiter = format == "tsv" ? '\t' : '|';
    std::size_t start = 0;
    // With `start <= line.size()`, a line that ends in the delimiter still yields a trailing empty
    // field.
    while (fields.size() < 3 && start <= line.size()) {
      const std::size_t end = std::min(line.find(delimiter, start), line.size());
      fields.emplace_back(line.substr(start, end - start));
      start = end + 1;
    }
  }
  if (fields.size() < 3) {
    return false;
  }
  // Each field is compared after trimming, dropping every '"' and lower-casing, so `"Subject"`
  // matches.
  const auto is = [](std::string field, std::initializer_list<const char*> names) {
    field = std::string(trim_blanks(field));
    std::erase(field, '"');
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return field == name; });
  };
  // All three columns must match, so "s\tp\to" is a header and "name\tp\to" is not.
  return is(fields[0], {"subject", "subj", "s"}) &&
         is(fields[1], {"relation", "predicate", "property", "rel", "p"}) &&
         is(fields[2], {"object", "obj", "o"});
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether the start of a feed needs cleaning: a byte-order mark, or (for
// the delimited formats) a first line that is a header row, whose number
// goes to `*header_line`.
bool starts_feed_oddly(const std::string& text, const std::string& format,
                       std::uint64_t* header_line) {
  *header_line = 0;
  // The mark is looked for in every format; a header row only in the three delimited ones.
  const bool mark = text.starts_with(kByteOrderMark);
  if (format == "tsv" || format == "pipe" || format == "csv") {
    std::uint64_t number = 1;
    // The cursor starts after the mark so that the header test sees the first column's name;
    // numbering still starts at 1.
    LineCursor cursor(text, mark ? kByteOrderMark.size() : 0);
    for (std::string_view line; cursor.next(&line); ++number) {
      // Blank and comment lines before the first statement are passed over, so a header after a
      // comment is still found.
      if (blank_or_comment(line)) {
        continue;
      }
      if (is_header_row(line, format)) {
        *header_line = number;
      }
      // Only the first line with content is tested.
      break;
    }
  }
  return mark || *header_line != 0;
}

// `text` without its byte-order mark, and with line `header_line` (when not
// 0) emptied, so that the lines after it keep their numbers.
std::string without_mark_and_header(const std::string& text, std::uint64_t header_line) {
  // The mark is dropped first, matching the text starts_feed_oddly numbered its lines in.
  std::string out = text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
  if (header_line != 0) {
    std::size_t start = 0;
    // header_line was found in this same text, so the newlines walked over here exist.
    for (std::uint64_t number = 1; number < header_line; ++number) {
      start = out.find('\n', start) + 1;
    }
    const std::size_t end = std::min(out.find('\n', start), out.size());
    // Only the line's bytes are erased and its '\n' stays, so the line count is unchanged.
    out.erase(start, end - start);
  }
  return out;
}

// The lifecycle word of a line that withdraws a statement, or empty.
std::string withdrawal_word(const TripleFeedRecord& record) {
  // The first of the two keys that holds a non-empty value decides: evidence_state "active"
  // returns empty even when tessarin_evidence_state says "retracted".
  for (const char* key : {"evidence_state", "tessarin_evidence_state"}) {
    const auto found = record.metadata.find(key);
    if (found != record.metadata.end() && !found->second.empty()) {
      return found->second == "retracted" || found->second == "revoked" ? found->second
                                                                        : std::string();
    }
  }
  return {};
}

// Adds to `*problems` (each "CODE:what") what is wrong with the annotations
// of `record`, the `index`-th of its text, and that index to `*indexes`.
void annotation_problems(const TripleFeedRecord& record, const std::set<std::string>& declared,
                         std::size_t index, std::vector<std::string>* problems,
                         std::vector<std::size_t>* indexes) {
  // Every problem is paired with its record's index, keeping the two vectors parallel.
  const auto add = [&](std::string problem) {
    problems->push_back(std::move(problem));
    indexes->push_back(index);
  };
  const auto check_time = [&](const char* key, const std::string& value) {
    Rfc3339Instant instant;
    // An empty time is not checked, so a record without a validity window gets no warning.
    if (!value.empty() && !parse_rfc3339(value, &instant).is_ok()) {
      add(std::string("INVALID_TIME:") + key + " '" + value +
          "' is not an RFC 3339 instant, so nothing can be judged by it; write e.g. "
          "2024-05-01T12:00:00Z");
    }
  };
  check_time("valid_from", record.valid_from);
  check_time("valid_until", record.valid_until);
  for (const auto& [key, value] : record.metadata) {
    // "observed_at" is checked as a time and then, like every metadata key, for whether it is
    // known.
    if (key == "observed_at") {
      check_time("observed_at", value);
    }
    // Keys the library knows or that the options declare pass; any other gets a warning with the
    // nearest known key when there is one.
    if (known_annotation_keys().contains(key) || declared.contains(key)) {
      continue;
    }
    const std::string meant = probable_annotation_key(key, declared);
    add("UNKNOWN_ANNOTATION_KEY:unknown annotation key '" + key + "'" +
        (meant.empty() ? std::string() : "; did you mean '" + meant + "'?"));
  }
}

}  // namespace

// The six names are the values of format_aliases.
bool known_feed_format(const std::string& format) {
  return format == "tsv" || format == "pipe" || format == "csv" || format == "rdf" ||
         format == "token" || format == "jsonl";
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
    // `colon > 0` keeps a leading ':' from ending an empty path.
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
  // When no format was split off and no such file exists, text after a ':' is reported as an
  // unknown format: "feed.tsv:jsn" gives "feed.tsv: unknown feed format 'jsn'". A file that exists
  // keeps its whole name as the path.
  if (!split && text != "-" && !std::filesystem::exists(text)) {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && colon > 0) {
      const std::string rest = text.substr(colon + 1);
      return Status::invalid_argument(text.substr(0, colon) + ": unknown feed format '" +
                                      rest.substr(0, rest.find(':')) +
                                      "' (known: tsv, pipe, csv, rdf, token, jsonl)");
    }
  }
  const std::filesystem::path path(argument.path);
  if (format.empty()) {
    if (argument.path == "-") {
      return Status::invalid_argument(
          "-: standard input needs its format, e.g. -:pipe or -:jsonl:my-source");
    }
    // extension() includes the dot, which is then removed.
    std::string extension = path.extension().string();
    if (!extension.empty()) {
      extension.erase(0, 1);
    }
    const auto alias = format_aliases().find(extension);
    // rdf and token must be named after a ':' even for files ending ".rdf" or ".token"; ".nt"
    // still reads as rdf through its alias.
    if (extension == "rdf" || extension == "token" || alias == format_aliases().end()) {
      return Status::invalid_argument(argument.path +
                                      ": cannot tell the feed format from the file name; write " +
                                      argument.path +
                                      ":FORMAT with FORMAT tsv, pipe, csv, rdf, token or "
                                      "jsonl");
    }
    format = alias->second;
  }
  argument.format = format;
  // This records whether the text named a source before the default fills it; "x.tsv:tsv:" names
  // none.
  argument.source_given = !argument.source.empty();
  if (argument.source.empty()) {
    // The default is "stdin", or the file name without its extension: "data/news.tsv" gives
    // "news".
    argument.source = argument.path == "-" ? "stdin" : path.stem().string();
  }
  *out = std::move(argument);
  return Status::ok();
}

TripleFeedParseResult parse_jsonl_feed(const std::string& text, const std::string& source,
                                       std::uint64_t first_line) {
  return parse_feed(text, {.format = "jsonl", .source = source, .first_line = first_line}, nullptr);
}

// Counts are summed in full while example lists stay within max_examples; warning groups merge by
// code as add_warning does, and notes are appended without a cap.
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
  already_stored += other.already_stored;
  retractions += other.retractions;
  retracted += other.retracted;
  notes.insert(notes.end(), other.notes.begin(), other.notes.end());
}

Status ingest_feed_text(TessarinDB& db, const PredicateCatalog& catalog, const std::string& text,
                        const FeedIngestOptions& options, FeedIngestReport* report) {
  if (report == nullptr) {
    return Status::invalid_argument("feed ingest report pointer is null");
  }
  if (!known_feed_format(options.format)) {
    return Status::invalid_argument("unknown feed format '" + options.format +
                                    "' (known: tsv, pipe, csv, rdf, token, jsonl)");
  }
  // This check runs on the raw chunk before anything else, and refuses the whole chunk.
  if (const std::uint64_t line = bare_carriage_return(text, options.first_line); line != 0) {
    return Status::invalid_argument(
        line_prefix(line) +
        "bare carriage return inside the line; the feed seems to end its lines with '\\r' "
        "alone (old Mac line ends): convert them to '\\n' first");
  }

  FeedIngestReport local;
  // Newlines plus one for an unended last line: "a\nb" gives 2, "a\n" 1 and "" 0, counted before
  // the header is removed so that it counts too.
  local.lines = count_line_ends(text);
  if (!text.empty() && text.back() != '\n') {
    ++local.lines;
  }
  // Only the start of a feed may carry a byte-order mark or a header row;
  // the text is copied only when it does.
  std::string cleaned;
  const std::string* feed = &text;
  // Only the chunk that starts the feed is cleaned; later FeedReader chunks have a first_line
  // above 1.
  if (options.first_line == 1) {
    std::uint64_t header_line = 0;
    if (starts_feed_oddly(text, options.format, &header_line)) {
      cleaned = without_mark_and_header(text, header_line);
      feed = &cleaned;
      if (header_line != 0) {
        local.notes.push_back(line_prefix(header_line) +
                              "skipped a header row that names the columns");
      }
    }
  }

  std::vector<std::uint64_t> record_lines;
  // Record lines are gathered up front only when strict, since only strict refusals need them
  // right away.
  TripleFeedParseResult parsed =
      parse_feed(*feed, options, options.strict ? &record_lines : nullptr);
  for (TripleFeedRecord& record : parsed.records) {
    // rdf IRIs are cut to their local names before every format's relation is split at camel case.
    if (options.format == "rdf") {
      record.subject = iri_name(record.subject);
      record.relation = iri_name(record.relation, false);
      record.object = iri_name(record.object);
    }
    record.relation = relation_words(record.relation);
  }
  // A strict ingest refuses the chunk on the first parse error or relation problem, before
  // anything is stored.
  if (options.strict) {
    if (!parsed.errors.empty()) {
      return Status::invalid_argument(parsed.errors.front());
    }
    const std::string problem = strict_relation_problem(catalog, parsed.records, record_lines);
    if (!problem.empty()) {
      return Status::invalid_argument(problem);
    }
  }
  // `records` counts parsed records; `rejected_count` counts every error, while their messages are
  // capped.
  local.records = parsed.records.size();
  local.rejected_count = parsed.errors.size();
  for (std::string& error : parsed.errors) {
    if (local.rejected.size() >= options.max_examples) {
      break;
    }
    local.rejected.push_back(std::move(error));
  }

  // Annotations that no reader of the edge will ever look at, and times that
  // no window check can read. Lines are found only when something is wrong.
  std::vector<std::string> problems;
  std::vector<std::size_t> problem_records;
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    annotation_problems(parsed.records[i], options.annotation_keys, i, &problems, &problem_records);
  }
  // The ingestor counts type mismatches; these only say which and why.
  std::vector<std::string> types;
  std::vector<std::size_t> type_records;
  // Collecting stops once 2 × max_examples details are held (after the record that crosses that
  // count), enough to fill the examples.
  for (std::size_t i = 0; i < parsed.records.size() && types.size() < 2 * options.max_examples;
       ++i) {
    for (std::string& problem : type_problems(catalog, parsed.records[i])) {
      types.push_back(std::move(problem));
      type_records.push_back(i);
    }
  }
  // A non-strict ingest has no record lines yet, so the same text is parsed once more, only when
  // there is something to report.
  if ((!problems.empty() || !types.empty()) && record_lines.empty()) {
    (void)parse_feed(*feed, options, &record_lines);
  }
  std::vector<WarningGroup> type_examples;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::size_t colon = types[i].find(':');
    add_warning(&type_examples,
                types[i].substr(0, colon) + ":" + line_prefix(record_lines[type_records[i]]) +
                    types[i].substr(colon + 1),
                1, options.max_examples);
  }
  if (!problems.empty()) {
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const std::size_t colon = problems[i].find(':');
      const std::string code = problems[i].substr(0, colon);
      const std::string what =
          line_prefix(record_lines[problem_records[i]]) + problems[i].substr(colon + 1);
      // In a strict ingest an unknown annotation key refuses the chunk before anything is stored;
      // a bad time only warns.
      if (options.strict && code == "UNKNOWN_ANNOTATION_KEY") {
        return Status::invalid_argument(what);
      }
      ++local.warning_count;
      add_warning(&local.warnings, code + ":" + what, 1, options.max_examples);
    }
  }

  // From here on a statement the store holds is not stored again.
  db.refuse_duplicate_edges(true);
  const GenericIngestOptions ingest{.dimension = db.dimension(), .strict = options.strict};
  // Ingests a copy of records [begin, end); an empty range does nothing.
  const auto ingest_run = [&](std::size_t begin, std::size_t end) -> Status {
    if (begin == end) {
      return Status::ok();
    }
    const std::vector<TripleFeedRecord> run(
        parsed.records.begin() + static_cast<std::ptrdiff_t>(begin),
        parsed.records.begin() + static_cast<std::ptrdiff_t>(end));
    GenericIngestResult result;
    if (Status status = TripleFeedIngestor().ingest(db, run, catalog, ingest, &result);
        !status.is_ok()) {
      return status;
    }
    local.warning_count += result.warnings.size();
    for (const std::string& warning : result.warnings) {
      // The ingestor's warnings are bare codes, compared with the codes of the detailed groups.
      const auto detailed = std::find_if(type_examples.begin(), type_examples.end(),
                                         [&](const WarningGroup& g) { return g.code == warning; });
      if (detailed != type_examples.end() && !detailed->examples.empty()) {
        // A bare code: the first detail not yet shown stands in for it.
        add_warning(&local.warnings, detailed->examples.front(), 1, options.max_examples);
        // Each detail is used once; when a code's details run out, its later warnings are shown as
        // the bare code.
        detailed->examples.erase(detailed->examples.begin());
      } else {
        add_warning(&local.warnings, warning, 1, options.max_examples);
      }
    }
    local.nodes_created += result.created_node_ids.size();
    local.edges_created += result.edge_ids.size();
    local.already_stored += result.already_stored;
    return Status::ok();
  };
  // Records are ingested in runs between the lines that withdraw a stored
  // statement, so that such a line withdraws what the lines before it stored.
  std::size_t run_start = 0;
  // Records without a withdrawal word just extend the current run.
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    const TripleFeedRecord& record = parsed.records[i];
    const std::string state = withdrawal_word(record);
    if (state.empty()) {
      continue;
    }
    // Everything before the withdrawing line is ingested first, so it can withdraw statements
    // stored just above it.
    if (Status status = ingest_run(run_start, i); !status.is_ok()) {
      return status;
    }
    // If nothing turns out to be stored, the line itself starts the next run and is ingested.
    run_start = i;
    // A record without a source is matched against "generic-input".
    const std::string source = record.source_id.empty() ? "generic-input" : record.source_id;
    const std::vector<EdgeId> stored =
        stored_statements(db, catalog, record, &source, db.snapshot());
    if (stored.empty()) {
      continue;  // nothing to withdraw: the line is stored as it stands
    }
    // The withdrawn edges are marked with the lifecycle word, the source and "via" "feed".
    if (Status status = db.retract_edges(
            stored, {{"evidence_state", state}, {"source_id", source}, {"via", "feed"}});
        !status.is_ok()) {
      return status;
    }
    ++local.retractions;
    local.retracted += stored.size();
    // A line that withdrew something is itself not stored.
    run_start = i + 1;
  }
  if (Status status = ingest_run(run_start, parsed.records.size()); !status.is_ok()) {
    return status;
  }
  // Every error returns before this merge, so the report gets nothing from a failed chunk even
  // when earlier runs were already stored.
  report->merge(local, options.max_examples);
  return Status::ok();
}

// Applies the same format check, carriage-return check and start cleaning as ingest_feed_text,
// always gathers record lines, and returns parse errors instead of refusing the chunk. rdf names
// and camel-case relations are not rewritten here.
Status read_feed_records(const std::string& text, const FeedIngestOptions& options,
                         FeedRecords* out) {
  if (out == nullptr) {
    return Status::invalid_argument("feed records pointer is null");
  }
  if (!known_feed_format(options.format)) {
    return Status::invalid_argument("unknown feed format '" + options.format +
                                    "' (known: tsv, pipe, csv, rdf, token, jsonl)");
  }
  if (const std::uint64_t line = bare_carriage_return(text, options.first_line); line != 0) {
    return Status::invalid_argument(line_prefix(line) +
                                    "bare carriage return inside the line; convert old Mac "
                                    "line ends ('\\r' alone) to '\\n' first");
  }
  FeedRecords read;
  std::string cleaned;
  const std::string* feed = &text;
  std::uint64_t header_line = 0;
  if (options.first_line == 1 && starts_feed_oddly(text, options.format, &header_line)) {
    cleaned = without_mark_and_header(text, header_line);
    feed = &cleaned;
    if (header_line != 0) {
      read.notes.push_back(line_prefix(header_line) +
                           "skipped a header row that names the columns");
    }
  }
  TripleFeedParseResult parsed = parse_feed(*feed, options, &read.lines);
  read.records = std::move(parsed.records);
  read.errors = std::move(parsed.errors);
  *out = std::move(read);
  return Status::ok();
}

std::vector<EdgeId> stored_statements(const TessarinDB& db, const PredicateCatalog& catalog,
                                      const TripleFeedRecord& record, const std::string* source,
                                      std::uint64_t snapshot) {
  std::string relation;
  bool inverse = false;
  // A catalog relation gives its canonical name, and an inverse alias swaps the ends; any other is
  // only normalised.
  if (const std::optional<CanonicalRelation> canonical =
          catalog.canonical_relation(record.relation)) {
    relation = canonical->name;
    inverse = canonical->inverse;
  } else {
    relation = normalise_relation_name(record.relation);
  }
  const std::string subject = normalise_entity_name(inverse ? record.object : record.subject);
  const std::string object = normalise_entity_name(inverse ? record.subject : record.object);
  std::vector<EdgeId> found;
  // An empty subject, object or relation finds nothing.
  if (subject.empty() || object.empty() || relation.empty()) {
    return found;
  }
  // The object's nodes are looked up once; every node carrying the subject's name is visited.
  const std::vector<NodeId> objects = db.nodes_named(object, snapshot);
  for (const NodeId from : db.nodes_named(subject, snapshot)) {
    db.visit_relation(from, false, relation, snapshot, [&](const Edge& edge) {
      // Edges whose target is not one of the object's nodes are passed over.
      if (std::find(objects.begin(), objects.end(), edge.target) == objects.end()) {
        return true;
      }
      const auto state = edge.metadata.find("evidence_state");
      // Only "retracted" edges are passed over; an edge marked "revoked" is still found.
      if (state != edge.metadata.end() && state->second == "retracted") {
        return true;
      }
      const auto said_by = edge.metadata.find("source_id");
      // A null `source` accepts an edge from any source; otherwise the edge's source_id must equal
      // it.
      if (source != nullptr && (said_by == edge.metadata.end() || said_by->second != *source)) {
        return true;
      }
      found.push_back(edge.id);
      return true;
    });
  }
  // Sorted, so the ids come out in the same order whatever order the nodes were visited in.
  std::sort(found.begin(), found.end());
  return found;
}

// --- FeedReader -----------------------------------------------------------------

FeedReader::FeedReader(std::FILE* file, bool owned, std::string path)
    : file_(file), owned_(owned), path_(std::move(path)) {}

FeedReader::~FeedReader() {
  // Only files opened by open() are closed; standard input is left open.
  if (owned_) {
    std::fclose(file_);
  }
}

Status FeedReader::open(const std::string& path, std::unique_ptr<FeedReader>* out) {
  if (out == nullptr) {
    return Status::invalid_argument("feed reader output pointer is null");
  }
  if (path == "-") {
    // Standard input is not owned, so the destructor leaves it open.
    out->reset(new FeedReader(stdin, false, path));
    return Status::ok();
  }
  // A directory is refused by name before fopen is tried.
  if (std::filesystem::is_directory(path)) {
    return Status::io_error(path + ": is a directory, not a feed");
  }
  // Binary mode keeps every '\r', so bare_carriage_return sees the bytes exactly as the file holds
  // them.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Status::io_error(path + ": cannot open: " + std::strerror(errno));
  }
  out->reset(new FeedReader(file, true, path));
  return Status::ok();
}

// Moves up to max_lines whole lines into `*text`, and the number of the first into `*first_line`;
// once all is read it returns empty text.
Status FeedReader::next(std::uint64_t max_lines, std::string* text, std::uint64_t* first_line) {
  text->clear();
  *first_line = next_line_;
  std::uint64_t lines = 0;
  std::size_t pos = 0;  // start of the bytes of pending_ not yet counted as lines
  while (lines < max_lines) {
    // Lines already waiting in pending_ are counted before anything more is read.
    const std::size_t newline = pending_.find('\n', pos);
    if (newline != std::string::npos) {
      ++lines;
      pos = newline + 1;
      continue;
    }
    // With no newline in the bytes after `pos`, a growing line beyond kMaxLineBytes is refused;
    // next_line_ + lines is its number.
    if (pending_.size() - pos > kMaxLineBytes) {
      return Status::invalid_argument(path_ + ":" + std::to_string(next_line_ + lines) +
                                      ": line is longer than 64 MiB; is this a feed with '\\n' "
                                      "line ends?");
    }
    if (eof_) {
      // At end of file, unended trailing bytes count as one last line.
      if (pos < pending_.size()) {
        ++lines;
        pos = pending_.size();
      }
      break;
    }
    // Counted lines go to `*text` before a read, so pending_ holds only the unfinished line while
    // it grows.
    text->append(pending_, 0, pos);
    pending_.erase(0, pos);
    pos = 0;
    const std::size_t old_size = pending_.size();
    // The buffer is grown by a block, filled by fread, then cut back to the bytes actually read.
    pending_.resize(old_size + kReadBlock);
    const std::size_t got = std::fread(pending_.data() + old_size, 1, kReadBlock, file_);
    pending_.resize(old_size + got);
    bytes_ += got;
    if (got < kReadBlock) {
      // A short read is either end of file or an error; ferror tells which.
      if (std::ferror(file_) != 0) {
        return Status::io_error(path_ + ": read failed: " + std::strerror(errno));
      }
      eof_ = true;
    }
  }
  text->append(pending_, 0, pos);
  pending_.erase(0, pos);
  // Lines are counted only when handed out, so the next chunk starts at the right number.
  next_line_ += lines;
  return Status::ok();
}

}  // namespace tessarin::tools
