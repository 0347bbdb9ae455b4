// decode on arbitrary manifest and stream bytes. Besides memory errors, any
// accepted model that breaks the promises of PreviewModel aborts.
#include <cmath>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "model/preview.hpp"

namespace dp = design_preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DecodeInput input = split_decode_input({data, size});
  auto result = dp::detail::decode_model(input.manifest, input.stream);
  // The public decode has to accept and refuse the same inputs as the detailed one.
  const bool public_ok = dp::decode(input.manifest, input.stream).has_value();
  if (public_ok != result.ok()) std::abort();
  if (!result) return 0;

  const dp::PreviewModel& model = *result;
  const std::size_t count = model.vertices.size();
  // Vertices are counted per corner, three to a triangle, so an accepted model holds at least one
  // whole triangle.
  if (count < 3 || count > 3 * dp::kMaxTriangles || count % 3 != 0) std::abort();
  if (!std::isfinite(model.radius) || model.radius < static_cast<float>(dp::kMinRadius))
    std::abort();
  for (const dp::Vertex& v : model.vertices) {
    // The negated comparisons here and below also catch NaN, for which every ordered comparison is
    // false; writing them as a plain > would let it through.
    for (float c : v.position)
      if (!(std::fabs(c) <= 2 * dp::kMaxCoordinate)) std::abort();
    for (float c : v.color)
      if (!(c >= 0.0f && c <= 1.0f)) std::abort();
    // Summed in double, so that the check's own rounding stays far below the 1e-5 tolerance.
    const double length =
        std::sqrt(double{v.normal[0]} * v.normal[0] + double{v.normal[1]} * v.normal[1] +
                  double{v.normal[2]} * v.normal[2]);
    if (!(std::fabs(length - 1.0) < 1e-5)) std::abort();
  }
  return 0;
}
