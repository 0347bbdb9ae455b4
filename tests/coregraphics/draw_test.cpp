#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "pictures.hpp"
#include "standin/bitmap.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth colour fields with fine grain and a few hard edges, some of them
// half transparent: what a rendered design looks like.
cairo_surface_t* photo_like(int w, int h) {
  return test_support::photo_like(w, h,
                                  {.format = CAIRO_FORMAT_ARGB32,
                                   .seed = 12345,
                                   .grain_shift = 24,
                                   .grain_levels = 16,
                                   .edges = true});
}

// The same without alpha: written as an RGB PNG, whose rows the stand-in
// keeps and sums as they are.
cairo_surface_t* photo_like_opaque(int w, int h) {
  cairo_surface_t* photo = photo_like(w, h);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_surface(cr, photo, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(photo);
  return s;
}

// White ground, one-pixel grid lines, bars, a thin polyline and small
// text-like marks: the hardest case for a smooth filter.
cairo_surface_t* chart_like(int w, int h) {
  return test_support::chart_like(w, h,
                                  {.format = CAIRO_FORMAT_ARGB32,
                                   .bars = 12,
                                   .shade_step = 0.05,
                                   .line_width = 2,
                                   .line_step = 7,
                                   .line_wave = 0.05,
                                   .marks = 40});
}

struct Reader {
  const Bytes* bytes;
  std::size_t at = 0;
};
cairo_status_t read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (length > r->bytes->size() - r->at) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The PNG drawn into a width × height bitmap by the stand-in, at high
// interpolation quality, as the thumbnail extension draws it.
std::vector<std::uint32_t> drawn_by_standin(const Bytes& png, int width, int height, CGRect rect) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, png.data(), static_cast<CFIndex>(png.size()));
  CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
  CGImageRef image =
      CGImageCreateWithPNGDataProvider(provider, nullptr, true, kCGRenderingIntentDefault);
  CGContextRef context = standin::bitmap_context_create(width, height);
  std::vector<std::uint32_t> out;
  if (image && context) {
    CGContextSetInterpolationQuality(context, kCGInterpolationHigh);
    CGContextDrawImage(context, rect, image);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(standin::bitmap_context_pixel(context, x, y));
  }
  CGContextRelease(context);
  CGImageRelease(image);
  CGDataProviderRelease(provider);
  CFRelease(data);
  return out;
}

// The same through cairo alone, with its own PNG loader and its best
// filter: how pictures were drawn before the stand-in scaled them itself.
std::vector<std::uint32_t> drawn_by_cairo(const Bytes& png, int width, int height, CGRect rect) {
  Reader reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(&read, &reader);
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(target);
  cairo_translate(cr, rect.origin.x, height - rect.origin.y - rect.size.height);
  cairo_scale(cr, rect.size.width / w, rect.size.height / h);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  std::vector<std::uint32_t> out;
  for (int y = 0; y < height; ++y) {
    const unsigned char* row =
        cairo_image_surface_get_data(target) + y * cairo_image_surface_get_stride(target);
    for (int x = 0; x < width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, row + x * 4, 4);
      out.push_back(px);
    }
  }
  cairo_surface_destroy(target);
  cairo_surface_destroy(image);
  return out;
}

double psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (int shift = 0; shift < 32; shift += 8) {
      const double d = double((a[i] >> shift) & 255) - double((b[i] >> shift) & 255);
      sum += d * d;
    }
  const double mse = sum / (a.size() * 4.0);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(DrawImage, ShrinkingLooksLikeCairosBestFilter) {
  struct Case {
    const char* name;
    cairo_surface_t* (*make)(int, int);
    int w, h;
    int bitmap_w, bitmap_h;
    CGRect rect;
  };
  const Case cases[] = {
      {"photo 2100 to 256", photo_like, 2100, 2100, 256, 256, {{0, 0}, {256, 256}}},
      {"photo 1024 to 256", photo_like, 1024, 1024, 256, 256, {{0, 0}, {256, 256}}},
      {"opaque photo 2100 to 256", photo_like_opaque, 2100, 2100, 256, 256, {{0, 0}, {256, 256}}},
      {"opaque photo 1500 x 900 partly outside",
       photo_like_opaque,
       1500,
       900,
       200,
       150,
       {{-40.5, -10.25}, {256, 160}}},
      {"photo 300 x 200 to 256 x 171", photo_like, 300, 200, 256, 171, {{0, 0}, {256, 171}}},
      {"photo 257 to 256", photo_like, 257, 257, 256, 256, {{0, 0}, {256, 256}}},
      {"photo 1500 x 900 into a larger bitmap",
       photo_like,
       1500,
       900,
       300,
       200,
       {{20.25, 10.5}, {250, 150}}},
      // Hangs over the bitmap's left and top edges: the rows drawn start
      // well inside the picture.
      {"photo 1200 x 1000 partly outside",
       photo_like,
       1200,
       1000,
       200,
       150,
       {{-40.5, -10.25}, {256, 200}}},
      {"chart 1000 x 700 to 256 x 179", chart_like, 1000, 700, 256, 179, {{0, 0}, {256, 179.2}}},
      {"chart 2100 to 256", chart_like, 2100, 2100, 256, 256, {{0, 0}, {256, 256}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cairo_surface_t* picture = c.make(c.w, c.h);
    Bytes png;
    ASSERT_EQ(cairo_surface_write_to_png_stream(picture, &test_support::append_png, &png),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(picture);
    const auto ours = drawn_by_standin(png, c.bitmap_w, c.bitmap_h, c.rect);
    const auto best = drawn_by_cairo(png, c.bitmap_w, c.bitmap_h, c.rect);
    ASSERT_EQ(ours.size(), best.size());
    const double db = psnr(ours, best);
    EXPECT_GE(db, 40.0);
  }
}

// A provider over the caller's bytes reads them where they are and hands
// them back through its callback once, when it goes, and not before; one
// it refuses calls nothing (under the sanitizers a read of freed bytes or
// a leak fails the test).
TEST(DataProvider, OverTheCallersBytesReadsThemInPlaceAndHandsThemBackOnce) {
  const long before = standin::live_cf_objects();
  cairo_surface_t* picture = chart_like(40, 30);
  auto* png = new Bytes;
  ASSERT_EQ(cairo_surface_write_to_png_stream(picture, &test_support::append_png, png),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(picture);
  struct Returned {
    int calls = 0;
    const void* data = nullptr;
    std::size_t size = 0;
  } returned;
  struct Info {
    Returned* returned;
    Bytes* png;
  } info{&returned, png};
  auto give_back = [](void* i, const void* data, std::size_t size) {
    auto* in = static_cast<Info*>(i);
    *in->returned = {in->returned->calls + 1, data, size};
    delete in->png;
  };
  CGDataProviderRef provider =
      CGDataProviderCreateWithData(&info, png->data(), png->size(), give_back);
  ASSERT_NE(provider, nullptr);
  CGImageRef image =
      CGImageCreateWithPNGDataProvider(provider, nullptr, true, kCGRenderingIntentDefault);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 40u);
  EXPECT_EQ(CGImageGetHeight(image), 30u);
  CGImageRelease(image);
  EXPECT_EQ(returned.calls, 0);
  const void* bytes = png->data();
  const std::size_t size = png->size();
  CGDataProviderRelease(provider);
  EXPECT_EQ(returned.calls, 1);
  EXPECT_EQ(returned.data, bytes);
  EXPECT_EQ(returned.size, size);

  EXPECT_EQ(CGDataProviderCreateWithData(&info, nullptr, 1, give_back), nullptr);
  EXPECT_EQ(returned.calls, 1);
  EXPECT_EQ(standin::live_cf_objects(), before);
}

}  // namespace
