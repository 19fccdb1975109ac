#ifndef TESSARIN_HEX_LAYOUT_H_
#define TESSARIN_HEX_LAYOUT_H_

namespace tessarin {}  // namespace tessarin

#endif  // TESSARIN_HEX_LAYOUT_H_
