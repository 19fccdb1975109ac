// The writer's lock on the store file, and who holds it when it is taken.

#ifndef TESSARIN_HOST_STORE_FILE_WRITER_LOCK_H_
#define TESSARIN_HOST_STORE_FILE_WRITER_LOCK_H_

#include <string>

#include "tessarin/store_file.h"

namespace tessarin::host_internal {

// The writer's lock is an exclusive flock on the store file itself. It
// belongs to the file, not to the name it was opened by: a second writer
// that comes through a symbolic link, a hard link or a relative path meets
// the same lock. The system drops it when its holder's descriptor closes,
// however the holder ends, so there is never a stale lock to judge. A
// second open of the file makes a descriptor of its own, so a second writer
// in the same process is refused like one in another.

// Takes the writer's lock on the store file behind `fd`, or says who has it.
Status lock_store(const std::string& path, int fd);

// Who holds the writer's lock on the file behind `fd`, as a refusal names
// it ("process 4242 (started 2026-01-01T00:00:00Z)"); empty when the system
// lists no holder this process can name. Reads the system's list of locks
// and never touches the lock itself, so a reader may ask while a writer
// starts.
std::string lock_holder_text(int fd);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_WRITER_LOCK_H_
