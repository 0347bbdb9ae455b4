#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "standin/png.hpp"

namespace standin::png {

namespace {

constexpr std::uint32_t kMaxSide = 1'000'000;  // libpng's own limit on a side

// libpng hands over a chunk at a time (8 KiB of image data each); gathering
// them saves a system call per chunk.
struct Sink {
  int fd;
  bool failed = false;
  std::size_t used = 0;
  unsigned char buffer[64 * 1024];

  bool flush() {
    std::size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(fd, buffer + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    used = 0;
    return true;
  }
};

void sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  while (length > 0) {
    if (sink->used == sizeof sink->buffer && !sink->flush()) {
      sink->failed = true;
      png_error(png, "write failed");
    }
    std::size_t n = std::min(length, sizeof sink->buffer - sink->used);
    std::memcpy(sink->buffer + sink->used, data, n);
    sink->used += n;
    data += n;
    length -= n;
  }
}

void sink_flush(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

// PNG keeps straight alpha; a colour channel c over alpha a is c × 255 / a,
// rounded, and a transparent pixel is all zero.
void unpremultiply(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, Order order) {
  const int r = order == Order::rgba ? 0 : 2;
  const int b = 2 - r;
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    const unsigned a = in[3];
    if (a == 0) {
      std::memset(out, 0, 4);
      continue;
    }
    auto straight = [a](unsigned c) {
      unsigned v = (c * 255 + a / 2) / a;
      return static_cast<std::uint8_t>(v > 255 ? 255 : v);
    };
    out[0] = straight(in[r]);
    out[1] = straight(in[1]);
    out[2] = straight(in[b]);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

// Everything with a destructor lives in the caller: libpng leaves by
// longjmp on errors.
bool encode(png_structp png, png_infop info, Sink& sink, std::uint32_t width, std::uint32_t height,
            Layout layout, const Rows& rows, std::uint8_t* scratch) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, &sink_write, &sink_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const bool convert = layout.alpha == Alpha::premultiplied;
  if (!convert && layout.order == Order::bgra) png_set_bgr(png);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows(y);
    if (row == nullptr) return false;
    if (convert) {
      unpremultiply(row, scratch, width, layout.order);
      row = scratch;
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout, const Rows& rows) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || fd < 0) return false;
  std::vector<std::uint8_t> scratch;
  if (layout.alpha == Alpha::premultiplied) scratch.resize(std::size_t{width} * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &on_error, &on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  auto sink = std::make_unique<Sink>();
  sink->fd = fd;
  bool ok = info != nullptr &&
            encode(png, info, *sink, width, height, layout, rows, scratch.data()) &&
            !sink->failed && sink->flush();
  png_destroy_write_struct(&png, info ? &info : nullptr);
  return ok;
}

bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout,
           const std::uint8_t* pixels, std::size_t stride) {
  return write(fd, width, height, layout,
               [pixels, stride](std::uint32_t y) { return pixels + y * stride; });
}

}  // namespace standin::png
