// Durable file operations and process identity against the real system: real
// files in a fresh temporary folder, real failures (missing directories,
// existing files, closed descriptors, a file-size limit, permissions), and
// proc files replaced by bind mounts inside a private user namespace. Whatever
// changes process-wide state (limits, identity, namespaces, the working
// directory, the command name) runs in a forked child.

#include "tessarin/os_files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessarin::platform {
namespace {

namespace fs = std::filesystem;

// "<code> <message>", so that a failed expectation shows both at once.
std::string describe(const Status& status) {
  return std::to_string(static_cast<int>(status.code)) + " " + status.message;
}

std::string io_error(const std::string& prefix, int error_number) {
  return "3 " + prefix + std::strerror(error_number);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Permission bits a new file gets under the current umask.
unsigned new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644U & ~static_cast<unsigned>(mask);
}

unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return ~0U;
  }
  return static_cast<unsigned>(info.st_mode) & 0777U;
}

using test_support::TempDir;

// Runs `body` in a forked child and returns what it produced; empty when the
// child did not finish normally. A body answers "SKIP: <why>" when the system
// does not offer what it needs.
std::optional<std::string> in_child(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(channel[0]);
    const std::string output = body();
    std::size_t sent = 0;
    while (sent < output.size()) {
      const ssize_t n = ::write(channel[1], output.data() + sent, output.size() - sent);
      if (n <= 0) {
        ::_exit(2);
      }
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int wait_status = 0;
  if (::waitpid(child, &wait_status, 0) != child || !WIFEXITED(wait_status) ||
      WEXITSTATUS(wait_status) != 0) {
    return std::nullopt;
  }
  return output;
}

// Limits every file the calling (child) process writes to `bytes`; a write
// beyond the limit then fails with EFBIG instead of killing the process.
bool limit_file_size(rlim_t bytes) {
  const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
  return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Permission checks do not bind root, so a child that must meet them gives up
// root for the unprivileged "nobody" account first.
bool become_unprivileged() {
  if (::geteuid() != 0) {
    return true;
  }
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// --- open_append ------------------------------------------------------------

TEST(OpenAppend, CreatesAMissingFileWithMode0644) {
  const TempDir dir;
  const fs::path path = dir / "log";
  std::int64_t fd = kNoFile;
  ASSERT_EQ(describe(open_append(path, &fd)), "0 ");
  EXPECT_GE(fd, 0);
  close_file(fd);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0U);
  EXPECT_EQ(permission_bits(path), new_file_mode());
}

TEST(OpenAppend, EveryWriteLandsAtTheEndOfTheFile) {
  const TempDir dir;
  const fs::path path = dir / "log";
  write_file(path, "old|");
  std::int64_t first = kNoFile;
  std::int64_t second = kNoFile;
  ASSERT_TRUE(open_append(path, &first).is_ok());
  ASSERT_TRUE(open_append(path, &second).is_ok());
  // Each descriptor has its own offset; only append mode keeps the second
  // writer from overwriting what the first one wrote.
  ASSERT_TRUE(write_all(first, "one|", 4).is_ok());
  ASSERT_TRUE(write_all(second, "two|", 4).is_ok());
  ASSERT_TRUE(write_all(first, "three", 5).is_ok());
  close_file(first);
  close_file(second);
  EXPECT_EQ(read_file(path), "old|one|two|three");
}

TEST(OpenAppend, FailureLeavesTheOutputUntouched) {
  const TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing directory", dir / "missing" / "log", io_error("open append failed: ", ENOENT)},
      {"directory", dir.path(), io_error("open append failed: ", EISDIR)},
  };
  for (const Case& c : cases) {
    std::int64_t fd = 4242;
    EXPECT_EQ(describe(open_append(c.path, &fd)), c.expected) << c.name;
    EXPECT_EQ(fd, 4242) << c.name;
  }
  EXPECT_EQ(describe(open_append(dir / "log", nullptr)), "10 out file handle cannot be null");
  EXPECT_FALSE(fs::exists(dir / "log"));
}

// --- write_all --------------------------------------------------------------

TEST(WriteAll, EmptyRequestSucceedsWithoutTouchingTheDescriptor) {
  // Neither descriptor could take a write; success shows none was attempted.
  EXPECT_EQ(describe(write_all(kNoFile, nullptr, 0)), "0 ");
  EXPECT_EQ(describe(write_all(std::int64_t{1} << 40, "x", 0)), "0 ");
}

TEST(WriteAll, ReportsTheSystemsRefusal) {
  const TempDir dir;
  const fs::path path = dir / "data";
  write_file(path, "");

  const int closed = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(closed, 0);
  ::close(closed);
  const int read_only = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  const int writable = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writable, 0);

  struct Case {
    std::string name;
    std::int64_t fd;
  };
  const std::vector<Case> cases = {
      {"closed descriptor", closed},
      {"read-only descriptor", read_only},
      {"negative descriptor", -7},
      // Cut to 32 bits this would be the writable descriptor.
      {"descriptor beyond int", (std::int64_t{1} << 32) + writable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(write_all(c.fd, "payload", 7)), io_error("write failed: ", EBADF)) << c.name;
  }
  ::close(read_only);
  ::close(writable);
  EXPECT_EQ(read_file(path), "");
}

TEST(WriteAll, ContinuesAfterAShortWriteUntilTheSizeLimitRefuses) {
  const TempDir dir;
  const fs::path path = dir / "log";
  const std::optional<std::string> out = in_child([&] {
    std::int64_t fd = kNoFile;
    if (!open_append(path, &fd).is_ok() || !limit_file_size(10)) {
      return std::string("setup failed");
    }
    // 6 bytes fit, the next 9 reach 4 bytes past the limit: the first write
    // is short, the second is refused outright.
    const std::string first = describe(write_all(fd, "012345", 6));
    const std::string second = describe(write_all(fd, "abcdefghi", 9));
    close_file(fd);
    return first + "\n" + second;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "0 \n" + io_error("write failed: ", EFBIG));
  EXPECT_EQ(read_file(path), "012345abcd");
}

// --- flush, flush_path, truncate_and_flush ---------------------------------

TEST(Flush, SyncsFilesAndReportsWhatCannotBeSynced) {
  const TempDir dir;
  const fs::path path = dir / "data";
  std::int64_t file = kNoFile;
  ASSERT_TRUE(open_append(path, &file).is_ok());
  ASSERT_TRUE(write_all(file, "abc", 3).is_ok());
  EXPECT_EQ(describe(flush(file)), "0 ");
  close_file(file);
  EXPECT_EQ(read_file(path), "abc");

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(describe(flush(pipe_ends[1])), io_error("fsync failed: ", EINVAL)) << "pipe";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(describe(flush(pipe_ends[1])), io_error("fsync failed: ", EBADF)) << "closed";
  EXPECT_EQ(describe(flush(std::int64_t{1} << 32)), io_error("fsync failed: ", EBADF))
      << "beyond int";
}

TEST(FlushPath, SyncsAnExistingFileAndLeavesItUnchanged) {
  const TempDir dir;
  const fs::path path = dir / "data";
  write_file(path, "content");
  EXPECT_EQ(describe(flush_path(path)), "0 ");
  EXPECT_EQ(read_file(path), "content");

  EXPECT_EQ(describe(flush_path(dir / "missing")), io_error("open for flush failed: ", ENOENT));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A character device opens but cannot be synced.
  EXPECT_EQ(describe(flush_path("/dev/null")), io_error("fsync path failed: ", EINVAL));
}

TEST(TruncateAndFlush, EmptiesOrCreatesTheFile) {
  const TempDir dir;
  const fs::path existing = dir / "existing";
  write_file(existing, "content");
  EXPECT_EQ(describe(truncate_and_flush(existing)), "0 ");
  EXPECT_EQ(fs::file_size(existing), 0U);

  const fs::path fresh = dir / "fresh";
  EXPECT_EQ(describe(truncate_and_flush(fresh)), "0 ");
  EXPECT_TRUE(fs::is_regular_file(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0U);
  EXPECT_EQ(permission_bits(fresh), new_file_mode());
}

TEST(TruncateAndFlush, ReportsTheFailingStep) {
  const TempDir dir;
  EXPECT_EQ(describe(truncate_and_flush(dir / "missing" / "file")),
            io_error("open for truncate failed: ", ENOENT));
  EXPECT_EQ(describe(truncate_and_flush(dir.path())),
            io_error("open for truncate failed: ", EISDIR));
  EXPECT_EQ(describe(truncate_and_flush("/dev/null")),
            io_error("fsync truncated file failed: ", EINVAL));
}

// --- create_file_exclusive ---------------------------------------------------

TEST(CreateFileExclusive, WritesExactlyTheContent) {
  const TempDir dir;
  const std::vector<std::string> contents = {"", "one line\n", std::string("nul\0inside", 10),
                                             std::string(1 << 20, 'x')};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path path = dir / ("file" + std::to_string(i));
    EXPECT_EQ(describe(create_file_exclusive(path, contents[i])), "0 ") << i;
    EXPECT_EQ(read_file(path), contents[i]) << i;
    EXPECT_EQ(permission_bits(path), new_file_mode()) << i;
  }
}

TEST(CreateFileExclusive, ExistingFileIsLeftUntouched) {
  const TempDir dir;
  const fs::path path = dir / "taken";
  write_file(path, "original");
  EXPECT_EQ(describe(create_file_exclusive(path, "replacement")),
            "11 file already exists: " + path.native());
  EXPECT_EQ(read_file(path), "original");
}

TEST(CreateFileExclusive, MissingDirectoryIsAnIoError) {
  const TempDir dir;
  EXPECT_EQ(describe(create_file_exclusive(dir / "missing" / "file", "x")),
            io_error("exclusive create failed: ", ENOENT));
}

TEST(CreateFileExclusive, RefusedWriteLeavesNoFileBehind) {
  const TempDir dir;
  // Limit 0 refuses the first write; limit 4 lets a short first write through
  // and refuses the rest, leaving a half-written file to clean up.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{4}}) {
    const fs::path path = dir / ("file" + std::to_string(limit));
    const std::optional<std::string> out = in_child([&] {
      if (!limit_file_size(limit)) {
        return std::string("setup failed");
      }
      return describe(create_file_exclusive(path, "0123456789"));
    });
    ASSERT_TRUE(out.has_value()) << limit;
    EXPECT_EQ(*out, io_error("write failed: ", EFBIG)) << limit;
    EXPECT_FALSE(fs::exists(path)) << limit;
  }
}

// --- durable_replace ---------------------------------------------------------

TEST(DurableReplace, PutsTheSourceInPlaceOfTheDestination) {
  const TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  write_file(from, "new");
  write_file(to, "old");
  EXPECT_EQ(describe(durable_replace(from, to)), "0 ");
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));

  // A missing destination is simply created.
  write_file(from, "newer");
  EXPECT_EQ(describe(durable_replace(from, dir / "fresh")), "0 ");
  EXPECT_EQ(read_file(dir / "fresh"), "newer");
}

TEST(DurableReplace, MissingSourceFailsBeforeAnyRename) {
  const TempDir dir;
  const fs::path to = dir / "to";
  write_file(to, "kept");
  EXPECT_EQ(describe(durable_replace(dir / "missing", to)),
            io_error("open for flush failed: ", ENOENT));
  EXPECT_EQ(read_file(to), "kept");
}

TEST(DurableReplace, FailedRenameKeepsTheSource) {
  const TempDir dir;
  const fs::path from = dir / "from";
  write_file(from, "content");
  EXPECT_EQ(describe(durable_replace(from, dir / "missing" / "to")),
            io_error("atomic replace failed: ", ENOENT));
  EXPECT_EQ(read_file(from), "content");
}

TEST(DurableReplace, BareFileNameLivesInTheCurrentDirectory) {
  const TempDir dir;
  write_file(dir / "from", "content");
  const std::optional<std::string> out = in_child([&] {
    if (::chdir(dir.path().c_str()) != 0) {
      return std::string("setup failed");
    }
    return describe(durable_replace("from", "to"));
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "0 ");
  EXPECT_EQ(read_file(dir / "to"), "content");
}

// A directory that may be written and entered but not read: a file can be
// renamed into it, but it cannot be opened for the sync that follows.
TEST(DurableReplace, UnopenableParentIsReportedAfterTheRenameTookEffect) {
  const TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path sealed = dir / "sealed";
  struct Case {
    std::string name;
    std::string to;     // destination handed over
    bool enter_sealed;  // run with the sealed directory as working directory
  };
  const std::vector<Case> cases = {
      {"path into the sealed directory", (sealed / "to").native(), false},
      {"bare name inside the sealed working directory", "to", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> out = in_child([&] {
      if (!become_unprivileged()) {
        return std::string("SKIP: cannot give up root");
      }
      const fs::path from = dir / "from";
      if (!create_file_exclusive(from, "content").is_ok() || ::mkdir(sealed.c_str(), 0300) != 0 ||
          (c.enter_sealed && ::chdir(sealed.c_str()) != 0)) {
        return std::string("setup failed");
      }
      const std::string result = describe(durable_replace(from, c.to));
      ::chmod(sealed.c_str(), 0700);
      const bool renamed = !fs::exists(from) && read_file(sealed / "to") == "content";
      return result + (renamed ? "\nrenamed" : "\nnot renamed");
    });
    ASSERT_TRUE(out.has_value()) << c.name;
    if (out->starts_with("SKIP")) {
      GTEST_SKIP() << *out;
    }
    EXPECT_EQ(*out, io_error("open parent directory failed: ", EACCES) + "\nrenamed") << c.name;
    fs::remove_all(sealed);
  }
}

// --- close_file --------------------------------------------------------------

TEST(CloseFile, ClosesOnlyTheDescriptorItIsGiven) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  close_file(kNoFile);
  close_file((std::int64_t{1} << 32) + fd);  // not `fd`, though it truncates to it
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0);
  close_file(fd);
  const int flags = ::fcntl(fd, F_GETFD);
  const int error = errno;
  EXPECT_EQ(flags, -1);
  EXPECT_EQ(error, EBADF);
}

// --- process identity --------------------------------------------------------

TEST(ProcessIsAlive, AnswersForKnownIds) {
  EXPECT_EQ(current_pid(), static_cast<std::int64_t>(::getpid()));
  const auto self = static_cast<std::uint64_t>(current_pid());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::uint64_t pid;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"self", self, true},
      {"0", 0, true},
      {"1", 1, true},
      // Ids beyond pid_t would wrap to -1 (every process), to a process
      // group, or onto this process.
      {"2^31", std::uint64_t{1} << 31, false},
      {"2^32 - 1", (std::uint64_t{1} << 32) - 1, false},
      {"2^32 + self", (std::uint64_t{1} << 32) + self, false},
      {"2^63", std::uint64_t{1} << 63, false},
      {"2^64 - 1", max, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_is_alive(c.pid), c.alive) << c.name;
  }
}

TEST(ProcessIsAlive, ReapedChildIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_FALSE(process_is_alive(static_cast<std::uint64_t>(child)));
}

TEST(ProcessIsAlive, ProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user";
  }
  const auto parent = static_cast<std::uint64_t>(current_pid());
  const std::optional<std::string> out = in_child([&] {
    if (!become_unprivileged()) {
      return std::string("SKIP: cannot give up root");
    }
    // The parent belongs to root: kill(…, 0) fails with EPERM.
    const bool refused = ::kill(static_cast<pid_t>(parent), 0) != 0 && errno == EPERM;
    return std::string(refused ? "refused " : "allowed ") +
           (process_is_alive(parent) ? "alive" : "gone");
  });
  ASSERT_TRUE(out.has_value());
  if (out->starts_with("SKIP")) {
    GTEST_SKIP() << *out;
  }
  EXPECT_EQ(*out, "refused alive");
}

// The start time the way the proc(5) manual reads it: whole-file reads, the
// fields after the command name scanned by type, integer arithmetic.
std::optional<std::uint64_t> start_time_by_manual() {
  const std::string stat = read_file("/proc/self/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (std::sscanf(stat.c_str() + name_end + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u"
                  " %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    return std::nullopt;
  }
  const std::string system = read_file("/proc/stat");
  const std::size_t btime = system.find("\nbtime ");
  unsigned long long boot = 0;
  if (btime == std::string::npos ||
      std::sscanf(system.c_str() + btime, "\nbtime %llu", &boot) != 1) {
    return std::nullopt;
  }
  const auto rate = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  const unsigned long long second = 1'000'000'000ULL;
  return boot * second + ticks / rate * second + ticks % rate * second / rate;
}

std::string start_time_report() {
  const std::optional<std::uint64_t> ours = current_process_start_time();
  const std::optional<std::uint64_t> manual = start_time_by_manual();
  if (!ours || !manual) {
    return std::string("unreadable:") + (ours ? "" : " ours") + (manual ? "" : " manual");
  }
  // Doubles carry about 16 digits: for a process started months after boot
  // the conversion may be off by a few nanoseconds.
  const std::uint64_t gap = *ours > *manual ? *ours - *manual : *manual - *ours;
  return gap <= 1000 ? "agree" : "differ by " + std::to_string(gap) + " ns";
}

TEST(CurrentProcessStartTime, AgreesWithTheProcFiles) {
  EXPECT_EQ(start_time_report(), "agree");
  const std::optional<std::uint64_t> start = current_process_start_time();
  ASSERT_TRUE(start.has_value());
  const std::optional<std::string> child = in_child([] {
    const std::optional<std::uint64_t> own = current_process_start_time();
    return own ? std::to_string(*own) : std::string("none");
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_GE(std::stoull(*child), *start) << "a child cannot start before its parent";
}

TEST(CurrentProcessStartTime, AnotherProcessIsReadAsItReadsItself) {
  // A lock's holder is judged by comparing what it wrote of itself with
  // what another process reads of it: the two readings must be equal.
  EXPECT_EQ(process_start_time(static_cast<std::uint64_t>(::getpid())),
            current_process_start_time());
  const pid_t parent = ::getpid();
  const std::optional<std::string> seen = in_child([parent] {
    const std::optional<std::uint64_t> of_parent =
        process_start_time(static_cast<std::uint64_t>(parent));
    return of_parent ? std::to_string(*of_parent) : std::string("none");
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::to_string(current_process_start_time().value_or(0)));
  // No process has an id beyond the kernel's limit.
  EXPECT_EQ(process_start_time(std::uint64_t{1} << 40), std::nullopt);
}

TEST(CurrentProcessStartTime, CommandNameDoesNotShiftTheFields) {
  // Each name holds ") " followed by what a parser that stops at the first
  // ')' would count as fields.
  for (const std::string name : {"a) b (c", "a) 1 2 3 4 5 6", ") ) ) ) ) ) ) )"}) {
    const std::optional<std::string> out = in_child([&] {
      if (::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0 ||
          read_file("/proc/self/stat").find("(" + name + ")") == std::string::npos) {
        return std::string("name not taken");
      }
      return start_time_report();
    });
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(*out, "agree") << name;
  }
}

// Moves the calling (child) process into its own user and mount namespaces,
// where bind mounts may cover proc files without affecting anyone else.
// Returns an empty string on success.
std::string enter_private_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return "SKIP: no user namespaces here";
  }
  const auto put = [](const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  if (!put("/proc/self/setgroups", "deny") ||
      !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "SKIP: cannot set up the namespaces";
  }
  return "";
}

// The start-time computation over proc files whose text the test chooses.
std::string start_time_with(const TempDir& dir, const std::string& self_stat,
                            const std::string& system_stat) {
  write_file(dir / "self_stat", self_stat);
  write_file(dir / "system_stat", system_stat);
  const std::optional<std::string> out = in_child([&] {
    const std::string entered = enter_private_mounts();
    if (!entered.empty()) {
      return entered;
    }
    if (::mount((dir / "self_stat").c_str(), "/proc/self/stat", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir / "system_stat").c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("SKIP: cannot cover proc files");
    }
    if (::sysconf(_SC_CLK_TCK) != 100) {
      return std::string("SKIP: clock tick rate is not 100");
    }
    const std::optional<std::uint64_t> start = current_process_start_time();
    return start ? std::to_string(*start) : std::string("empty");
  });
  return out.value_or("child failed");
}

// A stat line whose 22nd field is `ticks`.
std::string stat_line(const std::string& name, const std::string& ticks) {
  std::string line = "4242 (" + name + ") S";
  for (int field = 4; field <= 21; ++field) {
    line += " " + std::to_string(field);
  }
  return line + " " + ticks + " 23 24 25\n";
}

TEST(CurrentProcessStartTime, ReadsBootTimeAndStartTicks) {
  const TempDir dir;
  const std::string cpu = "cpu  1 2 3 4\nintr 5 btime 6\n";
  struct Case {
    std::string name;
    std::string self_stat;
    std::string system_stat;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"250 ticks at 100 per second", stat_line("a) b (c", "250"),
       cpu + "btime 1700000000\nprocesses 9\n", "1700000002500000000"},
      {"no ticks", stat_line("x", "0"), "btime 1\n", "1000000000"},
      {"first btime line wins", stat_line("x", "1"), "btime 2\nbtime 3\n", "2010000000"},
      {"largest boot time that fits", stat_line("x", "70"), "btime 18446744073\n",
       "18446744073700000000"},
      {"sum beyond 64 bits", stat_line("x", "71"), "btime 18446744073\n", "empty"},
      {"boot time beyond 64 bits in nanoseconds", stat_line("x", "0"), "btime 18446744074\n",
       "empty"},
      {"ticks beyond 64 bits in nanoseconds", stat_line("x", "18446744073709551615"), "btime 1\n",
       "empty"},
      {"boot time 0", stat_line("x", "250"), "btime 0\n", "empty"},
      {"no btime line", stat_line("x", "250"), cpu + "btimes 5\n", "empty"},
      {"btime not a number", stat_line("x", "250"), "btime soon\n", "empty"},
      {"btime negative", stat_line("x", "250"), "btime -5\n", "empty"},
      {"btime overflows", stat_line("x", "250"), "btime 18446744073709551616\n", "empty"},
      {"ticks not a number", stat_line("x", "25x"), "btime 1\n", "empty"},
      {"ticks overflow", stat_line("x", "18446744073709551616"), "btime 1\n", "empty"},
      {"no closing parenthesis", "4242 (x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
       "btime 1\n", "empty"},
      {"nothing after the name", "4242 (x)\n", "btime 1\n", "empty"},
      {"19 fields after the name", "4242 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n",
       "btime 1\n", "empty"},
  };
  for (const Case& c : cases) {
    const std::string result = start_time_with(dir, c.self_stat, c.system_stat);
    if (result.starts_with("SKIP")) {
      GTEST_SKIP() << result;
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(CurrentProcessStartTime, MissingProcFileGivesEmpty) {
  const TempDir dir;
  fs::create_directories(dir / "no_system_stat" / "self");
  fs::copy_file("/proc/self/stat", dir / "no_system_stat" / "self" / "stat");
  fs::create_directories(dir / "no_self_stat" / "self");
  write_file(dir / "no_self_stat" / "stat", read_file("/proc/stat"));
  for (const std::string variant : {"no_system_stat", "no_self_stat"}) {
    const std::optional<std::string> out = in_child([&] {
      const std::string entered = enter_private_mounts();
      if (!entered.empty()) {
        return entered;
      }
      if (::mount((dir / variant).c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("SKIP: cannot cover /proc");
      }
      const std::optional<std::uint64_t> start = current_process_start_time();
      return start ? std::to_string(*start) : std::string("empty");
    });
    ASSERT_TRUE(out.has_value()) << variant;
    if (out->starts_with("SKIP")) {
      GTEST_SKIP() << *out;
    }
    EXPECT_EQ(*out, "empty") << variant;
  }
}

}  // namespace
}  // namespace tessarin::platform
