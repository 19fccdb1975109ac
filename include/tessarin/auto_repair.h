#ifndef TESSARIN_AUTO_REPAIR_H_
#define TESSARIN_AUTO_REPAIR_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_AUTO_REPAIR_H_
