#include "preview/controller.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <design_preview/archive.hpp>
#include <design_preview/model.hpp>

#include "macos/foundation.hpp"
#include "viewer/model_view.hpp"

namespace preview {
namespace {

using namespace macos;

macos::ClassSlot g_controller;

template <class T>
T* promised(T* object, const char* what) {
  if (object == nullptr) fatal("platform returned nil: ", what);
  return object;
}

// The NSData deallocator: it shares the picture's bytes, so the data object
// needs no copy, and lets go of them when the data object does. Every copy
// of the block shares the one buffer.
struct FreeBytes {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  void operator()(void*, NSUInteger) { bytes.reset(); }
};
using FreeBytesBlock = StackBlock<FreeBytes, void, void*, NSUInteger>;

// An image view of the picture, or nothing when AppKit cannot decode it.
Retained<NSView> picture_view(design_preview::ThumbnailPicture picture) {
  // Moving the vector keeps its buffer where it is, so `bytes` stays valid
  // for as long as any copy of the block holds it.
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(picture.bytes));
  void* bytes = shared->data();
  const NSUInteger length = shared->size();
  Retained<NSImage> image;
  {
    FreeBytesBlock deallocator(FreeBytes{std::move(shared)});
    Retained<NSData> data = NSData::create(bytes, length, deallocator.get());
    promised(data.get(), "NSData initWithBytesNoCopy:length:deallocator:");
    image = NSImage::create(data.get());
  }
  if (!image) return {};
  // A convenience constructor lends the view; the steps release it after
  // `fill`, so a reference of our own is taken here to balance that.
  Retained<NSImageView> view =
      retain(promised(NSImageView::imageViewWithImage(image.get()), "imageViewWithImage:"));
  view->setImageScaling(kScaleProportionallyUpOrDown);
  return view;
}

// What the document can show: its model, else its thumbnail picture.
Retained<NSView> content_of(const std::string& path) {
  if (std::optional<design_preview::PreviewModel> model = design_preview::model(path)) {
    if (Retained<NSView> view = viewer::ModelView::create(std::move(*model))) return view;
  }
  if (std::optional<design_preview::ThumbnailPicture> picture = design_preview::picture(path)) {
    return picture_view(std::move(*picture));
  }
  return {};
}

}  // namespace

void load_view(id self, SEL) {
  Retained<NSView> root = NSView::make();
  as<NSViewController>(self)->setView(promised(root.get(), "NSView new"));
  root = {};
  as<NSViewController>(self)->setPreferredContentSize(kPreferredContentSize);
}

void fill(id self, id content) {
  // The controller's `view` getter lends the root view; the steps release a
  // local reference when done, so one is taken here.
  Retained<NSView> root =
      retain(promised(as<NSViewController>(self)->view(), "NSViewController view"));
  NSView* view = as<NSView>(content);
  view->setFrame(root->bounds());
  view->setAutoresizingMask(kFollowsSuperviewSize);
  root->addSubview(view);
}

void prepare(id self, SEL, id url, Block* handler) {
  Retained<NSView> content;
  if (std::optional<std::string> path = file(as<NSURL>(url))) content = content_of(*path);
  if (content) {
    fill(self, content.get());
    content = {};
    call_block<void, id>(handler, nil);
    return;
  }
  Retained<NSError> error = make_error(kCocoaErrorDomain, kFileReadCorruptFileError);
  call_block<void, id>(handler, error.get());
}

void register_classes() {
  define_once(
      g_controller,
      [](ClassDefinition& c) {
        c.protocol("NSObject");
        c.protocol("QLPreviewingController");
        c.method<"preparePreviewOfFileAtURL:completionHandler:", &prepare>();
        c.method<"loadView", &load_view>();
      },
      "BrindlewaxPreviewController", cls<"NSViewController">());
  viewer::register_model_view();
}

}  // namespace preview
