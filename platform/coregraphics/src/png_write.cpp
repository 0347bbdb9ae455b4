#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "standin/png.hpp"
#include "vector_state.hpp"

namespace standin::png {

namespace {

constexpr std::uint32_t kMaxSide = 1'000'000;  // as libpng allows
// Image data goes out in chunks of this much compressed data.
constexpr std::size_t kChunkData = 256 * 1024;
// Filtered rows go to deflate in pieces of about this much.
constexpr std::size_t kDeflateInput = 64 * 1024;

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Gathers the file and writes it out a large piece at a time.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  bool failed() const { return failed_; }

  void put(const std::uint8_t* data, std::size_t length) {
    while (length > 0 && !failed_) {
      if (used_ == sizeof buffer_) flush();
      const std::size_t n = std::min(length, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      length -= n;
    }
  }

  // One chunk: length, type, data, and the CRC of type and data.
  void chunk(const char (&type)[5], const std::uint8_t* data, std::size_t length) {
    std::uint8_t head[8];
    put32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = crc32_gzip_refl(0, head + 4, 4);
    if (length > 0) crc = crc32_gzip_refl(crc, data, length);
    design_preview::clear_upper_vector_state();
    std::uint8_t tail[4];
    put32(tail, crc);
    put(head, 8);
    put(data, length);
    put(tail, 4);
  }

  bool flush() {
    std::size_t done = 0;
    while (done < used_ && !failed_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        failed_ = true;
      else
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return !failed_;
  }

 private:
  int fd_;
  bool failed_ = false;
  std::size_t used_ = 0;
  std::uint8_t buffer_[64 * 1024];
};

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
    if (a == 255) {  // most pixels of a picture: nothing to divide
      out[0] = in[r];
      out[1] = in[1];
      out[2] = in[b];
      out[3] = 255;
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

// The Sub filter: each byte less the one a pixel to its left.
void sub_filter(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  std::memcpy(out, in, std::min<std::size_t>(4, length));
  for (std::size_t i = 4; i < length; ++i) out[i] = static_cast<std::uint8_t>(in[i] - in[i - 4]);
}

}  // namespace

bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout, const Rows& rows) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || fd < 0) return false;
  const std::size_t row_bytes = std::size_t{width} * 4;
  // The straight-alpha RGBA row, then the filtered rows behind their filter
  // bytes, gathered so that deflate is called for many rows at once: called
  // for each, it moved its window every time.
  const std::size_t line_bytes = row_bytes + 1;
  const std::size_t lines = std::max<std::size_t>(1, kDeflateInput / line_bytes);
  std::vector<std::uint8_t> straight(row_bytes), gathered(lines * line_bytes);
  std::size_t gathered_lines = 0;
  // The deflater's work space and the chunk being filled: left uncleared, so
  // that only the pages the deflater reaches are ever made present.
  const auto level = std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkData);
  auto sink = std::make_unique<Sink>(fd);

  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  sink->put(kSignature, 8);
  std::uint8_t ihdr[13];
  put32(ihdr, width);
  put32(ihdr + 4, height);
  // 8 bits a channel, RGBA, deflate, the basic filters, not interlaced.
  const std::uint8_t rest[5] = {8, 6, 0, 0, 0};
  std::memcpy(ihdr + 8, rest, 5);
  sink->chunk("IHDR", ihdr, 13);

  // The lowest level and one fixed filter: the files are read once and
  // kept by a cache, so writing fast matters more than writing small.
  auto z = std::make_unique<isal_zstream>();
  isal_deflate_init(z.get());
  z->level = 1;
  z->level_buf = level.get();
  z->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z->gzip_flag = IGZIP_ZLIB;
  z->next_out = out.get();
  z->avail_out = static_cast<std::uint32_t>(kChunkData);
  auto emit = [&] {
    const std::size_t n = kChunkData - z->avail_out;
    if (n > 0) sink->chunk("IDAT", out.get(), n);
    z->next_out = out.get();
    z->avail_out = static_cast<std::uint32_t>(kChunkData);
  };
  const int r = layout.order == Order::rgba ? 0 : 2;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows(y);
    if (row == nullptr) return false;
    if (layout.alpha == Alpha::premultiplied) {
      unpremultiply(row, straight.data(), width, layout.order);
      row = straight.data();
    } else if (r == 2) {
      for (std::size_t i = 0; i < row_bytes; i += 4) {
        straight[i] = row[i + 2];
        straight[i + 1] = row[i + 1];
        straight[i + 2] = row[i];
        straight[i + 3] = row[i + 3];
      }
      row = straight.data();
    }
    std::uint8_t* line = gathered.data() + gathered_lines++ * line_bytes;
    line[0] = 1;  // Sub
    sub_filter(row, line + 1, row_bytes);
    if (gathered_lines < lines && y + 1 < height) continue;
    z->next_in = gathered.data();
    z->avail_in = static_cast<std::uint32_t>(gathered_lines * line_bytes);
    gathered_lines = 0;
    z->end_of_stream = y + 1 == height;
    do {
      if (z->avail_out == 0) emit();
      const int status = isal_deflate(z.get());
      design_preview::clear_upper_vector_state();
      if (status != COMP_OK) return false;
    } while (z->avail_in > 0 || (z->end_of_stream && z->internal_state.state != ZSTATE_END));
    if (sink->failed()) return false;
  }
  emit();
  sink->chunk("IEND", nullptr, 0);
  return sink->flush();
}

bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout,
           const std::uint8_t* pixels, std::size_t stride) {
  return write(fd, width, height, layout,
               [pixels, stride](std::uint32_t y) { return pixels + y * stride; });
}

}  // namespace standin::png
