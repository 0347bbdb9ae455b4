// What the targets that read documents share: the library reads paths, not
// buffers, so each input is written to one scratch file; and the lowest free
// descriptor, which a descriptor left open by the library changes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzz_support {

// The scratch file's path, empty until create_scratch_file.
inline std::string& scratch_path() {
  static std::string path;
  return path;
}

// Creates the scratch file under $TMPDIR (or /tmp), removed at exit.
inline void create_scratch_file(std::string_view prefix) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir && *dir ? dir : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  scratch_path() = pattern;
  std::atexit([] { ::unlink(scratch_path().c_str()); });
}

inline void write_scratch_file(std::span<const std::uint8_t> bytes) {
  int fd = ::open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Compared within one input only: between inputs libFuzzer itself may open
// descriptors for good (the symbolizer's pipes when it reports new
// functions).
inline int lowest_free_descriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

}  // namespace fuzz_support
