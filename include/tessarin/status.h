// Status: the outcome of every fallible operation outside the reasoning
// pipeline, and of the store's put operations.
//
// A Status is a plain value of two fields; a default-constructed one is
// success. Failures carry a code and a human-readable message. Functions that
// produce a value besides their Status write it through an output pointer, and
// only on success.
//
// Status values are immutable once built and may be shared between threads.

#ifndef TESSARIN_STATUS_H_
#define TESSARIN_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace tessarin {

// The numeric values cross to the server and are part of the interface.
enum class StatusCode : std::uint32_t {
  ok = 0,
  io_error = 3,           // a system call failed
  invalid_argument = 10,  // bad input or a null output pointer
  already_exists = 11,
};

struct Status {
  StatusCode code = StatusCode::ok;
  std::string message;  // empty on success

  [[nodiscard]] bool is_ok() const { return code == StatusCode::ok; }

  static Status ok() { return Status{}; }
  static Status io_error(std::string message) {
    return Status{StatusCode::io_error, std::move(message)};
  }
  static Status invalid_argument(std::string message) {
    return Status{StatusCode::invalid_argument, std::move(message)};
  }
  static Status already_exists(std::string message) {
    return Status{StatusCode::already_exists, std::move(message)};
  }

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace tessarin

#endif  // TESSARIN_STATUS_H_
