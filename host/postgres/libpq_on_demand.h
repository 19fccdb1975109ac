// libpq, loaded the first time a database address is read.

#ifndef TESSARIN_HOST_POSTGRES_LIBPQ_ON_DEMAND_H_
#define TESSARIN_HOST_POSTGRES_LIBPQ_ON_DEMAND_H_

#include "tessarin/status.h"

namespace tessarin::host_internal {

// Loads the PostgreSQL client library, once per process; every later call
// answers as the first did. No libpq function may be called before it has
// answered ok.
Status load_libpq();

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_POSTGRES_LIBPQ_ON_DEMAND_H_
