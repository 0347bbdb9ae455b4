#include "host/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace host {
namespace {

std::atomic<unsigned> g_counter{0};

// Bytes of the PNG signature, which readers look for first.
constexpr off_t kSignature = 8;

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
    fd_ = ::openat(directory_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    anonymous_ = true;
    return;
  }
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = temp_name(base_);
    fd_ = ::openat(directory_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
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

// Copies the finished picture into the empty file `out`, whose descriptor
// the caller may hold. The signature goes last, so a writer killed part-way
// leaves a file that no reader takes for a PNG; any other failure empties the
// file again.
bool OutputFile::fill(int out) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(path_, errno);
  const off_t size = st.st_size;
  const off_t head = size < kSignature ? size : kSignature;
  auto copy = [&](off_t from, off_t to) {
    char buffer[1 << 16];
    while (from < to) {
      const ssize_t got = ::pread(
          fd_, buffer, static_cast<std::size_t>(std::min<off_t>(to - from, sizeof buffer)), from);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = EIO;  // the picture shrank under us
        return false;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t put =
            ::pwrite(out, buffer + done, static_cast<std::size_t>(got - done), from + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          if (put == 0) errno = EIO;
          return false;
        }
        done += put;
      }
      from += got;
    }
    return true;
  };
  if (copy(head, size) && ::fsync(out) == 0 && copy(0, head) && ::fsync(out) == 0) return true;
  const int err = errno;
  if (::ftruncate(out, 0) == 0) ::fsync(out);
  return fail(path_, err);
}

bool OutputFile::commit() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return fail(path_, err);
  }
  // Checked again at the last moment: something may have appeared at the
  // output while the picture was being written.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    discard();
    error_ = path_ + " is not a regular file; it is left as it is";
    return false;
  }
  // An empty file with no other name is a placeholder whose maker may read
  // it through a descriptor it kept: the picture goes into that very file.
  // It is opened without following links or waiting, and written only if it
  // is still the file looked at, still empty.
  if (S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1) {
    const int out =
        ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out >= 0) {
      struct stat now {};
      bool same = ::fstat(out, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
      if (same && now.st_size == 0) {
        const bool filled = fill(out);
        ::close(out);
        discard();
        return filled;
      }
      ::close(out);
      if (!same && !S_ISREG(now.st_mode)) {
        discard();
        error_ = path_ + " is not a regular file; it is left as it is";
        return false;
      }
    }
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
