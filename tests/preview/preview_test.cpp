/*
 * Drives BrindlewaxPreviewController through Objective-C messages and checks what its root view
 * ends up holding: a model view, a picture, or nothing beside an error. Document builders give a
 * path, a URL helper wraps it, and prepare() loads the view, sends the request and gathers the
 * outcome in a Prepared for the tests to inspect. Live-object counts, the autorelease pool and
 * injected Metal failures are shared by the whole process, so the table-driven test drains the
 * pool before it counts and clears failures afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "macos/foundation.hpp"
#include "preview/controller.hpp"
#include "standin/appkit.hpp"
#include "standin/appkit_ui.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"

namespace {

using fixture::document;
using macos::cls;
using macos::NSUInteger;
using macos::Object;
using macos::sel;
using macos::send;

// The function-local static builds the document on the first call only; later calls, from other
// tests too, get the same path back.
std::string model_and_thumbnail() {
  static const std::string p = document("both.brindlewax", fixture::solid(),
                                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return p;
}
std::string broken_mesh_and_thumbnail() {
  static const std::string p = document("broken-mesh.brindlewax", fixture::broken_preview(),
                                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return p;
}
std::string thumbnail_only() {
  static const std::string p = document("thumbnail-only.brindlewax", std::nullopt,
                                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return p;
}
// The mesh is present but broken rather than left out, so the controller has to try it, fail, and
// then find no thumbnail to fall back on.
std::string neither() {
  static const std::string p =
      document("neither.brindlewax", fixture::broken_preview(), std::nullopt);
  return p;
}
std::string undecodable_thumbnail() {
  static const std::string p =
      document("undecodable.brindlewax", std::nullopt, fixture::undecodable_png(64, 32, 4096));
  return p;
}

// The URL is lent through the autorelease pool: a caller that keeps it across a drain must retain
// it first.
id file_url(const std::string& path) {
  return send(cls<"NSURL">(),
              sel<"fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:">(), path.c_str(),
              static_cast<BOOL>(NO), static_cast<id>(nil));
}

// The path part still names a real file, so a controller that looked at the path and ignored the
// scheme would wrongly show the document.
id other_scheme_url(const std::string& path) {
  Object s = macos::make_string("https://localhost" + path);
  return send(cls<"NSURL">(), sel<"URLWithString:">(), s.get());
}

// Holds pointers so that the count and the error land in the caller's Prepared. The error is only
// lent for the call, hence the retain; on success it stays empty.
struct Handler {
  int* calls;
  Object* error;
  void operator()(id e) {
    ++*calls;
    *error = Object::retain(e);
  }
};

// `root` and `subviews` are unowned and stay usable only while `controller` is alive. `subviews`
// is a snapshot taken when prepare() ends.
struct Prepared {
  Object controller;
  int calls = 0;
  Object error;
  id root = nil;  // lent by the controller
  std::vector<id> subviews;
};

// Loads a new controller's view, gives it `root_size` when there is one,
// and asks it to prepare `url`, as Quick Look does.
Prepared prepare(id url, std::optional<CGSize> root_size = CGSize{640, 480}) {
  // The controller's class exists in the runtime only after registration, so this comes before the
  // lookup below.
  preview::register_classes();
  Prepared p;
  p.controller = Object::adopt(
      send(send(cls<"BrindlewaxPreviewController">(), sel<"alloc">()), sel<"init">()));
  p.root = send(p.controller.get(), sel<"view">());
  // Sized before the request, because the content view takes its frame from the root's bounds;
  // with nullopt the root keeps its initial empty size.
  if (root_size) send<void>(p.root, sel<"setFrameSize:">(), *root_size);
  // The block lives on this stack frame and points into `p`, so the completion has to run before
  // this function returns.
  macos::StackBlock<Handler, void, id> handler(Handler{&p.calls, &p.error});
  send<void>(p.controller.get(), sel<"preparePreviewOfFileAtURL:completionHandler:">(), url,
             handler.get());
  p.subviews = standin::appkit::subviews(p.root);
  return p;
}

// Walks up the superclasses, so an instance of a subclass matches too. A nil object has class Nil
// and gives false.
bool is_kind(id object, const char* name) {
  for (Class c = object_getClass(object); c != Nil; c = class_getSuperclass(c)) {
    if (std::string(class_getName(c)) == name) return true;
  }
  return false;
}

// A failed ASSERT leaves only this helper, not the calling test; it keeps the messages below from
// going to an empty error.
void expect_error(const Prepared& p) {
  ASSERT_TRUE(p.error);
  EXPECT_EQ(standin::string_bytes(send(p.error.get(), sel<"domain">())), "NSCocoaErrorDomain");
  EXPECT_EQ(send<macos::NSInteger>(p.error.get(), sel<"code">()), 259);
  EXPECT_EQ(send(p.error.get(), sel<"userInfo">()), nil);
  EXPECT_TRUE(p.subviews.empty());
}

bool has_opaque_pixel(const standin::Pixels& image) {
  // Pixels are four bytes in the order blue, green, red, alpha, so alpha sits at 3, 7, 11 and so
  // on.
  for (std::size_t i = 3; i < image.bgra.size(); i += 4) {
    if (image.bgra[i] == 255) return true;
  }
  return false;
}

// Bytes this process has read from files so far.
long bytes_read() {
  // Linux lists one "name: value" pair per line here. rchar counts bytes returned by read calls
  // even when they come from the page cache, so a file read before still counts.
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // If the counter can't be read, both samples are -1 and their difference is 0, which the 4 MiB
  // check in the thumbnail test rejects.
  return -1;
}

enum class Shows { model, picture, error };

// `url` is a function because the table is initialised before main: documents and URLs are made
// only when the case runs.
struct Case {
  const char* name;
  std::function<id()> url;
  Shows shows;
  bool no_device = false;
};

const Case kCases[] = {
    {"mesh_and_thumbnail_show_the_model", [] { return file_url(model_and_thumbnail()); },
     Shows::model},
    {"broken_mesh_shows_the_thumbnail", [] { return file_url(broken_mesh_and_thumbnail()); },
     Shows::picture},
    {"missing_mesh_shows_the_thumbnail", [] { return file_url(thumbnail_only()); }, Shows::picture},
    {"no_metal_device_shows_the_thumbnail", [] { return file_url(model_and_thumbnail()); },
     Shows::picture, true},
    {"neither_is_the_error", [] { return file_url(neither()); }, Shows::error},
    {"thumbnail_that_does_not_decode_is_the_error",
     [] { return file_url(undecodable_thumbnail()); }, Shows::error},
    {"missing_file_is_the_error",
     [] { return file_url(fixture::temp_dir() + "/absent.brindlewax"); }, Shows::error},
    {"other_scheme_is_the_error_even_for_a_readable_document",
     [] { return other_scheme_url(model_and_thumbnail()); }, Shows::error},
    {"nil_url_is_the_error", [] { return id{nil}; }, Shows::error},
};

class PrepareTest : public ::testing::TestWithParam<Case> {
 protected:
  // An injected failure would otherwise reach the next test; TearDown runs even when an ASSERT
  // ended the test early.
  void TearDown() override { standin::metal::clear_failures(); }
};

TEST_P(PrepareTest, CompletesOnceWithAtMostOneContentViewAndLeavesNothingBehind) {
  const Case& c = GetParam();
  // Registering before the baseline keeps anything registration creates out of the count.
  preview::register_classes();
  // Retained because the drain below would otherwise free it. It is alive at both counts, so it
  // cancels out.
  Object url = Object::retain(c.url());
  standin::drain_autorelease_pool();
  const long live = standin::live_objects();
  if (c.no_device) standin::metal::inject(standin::metal::Failure::device);
  {
    // The inner block destroys the controller and the error before the final count.
    Prepared p = prepare(url.get());
    EXPECT_EQ(p.calls, 1);
    if (c.shows == Shows::error) {
      expect_error(p);
    } else {
      EXPECT_FALSE(p.error);
      ASSERT_EQ(p.subviews.size(), 1u);
      id content = p.subviews[0];
      EXPECT_EQ(is_kind(content, "BrindlewaxModelView"), c.shows == Shows::model);
      EXPECT_EQ(is_kind(content, "NSImageView"), c.shows == Shows::picture);
    }
    standin::drain_autorelease_pool();
  }
  // A second drain, for objects that were autoreleased while the controller was being torn down.
  standin::drain_autorelease_pool();
  EXPECT_EQ(standin::live_objects(), live);
  EXPECT_EQ(standin::metal::live_objects(), 0);
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, PrepareTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Prepare, ModelViewCoversTheRootFollowsItsSizeAndRendersTheModel) {
  Object url = Object::retain(file_url(model_and_thumbnail()));
  Prepared p = prepare(url.get(), CGSize{300, 200});
  ASSERT_EQ(p.subviews.size(), 1u);
  id content = p.subviews[0];
  const CGRect frame = send<CGRect>(content, sel<"frame">());
  EXPECT_EQ(frame.origin.x, 0);
  EXPECT_EQ(frame.origin.y, 0);
  EXPECT_EQ(frame.size.width, 300);
  EXPECT_EQ(frame.size.height, 200);
  EXPECT_EQ(send<NSUInteger>(content, sel<"autoresizingMask">()), 18u);

  id layer = send(content, sel<"layer">());
  // The frame must already have been presented by the time the request completes, with no separate
  // draw step.
  ASSERT_EQ(standin::metal::presented_count(layer), 1u);
  std::optional<standin::Pixels> first = standin::metal::last_presented(layer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 300u);
  EXPECT_EQ(first->height, 200u);
  EXPECT_TRUE(has_opaque_pixel(*first));
  EXPECT_EQ(first->at(0, 0, 3), 0);  // transparent around the model

  send<void>(p.root, sel<"setFrameSize:">(), CGSize{500, 100});
  const CGRect resized = send<CGRect>(content, sel<"frame">());
  EXPECT_EQ(resized.size.width, 500);
  EXPECT_EQ(resized.size.height, 100);
  // A width of 500 proves a new frame was presented on resize; without one the last would still be
  // 300 wide.
  EXPECT_EQ(standin::metal::last_presented(layer)->width, 500u);
}

TEST(Prepare, PictureIsScaledProportionallyToFitAndCentred) {
  Object url = Object::retain(file_url(broken_mesh_and_thumbnail()));
  // 400 × 200 into 800 × 600: 800 × 400, with 100 points above and below.
  Prepared p = prepare(url.get(), CGSize{800, 600});
  ASSERT_EQ(p.subviews.size(), 1u);
  id content = p.subviews[0];
  EXPECT_EQ(send<NSUInteger>(content, sel<"imageScaling">()), 3u);
  EXPECT_EQ(send<NSUInteger>(content, sel<"autoresizingMask">()), 18u);
  // Scale 1 makes one pixel per point, so the probes below can use view coordinates.
  std::optional<standin::Pixels> shown = standin::appkit::render_image_view(content, 1);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->premultiplied);
  ASSERT_EQ(shown->width, 800u);
  ASSERT_EQ(shown->height, 600u);
  struct Probe {
    std::uint32_t x, y;
    int red, blue, alpha;
  };
  // The picture covers rows 100 to 499 and its colours meet at row 300. Rows 50 and 550 fall in
  // the clear bands, 110 and 290 in red, 310 in blue; 290 and 310 keep 10 rows away from the seam,
  // where scaling may blend the colours. Columns 0 and 799 show that it spans the full width.
  for (const Probe& probe :
       {Probe{400, 50, 0, 0, 0}, Probe{0, 110, 255, 0, 255}, Probe{799, 290, 255, 0, 255},
        Probe{400, 310, 0, 255, 255}, Probe{400, 550, 0, 0, 0}}) {
    EXPECT_EQ(shown->at(probe.x, probe.y, 2), probe.red) << probe.x << "," << probe.y;
    EXPECT_EQ(shown->at(probe.x, probe.y, 0), probe.blue) << probe.x << "," << probe.y;
    EXPECT_EQ(shown->at(probe.x, probe.y, 3), probe.alpha) << probe.x << "," << probe.y;
  }
  // However large the screen's scale, what is drawn stays bounded: 800 x
  // 600 points at scale 8 are drawn, at scale 9 (38.9 million pixels) not.
  EXPECT_TRUE(standin::appkit::render_image_view(content, 8));
  // Scale 8 makes 6400 x 4800, about 30.7 million pixels; scale 9 makes 7200 x 5400.
  EXPECT_FALSE(standin::appkit::render_image_view(content, 9));
}

TEST(Prepare, ThumbnailIsNotReadWhenTheModelIsShown) {
  // A thumbnail of 4 MB: reading it would show in the bytes read; the same
  // document with a broken mesh shows that the measure sees it.
  const fixture::Bytes big = fixture::two_colour_png(16, 16, 0x00FF00, 0x00FF00);
  auto padded = [&] {
    fixture::Bytes b = big;
    // Bytes after IEND are ignored by decoders and by the picture checks.
    b.resize(4 << 20, 0);
    return b;
  };
  const std::string with_model = document("big-thumbnail.brindlewax", fixture::solid(), padded());
  const std::string without_model =
      document("big-thumbnail-broken-mesh.brindlewax", fixture::broken_preview(), padded());
  Object url = Object::retain(file_url(with_model));
  // The first model view of a process may read a freshly compiled shading
  // program; only the request itself is measured.
  prepare(url.get());
  long before = bytes_read();
  Prepared shown = prepare(url.get());
  // The limit of 1 MiB leaves room for the rest of the document but is a quarter of the padded
  // thumbnail, so reading that would exceed it.
  EXPECT_LT(bytes_read() - before, 1 << 20);
  ASSERT_EQ(shown.subviews.size(), 1u);
  EXPECT_TRUE(is_kind(shown.subviews[0], "BrindlewaxModelView"));

  url = Object::retain(file_url(without_model));
  before = bytes_read();
  Prepared fallback = prepare(url.get());
  // The control: were the counter blind to these reads, the upper limit above would pass without
  // proving anything.
  EXPECT_GE(bytes_read() - before, 4 << 20);
}

TEST(Prepare, ContentFrameIsTheRootBoundsEvenWhenEmpty) {
  Object url = Object::retain(file_url(thumbnail_only()));
  Prepared p = prepare(url.get(), std::nullopt);
  ASSERT_EQ(p.subviews.size(), 1u);
  const CGRect frame = send<CGRect>(p.subviews[0], sel<"frame">());
  EXPECT_EQ(frame.size.width, 0);
  EXPECT_EQ(frame.size.height, 0);
}

TEST(LoadView, RootIsAPlainViewLoadedOnFirstUseWithThePreferredSize) {
  preview::register_classes();
  Object controller = Object::adopt(
      send(send(cls<"BrindlewaxPreviewController">(), sel<"alloc">()), sel<"init">()));
  // Has to be asked before `view`, since that message is what loads the view.
  EXPECT_EQ(send<BOOL>(controller.get(), sel<"isViewLoaded">()), NO);
  id root = send(controller.get(), sel<"view">());
  ASSERT_NE(root, nil);
  // Compares the exact class, so a subclass of NSView would fail.
  EXPECT_EQ(object_getClass(root), cls<"NSView">());
  EXPECT_EQ(send(controller.get(), sel<"view">()), root);
  const CGSize preferred = send<CGSize>(controller.get(), sel<"preferredContentSize">());
  EXPECT_EQ(preferred.width, 800.0);
  EXPECT_EQ(preferred.height, 600.0);
  const CGRect frame = send<CGRect>(root, sel<"frame">());
  // The preferred size is only advertised; the root itself is not sized to it.
  EXPECT_EQ(frame.size.width, 0);
  EXPECT_TRUE(standin::appkit::subviews(root).empty());
}

TEST(Register, DefinesBothClassesOnce) {
  preview::register_classes();
  Class controller = objc_getClass("BrindlewaxPreviewController");
  Class view = objc_getClass("BrindlewaxModelView");
  ASSERT_NE(controller, Nil);
  ASSERT_NE(view, Nil);
  // Registering again must leave the existing class in place: the pointer compared below stays the
  // same.
  preview::register_classes();
  EXPECT_EQ(objc_getClass("BrindlewaxPreviewController"), controller);
  EXPECT_EQ(class_getSuperclass(controller), objc_getClass("NSViewController"));
  // The encoding reads: returns void, 32 bytes of arguments, then self at 0, the selector at 8,
  // the URL object at 16 and the block (@?) at 24, each 8 bytes wide.
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(
                   controller, sel<"preparePreviewOfFileAtURL:completionHandler:">())),
               "v32@0:8@16@?24");
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(controller, sel<"loadView">())),
               "v16@0:8");
}

}  // namespace
