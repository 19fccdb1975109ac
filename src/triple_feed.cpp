#include "tessarin/triple_feed.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "clamp.h"
#include "name_normaliser.h"
#include "tessarin/fnv1a.h"
#include "tessarin/name_linker.h"

namespace tessarin {

namespace {

// --- Parsing
// ------------------------------------------------------------------

// Bytes that `trim` strips from both ends. The double quote is among them so
// that a value written between quotes loses them.
bool is_trim_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"';
}

// The whitespace that separates "rdf" terms and "token" tokens; spelled out
// rather than taken from `isspace` so that the locale cannot change a parse.
bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The trim set without the double quote.
bool is_line_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trim_byte(text[begin])) {
    ++begin;
  }
  while (end > begin && is_trim_byte(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Index of the double quote that closes the one at `open`, or npos when the
// quote is never closed. In N-Triples a backslash escapes the next byte, so
// an escaped quote does not end an "rdf" literal; "token" values know no
// escapes.
std::size_t closing_quote(std::string_view line, std::size_t open, bool backslash_escapes) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (backslash_escapes && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// --- Annotations
// ------------------------------------------------------------------

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// Reads a confidence as `std::from_chars` does, plus an optional leading '+';
// nothing here depends on the locale. Writes `*out` only on success.
bool parse_confidence(std::string_view text, double* out, std::string* problem) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  double value = 0.0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error == std::errc::result_out_of_range && stop == end) {
    *problem = "confidence " + quoted_text(text) + " is out of range";
    return false;
  }
  if (error != std::errc{} || stop != end || std::isnan(value)) {
    *problem = "confidence " + quoted_text(text) + " is not a number";
    return false;
  }
  if (std::isinf(value)) {
    *problem = "confidence " + quoted_text(text) + " is not a finite number";
    return false;
  }
  *out = value;
  return true;
}

// Applies one annotation `written` (already split into `key` and `value`) to
// `record`. False, with `*problem` set, when it is bad.
bool annotate(std::string_view written, std::string_view key, std::string_view value,
              TripleFeedRecord* record, std::string* problem) {
  if (key.empty()) {
    *problem = "annotation " + quoted_text(written) + " has an empty key";
    return false;
  }
  if (key == "source_id") {
    record->source_id = value;
  } else if (key == "confidence") {
    return parse_confidence(value, &record->confidence, problem);
  } else if (key == "valid_from") {
    record->valid_from = value;
  } else if (key == "valid_until") {
    record->valid_until = value;
  } else {
    record->metadata[std::string(key)] = value;
  }
  return true;
}

// --- Delimited formats
// ------------------------------------------------------------

// Cuts a line into fields at a delimiter the way a getline loop does: two
// delimiters in a row give an empty field, a delimiter at the very end opens
// none. Fields are handed out one at a time, so reading a line allocates
// nothing.
class FieldCursor {
 public:
  FieldCursor(std::string_view line, char delimiter) : line_(line), delimiter_(delimiter) {}

  // False when the line has no more fields.
  bool next(std::string_view* field) {
    if (start_ >= line_.size()) {
      return false;
    }
    const std::size_t end = line_.find(delimiter_, start_);
    if (end == std::string_view::npos) {
      *field = line_.substr(start_);
      start_ = line_.size();
      return true;
    }
    *field = line_.substr(start_, end - start_);
    start_ = end + 1;
    return true;
  }

 private:
  std::string_view line_;
  char delimiter_;
  std::size_t start_ = 0;
};

// Fields 1-3 carry the names and 4-5 the types; only an annotated reading
// looks further.
constexpr std::size_t kNameFields = 5;

bool parse_delimited(std::string_view line, char delimiter, bool annotated,
                     TripleFeedRecord* record, std::string* problem) {
  FieldCursor cursor(line, delimiter);
  std::array<std::string_view, kNameFields> names;
  std::size_t count = 0;
  while (count < kNameFields && cursor.next(&names[count])) {
    ++count;
  }
  if (count < 3) {
    return false;
  }
  record->subject = trim(names[0]);
  record->relation = trim(names[1]);
  record->object = trim(names[2]);
  if (count > 3) {
    record->subject_type = trim(names[3]);
  }
  if (count > 4) {
    record->object_type = trim(names[4]);
  }
  if (!annotated) {
    return true;
  }
  std::string_view written;
  while (cursor.next(&written)) {
    const std::string_view field = trim(written);
    if (field.empty()) {
      continue;
    }
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      *problem = "annotation " + quoted_text(field) + " has no '='";
      return false;
    }
    if (!annotate(field, trim(field.substr(0, equals)), trim(field.substr(equals + 1)), record,
                  problem)) {
      return false;
    }
  }
  return true;
}

// --- rdf
// ------------------------------------------------------------------------

// The first byte at or after `pos` that is not whitespace, or the line's size.
std::size_t skip_spaces(std::string_view line, std::size_t pos) {
  while (pos < line.size() && is_space_byte(line[pos])) {
    ++pos;
  }
  return pos;
}

struct RdfTerm {
  std::string_view text;
  // Index in `text` of the quote that closes a literal opening the term, or
  // npos when the term is no literal.
  std::size_t close = std::string_view::npos;
};

// Reads the next "rdf" term from `*pos` and advances past it; false when only
// whitespace is left. A term opening with a double quote that is closed
// later runs through the closing quote, so a literal keeps its spaces; bytes
// directly after the closing quote (a language tag, a datatype) stay with it.
bool next_rdf_term(std::string_view line, std::size_t* pos, RdfTerm* term) {
  const std::size_t start = skip_spaces(line, *pos);
  if (start == line.size()) {
    return false;
  }
  std::size_t end = start;
  term->close = std::string_view::npos;
  if (line[start] == '"') {
    const std::size_t close = closing_quote(line, start, /*backslash_escapes=*/true);
    if (close != std::string_view::npos) {
      term->close = close - start;
      end = close + 1;
    }
  }
  while (end < line.size() && !is_space_byte(line[end])) {
    ++end;
  }
  term->text = line.substr(start, end - start);
  *pos = end;
  return true;
}

// "@" letters, then any number of "-" letters-or-digits: an N-Triples
// language tag.
bool is_language_tag(std::string_view text) {
  if (text.size() < 2 || text.front() != '@') {
    return false;
  }
  std::size_t i = 1;
  while (i < text.size() && is_ascii_letter(text[i])) {
    ++i;
  }
  if (i == 1) {
    return false;
  }
  while (i < text.size()) {
    if (text[i] != '-') {
      return false;
    }
    const std::size_t subtag = ++i;
    while (i < text.size() && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]))) {
      ++i;
    }
    if (i == subtag) {
      return false;
    }
  }
  return true;
}

// "^^<" IRI ">": a datatype. The term holds no whitespace already.
bool is_datatype(std::string_view text) {
  return text.size() >= 4 && text.starts_with("^^<") && text.back() == '>' &&
         text.substr(3, text.size() - 4).find_first_of("<>") == std::string_view::npos;
}

// Hex digits to a number; nothing when a byte is no hex digit.
std::optional<std::uint32_t> hex_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;  // at most 8 digits: fits
  }
  return value;
}

// Appends the UTF-8 form of the Unicode scalar value `code`, or returns false
// when `code` is a surrogate or beyond U+10FFFF.
bool append_utf8(std::uint32_t code, std::string* out) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return false;
  }
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

// Writes to `*value` the value of a literal whose text between the quotes is
// `inner`: raw whitespace at the ends dropped, escapes decoded. A backslash
// that starts no valid escape is kept with the byte after it, as written.
void literal_value(std::string_view inner, std::string* value) {
  std::size_t begin = 0;
  while (begin < inner.size() && is_line_space_byte(inner[begin])) {
    ++begin;
  }
  std::string& out = *value;
  out.clear();
  out.reserve(inner.size() - begin);
  std::size_t kept = 0;  // length of `out` up to its last byte that is not raw whitespace
  for (std::size_t i = begin; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\' || i + 1 == inner.size()) {
      out += c;
      if (!is_line_space_byte(c)) {
        kept = out.size();
      }
      continue;
    }
    const char escaped = inner[i + 1];
    char simple = 0;
    switch (escaped) {
      case 't':
        simple = '\t';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 'f':
        simple = '\f';
        break;
      case '"':
      case '\'':
      case '\\':
        simple = escaped;
        break;
      default:
        break;
    }
    bool decoded = false;
    std::size_t used = 2;
    if (simple != 0) {
      out += simple;
      decoded = true;
    } else if (escaped == 'u' || escaped == 'U') {
      const std::size_t digits = escaped == 'u' ? 4 : 8;
      if (i + 2 + digits <= inner.size()) {
        const std::optional<std::uint32_t> code = hex_number(inner.substr(i + 2, digits));
        if (code && append_utf8(*code, &out)) {
          decoded = true;
          used = 2 + digits;
        }
      }
    }
    if (!decoded) {
      // Kept as written; the byte after the backslash belongs to the pair, so
      // it is never taken for raw whitespace.
      out += c;
      out += escaped;
    }
    kept = out.size();
    i += used - 1;
  }
  out.resize(kept);
}

// Writes the value of one "rdf" term to `*value`, reusing its storage.
void rdf_value(const RdfTerm& term, std::string* value) {
  if (term.close != std::string_view::npos) {
    const std::string_view after = term.text.substr(term.close + 1);
    if (after.empty() || is_language_tag(after) || is_datatype(after)) {
      literal_value(term.text.substr(1, term.close - 1), value);
      return;
    }
  }
  std::string_view text = trim(term.text);
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  // The record's strings come in empty: appending skips the overlap checks
  // of a general assignment, which cost more than copying a short term.
  value->clear();
  value->append(text);
}

// Sets `*quoted` when it read a literal.
bool parse_rdf(std::string_view line, TripleFeedRecord* record, bool* quoted) {
  if (!line.empty() && line.back() == '.') {
    line.remove_suffix(1);
  }
  std::array<RdfTerm, 3> terms;
  std::size_t pos = 0;
  for (RdfTerm& term : terms) {
    if (!next_rdf_term(line, &pos, &term)) {
      return false;
    }
    *quoted = *quoted || term.close != std::string_view::npos;
  }
  rdf_value(terms[0], &record->subject);
  rdf_value(terms[1], &record->relation);
  rdf_value(terms[2], &record->object);
  return true;
}

// --- token
// ------------------------------------------------------------------------

// Reads the next "token" token from `*pos` and advances past it; false when
// only whitespace is left. When the byte right after the token's first '=' is
// a double quote that is closed later, the value runs through the closing
// quote, so `SUBJ="Ada Lovelace"` is one token; `*quoted` is then set.
bool next_token(std::string_view line, std::size_t* pos, std::string_view* token, bool* quoted) {
  const std::size_t start = skip_spaces(line, *pos);
  if (start == line.size()) {
    return false;
  }
  std::size_t end = start;
  bool seen_equals = false;
  while (end < line.size() && !is_space_byte(line[end])) {
    if (!seen_equals && line[end] == '=') {
      seen_equals = true;
      if (end + 1 < line.size() && line[end + 1] == '"') {
        const std::size_t close = closing_quote(line, end + 1, /*backslash_escapes=*/false);
        if (close != std::string_view::npos) {
          end = close;
          *quoted = true;
        }
      }
    }
    ++end;
  }
  *token = line.substr(start, end - start);
  *pos = end;
  return true;
}

bool parse_token(std::string_view line, bool annotated, TripleFeedRecord* record, bool* quoted,
                 std::string* problem) {
  std::size_t pos = 0;
  std::string_view token;
  // The line's names are checked before its annotations, so only the first
  // bad annotation is kept while reading.
  std::string first_problem;
  while (next_token(line, &pos, &token, quoted)) {
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) {
      if (annotated && first_problem.empty()) {
        first_problem = "annotation " + quoted_text(token) + " has no '='";
      }
      continue;
    }
    const std::string_view key = token.substr(0, equals);
    const std::string_view value = trim(token.substr(equals + 1));
    if (key == "SUBJ" || key == "S") {
      record->subject = value;
    } else if (key == "REL" || key == "P") {
      record->relation = value;
    } else if (key == "OBJ" || key == "O") {
      record->object = value;
    } else if (annotated && first_problem.empty()) {
      annotate(token, key, value, record, &first_problem);
    }
  }
  if (record->subject.empty() || record->relation.empty() || record->object.empty()) {
    return false;
  }
  if (!first_problem.empty()) {
    *problem = std::move(first_problem);
    return false;
  }
  return true;
}

// --- Lines
// ------------------------------------------------------------------------

enum class FeedFormat : std::uint8_t { tsv, pipe, rdf, token, unknown };

// The number of '\n' bytes in `text`, counted in blocks of at most 255 bytes
// into a byte-wide sum: compilers turn that into wide compares, where a count
// kept in a full-width integer has every byte widened first.
std::size_t count_line_ends(std::string_view text) {
  std::size_t total = 0;
  const char* block = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t size = std::min<std::size_t>(left, 255);
    unsigned char in_block = 0;
    for (std::size_t i = 0; i < size; ++i) {
      in_block = static_cast<unsigned char>(in_block + (block[i] == '\n' ? 1 : 0));
    }
    total += in_block;
    block += size;
    left -= size;
  }
  return total;
}

FeedFormat feed_format(const std::string& name) {
  if (name == "tsv") {
    return FeedFormat::tsv;
  }
  if (name == "pipe") {
    return FeedFormat::pipe;
  }
  if (name == "rdf") {
    return FeedFormat::rdf;
  }
  if (name == "token") {
    return FeedFormat::token;
  }
  return FeedFormat::unknown;
}

// One whitespace-separated line reader: "rdf", or "token" with or without
// annotations.
class SpacedReader {
 public:
  SpacedReader(FeedFormat format, bool annotated) : format_(format), annotated_(annotated) {}

  bool operator()(std::string_view line, TripleFeedRecord* record, bool* quoted,
                  std::string* problem) const {
    if (format_ == FeedFormat::rdf) {
      return parse_rdf(line, record, quoted);
    }
    return parse_token(line, annotated_, record, quoted, problem);
  }

 private:
  FeedFormat format_;
  bool annotated_;
};

// Reads an "rdf" or "token" line. Trimming the line strips double quotes at
// its ends, which would open the quoted subject of `"Ada Lovelace" <p> <o>`
// or leave `OBJ="Charles Babbage"` unclosed and cut it at its space. So a
// line whose quotes were trimmed is first read with them, and that reading
// stands when it found a quoted value; a line without one is read exactly as
// trimmed. A "token" value opens only after an '=', so a quote that begins
// the line can never be one and stays trimmed: kept, it would only hide the
// first key (`"SUBJ=Ada`).
//
// The first reading goes straight into `record`; when it does not stand, the
// record is made fresh again (with `source`) for the second.
bool parse_spaced(const SpacedReader& parse, std::string_view raw, std::string_view trimmed,
                  bool quote_may_open_line, const std::string& source, TripleFeedRecord* record,
                  std::string* problem) {
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && is_trim_byte(raw[begin]) && (raw[begin] != '"' || !quote_may_open_line)) {
    ++begin;
  }
  while (end > begin && is_trim_byte(raw[end - 1]) && raw[end - 1] != '"') {
    --end;
  }
  const std::string_view spaced = raw.substr(begin, end - begin);
  bool quoted = false;
  if (spaced.size() != trimmed.size()) {
    const bool accepted = parse(spaced, record, &quoted, problem);
    if (quoted) {
      return accepted;
    }
    *record = TripleFeedRecord{};
    record->source_id = source;
    problem->clear();
  }
  return parse(trimmed, record, &quoted, problem);
}

// `raw` is the line as split, `trimmed` the same line after `trim`. `record`
// comes in fresh with its source set to `source`; annotations may change it.
// On false, `record` holds whatever was read and is to be dropped.
bool parse_line(FeedFormat format, bool annotated, std::string_view raw, std::string_view trimmed,
                const std::string& source, TripleFeedRecord* record, std::string* problem) {
  switch (format) {
    case FeedFormat::tsv:
      return parse_delimited(trimmed, '\t', annotated, record, problem);
    case FeedFormat::pipe:
      return parse_delimited(trimmed, '|', annotated, record, problem);
    case FeedFormat::rdf:
      return parse_spaced(SpacedReader(format, false), raw, trimmed,
                          /*quote_may_open_line=*/true, source, record, problem);
    case FeedFormat::token:
      return parse_spaced(SpacedReader(format, annotated), raw, trimmed,
                          /*quote_may_open_line=*/false, source, record, problem);
    case FeedFormat::unknown:
      break;
  }
  return false;
}

// --- Text vectors
// ----------------------------------------------------------------

// FNV-1a over bytes with a start value of our own. Stored embeddings and
// signatures depend on it: changing it orphans every entity node already
// written.
constexpr std::uint64_t kTextHashStart = 0x14650FB0739D0383ULL;

std::uint64_t text_hash(std::string_view bytes) {
  Fnv1a h(kTextHashStart);
  h.bytes(bytes);
  return h.value();
}

// The two functions below take a name that is already normalised, so that
// the ingestor, which holds the normalised key anyway, does not normalise
// every new name three times.

// Writes the vector into `*out`, reusing its storage; `dimension` must not be
// 0. `*touched` is scratch space for the indices the words hit: only those
// can be non-zero, so the sum of squares and the scaling visit them alone, in
// ascending order. Leaving out the other elements' squares, which are +0.0,
// changes no bit of the sum, and scaling them would leave them +0.0.
void fill_vector_of_normalised(std::string_view normalised, std::uint32_t dimension,
                               std::vector<float>* out, std::vector<std::uint32_t>* touched) {
  std::vector<float>& vector = *out;
  vector.assign(dimension, 0.0f);
  touched->clear();
  std::size_t pos = 0;
  while (pos < normalised.size()) {
    if (is_space_byte(normalised[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < normalised.size() && !is_space_byte(normalised[end])) {
      ++end;
    }
    const std::uint64_t h = text_hash(normalised.substr(pos, end - pos));
    const auto index = static_cast<std::uint32_t>(h % dimension);  // [0, dimension)
    vector[index] += (h & 1U) != 0 ? 1.0f : -1.0f;
    touched->push_back(index);
    pos = end;
  }
  std::sort(touched->begin(), touched->end());
  touched->erase(std::unique(touched->begin(), touched->end()), touched->end());
  double sum_of_squares = 0.0;
  for (const std::uint32_t index : *touched) {
    const auto wide = static_cast<double>(vector[index]);
    sum_of_squares += wide * wide;
  }
  // Zero when there are no words or colliding signs cancel everything; the
  // zero vector is then returned as it is rather than divided by zero.
  if (sum_of_squares > 0.0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(sum_of_squares));
    for (const std::uint32_t index : *touched) {
      vector[index] *= scale;
    }
  }
}

std::uint64_t signature_of_normalised(std::string_view normalised) {
  const std::uint64_t h = text_hash(normalised);
  const std::uint64_t low_bit = h % 16;               // [0, 15]
  const std::uint64_t high_bit = 16 + (h >> 8) % 16;  // [16, 31]
  return (std::uint64_t{1} << low_bit) | (std::uint64_t{1} << high_bit);
}

// --- Ingestion
// -------------------------------------------------------------------

RelationClass relation_class_of(const std::string& relation) {
  if (relation == "caused") {
    return RelationClass::causal;
  }
  if (relation == "contradicts") {
    return RelationClass::contradiction;
  }
  if (relation == "supersedes") {
    return RelationClass::supersession;
  }
  return RelationClass::association;
}

// The relation-name normaliser's byte rule as a table, built once per call
// from `isalnum` and `tolower` under the locale in force, so that normalising
// a relation costs no call into the C library per byte and agrees with
// `normalise_relation_name` byte for byte. Entity names need no such table:
// their rule reads no locale and is a constant.
std::array<char, 256> relation_name_bytes() {
  std::array<char, 256> bytes{};
  for (int byte = 0; byte < 256; ++byte) {
    if (std::isalnum(byte) != 0) {
      bytes[static_cast<std::size_t>(byte)] = static_cast<char>(std::tolower(byte));
    }
  }
  return bytes;
}

std::uint64_t name_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// The in-call cache of resolved names: normalised name -> node. Every mention
// of a name looks here first, and on a large feed the table outgrows the
// processor's caches, so a lookup costs what its memory reads cost. It is an
// open-addressed table of 32-byte slots, each holding a name's node, length
// and first bytes: a probe reads one cache line, and goes to the name itself
// only for a name longer than a slot holds.
class NameCache {
 public:
  struct Entry {
    std::string name;
    std::uint64_t hash = 0;
    NodeId id = 0;
  };

  // The node cached for `key`, whose `name_hash` is `hash`, or nothing.
  [[nodiscard]] std::optional<NodeId> find(std::string_view key, std::uint64_t hash) const {
    if (slots_.empty()) {
      return std::nullopt;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) {
        return std::nullopt;
      }
      if (holds(slot, key)) {
        return slot.id;
      }
    }
  }

  // Caches `key`, which must not be cached yet.
  void insert(std::string_view key, std::uint64_t hash, NodeId id) {
    // At most half the slots are used, so probe runs stay short.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      grow();
    }
    entries_.push_back(Entry{std::string(key), hash, id});
    place(entries_.size() - 1);
  }

  // Every cached name with its node, in no particular order.
  std::vector<Entry> take() && { return std::move(entries_); }

 private:
  static constexpr std::size_t kHead = 20;

  struct alignas(32) Slot {
    std::uint32_t entry = 0;  // index in `entries_` + 1; 0 marks a free slot
    NodeId id = 0;
    std::uint32_t size = 0;          // the name's length, or the largest value when longer
    std::array<char, kHead> head{};  // the name's first bytes, zero-padded
  };
  static_assert(sizeof(Slot) == 32);

  static std::uint32_t size_field(std::size_t size) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
  }

  bool holds(const Slot& slot, std::string_view key) const {
    if (slot.size != size_field(key.size()) ||
        std::memcmp(slot.head.data(), key.data(), std::min(key.size(), kHead)) != 0) {
      return false;
    }
    return key.size() <= kHead || entries_[slot.entry - 1].name == key;
  }

  // Puts `entries_[index]` in the first free slot of its probe run. Each
  // cached name has its own node, and node ids are 32 bits wide, so entry
  // numbers fit in 32 bits.
  void place(std::size_t index) {
    const Entry& entry = entries_[index];
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(entry.hash) & mask;
    while (slots_[i].entry != 0) {
      i = (i + 1) & mask;
    }
    Slot& slot = slots_[i];
    slot.entry = static_cast<std::uint32_t>(index + 1);
    slot.id = entry.id;
    slot.size = size_field(entry.name.size());
    std::memcpy(slot.head.data(), entry.name.data(), std::min(entry.name.size(), kHead));
  }

  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      place(i);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::vector<Entry> entries_;
};

std::set<std::string> normalised_names(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& name : names) {
    keys.insert(normalise_entity_name(name));
  }
  return keys;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// What the catalog says of one relation with a subject and an object type.
struct RelationVerdict {
  bool known = false;             // the catalog knows the relation
  std::string relation;           // canonical when known, else the normalised name
  bool inverse = false;           // written as an inverse alias: the ends trade places
  bool keeps_wording = false;     // written as an alias: the edge keeps the wording
  RelationValidation validation;  // when known, of the types after any swap
  RelationClass relation_class = RelationClass::association;
};

// Distinct relation and type combinations remembered per call.
constexpr std::size_t kMaxVerdicts = 4096;

// Appends the concatenation of `parts` to `*warnings` as one string, sized
// once.
void add_warning(std::vector<std::string>* warnings,
                 std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) {
    size += part.size();
  }
  std::string& warning = warnings->emplace_back();
  warning.reserve(size);
  for (const std::string_view part : parts) {
    warning += part;
  }
}

// One ingest call: everything it learns goes into `local`, which the caller
// publishes only when every record went through.
class IngestRun {
 public:
  IngestRun(TessarinDB& db, const PredicateCatalog& catalog, const GenericIngestOptions& options)
      : db_(db),
        catalog_(catalog),
        options_(options),
        primary_keys_(normalised_names(options.primary_entities)),
        secondary_keys_(normalised_names(options.secondary_entities)) {
    // Every node gets these three entries; the map's entries never move, so
    // the values are written through pointers.
    entity_key_value_ = &node_.metadata[entity_key_];
    entity_type_value_ = &node_.metadata[entity_type_key_];
    node_.metadata[source_key_] = "triple-feed-ingestor";
  }

  [[nodiscard]] Status add(const TripleFeedRecord& record) {
    const RelationVerdict& verdict = judge(record);
    // A record written with an inverse alias states its relation the other
    // way round ("bridge closure | caused_by | storm" says the storm caused
    // the closure), so its ends and their types trade places before anything
    // else reads them: the type check, the entities, the warnings and the
    // edge all see the statement as the canonical relation reads it.
    const std::string& subject = verdict.inverse ? record.object : record.subject;
    const std::string& object = verdict.inverse ? record.subject : record.object;
    const std::string& subject_type = verdict.inverse ? record.object_type : record.subject_type;
    const std::string& object_type = verdict.inverse ? record.subject_type : record.object_type;
    if (verdict.known) {
      local_.warnings.insert(local_.warnings.end(), verdict.validation.errors.begin(),
                             verdict.validation.errors.end());
      if (!verdict.validation.valid && options_.strict) {
        return Status::invalid_argument("relation type validation failed: " + verdict.relation);
      }
    } else {
      if (options_.strict) {
        return Status::invalid_argument("unknown relation: " + record.relation);
      }
      add_warning(&local_.warnings, {"UNKNOWN_RELATION_PRESERVED:", verdict.relation});
    }

    // Both ends are resolved even when the subject fails, so that a new
    // object still gets its node and its own warning.
    const std::optional<NodeId> source = resolve(subject, subject_type);
    const std::optional<NodeId> target = resolve(object, object_type);
    if (!source || !target) {
      add_warning(&local_.warnings, {"RELATION_SKIPPED_AMBIGUOUS_ENTITY:", subject, "->", object});
      return Status::ok();
    }

    // One edge input serves every record: only the fields below ever
    // change, and every one of them is set for each record.
    edge_.source = *source;
    edge_.target = *target;
    edge_.relation_class = verdict.relation_class;
    edge_.confidence = internal::clamp_confidence(record.confidence);
    set_edge_metadata(verdict, record);
    EdgeId id = 0;
    Status status = db_.put_edge(edge_, &id);
    // The store holds this very statement already: the record is settled,
    // and re-reading a feed (an interrupted ingest run again) stores nothing
    // twice.
    if (status.code == StatusCode::already_exists) {
      ++local_.already_stored;
      return Status::ok();
    }
    if (!status.is_ok()) {
      return status;
    }
    local_.edge_ids.push_back(id);
    return Status::ok();
  }

  // The whole result of the call; the run is spent afterwards.
  GenericIngestResult publish() && {
    // Sorting once and building the ordered map from sorted input is linear
    // after the sort, where keeping the ordered map up to date would cost a
    // tree search per mention. The sort moves small views of the names
    // rather than the names themselves, which then move into the map.
    std::vector<NameCache::Entry> entities = std::move(resolved_).take();
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
      order.emplace_back(entities[i].name, i);
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, index] : order) {
      NameCache::Entry& entity = entities[index];
      local_.entity_ids.emplace_hint(local_.entity_ids.end(), std::move(entity.name), entity.id);
    }
    return std::move(local_);
  }

 private:
  // Makes `edge_.metadata` exactly the metadata of `record`'s edge, whatever
  // an earlier record left there: entries are overwritten in place and only
  // the keys this record does not set are dropped, so a feed whose records
  // share their keys allocates nothing here.
  //
  // Extra metadata only fills keys that are still free: the relation, the
  // source and the window are what provenance and reasoning read, and a feed
  // annotation must not be able to restate them.
  //
  // A relation written as an alias keeps its wording beside the canonical
  // name, so that whoever reads the edge can show what the feed said (above
  // all when the ends were swapped); a canonical name written in another
  // case or spacing is no other wording.
  void set_edge_metadata(const RelationVerdict& verdict, const TripleFeedRecord& record) {
    // The ingestor's own entries, in key order.
    std::array<std::pair<const std::string*, std::string_view>, 5> own;
    std::size_t own_count = 0;
    if (verdict.keeps_wording) {
      own[own_count++] = {&relation_as_written_key_, record.relation};
    }
    own[own_count++] = {&relation_id_key_, verdict.relation};
    own[own_count++] = {&source_id_key_, record.source_id.empty()
                                             ? std::string_view("generic-input")
                                             : std::string_view(record.source_id)};
    if (!record.valid_from.empty()) {
      own[own_count++] = {&valid_from_key_, record.valid_from};
    }
    if (!record.valid_until.empty()) {
      own[own_count++] = {&valid_until_key_, record.valid_until};
    }

    // Both lists and the map are in key order: one walk merges the lists and
    // brings the map along.
    Metadata& metadata = edge_.metadata;
    auto out = metadata.begin();
    auto extra = record.metadata.begin();
    std::size_t next_own = 0;
    while (next_own < own_count || extra != record.metadata.end()) {
      std::string_view key;
      std::string_view value;
      if (extra == record.metadata.end() ||
          (next_own < own_count && *own[next_own].first <= extra->first)) {
        if (extra != record.metadata.end() && *own[next_own].first == extra->first) {
          ++extra;
        }
        key = *own[next_own].first;
        value = own[next_own].second;
        ++next_own;
      } else {
        key = extra->first;
        value = extra->second;
        ++extra;
      }
      while (out != metadata.end() && std::string_view(out->first) < key) {
        out = metadata.erase(out);
      }
      if (out != metadata.end() && out->first == key) {
        out->second = value;
        ++out;
      } else {
        metadata.emplace_hint(out, key, value);
      }
    }
    metadata.erase(out, metadata.end());
  }

  // What the catalog says of a record's relation and types. The catalog
  // answers the same for the same relation and types, and a feed holds few
  // distinct ones, so each is asked about once per call; a feed with very
  // many is asked about the rest every time, to bound the memory spent.
  const RelationVerdict& judge(const TripleFeedRecord& record) {
    verdict_key_.clear();
    for (const std::string* part : {&record.relation, &record.subject_type, &record.object_type}) {
      // Each part is preceded by its length, so no two records share a key
      // unless they share all three parts.
      const std::size_t size = part->size();
      std::array<char, sizeof size> size_bytes;
      std::memcpy(size_bytes.data(), &size, sizeof size);
      verdict_key_.append(size_bytes.data(), size_bytes.size());
      verdict_key_ += *part;
    }
    if (const auto found = verdicts_.find(verdict_key_); found != verdicts_.end()) {
      return found->second;
    }
    // The verdict follows from the relation as written and the two types,
    // which is all its key holds: whether the ends trade places depends on
    // the wording alone, so the swapped types it checks are fixed by the key
    // too, and "caused_by" and "caused" with the same types never share one.
    RelationVerdict verdict;
    if (std::optional<CanonicalRelation> canonical = catalog_.canonical_relation(record.relation)) {
      verdict.known = true;
      verdict.relation = std::move(canonical->name);
      verdict.inverse = canonical->inverse;
      internal::join_kept_runs(record.relation, relation_bytes_, '_', &key_);
      verdict.keeps_wording = key_ != verdict.relation;
      verdict.validation =
          verdict.inverse
              ? catalog_.validate(verdict.relation, record.object_type, record.subject_type)
              : catalog_.validate(verdict.relation, record.subject_type, record.object_type);
    } else {
      internal::join_kept_runs(record.relation, relation_bytes_, '_', &verdict.relation);
    }
    verdict.relation_class = relation_class_of(verdict.relation);
    if (verdicts_.size() >= kMaxVerdicts) {
      uncached_verdict_ = std::move(verdict);
      return uncached_verdict_;
    }
    return verdicts_.emplace(verdict_key_, std::move(verdict)).first->second;
  }

  // The node for `name`, or nothing when the name has no usable key, is
  // ambiguous in the store, or its node could not be created.
  std::optional<NodeId> resolve(const std::string& name, const std::string& type) {
    std::string& key = key_;
    internal::join_kept_runs(name, internal::kEntityKeyBytes, ' ', &key);
    // Every name without a letter, a digit or a byte beyond ASCII ('???',
    // '--') shares the empty key; giving them a node would merge them all
    // into one entity.
    if (key.empty()) {
      add_warning(&local_.warnings, {"UNNAMED_ENTITY:", name});
      return std::nullopt;
    }
    const std::uint64_t hash = name_hash(key);
    if (const std::optional<NodeId> cached = resolved_.find(key, hash)) {
      return cached;
    }
    const std::vector<NodeId> found =
        db_.metadata_search(entity_key_, key, std::numeric_limits<std::uint64_t>::max());
    // Ambiguity is not cached: every later mention searches and warns again,
    // so each skipped record says why it was skipped.
    if (found.size() >= 2) {
      add_warning(&local_.warnings, {"AMBIGUOUS_ENTITY:", name});
      return std::nullopt;
    }
    if (found.size() == 1) {
      resolved_.insert(key, hash, found.front());
      return found.front();
    }

    // One node input serves every new entity: these are the only fields
    // that change.
    node_.text = name;
    fill_vector_of_normalised(key, options_.dimension, &node_.embedding, &touched_);
    node_.signature = signature_of_normalised(key);
    node_.primary = primary_keys_.contains(key);
    node_.secondary = secondary_keys_.contains(key);
    *entity_key_value_ = key;
    *entity_type_value_ = type;
    NodeId id = 0;
    // The store's message is dropped on purpose: the record's skip warning
    // reports the consequence, and the call goes on with the next record.
    if (!db_.put_node(node_, &id).is_ok()) {
      return std::nullopt;
    }
    resolved_.insert(key, hash, id);
    local_.created_node_ids.push_back(id);
    return id;
  }

  TessarinDB& db_;
  const PredicateCatalog& catalog_;
  const GenericIngestOptions& options_;
  const std::set<std::string> primary_keys_;
  const std::set<std::string> secondary_keys_;
  // For every entity resolved so far, its normalised name and node.
  NameCache resolved_;
  // Relation verdicts by relation and types, as `verdict_key` writes them.
  std::unordered_map<std::string, RelationVerdict, TextHash, std::equal_to<>> verdicts_;
  RelationVerdict uncached_verdict_;  // the verdict in use once `verdicts_` is full
  const std::array<char, 256> relation_bytes_ = relation_name_bytes();
  // Metadata keys, made once per call rather than once per use.
  const std::string entity_key_ = "entity_key";
  const std::string entity_type_key_ = "entity_type";
  const std::string source_key_ = "source";
  const std::string relation_as_written_key_ = "relation_as_written";
  const std::string relation_id_key_ = "relation_id";
  const std::string source_id_key_ = "source_id";
  const std::string valid_from_key_ = "valid_from";
  const std::string valid_until_key_ = "valid_until";
  EdgeInput edge_;                      // the edge being written, reused for every record
  NodeInput node_;                      // the entity node being created, reused for every new name
  std::vector<std::uint32_t> touched_;  // scratch for the node's embedding
  std::string* entity_key_value_ = nullptr;   // in `node_.metadata`
  std::string* entity_type_value_ = nullptr;  // in `node_.metadata`
  std::string key_;                           // scratch: the name being normalised
  std::string verdict_key_;                   // the record being judged, as a `verdicts_` key
  GenericIngestResult local_;                 // everything but entity_ids, filled by publish
};

}  // namespace

TripleFeedParseResult parse_triple_feeds(const std::string& text, const std::string& format,
                                         const std::string& source) {
  return parse_triple_feeds(text, format, source, TripleFeedParseOptions{});
}

TripleFeedParseResult parse_triple_feeds(const std::string& text, const std::string& format,
                                         const std::string& source,
                                         const TripleFeedParseOptions& options) {
  TripleFeedParseResult result;
  // Room for every line that could hold a record, so that records are not
  // moved again and again while the vector grows. No record line is shorter
  // than four bytes with its line end ("||x"), which bounds what a text of
  // blank lines can reserve.
  const std::size_t lines = count_line_ends(text) + 1;
  result.records.reserve(std::min(lines, text.size() / 4 + 1));
  TripleFeedReader reader(text, format, source, options);
  (void)reader.next(std::numeric_limits<std::size_t>::max(), &result);
  return result;
}

TripleFeedReader::TripleFeedReader(std::string_view text, std::string format, std::string source,
                                   const TripleFeedParseOptions& options)
    : text_(text), format_(std::move(format)), source_(std::move(source)), options_(options) {}

bool TripleFeedReader::next(std::size_t max_records, TripleFeedParseResult* batch) {
  if (batch == nullptr) {
    return false;
  }
  const FeedFormat kind = feed_format(format_);
  std::vector<TripleFeedRecord>& records = batch->records;
  batch->errors.clear();
  // Records already in the batch are overwritten in place, so their strings
  // keep their storage; those left over are dropped at the end.
  std::size_t used = 0;
  const bool had_text = position_ < text_.size();
  std::string problem;
  // `options_.first_line` is the number of the line being read; it counts on
  // modulo 2^64 from the caller's first line.
  while (position_ < text_.size() && used < std::max<std::size_t>(max_records, 1)) {
    std::size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) {
      end = text_.size();
    }
    const std::string_view raw = text_.substr(position_, end - position_);
    const std::string_view line = trim(raw);
    position_ = end + 1;
    const std::uint64_t line_number = options_.first_line++;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (used == records.size()) {
      records.emplace_back();
    } else {
      records[used] = TripleFeedRecord{};
    }
    TripleFeedRecord& record = records[used];
    record.source_id = source_;
    problem.clear();
    if (parse_line(kind, options_.annotated, raw, line, source_, &record, &problem)) {
      ++used;
      continue;
    }
    if (problem.empty()) {
      batch->errors.push_back("line " + std::to_string(line_number) + ": cannot parse " + format_ +
                              " relation");
    } else {
      batch->errors.push_back("line " + std::to_string(line_number) + ": " + problem);
    }
  }
  records.resize(used);
  return had_text;
}

std::vector<float> deterministic_text_vector(const std::string& text, std::uint32_t dimension) {
  if (dimension == 0) {
    return {};
  }
  std::vector<float> vector;
  std::vector<std::uint32_t> touched;
  fill_vector_of_normalised(normalise_entity_name(text), dimension, &vector, &touched);
  return vector;
}

std::uint64_t deterministic_text_signature(const std::string& text) {
  return signature_of_normalised(normalise_entity_name(text));
}

namespace {

// What both forms of `TripleFeedIngestor::ingest` check before reading any
// record.
Status check_ingest_call(const TessarinDB& db, const GenericIngestOptions& options,
                         const GenericIngestResult* result) {
  if (result == nullptr) {
    return Status::invalid_argument("generic ingest result cannot be null");
  }
  // The store is asked only for a configured width: a zero width is wrong
  // whatever the store says.
  if (options.dimension == 0 || options.dimension != db.dimension()) {
    return Status::invalid_argument("generic ingest dimension must match the open database");
  }
  return Status::ok();
}

// Adds `records` to `run`; the first error ends it. The store keeps what
// earlier records wrote, but the caller sees the call's result whole or not
// at all.
Status add_all(IngestRun* run, const std::vector<TripleFeedRecord>& records) {
  for (const TripleFeedRecord& record : records) {
    Status status = run->add(record);
    if (!status.is_ok()) {
      return status;
    }
  }
  return Status::ok();
}

}  // namespace

Status TripleFeedIngestor::ingest(TessarinDB& db, const std::vector<TripleFeedRecord>& records,
                                  const PredicateCatalog& catalog,
                                  const GenericIngestOptions& options,
                                  GenericIngestResult* result) const {
  if (Status status = check_ingest_call(db, options, result); !status.is_ok()) {
    return status;
  }
  IngestRun run(db, catalog, options);
  if (Status status = add_all(&run, records); !status.is_ok()) {
    return status;
  }
  *result = std::move(run).publish();
  return Status::ok();
}

Status TripleFeedIngestor::ingest(TessarinDB& db, TripleFeedReader& feed,
                                  const PredicateCatalog& catalog,
                                  const GenericIngestOptions& options, GenericIngestResult* result,
                                  std::vector<std::string>* rejected,
                                  std::size_t batch_records) const {
  if (Status status = check_ingest_call(db, options, result); !status.is_ok()) {
    return status;
  }
  IngestRun run(db, catalog, options);
  TripleFeedParseResult batch;
  while (feed.next(batch_records, &batch)) {
    if (rejected != nullptr) {
      rejected->insert(rejected->end(), std::make_move_iterator(batch.errors.begin()),
                       std::make_move_iterator(batch.errors.end()));
    }
    if (Status status = add_all(&run, batch.records); !status.is_ok()) {
      return status;
    }
  }
  *result = std::move(run).publish();
  return Status::ok();
}

}  // namespace tessarin
