/*
 * Checks the PNG writer and decoder in standin::png against libpng, zlib and files built by hand.
 * The write tests send pixels to an unlinked temporary file and have libpng read them back. The
 * decode tests get their bytes from that writer, from libpng, or from raw rows that are deflated
 * and wrapped chunk by chunk, and then compare words of the returned cairo surface. Building files
 * by hand is what allows damage at one known place: a lost row, a wrong checksum, a stream cut in
 * two or one that runs on. A refusal shows as false from the writer and check_plain, and as a null
 * surface from the decoder.
 */
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "png_plain.hpp"
#include "standin/png.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What libpng reads back from everything written to `fd`, as straight RGBA.
struct Decoded {
  // Both stay 0 unless the whole read succeeds, so a caller that compares the size first also
  // catches a file libpng rejects.
  std::uint32_t width = 0, height = 0;
  Bytes rgba;
};
// Measures the file by seeking to its end, then reads with pread from offset 0, so it does not
// matter where the writer left the file position.
Decoded read_back(int fd) {
  Bytes file;
  off_t end = lseek(fd, 0, SEEK_END);
  file.resize(static_cast<std::size_t>(end));
  EXPECT_EQ(pread(fd, file.data(), file.size(), 0), end);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return d;
  // The format is set after the header is read, because that step fills in the file's own, and
  // before PNG_IMAGE_SIZE, which depends on it: 3 × 2 pixels in RGBA need 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return d;
  d.width = image.width;
  d.height = image.height;
  return d;
}

// The name is removed at once, so the file lives only as long as the descriptor and closing it is
// the whole clean-up. Returns a negative value if no file could be made.
int temp_fd() {
  char name[] = "/tmp/png-test-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

// Straight RGBA pixels covering opaque, half-transparent and transparent
// colours, and their premultiplied form with the rounding cairo uses.
constexpr std::uint32_t kWidth = 3, kHeight = 2;
const Bytes kStraight = {255, 0, 0, 255, 10,  200, 30,  255, 200, 100, 50, 128,
                         0,   0, 0, 0,   255, 255, 255, 1,   64,  32,  16, 255};
// Works in place: the inner loop stops before the fourth byte, so alpha is still intact for all
// three colours. For 200, 100, 50 at alpha 128 it gives 100, 50, 25, the first from (200 × 128 +
// 127) / 255 in whole numbers.
Bytes premultiplied(const Bytes& straight) {
  Bytes p = straight;
  for (std::size_t i = 0; i < p.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      p[i + c] = static_cast<std::uint8_t>((p[i + c] * p[i + 3] + 127) / 255);
  return p;
}
// Its own inverse, so one helper serves RGBA to BGRA and back; green and alpha keep their places.
Bytes swap_red_blue(Bytes p) {
  for (std::size_t i = 0; i < p.size(); i += 4) std::swap(p[i], p[i + 2]);
  return p;
}

// Stores the same six colours in four memory layouts and expects the file to hold the straight
// RGBA ones whichever layout went in.
TEST(PngWrite, EveryLayoutReadsBackAsItsStraightColours) {
  using standin::png::Alpha;
  using standin::png::Order;
  struct Case {
    const char* name;
    standin::png::Layout layout;
    Bytes pixels;
  };
  const Case cases[] = {
      {"rgba straight", {Order::rgba, Alpha::straight}, kStraight},
      {"bgra straight", {Order::bgra, Alpha::straight}, swap_red_blue(kStraight)},
      {"rgba premultiplied", {Order::rgba, Alpha::premultiplied}, premultiplied(kStraight)},
      {"bgra premultiplied",
       {Order::bgra, Alpha::premultiplied},
       swap_red_blue(premultiplied(kStraight))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = temp_fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(standin::png::write(fd, kWidth, kHeight, c.layout, c.pixels.data(), kWidth * 4));
    Decoded d = read_back(fd);
    close(fd);
    ASSERT_EQ(d.width, kWidth);
    ASSERT_EQ(d.height, kHeight);
    for (std::size_t i = 0; i < d.rgba.size(); ++i) {
      SCOPED_TRACE(i);
      const bool premul = c.layout.alpha == Alpha::premultiplied;
      // Setting the two low bits of a byte index lands on the alpha of the same pixel: bytes 8 to
      // 11 all give 11, where the third pixel keeps its 128.
      const int a = kStraight[i | 3];
      // Tested before the tolerance below, which divides by alpha. For alpha 128 that tolerance is
      // 255 / 128 / 2 + 0.5, about 1.5, so a colour may be off by one; for alpha 1 it is 128.
      if (premul && a == 0) {
        EXPECT_EQ(d.rgba[i], 0);  // nothing of a transparent pixel's colour survives
      } else if (premul && (i & 3) != 3) {
        // Premultiplying loses precision as alpha falls: one step of the
        // premultiplied value is 255 / a steps of the straight one.
        EXPECT_NEAR(d.rgba[i], kStraight[i], 255.0 / a / 2 + 0.5);
      } else {
        EXPECT_EQ(d.rgba[i], kStraight[i]);
      }
    }
  }
}

TEST(PngWrite, RowsComeFromTheCallerTopToBottom) {
  // More than 256, so the row number passes what a byte can hold and the colours wrap: row 256 has
  // green 0 again.
  constexpr std::uint32_t kSide = 300;
  std::vector<std::uint32_t> asked;
  // One buffer serves every row, so the writer has to be done with a row before it asks for the
  // next; one that kept the pointers would see later rows' colours in earlier places.
  Bytes row(kSide * 4);
  int fd = temp_fd();
  ASSERT_TRUE(standin::png::write(fd, kSide, kSide,
                                  {standin::png::Order::rgba, standin::png::Alpha::straight},
                                  [&](std::uint32_t y) {
                                    asked.push_back(y);
                                    for (std::uint32_t x = 0; x < kSide; ++x) {
                                      row[x * 4] = static_cast<std::uint8_t>(x);
                                      row[x * 4 + 1] = static_cast<std::uint8_t>(y);
                                      row[x * 4 + 2] = static_cast<std::uint8_t>(x ^ y);
                                      row[x * 4 + 3] = 255;
                                    }
                                    return row.data();
                                  }));
  Decoded d = read_back(fd);
  close(fd);
  // Exactly one request per row: a second pass over the rows or a row fetched twice would make
  // this count too large.
  ASSERT_EQ(asked.size(), kSide);
  for (std::uint32_t y = 0; y < kSide; ++y) ASSERT_EQ(asked[y], y);
  ASSERT_EQ(d.height, kSide);
  // Steps that share no factor with 256 sample 9 rows and 8 columns, some of them beyond 255 where
  // the bytes have wrapped.
  for (std::uint32_t y = 0; y < kSide; y += 37) {
    for (std::uint32_t x = 0; x < kSide; x += 41) {
      const std::uint8_t* p = &d.rgba[(y * kSide + x) * 4];
      EXPECT_EQ(p[0], x & 255);
      EXPECT_EQ(p[1], y & 255);
      EXPECT_EQ(p[2], (x ^ y) & 255);
    }
  }
}

TEST(PngWrite, RefusesWhatItCannotWrite) {
  const standin::png::Layout layout{standin::png::Order::rgba, standin::png::Alpha::straight};
  const Bytes pixels(64 * 64 * 4, 7);
  // This device accepts the open and fails each write for lack of space, so the refusal must come
  // from noticing a failed write, not a bad descriptor.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(standin::png::write(full, 64, 64, layout, pixels.data(), 64 * 4));
  close(full);

  int fd = temp_fd();
  // The size has to be refused before any row is fetched: the buffer holds 64 rows, and the next
  // call claims 1,000,001.
  EXPECT_FALSE(standin::png::write(fd, 0, 64, layout, pixels.data(), 64 * 4));
  EXPECT_FALSE(standin::png::write(fd, 64, 1'000'001, layout, pixels.data(), 64 * 4));
  // A caller that runs out of rows part-way.
  EXPECT_FALSE(standin::png::write(
      fd, 64, 64, layout, [&](std::uint32_t y) { return y < 10 ? pixels.data() : nullptr; }));
  close(fd);
}

// --- decoding -----------------------------------------------------------------

Bytes be32(std::uint32_t v) {
  // Most significant byte first, as PNG stores its numbers: 300 becomes 0, 0, 1, 44.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

void append_chunk(Bytes& png, const char type[4], const Bytes& data) {
  // The length counts the data alone. Length, type and CRC add 12 bytes around it, which is where
  // the offsets used by the tests come from: 8 bytes before the data and 4 after it.
  Bytes head = be32(static_cast<std::uint32_t>(data.size()));
  head.insert(head.end(), type, type + 4);
  png.insert(png.end(), head.begin(), head.end());
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32_z(crc, data.data(), data.size());
  Bytes tail = be32(static_cast<std::uint32_t>(crc));
  png.insert(png.end(), tail.begin(), tail.end());
}

// An 8-bit RGB PNG around the zlib stream `idat`.
Bytes rgb_png(std::uint32_t w, std::uint32_t h, const Bytes& idat) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr = be32(w);
  Bytes hb = be32(h);
  ihdr.insert(ihdr.end(), hb.begin(), hb.end());
  // Bit depth 8, colour type 2 for RGB, then the standard compression and filter methods and no
  // interlacing. With width and height that makes 13 bytes, so the whole chunk takes 25.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  append_chunk(png, "IHDR", ihdr);
  append_chunk(png, "IDAT", idat);
  append_chunk(png, "IEND", {});
  return png;
}

// Raw rows (filter byte 0) of a w × h RGB picture with a colour per pixel.
Bytes raw_rows(std::uint32_t w, std::uint32_t h) {
  // A row takes w × 3 + 1 bytes, its filter byte first. Pixel (3, 2) is 45, 40, 99, the 0xFF2D2863
  // the tests look for, and (15, 11) is 225, 220, 99, or 0xFFE1DC63.
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x)
      raw.insert(raw.end(), {std::uint8_t(x * 15), std::uint8_t(y * 20), 99});
  }
  return raw;
}

// Keeps one zlib stream open across calls of run, so outputs joined in order form a single stream;
// the header comes with the first piece and the Adler-32 with Z_FINISH.
struct Deflater {
  z_stream z{};
  Deflater() { deflateInit(&z, Z_BEST_COMPRESSION); }
  ~Deflater() { deflateEnd(&z); }
  Bytes run(const Bytes& in, int flush) {
    // Sized so that a single deflate call can take all the input and write all its output; the
    // extra 64 bytes leave space for what a flush adds.
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Success is Z_OK after a flush but Z_STREAM_END after a finish, so the check only rules out a
    // misused stream.
    EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    out.resize(out.size() - z.avail_out);
    return out;
  }
};

// Gives the pixel as one native 32-bit word with alpha in the top byte, whatever the machine's
// byte order. Rows are found by the stride, which cairo may make wider than the pixels.
std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4,
              4);
  return v;
}

TEST(PngDecode, ReadsPremultipliedPixels) {
  int fd = temp_fd();
  ASSERT_TRUE(standin::png::write(fd, kWidth, kHeight,
                                  {standin::png::Order::rgba, standin::png::Alpha::straight},
                                  kStraight.data(), kWidth * 4));
  Bytes file(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  ASSERT_EQ(pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  close(fd);
  cairo_surface_t* s = standin::png::decode(file.data(), file.size());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(cairo_image_surface_get_width(s), int(kWidth));
  const Bytes expected = premultiplied(kStraight);
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
    const std::uint8_t* e = &expected[i * 4];
    // The expected bytes are in RGBA order and are packed into cairo's ARGB word: the third pixel,
    // 100, 50, 25 at alpha 128, must read 0x80643219.
    EXPECT_EQ(pixel(s, int(i % kWidth), int(i / kWidth)), std::uint32_t(e[3]) << 24 |
                                                              std::uint32_t(e[0]) << 16 |
                                                              std::uint32_t(e[1]) << 8 | e[2])
        << "pixel " << i;
  }
  cairo_surface_destroy(s);
}

TEST(PngDecode, EveryColourTypeBecomesTheSameColours) {
  // 2 × 1: opaque grey 0x80 and a transparent pixel, in each of the
  // simplified writer's formats (the colour-mapped one is a palette with a
  // transparency table).
  struct Case {
    const char* name;
    png_uint_32 format;
    // Left empty for the 16-bit case, whose samples do not fit in bytes; the loop then uses its
    // own wide array and expects white instead of grey.
    Bytes pixels;
  };
  const Case cases[] = {
      {"grey", PNG_FORMAT_GRAY, {0x80, 0x80}},
      {"grey alpha", PNG_FORMAT_GA, {0x80, 255, 0x80, 0}},
      {"rgb", PNG_FORMAT_RGB, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"rgba", PNG_FORMAT_RGBA, {0x80, 0x80, 0x80, 255, 0x80, 0x80, 0x80, 0}},
      {"palette", PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_COLORMAP, {0, 1}},
      {"16-bit rgba", PNG_FORMAT_LINEAR_RGB_ALPHA, {}},
  };
  // Entry 0 is the opaque grey and entry 1 the transparent colour, so the indices 0 and 1 give the
  // same two pixels as the other formats with alpha.
  const Bytes palette = {0x80, 0x80, 0x80, 255, 0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = c.format;
    image.colormap_entries = (c.format & PNG_FORMAT_FLAG_COLORMAP) ? 2 : 0;
    // Linear 16-bit: full white and nothing; written in the sRGB encoding,
    // 0xFFFF stays 0xFF.
    const std::uint16_t wide[] = {65535, 65535, 65535, 65535, 0, 0, 0, 0};
    const void* pixels = c.pixels.empty() ? static_cast<const void*>(wide) : c.pixels.data();
    png_alloc_size_t size = 0;
    // Asks for the encoded size first, with the same arguments as the write that follows, so the
    // buffer fits; the write then reports the size it really used.
    ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0,
                                                image.colormap_entries ? palette.data() : nullptr));
    Bytes file(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, pixels, 0,
                                          image.colormap_entries ? palette.data() : nullptr));
    file.resize(size);
    cairo_surface_t* s = standin::png::decode(file.data(), file.size());
    ASSERT_NE(s, nullptr);
    const bool alpha = (c.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    EXPECT_EQ(pixel(s, 0, 0), c.pixels.empty() ? 0xFFFFFFFFu : 0xFF808080u);
    // Formats without alpha hold two opaque greys. With alpha the second pixel must be all zero,
    // even where the file keeps grey under alpha 0, because the surface is premultiplied.
    EXPECT_EQ(pixel(s, 1, 0), alpha ? 0u : 0xFF808080u);
    cairo_surface_destroy(s);
  }
}

TEST(PngDecode, RefusesAnIncompletePicture) {
  const std::uint32_t w = 16, h = 12;
  Deflater d;
  const Bytes raw = raw_rows(w, h);
  const Bytes whole = d.run(raw, Z_FINISH);
  const Bytes good = rgb_png(w, h, whole);
  // The undamaged file has to decode first; otherwise the refusals below could come from a mistake
  // in the hand-built PNG.
  cairo_surface_t* s = standin::png::decode(good.data(), good.size());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pixel(s, 3, 2), 0xFF2D2863u);
  cairo_surface_destroy(s);

  Deflater short_stream;
  // Drops the last 49 bytes, one filter byte and 16 × 3 colours, before compressing. The stream is
  // properly finished and its checksums match, so only the count of rows gives it away.
  const Bytes missing_row =
      rgb_png(w, h, short_stream.run(Bytes(raw.begin(), raw.end() - (w * 3 + 1)), Z_FINISH));
  Bytes bad_crc = good;
  // The signature, the IHDR chunk and the IDAT length and type put the stream at offset 41; two
  // more bytes step over the zlib header into the compressed data.
  bad_crc[8 + 25 + 8 + 2] ^= 1;  // a byte of the image data, under its chunk's CRC
  Bytes cut = good;
  // Ends the file halfway through the image data, so the chunk is shorter than its length says and
  // neither its CRC nor IEND follows.
  cut.resize(8 + 25 + 8 + whole.size() / 2);
  // Every row intact, but the stream's closing Adler-32 wrong.
  Bytes bad_adler_stream = whole;
  // Changed before the chunk is built, so the chunk's CRC is worked out over the wrong byte and
  // matches; only the check inside the stream can fail.
  bad_adler_stream.back() ^= 1;
  const Bytes bad_adler = rgb_png(w, h, bad_adler_stream);
  for (const Bytes* file : {&missing_row, static_cast<const Bytes*>(&bad_crc),
                            static_cast<const Bytes*>(&cut), &bad_adler}) {
    EXPECT_EQ(standin::png::decode(file->data(), file->size()), nullptr);
    EXPECT_FALSE(standin::png::check_plain(file->data(), file->size()));
  }
}

TEST(PngDecode, ReadsTheStreamsEndAcrossImageDataChunks) {
  // The same stream cut into two IDAT chunks at each of its last bytes, so
  // that the end of the last block and the Adler-32 arrive in pieces.
  const std::uint32_t w = 16, h = 12;
  Deflater d;
  const Bytes stream = d.run(raw_rows(w, h), Z_FINISH);
  // Leaves 8 bytes down to 1 for the second chunk. The Adler-32 is the last 4, so the cuts fall
  // before it, right at its start and inside it.
  for (std::size_t cut = stream.size() - 8; cut < stream.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut " << stream.size() - cut << " bytes from the end");
    Bytes png = rgb_png(w, h, Bytes(stream.begin(), stream.begin() + cut));
    // An IEND chunk has no data and is exactly 12 bytes long.
    png.resize(png.size() - 12);  // without IEND, for the second IDAT to follow
    append_chunk(png, "IDAT", Bytes(stream.begin() + cut, stream.end()));
    append_chunk(png, "IEND", {});
    EXPECT_TRUE(standin::png::check_plain(png.data(), png.size()));
    cairo_surface_t* s = standin::png::decode_plain(png.data(), png.size(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pixel(s, 3, 2), 0xFF2D2863u);
    cairo_surface_destroy(s);
  }
}

TEST(PngDecode, StopsAtTheLastRowOfAnEndlessStream) {
  // 16 × 12 pixels whose image-data stream goes on with 8 GiB of zeros after
  // the last row: 8 MiB of zeros flushed to a byte boundary, repeated. Only
  // the rows may be inflated: the decoder must not read far past them.
  const std::uint32_t w = 16, h = 12;
  Deflater d;
  Bytes idat = d.run(raw_rows(w, h), Z_SYNC_FLUSH);
  // The sync flush pushes out everything given so far and ends on a whole byte, so this many bytes
  // of the stream are enough to inflate all 12 rows.
  const std::size_t rows_end = idat.size();
  const Bytes zeros = d.run(Bytes(8 << 20, 0), Z_SYNC_FLUSH);
  // The compressed piece can be repeated as it is, because each further copy follows decoded zeros
  // and anything it refers back to is zero too.
  for (int i = 0; i < 1024; ++i) idat.insert(idat.end(), zeros.begin(), zeros.end());
  const Bytes end = d.run({}, Z_FINISH);
  idat.insert(idat.end(), end.begin(), end.end());
  const Bytes png = rgb_png(w, h, idat);
  ASSERT_GT(png.size(), 8'000'000u);

  std::size_t consumed = 0;
  cairo_surface_t* s = standin::png::decode(png.data(), png.size(), &consumed);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pixel(s, 15, 11), 0xFFE1DC63u);
  // Counted from the start of the file: 41 bytes of headers, the rows, and 16 KiB for reading
  // ahead in blocks. The check on the file size above keeps this limit a small part of the whole.
  EXPECT_LT(consumed, 8 + 25 + 8 + rows_end + 16 * 1024) << "of " << png.size();
  cairo_surface_destroy(s);
}

// A straight RGBA picture written with libpng itself, interlaced or not.
Bytes libpng_file(std::uint32_t w, std::uint32_t h, const Bytes& pixels, bool interlaced,
                  int colour = PNG_COLOR_TYPE_RGB_ALPHA, int filters = PNG_ALL_FILTERS) {
  Bytes file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so a failed write ends as an empty file, which
  // no decoder accepts as a PNG.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + n);
      },
      nullptr);
  // Limits the row filters libpng may choose from; with a single one in the mask the decoder's
  // code for that filter can be tested alone.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_set_IHDR(png, info, w, h, 8, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Gives 7 for an interlaced picture and 1 otherwise. Every pass is handed all the full rows, and
  // libpng picks out the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  const std::size_t channels = colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, &pixels[y * w * channels]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

TEST(PngDecode, InterlacedPicturesComeOutWhole) {
  // Odd sizes leave some of the seven passes empty or short.
  for (auto [w, h] : {std::pair{13u, 11u}, {1u, 1u}, {9u, 1u}, {1u, 6u}, {8u, 8u}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    // Alpha falls by 3 per pixel and wraps: in the 13 × 11 picture it reaches 0 at pixel 85 and
    // goes on at 253, so transparent, faint and nearly opaque pixels all occur.
    Bytes rgba;
    for (std::uint32_t i = 0; i < w * h; ++i)
      rgba.insert(rgba.end(), {std::uint8_t(i * 7), std::uint8_t(i * 13), std::uint8_t(i * 29),
                               std::uint8_t(255 - i * 3)});
    const Bytes plain = libpng_file(w, h, rgba, false);
    const Bytes interlaced = libpng_file(w, h, rgba, true);
    // Both files hold the same pixels and are held to the same computed colours, so a fault in the
    // interlaced one alone points to how the passes are put together.
    cairo_surface_t* a = standin::png::decode(plain.data(), plain.size());
    cairo_surface_t* b = standin::png::decode(interlaced.data(), interlaced.size());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* e = &rgba[(y * w + x) * 4];
        const std::uint32_t want = std::uint32_t(e[3]) << 24 |
                                   std::uint32_t((e[0] * e[3] + 127) / 255) << 16 |
                                   std::uint32_t((e[1] * e[3] + 127) / 255) << 8 |
                                   std::uint32_t((e[2] * e[3] + 127) / 255);
        EXPECT_EQ(pixel(a, int(x), int(y)), want) << x << "," << y;
        EXPECT_EQ(pixel(b, int(x), int(y)), want) << x << "," << y;
      }
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
  }
}

TEST(PngDecode, EveryRowFilterReadsBackAsLibpngReadsIt) {
  // Noise over gradients, large enough for several image-data chunks and
  // for the rows to arrive in more than one batch, written with one row
  // filter at a time; libpng's own simplified reader is the reference.
  constexpr std::uint32_t w = 301, h = 257;
  // A fixed start makes the noise the same on every run. The top bits of each step are used: 4 for
  // red, 3 for green and 8 for blue.
  std::uint32_t seed = 99;
  Bytes rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::uint32_t x = i % w, y = i / w;
    rgba.insert(rgba.end(), {std::uint8_t(x + (seed >> 28)), std::uint8_t(y * 3 + (seed >> 29)),
                             std::uint8_t(seed >> 24), std::uint8_t(x * y + 40)});
  }
  Bytes rgb;
  // The end pointer is one past blue, so three bytes are copied and alpha is left out.
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  for (int colour : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
    for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                       PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
      SCOPED_TRACE(testing::Message() << "colour type " << colour << ", filters " << filter);
      const Bytes file =
          libpng_file(w, h, colour == PNG_COLOR_TYPE_RGB ? rgb : rgba, false, colour, filter);
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
      // Straight colours, blue first, which is why the word below takes red from e[2]. For the RGB
      // files libpng fills in alpha 255, and the rounding then leaves each colour unchanged.
      image.format = PNG_FORMAT_BGRA;
      Bytes expected(PNG_IMAGE_SIZE(image));
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, expected.data(), 0, nullptr));
      // The short way must take these itself, not leave them to libpng.
      cairo_surface_t* s = standin::png::decode_plain(file.data(), file.size(), nullptr);
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(standin::png::check_plain(file.data(), file.size()));
      // Differences are counted and checked once, so a broken filter gives one failure and not up
      // to 77,357 of them.
      int wrong = 0;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint8_t* e = &expected[(y * w + x) * 4];
          const unsigned a = e[3];
          auto pm = [a](unsigned c) { return (c * a + 127) / 255; };
          const std::uint32_t want =
              std::uint32_t(a) << 24 | pm(e[2]) << 16 | pm(e[1]) << 8 | pm(e[0]);
          wrong += pixel(s, int(x), int(y)) != want;
        }
      EXPECT_EQ(wrong, 0);
      cairo_surface_destroy(s);
    }
  }
}

}  // namespace
