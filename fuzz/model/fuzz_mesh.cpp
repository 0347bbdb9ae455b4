// Mesh::decode on arbitrary record bytes. An accepted record must account
// for every byte and hold only values the format allows.
#include <cmath>
#include <cstdlib>

#include "model/preview.hpp"

namespace dp = design_preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = dp::detail::decode_record({data, size});
  if (dp::Mesh::decode({data, size}).has_value() != result.ok()) std::abort();
  if (!result) return 0;

  const dp::Mesh& mesh = *result;
  // The eighth byte selects the header size. It is read only after the record was accepted.
  const std::size_t header = data[7] == '2' ? dp::kMeshHeaderV2 : dp::kMeshHeaderV1;
  // Positions and normals take 8 bytes a number, indices 4: one triangle with 9 position numbers,
  // 3 indices and no normals is the header plus 84 bytes.
  if (header + 8 * mesh.positions.size() + 4 * mesh.indices.size() + 8 * mesh.normals.size() !=
      size)
    std::abort();
  if (mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0) std::abort();
  // Normals are optional, but when present there is one per index, not per vertex: 6 indices need
  // 18 numbers.
  if (!mesh.normals.empty() && mesh.normals.size() != 3 * mesh.indices.size()) std::abort();
  for (double p : mesh.positions)
    if (!(std::fabs(p) <= dp::kMaxCoordinate)) std::abort();
  // With no positions the limit is 0, so any index at all aborts.
  for (std::uint32_t i : mesh.indices)
    if (i >= mesh.positions.size() / 3) std::abort();
  for (double n : mesh.normals)
    if (!std::isfinite(n)) std::abort();
  return 0;
}
