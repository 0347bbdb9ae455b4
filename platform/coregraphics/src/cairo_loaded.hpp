// The loaded cairo's surfaces on the stand-in's own pixels.
#pragma once

#include "pages.hpp"
#include "standin/cairo_loaded.hpp"

namespace standin::cg {

// An ARGB32 surface drawing into `bitmap`'s pixels, which must outlive it;
// null on failure.
cairo_surface_t* surface_on(const Cairo& c, const Bitmap& bitmap);

// A surface that owns `bitmap`'s pixels from now on; null on failure, and
// then the pixels are freed.
cairo_surface_t* surface_owning(const Cairo& c, Bitmap bitmap);

// Runs `paint(cr, source)` with a context drawing into `target` and
// `drawn` as a surface to take colours from; the target is flushed before
// either surface is let go, so the pixels are final when this returns.
template <class Paint>
void paint_into(const Cairo& c, const Bitmap& target, const Bitmap& drawn, Paint paint) {
  cairo_surface_t* to = surface_on(c, target);
  cairo_surface_t* from = surface_on(c, drawn);
  if (to && from) {
    cairo_t* cr = c.create(to);
    paint(cr, from);
    c.destroy(cr);
    c.surface_flush(to);
  }
  if (from) c.surface_destroy(from);
  if (to) c.surface_destroy(to);
}

}  // namespace standin::cg
