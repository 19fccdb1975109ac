// Score clamps shared by the library's modules; not part of the public API.

#ifndef TESSARIN_SRC_CLAMP_H_
#define TESSARIN_SRC_CLAMP_H_

#include <algorithm>
#include <cmath>

namespace tessarin::internal {

// Clamps a confidence into [0, 1]. A NaN says nothing about how sure anyone
// is, and would compare false against both bounds of a plain clamp and slip
// through; doubtful evidence fails closed, so it becomes 0, the lowest
// confidence.
inline double clamp_confidence(double confidence) {
  if (std::isnan(confidence)) {
    return 0.0;
  }
  return std::clamp(confidence, 0.0, 1.0);
}

}  // namespace tessarin::internal

#endif  // TESSARIN_SRC_CLAMP_H_
