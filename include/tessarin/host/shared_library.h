// A shared library opened the first time a program needs it.
//
// Linking a library costs every process its loading and relocation before
// the first instruction, whether it calls the library or not: libpq with
// the TLS, Kerberos and LDAP libraries it brings costs about 12 ms, and
// Graphviz and libcrypto about 8 ms more, which was most of a cold ask on a
// store file. The host and the programs open such libraries here when a
// database address, a picture or the console first needs them, and define
// the few functions they call as forwarders to the opened library.

#ifndef TESSARIN_HOST_SHARED_LIBRARY_H_
#define TESSARIN_HOST_SHARED_LIBRARY_H_

#include <string>

#include "tessarin/status.h"

namespace tessarin {

class SharedLibrary {
 public:
  // `soname` as the linker names it ("libpq.so.5"); `package` is the Debian
  // package that installs it, which the message of a failed open names. The
  // library stays open for the life of the process, since what it made (a
  // connection, a context) may outlive any one user.
  SharedLibrary(const char* soname, const char* package);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() = default;

  // Points `*function` at the library's function `name`, or at null, when
  // the library did not open or lacks it; then `status()` says so.
  template <typename Function>
  void resolve(const char* name, Function** function) {
    // POSIX guarantees that a function's address from dlsym converts.
    *function = reinterpret_cast<Function*>(address_of(name));
  }

  // Ok when the library opened and had every function resolved so far.
  [[nodiscard]] const Status& status() const { return status_; }

 private:
  void* address_of(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  Status status_;
};

}  // namespace tessarin

#endif  // TESSARIN_HOST_SHARED_LIBRARY_H_
