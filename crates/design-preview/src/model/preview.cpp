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

// v / |v| when that length is finite and not vanishingly small, the length
// being hypot(hypot(x, y), z).
std::optional<Unit> normalised(double x, double y, double z) {
  const double length = std::hypot(std::hypot(x, y), z);
  if (!(std::isfinite(length) && length > 1e-12)) return std::nullopt;
  return Unit{x / length, y / length, z / length};
}

// Whether v rounds to f (its own rounding) from anywhere within the slack.
inline bool settled(double v, float f) {
  constexpr double kSlack = 1e-13;  // relative; the quick error is below 1e-15
  return static_cast<float>(v * (1 - kSlack)) == f && static_cast<float>(v * (1 + kSlack)) == f;
}

// What normalised(x, y, z) gives, rounded to float. The two hypot calls
// cost more than the rest of a vertex. The plain square root of the sum of
// squares, its reciprocal and the products are each within a few units in
// the last place of the prescribed quotients (each hypot is within one), far
// below the slack; when no float boundary lies within the slack of a
// quotient, the prescribed one rounds to the same float and the quick one
// stands. Otherwise, and where squares could overflow or vanish, the
// prescribed lengths decide.
inline std::optional<Float3> unit_float(double x, double y, double z) {
  const double sum = x * x + y * y + z * z;
  if (sum > 1e-20 && sum < 1e300) {
    const double inverse = 1 / std::sqrt(sum);
    const double qx = x * inverse, qy = y * inverse, qz = z * inverse;
    const float fx = static_cast<float>(qx), fy = static_cast<float>(qy),
                fz = static_cast<float>(qz);
    // Bitwise and: all three are evaluated, without branches.
    const int all = int{settled(qx, fx)} & int{settled(qy, fy)} & int{settled(qz, fz)};
    if (all != 0) return Float3{fx, fy, fz};
  }
  const std::optional<Unit> unit = normalised(x, y, z);
  if (!unit) return std::nullopt;
  return Float3{static_cast<float>(unit->x), static_cast<float>(unit->y),
                static_cast<float>(unit->z)};
}

}  // namespace

Result<Manifest, json::Error> read_manifest(std::span<const std::uint8_t> bytes) {
  return json::read<Manifest>(bytes);
}

Result<MeshList, ModelFault> decode_meshes(std::span<const std::uint8_t> manifest_bytes,
                                           std::span<const std::uint8_t> stream) {
  auto manifest = read_manifest(manifest_bytes);
  if (!manifest)
    return fail(ModelFault{manifest.reason()}, {.size = manifest_bytes.size(), .sized = true});
  return decode_meshes(manifest.value(), stream);
}

Result<MeshList, ModelFault> decode_meshes(const Manifest& manifest,
                                           std::span<const std::uint8_t> stream) {
  if (manifest.format != kPreviewFormat) return fail(ModelFault{PreviewReason::unknown_format});
  const auto& entries = manifest.meshes;
  if (entries.size() < kMinMeshes || entries.size() > kMaxMeshes)
    return fail(ModelFault{PreviewReason::mesh_count}, {.found = entries.size()});

  try {
    MeshList list;
    list.meshes.reserve(entries.size());
    std::uint64_t cursor = 0;  // never beyond stream.size()
    for (std::uint64_t k = 0; k < entries.size(); ++k) {
      const Entry& entry = entries[k];
      if (entry.offset != cursor)
        return fail(ModelFault{PreviewReason::not_at_cursor},
                    {.at = cursor, .found = entry.offset, .mesh = k});
      if (entry.length > stream.size() - cursor)
        return fail(ModelFault{PreviewReason::past_end},
                    {.at = entry.offset, .found = entry.length, .limit = stream.size(), .mesh = k});
      auto mesh = check_record(stream.subspan(cursor, entry.length));
      if (!mesh) {
        Evidence seen = mesh.evidence();
        seen.mesh = k;
        return fail(ModelFault{mesh.reason()}, seen);
      }
      cursor += entry.length;

      list.triangles += mesh->indices.size() / 3;
      if (list.triangles > kMaxTriangles)
        return fail(ModelFault{PreviewReason::too_many_triangles},
                    {.found = list.triangles, .limit = kMaxTriangles, .mesh = k});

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
    const StreamArray<double>& p = item.mesh.positions;
    for (std::size_t v = 0; v + 3 <= p.size(); v += 3) {
      for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::min(low[axis], p[v + axis]);
        high[axis] = std::max(high[axis], p[v + axis]);
      }
    }
  }
  if (list.triangles == 0)
    return fail(ModelFault{PreviewReason::no_triangles}, {.found = list.meshes.size()});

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
    prepare_large_fill(model.vertices.data(), model.vertices.capacity() * sizeof(Vertex));
    for (const ColoredMesh& item : list.meshes) {
      const StreamArray<double>& positions = item.mesh.positions;
      const StreamArray<std::uint32_t>& indices = item.mesh.indices;
      const StreamArray<double>& normals = item.mesh.normals;
      const bool with_normals = !normals.empty();
      for (std::size_t corner0 = 0; corner0 + 3 <= indices.size(); corner0 += 3) {
        double corner[3][3];
        for (int k = 0; k < 3; ++k) {
          const std::size_t at = 3 * std::size_t{indices[corner0 + k]};
          for (int axis = 0; axis < 3; ++axis) corner[k][axis] = positions[at + axis];
        }
        const double e1[3] = {corner[1][0] - corner[0][0], corner[1][1] - corner[0][1],
                              corner[1][2] - corner[0][2]};
        const double e2[3] = {corner[2][0] - corner[0][0], corner[2][1] - corner[0][1],
                              corner[2][2] - corner[0][2]};
        // The face normal is normalised only if some corner falls back to
        // it: most corners of meshes with normals never need it.
        std::optional<Float3> face;
        auto face_normal = [&] {
          if (!face)
            face = unit_float(e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                              e1[0] * e2[1] - e1[1] * e2[0])
                       .value_or(Float3{0, 0, 1});
          return *face;
        };
        for (std::size_t k = 0; k < 3; ++k) {
          std::optional<Float3> supplied;
          if (with_normals) {
            const std::size_t q = 3 * (corner0 + k);
            supplied = unit_float(normals[q], normals[q + 1], normals[q + 2]);
          }
          const Float3 normal = supplied ? *supplied : face_normal();
          const double* at = corner[k];
          model.vertices.push_back(
              {{static_cast<float>(at[0] - centre[0]), static_cast<float>(at[1] - centre[1]),
                static_cast<float>(at[2] - centre[2])},
               normal,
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
  if (!list) return list.failure();
  return assemble(*list);
}

Result<PreviewModel, ModelFault> read_model(std::string_view path) {
  std::vector<std::uint8_t> manifest;
  std::vector<std::uint8_t> stream;
  {
    // The document is closed before the (longer) decoding starts.
    auto archive = open_archive(path);
    if (!archive) return archive.failure();
    auto manifest_part = read_part(*archive, kManifestMember, kManifestLimit);
    if (!manifest_part) return manifest_part.failure();
    manifest = std::move(manifest_part).value();
    auto stream_part = read_part(*archive, kStreamMember, kStreamLimit);
    if (!stream_part) return stream_part.failure();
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
