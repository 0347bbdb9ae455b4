// High-quality downscaling for CGContextDrawImage.
#pragma once

#include <cairo.h>

namespace standin::cg {

// Draws `image` (ARGB32) through `cr`, whose matrix maps the image's pixels
// to the target's, when that mapping shrinks both axes without rotating or
// mirroring. Looks the same as cairo's best filter, at a cost that grows
// with the image's and the drawn area's pixels instead of their product.
// False, with nothing drawn, for any other mapping or surface.
bool draw_reduced(cairo_t* cr, cairo_surface_t* image);

}  // namespace standin::cg
