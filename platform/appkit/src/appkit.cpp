#include "standin/appkit.hpp"

#include <CoreGraphics/CoreGraphics.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "standin/foundation.hpp"
#include "standin/runtime.hpp"

namespace standin::appkit {
namespace {

// NSAutoresizingMaskOptions
constexpr NSUInteger kMinXMargin = 1, kWidthSizable = 2, kMaxXMargin = 4;
constexpr NSUInteger kMinYMargin = 8, kHeightSizable = 16, kMaxYMargin = 32;

struct ViewState {
  CGRect frame{};
  NSUInteger autoresizing_mask = 0;
  bool autoresizes_subviews = true;
  std::vector<Retained> subviews;
  id superview = nil;  // not retained: the superview owns us
  Retained layer;
  bool wants_layer = false;
  // Who draws the layer: a layer given before wantsLayer is turned on is
  // hosted (the view's owner draws it, AppKit leaves it alone); asking for a
  // layer first makes the view layer-backed, and AppKit then draws the
  // view's own content into whatever layer it has, covering anything else.
  bool hosting = false;
  CGFloat scale = 1;

  ~ViewState() {
    for (const Retained& v : subviews) state_of(v.get()).superview = nil;
  }
  static ViewState& state_of(id view);
};
State<ViewState> g_view;
ViewState& ViewState::state_of(id view) {
  return g_view.of(view);
}

// The subviews of `view` as they are now, for walks whose callbacks may
// change the list.
std::vector<id> children_of(id view) {
  std::vector<id> children;
  for (const Retained& v : g_view.of(view).subviews) children.push_back(v.get());
  return children;
}

id view_init_with_frame(id self, SEL, CGRect frame) {
  g_view.construct(self).frame = frame;
  return self;
}
id view_init(id self, SEL) {
  return send(self, "initWithFrame:", CGRect{});
}

CGRect view_bounds(id self, SEL) {
  return CGRect{{0, 0}, g_view.of(self).frame.size};
}

void view_set_frame_origin(id self, SEL, CGPoint origin) {
  g_view.of(self).frame.origin = origin;
}

void view_set_frame_size(id self, SEL, CGSize size) {
  ViewState& v = g_view.of(self);
  const CGSize old = v.frame.size;
  v.frame.size = size;
  if (v.autoresizes_subviews) send<void>(self, "resizeSubviewsWithOldSize:", old);
}

// As AppKit does: origin and size through their own methods, so that
// subclasses overriding either see every change.
void view_set_frame(id self, SEL, CGRect frame) {
  send<void>(self, "setFrameOrigin:", frame.origin);
  send<void>(self, "setFrameSize:", frame.size);
}

void view_resize_subviews(id self, SEL, CGSize old) {
  const std::vector<id> children = children_of(self);
  for (id child : children) send<void>(child, "resizeWithOldSuperviewSize:", old);
}

// Shares the change of the superview's size equally among the flexible
// parts of each axis (left margin, width, right margin; likewise vertically).
void view_resize_with_old_superview_size(id self, SEL, CGSize old) {
  ViewState& v = g_view.of(self);
  if (!v.superview || v.autoresizing_mask == 0) return;
  const CGSize now = g_view.of(v.superview).frame.size;
  CGRect f = v.frame;
  auto share = [&](CGFloat delta, bool low, bool size, bool high, CGFloat& position,
                   CGFloat& extent) {
    const int flexible = int{low} + int{size} + int{high};
    if (flexible == 0 || delta == 0) return;
    const CGFloat part = delta / flexible;
    if (low) position += part;
    if (size) extent = std::max<CGFloat>(0, extent + part);
  };
  const NSUInteger m = v.autoresizing_mask;
  share(now.width - old.width, m & kMinXMargin, m & kWidthSizable, m & kMaxXMargin, f.origin.x,
        f.size.width);
  share(now.height - old.height, m & kMinYMargin, m & kHeightSizable, m & kMaxYMargin, f.origin.y,
        f.size.height);
  send<void>(self, "setFrame:", f);
}

void change_scale(id view, CGFloat scale) {
  ViewState& v = g_view.of(view);
  const bool changed = v.scale != scale;
  v.scale = scale;
  if (changed) send<void>(view, "viewDidChangeBackingProperties");
  const std::vector<id> children = children_of(view);
  for (id child : children) change_scale(child, scale);
}

void view_remove_from_superview(id self, SEL) {
  ViewState& v = g_view.of(self);
  if (!v.superview) return;
  auto& siblings = g_view.of(std::exchange(v.superview, nil)).subviews;
  // The superview's reference may be the last one: nothing of `self` is
  // touched after this.
  siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                              [self](const Retained& r) { return r.get() == self; }));
}

void view_add_subview(id self, SEL, id child) {
  if (!child || child == self) return;
  Retained held = Retained::retain(child);
  send<void>(child, "removeFromSuperview");
  g_view.of(self).subviews.push_back(std::move(held));
  g_view.of(child).superview = self;
  change_scale(child, g_view.of(self).scale);
}

void view_set_wants_layer(id self, SEL, BOOL b) {
  ViewState& v = g_view.of(self);
  if (b != NO && !v.wants_layer) {
    v.hosting = static_cast<bool>(v.layer);
    if (!v.hosting)
      v.layer = Retained::adopt(send(class_named("NSObject"), "new"));  // AppKit's own
  }
  if (b == NO) v.hosting = false;
  v.wants_layer = b != NO;
}

}  // namespace

bool hosts_layer(id view) {
  const ViewState& v = g_view.of(view);
  return v.wants_layer && v.hosting;
}

namespace {

CGSize view_convert_size_to_backing(id self, SEL, CGSize size) {
  const CGFloat s = g_view.of(self).scale;
  return CGSize{size.width * s, size.height * s};
}

void view_did_change_backing_properties(id, SEL) {}
BOOL view_is_flipped(id, SEL) {
  return NO;
}

void define_all() {
  define_foundation();
  ClassDefinition("NSResponder", cls<"NSObject">()).finish();
  ClassDefinition c("NSView", cls<"NSResponder">());
  c.method<"initWithFrame:", &view_init_with_frame>();
  c.method<"init", &view_init>();
  c.property<g_view, &ViewState::frame, "frame">();
  c.method<"bounds", &view_bounds>();
  c.method<"setFrame:", &view_set_frame>();
  c.method<"setFrameOrigin:", &view_set_frame_origin>();
  c.method<"setFrameSize:", &view_set_frame_size>();
  c.method<"resizeSubviewsWithOldSize:", &view_resize_subviews>();
  c.method<"resizeWithOldSuperviewSize:", &view_resize_with_old_superview_size>();
  c.property<g_view, &ViewState::autoresizing_mask, "autoresizingMask", "setAutoresizingMask:">();
  c.property<g_view, &ViewState::autoresizes_subviews, "autoresizesSubviews",
             "setAutoresizesSubviews:">();
  c.method<"addSubview:", &view_add_subview>();
  c.method<"removeFromSuperview", &view_remove_from_superview>();
  c.property<g_view, &ViewState::superview, "superview">();
  c.property<g_view, &ViewState::layer, "layer", "setLayer:">();
  c.method<"setWantsLayer:", &view_set_wants_layer>();
  c.property<g_view, &ViewState::wants_layer, "wantsLayer">();
  c.method<"convertSizeToBacking:", &view_convert_size_to_backing>();
  c.method<"viewDidChangeBackingProperties", &view_did_change_backing_properties>();
  c.method<"isFlipped", &view_is_flipped>();
  c.state<g_view>();
  c.finish();
}

constexpr const char* kClasses[] = {"NSResponder", "NSView"};
STANDIN_FRAMEWORK(kFramework, "AppKit", kClasses, &define_appkit);

}  // namespace

void define_appkit() {
  static std::once_flag once;
  define_once(once, define_all);
}

void set_backing_scale(id view, double scale) {
  change_scale(view, scale);
}

double backing_scale(id view) {
  return g_view.of(view).scale;
}

std::vector<id> subviews(id view) {
  return children_of(view);
}

}  // namespace standin::appkit
