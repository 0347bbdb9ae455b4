// PNG pictures for the stand-ins, hosts and tests.
//
// The decoder turns a whole PNG into a cairo surface, strictly: every row
// must be there and intact, or there is no picture.
//
// The encoder writes 8-bit RGBA rows to an open file descriptor. It takes
// the rows from the caller one at a time, so a frame never needs a second
// copy, and it writes fast rather than small (the lowest deflate level and one
// fixed row filter): the files it writes are read once and kept by a cache,
// or looked at.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace standin::png {

// The picture in `bytes` as a new ARGB32 surface (premultiplied), or null
// when it is not a PNG that decodes completely. Decoding ends with the last
// row, so the cost is the picture's own, whatever the file holds after it.
// `consumed`, when given, receives how many bytes were read of the input.
cairo_surface_t* decode(const std::uint8_t* bytes, std::size_t size,
                        std::size_t* consumed = nullptr);

// How the caller's pixels are laid out: 4 bytes per pixel, in `order`.
// cairo's ARGB32 on a little-endian machine is {bgra, premultiplied}.
enum class Order { rgba, bgra };
enum class Alpha { straight, premultiplied };
struct Layout {
  Order order;
  Alpha alpha;
};

// Row y (0 is the top) of the picture: width × 4 bytes in the given layout,
// valid until the next call.
using Rows = std::function<const std::uint8_t*(std::uint32_t y)>;

// Writes a width × height RGBA PNG (straight alpha, as the format has it) to
// `fd` from its current offset. False when a side is 0 or past 1,000,000
// pixels, or when a write fails; the descriptor is not closed either way,
// and what was written of a failed file is the caller's to discard.
bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout, const Rows& rows);

// The same for pixels in one buffer, row y at `pixels + y * stride`.
bool write(int fd, std::uint32_t width, std::uint32_t height, Layout layout,
           const std::uint8_t* pixels, std::size_t stride);

}  // namespace standin::png
