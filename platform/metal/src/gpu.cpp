// Memory objects and the rasteriser of the software GPU.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "swgpu/gpu.hpp"

namespace swgpu {

AlignedBytes::AlignedBytes(std::size_t size)
    : chunks_(size ? new Chunk[(size + sizeof(Chunk) - 1) / sizeof(Chunk)]() : nullptr),
      size_(size) {}

void AlignedBytes::reserve_uninitialised(std::size_t size) {
  if (size <= size_) return;
  chunks_.reset(new Chunk[(size + sizeof(Chunk) - 1) / sizeof(Chunk)]);
  size_ = size;
}

Buffer::Buffer(const void* bytes, std::size_t length) {
  if (bytes && length) {
    bytes_.reserve_uninitialised(length);  // every byte is written next
    std::memcpy(bytes_.data(), bytes, length);
  } else {
    bytes_ = AlignedBytes(length);
  }
}

Texture::Texture(PixelFormat format, std::uint32_t width, std::uint32_t height)
    : format_(format), width_(width), height_(height), bytes_(std::size_t{width} * height * 4) {}

std::shared_ptr<Texture> Texture::make(PixelFormat format, std::uint32_t width,
                                       std::uint32_t height) {
  if (format != PixelFormat::bgra8_unorm && format != PixelFormat::depth32_float) return nullptr;
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide)
    return nullptr;
  return std::make_shared<Texture>(format, width, height);
}

Pipeline::Result Pipeline::make(const PipelineDescription& d) {
  const bw_msl_function* v = d.vertex ? d.vertex->entry : nullptr;
  const bw_msl_function* f = d.fragment ? d.fragment->entry : nullptr;
  if (!v || v->kind != BW_MSL_KIND_VERTEX) return {nullptr, "the pipeline has no vertex function"};
  if (!f || f->kind != BW_MSL_KIND_FRAGMENT)
    return {nullptr, "the pipeline has no fragment function"};
  if (v->out_size % 16 != 0 || v->position_offset % 4 != 0 || v->position_offset + 16 > v->out_size)
    return {nullptr, "the vertex function's result has no usable position"};
  if (f->in_size != 0 && f->in_size != v->out_size)
    return {nullptr, "the fragment function's input does not match the vertex function's output"};
  if (d.color != PixelFormat::bgra8_unorm) return {nullptr, "unsupported colour attachment format"};
  if (d.depth != PixelFormat::invalid && d.depth != PixelFormat::depth32_float)
    return {nullptr, "unsupported depth attachment format"};
  return {std::shared_ptr<Pipeline>(new Pipeline(d)), {}};
}

namespace {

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

constexpr int kSubpixelBits = 8;
constexpr std::int64_t kOne = std::int64_t{1} << kSubpixelBits;
constexpr unsigned kFragmentBatch = 256;
constexpr int kPlanes = 6;

// One draw call's state.
class Raster {
 public:
  Raster(const PassTargets& t, const Pipeline& p, const DepthState& ds, const Bindings& b,
         const Deadline* deadline)
      : deadline_(deadline),
        width_(t.color.texture->width()),
        height_(t.color.texture->height()),
        color_(reinterpret_cast<std::uint8_t*>(t.color.texture->pixels())),
        depth_(t.depth.texture ? reinterpret_cast<float*>(t.depth.texture->pixels()) : nullptr),
        compare_(ds.compare),
        write_depth_(ds.write),
        fragment_(p.description().fragment->entry),
        floats_(p.description().vertex->entry->out_size / 4),
        position_(p.description().vertex->entry->position_offset / 4),
        records_(std::size_t{kFragmentBatch} * floats_ * 4),
        colors_(std::size_t{kFragmentBatch} * 16) {
    // Window coordinates stay within 2^20 pixels, so edge functions on
    // 8-bit subpixel fixed point fit comfortably in 64 bits.
    guard_ = std::max(1.0f, static_cast<float>((1 << 21) / std::max(width_, height_)) - 1.0f);
    std::memcpy(invocation_.buffers, b.fragment, sizeof invocation_.buffers);
    invocation_.in = fragment_->in_size ? records_.data() : nullptr;
    invocation_.out = colors_.data();
    for (auto& v : pool_) v.resize(floats_);
  }

  ~Raster() { flush(); }

  // Polled per triangle and per row, reading the clock only every so often
  // so that small triangles do not pay for it.
  bool stopped() {
    if (!deadline_) return false;
    if (++polls_ % 64 != 0) return stopped_;
    return stopped_ = deadline_->passed();
  }

  void triangle(const float* a, const float* b, const float* c) {
    const float* v[3] = {a, b, c};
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
    if (!outside_any) return rasterise(a, b, c);
    clip(v, outside_any);
  }

 private:
  float distance(const float* q, int plane) const {
    switch (plane) {
      case 0:
        return q[2];
      case 1:
        return q[3] - q[2];
      case 2:
        return q[0] + guard_ * q[3];
      case 3:
        return guard_ * q[3] - q[0];
      case 4:
        return q[1] + guard_ * q[3];
      default:
        return guard_ * q[3] - q[1];
    }
  }

  // Polygon clipping against the planes that some corner is outside of.
  // Crossing points are computed from the inside corner towards the outside
  // one, so two triangles sharing an edge get bit-identical points and no
  // crack opens between them.
  void clip(const float* v[3], unsigned planes) {
    const float* poly[9 + kPlanes];
    const float* next[9 + kPlanes];
    int n = 3, used = 0;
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
          std::vector<float>& r = pool_[used++];
          for (unsigned k = 0; k < floats_; ++k) r[k] = in[k] + t * (out[k] - in[k]);
          next[m++] = r.data();
        }
      }
      std::copy(next, next + m, poly);
      n = m;
    }
    for (int i = 1; i + 1 < n; ++i) rasterise(poly[0], poly[i], poly[i + 1]);
  }

  void rasterise(const float* a, const float* b, const float* c) {
    const float* v[3] = {a, b, c};
    std::int64_t x[3], y[3];
    float z[3], inv_w[3];
    for (int i = 0; i < 3; ++i) {
      const float* q = v[i] + position_;
      if (!(q[3] > 0.0f)) return;
      inv_w[i] = 1.0f / q[3];
      const float nx = q[0] * inv_w[i], ny = q[1] * inv_w[i];
      x[i] =
          std::llrint((nx * 0.5f + 0.5f) * static_cast<float>(width_) * static_cast<float>(kOne));
      y[i] =
          std::llrint((0.5f - ny * 0.5f) * static_cast<float>(height_) * static_cast<float>(kOne));
      z[i] = q[2] * inv_w[i];
    }
    std::int64_t area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (area == 0) return;
    if (area < 0) {  // no culling: both windings are drawn
      std::swap(v[1], v[2]);
      std::swap(x[1], x[2]);
      std::swap(y[1], y[2]);
      std::swap(z[1], z[2]);
      std::swap(inv_w[1], inv_w[2]);
      area = -area;
    }
    auto floor_div = [](std::int64_t p, std::int64_t q) {
      return p >= 0 ? p / q : -((-p + q - 1) / q);
    };
    const std::int64_t half = kOne / 2;
    std::int64_t x0 = floor_div(*std::min_element(x, x + 3) - half + kOne - 1, kOne);
    std::int64_t x1 = floor_div(*std::max_element(x, x + 3) - half, kOne);
    std::int64_t y0 = floor_div(*std::min_element(y, y + 3) - half + kOne - 1, kOne);
    std::int64_t y1 = floor_div(*std::max_element(y, y + 3) - half, kOne);
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min<std::int64_t>(x1, width_ - 1);
    y1 = std::min<std::int64_t>(y1, height_ - 1);
    if (x0 > x1 || y0 > y1) return;

    // Edge i is opposite corner i; its function is positive inside.
    Edge e[3];
    const int from[3] = {1, 2, 0}, to[3] = {2, 0, 1};
    const std::int64_t px = x0 * kOne + half, py = y0 * kOne + half;
    for (int i = 0; i < 3; ++i) {
      const std::int64_t ax = x[from[i]], ay = y[from[i]];
      const std::int64_t dx = x[to[i]] - ax, dy = y[to[i]] - ay;
      // Top-left rule (window y grows downward): a top edge runs to the
      // right, a left edge runs upward; pixels on other edges belong to the
      // neighbour.
      const bool top_left = (dy == 0 && dx > 0) || dy < 0;
      e[i] = {dx, dy, dx * (py - ay) - dy * (px - ax), top_left ? 0 : -1};
    }
    const float inv_area = static_cast<float>(1.0 / static_cast<double>(area));
    // With equal w at the corners (every orthographic view) perspective
    // correction changes nothing and its divisions can go.
    affine_ = inv_w[0] == inv_w[1] && inv_w[1] == inv_w[2];
    const Scan scan{v, z, inv_w, e, inv_area, x0, x1, y0, y1};
    // The depth comparison is chosen once per triangle, not per pixel.
    if (!depth_) {
      this->scan(
          scan, [](float, float) { return true; }, false);
    } else if (compare_ == CompareFunction::less) {
      this->scan(
          scan, [](float a, float b) { return a < b; }, write_depth_);
    } else {
      this->scan(
          scan, [f = compare_](float a, float b) { return passes(f, a, b); }, write_depth_);
    }
  }

  struct Edge {
    std::int64_t dx, dy, row, bias;
  };
  struct Scan {
    const float* const* v;
    const float *z, *inv_w;
    Edge* e;
    float inv_area;
    std::int64_t x0, x1, y0, y1;
  };

  template <class Passes>
  void scan(const Scan& t, Passes passes, bool write) {
    Edge* e = t.e;
    for (std::int64_t row = t.y0; row <= t.y1; ++row) {
      if (stopped()) return;
      std::int64_t w0 = e[0].row, w1 = e[1].row, w2 = e[2].row;
      for (std::int64_t col = t.x0; col <= t.x1; ++col) {
        if (((w0 + e[0].bias) | (w1 + e[1].bias) | (w2 + e[2].bias)) >= 0) {
          const float l0 = static_cast<float>(w0) * t.inv_area;
          const float l1 = static_cast<float>(w1) * t.inv_area;
          const float l2 = 1.0f - l0 - l1;
          const float depth = std::clamp(l0 * t.z[0] + l1 * t.z[1] + l2 * t.z[2], 0.0f, 1.0f);
          const std::size_t pixel =
              static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(col);
          if (!depth_ || passes(depth, depth_[pixel])) {
            if (write) depth_[pixel] = depth;
            emit(t.v, l0, l1, l2, t.inv_w, static_cast<float>(col) + 0.5f,
                 static_cast<float>(row) + 0.5f, depth, pixel);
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
  void emit(const float* const* v, float l0, float l1, float l2, const float inv_w[3], float fx,
            float fy, float depth, std::size_t pixel) {
    float k0 = l0, k1 = l1, k2 = l2, sum = inv_w[0];
    if (!affine_) {
      const float q0 = l0 * inv_w[0], q1 = l1 * inv_w[1], q2 = l2 * inv_w[2];
      sum = q0 + q1 + q2;
      k0 = q0 / sum;
      k1 = q1 / sum;
      k2 = q2 / sum;
    }
    float* r = reinterpret_cast<float*>(records_.data()) + std::size_t{pending_} * floats_;
    // Records of the shading language hold a float4, so they come in whole
    // groups of four floats; fixed-width groups let the compiler use vectors.
    for (unsigned k = 0; k < floats_; k += 4)
      for (unsigned j = 0; j < 4; ++j)
        r[k + j] = k0 * v[0][k + j] + k1 * v[1][k + j] + k2 * v[2][k + j];
    r[position_ + 0] = fx;
    r[position_ + 1] = fy;
    r[position_ + 2] = depth;
    r[position_ + 3] = sum;
    pixels_[pending_++] = pixel;
    if (pending_ == kFragmentBatch) flush();
  }

  void flush() {
    if (!pending_) return;
    invocation_.count = pending_;
    fragment_->run(&invocation_);
    const float* rgba = reinterpret_cast<const float*>(colors_.data());
    for (unsigned i = 0; i < pending_; ++i, rgba += 4) {
      std::uint8_t* out = color_ + pixels_[i] * 4;
      out[0] = unorm8(rgba[2]);
      out[1] = unorm8(rgba[1]);
      out[2] = unorm8(rgba[0]);
      out[3] = unorm8(rgba[3]);
    }
    pending_ = 0;
  }

  const Deadline* deadline_;
  unsigned polls_ = 0;
  bool stopped_ = false;
  std::uint32_t width_, height_;
  std::uint8_t* color_;
  float* depth_;
  CompareFunction compare_;
  bool write_depth_;
  const bw_msl_function* fragment_;
  unsigned floats_, position_;
  float guard_ = 1.0f;
  bool affine_ = true;
  AlignedBytes records_, colors_;
  std::size_t pixels_[kFragmentBatch] = {};
  unsigned pending_ = 0;
  bw_msl_invocation invocation_{};
  std::vector<float> pool_[kPlanes * 2];
};

bool bindings_complete(const bw_msl_function* f, const void* const* buffers) {
  for (int i = 0; i < BW_MSL_MAX_BUFFERS; ++i)
    if ((f->buffer_mask >> i & 1u) && !buffers[i]) return false;
  return true;
}

}  // namespace

void begin_pass(const PassTargets& t) {
  if (Texture* c = t.color.texture; c && t.color.load == LoadAction::clear) {
    const std::uint8_t px[4] = {
        unorm8(static_cast<float>(t.color.clear[2])), unorm8(static_cast<float>(t.color.clear[1])),
        unorm8(static_cast<float>(t.color.clear[0])), unorm8(static_cast<float>(t.color.clear[3]))};
    std::uint8_t* p = reinterpret_cast<std::uint8_t*>(c->pixels());
    const std::size_t n = std::size_t{c->width()} * c->height();
    if (px[0] == px[1] && px[1] == px[2] && px[2] == px[3]) {
      std::memset(p, px[0], n * 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(p + i * 4, px, 4);
    }
  }
  if (Texture* d = t.depth.texture; d && t.depth.load == LoadAction::clear) {
    float* p = reinterpret_cast<float*>(d->pixels());
    std::fill(p, p + std::size_t{d->width()} * d->height(), static_cast<float>(t.depth.clear));
  }
}

namespace {

std::chrono::milliseconds default_command_time_limit() {
  if (const char* text = std::getenv("SWGPU_COMMAND_TIME_LIMIT_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(5);
}

std::atomic<std::int64_t> g_command_limit_ms{default_command_time_limit().count()};

}  // namespace

void set_command_time_limit(std::chrono::milliseconds limit) {
  g_command_limit_ms.store(limit.count());
}

std::chrono::milliseconds command_time_limit() {
  return std::chrono::milliseconds(g_command_limit_ms.load());
}

bool draw_triangles(const PassTargets& t, const Pipeline& pipeline, const DepthState& depth,
                    const Bindings& b, std::uint32_t start, std::uint32_t count,
                    const Deadline* deadline) {
  const PipelineDescription& d = pipeline.description();
  Texture* color = t.color.texture;
  Texture* depth_texture = t.depth.texture;
  if (!color || color->format() != d.color) return false;
  if ((d.depth == PixelFormat::invalid) != (depth_texture == nullptr)) return false;
  if (depth_texture &&
      (depth_texture->format() != d.depth || depth_texture->width() != color->width() ||
       depth_texture->height() != color->height()))
    return false;
  const bw_msl_function* vf = d.vertex->entry;
  if (!bindings_complete(vf, b.vertex) || !bindings_complete(d.fragment->entry, b.fragment))
    return false;

  count -= count % 3;
  if (count == 0) return true;

  // Vertex results live only during the draw; the storage is kept for the
  // next one, since a frame's draw is usually the same size as the last.
  static thread_local AlignedBytes corners;
  corners.reserve_uninitialised(std::size_t{count} * vf->out_size);
  bw_msl_invocation inv{};
  std::memcpy(inv.buffers, b.vertex, sizeof inv.buffers);
  inv.first = start;
  inv.count = count;
  inv.out = corners.data();
  vf->run(&inv);

  Raster raster(t, pipeline, depth, b, deadline);
  const float* v = reinterpret_cast<const float*>(corners.data());
  const std::size_t stride = vf->out_size / 4;
  for (std::uint32_t i = 0; i < count && !raster.stopped(); i += 3, v += 3 * stride)
    raster.triangle(v, v + stride, v + 2 * stride);
  return true;
}

}  // namespace swgpu
