// What the reference host writes into the carried fields of a FiberPath, by
// name.
//
// The library carries FiberPath::carried_texts and carried_byte_0 from the
// bundle builder to the controller and into the result without reading them.
// The host's builder fills them, and its controller and programs that show a
// path read them: these accessors are the one place that says which field
// means what. They read or write only the path they are given, from any
// number of threads.

#ifndef TESSARIN_HOST_FIBER_PATH_H_
#define TESSARIN_HOST_FIBER_PATH_H_

#include <cstdint>
#include <string>
#include <utility>

#include "tessarin/reasoning.h"

namespace tessarin {

// The route checker's verdict on a path, as ProvenanceRouteChecker gives it;
// any other value reads as no verdict.
inline constexpr std::uint8_t kPathNoVerdict = 0;
inline constexpr std::uint8_t kPathVerified = 1;
inline constexpr std::uint8_t kPathContradicted = 2;

// What the host knows of a path beyond the library's fields.
struct HostPathTexts {
  std::string answer;   // the text of the node the path answers with
  std::string written;  // the path written out, "A -directed_by-> B"
  std::string start;    // the text of the node the walk started from
  std::string stance;   // "support" or "opposition"
};

inline const std::string& path_answer_text(const FiberPath& path) {
  return path.carried_texts[0];
}
inline const std::string& path_written(const FiberPath& path) {
  return path.carried_texts[1];
}
inline const std::string& path_start_text(const FiberPath& path) {
  return path.carried_texts[2];
}
inline const std::string& path_stance(const FiberPath& path) {
  return path.carried_texts[3];
}
inline std::uint8_t path_verdict(const FiberPath& path) {
  return path.carried_byte_0;
}

// Writes `texts` and `verdict` into the carried fields of `*path`.
inline void set_host_path_fields(HostPathTexts texts, std::uint8_t verdict, FiberPath* path) {
  path->carried_texts = {std::move(texts.answer), std::move(texts.written), std::move(texts.start),
                         std::move(texts.stance)};
  path->carried_byte_0 = verdict;
}

}  // namespace tessarin

#endif  // TESSARIN_HOST_FIBER_PATH_H_
