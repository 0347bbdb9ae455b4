// The short way through the PNGs that nearly every program writes.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pages.hpp"

namespace standin::png {

// A non-interlaced 8-bit RGB or RGBA PNG with nothing unusual about it,
// decoded into `out` as standin::png::decode would, or false (`out`
// untouched) for any other PNG and for any fault; libpng then decodes or
// refuses it. `consumed` as for decode.
bool decode_plain(const std::uint8_t* bytes, std::size_t size, cg::Bitmap& out,
                  std::size_t* consumed);
// The same as a cairo surface, or null.
cairo_surface_t* decode_plain(const std::uint8_t* bytes, std::size_t size, std::size_t* consumed);

// Whether such a PNG decodes completely, without keeping its pixels: every
// row inflates and has a known filter. What decode_plain would answer.
bool check_plain(const std::uint8_t* bytes, std::size_t size);

// Such a PNG inflated once, its row filters undone, kept in the file's own
// channel order (3 bytes a pixel for RGB, 3/4 of the decoded picture) until
// rows are asked for. Made only when the whole picture decodes, as
// decode_plain would answer.
class PlainPicture {
 public:
  static std::unique_ptr<PlainPicture> read(const std::uint8_t* bytes, std::size_t size,
                                            std::size_t* consumed = nullptr);
  ~PlainPicture();
  PlainPicture(const PlainPicture&) = delete;
  PlainPicture& operator=(const PlainPicture&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Row y as BGRA premultiplied into `out` (width × 4 bytes).
  void row(std::uint32_t y, std::uint8_t* out) const;
  // An RGB picture's row y as it is kept: R, G, B, 3 bytes a pixel, with a
  // byte after it that may be read. Null for an RGBA picture.
  const std::uint8_t* rgb_row(std::uint32_t y) const {
    return bpp_ == 3 ? lines_ + std::size_t{y} * line_ + 1 : nullptr;
  }

 private:
  PlainPicture() = default;
  std::uint32_t width_ = 0, height_ = 0;
  int bpp_ = 0;
  std::size_t line_ = 0;  // bytes a row, with its filter byte
  std::uint8_t* lines_ = nullptr;
  std::size_t size_ = 0;
};

// The rows of such a PNG one after another, as BGRA premultiplied. The bytes
// must stay unchanged while it reads them.
class PlainRows {
 public:
  PlainRows(const std::uint8_t* bytes, std::size_t size);
  ~PlainRows();
  PlainRows(const PlainRows&) = delete;
  PlainRows& operator=(const PlainRows&) = delete;

  // False for any other PNG, and from the first fault on.
  bool ok() const { return ok_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Decodes the next row into `out` (width × 4 bytes), or only checks it
  // when `out` is null: then later rows can only be checked, not decoded.
  bool next(std::uint8_t* out);
  // After the last row: whether the image data closes as it must. The
  // stream's end, when it lies in the chunks still to come, is read and its
  // Adler-32 checked; image data beyond the last row is neither inflated nor
  // judged (libpng ignores it too), so an endless stream costs nothing.
  bool finish();
  // How far into the input the inflater has read.
  std::size_t consumed() const;

 private:
  friend class PlainPicture;
  struct Inflater;
  bool fill_batch();
  // Inflates exactly `length` bytes into `out`, going on into the following
  // image-data chunks as needed.
  bool inflate(std::uint8_t* out, std::size_t length);
  bool next_chunk();

  const std::uint8_t* bytes_;
  std::size_t size_;
  bool ok_ = false;
  std::uint32_t width_ = 0, height_ = 0, done_ = 0;
  int bpp_ = 0;
  std::size_t chunk_ = 0;  // offset of the image-data chunk being inflated
  std::uint32_t chunk_length_ = 0;
  std::size_t row_bytes_ = 0, line_ = 0, batch_rows_ = 0, batch_count_ = 0, batch_at_ = 0;
  std::unique_ptr<std::uint8_t[]> batch_;
  std::uint8_t* above_ = nullptr;
  const std::uint8_t* prior_ = nullptr;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace standin::png
