#include "preview/controller.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <design_preview/archive.hpp>
#include <design_preview/model.hpp>

#include "macos/block.hpp"
#include "macos/define.hpp"
#include "macos/foundation.hpp"
#include "viewer/model_view.hpp"

namespace preview {
namespace {

using macos::Block;
using macos::cls;
using macos::NSUInteger;
using macos::Object;
using macos::sel;
using macos::send;

macos::DefinedClass g_controller;

id promised(id object, const char* what) {
  if (object == nil) macos::fatal("platform returned nil: ", what);
  return object;
}

// The NSData deallocator: it holds the picture's bytes, so the data object
// needs no copy, and frees them when the data object lets go of them.
struct FreeBytes {
  std::vector<std::uint8_t> bytes;
  void operator()(void*, NSUInteger) { std::vector<std::uint8_t>().swap(bytes); }
};
using FreeBytesBlock = macos::StackBlock<FreeBytes, void, void*, NSUInteger>;

// An image view of the picture, or nothing when AppKit cannot decode it.
Object picture_view(design_preview::ThumbnailPicture picture) {
  void* bytes = picture.bytes.data();
  const auto length = static_cast<NSUInteger>(picture.bytes.size());
  Object image;
  {
    // Moving the vector keeps its buffer where it is, so `bytes` stays
    // valid in the block's heap copy that the data object keeps.
    FreeBytesBlock deallocator(FreeBytes{std::move(picture.bytes)});
    Object data = Object::adopt(promised(
        send(send(cls<"NSData">(), sel<"alloc">()),
             sel<"initWithBytesNoCopy:length:deallocator:">(), bytes, length, deallocator.get()),
        "NSData initWithBytesNoCopy:length:deallocator:"));
    image = Object::adopt(
        send(send(cls<"NSImage">(), sel<"alloc">()), sel<"initWithData:">(), data.get()));
  }
  if (!image) return {};
  Object view =
      Object::retain(promised(send(cls<"NSImageView">(), sel<"imageViewWithImage:">(), image.get()),
                              "imageViewWithImage:"));
  send<void>(view.get(), sel<"setImageScaling:">(), kScaleProportionallyUpOrDown);
  return view;
}

// What the document can show: its model, else its thumbnail picture.
Object content_of(const std::string& path) {
  if (std::optional<design_preview::PreviewModel> model = design_preview::model(path)) {
    if (Object view = viewer::ModelView::create(std::move(*model))) return view;
  }
  if (std::optional<design_preview::ThumbnailPicture> picture = design_preview::picture(path)) {
    return picture_view(std::move(*picture));
  }
  return {};
}

}  // namespace

void load_view(id self, SEL) {
  Object root = Object::adopt(promised(send(cls<"NSView">(), sel<"new">()), "NSView new"));
  send<void>(self, sel<"setView:">(), root.get());
  root = {};
  send<void>(self, sel<"setPreferredContentSize:">(), kPreferredContentSize);
}

void fill(id self, id content) {
  Object root = Object::retain(promised(send(self, sel<"view">()), "NSViewController view"));
  send<void>(content, sel<"setFrame:">(), send<CGRect>(root.get(), sel<"bounds">()));
  send<void>(content, sel<"setAutoresizingMask:">(), kFollowsSuperviewSize);
  send<void>(root.get(), sel<"addSubview:">(), content);
}

void prepare(id self, SEL, id url, Block* handler) {
  Object content;
  if (std::optional<std::string> path = macos::file(url)) content = content_of(*path);
  if (content) {
    fill(self, content.get());
    content = {};
    macos::call_block<void>(handler, static_cast<id>(nil));
    return;
  }
  Object error = macos::make_error(macos::kCocoaErrorDomain, macos::kFileReadCorruptFileError);
  macos::call_block<void>(handler, error.get());
}

void register_classes() {
  macos::define_once(
      g_controller,
      [](macos::ClassDefinition& c) {
        c.protocol("NSObject");
        c.protocol("QLPreviewingController");
        c.method<"preparePreviewOfFileAtURL:completionHandler:", &prepare>();
        c.method<"loadView", &load_view>();
      },
      "BrindlewaxPreviewController", cls<"NSViewController">());
  viewer::register_model_view();
}

}  // namespace preview
