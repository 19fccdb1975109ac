// The graph store in a PostgreSQL database (include/tessarin/store.h).

#ifndef TESSARIN_HOST_POSTGRES_DATABASE_STORE_H_
#define TESSARIN_HOST_POSTGRES_DATABASE_STORE_H_

#include <memory>
#include <string>

#include "tessarin/status.h"
#include "tessarin/store.h"

namespace tessarin::host_internal {

// The version of the tables below; a store of another version is refused.
inline constexpr std::int64_t kSchemaVersion = 1;

[[nodiscard]] Status open_database_store(const std::string& address, const StoreOptions& options,
                                         std::unique_ptr<Store>* out, StoreFileReport* report);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_POSTGRES_DATABASE_STORE_H_
