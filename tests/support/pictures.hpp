// Pictures drawn with cairo for the tests and benchmarks, each the same to
// the byte on every run: a rendered design's smooth colour fields, and a
// chart's flat colour and hard one-pixel edges.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace test_support {

using PngBytes = std::vector<std::uint8_t>;

// Smooth colour fields with a fine grain, which compress about as badly as
// a photograph; the grain is `grain_levels` steps (a power of two) taken
// from a fixed random sequence.
struct PhotoLook {
  cairo_format_t format;
  std::uint32_t seed;
  int grain_shift;
  std::uint32_t grain_levels;
  // A half-transparent disc and rectangle over the fields: hard edges.
  bool edges;
};

inline cairo_surface_t* photo_like(int w, int h, const PhotoLook& look) {
  cairo_surface_t* s = cairo_image_surface_create(look.format, w, h);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::uint32_t seed = look.seed;
  auto byte = [](double c) { return static_cast<unsigned char>(std::clamp(c, 0.0, 255.0)); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double u = double(x) / w, v = double(y) / h;
      const double grain =
          ((seed >> look.grain_shift) & (look.grain_levels - 1)) - (look.grain_levels - 1) / 2.0;
      unsigned char* p = data + y * stride + x * 4;
      p[0] = byte(120 + 80 * std::sin(9 * (u - v)) + grain);
      p[1] = byte(128 + 90 * std::cos(5 * v - 3 * u * v) + grain);
      p[2] = byte(128 + 100 * std::sin(6 * u + 2 * v) + grain);
      p[3] = 255;
    }
  }
  cairo_surface_mark_dirty(s);
  if (look.edges) {
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0.1, 0.2, 0.9, 0.6);
    cairo_arc(cr, w * 0.6, h * 0.4, std::min(w, h) * 0.2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0.9, 0.8, 0.1, 0.5);
    cairo_rectangle(cr, w * 0.1, h * 0.7, w * 0.3, h * 0.2);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  return s;
}

// A bar chart on white: grey one-pixel grid lines every 40 pixels, `bars`
// bars each filling three fifths of its slot and shading from blue to red,
// a red polyline, and a row of small black text-like `marks`.
struct ChartLook {
  cairo_format_t format;
  int bars;
  double shade_step;  // per bar
  double line_width;
  int line_step;  // pixels between the polyline's points
  double line_wave;
  int marks;
};

inline cairo_surface_t* chart_like(int w, int h, const ChartLook& look) {
  cairo_surface_t* s = cairo_image_surface_create(look.format, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
  cairo_set_line_width(cr, 1);
  for (int x = 20; x < w; x += 40) {
    cairo_move_to(cr, x + 0.5, 0);
    cairo_line_to(cr, x + 0.5, h);
  }
  for (int y = 20; y < h; y += 40) {
    cairo_move_to(cr, 0, y + 0.5);
    cairo_line_to(cr, w, y + 0.5);
  }
  cairo_stroke(cr);
  for (int i = 0; i < look.bars; ++i) {
    cairo_set_source_rgb(cr, 0.2 + look.shade_step * i, 0.4, 0.8 - look.shade_step * i);
    const double bh = h * (0.2 + 0.6 * std::fabs(std::sin(i * 1.3)));
    cairo_rectangle(cr, 40 + i * (w - 80) / double(look.bars), h - 40 - bh,
                    (w - 80) / (look.bars * 5 / 3.0), bh);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
  cairo_set_line_width(cr, look.line_width);
  for (int x = 0; x < w; x += look.line_step)
    cairo_line_to(cr, x, h * (0.5 + 0.3 * std::sin(x * look.line_wave)));
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int i = 0; i < look.marks; ++i) {
    cairo_rectangle(cr, 30 + (i % 20) * 12, 10 + (i / 20) * 10, 2 + i % 5, 6);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  return s;
}

inline cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<PngBytes*>(out)->insert(static_cast<PngBytes*>(out)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The surface as a PNG, empty if cairo cannot write it; the surface is
// destroyed.
inline PngBytes png_of(cairo_surface_t* s) {
  PngBytes png;
  if (cairo_surface_write_to_png_stream(s, &append_png, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  cairo_surface_destroy(s);
  return png;
}

}  // namespace test_support
