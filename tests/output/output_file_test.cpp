// Putting a finished picture at OUTPUT when the copy into a caller's
// placeholder fails or its writer is killed part-way: the failures the
// hosts' own tests cannot force.
#include "host/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

// A PNG signature and 100 kB after it: larger than the file-size limit below.
std::string picture() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; bytes.size() < 100'000; ++i) bytes.push_back(static_cast<char>(i * 7));
  return bytes;
}

// In a child: writes the picture, lowers the file-size limit to 512 bytes,
// so the copy into OUTPUT fails after its first bytes (with SIGXFSZ
// ignored) or kills the child there, and commits. Exit 0 when commit failed
// with a reason, 1 when it succeeded.
int commit_under_a_size_limit(const std::string& output, bool ignore_signal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    host::OutputFile file(output);
    const std::string bytes = picture();
    if (file.fd() < 0 || ::write(file.fd(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
      _exit(2);
    if (ignore_signal) ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{512, 512};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const bool committed = file.commit();
    _exit(committed ? 1 : file.error().find("File too large") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct Placeholder {
  std::string path;
  int fd = -1;
  explicit Placeholder(const std::string& name) {
    path = test_support::temp_dir() + "/" + name + "-XXXXXX";
    fd = ::mkstemp(path.data());
  }
  ~Placeholder() { ::close(fd); }
};

std::size_t files_in(const std::string& dir) {
  return std::distance(std::filesystem::directory_iterator(dir), {});
}

TEST(OutputFile, CopyThatFailsPartWayLeavesThePlaceholderEmpty) {
  Placeholder p("failing");
  ASSERT_GE(p.fd, 0);
  const std::size_t before = files_in(test_support::temp_dir());
  const int status = commit_under_a_size_limit(p.path, true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test_support::read_all(p.fd), "");
  EXPECT_EQ(files_in(test_support::temp_dir()), before);
}

TEST(OutputFile, WriterKilledWhileCopyingLeavesNoPngInThePlaceholder) {
  Placeholder p("killed");
  ASSERT_GE(p.fd, 0);
  const int status = commit_under_a_size_limit(p.path, false);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // Killed after its first bytes: what is there does not start as a PNG.
  const std::string now = test_support::read_all(p.fd);
  EXPECT_EQ(now.size(), 512u);
  EXPECT_NE(now.substr(0, 8), picture().substr(0, 8));
  EXPECT_EQ(test_support::decoded_size(now), std::make_pair(0, 0));
}

// A placeholder filled whole, and an empty file with a second name, which is
// replaced by rename: the other name keeps its own (empty) file.
TEST(OutputFile, EmptyFileIsFilledInPlaceOnlyWhenItHasNoOtherName) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "second name" : "one name");
    Placeholder p(linked ? "linked" : "single");
    ASSERT_GE(p.fd, 0);
    const std::string other = p.path + ".other";
    if (linked) {
      ASSERT_EQ(::link(p.path.c_str(), other.c_str()), 0);
    }
    host::OutputFile file(p.path);
    const std::string bytes = picture();
    ASSERT_EQ(::write(file.fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_TRUE(file.commit()) << file.error();
    EXPECT_EQ(test_support::read_all(p.fd), linked ? "" : bytes);
    const int reopened = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(test_support::read_all(reopened), bytes);
    ::close(reopened);
    if (linked) {
      const int kept = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(test_support::read_all(kept), "");
      ::close(kept);
    }
  }
}

}  // namespace
