// The model half of the library as its own tests and fuzz targets see it:
// the records the manifest and the mesh stream are parsed into, and every
// stage with its failure reasons, which the public header wraps into
// std::optional.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "design_preview/model.hpp"
#include "lib/json_record.hpp"
#include "lib/result.hpp"
#include "lib/zip.hpp"

namespace design_preview {

// One element of the manifest's "meshes".
struct Entry {
  std::uint64_t offset = 0;     // of the record in the stream
  std::uint64_t length = 0;     // of the record, in bytes
  std::optional<Float3> color;  // as written; range-checked later
};

// `cache/preview.json`. Absent keys leave these empty, which the checks
// then refuse.
struct Manifest {
  std::string format;
  std::vector<Entry> meshes;
};

// One mesh record, decoded and checked.
struct Mesh {
  std::vector<double> positions;       // x, y, z per vertex
  std::vector<std::uint32_t> indices;  // three per triangle
  std::vector<double> normals;         // empty, or x, y, z per index

  // The record's exact bytes in; a mesh whose every value is in range, or
  // nothing.
  static std::optional<Mesh> decode(std::span<const std::uint8_t> record) noexcept;
};

}  // namespace design_preview

namespace design_preview::detail {

// Why one mesh record was refused. Closed: tests assert these exactly.
enum class RecordReason {
  too_short,              // shorter than its magic or header
  bad_magic,              // the first seven bytes are not "BWMESH0"
  bad_version,            // the eighth byte is neither '1' nor '2'
  size_overflow,          // a size or running sum does not fit in 64 bits
  not_multiple_of_three,  // P or I
  length_mismatch,        // header plus arrays differ from the record's length
  normal_count,           // N is neither 0 nor 3 × I
  position_out_of_range,  // not finite, or magnitude above kMaxCoordinate
  index_out_of_range,     // not below the vertex count
  normal_not_finite,
  out_of_memory,
};

// Why the manifest checks, the stream walk or the assembly refused.
enum class PreviewReason {
  unknown_format,      // "format" is not kPreviewFormat
  mesh_count,          // fewer than kMinMeshes or more than kMaxMeshes entries
  not_at_cursor,       // an entry does not start where the previous one ended
  past_end,            // offset + length overflows or runs past the stream
  too_many_triangles,  // the running total exceeds kMaxTriangles
  no_triangles,        // every mesh is without triangles
  out_of_memory,
};

// Every way a preview can be missing, by layer: the container (opening the
// document, reading a member), the manifest's JSON, the manifest checks and
// stream walk, one mesh record.
using ModelFault = std::variant<Reason, json::Error, PreviewReason, RecordReason>;

// The values of one array of a mesh record where they lie in the stream,
// which need not align them.
template <class T>
class StreamArray {
 public:
  StreamArray() = default;
  StreamArray(const std::uint8_t* at, std::size_t count) : at_(at), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T operator[](std::size_t i) const {
    T value;
    std::memcpy(&value, at_ + i * sizeof(T), sizeof(T));
    return value;
  }
  const std::uint8_t* bytes() const { return at_; }

 private:
  const std::uint8_t* at_ = nullptr;
  std::size_t count_ = 0;
};

// One mesh record, checked as Mesh::decode checks it, read where it lies in
// the stream rather than copied out.
struct MeshView {
  StreamArray<double> positions;
  StreamArray<std::uint32_t> indices;
  StreamArray<double> normals;
};

// The first stage's result: one mesh with its effective colour per entry, in
// manifest order, and their triangle total. The meshes lie in the stream
// they were decoded from, which must outlive the list.
struct ColoredMesh {
  MeshView mesh;
  Float3 color;
};
struct MeshList {
  std::vector<ColoredMesh> meshes;
  std::uint64_t triangles = 0;
};

// A mesh record's magic, version and counts, not yet held against the
// record's length.
struct MeshHeader {
  std::uint64_t size = 0;       // of the header: kMeshHeaderV1 or kMeshHeaderV2
  std::uint64_t positions = 0;  // P, values
  std::uint64_t indices = 0;    // I
  std::uint64_t normals = 0;    // N, values; 0 in version 1
  int version() const noexcept { return size == kMeshHeaderV2 ? 2 : 1; }
};

// Evidence of a record's refusal: too short, its length in `found` against
// the bytes needed in `limit`; the bytes found instead of the magic or the
// version digit (at `at`). From the counts on, P, I and N in `counts` and the
// header's size in `header`; a length mismatch with the length the counts
// take in `limit` and the record's in `found`; the first value out of range
// in `value` with its vertex or corner number in `at`; the first index out
// of range in `found`, its triangle in `at`, the vertex count in `limit`.
Result<MeshHeader, RecordReason> read_mesh_header(std::span<const std::uint8_t> record);
Result<Mesh, RecordReason> decode_record(std::span<const std::uint8_t> record);
Result<MeshView, RecordReason> check_record(std::span<const std::uint8_t> record);
Result<Manifest, json::Error> read_manifest(std::span<const std::uint8_t> bytes);
// Evidence: the failing entry's number in `mesh`, with a record's own
// evidence; an entry that is not at the cursor, its offset in `found` and the
// cursor in `at`; one past the end, its offset in `at`, its length in
// `found` and the stream's in `limit`; the triangle total in `found` against
// `limit`; the manifest's JSON error with its size in `size`; the number of
// meshes in `found`.
Result<MeshList, ModelFault> decode_meshes(const Manifest& manifest,
                                           std::span<const std::uint8_t> stream);
Result<MeshList, ModelFault> decode_meshes(std::span<const std::uint8_t> manifest,
                                           std::span<const std::uint8_t> stream);
Result<PreviewModel, ModelFault> assemble(const MeshList& list);
Result<PreviewModel, ModelFault> decode_model(std::span<const std::uint8_t> manifest,
                                              std::span<const std::uint8_t> stream);
Result<PreviewModel, ModelFault> read_model(std::string_view path);

}  // namespace design_preview::detail

template <>
struct design_preview::json::RecordFields<design_preview::Entry> {
  static constexpr auto fields =
      std::tuple{field("offset", &design_preview::Entry::offset),
                 field("length", &design_preview::Entry::length),
                 field("color", &design_preview::Entry::color, kOptional)};
};

template <>
struct design_preview::json::RecordFields<design_preview::Manifest> {
  static constexpr auto fields =
      std::tuple{field("format", &design_preview::Manifest::format, kOptional),
                 field("meshes", &design_preview::Manifest::meshes, kOptional)};
};
