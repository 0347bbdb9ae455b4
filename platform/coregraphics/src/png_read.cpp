#include <png.h>
#include <zlib.h>

#include <cstring>
#include <new>
#include <utility>

#include "pages.hpp"
#include "png_decode.hpp"
#include "png_plain.hpp"
#include "standin/png.hpp"

namespace standin::png {

namespace {

// cairo cannot make a surface with a longer side.
constexpr std::uint32_t kMaxDecodedSide = 32767;

// How decode_into leaves by longjmp: a fault, or the picture complete.
constexpr int kFault = 1;
constexpr int kComplete = 2;

struct Source {
  const std::uint8_t* start;
  const std::uint8_t* at;
  std::size_t left;
  std::size_t consumed = 0;
  bool alpha = false;
  // The pass and row (in image rows) of the picture's last pixels.
  int last_pass = 0;
  png_uint_32 last_row = 0;
  bool complete = false;
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether the chunk that the reader stopped in is intact: libpng checks a
// chunk's CRC when it has read all of it, which it no longer does here.
bool current_chunk_intact(const Source& s) {
  const std::size_t size = s.consumed + s.left;
  const std::size_t at = s.consumed;
  std::size_t pos = 8;  // after the signature
  while (size - pos >= 12) {
    const std::size_t length = be32(s.start + pos);
    if (length > 0x7FFFFFFF || length > size - pos - 12) return false;
    const std::size_t end = pos + 12 + length;
    if (at < end) {
      uLong crc = crc32_z(0, s.start + pos + 4, length + 4);
      return crc == be32(s.start + pos + 8 + length);
    }
    pos = end;
  }
  return true;
}

// libpng inflates the whole rest of the image-data stream after the last
// row before it returns that row, however long the rest is. The row is in
// place by then, so the first read after it ends the decoding.
void source_read(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (s->complete) png_longjmp(png, current_chunk_intact(*s) ? kComplete : kFault);
  if (length > s->left) png_error(png, "truncated");
  std::memcpy(out, s->at, length);
  s->at += length;
  s->left -= length;
  s->consumed += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, kFault);
}
void on_warning(png_structp, png_const_charp) {}

// The last transformation of every row read, with the row's pixels as they
// go into the picture: cairo's ARGB32 keeps colour premultiplied by alpha.
void finish_row(png_structp png, png_row_infop info, png_bytep row) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (png_get_current_pass_number(png) == s->last_pass &&
      png_get_current_row_number(png) == s->last_row)
    s->complete = true;
  if (!s->alpha) return;
  for (png_uint_32 x = 0; x < info->width; ++x, row += 4) {
    const unsigned a = row[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      unsigned v = row[c] * a + 128;
      row[c] = static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
    }
  }
}

// Everything with a destructor lives in the caller: libpng leaves by
// longjmp on errors.
bool decode_into(png_structp png, png_infop info, Source& source, cg::Bitmap* bitmap) {
  if (int jumped = setjmp(png_jmpbuf(png))) {
    return jumped == kComplete;
  }
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);

  // Every kind of PNG becomes 8-bit BGRA with straight alpha, filled to
  // opaque where the file has no alpha.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_set_read_user_transform_fn(png, &finish_row);
  png_read_update_info(png, info);
  source.alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
  // Empty passes of a small interlaced picture are skipped.
  if (interlace == PNG_INTERLACE_ADAM7) {
    source.last_pass = 6;
    while (PNG_PASS_COLS(width, source.last_pass) == 0 ||
           PNG_PASS_ROWS(height, source.last_pass) == 0)
      --source.last_pass;
    source.last_row =
        PNG_ROW_FROM_PASS_ROW(PNG_PASS_ROWS(height, source.last_pass) - 1, source.last_pass);
  } else {
    source.last_row = height - 1;
  }
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) return false;

  *bitmap = cg::Bitmap::uncleared(static_cast<int>(width), static_cast<int>(height));
  if (bitmap->data() == nullptr) return false;
  unsigned char* data = bitmap->data();
  const std::size_t stride = bitmap->stride();
  // The rows go straight into the picture.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, data + y * stride, nullptr);
  }
  // A stream that ends exactly with the last row (no closing bytes) gets
  // here without another read.
  return source.complete;
}

}  // namespace

bool decode(const std::uint8_t* bytes, std::size_t size, cg::Bitmap& out, std::size_t* consumed) {
  // The common kind of PNG goes the short way; anything else, and anything
  // that way finds wrong, is libpng's to judge.
  if (decode_plain(bytes, size, out, consumed)) return true;
  Source source{bytes, bytes, size};
  cg::Bitmap bitmap;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &on_error, &on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (info != nullptr) {
    png_set_read_fn(png, &source, &source_read);
    png_set_user_limits(png, kMaxDecodedSide, kMaxDecodedSide);
    ok = decode_into(png, info, source, &bitmap);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (consumed) *consumed = source.consumed;
  if (ok) out = std::move(bitmap);
  return ok;
}

}  // namespace standin::png
