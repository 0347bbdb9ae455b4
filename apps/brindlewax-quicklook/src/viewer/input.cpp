#include "viewer/input.hpp"

#include <cmath>

#include <design_preview/orbit.hpp>

#include "viewer/model_view.hpp"

namespace viewer {
namespace {

using macos::as;
using macos::NSEvent;
using macos::NSView;

// The pointer in the view's own coordinates (not flipped: y grows upward)
// with the view's size, all in single precision as the camera works.
struct Pointer {
  float x, y, width, height;
};

Pointer pointer(id self, id event) {
  NSView* view = as<NSView>(self);
  const CGPoint p = view->convertPointFromView(as<NSEvent>(event)->locationInWindow(), nullptr);
  const CGSize size = view->bounds().size;
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(size.width),
          static_cast<float>(size.height)};
}

}  // namespace

BOOL accepts_first_mouse(id, SEL, id) {
  return YES;
}

void mouse_down(id self, SEL, id event) {
  ModelViewState* s = ModelView::state(self);
  if (s == nullptr) return;
  const Pointer p = pointer(self, event);
  if (std::optional<design_preview::Vec3> v =
          design_preview::sphere_point(p.x, p.y, p.width, p.height)) {
    s->drag = design_preview::Drag{s->orbit.rotation, *v};
  } else {
    s->drag.reset();
  }
}

void mouse_dragged(id self, SEL, id event) {
  ModelViewState* s = ModelView::state(self);
  if (s == nullptr || !s->drag) return;
  const Pointer p = pointer(self, event);
  design_preview::drag_to(s->orbit, *s->drag, p.x, p.y, p.width, p.height);
  ModelView::draw(self);
}

void scroll_wheel(id self, SEL, id event) {
  ModelViewState* s = ModelView::state(self);
  if (s == nullptr) return;
  const bool precise = as<NSEvent>(event)->hasPreciseScrollingDeltas() != NO;
  const double delta = as<NSEvent>(event)->scrollingDeltaY();
  // In double first: a huge scroll then overflows to infinity, or underflows
  // to zero, in single precision, and zoom_by leaves the zoom alone instead
  // of pinning it to a limit.
  const auto factor = static_cast<float>(std::exp(delta * kScrollZoomRate[precise ? 1 : 0]));
  design_preview::zoom_by(s->orbit, factor);
  ModelView::draw(self);
}

void magnify(id self, SEL, id event) {
  ModelViewState* s = ModelView::state(self);
  if (s == nullptr) return;
  const auto factor = static_cast<float>(as<NSEvent>(event)->magnification() + 1.0);
  design_preview::zoom_by(s->orbit, factor);
  ModelView::draw(self);
}

}  // namespace viewer
