// The cached 3D preview of a design document: the manifest
// `cache/preview.json`, the mesh stream `cache/preview.bin`, and the
// ready-to-draw triangle list assembled from them.
//
// The manifest is one JSON object (or array of its values in member order):
//   {"format": "brindlewax-preview/1",
//    "meshes": [{"offset": 0, "length": 24, "color": [r, g, b]}, ...]}
// Each entry places one mesh record in the stream; the records tile the
// stream from its first byte in manifest order. A record is, little-endian
// and unaligned:
//   "BWMESH01" | P u64 | I u64 |           P f64 positions | I u32 indices
//   "BWMESH02" | P u64 | I u64 | N u64 |   P f64 positions | I u32 indices | N f64 normals
// with N either 0 or one x, y, z triple per index (a normal per corner).
//
// Validation is all or nothing: any fault anywhere yields no model. The only
// value ever substituted is a mesh colour outside 0..1, which becomes
// kDefaultColor as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace design_preview {

inline constexpr std::string_view kManifestMember = "cache/preview.json";
inline constexpr std::uint64_t kManifestLimit = 65'536;
inline constexpr std::string_view kStreamMember = "cache/preview.bin";
inline constexpr std::uint64_t kStreamLimit = 8'388'608;

// The only manifest format accepted, compared byte for byte.
inline constexpr std::string_view kPreviewFormat = "brindlewax-preview/1";

// Entries in one manifest, and triangles in all its meshes together.
inline constexpr std::size_t kMinMeshes = 1;
inline constexpr std::size_t kMaxMeshes = 1'024;
inline constexpr std::uint64_t kMaxTriangles = 100'000;

// Largest magnitude of a position coordinate (exactly this is accepted).
inline constexpr double kMaxCoordinate = 1e9;

// Mesh record magic: seven fixed bytes and the version digit.
inline constexpr std::string_view kMeshMagicPrefix = "BWMESH0";
inline constexpr std::size_t kMeshHeaderV1 = 24;
inline constexpr std::size_t kMeshHeaderV2 = 32;

// Colour of a mesh without a usable colour of its own.
inline constexpr std::array<float, 3> kDefaultColor = {0.62f, 0.66f, 0.72f};

// Smallest model radius, so that a model collapsed to a point still gives the
// camera a finite view.
inline constexpr double kMinRadius = 0.001;

using Float3 = std::array<float, 3>;

// One corner of one triangle, laid out as the shading program's per-vertex
// record reads it: nine packed floats, no padding.
struct Vertex {
  Float3 position;  // relative to the model's centre
  Float3 normal;    // unit length
  Float3 color;     // red, green, blue in 0..1
};
static_assert(sizeof(Float3) == 12 && alignof(Float3) == 4);
static_assert(sizeof(Vertex) == 36 && alignof(Vertex) == 4);
static_assert(offsetof(Vertex, position) == 0 && offsetof(Vertex, normal) == 12 &&
              offsetof(Vertex, color) == 24);

// The ready-to-draw model: three unshared vertices per triangle, in drawing
// order (3 to 300,000 of them), and half the diagonal of its bounding box
// (at least kMinRadius).
struct PreviewModel {
  std::vector<Vertex> vertices;
  float radius = 0;
};

// The manifest and stream bytes in; the centred, unrolled model or nothing.
std::optional<PreviewModel> decode(std::span<const std::uint8_t> manifest,
                                   std::span<const std::uint8_t> stream) noexcept;

// The preview of the design document at `path` (file-system bytes), read
// under the member limits above; the document is closed before returning.
std::optional<PreviewModel> model(std::string_view path) noexcept;

}  // namespace design_preview
