/*
 * Loads a shared library by its soname with every symbol bound at load time and kept out of the
 * global namespace, and records why loading failed in status_. address_of then looks symbols up,
 * giving null when the library is absent or lacks the name.
 */
#include "tessarin/host/shared_library.h"

#include <dlfcn.h>

namespace tessarin {

SharedLibrary::SharedLibrary(const char* soname, const char* package) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    status_ = Status::io_error(soname_ + " (Debian package " + package +
                               ") does not load: " + (why != nullptr ? why : "no reason given"));
  }
}

void* SharedLibrary::address_of(const char* name) {
  if (handle_ == nullptr) {
    return nullptr;
  }
  void* address = ::dlsym(handle_, name);
  // Only the first failure is kept: a load error, or the first missing symbol, is never
  // overwritten by a later lookup.
  if (address == nullptr && status_.is_ok()) {
    status_ = Status::io_error(soname_ + " lacks " + name + ", which this program calls");
  }
  return address;
}

}  // namespace tessarin
