// Plain words that the host's messages and the programs' reports share.

#ifndef TESSARIN_HOST_WORDS_H_
#define TESSARIN_HOST_WORDS_H_

#include <cstdint>
#include <string>

namespace tessarin {

// A count with its noun: "1 line", "2 lines", "0 bytes".
[[nodiscard]] std::string counted(std::uint64_t count, const char* one, const char* many);

}  // namespace tessarin

#endif  // TESSARIN_HOST_WORDS_H_
