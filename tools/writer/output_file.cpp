/*
 * The bytes go to a temporary sibling of the destination, which takes the final name in a single
 * rename. The order of steps matters: mode, data, fsync, close, rename, so the name never refers
 * to unflushed bytes. A failure at any step once the temporary exists removes it and then throws.
 */
#include "writer/output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace design_writer {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                      Existing existing) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "out/a.bin" this gives "out/.a.bin.XXXXXX". Staying in the same folder matters because a
  // rename cannot cross file systems.
  std::string temporary = (slash == std::string::npos ? "" : folder) + "." + base + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot make a temporary file in " + folder);
  temporary.assign(name.data());
  // Takes the error by value, so errno is read before close and unlink can change it.
  auto abandon = [&](int error, const std::string& what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail(error, what);
  };
  // A new file gets the permissions any other program's would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) abandon(errno, "cannot set the mode of " + temporary);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon(errno, "cannot write " + path);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno, "cannot write " + path);
  // Doesn't go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot write " + path);
  }
  // RENAME_NOREPLACE tests and moves in one step, so a file that another process creates meanwhile
  // gives EEXIST and survives.
  const int moved =
      existing == Existing::replace
          ? ::rename(temporary.c_str(), path.c_str())
          : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, error == EEXIST ? path + " exists" : "cannot put the new file in place as " + path);
  }
}

}  // namespace design_writer
