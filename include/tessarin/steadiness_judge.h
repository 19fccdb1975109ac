#ifndef TESSARIN_STEADINESS_JUDGE_H_
#define TESSARIN_STEADINESS_JUDGE_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_STEADINESS_JUDGE_H_
