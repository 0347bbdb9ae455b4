// Pictures, scratch folders and command runs shared by the extension tests.
#pragma once

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pictures.hpp"
#include "writer/zip_builder.hpp"

namespace test_support {

using design_writer::Bytes;

// An opaque PNG whose top half is `top` and bottom half `bottom` (0xRRGGBB).
inline Bytes two_colour_png(int w, int h, std::uint32_t top, std::uint32_t bottom) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  auto fill = [&](std::uint32_t rgb, double y, double hh) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0,
                         (rgb & 255) / 255.0);
    cairo_rectangle(cr, 0, y, w, hh);
    cairo_fill(cr);
  };
  fill(top, 0, h / 2.0);
  fill(bottom, h / 2.0, h / 2.0);
  cairo_destroy(cr);
  Bytes png;
  cairo_surface_write_to_png_stream(s, &append_png, &png);
  cairo_surface_destroy(s);
  return png;
}

// A PNG signature and IHDR for w × h that pass the picture checks, followed
// by bytes that no decoder accepts, `total` bytes in all.
inline Bytes undecodable_png(std::uint32_t w, std::uint32_t h, std::size_t total) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.resize(total, 0xA5);
  return b;
}

// One scratch folder per test process, removed when the process ends.
inline const std::string& temp_dir() {
  struct Folder {
    std::string path;
    Folder() {
      std::string t = (std::filesystem::temp_directory_path() / "bw-test-XXXXXX").string();
      path = ::mkdtemp(t.data());
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

struct CommandResult {
  int status;          // exit status, -1 when the program did not exit normally
  std::string output;  // standard output and error together
};

// Runs `command` through the shell and reads what it prints.
inline CommandResult run_shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string quoted_command(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::string command = "'" + program + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  return command;
}

// `shell_prefix` runs in the same shell first (to set a resource limit, say).
inline CommandResult run_command(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& shell_prefix = "") {
  return run_shell(shell_prefix + quoted_command(program, args) + " 2>&1");
}

// Standard output alone, standard error discarded.
inline CommandResult run_for_standard_output(const std::string& program,
                                             const std::vector<std::string>& args) {
  return run_shell(quoted_command(program, args) + " 2>/dev/null");
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the file at `path` holds `text` anywhere (an executable, say).
inline bool file_contains(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// The shared objects the dynamic loader maps for `program` at start.
inline std::string loaded_objects(const std::string& program) {
  return run_command(program, {}, "LD_TRACE_LOADED_OBJECTS=1 ").output;
}

// Runs a host with the given OUTPUT and extra shell prefix.
using OutputRun =
    std::function<CommandResult(const std::string& output, const std::string& prefix)>;

// A device node (a copy of /dev/full), a FIFO and a folder at OUTPUT: the
// host must refuse each with exit 1 and a message naming it, leave it as it
// was, and never block on the FIFO.
inline void expect_non_regular_outputs_left_alone(const OutputRun& run) {
  const std::string dir = temp_dir() + "/non-regular";
  std::filesystem::create_directories(dir);
  struct Kind {
    const char* name;
    mode_t type;
  };
  for (const Kind& k : {Kind{"device", S_IFCHR}, Kind{"fifo", S_IFIFO}, Kind{"folder", S_IFDIR}}) {
    SCOPED_TRACE(k.name);
    const std::string output = dir + "/" + k.name + ".png";
    const int made = k.type == S_IFCHR   ? ::mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 7))
                     : k.type == S_IFIFO ? ::mkfifo(output.c_str(), 0666)
                                         : ::mkdir(output.c_str(), 0777);
    ASSERT_EQ(made, 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
    // The time-out stops a host that opens the FIFO, which would wait for a
    // reader for ever.
    const CommandResult r = run(output, "exec timeout -s KILL 20 ");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(output + " is not a regular file"), std::string::npos) << r.output;
    struct stat after {};
    ASSERT_EQ(::lstat(output.c_str(), &after), 0) << "OUTPUT was removed";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  // Nothing else was left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

// A host killed part-way through writing (by the file-size limit; the run
// must make a PNG of more than 512 bytes) leaves an earlier OUTPUT as it was,
// an earlier picture or an empty placeholder, and no partial file beside it.
inline void expect_output_survives_a_killed_writer(const OutputRun& run) {
  const std::string dir = temp_dir() + "/killed-writer";
  std::filesystem::create_directories(dir);
  const std::string output = dir + "/out.png";
  for (const std::string earlier : {"the picture of an earlier request", ""}) {
    SCOPED_TRACE(earlier.empty() ? "placeholder" : "earlier picture");
    { std::ofstream(output, std::ios::binary) << earlier; }
    // 1 block of 512 bytes: the host is killed by SIGXFSZ in its first writes.
    const CommandResult r = run(output, "ulimit -f 1; ");
    EXPECT_NE(r.status, 0) << r.output;
    std::ifstream in(output, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(now, earlier);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

inline std::string read_all(int fd) {
  std::string bytes;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Width and height of the PNG `bytes`; 0 x 0 when it does not decode.
inline std::pair<int, int> decoded_size(const std::string& bytes) {
  struct Reader {
    const std::string& bytes;
    std::size_t at = 0;
  } reader{bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  std::pair<int, int> size{0, 0};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
    size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  cairo_surface_destroy(s);
  return size;
}

// The three ways a caller hands over OUTPUT, each reading the picture its own
// way: a path that does not exist yet; an earlier picture, which a reader
// holding it open still sees whole while the new one replaces it; and an
// empty placeholder whose maker keeps its descriptor and reads the picture
// through it alone, as a thumbnail service does. `width` x `height` is the
// picture the run makes.
inline void expect_every_caller_reads_the_picture(const OutputRun& run, int width, int height) {
  const std::string dir = temp_dir() + "/callers";
  std::filesystem::create_directories(dir);
  const std::pair<int, int> expected{width, height};
  {
    SCOPED_TRACE("new path");
    const std::string output = dir + "/new.png";
    const CommandResult r = run(output, "");
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(decoded_size(std::string((std::istreambuf_iterator<char>(in)), {})), expected);
  }
  {
    SCOPED_TRACE("earlier picture");
    const std::string output = dir + "/earlier.png";
    const std::string earlier = "the picture of an earlier request";
    { std::ofstream(output, std::ios::binary) << earlier; }
    const int held = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const CommandResult r = run(output, "");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_all(held), earlier);
    ::close(held);
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(decoded_size(std::string((std::istreambuf_iterator<char>(in)), {})), expected);
  }
  {
    SCOPED_TRACE("placeholder read through its descriptor");
    std::string output = dir + "/placeholder-XXXXXX.png";
    const int held = ::mkstemps(output.data(), 4);
    ASSERT_GE(held, 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::fstat(held, &before), 0);
    const CommandResult r = run(output, "");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decoded_size(read_all(held)), expected);
    struct stat after {};
    ASSERT_EQ(::lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the placeholder was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    ::close(held);
  }
  // Nothing else was left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

}  // namespace test_support
