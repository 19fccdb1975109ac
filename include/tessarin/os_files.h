#ifndef TESSARIN_OS_FILES_H_
#define TESSARIN_OS_FILES_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_OS_FILES_H_
