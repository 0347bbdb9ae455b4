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

}  // namespace standin::cg
