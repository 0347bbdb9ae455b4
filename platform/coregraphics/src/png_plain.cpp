#include "png_plain.hpp"
#include "vector_state.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "pages.hpp"

namespace standin::png {

namespace {

constexpr std::uint32_t kMaxSide = 32767;  // as cairo allows
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Inflated rows are gathered this many bytes at a time: the inflater runs
// fastest with room to write.
constexpr std::size_t kBatchBytes = 256 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Chunk {
  std::uint32_t type;
  const std::uint8_t* data;
  std::uint32_t length;
};

constexpr std::uint32_t tag(const char (&t)[5]) {
  return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
         std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint8_t(t[3]);
}

// The chunk at `pos`, whole and with a matching CRC, or nothing.
bool chunk_at(const std::uint8_t* bytes, std::size_t size, std::size_t pos, Chunk& chunk) {
  if (size < pos || size - pos < 12) return false;
  const std::uint32_t length = be32(bytes + pos);
  if (length > 0x7FFFFFFF || length > size - pos - 12) return false;
  const std::uint32_t crc = crc32_gzip_refl(0, bytes + pos + 4, length + 4);
  design_preview::clear_upper_vector_state();
  if (crc != be32(bytes + pos + 8 + length)) return false;
  chunk = {be32(bytes + pos + 4), bytes + pos + 8, length};
  return true;
}

// PNG row filters, undone in place; `prior` is the row above (zeros for the
// first row), `bpp` 3 or 4.
template <int bpp>
bool unfilter(std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::uint8_t type) {
  switch (type) {
    case 0:
      return true;
    case 1: {
      // A pixel at a time: each byte waits for the one a pixel to its left.
      std::uint32_t a = 0;
      for (std::size_t i = 0; i < length; i += bpp) {
        std::uint32_t raw;
        std::memcpy(&raw, row + i, 4);
        // Bytewise sums, no carry from one channel into the next.
        a = ((raw & 0x7F7F7F7F) + (a & 0x7F7F7F7F)) ^ ((raw ^ a) & 0x80808080);
        std::memcpy(row + i, &a, bpp);
      }
      return true;
    }
    case 2: {
      std::size_t i = 0;
#if defined(__x86_64__)
      // The row above ends a byte before this one starts: no byte written
      // here is one still to be read.
      for (; i + 16 <= length; i += 16) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        auto* at = reinterpret_cast<__m128i*>(row + i);
        _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), up));
      }
#endif
      for (; i < length; ++i) row[i] = std::uint8_t(row[i] + prior[i]);
      return true;
    }
    case 3: {
#if defined(__x86_64__)
      // One pixel at a time as below: each byte waits for the one a pixel
      // to its left, so a pixel's channels go together.
      const __m128i zero = _mm_setzero_si128();
      __m128i a = zero;
      auto load = [&](const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
      };
      for (std::size_t i = 0; i < length; i += bpp) {
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(a, load(prior + i)), 1);
        const __m128i out = _mm_and_si128(_mm_add_epi16(load(row + i), mean), _mm_set1_epi16(0xFF));
        const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(out, zero)));
        std::memcpy(row + i, &v, bpp);
        a = out;
      }
#else
      for (std::size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        row[i] = std::uint8_t(row[i] + ((a + prior[i]) >> 1));
      }
#endif
      return true;
    }
    case 4: {
#if defined(__x86_64__)
      // One pixel at a time, its channels side by side in 16-bit lanes.
      // Rows are padded, so reading 4 bytes of a 3-byte pixel is safe.
      const __m128i zero = _mm_setzero_si128();
      __m128i a = zero, c = zero;
      auto load = [&](const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
      };
      auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
      for (std::size_t i = 0; i < length; i += bpp) {
        const __m128i b = load(prior + i);
        const __m128i pa = abs16(_mm_sub_epi16(b, c));
        const __m128i pb = abs16(_mm_sub_epi16(a, c));
        const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
        // a if pa <= pb and pa <= pc; else b if pb <= pc; else c.
        const __m128i take_b = _mm_cmplt_epi16(pb, pa);
        __m128i pred = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, a));
        const __m128i take_c = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
        pred = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, pred));
        const __m128i raw = load(row + i);
        const __m128i out = _mm_and_si128(_mm_add_epi16(raw, pred), _mm_set1_epi16(0xFF));
        const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(out, zero)));
        std::memcpy(row + i, &v, bpp);
        a = out;
        c = b;
      }
#else
      for (std::size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        row[i] = std::uint8_t(row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
#endif
      return true;
    }
    default:
      return false;
  }
}

// One unfiltered row into the picture: BGRA, premultiplied.
template <int bpp>
void store(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, in += bpp, out += 4) {
    if constexpr (bpp == 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    } else {
      const unsigned a = in[3];
      auto mul = [a](unsigned c) {
        unsigned v = c * a + 128;
        return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
      };
      out[0] = mul(in[2]);
      out[1] = mul(in[1]);
      out[2] = mul(in[0]);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
}

}  // namespace

struct PlainRows::Inflater {
  inflate_state state;
};

PlainRows::PlainRows(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return;
  Chunk ihdr;
  if (!chunk_at(bytes, size, 8, ihdr) || ihdr.type != tag("IHDR") || ihdr.length != 13) return;
  const std::uint32_t width = be32(ihdr.data), height = be32(ihdr.data + 4);
  const std::uint8_t depth = ihdr.data[8], colour = ihdr.data[9];
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || depth != 8 ||
      (colour != 2 && colour != 6) || ihdr.data[10] != 0 || ihdr.data[11] != 0 ||
      ihdr.data[12] != 0)
    return;

  // Up to the image data, only chunks that change nothing here: a suggested
  // palette and ancillary ones other than a transparent colour.
  std::size_t pos = 8 + 12 + 13;
  Chunk chunk;
  for (;;) {
    if (!chunk_at(bytes, size, pos, chunk)) return;
    if (chunk.type == tag("IDAT")) break;
    const bool critical = (chunk.type & 0x20000000) == 0;
    if ((critical && chunk.type != tag("PLTE")) || chunk.type == tag("tRNS")) return;
    pos += 12 + std::size_t{chunk.length};
  }
  width_ = width;
  height_ = height;
  bpp_ = colour == 2 ? 3 : 4;
  chunk_ = pos;
  chunk_length_ = chunk.length;

  row_bytes_ = std::size_t{width} * bpp_;
  line_ = row_bytes_ + 1;  // with its filter byte
  batch_rows_ = std::max<std::size_t>(1, kBatchBytes / line_);
  inflater_ = std::make_unique<Inflater>();
  isal_inflate_init(&inflater_->state);
  inflater_->state.crc_flag = ISAL_ZLIB;
  inflater_->state.next_in = const_cast<std::uint8_t*>(chunk.data);
  inflater_->state.avail_in = chunk.length;
  ok_ = true;
}

PlainRows::~PlainRows() = default;

bool PlainRows::next_chunk() {
  // The inflater has everything it was given and may hold output back until
  // it sees more: the image data goes on in the next chunk, which must be
  // IDAT too.
  inflate_state& state = inflater_->state;
  if (state.avail_in != 0) return false;
  chunk_ += 12 + std::size_t{chunk_length_};
  Chunk next;
  if (!chunk_at(bytes_, size_, chunk_, next) || next.type != tag("IDAT")) return false;
  chunk_length_ = next.length;
  state.next_in = const_cast<std::uint8_t*>(next.data);
  state.avail_in = next.length;
  return true;
}

bool PlainRows::inflate(std::uint8_t* out, std::size_t length) {
  inflate_state& state = inflater_->state;
  while (length > 0) {
    const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(length, 1u << 30));
    state.next_out = out;
    state.avail_out = part;
    while (state.avail_out > 0) {
      const std::uint32_t out_before = state.avail_out, in_before = state.avail_in;
      const int status = isal_inflate(&state);
      design_preview::clear_upper_vector_state();
      if (status != ISAL_DECOMP_OK) return false;
      if (state.avail_out == 0) break;
      // The stream ended before the picture did.
      if (state.block_state == ISAL_BLOCK_FINISH) return false;
      if (state.avail_out != out_before || state.avail_in != in_before) continue;
      if (!next_chunk()) return false;
    }
    out += part;
    length -= part;
  }
  return true;
}

bool PlainRows::finish() {
  if (!ok_ || done_ != height_) return false;
  inflate_state& state = inflater_->state;
  std::uint8_t spare[64];
  for (;;) {
    if (state.block_state == ISAL_BLOCK_FINISH) return true;
    state.next_out = spare;
    state.avail_out = sizeof spare;
    const std::uint32_t in_before = state.avail_in;
    const int status = isal_inflate(&state);
    design_preview::clear_upper_vector_state();
    if (status != ISAL_DECOMP_OK) return false;        // a wrong Adler-32 among them
    if (state.avail_out != sizeof spare) return true;  // more data than the picture
    if (state.block_state == ISAL_BLOCK_FINISH) return true;
    if (state.avail_in == in_before && !next_chunk()) return false;
  }
}

bool PlainRows::fill_batch() {
  if (!batch_) {
    // The batch, then the row above it, each with room to read past the end.
    batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(batch_rows_ * line_ + 2 * line_ + 8);
    above_ = batch_.get() + batch_rows_ * line_ + 4;
    std::memset(above_, 0, line_ + 4);
    prior_ = above_ + 1;
  }
  batch_count_ = std::min<std::size_t>(batch_rows_, height_ - done_);
  batch_at_ = 0;
  return inflate(batch_.get(), batch_count_ * line_);
}

bool PlainRows::next(std::uint8_t* out) {
  if (!ok_ || done_ >= height_) return ok_ = false;
  if (batch_at_ == batch_count_) {
    if (batch_count_ > 0) {
      // The batch is overwritten next; its last row is the next one's prior.
      std::memcpy(above_ + 1, prior_, row_bytes_);
      prior_ = above_ + 1;
    }
    if (!fill_batch()) return ok_ = false;
  }
  std::uint8_t* in = batch_.get() + batch_at_ * line_;
  if (out == nullptr) {
    // Checking only: every filter byte must be one PNG knows.
    if (in[0] > 4) return ok_ = false;
  } else {
    const bool known = bpp_ == 3 ? unfilter<3>(in + 1, prior_, row_bytes_, in[0])
                                 : unfilter<4>(in + 1, prior_, row_bytes_, in[0]);
    if (!known) return ok_ = false;
    if (bpp_ == 3)
      store<3>(in + 1, out, width_);
    else
      store<4>(in + 1, out, width_);
  }
  prior_ = in + 1;
  ++batch_at_;
  ++done_;
  return true;
}

std::size_t PlainRows::consumed() const {
  return inflater_ ? static_cast<std::size_t>(inflater_->state.next_in - bytes_) : 0;
}

bool decode_plain(const std::uint8_t* bytes, std::size_t size, cg::Bitmap& out,
                  std::size_t* consumed) {
  PlainRows rows(bytes, size);
  if (!rows.ok()) return false;
  cg::Bitmap bitmap =
      cg::Bitmap::uncleared(static_cast<int>(rows.width()), static_cast<int>(rows.height()));
  if (bitmap.data() == nullptr) return false;
  for (std::uint32_t y = 0; y < rows.height(); ++y)
    if (!rows.next(bitmap.row(static_cast<int>(y)))) return false;
  if (!rows.finish()) return false;
  if (consumed) *consumed = rows.consumed();
  out = std::move(bitmap);
  return true;
}

bool check_plain(const std::uint8_t* bytes, std::size_t size) {
  PlainRows rows(bytes, size);
  for (std::uint32_t y = 0; rows.ok() && y < rows.height(); ++y) rows.next(nullptr);
  return rows.finish();
}

std::unique_ptr<PlainPicture> PlainPicture::read(const std::uint8_t* bytes, std::size_t size,
                                                 std::size_t* consumed) {
  PlainRows rows(bytes, size);
  if (!rows.ok()) return nullptr;
  std::unique_ptr<PlainPicture> picture(new (std::nothrow) PlainPicture);
  if (!picture) return nullptr;
  picture->width_ = rows.width_;
  picture->height_ = rows.height_;
  picture->bpp_ = rows.bpp_;
  picture->line_ = rows.line_;
  const std::size_t line = rows.line_, row_bytes = rows.row_bytes_;
  // Room to read a few bytes past the last row.
  picture->size_ = line * rows.height_ + 8;
  picture->lines_ = static_cast<std::uint8_t*>(cg::big_alloc(picture->size_));
  if (picture->lines_ == nullptr) return nullptr;
  std::memset(picture->lines_ + line * rows.height_, 0, 8);
  std::vector<std::uint8_t> zeros(row_bytes + 8, 0);
  const std::uint8_t* prior = zeros.data();
  // Inflated a batch at a time, so that the filters are undone while the
  // rows are still in the cache.
  for (std::uint32_t y = 0; y < rows.height_;) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(rows.batch_rows_, rows.height_ - y));
    std::uint8_t* first = picture->lines_ + std::size_t{y} * line;
    if (!rows.inflate(first, count * line)) return nullptr;
    for (std::uint8_t* in = first; in != first + count * line; in += line) {
      const bool known = rows.bpp_ == 3 ? unfilter<3>(in + 1, prior, row_bytes, in[0])
                                        : unfilter<4>(in + 1, prior, row_bytes, in[0]);
      if (!known) return nullptr;
      prior = in + 1;
    }
    y += count;
    rows.done_ = y;
  }
  if (!rows.finish()) return nullptr;
  // Nothing after the stream's end, or after the last row's data when the
  // stream goes on, is inflated or looked at.
  if (consumed) *consumed = rows.consumed();
  return picture;
}

PlainPicture::~PlainPicture() {
  cg::big_free(lines_, size_);
}

void PlainPicture::row(std::uint32_t y, std::uint8_t* out) const {
  const std::uint8_t* in = lines_ + std::size_t{y} * line_ + 1;
  if (bpp_ == 3)
    store<3>(in, out, width_);
  else
    store<4>(in, out, width_);
}

}  // namespace standin::png
