// Small text helpers that the feed readers and the server share.

#ifndef TESSARIN_TOOLS_TEXT_H_
#define TESSARIN_TOOLS_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::tools {

// %XX becomes its byte; with `plus_is_space` (a query), '+' is a space, as
// forms encode it. Empty for a '%' that is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_TEXT_H_
