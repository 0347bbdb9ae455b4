// cairo, for the drawing the stand-ins do not do themselves: loaded the first
// time such a drawing is asked for, so that a program that never asks (a
// thumbnail of a large picture, a preview of a model) does not map it and the
// X11 libraries it brings at start. Only cairo's header is compiled in; its
// functions are reached through this table.
#pragma once

#include <cairo.h>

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
  X(image_surface_create)          \
  X(image_surface_create_for_data) \
  X(image_surface_get_width)       \
  X(image_surface_get_height)      \
  X(image_surface_get_data)        \
  X(image_surface_get_stride)      \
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

}  // namespace standin::cg
