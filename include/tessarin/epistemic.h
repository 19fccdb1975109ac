#ifndef TESSARIN_EPISTEMIC_H_
#define TESSARIN_EPISTEMIC_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_EPISTEMIC_H_
