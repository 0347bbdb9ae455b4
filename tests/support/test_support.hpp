// Pictures, scratch folders and command runs shared by the extension tests.
#pragma once

#include <cairo.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "writer/zip_builder.hpp"

namespace test_support {

using design_writer::Bytes;

inline cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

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

inline CommandResult run_command(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "'" + program + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace test_support
