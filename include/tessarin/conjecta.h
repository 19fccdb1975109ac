#ifndef TESSARIN_CONJECTA_H_
#define TESSARIN_CONJECTA_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_CONJECTA_H_
