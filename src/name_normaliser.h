// The one name normaliser behind `normalise_relation_name` and
// `normalise_entity_name`, which differ only in the separator they join runs
// with. Internal to the library.

#ifndef TESSARIN_SRC_NAME_NORMALISER_H_
#define TESSARIN_SRC_NAME_NORMALISER_H_

#include <cctype>
#include <string>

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

}  // namespace tessarin::internal

#endif  // TESSARIN_SRC_NAME_NORMALISER_H_
