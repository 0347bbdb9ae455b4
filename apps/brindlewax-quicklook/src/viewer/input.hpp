// Pointer and gesture input of BrindlewaxModelView: dragging turns the model
// on the orbit camera's trackball, scrolling and pinching zoom it. Each
// handler is the implementation of the AppKit event method it is named
// after, works on the view's ModelViewState and redraws with
// ModelView::draw. They consume every event that reaches them.
#pragma once

#include "macos/objc.hpp"

namespace viewer {

// Scroll amount per e-fold of zoom: 100 points of precise scrolling, 10
// lines of a wheel. Indexed by the event's hasPreciseScrollingDeltas.
inline constexpr double kScrollZoomRate[2] = {0.1, 0.01};

// -acceptsFirstMouse: YES for every event, nil included, so that a click
// into an inactive window both activates it and starts a drag.
BOOL accepts_first_mouse(id self, SEL, id event);

// -mouseDown: starts a drag where the pointer maps onto the trackball and
// forgets any earlier drag where it does not. Draws nothing.
void mouse_down(id self, SEL, id event);

// -mouseDragged: turns the camera from the drag's start and redraws; does
// nothing at all without a drag.
void mouse_dragged(id self, SEL, id event);

// -scrollWheel: zooms by exp(scrollingDeltaY × rate) and redraws.
void scroll_wheel(id self, SEL, id event);

// -magnifyWithEvent: zooms by 1 + magnification and redraws.
void magnify(id self, SEL, id event);

}  // namespace viewer
