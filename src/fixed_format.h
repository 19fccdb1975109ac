// printf's "%f" without printf, shared by the repair planner's summary line
// and the pipeline's model-world metadata. Internal to the library.

#ifndef TESSARIN_SRC_FIXED_FORMAT_H_
#define TESSARIN_SRC_FIXED_FORMAT_H_

#include <array>
#include <charconv>
#include <string>
#include <system_error>

namespace tessarin::internal {

// Formats `value` exactly as printf's "%f" does in the "C" numeric locale:
// six decimals, "inf"/"-inf" and "nan"/"-nan" for non-finite values.
// std::to_chars is specified as that conversion and, unlike snprintf, ignores
// the process locale, so the text does not depend on what the server set.
inline std::string format_fixed6(double value) {
  // The longest result is -DBL_MAX: a sign, 309 integer digits, the point and
  // six decimals, 317 characters.
  std::array<char, 352> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, 6);
  if (error != std::errc()) {
    return std::string();  // unreachable: the buffer holds every double
  }
  return std::string(buffer.data(), end);
}

}  // namespace tessarin::internal

#endif  // TESSARIN_SRC_FIXED_FORMAT_H_
