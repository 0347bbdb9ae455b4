#include "standin/appkit_ui.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "standin/appkit.hpp"
#include "standin/cairo_loaded.hpp"
#include "standin/foundation.hpp"
#include "standin/png.hpp"
#include "standin/runtime.hpp"

namespace standin::appkit {
namespace {

// Past this cairo cannot make an image surface.
constexpr double kMaxPixels = 32767;
// What an image view draws at most, in pixels, so its memory stays bounded
// at any screen scale (as much as the GPU's largest texture).
constexpr double kMaxDrawnPixels = 32 * 1024 * 1024;

// A failed initialiser gives up the object it was handed.
id give_up(id self) {
  send<void>(self, "release");
  return nil;
}

// --- NSViewController ---------------------------------------------------------

struct ControllerState {
  Retained view;
  CGSize preferred{0, 0};
};
State<ControllerState> g_controller;

id controller_init(id self, SEL) {
  self = send_super(self, class_named("NSViewController"), "init");
  if (self) g_controller.construct(self);
  return self;
}
// No nib files here: the name and bundle are ignored and the view comes
// from -loadView.
id controller_init_with_nib(id self, SEL, id, id) {
  return send(self, "init");
}

// Without a nib there is nothing to load; subclasses override this.
void controller_load_view(id, SEL) {}

id controller_view(id self, SEL) {
  if (!g_controller.of(self).view) send<void>(self, "loadView");
  return g_controller.of(self).view.get();
}
BOOL controller_is_view_loaded(id self, SEL) {
  return g_controller.of(self).view ? YES : NO;
}
void controller_set_view(id self, SEL, id view) {
  g_controller.of(self).view = Retained::retain(view);
}

// --- NSImage ------------------------------------------------------------------

// A picture is drawn with cairo, which a process loads only when it shows
// one: a preview of a model never maps it.
struct ImageState {
  cairo_surface_t* surface = nullptr;  // decoded picture, ARGB32, of the loaded cairo
  ~ImageState() {
    if (surface) cg::cairo()->surface_destroy(surface);
  }
};
State<ImageState> g_image;

// nil for data that is no PNG that decodes, as AppKit answers for
// data it cannot make an image of.
id image_init_with_data(id self, SEL, id data) {
  if (data == nil) return give_up(self);
  cairo_surface_t* surface =
      png::decode(static_cast<const std::uint8_t*>(send<const void*>(data, "bytes")),
                  send<NSUInteger>(data, "length"));
  if (surface == nullptr) return give_up(self);
  g_image.construct(self).surface = surface;
  return self;
}

CGSize image_size(id self, SEL) {
  const cg::Cairo& c = *cg::cairo();  // loaded: the image has a surface of it
  cairo_surface_t* s = g_image.of(self).surface;
  return CGSize{static_cast<CGFloat>(c.image_surface_get_width(s)),
                static_cast<CGFloat>(c.image_surface_get_height(s))};
}

// --- NSImageView --------------------------------------------------------------

struct ImageViewState {
  Retained image;
  NSUInteger scaling = kImageScaleProportionallyDown;
};
State<ImageViewState> g_image_view;

id image_view_init_with_frame(id self, SEL, CGRect frame) {
  self = send_super(self, class_named("NSImageView"), "initWithFrame:", frame);
  if (self) g_image_view.construct(self);
  return self;
}

// A view the size of the image, showing it; autoreleased, as convenience
// constructors answer.
id image_view_with_image(id cls, SEL, id image) {
  const CGSize size = image ? send<CGSize>(image, "size") : CGSize{0, 0};
  id view = send(send(cls, "alloc"), "initWithFrame:", CGRect{{0, 0}, size});
  if (!view) return nil;
  send<void>(view, "setImage:", image);
  return send(view, "autorelease");
}

// --- NSEvent ------------------------------------------------------------------

struct EventState {
  EventType type{};
  CGPoint location{0, 0};
  bool precise = false;
  double delta_y = 0;
  double magnification = 0;
};
State<EventState> g_event;

id make_event(const EventState& state) {
  define_appkit_ui();
  id event = send(class_named("NSEvent"), "alloc");
  g_event.construct(event, state);
  return event;
}

// --- -[NSView convertPoint:fromView:] -----------------------------------------
// A view without a superview stands for the window's content view, so its
// frame is in window coordinates. Bounds here always start at the origin
// and no stand-in view is flipped, so converting is adding and subtracting
// frame origins along the superview chain.

CGPoint origin_in_window(id view) {
  CGPoint o{0, 0};
  for (id v = view; v != nil; v = send(v, "superview")) {
    const CGRect f = send<CGRect>(v, "frame");
    o.x += f.origin.x;
    o.y += f.origin.y;
  }
  return o;
}

CGPoint view_convert_point_from_view(id self, SEL, CGPoint point, id from) {
  const CGPoint base = origin_in_window(from);  // nil: already in window coordinates
  const CGPoint own = origin_in_window(self);
  return CGPoint{point.x + base.x - own.x, point.y + base.y - own.y};
}

void define_all() {
  define_appkit();
  {
    ClassDefinition c("NSViewController", cls<"NSResponder">());
    c.method<"init", &controller_init>();
    c.method<"initWithNibName:bundle:", &controller_init_with_nib>();
    c.method<"loadView", &controller_load_view>();
    c.method<"view", &controller_view>();
    c.method<"isViewLoaded", &controller_is_view_loaded>();
    c.method<"setView:", &controller_set_view>();
    c.property<g_controller, &ControllerState::preferred, "preferredContentSize",
               "setPreferredContentSize:">();
    c.state<g_controller>();
    c.finish();
  }
  {
    ClassDefinition c("NSImage", cls<"NSObject">());
    c.method<"initWithData:", &image_init_with_data>();
    c.method<"size", &image_size>();
    c.state<g_image>();
    c.finish();
  }
  {
    ClassDefinition c("NSImageView", cls<"NSView">());
    c.method<"initWithFrame:", &image_view_init_with_frame>();
    c.class_method<"imageViewWithImage:", &image_view_with_image>();
    c.property<g_image_view, &ImageViewState::image, "image", "setImage:">();
    c.property<g_image_view, &ImageViewState::scaling, "imageScaling", "setImageScaling:">();
    c.state<g_image_view>();
    c.finish();
  }
  {
    ClassDefinition c("NSEvent", cls<"NSObject">());
    c.property<g_event, &EventState::type, "type">();
    c.property<g_event, &EventState::location, "locationInWindow">();
    c.property<g_event, &EventState::precise, "hasPreciseScrollingDeltas">();
    c.property<g_event, &EventState::delta_y, "scrollingDeltaY">();
    c.property<g_event, &EventState::magnification, "magnification">();
    c.state<g_event>();
    c.finish();
  }
  // NSView's own definition may already have it; then that one stays.
  class_addMethod(class_named("NSView"), selector("convertPoint:fromView:"),
                  function_cast<IMP>(&view_convert_point_from_view), "{CGPoint=dd}@:{CGPoint=dd}@");
}

constexpr const char* kClasses[] = {"NSViewController", "NSImage", "NSImageView", "NSEvent"};
STANDIN_FRAMEWORK(kFramework, "AppKit UI", kClasses, &define_appkit_ui);

}  // namespace

void define_appkit_ui() {
  static std::once_flag once;
  define_once(once, define_all);
}

id make_mouse_event(EventType type, CGPoint location_in_window) {
  return make_event(EventState{type, location_in_window, false, 0, 0});
}

id make_scroll_event(double delta_y, bool precise) {
  return make_event(EventState{EventType::scroll_wheel, {0, 0}, precise, delta_y, 0});
}

id make_magnify_event(double magnification) {
  return make_event(EventState{EventType::magnify, {0, 0}, false, 0, magnification});
}

CGSize image_pixel_size(id image) {
  return image_size(image, nullptr);
}

std::optional<Pixels> render_image_view(id image_view, double scale) {
  const CGSize size = send<CGRect>(image_view, "bounds").size;
  const double pw = std::round(size.width * scale), ph = std::round(size.height * scale);
  if (!(pw >= 1 && ph >= 1 && pw <= kMaxPixels && ph <= kMaxPixels && pw * ph <= kMaxDrawnPixels))
    return std::nullopt;
  const int w = static_cast<int>(pw), h = static_cast<int>(ph);
  const cg::Cairo* loaded = cg::cairo();
  if (loaded == nullptr) return std::nullopt;
  const cg::Cairo& c = *loaded;

  cairo_surface_t* target = c.image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (c.surface_status(target) != CAIRO_STATUS_SUCCESS) {
    c.surface_destroy(target);
    return std::nullopt;
  }
  const ImageViewState& v = g_image_view.of(image_view);
  if (v.image) {
    cairo_surface_t* picture = g_image.of(v.image.get()).surface;
    const double iw = c.image_surface_get_width(picture), ih = c.image_surface_get_height(picture);
    const double fit = std::min(size.width / iw, size.height / ih);
    double fx = 1, fy = 1;
    switch (v.scaling) {
      case kImageScaleProportionallyDown:
        fx = fy = std::min(1.0, fit);
        break;
      case kImageScaleAxesIndependently:
        fx = size.width / iw, fy = size.height / ih;
        break;
      case kImageScaleProportionallyUpOrDown:
        fx = fy = fit;
        break;
      default:
        break;  // kImageScaleNone
    }
    cairo_t* cr = c.create(target);
    c.scale(cr, scale, scale);
    c.translate(cr, (size.width - iw * fx) / 2, (size.height - ih * fy) / 2);
    c.scale(cr, fx, fy);
    c.set_source_surface(cr, picture, 0, 0);
    c.pattern_set_filter(c.get_source(cr), CAIRO_FILTER_GOOD);
    // Pad, so that the picture's edge pixels are not blended with the
    // transparency outside it.
    c.pattern_set_extend(c.get_source(cr), CAIRO_EXTEND_PAD);
    c.rectangle(cr, 0, 0, iw, ih);
    c.fill(cr);
    c.destroy(cr);
  }
  c.surface_flush(target);

  Pixels out;
  out.premultiplied = true;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.bgra.resize(std::size_t{out.width} * out.height * 4);
  const unsigned char* data = c.image_surface_get_data(target);
  const int stride = c.image_surface_get_stride(target);
  for (int y = 0; y < h; ++y) {
    std::memcpy(out.bgra.data() + std::size_t(y) * out.width * 4, data + std::size_t(y) * stride,
                out.width * 4);
  }
  c.surface_destroy(target);
  return out;
}

}  // namespace standin::appkit
