#include "host/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace host {
namespace {

std::atomic<unsigned> g_counter{0};

std::string temp_name(const std::string& base) {
  static thread_local std::minstd_rand random{std::random_device{}()};
  return "." + base.substr(0, 200) + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_counter.fetch_add(1)) + "." + std::to_string(random()) + ".tmp";
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::size_t slash = path_.rfind('/');
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  base_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error_ = path_ + " is not a regular file; it is left as it is";
      return;
    }
  } else if (errno != ENOENT) {
    fail(path_, errno);
    return;
  }
  directory_fd_ = ::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) {
    fail(directory_, errno);
    return;
  }
  // An unnamed file vanishes by itself if the writer is killed part-way; it
  // gets its name through /proc at commit, so only where /proc is there.
  if (::access("/proc/self/fd", X_OK) == 0)
    fd_ = ::openat(directory_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    anonymous_ = true;
    return;
  }
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = temp_name(base_);
    fd_ = ::openat(directory_fd_, temp_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int err = errno;
    temp_.clear();
    fail("a temporary file in " + directory_, err);
  }
}

OutputFile::~OutputFile() {
  discard();
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

bool OutputFile::fail(const std::string& what, int err) {
  error_ = "cannot write " + what + ": " + std::strerror(err);
  return false;
}

// Removes the temporary file only while its name still leads to the file we
// made: whoever else put something there keeps it.
void OutputFile::discard() {
  if (fd_ < 0) return;
  if (!temp_.empty()) {
    struct stat mine {
    }, named{};
    if (::fstat(fd_, &mine) == 0 &&
        ::fstatat(directory_fd_, temp_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
      ::unlinkat(directory_fd_, temp_.c_str(), 0);
    temp_.clear();
  }
  ::close(fd_);
  fd_ = -1;
}

bool OutputFile::commit() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return fail(path_, err);
  }
  if (anonymous_) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    int linked = -1;
    for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
      temp_ = temp_name(base_);
      linked = ::linkat(AT_FDCWD, proc.c_str(), directory_fd_, temp_.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) {
      const int err = errno;
      temp_.clear();
      discard();
      return fail(path_, err);
    }
  }
  // Checked again at the last moment: something may have appeared at the
  // output while the picture was being written.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    discard();
    error_ = path_ + " is not a regular file; it is left as it is";
    return false;
  }
  if (::renameat(directory_fd_, temp_.c_str(), directory_fd_, base_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(path_, err);
  }
  temp_.clear();
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace host
