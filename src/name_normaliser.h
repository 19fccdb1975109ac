// The name normalisers behind `normalise_relation_name` and
// `normalise_entity_name`, and the byte rule of entity keys that the
// ingestor's table-driven normaliser shares. Internal to the library.

#ifndef TESSARIN_SRC_NAME_NORMALISER_H_
#define TESSARIN_SRC_NAME_NORMALISER_H_

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::internal {

// Keeps the bytes that `isalnum` accepts under the current locale (the ASCII
// letters and digits in the default locale), lower-cased by `tolower`, and
// joins their runs with one `separator`, none at either end. Empty when the
// name holds no such byte.
inline std::string normalise_name(const std::string& name, char separator) {
  std::string out;
  out.reserve(name.size());
  bool in_separator = false;
  for (const char c : name) {
    const int byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      out.push_back(static_cast<char>(std::tolower(byte)));
      in_separator = false;
    } else if (!out.empty() && !in_separator) {
      out.push_back(separator);
      in_separator = true;
    }
  }
  // At most one separator can trail, since runs collapse to one.
  if (!out.empty() && out.back() == separator) {
    out.pop_back();
  }
  return out;
}

// What an entity key makes of each byte: 0 for a separator, else the byte it
// keeps. Bytes from 0x80 up are the pieces of UTF-8 sequences and stay as
// written: were they separators, every letter outside ASCII would split its
// word, so "Thomas Müller" and "Thomas Möller" would share one key (and one
// node), and a name written wholly in another script would have none. ASCII
// letters are lower-cased; ASCII digits stay; every other ASCII byte
// separates. The rule reads no locale, so a key never depends on the process
// that computed it: keys are stored, and the same name must find its node
// again under any locale.
inline constexpr std::array<char, 256> kEntityKeyBytes = [] {
  std::array<char, 256> bytes{};
  for (int byte = 0; byte < 256; ++byte) {
    const auto index = static_cast<std::size_t>(byte);
    if (byte >= 'A' && byte <= 'Z') {
      bytes[index] = static_cast<char>(byte - 'A' + 'a');
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte >= 0x80) {
      bytes[index] = static_cast<char>(byte);
    }
  }
  return bytes;
}();

// Writes to `*out` the runs of bytes that `kept` does not map to 0, each byte
// replaced by its image, joined by one `separator`, none at either end;
// `*out` keeps its storage. The output is never longer than the name, so it
// is written straight into storage sized up front.
inline void join_kept_runs(std::string_view name, const std::array<char, 256>& kept, char separator,
                           std::string* out) {
  out->resize(name.size());
  char* const begin = out->data();
  char* end = begin;
  bool in_separator = false;
  for (const char c : name) {
    const char image = kept[static_cast<unsigned char>(c)];
    if (image != 0) {
      *end++ = image;
      in_separator = false;
    } else if (end != begin && !in_separator) {
      *end++ = separator;
      in_separator = true;
    }
  }
  // At most one separator can trail, since runs collapse to one.
  if (end != begin && end[-1] == separator) {
    --end;
  }
  out->resize(static_cast<std::size_t>(end - begin));
}

}  // namespace tessarin::internal

#endif  // TESSARIN_SRC_NAME_NORMALISER_H_
