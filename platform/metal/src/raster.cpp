// The rasteriser of the software GPU. A draw is two runs of the worker
// pool. First every chunk of consecutive triangles is run through the
// vertex function into its own buffer, clipped, set up and binned to square
// tiles of the target; then the tiles are scan converted, each by one
// thread, which takes the chunks in order. Every pixel thus sees its
// triangles in draw order and goes through the same arithmetic whatever the
// thread count.
//
// Every run ends with a wait for its slowest job and costs a hand-over to
// the threads, so a draw has as few runs as the order of its pixels
// allows: the scratch memory holds the whole draw rather than a batch of
// chunks at a time, up to the largest model a preview shows; longer draws
// go in parts of that size, two runs each.
#include "raster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace swgpu {
namespace {

constexpr int kSubpixelBits = 8;
constexpr std::int64_t kOne = std::int64_t{1} << kSubpixelBits;
// 64 x 64 pixels: few triangles of a dense model span two tiles (each tile
// sets a triangle up again), yet a 800 x 600 target has 130 to share out.
constexpr int kTileShift = 6;
constexpr std::uint32_t kNone = ~0u;
// Chunks in the scratch at once: 100,000 triangles and more, about 35 MB.
constexpr std::size_t kMostChunks = 128;

// Clip space is cut by the depth range and by a guard band around the
// target; beyond the band, window coordinates would leave the fixed-point
// range. Within it, triangles are scan converted whole and the tile bounds
// do the cutting.
enum Plane { kNear, kFar, kGuardLeft, kGuardRight, kGuardBottom, kGuardTop, kPlanes };

// Every plane crossed adds at most two corners.
constexpr unsigned kMostClippedCorners = 2 * kPlanes;

std::uint8_t unorm8(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);  // nearest; ties upward
}

bool passes(CompareFunction f, float z, float stored) {
  switch (f) {
    case CompareFunction::never:
      return false;
    case CompareFunction::less:
      return z < stored;
    case CompareFunction::equal:
      return z == stored;
    case CompareFunction::less_equal:
      return z <= stored;
    case CompareFunction::greater:
      return z > stored;
    case CompareFunction::not_equal:
      return z != stored;
    case CompareFunction::greater_equal:
      return z >= stored;
    case CompareFunction::always:
      return true;
  }
  return false;
}

std::int64_t floor_div(std::int64_t p, std::int64_t q) {
  return p >= 0 ? p / q : -((-p + q - 1) / q);
}

struct Edge {
  std::int64_t dx, dy, row, bias;
};

// One draw call: what every thread reads, and the stop flag they share.
class Draw {
 public:
  Draw(const PassTargets& t, const Pipeline& p, const DepthState& ds, const Bindings& b,
       std::uint32_t start, std::uint32_t count, WorkerPool& workers, const Deadline* deadline)
      : width_(t.color.texture->width()),
        height_(t.color.texture->height()),
        tiles_x_((width_ + (1u << kTileShift) - 1) >> kTileShift),
        tiles_y_((height_ + (1u << kTileShift) - 1) >> kTileShift),
        color_(reinterpret_cast<std::uint8_t*>(t.color.texture->pixels())),
        depth_(t.depth.texture ? reinterpret_cast<float*>(t.depth.texture->pixels()) : nullptr),
        compare_(ds.compare),
        write_depth_(ds.write),
        vertex_(p.description().vertex->entry),
        fragment_(p.description().fragment->entry),
        floats_(vertex_->out_size / 4),
        position_(vertex_->position_offset / 4),
        start_(start),
        count_(count),
        bindings_(b),
        workers_(workers),
        deadline_(deadline) {
    // Window coordinates stay within 2^21 pixels, so edge functions on
    // 8-bit subpixel fixed point fit comfortably in 64 bits.
    guard_ = std::max(1.0f, static_cast<float>((1 << 21) / std::max(width_, height_)) - 1.0f);
  }

  void run() {
    WorkerPool::Scratch& s = workers_.scratch();
    std::lock_guard drawing(s.drawing);
    const std::size_t all = (count_ / 3 + kChunkTriangles - 1) / kChunkTriangles;
    tiles_ = std::size_t{tiles_x_} * tiles_y_;
    lay_out_chunks(s, std::min(all, kMostChunks));
    prepare_fragment_queues(s);
    for (first_chunk_ = 0; first_chunk_ < all && !out_of_time(); first_chunk_ += kMostChunks) {
      chunks_ = std::min(kMostChunks, all - first_chunk_);
      workers_.run(chunks_, &Draw::shade_job, this);
      if (!out_of_time()) workers_.run(tiles_, &Draw::raster_job, this);
    }
  }

 private:
  void lay_out_chunks(WorkerPool::Scratch& s, std::size_t chunks) const {
    if (s.chunks.size() < chunks) s.chunks.resize(chunks);
    const std::size_t corner_bytes = std::size_t{kChunkTriangles} * 3 * vertex_->out_size;
    const std::size_t triangle_bytes = std::size_t{kChunkTriangles} * sizeof(SetupTriangle);
    s.corners.reserve_uninitialised(chunks * corner_bytes);
    s.triangles.reserve_uninitialised(chunks * triangle_bytes);
    for (std::size_t k = 0; k < chunks; ++k) {
      s.chunks[k].corners = s.corners.data() + k * corner_bytes;
      s.chunks[k].triangles =
          reinterpret_cast<SetupTriangle*>(s.triangles.data() + k * triangle_bytes);
    }
  }

  void prepare_fragment_queues(WorkerPool::Scratch& s) const {
    if (s.fragments.size() < workers_.threads()) s.fragments.resize(workers_.threads());
    for (FragmentQueue& q : s.fragments) {
      q.records.reserve_uninitialised(std::size_t{kFragmentBatch} * floats_ * 4);
      q.colors.reserve_uninitialised(std::size_t{kFragmentBatch} * 16);
      q.pending = 0;
    }
  }

  static void shade_job(void* self, std::size_t i, unsigned) { static_cast<Draw*>(self)->shade(i); }

  static void raster_job(void* self, std::size_t i, unsigned thread) {
    static_cast<Draw*>(self)->raster(i, thread);
  }

  bool out_of_time() const { return deadline_ && deadline_->passed(); }

  // --- vertices, clipping, set-up and binning of one chunk ---------------

  void shade(std::size_t i) {
    RasterChunk& c = workers_.scratch().chunks[i];
    c.triangle_count = 0;
    c.more.clear();
    c.entries.clear();
    c.head.assign(tiles_, kNone);
    c.tail.resize(c.head.size());
    if (out_of_time()) return;
    const std::uint32_t first = static_cast<std::uint32_t>((first_chunk_ + i) * kChunkTriangles);
    const std::uint32_t n = std::min(kChunkTriangles, count_ / 3 - first);
    c.clipped_used = 0;
    bw_msl_invocation inv{};
    std::memcpy(inv.buffers, bindings_.vertex, sizeof inv.buffers);
    inv.first = start_ + first * 3;
    inv.count = n * 3;
    inv.out = c.corners;
    vertex_->run(&inv);
    const float* v = reinterpret_cast<const float*>(c.corners);
    for (std::uint32_t j = 0; j < n; ++j, v += 3 * floats_)
      triangle(c, v, v + floats_, v + 2 * floats_);
  }

  float distance(const float* q, int plane) const {
    switch (plane) {
      case kNear:
        return q[2];
      case kFar:
        return q[3] - q[2];
      case kGuardLeft:
        return q[0] + guard_ * q[3];
      case kGuardRight:
        return guard_ * q[3] - q[0];
      case kGuardBottom:
        return q[1] + guard_ * q[3];
      default:
        return guard_ * q[3] - q[1];
    }
  }

  void triangle(RasterChunk& c, const float* a, const float* b, const float* d) {
    const float* v[3] = {a, b, d};
    unsigned outside_all = ~0u, outside_any = 0;
    for (const float* p : v) {
      const float* q = p + position_;
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) ||
          !std::isfinite(q[3]))
        return;
      unsigned mask = 0;
      for (int i = 0; i < kPlanes; ++i)
        if (distance(q, i) < 0.0f) mask |= 1u << i;
      outside_all &= mask;
      outside_any |= mask;
    }
    if (outside_all) return;
    if (!outside_any) return set_up(c, a, b, d);
    clip(c, v, outside_any);
  }

  // Polygon clipping against the planes that some corner is outside of.
  // Crossing points are computed from the inside corner towards the outside
  // one, so two triangles sharing an edge get bit-identical points and no
  // crack opens between them.
  void clip(RasterChunk& c, const float* v[3], unsigned planes) {
    // Room for the worst case, made when a chunk first clips: most never do,
    // and a fresh process would fault in every chunk's room.
    if (c.clipped_used == 0)
      c.clipped.reserve_uninitialised(std::size_t{kChunkTriangles} * kMostClippedCorners *
                                      vertex_->out_size);
    const float* poly[9 + kPlanes];
    const float* next[9 + kPlanes];
    int n = 3;
    std::copy(v, v + 3, poly);
    for (int plane = 0; plane < kPlanes && n >= 3; ++plane) {
      if (!(planes & (1u << plane))) continue;
      int m = 0;
      for (int i = 0; i < n; ++i) {
        const float *p = poly[i], *q = poly[(i + 1) % n];
        const float dp = distance(p + position_, plane), dq = distance(q + position_, plane);
        if (dp >= 0.0f) next[m++] = p;
        if ((dp >= 0.0f) != (dq >= 0.0f)) {
          const float *in = dp >= 0.0f ? p : q, *out = dp >= 0.0f ? q : p;
          const float din = dp >= 0.0f ? dp : dq, dout = dp >= 0.0f ? dq : dp;
          const float t = din / (din - dout);
          float* r = reinterpret_cast<float*>(c.clipped.data()) + c.clipped_used++ * floats_;
          for (unsigned k = 0; k < floats_; ++k) r[k] = in[k] + t * (out[k] - in[k]);
          next[m++] = r;
        }
      }
      std::copy(next, next + m, poly);
      n = m;
    }
    for (int i = 1; i + 1 < n; ++i) set_up(c, poly[0], poly[i], poly[i + 1]);
  }

  void set_up(RasterChunk& c, const float* a, const float* b, const float* d) {
    SetupTriangle t;
    t.v[0] = a;
    t.v[1] = b;
    t.v[2] = d;
    if (!project(t)) return;
    std::int64_t area =
        (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.y[1] - t.y[0]) * (t.x[2] - t.x[0]);
    if (area == 0) return;
    if (area < 0) {  // no culling: both windings are drawn
      std::swap(t.v[1], t.v[2]);
      std::swap(t.x[1], t.x[2]);
      std::swap(t.y[1], t.y[2]);
      std::swap(t.z[1], t.z[2]);
      std::swap(t.inv_w[1], t.inv_w[2]);
      area = -area;
    }
    if (!cover(t)) return;
    t.inv_area = static_cast<float>(1.0 / static_cast<double>(area));
    // With equal w at the corners (every orthographic view) perspective
    // correction changes nothing and its divisions can go.
    t.affine = t.inv_w[0] == t.inv_w[1] && t.inv_w[1] == t.inv_w[2];
    const std::uint32_t index = c.triangle_count;
    c.add(t);
    bin(c, t, index);
  }

  // The corners in window space on the subpixel grid; false when one lies
  // behind the eye (w not positive).
  bool project(SetupTriangle& t) const {
    for (int i = 0; i < 3; ++i) {
      const float* q = t.v[i] + position_;
      if (!(q[3] > 0.0f)) return false;
      t.inv_w[i] = 1.0f / q[3];
      const float nx = q[0] * t.inv_w[i], ny = q[1] * t.inv_w[i];
      t.x[i] =
          std::llrint((nx * 0.5f + 0.5f) * static_cast<float>(width_) * static_cast<float>(kOne));
      t.y[i] =
          std::llrint((0.5f - ny * 0.5f) * static_cast<float>(height_) * static_cast<float>(kOne));
      t.z[i] = q[2] * t.inv_w[i];
    }
    return true;
  }

  // The pixels whose centres the triangle may cover, within the target;
  // false when there are none.
  bool cover(SetupTriangle& t) const {
    const std::int64_t half = kOne / 2;
    const std::int64_t x0 = floor_div(*std::min_element(t.x, t.x + 3) - half + kOne - 1, kOne);
    const std::int64_t x1 = floor_div(*std::max_element(t.x, t.x + 3) - half, kOne);
    const std::int64_t y0 = floor_div(*std::min_element(t.y, t.y + 3) - half + kOne - 1, kOne);
    const std::int64_t y1 = floor_div(*std::max_element(t.y, t.y + 3) - half, kOne);
    t.x0 = static_cast<std::int32_t>(std::max<std::int64_t>(x0, 0));
    t.y0 = static_cast<std::int32_t>(std::max<std::int64_t>(y0, 0));
    t.x1 = static_cast<std::int32_t>(std::min<std::int64_t>(x1, width_ - 1));
    t.y1 = static_cast<std::int32_t>(std::min<std::int64_t>(y1, height_ - 1));
    return t.x0 <= t.x1 && t.y0 <= t.y1;
  }

  // Appends the triangle to the list of every tile its pixels touch.
  void bin(RasterChunk& c, const SetupTriangle& t, std::uint32_t index) const {
    for (std::int32_t ty = t.y0 >> kTileShift; ty <= t.y1 >> kTileShift; ++ty)
      for (std::int32_t tx = t.x0 >> kTileShift; tx <= t.x1 >> kTileShift; ++tx) {
        const std::size_t tile = static_cast<std::size_t>(ty) * tiles_x_ + tx;
        const auto entry = static_cast<std::uint32_t>(c.entries.size());
        c.entries.push_back({index, kNone});
        if (c.head[tile] == kNone)
          c.head[tile] = entry;
        else
          c.entries[c.tail[tile]].next = entry;
        c.tail[tile] = entry;
      }
  }

  // --- scan conversion of one tile ----------------------------------------

  void raster(std::size_t tile, unsigned thread) {
    if (out_of_time()) return;
    WorkerPool::Scratch& s = workers_.scratch();
    FragmentQueue& q = s.fragments[thread];
    const std::int32_t tx0 = static_cast<std::int32_t>(tile % tiles_x_) << kTileShift;
    const std::int32_t ty0 = static_cast<std::int32_t>(tile / tiles_x_) << kTileShift;
    const std::int32_t tx1 = std::min<std::int32_t>(tx0 + (1 << kTileShift), width_) - 1;
    const std::int32_t ty1 = std::min<std::int32_t>(ty0 + (1 << kTileShift), height_) - 1;
    // A tile may hold many large triangles: the clock is read again every
    // so many of them.
    unsigned polls = 0;
    for (std::size_t k = 0; k < chunks_; ++k) {
      const RasterChunk& c = s.chunks[k];
      for (std::uint32_t e = c.head[tile]; e != kNone; e = c.entries[e].next) {
        if (++polls % 64 == 0 && out_of_time()) return flush(q);
        scan_triangle(c.triangle(c.entries[e].triangle), tx0, ty0, tx1, ty1, q);
      }
    }
    flush(q);
  }

  void scan_triangle(const SetupTriangle& t, std::int32_t tx0, std::int32_t ty0, std::int32_t tx1,
                     std::int32_t ty1, FragmentQueue& q) {
    const std::int64_t x0 = std::max(t.x0, tx0), x1 = std::min(t.x1, tx1);
    const std::int64_t y0 = std::max(t.y0, ty0), y1 = std::min(t.y1, ty1);
    if (x0 > x1 || y0 > y1) return;
    // Edge i is opposite corner i; its function is positive inside. Its
    // values are exact integers, so starting at the tile's corner rather
    // than the triangle's changes no pixel.
    Edge e[3];
    const int from[3] = {1, 2, 0}, to[3] = {2, 0, 1};
    const std::int64_t half = kOne / 2;
    const std::int64_t px = x0 * kOne + half, py = y0 * kOne + half;
    for (int i = 0; i < 3; ++i) {
      const std::int64_t ax = t.x[from[i]], ay = t.y[from[i]];
      const std::int64_t dx = t.x[to[i]] - ax, dy = t.y[to[i]] - ay;
      // Top-left rule (window y grows downward): a top edge runs to the
      // right, a left edge runs upward; pixels on other edges belong to the
      // neighbour.
      const bool top_left = (dy == 0 && dx > 0) || dy < 0;
      e[i] = {dx, dy, dx * (py - ay) - dy * (px - ax), top_left ? 0 : -1};
    }
    const Span span{x0, x1, y0, y1};
    // The depth comparison is chosen once per triangle, not per pixel.
    if (!depth_) {
      scan(
          t, e, span, [](float, float) { return true; }, false, q);
    } else if (compare_ == CompareFunction::less) {
      scan(
          t, e, span, [](float a, float b) { return a < b; }, write_depth_, q);
    } else {
      scan(
          t, e, span, [f = compare_](float a, float b) { return passes(f, a, b); }, write_depth_,
          q);
    }
  }

  struct Span {
    std::int64_t x0, x1, y0, y1;
  };

  template <class Passes>
  void scan(const SetupTriangle& t, Edge* e, const Span& s, Passes passes, bool write,
            FragmentQueue& q) {
    for (std::int64_t row = s.y0; row <= s.y1; ++row) {
      std::int64_t w0 = e[0].row, w1 = e[1].row, w2 = e[2].row;
      for (std::int64_t col = s.x0; col <= s.x1; ++col) {
        if (((w0 + e[0].bias) | (w1 + e[1].bias) | (w2 + e[2].bias)) >= 0) {
          const float l0 = static_cast<float>(w0) * t.inv_area;
          const float l1 = static_cast<float>(w1) * t.inv_area;
          const float l2 = 1.0f - l0 - l1;
          const float depth = std::clamp(l0 * t.z[0] + l1 * t.z[1] + l2 * t.z[2], 0.0f, 1.0f);
          const std::size_t pixel =
              static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(col);
          if (!depth_ || passes(depth, depth_[pixel])) {
            if (write) depth_[pixel] = depth;
            emit(t, l0, l1, l2, static_cast<float>(col) + 0.5f, static_cast<float>(row) + 0.5f,
                 depth, pixel, q);
          }
        }
        w0 -= e[0].dy * kOne;
        w1 -= e[1].dy * kOne;
        w2 -= e[2].dy * kOne;
      }
      e[0].row += e[0].dx * kOne;
      e[1].row += e[1].dx * kOne;
      e[2].row += e[2].dx * kOne;
    }
  }

  // Queues one fragment: its stage-in record, interpolated with
  // perspective correction, and the pixel it colours.
  void emit(const SetupTriangle& t, float l0, float l1, float l2, float fx, float fy, float depth,
            std::size_t pixel, FragmentQueue& q) {
    const float* const* v = t.v;
    float k0 = l0, k1 = l1, k2 = l2, sum = t.inv_w[0];
    if (!t.affine) {
      const float q0 = l0 * t.inv_w[0], q1 = l1 * t.inv_w[1], q2 = l2 * t.inv_w[2];
      sum = q0 + q1 + q2;
      k0 = q0 / sum;
      k1 = q1 / sum;
      k2 = q2 / sum;
    }
    float* r = reinterpret_cast<float*>(q.records.data()) + std::size_t{q.pending} * floats_;
    // Records of the shading language hold a float4, so they come in whole
    // groups of four floats; fixed-width groups let the compiler use vectors.
    for (unsigned k = 0; k < floats_; k += 4)
      for (unsigned j = 0; j < 4; ++j)
        r[k + j] = k0 * v[0][k + j] + k1 * v[1][k + j] + k2 * v[2][k + j];
    r[position_ + 0] = fx;
    r[position_ + 1] = fy;
    r[position_ + 2] = depth;
    r[position_ + 3] = sum;
    q.pixels[q.pending++] = pixel;
    if (q.pending == kFragmentBatch) flush(q);
  }

  void flush(FragmentQueue& q) {
    if (!q.pending) return;
    bw_msl_invocation inv{};
    std::memcpy(inv.buffers, bindings_.fragment, sizeof inv.buffers);
    inv.in = fragment_->in_size ? q.records.data() : nullptr;
    inv.out = q.colors.data();
    inv.count = q.pending;
    fragment_->run(&inv);
    const float* rgba = reinterpret_cast<const float*>(q.colors.data());
    for (unsigned i = 0; i < q.pending; ++i, rgba += 4) {
      std::uint8_t* out = color_ + q.pixels[i] * 4;
      out[0] = unorm8(rgba[2]);
      out[1] = unorm8(rgba[1]);
      out[2] = unorm8(rgba[0]);
      out[3] = unorm8(rgba[3]);
    }
    q.pending = 0;
  }

  const std::uint32_t width_, height_, tiles_x_, tiles_y_;
  std::uint8_t* const color_;
  float* const depth_;
  const CompareFunction compare_;
  const bool write_depth_;
  const bw_msl_function* const vertex_;
  const bw_msl_function* const fragment_;
  const unsigned floats_, position_;
  const std::uint32_t start_, count_;
  const Bindings& bindings_;
  WorkerPool& workers_;
  const Deadline* const deadline_;
  float guard_ = 1.0f;
  std::size_t first_chunk_ = 0, chunks_ = 0, tiles_ = 0;  // the part being drawn
};

bool bindings_complete(const bw_msl_function* f, const void* const* buffers) {
  for (int i = 0; i < BW_MSL_MAX_BUFFERS; ++i)
    if ((f->buffer_mask >> i & 1u) && !buffers[i]) return false;
  return true;
}

// A pool for callers that bring none: the calling thread alone.
WorkerPool& caller_only() {
  static thread_local WorkerPool pool(1);
  return pool;
}

struct Clear {
  Texture* texture;
  std::uint8_t bgra[4];
  float depth;
};

constexpr std::size_t kClearRows = 64;

std::size_t clear_jobs(const Clear& c) {
  return (c.texture->height() + kClearRows - 1) / kClearRows;
}

void clear_rows(const Clear& c, std::size_t job) {
  Texture& t = *c.texture;
  const std::size_t first = job * kClearRows;
  const std::size_t rows = std::min<std::size_t>(kClearRows, t.height() - first);
  const std::size_t n = rows * t.width();
  std::byte* base = t.pixels_to_overwrite() + first * t.bytes_per_row();
  if (t.format() == PixelFormat::depth32_float) {
    float* p = reinterpret_cast<float*>(base);
    std::fill(p, p + n, c.depth);
  } else if (c.bgra[0] == c.bgra[1] && c.bgra[1] == c.bgra[2] && c.bgra[2] == c.bgra[3]) {
    std::memset(base, c.bgra[0], n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(base + i * 4, c.bgra, 4);
  }
}

// The targets a pass clears, in one run of the workers: their rows are
// spread over the threads, which also spreads the cost of touching fresh
// pages.
struct Clears {
  Clear targets[2];
  std::size_t count = 0;

  static void job(void* self, std::size_t i, unsigned) {
    const Clears& c = *static_cast<const Clears*>(self);
    const std::size_t first = clear_jobs(c.targets[0]);
    if (i < first)
      clear_rows(c.targets[0], i);
    else
      clear_rows(c.targets[1], i - first);
  }

  void run(WorkerPool& workers) {
    std::size_t jobs = 0;
    for (std::size_t i = 0; i < count; ++i) jobs += clear_jobs(targets[i]);
    workers.run(jobs, &Clears::job, this);
  }
};

}  // namespace

void begin_pass(const PassTargets& t, WorkerPool* workers) {
  Clears clears;
  if (Texture* c = t.color.texture; c && t.color.load == LoadAction::clear) {
    Clear& job = clears.targets[clears.count++] = Clear{c, {}, 0.0f};
    job.bgra[0] = unorm8(static_cast<float>(t.color.clear[2]));
    job.bgra[1] = unorm8(static_cast<float>(t.color.clear[1]));
    job.bgra[2] = unorm8(static_cast<float>(t.color.clear[0]));
    job.bgra[3] = unorm8(static_cast<float>(t.color.clear[3]));
  }
  if (Texture* d = t.depth.texture; d && t.depth.load == LoadAction::clear)
    clears.targets[clears.count++] = Clear{d, {}, static_cast<float>(t.depth.clear)};
  clears.run(workers ? *workers : caller_only());
}

bool draw_triangles(const PassTargets& t, const Pipeline& pipeline, const DepthState& depth,
                    const Bindings& b, std::uint32_t start, std::uint32_t count,
                    const Deadline* deadline, WorkerPool* workers) {
  const PipelineDescription& d = pipeline.description();
  Texture* color = t.color.texture;
  Texture* depth_texture = t.depth.texture;
  if (!color || color->format() != d.color) return false;
  if ((d.depth == PixelFormat::invalid) != (depth_texture == nullptr)) return false;
  if (depth_texture &&
      (depth_texture->format() != d.depth || depth_texture->width() != color->width() ||
       depth_texture->height() != color->height()))
    return false;
  if (!bindings_complete(d.vertex->entry, b.vertex) ||
      !bindings_complete(d.fragment->entry, b.fragment))
    return false;

  count -= count % 3;
  if (count == 0) return true;
  Draw draw(t, pipeline, depth, b, start, count, workers ? *workers : caller_only(), deadline);
  draw.run();
  return true;
}

}  // namespace swgpu
