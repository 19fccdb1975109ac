#ifndef TESSARIN_ESCAPE_H_
#define TESSARIN_ESCAPE_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_ESCAPE_H_
