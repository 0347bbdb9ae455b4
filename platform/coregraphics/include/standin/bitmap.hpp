// Host and test side of the stand-in Core Graphics: bitmap contexts that can
// be read back and written as PNG, and the count of live CF/CG objects.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>

namespace standin {

// A transparent bitmap context of `width` × `height` pixels (premultiplied
// ARGB, 8 bits per channel), or null for a side of 0 or past 32767 or when
// memory runs out. Release with CGContextRelease.
CGContextRef bitmap_context_create(std::size_t width, std::size_t height);

// The pixel at column x and row y counted from the top, as 0xAARRGGBB
// (premultiplied).
std::uint32_t bitmap_context_pixel(CGContextRef context, std::size_t x, std::size_t y);

// Writes the bitmap as PNG to the file open at `fd`; false on failure.
bool bitmap_context_write_png(CGContextRef context, int fd);

// The quality last set on the context.
CGInterpolationQuality context_interpolation_quality(CGContextRef context);

// CF and CG objects created and not yet freed, process-wide.
long live_cf_objects();

}  // namespace standin
