// The thumbnail design-pack stores when it is given none: the preview
// extension's own first view of the document, drawn by running the built or
// installed extension on a temporary copy, so the picture is exactly what
// opening the preview shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace design_pack {

using Bytes = std::vector<std::uint8_t>;

struct Rendered {
  Bytes png;  // opaque RGB
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The preview of `document` (a whole design document without a picture)
// with `long_side` pixels on its longer side, laid over an opaque
// background. Throws std::runtime_error saying what failed.
Rendered render_thumbnail(const std::string& preview_executable, const Bytes& document,
                          std::uint32_t long_side);

// Width and height from a PNG's header; nothing when `png` does not start
// like one.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
bool png_size(const Bytes& png, PngSize& size);

}  // namespace design_pack
