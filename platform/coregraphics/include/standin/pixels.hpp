// A picture the stand-ins hand to hosts and tests: BGRA8 in one buffer, rows
// top to bottom with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace standin
