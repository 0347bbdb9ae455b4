// Stand-in AppKit around views: NSViewController (root view loaded through
// -loadView on first use, preferred content size), NSImage (PNG data),
// NSImageView (drawn by its image scaling), NSEvent (mouse, scroll and
// magnify events), and -convertPoint:fromView: on NSView. Defined as
// Objective-C classes when the program first looks one up. What is here beyond the
// platform's own calls is for hosts and tests.
#pragma once

#include <objc/runtime.h>

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "standin/pixels.hpp"

namespace standin::appkit {

// Defines the classes (and the AppKit views first) if not defined yet.
void define_appkit_ui();

// NSEventType values of the events made here.
enum class EventType : unsigned long {
  left_mouse_down = 1,
  left_mouse_up = 2,
  left_mouse_dragged = 6,
  scroll_wheel = 22,
  magnify = 30,
};

// New events, owned by the caller. Mouse events carry their position in
// window coordinates (points, origin at the lower left).
id make_mouse_event(EventType type, CGPoint location_in_window);
// `delta_y` points (precise) or lines; positive scrolls up.
id make_scroll_event(double delta_y, bool precise);
// `magnification` is the change of this event: 0.1 is 10 % larger.
id make_magnify_event(double magnification);

// NSImageScaling
inline constexpr unsigned long kImageScaleProportionallyDown = 0;
inline constexpr unsigned long kImageScaleAxesIndependently = 1;
inline constexpr unsigned long kImageScaleNone = 2;
inline constexpr unsigned long kImageScaleProportionallyUpOrDown = 3;

// What an NSImageView shows at its frame size times `scale`: its image placed
// by its image scaling, centred, over transparency. Nothing for a view of
// no size or too large to draw (over 32,767 pixels a side or 33,554,432 in
// all). The pixels are premultiplied, as cairo draws them.
std::optional<Pixels> render_image_view(id image_view, double scale);

// The pixel size of an NSImage's decoded picture.
CGSize image_pixel_size(id image);

}  // namespace standin::appkit
