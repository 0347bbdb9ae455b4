#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "lib/container.hpp"
#include "lib/huge_pages.hpp"
#include "preview.hpp"

namespace design_preview {
namespace detail {
namespace {

bool usable(const Float3& color) {
  for (float component : color)
    if (!(component >= 0.0f && component <= 1.0f)) return false;
  return true;
}

struct Unit {
  double x, y, z;
};

// v / |v| when that length is finite and not vanishingly small.
std::optional<Unit> normalised(double x, double y, double z) {
  const double length = std::hypot(std::hypot(x, y), z);
  if (!(std::isfinite(length) && length > 1e-12)) return std::nullopt;
  return Unit{x / length, y / length, z / length};
}

}  // namespace

Result<Manifest, json::Error> read_manifest(std::span<const std::uint8_t> bytes) {
  return json::read<Manifest>(bytes);
}

Result<MeshList, ModelFault> decode_meshes(std::span<const std::uint8_t> manifest_bytes,
                                           std::span<const std::uint8_t> stream) {
  auto manifest = read_manifest(manifest_bytes);
  if (!manifest) return fail(ModelFault{manifest.reason()});
  if (manifest->format != kPreviewFormat) return fail(ModelFault{PreviewReason::unknown_format});
  const auto& entries = manifest->meshes;
  if (entries.size() < kMinMeshes || entries.size() > kMaxMeshes)
    return fail(ModelFault{PreviewReason::mesh_count});

  try {
    MeshList list;
    list.meshes.reserve(entries.size());
    std::uint64_t cursor = 0;  // never beyond stream.size()
    for (const Entry& entry : entries) {
      if (entry.offset != cursor) return fail(ModelFault{PreviewReason::not_at_cursor});
      if (entry.length > stream.size() - cursor) return fail(ModelFault{PreviewReason::past_end});
      auto mesh = decode_record(stream.subspan(cursor, entry.length));
      if (!mesh) return fail(ModelFault{mesh.reason()});
      cursor += entry.length;

      list.triangles += mesh->indices.size() / 3;
      if (list.triangles > kMaxTriangles)
        return fail(ModelFault{PreviewReason::too_many_triangles});

      const Float3 color = entry.color && usable(*entry.color) ? *entry.color : kDefaultColor;
      list.meshes.push_back({std::move(mesh).value(), color});
    }
    return list;
  } catch (const std::bad_alloc&) {
    return fail(ModelFault{PreviewReason::out_of_memory});
  }
}

Result<PreviewModel, ModelFault> assemble(const MeshList& list) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  double low[3] = {kLargest, kLargest, kLargest};
  double high[3] = {-kLargest, -kLargest, -kLargest};
  // Every vertex counts, used by a triangle or not.
  for (const ColoredMesh& item : list.meshes) {
    const std::vector<double>& p = item.mesh.positions;
    for (std::size_t v = 0; v + 3 <= p.size(); v += 3) {
      for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::min(low[axis], p[v + axis]);
        high[axis] = std::max(high[axis], p[v + axis]);
      }
    }
  }
  if (list.triangles == 0) return fail(ModelFault{PreviewReason::no_triangles});

  double centre[3];
  double sum = 0;
  for (int axis = 0; axis < 3; ++axis) {
    centre[axis] = (low[axis] + high[axis]) * 0.5;
    const double half = (high[axis] - low[axis]) * 0.5;
    sum += half * half;
  }
  const double radius = std::max(std::sqrt(sum), kMinRadius);

  try {
    PreviewModel model;
    model.radius = static_cast<float>(radius);
    model.vertices.reserve(3 * list.triangles);
    // Written once, front to back, right after it is reserved.
    prefer_huge_pages(model.vertices.data(), model.vertices.capacity() * sizeof(Vertex));
    for (const ColoredMesh& item : list.meshes) {
      const double* positions = item.mesh.positions.data();
      const std::vector<std::uint32_t>& indices = item.mesh.indices;
      const std::vector<double>& normals = item.mesh.normals;
      for (std::size_t corner0 = 0; corner0 + 3 <= indices.size(); corner0 += 3) {
        const double* corner[3] = {positions + 3 * std::size_t{indices[corner0]},
                                   positions + 3 * std::size_t{indices[corner0 + 1]},
                                   positions + 3 * std::size_t{indices[corner0 + 2]}};
        const double e1[3] = {corner[1][0] - corner[0][0], corner[1][1] - corner[0][1],
                              corner[1][2] - corner[0][2]};
        const double e2[3] = {corner[2][0] - corner[0][0], corner[2][1] - corner[0][1],
                              corner[2][2] - corner[0][2]};
        // The face normal is normalised only if some corner falls back to
        // it: most corners of meshes with normals never need it.
        std::optional<Unit> face;
        auto face_normal = [&] {
          if (!face)
            face = normalised(e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                              e1[0] * e2[1] - e1[1] * e2[0])
                       .value_or(Unit{0, 0, 1});
          return *face;
        };
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t q = corner0 + k;
          std::optional<Unit> supplied;
          if (normals.size() >= 3 * q + 3)
            supplied = normalised(normals[3 * q], normals[3 * q + 1], normals[3 * q + 2]);
          const Unit normal = supplied ? *supplied : face_normal();
          const double* at = corner[k];
          model.vertices.push_back(
              {{static_cast<float>(at[0] - centre[0]), static_cast<float>(at[1] - centre[1]),
                static_cast<float>(at[2] - centre[2])},
               {static_cast<float>(normal.x), static_cast<float>(normal.y),
                static_cast<float>(normal.z)},
               item.color});
        }
      }
    }
    return model;
  } catch (const std::bad_alloc&) {
    return fail(ModelFault{PreviewReason::out_of_memory});
  }
}

Result<PreviewModel, ModelFault> decode_model(std::span<const std::uint8_t> manifest,
                                              std::span<const std::uint8_t> stream) {
  auto list = decode_meshes(manifest, stream);
  if (!list) return fail(list.reason());
  return assemble(*list);
}

Result<PreviewModel, ModelFault> read_model(std::string_view path) {
  std::vector<std::uint8_t> manifest;
  std::vector<std::uint8_t> stream;
  {
    // The document is closed before the (longer) decoding starts.
    auto archive = open_archive(path);
    if (!archive) return fail(ModelFault{archive.reason()});
    auto manifest_part = read_part(*archive, kManifestMember, kManifestLimit);
    if (!manifest_part) return fail(ModelFault{manifest_part.reason()});
    manifest = std::move(manifest_part).value();
    auto stream_part = read_part(*archive, kStreamMember, kStreamLimit);
    if (!stream_part) return fail(ModelFault{stream_part.reason()});
    stream = std::move(stream_part).value();
  }
  return decode_model(manifest, stream);
}

}  // namespace detail

// Every stage below turns a failed allocation into out_of_memory itself; any
// other exception would be a fault of ours, and noexcept stops the process
// on it rather than hiding it as a missing preview.
std::optional<PreviewModel> decode(std::span<const std::uint8_t> manifest,
                                   std::span<const std::uint8_t> stream) noexcept {
  return detail::decode_model(manifest, stream).to_optional();
}

std::optional<PreviewModel> model(std::string_view path) noexcept {
  return detail::read_model(path).to_optional();
}

}  // namespace design_preview
