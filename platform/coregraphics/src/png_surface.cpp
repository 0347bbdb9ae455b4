// The decoder's pictures as cairo surfaces, for programs that draw them with
// cairo themselves.
#include <utility>

#include "cairo_loaded.hpp"
#include "png_decode.hpp"
#include "png_plain.hpp"
#include "standin/png.hpp"

namespace standin::png {

namespace {

cairo_surface_t* as_surface(cg::Bitmap bitmap) {
  const cg::Cairo* c = cg::cairo();
  return c ? cg::surface_owning(*c, std::move(bitmap)) : nullptr;
}

}  // namespace

cairo_surface_t* decode(const std::uint8_t* bytes, std::size_t size, std::size_t* consumed) {
  cg::Bitmap bitmap;
  return decode(bytes, size, bitmap, consumed) ? as_surface(std::move(bitmap)) : nullptr;
}

cairo_surface_t* decode_plain(const std::uint8_t* bytes, std::size_t size, std::size_t* consumed) {
  cg::Bitmap bitmap;
  return decode_plain(bytes, size, bitmap, consumed) ? as_surface(std::move(bitmap)) : nullptr;
}

}  // namespace standin::png
