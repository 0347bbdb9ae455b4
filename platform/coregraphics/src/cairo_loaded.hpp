// cairo, for the drawing the stand-in does not do itself: loaded the first
// time such a drawing is asked for, so that a program that never asks (a
// thumbnail of a large picture) does not map it and the X11 libraries it
// brings at start. Only cairo's header is compiled in; its functions are
// reached through this table.
#pragma once

#include <cairo.h>

#include "pages.hpp"

namespace standin::cg {

#define STANDIN_CAIRO_CALLS(X)     \
  X(create)                        \
  X(destroy)                       \
  X(set_matrix)                    \
  X(translate)                     \
  X(scale)                         \
  X(set_source_surface)            \
  X(get_source)                    \
  X(pattern_set_filter)            \
  X(pattern_set_extend)            \
  X(rectangle)                     \
  X(fill)                          \
  X(image_surface_create_for_data) \
  X(surface_status)                \
  X(surface_set_user_data)         \
  X(surface_flush)                 \
  X(surface_destroy)

struct Cairo {
#define STANDIN_CAIRO_MEMBER(name) decltype(&::cairo_##name) name;
  STANDIN_CAIRO_CALLS(STANDIN_CAIRO_MEMBER)
#undef STANDIN_CAIRO_MEMBER
};

// The table, or null when cairo cannot be loaded (then nothing that needs it
// is drawn).
const Cairo* cairo();

// An ARGB32 surface drawing into `bitmap`'s pixels, which must outlive it;
// null on failure.
cairo_surface_t* surface_on(const Cairo& c, const Bitmap& bitmap);

// A surface that owns `bitmap`'s pixels from now on; null on failure, and
// then the pixels are freed.
cairo_surface_t* surface_owning(const Cairo& c, Bitmap bitmap);

}  // namespace standin::cg
