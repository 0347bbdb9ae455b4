#include "reduce.hpp"

#include "cairo_loaded.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace standin::cg {

namespace {

// Sums of up to kMaxBox × kMaxBox pixels of 255 stay within 32 bits.
constexpr int kMaxBox = 4096;

// Catmull-Rom: the cubic cairo's best filter uses.
float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// One axis of the reduction. A box of `box` source pixels averages them
// into one reduced pixel, bringing the scale to within 2-4 times the
// drawn size; a Catmull-Rom kernel widened to the remaining scale then
// samples each drawn pixel's centre. Taps outside the picture repeat its
// edge pixel.
struct Axis {
  int source = 0;              // source pixels
  int box = 1;                 // source pixels per reduced pixel
  int reduced = 0;             // reduced pixels, the last one maybe partial
  int first = 0;               // first drawn pixel (target coordinates)
  int count = 0;               // drawn pixels
  int taps = 0;                // weights per drawn pixel
  std::vector<int> start;      // per drawn pixel: first reduced pixel
  std::vector<float> weights;  // per drawn pixel: `taps` weights from `start`

  // `scale` target pixels per source pixel (0 < scale < 1), `offset` the
  // target coordinate of the source's left edge, the drawn pixels [lo, hi).
  Axis(int source_pixels, double scale, double offset, int lo, int hi)
      : source(source_pixels), first(lo), count(hi - lo) {
    const double ratio = 1 / scale;  // source pixels per target pixel
    box = std::clamp(static_cast<int>(ratio / 2), 1, kMaxBox);
    reduced = (source + box - 1) / box;
    const double s = ratio / box;  // reduced pixels per target pixel, > 1
    taps = static_cast<int>(std::ceil(4 * s)) + 1;
    start.resize(static_cast<std::size_t>(count));
    weights.assign(static_cast<std::size_t>(count) * static_cast<std::size_t>(taps), 0);
    std::vector<float> raw(static_cast<std::size_t>(taps) + 1);
    for (int o = 0; o < count; ++o) {
      // Centre of the drawn pixel in reduced pixels, minus half a pixel so
      // that reduced pixel i sits at i.
      const double v = ((first + o + 0.5) - offset) * ratio / box - 0.5;
      const int lo_tap = static_cast<int>(std::ceil(v - 2 * s));
      const int hi_tap = static_cast<int>(std::floor(v + 2 * s));
      const int from = std::clamp(lo_tap, 0, reduced - 1);
      const int to = std::clamp(hi_tap, 0, reduced - 1);
      float* w = &weights[static_cast<std::size_t>(o) * static_cast<std::size_t>(taps)];
      double sum = 0;
      for (int i = lo_tap; i <= hi_tap; ++i) {
        const float k = catmull_rom(static_cast<float>((i - v) / s));
        const int at = std::clamp(i, 0, reduced - 1) - from;
        if (at < taps) w[at] += k;
        sum += k;
      }
      if (sum != 0)
        for (int t = 0; t <= to - from && t < taps; ++t) w[t] = static_cast<float>(w[t] / sum);
      start[static_cast<std::size_t>(o)] = from;
    }
  }

  int last_needed(int o) const {
    return std::min(start[static_cast<std::size_t>(o)] + taps - 1, reduced - 1);
  }
};

std::uint8_t channel(float v, float limit) {
  v = std::clamp(v + 0.5f, 0.0f, limit + 0.5f);
  return static_cast<std::uint8_t>(v);
}

// Adds the pixels of one row into the running sums of their boxes, channel
// by channel in memory order; `bpp` bytes a pixel, 4 bytes read at each.
template <int bpp>
void sum_row(const unsigned char* p, int w, int box, std::size_t boxes, std::uint32_t* sums) {
  int x = 0;
  for (std::size_t c = 0; c < boxes; ++c) {
    std::uint32_t* s = &sums[c * 4];
    const int end = std::min(x + box, w);
#if defined(__SSE2__)
    // A pixel's channels side by side in 32-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    for (; x < end; ++x, p += bpp) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(v));
      acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), acc);
#else
    for (; x < end; ++x, p += bpp) {
      s[0] += p[0];
      s[1] += p[1];
      s[2] += p[2];
      s[3] += p[3];
    }
#endif
  }
}

// cairo takes a path's coordinates in 24.8 fixed point, rounded to the
// nearest; `v` must be well inside its range.
std::int64_t fixed(double v) {
  return std::llrint(v * 256);
}

// A weighted sum of pixels, the four channels side by side: each channel
// multiplied and added as it would be alone, so the sums are the same.
struct Weighted {
#if defined(__SSE2__)
  __m128 v = _mm_setzero_ps();
  void add(float weight, const float* in) {
    v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(weight), _mm_loadu_ps(in)));
  }
  void get(float* out) const {
    _mm_storeu_ps(out, v);
  }
#else
  float v[4] = {0, 0, 0, 0};
  void add(float weight, const float* in) {
    for (int k = 0; k < 4; ++k) v[k] += weight * in[k];
  }
  void get(float* out) const {
    std::memcpy(out, v, sizeof v);
  }
#endif
};

// Sums of up to this many rows of bytes stay within 16 bits.
constexpr int kMaxColumnRows = 257;

// Adds `n` bytes of a row into the running sums of their columns, or
// starts the sums with them.
template <bool first>
void add_columns(const unsigned char* p, std::size_t n, std::uint16_t* acc) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto* a = reinterpret_cast<__m128i*>(acc + i);
    __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    if (!first) {
      lo = _mm_add_epi16(_mm_loadu_si128(a), lo);
      hi = _mm_add_epi16(_mm_loadu_si128(a + 1), hi);
    }
    _mm_storeu_si128(a, lo);
    _mm_storeu_si128(a + 1, hi);
  }
#endif
  for (; i < n; ++i) acc[i] = static_cast<std::uint16_t>((first ? 0 : acc[i]) + p[i]);
}

// Adds the column sums of a row of boxes into each box's sums, channel by
// channel in memory order; `bpp` sums a pixel, 4 read at each (the columns
// are readable 4 sums past the last pixel's).
template <int bpp>
void sum_columns(const std::uint16_t* acc, int w, int box, std::size_t boxes, std::uint32_t* sums) {
  int x = 0;
  for (std::size_t c = 0; c < boxes; ++c) {
    std::uint32_t* s = &sums[c * 4];
    const int end = std::min(x + box, w);
    const std::uint16_t* p = acc + static_cast<std::size_t>(x) * bpp;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i total = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    for (; x < end; ++x, p += bpp) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      total = _mm_add_epi32(total, _mm_unpacklo_epi16(v, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), total);
#else
    for (; x < end; ++x, p += bpp)
      for (int k = 0; k < 4; ++k) s[k] += p[k];
#endif
  }
}

}  // namespace

void over(const std::uint8_t* s, std::uint8_t* d, int count) {
  for (int x = 0; x < count; ++x, s += 4, d += 4) {
    const unsigned a = s[3];
    if (a == 255) {
      std::memcpy(d, s, 4);
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      unsigned t = d[k] * (255 - a) + 0x80;
      t = (t + (t >> 8)) >> 8;
      d[k] = static_cast<std::uint8_t>(std::min(255u, s[k] + t));
    }
  }
}

namespace {

// Puts `drawn`, whose first pixel is the target's (lo_x, lo_y), over the
// target where the rectangle from (x0, y0) to (x1, y1) covers it, as cairo
// fills that rectangle with it: where the rectangle's edges fall on whole
// pixels (a thumbnail's always do), every pixel inside is covered whole and
// this is done here; edges across pixels are left to cairo's antialiasing.
void cover(const Bitmap& target, const Bitmap& drawn, int lo_x, int lo_y, double x0, double y0,
           double x1, double y1) {
  constexpr double kRange = 1 << 22;
  const bool in_range = std::fabs(x0) < kRange && std::fabs(y0) < kRange &&
                        std::fabs(x1) < kRange && std::fabs(y1) < kRange;
  // The rectangle's path: its corner, then its sides, each rounded alone.
  const std::int64_t fx = in_range ? fixed(x0) : 1, fw = in_range ? fixed(x1 - x0) : 1;
  const std::int64_t fy = in_range ? fixed(y0) : 1, fh = in_range ? fixed(y1 - y0) : 1;
  if (((fx | fw | fy | fh) & 255) == 0) {
    const auto from_x = static_cast<int>(std::max<std::int64_t>(fx / 256, lo_x));
    const auto to_x =
        static_cast<int>(std::min<std::int64_t>((fx + fw) / 256, lo_x + drawn.width()));
    const auto from_y = static_cast<int>(std::max<std::int64_t>(fy / 256, lo_y));
    const auto to_y =
        static_cast<int>(std::min<std::int64_t>((fy + fh) / 256, lo_y + drawn.height()));
    for (int y = from_y; y < to_y; ++y)
      over(drawn.row(y - lo_y) + std::size_t(from_x - lo_x) * 4,
           target.row(y) + std::size_t(from_x) * 4, to_x - from_x);
    return;
  }
  const Cairo* c = cairo();
  if (c == nullptr) return;
  paint_into(*c, target, drawn, [&](cairo_t* cr, cairo_surface_t* from) {
    c->set_source_surface(cr, from, lo_x, lo_y);
    c->pattern_set_filter(c->get_source(cr), CAIRO_FILTER_NEAREST);
    c->rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    c->fill(cr);
  });
}

}  // namespace

bool draw_unscaled(const Bitmap& target, const Affine& m, int w, int h, const PictureRows& rows) {
  constexpr double kRange = 1 << 22;
  if (target.data() == nullptr || w <= 0 || h <= 0) return false;
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || !(std::fabs(m.x0) < kRange) ||
      !(std::fabs(m.y0) < kRange) || m.x0 != std::floor(m.x0) || m.y0 != std::floor(m.y0))
    return false;
  const auto x0 = static_cast<int>(m.x0), y0 = static_cast<int>(m.y0);
  const int from_x = std::max(0, x0),
            to_x = static_cast<int>(std::min<long>(target.width(), long{x0} + w));
  const int from_y = std::max(0, y0),
            to_y = static_cast<int>(std::min<long>(target.height(), long{y0} + h));
  for (int y = from_y; y < to_y && from_x < to_x; ++y) {
    const std::uint8_t* row = rows(y - y0);
    if (row == nullptr) break;
    over(row + std::size_t(from_x - x0) * 4, target.row(y) + std::size_t(from_x) * 4,
         to_x - from_x);
  }
  return true;
}

bool draw_reduced(const Bitmap& target, const Affine& m, int w, int h, const PictureRows& rows,
                  RowLayout layout) {
  if (target.data() == nullptr || w <= 0 || h <= 0) return false;
  if (m.xy != 0 || m.yx != 0 || !(m.xx > 0 && m.xx < 1) || !(m.yy > 0 && m.yy < 1)) return false;

  const double x0 = m.x0, x1 = m.x0 + w * m.xx, y0 = m.y0, y1 = m.y0 + h * m.yy;
  const double tw = target.width();
  const double th = target.height();
  const double lo_x = std::max(0.0, std::floor(x0)), hi_x = std::min(tw, std::ceil(x1));
  const double lo_y = std::max(0.0, std::floor(y0)), hi_y = std::min(th, std::ceil(y1));
  if (!(lo_x < hi_x && lo_y < hi_y)) return true;  // nothing of it is visible

  const Axis ax(w, m.xx, x0, static_cast<int>(lo_x), static_cast<int>(hi_x));
  const Axis ay(h, m.yy, y0, static_cast<int>(lo_y), static_cast<int>(hi_y));

  // Every one of its pixels is written below before it is read.
  const Bitmap drawn = Bitmap::uncleared(ax.count, ay.count);
  if (drawn.data() == nullptr) return false;

  const auto rw = static_cast<std::size_t>(ax.reduced);
  const auto ow = static_cast<std::size_t>(ax.count);
  std::vector<std::uint32_t> sums(rw * 4);
  std::vector<float> reduced_row(rw * 4);
  // The reduced rows that the next drawn rows still need, already sampled
  // across: each drawn row's vertical taps are in this window.
  const auto window = static_cast<std::size_t>(ay.taps);
  std::vector<float> ring(window * ow * 4);
  int next = 0;  // the next reduced row to make

  // A box of rows is summed column by column first, in 16 bits where that
  // holds its sums, and then across: a pixel's bytes are then added with
  // 15 others' instead of alone.
  const int bpp = layout == RowLayout::opaque_rgb ? 3 : 4;
  const auto row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(bpp);
  std::vector<std::uint16_t> columns(ay.box <= kMaxColumnRows ? row_bytes + 4 : 0);

  bool failed = false;
  auto make_row = [&](int r) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int top = r * ay.box, bottom = std::min(top + ay.box, h);
    for (int y = top; y < bottom; ++y) {
      const unsigned char* p = rows(y);
      if (p == nullptr) {
        failed = true;
        return;
      }
      if (!columns.empty() && y == top)
        add_columns<true>(p, row_bytes, columns.data());
      else if (!columns.empty())
        add_columns<false>(p, row_bytes, columns.data());
      else if (bpp == 3)
        sum_row<3>(p, w, ax.box, rw, sums.data());
      else
        sum_row<4>(p, w, ax.box, rw, sums.data());
    }
    if (!columns.empty()) {
      if (bpp == 3)
        sum_columns<3>(columns.data(), w, ax.box, rw, sums.data());
      else
        sum_columns<4>(columns.data(), w, ax.box, rw, sums.data());
    }
    if (layout == RowLayout::opaque_rgb) {
      // Summed as R, G, B and whatever followed; the picture is opaque.
      const auto count = static_cast<std::uint32_t>(bottom - top);
      for (std::size_t c = 0; c < rw; ++c) {
        std::uint32_t* s = &sums[c * 4];
        const auto across =
            static_cast<std::uint32_t>(std::min(ax.box, w - static_cast<int>(c) * ax.box));
        std::swap(s[0], s[2]);
        s[3] = 255 * across * count;
      }
    }
    for (std::size_t c = 0; c < rw; ++c) {
      const int across = std::min(ax.box, w - static_cast<int>(c) * ax.box);
      const float scale = 1.0f / static_cast<float>(across * (bottom - top));
      for (int k = 0; k < 4; ++k)
        reduced_row[c * 4 + k] = static_cast<float>(sums[c * 4 + k]) * scale;
    }
    float* out = &ring[(static_cast<std::size_t>(r) % window) * ow * 4];
    for (std::size_t o = 0; o < ow; ++o) {
      const float* wt = &ax.weights[o * static_cast<std::size_t>(ax.taps)];
      const float* in = &reduced_row[static_cast<std::size_t>(ax.start[o]) * 4];
      const int n = std::min(ax.taps, ax.reduced - ax.start[o]);
      Weighted sum;
      for (int t = 0; t < n; ++t, in += 4) sum.add(wt[t], in);
      sum.get(out + o * 4);
    }
  };

  unsigned char* dst = drawn.data();
  const std::size_t dst_stride = drawn.stride();
  std::vector<const float*> lines(window);  // a drawn row's taps in the ring
  for (int o = 0; o < ay.count; ++o) {
    const int from = ay.start[static_cast<std::size_t>(o)];
    const int to = ay.last_needed(o);
    next = std::max(next, from);
    for (; next <= to && !failed; ++next) make_row(next);
    if (failed) break;
    const float* wt = &ay.weights[static_cast<std::size_t>(o) * window];
    unsigned char* row = dst + static_cast<std::size_t>(o) * dst_stride;
    for (int t = 0; t <= to - from; ++t)
      lines[static_cast<std::size_t>(t)] =
          &ring[static_cast<std::size_t>(from + t) % window * ow * 4];
    for (std::size_t x = 0; x < ow; ++x) {
      Weighted sum;
      for (int t = 0; t <= to - from; ++t)
        sum.add(wt[t], lines[static_cast<std::size_t>(t)] + x * 4);
      float acc[4];
      sum.get(acc);
      // The cubic's lobes can overshoot; premultiplied colour never exceeds
      // its alpha.
      const std::uint8_t a = channel(acc[3], 255);
      row[x * 4 + 0] = channel(acc[0], a);
      row[x * 4 + 1] = channel(acc[1], a);
      row[x * 4 + 2] = channel(acc[2], a);
      row[x * 4 + 3] = a;
    }
  }
  if (!failed) cover(target, drawn, static_cast<int>(lo_x), static_cast<int>(lo_y), x0, y0, x1, y1);
  return true;
}

}  // namespace standin::cg
