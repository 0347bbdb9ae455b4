// A picture the stand-ins hand to hosts and tests: BGRA8 in one buffer, rows
// top to bottom with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace standin {

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
  // Whether colour is multiplied by alpha, as cairo draws it; a GPU's
  // drawable stores straight alpha.
  bool premultiplied = false;

  // Channel c (0 blue, 1 green, 2 red, 3 alpha) of pixel (x, y).
  int at(std::uint32_t x, std::uint32_t y, int c) const {
    return bgra[(std::size_t{y} * width + x) * 4 + c];
  }
};

// A picture's rows where they are kept, for a reader that converts them as it
// goes rather than copying the picture first. `keep` holds the storage: the
// rows stay valid and unchanged while it is held.
struct PixelRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  const std::uint8_t* bgra = nullptr;  // row 0 at the top
  std::shared_ptr<const void> keep;
  bool premultiplied = false;
  // The compositor takes an opaque layer's alpha as 1, whatever is stored.
  bool opaque = false;

  const std::uint8_t* row(std::uint32_t y) const { return bgra + y * bytes_per_row; }
};

// The rows of `pixels`, which they take over.
inline PixelRows rows_of(Pixels pixels) {
  auto kept = std::make_shared<const Pixels>(std::move(pixels));
  return PixelRows{.width = kept->width,
                   .height = kept->height,
                   .bytes_per_row = std::size_t{kept->width} * 4,
                   .bgra = kept->bgra.data(),
                   .keep = kept,
                   .premultiplied = kept->premultiplied};
}

}  // namespace standin
