// High-quality downscaling for CGContextDrawImage.
#pragma once

#include "affine.hpp"
#include "pages.hpp"

#include <cstdint>
#include <functional>

namespace standin::cg {

// Row y of a width × height picture, asked for in rising order (rows may be
// skipped); valid until the next call. Null when the picture cannot deliver
// it, and then nothing is drawn.
using PictureRows = std::function<const std::uint8_t*(int y)>;

// How a row holds its pixels: premultiplied ARGB32 (B, G, R, A in memory),
// or an opaque picture's R, G, B, 3 bytes a pixel, readable a byte past
// each row's end.
enum class RowLayout { premultiplied_bgra, opaque_rgb };

// Draws the picture into `target`, `m` mapping the picture's pixels to the
// target's, when that mapping shrinks both axes without rotating or
// mirroring. Looks the same as cairo's best filter, at a cost that grows
// with the picture's and the drawn area's pixels instead of their product,
// and reads each row once, in order. False, with nothing drawn or read,
// for any other mapping or target.
bool draw_reduced(const Bitmap& target, const Affine& m, int width, int height,
                  const PictureRows& rows, RowLayout layout = RowLayout::premultiplied_bgra);

// Draws the picture into `target` when `m` only moves it by whole pixels:
// each of its pixels over one of the target's, as cairo draws it then with
// any filter. False, with nothing drawn or read, for any other mapping.
// Rows are premultiplied ARGB32.
bool draw_unscaled(const Bitmap& target, const Affine& m, int width, int height,
                   const PictureRows& rows);

// d = s + d × (255 − alpha of s) / 255 for each channel of `count`
// premultiplied ARGB32 pixels, rounded as cairo's pixman rounds.
void over(const std::uint8_t* s, std::uint8_t* d, int count);

}  // namespace standin::cg
