// The short way through the PNGs that nearly every program writes.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

namespace standin::png {

// A non-interlaced 8-bit RGB or RGBA PNG with nothing unusual about it,
// decoded as standin::png::decode would, or null for any other PNG and for
// any fault; libpng then decodes or refuses it. `consumed` as for decode.
cairo_surface_t* decode_plain(const std::uint8_t* bytes, std::size_t size, std::size_t* consumed);

}  // namespace standin::png
