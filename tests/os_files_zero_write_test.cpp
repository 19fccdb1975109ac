// write_all when the system accepts fewer bytes than asked, down to none at
// all. No file or device on an ordinary system answers a non-empty write with
// 0, so this binary, and only this one, defines `write` itself: it lets each
// call through the kernel with at most the number of bytes the test scripts,
// and answers 0 once the script says to stall.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
    std::string pattern = (fs::temp_directory_path() / "tessarin_zero_write_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    script = WriteScript{};
  }
  void TearDown() override {
    script = WriteScript{};
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs `action` with the script in force.
  template <typename Action>
  Status scripted(std::deque<std::size_t> caps, bool stall, Action action) {
    script = WriteScript{.active = true, .caps = std::move(caps), .stall = stall};
    Status status = action();
    script.active = false;
    return status;
  }

  fs::path dir_;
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

}  // namespace
}  // namespace tessarin::platform
