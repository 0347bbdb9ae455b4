#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "affine.hpp"
#include "cairo_loaded.hpp"
#include "pages.hpp"
#include "png_decode.hpp"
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

// Bytes read in place: a CFData's, kept retained, or the caller's, handed
// back through `release`.
struct StandinDataProvider : Object {
  const UInt8* bytes = nullptr;
  std::size_t size = 0;
  CFDataRef data = nullptr;
  void* info = nullptr;
  CGDataProviderReleaseDataCallback release = nullptr;
  ~StandinDataProvider() override {
    if (data) CFRelease(data);
    if (release) release(info, bytes, size);
  }
};

// A decoded picture. A plain PNG is inflated once, when the image is made
// (which checks it whole), and kept with its row filters undone; where it is
// drawn small its rows stream from there into the reduction, and the
// full-size pixels never exist. Anything else that needs the pixels has
// them in `pixels`, made once.
struct StandinImage : Object {
  int width = 0;
  int height = 0;
  standin::cg::Bitmap pixels;
  std::unique_ptr<standin::png::PlainPicture> plain;  // while `pixels` are still to be made
};

// The stand-in draws what a thumbnail draws (a picture shrunk at high
// quality) itself, and hands any other drawing to cairo.
struct StandinContext : Object {
  standin::cg::Bitmap bitmap;
  standin::cg::Affine ctm;
  // The scales that made `ctm` from the flip, for cairo to take the same
  // steps: its inverse of the matrix is made step by step as well.
  std::vector<std::array<CGFloat, 2>> scales;
  // A step cairo would have refused (a scale by 0, say): from then on
  // nothing is drawn, as cairo draws nothing after an error.
  bool broken = false;
  CGInterpolationQuality quality = kCGInterpolationDefault;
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

// The image's full-size pixels, made now if they were deferred; null data
// only when memory runs out.
const standin::cg::Bitmap& pixels(StandinImage* image) {
  if (image->pixels.data() == nullptr && image->plain) {
    standin::cg::Bitmap b = standin::cg::Bitmap::uncleared(image->width, image->height);
    if (b.data() == nullptr) return image->pixels;
    for (int y = 0; y < image->height; ++y)
      image->plain->row(static_cast<std::uint32_t>(y), b.row(y));
    image->pixels = std::move(b);
    image->plain.reset();
  }
  return image->pixels;
}

bool draw_reduced(const standin::cg::Bitmap& target, const standin::cg::Affine& m,
                  StandinImage* image) {
  if (image->pixels.data() == nullptr && image->plain) {
    const standin::png::PlainPicture& plain = *image->plain;
    if (plain.rgb_row(0) != nullptr)  // opaque: its rows are summed as they are kept
      return standin::cg::draw_reduced(
          target, m, image->width, image->height,
          [&](int y) { return plain.rgb_row(static_cast<std::uint32_t>(y)); },
          standin::cg::RowLayout::opaque_rgb);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image->width) * 4);
    return standin::cg::draw_reduced(target, m, image->width, image->height,
                                     [&](int y) -> const std::uint8_t* {
                                       plain.row(static_cast<std::uint32_t>(y), row.data());
                                       return row.data();
                                     });
  }
  const standin::cg::Bitmap& p = pixels(image);
  if (p.data() == nullptr) return false;
  return standin::cg::draw_reduced(target, m, image->width, image->height,
                                   [&](int y) { return p.row(y); });
}

bool draw_unscaled(const standin::cg::Bitmap& target, const standin::cg::Affine& m,
                   StandinImage* image) {
  if (image->pixels.data() == nullptr && image->plain) {
    const standin::png::PlainPicture& plain = *image->plain;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image->width) * 4);
    return standin::cg::draw_unscaled(target, m, image->width, image->height,
                                      [&](int y) -> const std::uint8_t* {
                                        plain.row(static_cast<std::uint32_t>(y), row.data());
                                        return row.data();
                                      });
  }
  const standin::cg::Bitmap& p = pixels(image);
  if (p.data() == nullptr) return false;
  return standin::cg::draw_unscaled(target, m, image->width, image->height,
                                    [&](int y) { return p.row(y); });
}

// The picture through cairo, with the filter for the context's quality,
// stretched to `rect` as CGContextDrawImage says.
void draw_with_cairo(StandinContext* context, CGRect rect, StandinImage* image) {
  const standin::cg::Cairo* c = standin::cg::cairo();
  if (c == nullptr) return;
  const standin::cg::Bitmap& p = pixels(image);
  const standin::cg::Bitmap& target = context->bitmap;
  standin::cg::paint_into(*c, target, p, [&](cairo_t* cr, cairo_surface_t* from) {
    const cairo_matrix_t flip{1, 0, 0, -1, 0, static_cast<double>(target.height())};
    c->set_matrix(cr, &flip);
    for (const auto& [sx, sy] : context->scales) c->scale(cr, sx, sy);
    c->translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
    c->scale(cr, rect.size.width / image->width, -rect.size.height / image->height);
    c->set_source_surface(cr, from, 0, 0);
    cairo_pattern_t* pattern = c->get_source(cr);
    c->pattern_set_filter(pattern, filter_for(context->quality));
    // Padding keeps stretched edges opaque instead of fading into the outside.
    c->pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    c->rectangle(cr, 0, 0, image->width, image->height);
    c->fill(cr);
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
  p->bytes = data->bytes;
  p->size = data->size;
  return p;
}

CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, std::size_t size,
                                               CGDataProviderReleaseDataCallback release) {
  if (data == nullptr && size > 0) return nullptr;
  auto* p = new (std::nothrow) StandinDataProvider;
  if (p == nullptr) return nullptr;
  p->bytes = static_cast<const UInt8*>(data);
  p->size = size;
  p->info = info;
  p->release = release;
  return p;
}

void CGDataProviderRelease(CGDataProviderRef provider) {
  if (provider) CFRelease(provider);
}

CGImageRef CGImageCreateWithPNGDataProvider(CGDataProviderRef source, const CGFloat*, bool,
                                            CGColorRenderingIntent) {
  if (source == nullptr) return nullptr;
  auto* image = new (std::nothrow) StandinImage;
  if (image == nullptr) return nullptr;
  if (auto plain = standin::png::PlainPicture::read(source->bytes, source->size)) {
    image->width = static_cast<int>(plain->width());
    image->height = static_cast<int>(plain->height());
    image->plain = std::move(plain);
    return image;
  }
  if (!standin::png::decode(source->bytes, source->size, image->pixels)) {
    delete image;
    return nullptr;
  }
  image->width = image->pixels.width();
  image->height = image->pixels.height();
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
  if (!context->ctm.scale(sx, sy)) context->broken = true;
  context->scales.push_back({sx, sy});
}

void CGContextSetInterpolationQuality(CGContextRef context, CGInterpolationQuality quality) {
  context->quality = quality;
}

void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image) {
  if (context == nullptr || image == nullptr) return;
  const int w = image->width, h = image->height;
  if (w <= 0 || h <= 0 || !(rect.size.width != 0) || !(rect.size.height != 0)) return;
  if (context->broken) return;
  // User space is y-up (the context's matrix flips the bitmap's y-down
  // rows); the image's first row belongs at the rectangle's top edge.
  standin::cg::Affine m = context->ctm;
  if (!m.translate(rect.origin.x, rect.origin.y + rect.size.height) ||
      !m.scale(rect.size.width / w, -rect.size.height / h)) {
    context->broken = true;
    return;
  }
  // cairo's best filter costs a kernel's width per drawn pixel, which for a
  // large picture drawn small is most of a thumbnail's time.
  if (context->quality == kCGInterpolationHigh && draw_reduced(context->bitmap, m, image)) return;
  if (draw_unscaled(context->bitmap, m, image)) return;
  draw_with_cairo(context, rect, image);
}

void CGContextRelease(CGContextRef context) {
  if (context) CFRelease(context);
}

}  // extern "C"

namespace standin {

CGContextRef bitmap_context_create(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return nullptr;
  cg::Bitmap bitmap = cg::Bitmap::transparent(static_cast<int>(width), static_cast<int>(height));
  if (bitmap.data() == nullptr) return nullptr;
  auto* c = new (std::nothrow) StandinContext;
  if (c == nullptr) return nullptr;
  c->bitmap = std::move(bitmap);
  c->ctm.yy = -1;
  c->ctm.y0 = static_cast<double>(height);
  return c;
}

std::uint32_t bitmap_context_pixel(CGContextRef context, std::size_t x, std::size_t y) {
  std::uint32_t px;
  std::memcpy(&px, context->bitmap.row(static_cast<int>(y)) + x * 4, 4);
  return px;
}

bool bitmap_context_write_png(CGContextRef context, int fd) {
  const cg::Bitmap& b = context->bitmap;
  return standin::png::write(fd, static_cast<std::uint32_t>(b.width()),
                             static_cast<std::uint32_t>(b.height()),
                             {png::Order::bgra, png::Alpha::premultiplied}, b.data(), b.stride());
}

CGInterpolationQuality context_interpolation_quality(CGContextRef context) {
  return context->quality;
}

long live_cf_objects() {
  return g_live.load(std::memory_order_relaxed);
}

}  // namespace standin
