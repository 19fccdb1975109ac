/*
 * Formats a count and its noun, using the singular only when the count is exactly 1, so 0 reads as
 * plural.
 */
#include "tessarin/host/words.h"

namespace tessarin {

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace tessarin
