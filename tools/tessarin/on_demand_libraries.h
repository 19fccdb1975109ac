// Graphviz and libcrypto, opened the first time the server draws a picture
// or serves its console (see <tessarin/host/shared_library.h>).

#ifndef TESSARIN_TOOLS_ON_DEMAND_LIBRARIES_H_
#define TESSARIN_TOOLS_ON_DEMAND_LIBRARIES_H_

#include "tessarin/status.h"

namespace tessarin {

// Open the library once per process; every later call answers as the first
// did. None of its functions may be called before it has answered ok.
Status load_graphviz();
Status load_libcrypto();

}  // namespace tessarin

#endif  // TESSARIN_TOOLS_ON_DEMAND_LIBRARIES_H_
