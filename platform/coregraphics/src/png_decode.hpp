// Decoding into the stand-in's own pixels, without cairo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pages.hpp"

namespace standin::png {

// What standin::png::decode does, into `out`; false (`out` untouched) when
// the bytes are not a PNG that decodes completely.
bool decode(const std::uint8_t* bytes, std::size_t size, cg::Bitmap& out,
            std::size_t* consumed = nullptr);

}  // namespace standin::png
