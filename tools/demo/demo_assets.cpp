// Writes the sample assets of the demo design document:
//   demo-assets DIR             DIR/sample.png (thumbnail) and DIR/sample.obj (mesh)
//   demo-assets --noise W H OUT a W × H PNG of noise, which compresses badly:
//                               the largest thumbnails for timing
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Makes sample files: a shaded ring as a PNG, a torus as OBJ text, or a PNG of pseudo-random
// pixels at a requested size. main picks the mode from its arguments and passes a complete output
// path to a writer. Each writer returns false on a failure it detects, which main turns into exit
// status 1, while bad usage gives 64. No folder is created here, so the target must already exist.
constexpr double kPi = 3.14159265358979323846;

// A torus lit from the upper left over a dark gradient, as the design
// application would cache it.
bool write_picture(const std::string& path) {
  constexpr int kWidth = 512, kHeight = 384;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, kHeight);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.20, 0.22, 0.28);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.07, 0.08, 0.10);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);

  cairo_translate(cr, kWidth / 2.0, kHeight / 2.0);
  // Squashes everything drawn from here on, so the circle of radius 180 becomes an ellipse 360
  // pixels wide and 198 high. The scale precedes cairo_set_source, so the gradient is flattened
  // along with the shape.
  cairo_scale(cr, 1.0, 0.55);
  cairo_pattern_t* ring = cairo_pattern_create_radial(-40, -60, 20, 0, 0, 190);
  cairo_pattern_add_color_stop_rgb(ring, 0, 1.00, 0.78, 0.45);
  cairo_pattern_add_color_stop_rgb(ring, 0.6, 0.85, 0.45, 0.15);
  cairo_pattern_add_color_stop_rgb(ring, 1, 0.35, 0.15, 0.05);
  cairo_set_source(cr, ring);
  // Both arcs run in the same direction, so the default winding rule would fill the hole; even-odd
  // leaves it open.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_arc(cr, 0, 0, 180, 0, 2 * kPi);
  // Without a new sub-path, cairo_arc would join the end of the outer circle to the start of the
  // inner one with a line.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 80, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(ring);

  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The same torus as a mesh: 48 × 24 quads, two triangles each.
bool write_mesh(const std::string& path) {
  constexpr int kAround = 48, kTube = 24;
  constexpr double kMajor = 1.0, kMinor = 0.4;
  std::ofstream out(path);
  out << "# torus\no torus\n";
  for (int i = 0; i < kAround; ++i) {
    double u = 2 * kPi * i / kAround;
    for (int j = 0; j < kTube; ++j) {
      double v = 2 * kPi * j / kTube;
      // Distance from the torus axis: 1.4 at v = 0 on the outer rim, 0.6 at v = pi on the inner
      // one.
      double r = kMajor + kMinor * std::cos(v);
      out << "v " << r * std::cos(u) << ' ' << kMinor * std::sin(v) << ' ' << r * std::sin(u)
          << '\n';
    }
  }
  // OBJ counts vertices from 1, in the order the loop above wrote them. The remainders close both
  // seams: index(47, 23) is 1152, and index(48, 0) wraps back to 1.
  auto index = [](int i, int j) { return (i % kAround) * kTube + (j % kTube) + 1; };
  for (int i = 0; i < kAround; ++i) {
    for (int j = 0; j < kTube; ++j) {
      // Both triangles share the diagonal and keep the same winding. The first quad gives 1 2 26
      // and 1 26 25.
      out << "f " << index(i, j) << ' ' << index(i, j + 1) << ' ' << index(i + 1, j + 1) << '\n';
      out << "f " << index(i, j) << ' ' << index(i + 1, j + 1) << ' ' << index(i + 1, j) << '\n';
    }
  }
  return static_cast<bool>(out);
}

bool write_noise(int width, int height, const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The seed is fixed, so equal sizes give equal pixels. It must not be zero, because xorshift
  // would then yield zeros forever.
  std::uint32_t x = 0x9E3779B9u;
  for (int y = 0; y < height; ++y) {
    // The stride is in bytes and may exceed width * 4, so each row is located from it, not from
    // the width.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int i = 0; i < width; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift32
      row[i] = x & 0x00FFFFFFu;
    }
  }
  // Cairo must be told that the pixels changed behind its back before it uses the surface again.
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--noise") {
    int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
    // atoi gives 0 for text without a leading number, so the lower bound rejects that too.
    if (w < 1 || h < 1 || w > 4096 || h > 4096) {
      std::fputs("demo-assets: W and H must be 1 to 4096\n", stderr);
      return 64;
    }
    return write_noise(w, h, argv[4]) ? 0 : 1;
  }
  if (argc != 2) {
    std::fputs("usage: demo-assets DIR | demo-assets --noise W H OUT.png\n", stderr);
    return 64;
  }
  std::string dir = argv[1];
  if (!write_picture(dir + "/sample.png") || !write_mesh(dir + "/sample.obj")) {
    std::fprintf(stderr, "demo-assets: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
