// Large buffers that are filled once, straight after they are made.
#pragma once

#include <cairo.h>

#include <cstddef>

namespace standin::cg {

// `size` bytes, not cleared, or null. Buffers from half a MB up are backed by
// huge pages where the system allows it: each fresh 4 KiB page costs a
// fault, and a decoded picture has thousands of them.
void* big_alloc(std::size_t size);
void big_free(void* p, std::size_t size);

// An ARGB32 surface of those pixels, or null: for pictures whose every row
// is written before anyone reads it.
cairo_surface_t* uncleared_surface(int width, int height);

}  // namespace standin::cg
