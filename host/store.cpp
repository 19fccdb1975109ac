// open_store: a store by its address, a file or a database.

#include "tessarin/store.h"

#include <utility>

#include "postgres/connection.h"
#include "postgres/database_store.h"

namespace tessarin {
namespace {

// Adapts a StoreFile to the Store interface: every call forwards to the file it owns, so the file
// is closed when this store is destroyed.
class FileStore final : public Store {
 public:
  explicit FileStore(std::unique_ptr<StoreFile> file) : file_(std::move(file)) {}

  TessarinDB& db() override { return file_->db(); }
  const std::string& address() const override { return file_->path(); }
  bool writer() const override { return file_->writer(); }
  std::uint64_t flushed_snapshot() const override { return file_->flushed_snapshot(); }
  std::unique_lock<std::mutex> writer_guard() override { return file_->writer_guard(); }
  Status flush() override { return file_->flush(); }
  StoreFile* file() override { return file_.get(); }

 private:
  std::unique_ptr<StoreFile> file_;
};

}  // namespace

bool is_database_address(const std::string& address) {
  return host_internal::is_database_address(address);
}

Status open_store(const std::string& address, const StoreOptions& options,
                  std::unique_ptr<Store>* out, StoreFileReport* report) {
  if (out == nullptr || report == nullptr) {
    return Status::invalid_argument("open_store: null output pointer");
  }
  // A database address goes to the database store with the same outputs; any other address is
  // taken as a file path.
  if (is_database_address(address)) {
    return host_internal::open_database_store(address, options, out, report);
  }
  std::unique_ptr<StoreFile> file;
  StoreFileReport opened;
  // A dimension given is passed on; without one, a store being created takes new_dimension, while
  // opening an existing one passes 0, which StoreFile::open takes as whatever dimension the file
  // holds.
  if (Status status = StoreFile::open(
          address,
          {.create = options.create,
           .dimension = options.dimension != 0 ? options.dimension
                                               : (options.create ? options.new_dimension : 0),
           .writer = options.writer,
           .replay_log = options.replay_log},
          &file, &opened);
      !status.is_ok()) {
    return status;
  }
  *out = std::make_unique<FileStore>(std::move(file));
  *report = std::move(opened);
  return Status::ok();
}

}  // namespace tessarin
