// write_all when the system accepts fewer bytes than asked, down to none at
// all, and the durable operations when a close fails. No file or device on an
// ordinary system answers a non-empty write with 0, and a local file system
// never fails a close, so this binary, and only this one, defines `write` and
// `close` itself: `write` lets each call through the kernel with at most the
// number of bytes the test scripts, and answers 0 once the script says to
// stall; `close` always releases the descriptor, then reports EIO for the
// close the script names, as a close that fails on a network file system does.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"
#include "tessarin/os_files.h"

namespace {

// What the next writes on descriptors above stderr may do while `active`:
// each entry caps one call; after the last entry every call stalls (answers 0)
// when `stall` is set, or goes through whole otherwise.
struct WriteScript {
  bool active = false;
  std::deque<std::size_t> caps;
  bool stall = false;
  int calls = 0;
};

WriteScript script;

// Bounds a regressed write_all that keeps asking after a 0 answer: the test
// then fails on the message instead of hanging.
constexpr int kCallLimit = 10000;

}  // namespace

// Which close of a descriptor above stderr fails while `active`, counted
// from 1; every such close is counted.
struct CloseScript {
  bool active = false;
  int fail_at = 0;
  int calls = 0;
};

CloseScript close_script;

extern "C" int close(int fd) {
  const auto result = static_cast<int>(::syscall(SYS_close, fd));
  if (close_script.active && fd > 2 && ++close_script.calls == close_script.fail_at &&
      result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" ssize_t write(int fd, const void* data, std::size_t count) {
  std::size_t allowed = count;
  if (script.active && fd > 2) {
    if (++script.calls > kCallLimit) {
      errno = EIO;
      return -1;
    }
    if (!script.caps.empty()) {
      allowed = std::min(count, script.caps.front());
      script.caps.pop_front();
    } else if (script.stall) {
      allowed = 0;
    }
    if (allowed == 0 && count > 0) {
      return 0;
    }
  }
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, allowed));
}

namespace tessarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProgress = "write failed: 0 bytes written";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder and a clean script for every test.
class ZeroWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    script = WriteScript{};
    close_script = CloseScript{};
  }
  void TearDown() override {
    script = WriteScript{};
    close_script = CloseScript{};
  }

  // Runs `action` with the script in force.
  template <typename Action>
  Status scripted(std::deque<std::size_t> caps, bool stall, Action action) {
    script = WriteScript{.active = true, .caps = std::move(caps), .stall = stall};
    Status status = action();
    script.active = false;
    return status;
  }

  // Runs `action` with its `fail_at`-th close failing.
  template <typename Action>
  Status failing_close(int fail_at, Action action) {
    close_script = CloseScript{.active = true, .fail_at = fail_at};
    Status status = action();
    close_script.active = false;
    return status;
  }

  void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  const test_support::TempDir folder_{"tessarin_zero_write"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(ZeroWrite, NoProgressIsAnErrorNotAnEndlessLoop) {
  const fs::path path = dir_ / "log";
  std::int64_t fd = kNoFile;
  ASSERT_TRUE(open_append(path, &fd).is_ok());

  const Status at_once = scripted({}, true, [&] { return write_all(fd, "abc", 3); });
  EXPECT_EQ(at_once.code, StatusCode::io_error);
  EXPECT_EQ(at_once.message, kNoProgress);
  EXPECT_EQ(script.calls, 1);

  // Two bytes go through, then the system stops taking any.
  const Status midway = scripted({2}, true, [&] { return write_all(fd, "defg", 4); });
  EXPECT_EQ(midway.message, kNoProgress);
  EXPECT_EQ(script.calls, 2);

  close_file(fd);
  EXPECT_EQ(read_file(path), "de");
}

TEST_F(ZeroWrite, ShortWritesContinueWithTheRest) {
  const fs::path path = dir_ / "log";
  std::int64_t fd = kNoFile;
  ASSERT_TRUE(open_append(path, &fd).is_ok());
  const std::string payload = "the quick brown fox";
  const Status status =
      scripted({1, 3, 1, 5}, false, [&] { return write_all(fd, payload.data(), payload.size()); });
  close_file(fd);
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(script.calls, 5);
  EXPECT_EQ(read_file(path), payload);
}

TEST_F(ZeroWrite, ExclusiveFileIsRemovedWhenWritesStall) {
  const fs::path path = dir_ / "file";
  const Status status =
      scripted({4}, true, [&] { return create_file_exclusive(path, "0123456789"); });
  EXPECT_EQ(status.code, StatusCode::io_error);
  EXPECT_EQ(status.message, kNoProgress);
  EXPECT_FALSE(fs::exists(path));
}

// --- A failing close ----------------------------------------------------------

class CloseFailure : public ZeroWrite {};

std::string close_failure(const char* prefix) {
  return std::string(prefix) + std::strerror(EIO);
}

// A close that fails after a successful fsync is reported where the
// operation promises it (reading a flushed file, creating one), and ignored
// where it does not (truncating, the parent directory of a replace). Every
// descriptor is closed exactly once either way.
TEST_F(CloseFailure, IsReportedOnlyWhereTheOperationPromisesIt) {
  const fs::path file = dir_ / "file";
  write_file(file, "kept");
  Status status = failing_close(1, [&] { return flush_path(file); });
  EXPECT_EQ(status.code, StatusCode::io_error);
  EXPECT_EQ(status.message, close_failure("close flushed path failed: "));
  EXPECT_EQ(close_script.calls, 1);
  EXPECT_EQ(read_file(file), "kept");

  status = failing_close(1, [&] { return truncate_and_flush(file); });
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(close_script.calls, 1);
  EXPECT_EQ(read_file(file), "");

  // A new file whose close fails is not left behind half-trusted.
  const fs::path created = dir_ / "created";
  status = failing_close(1, [&] { return create_file_exclusive(created, "content"); });
  EXPECT_EQ(status.code, StatusCode::io_error);
  EXPECT_EQ(status.message, close_failure("close exclusive file failed: "));
  EXPECT_EQ(close_script.calls, 1);
  EXPECT_FALSE(fs::exists(created));

  // When the write already failed, that failure is the one reported.
  script = WriteScript{.active = true, .stall = true};
  status = failing_close(1, [&] { return create_file_exclusive(created, "content"); });
  script.active = false;
  EXPECT_EQ(status.message, kNoProgress);
  EXPECT_EQ(close_script.calls, 1);
  EXPECT_FALSE(fs::exists(created));
}

TEST_F(CloseFailure, OfTheSourceStopsADurableReplaceOfTheDirectoryDoesNot) {
  const fs::path from = dir_ / "from";
  const fs::path to = dir_ / "to";

  // The source's close fails while it is flushed: nothing is renamed.
  write_file(from, "new");
  write_file(to, "old");
  Status status = failing_close(1, [&] { return durable_replace(from, to); });
  EXPECT_EQ(status.message, close_failure("close flushed path failed: "));
  EXPECT_EQ(close_script.calls, 1);
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(to), "old");

  // The parent directory's close fails after its fsync: the replace stands.
  status = failing_close(2, [&] { return durable_replace(from, to); });
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(close_script.calls, 2);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), "new");
}

}  // namespace
}  // namespace tessarin::platform
