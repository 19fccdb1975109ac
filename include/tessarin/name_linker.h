#ifndef TESSARIN_NAME_LINKER_H_
#define TESSARIN_NAME_LINKER_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_NAME_LINKER_H_
