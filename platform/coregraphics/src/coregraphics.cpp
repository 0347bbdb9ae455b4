#include <cairo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "pages.hpp"
#include "png_plain.hpp"
#include "reduce.hpp"
#include "standin/bitmap.hpp"
#include "standin/png.hpp"

namespace {

std::atomic<long> g_live{0};

// Every CF/CG stand-in object: reference counted, freed by its last release.
struct Object {
  Object() { g_live.fetch_add(1, std::memory_order_relaxed); }
  virtual ~Object() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  std::atomic<long> refs{1};
};

}  // namespace

struct StandinData : Object {
  UInt8* bytes = nullptr;
  std::size_t size = 0;
  ~StandinData() override { standin::cg::big_free(bytes, size); }
};

struct StandinDataProvider : Object {
  CFDataRef data = nullptr;
  ~StandinDataProvider() override { CFRelease(data); }
};

// A decoded picture. A plain PNG is inflated once, when the image is made
// (which checks it whole), and kept with its row filters undone; where it is
// drawn small its rows stream from there into the reduction, and the
// full-size pixels never exist. Anything else that needs the pixels has
// them in `surface`, made once.
struct StandinImage : Object {
  int width = 0;
  int height = 0;
  cairo_surface_t* surface = nullptr;
  std::unique_ptr<standin::png::PlainPicture> plain;  // while `surface` is still to be made
  ~StandinImage() override {
    if (surface) cairo_surface_destroy(surface);
  }
};

struct StandinContext : Object {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  CGInterpolationQuality quality = kCGInterpolationDefault;
  ~StandinContext() override {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
};

namespace {

Object* object(CFTypeRef ref) {
  return const_cast<Object*>(static_cast<const Object*>(ref));
}

cairo_filter_t filter_for(CGInterpolationQuality q) {
  switch (q) {
    case kCGInterpolationNone:
      return CAIRO_FILTER_NEAREST;
    case kCGInterpolationLow:
      return CAIRO_FILTER_FAST;
    case kCGInterpolationHigh:
      return CAIRO_FILTER_BEST;
    default:
      return CAIRO_FILTER_GOOD;
  }
}

// The image's full-size pixels, made now if they were deferred; null only
// when memory runs out.
cairo_surface_t* pixels(StandinImage* image) {
  if (image->surface == nullptr && image->plain) {
    cairo_surface_t* s = standin::cg::uncleared_surface(image->width, image->height);
    if (s == nullptr) return nullptr;
    unsigned char* data = cairo_image_surface_get_data(s);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s));
    for (int y = 0; y < image->height; ++y)
      image->plain->row(static_cast<std::uint32_t>(y), data + static_cast<std::size_t>(y) * stride);
    cairo_surface_mark_dirty(s);
    image->surface = s;
    image->plain.reset();
  }
  return image->surface;
}

bool draw_reduced(cairo_t* cr, StandinImage* image) {
  if (image->surface == nullptr && image->plain) {
    const standin::png::PlainPicture& plain = *image->plain;
    if (plain.rgb_row(0) != nullptr)  // opaque: its rows are summed as they are kept
      return standin::cg::draw_reduced(
          cr, image->width, image->height,
          [&](int y) { return plain.rgb_row(static_cast<std::uint32_t>(y)); },
          standin::cg::RowLayout::opaque_rgb);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image->width) * 4);
    return standin::cg::draw_reduced(cr, image->width, image->height,
                                     [&](int y) -> const std::uint8_t* {
                                       plain.row(static_cast<std::uint32_t>(y), row.data());
                                       return row.data();
                                     });
  }
  if (pixels(image) == nullptr) return false;
  cairo_surface_t* s = image->surface;
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s));
  return standin::cg::draw_reduced(cr, image->width, image->height, [&](int y) {
    return data + static_cast<std::size_t>(y) * stride;
  });
}

}  // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef ref) {
  object(ref)->refs.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void CFRelease(CFTypeRef ref) {
  Object* o = object(ref);
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  auto* d = new (std::nothrow) StandinData;
  if (d == nullptr) return nullptr;
  d->size = static_cast<std::size_t>(length);
  d->bytes = static_cast<UInt8*>(standin::cg::big_alloc(d->size));
  if (d->bytes == nullptr) {
    delete d;
    return nullptr;
  }
  if (length > 0) std::memcpy(d->bytes, bytes, d->size);
  return d;
}

CFIndex CFDataGetLength(CFDataRef data) {
  return static_cast<CFIndex>(data->size);
}
const UInt8* CFDataGetBytePtr(CFDataRef data) {
  return data->bytes;
}

CGDataProviderRef CGDataProviderCreateWithCFData(CFDataRef data) {
  if (data == nullptr) return nullptr;
  auto* p = new (std::nothrow) StandinDataProvider;
  if (p == nullptr) return nullptr;
  p->data = static_cast<CFDataRef>(CFRetain(data));
  return p;
}

void CGDataProviderRelease(CGDataProviderRef provider) {
  if (provider) CFRelease(provider);
}

CGImageRef CGImageCreateWithPNGDataProvider(CGDataProviderRef source, const CGFloat*, bool,
                                            CGColorRenderingIntent) {
  if (source == nullptr) return nullptr;
  CFDataRef data = source->data;
  auto* image = new (std::nothrow) StandinImage;
  if (image == nullptr) return nullptr;
  if (auto plain = standin::png::PlainPicture::read(data->bytes, data->size)) {
    image->width = static_cast<int>(plain->width());
    image->height = static_cast<int>(plain->height());
    image->plain = std::move(plain);
    return image;
  }
  image->surface = standin::png::decode(data->bytes, data->size);
  if (image->surface == nullptr) {
    delete image;
    return nullptr;
  }
  image->width = cairo_image_surface_get_width(image->surface);
  image->height = cairo_image_surface_get_height(image->surface);
  return image;
}

std::size_t CGImageGetWidth(CGImageRef image) {
  return static_cast<std::size_t>(image->width);
}
std::size_t CGImageGetHeight(CGImageRef image) {
  return static_cast<std::size_t>(image->height);
}

void CGImageRelease(CGImageRef image) {
  if (image) CFRelease(image);
}

void CGContextScaleCTM(CGContextRef context, CGFloat sx, CGFloat sy) {
  cairo_scale(context->cr, sx, sy);
}

void CGContextSetInterpolationQuality(CGContextRef context, CGInterpolationQuality quality) {
  context->quality = quality;
}

void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image) {
  if (context == nullptr || image == nullptr) return;
  const int w = image->width, h = image->height;
  if (w <= 0 || h <= 0 || !(rect.size.width != 0) || !(rect.size.height != 0)) return;
  cairo_t* cr = context->cr;
  cairo_save(cr);
  // User space is y-up (the context's matrix flips cairo's y-down device
  // space); the image's first row belongs at the rectangle's top edge.
  cairo_translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
  cairo_scale(cr, rect.size.width / w, -rect.size.height / h);
  // cairo's best filter costs a kernel's width per drawn pixel, which for a
  // large picture drawn small is most of a thumbnail's time.
  if (context->quality == kCGInterpolationHigh && draw_reduced(cr, image)) {
    cairo_restore(cr);
    return;
  }
  if (pixels(image) == nullptr) {
    cairo_restore(cr);
    return;
  }
  cairo_set_source_surface(cr, image->surface, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, filter_for(context->quality));
  // Padding keeps stretched edges opaque instead of fading into the outside.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

void CGContextRelease(CGContextRef context) {
  if (context) CFRelease(context);
}

}  // extern "C"

namespace standin {

CGContextRef bitmap_context_create(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                  static_cast<int>(height));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  auto* c = new StandinContext;
  c->surface = s;
  c->cr = cairo_create(s);
  cairo_matrix_t flip;
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, static_cast<double>(height));
  cairo_set_matrix(c->cr, &flip);
  return c;
}

std::uint32_t bitmap_context_pixel(CGContextRef context, std::size_t x, std::size_t y) {
  cairo_surface_flush(context->surface);
  const unsigned char* data = cairo_image_surface_get_data(context->surface);
  auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(context->surface));
  std::uint32_t px;
  std::memcpy(&px, data + y * stride + x * 4, 4);
  return px;
}

bool bitmap_context_write_png(CGContextRef context, int fd) {
  cairo_surface_flush(context->surface);
  return standin::png::write(
      fd, static_cast<std::uint32_t>(cairo_image_surface_get_width(context->surface)),
      static_cast<std::uint32_t>(cairo_image_surface_get_height(context->surface)),
      {png::Order::bgra, png::Alpha::premultiplied}, cairo_image_surface_get_data(context->surface),
      static_cast<std::size_t>(cairo_image_surface_get_stride(context->surface)));
}

CGInterpolationQuality context_interpolation_quality(CGContextRef context) {
  return context->quality;
}

long live_cf_objects() {
  return g_live.load(std::memory_order_relaxed);
}

}  // namespace standin
