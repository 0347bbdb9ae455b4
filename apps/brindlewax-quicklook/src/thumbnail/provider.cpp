#include "thumbnail/provider.hpp"

#include <cmath>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "macos/foundation.hpp"

namespace thumbnail {
namespace {

using namespace macos;

struct ProviderDeleter {
  void operator()(CGDataProviderRef p) const { CGDataProviderRelease(p); }
};
struct ImageDeleter {
  void operator()(CGImageRef i) const { CGImageRelease(i); }
};

// What the drawing block captures: it shares the PNG bytes with every copy
// of the block, so copying the block never copies the picture.
struct Drawing {
  SharedPicture picture;
  CGRect rect;
  BOOL operator()(CGContextRef context) { return draw(context, picture, rect) ? YES : NO; }
};
using DrawingBlock = StackBlock<Drawing, BOOL, CGContextRef>;

void complete(Block* handler, QLThumbnailReply* reply, NSError* error) {
  call_block<void, id, id>(handler, reply, error);
}

// -provideThumbnailForFileRequest:completionHandler:
void provide(id, SEL, id request_id, Block* handler) {
  // Called on a Quick Look worker thread: what this request autoreleases
  // (the reply, the URL's conversions) goes when it has been answered.
  AutoreleasePool pool;
  QLFileThumbnailRequest* request = as<QLFileThumbnailRequest>(request_id);
  // The request lends its URL; the steps release it on both paths, so a
  // reference of our own is taken to balance that.
  Retained<NSURL> url = retain(request->fileURL());
  if (!url) fatal("thumbnail request without a file URL");
  const CGSize maximum = request->maximumSize();
  const CGFloat scale = request->scale();

  std::optional<design_preview::ThumbnailPicture> picture;
  if (std::optional<std::string> path = file(url.get())) picture = design_preview::picture(*path);
  std::optional<Fit> sizes =
      picture ? fit(picture->width, picture->height, maximum, scale) : std::nullopt;
  if (!sizes) {
    url = {};
    Retained<NSError> error = make_error(kCocoaErrorDomain, kFileReadCorruptFileError);
    complete(handler, nullptr, error.get());
    return;
  }

  DrawingBlock block(Drawing{
      std::make_shared<const design_preview::ThumbnailPicture>(std::move(*picture)), sizes->rect});
  Block* heap = block.copy_to_heap();
  QLThumbnailReply* made = QLThumbnailReply::replyWithContextSize(sizes->context, heap);
  if (made == nullptr) fatal("QLThumbnailReply returned no reply");
  // The factory's reply is not ours; hold a reference of our own until the
  // handler has it.
  Retained<QLThumbnailReply> reply = retain(made);
  _Block_release(heap);
  url = {};
  complete(handler, reply.get(), nullptr);
}

macos::ClassSlot g_provider;

}  // namespace

std::optional<Fit> fit(std::uint32_t width, std::uint32_t height, CGSize maximum, CGFloat scale) {
  auto usable = [](CGFloat v) { return std::isfinite(v) && v > 0; };
  if (!usable(maximum.width) || !usable(maximum.height) || width == 0 || height == 0)
    return std::nullopt;
  const double w = width;
  const double h = height;
  const double f = std::min(maximum.width / w, maximum.height / h);
  const double s = usable(scale) ? scale : 1.0;
  return Fit{CGSize{w * f, h * f}, CGRect{CGPoint{0, 0}, CGSize{s * w * f, s * h * f}}};
}

void let_go_of_picture(void* info, const void*, std::size_t) {
  delete static_cast<SharedPicture*>(info);
}

bool draw(CGContextRef context, const SharedPicture& picture, CGRect rect) {
  // The provider reads the PNG bytes in place and holds a share of the
  // picture for as long as it lives: an image keeps its provider, and Core
  // Graphics may keep the image past this call.
  auto* share = new (std::nothrow) SharedPicture(picture);
  if (share == nullptr) return false;
  std::unique_ptr<std::remove_pointer_t<CGDataProviderRef>, ProviderDeleter> provider(
      CGDataProviderCreateWithData(share, picture->bytes.data(), picture->bytes.size(),
                                   &let_go_of_picture));
  if (!provider) {
    delete share;
    return false;
  }
  std::unique_ptr<std::remove_pointer_t<CGImageRef>, ImageDeleter> image(
      CGImageCreateWithPNGDataProvider(provider.get(), nullptr, true, kCGRenderingIntentDefault));
  if (!image) return false;
  CGContextSetInterpolationQuality(context, kCGInterpolationHigh);
  CGContextDrawImage(context, rect, image.get());
  return true;
}

void register_classes() {
  define_once(
      g_provider,
      [](ClassDefinition& c) {
        c.method<"provideThumbnailForFileRequest:completionHandler:", &provide>();
      },
      "BrindlewaxThumbnailProvider", cls<"QLThumbnailProvider">());
}

}  // namespace thumbnail
