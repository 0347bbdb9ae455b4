// Shared pieces of the model tests: fault names for readable failures, and
// makers of records, streams and manifests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/preview.hpp"
#include "writer/mesh_record.hpp"

namespace design_preview::detail {

inline const char* name_of(RecordReason reason) {
  switch (reason) {
    case RecordReason::too_short:
      return "too_short";
    case RecordReason::bad_magic:
      return "bad_magic";
    case RecordReason::bad_version:
      return "bad_version";
    case RecordReason::size_overflow:
      return "size_overflow";
    case RecordReason::not_multiple_of_three:
      return "not_multiple_of_three";
    case RecordReason::length_mismatch:
      return "length_mismatch";
    case RecordReason::normal_count:
      return "normal_count";
    case RecordReason::position_out_of_range:
      return "position_out_of_range";
    case RecordReason::index_out_of_range:
      return "index_out_of_range";
    case RecordReason::normal_not_finite:
      return "normal_not_finite";
    case RecordReason::out_of_memory:
      return "out_of_memory";
  }
  return "?";
}

inline const char* name_of(PreviewReason reason) {
  switch (reason) {
    case PreviewReason::unknown_format:
      return "unknown_format";
    case PreviewReason::mesh_count:
      return "mesh_count";
    case PreviewReason::not_at_cursor:
      return "not_at_cursor";
    case PreviewReason::past_end:
      return "past_end";
    case PreviewReason::too_many_triangles:
      return "too_many_triangles";
    case PreviewReason::no_triangles:
      return "no_triangles";
    case PreviewReason::out_of_memory:
      return "out_of_memory";
  }
  return "?";
}

inline const char* name_of(json::Error error) {
  switch (error) {
    case json::Error::syntax:
      return "json syntax";
    case json::Error::byte_order_mark:
      return "json byte_order_mark";
    case json::Error::wrong_type:
      return "json wrong_type";
    case json::Error::duplicate_key:
      return "json duplicate_key";
    case json::Error::missing_key:
      return "json missing_key";
    case json::Error::too_many_elements:
      return "json too_many_elements";
    case json::Error::number_too_large:
      return "json number_too_large";
    case json::Error::out_of_memory:
      return "json out_of_memory";
  }
  return "?";
}

inline void PrintTo(RecordReason r, std::ostream* os) {
  *os << name_of(r);
}
inline void PrintTo(PreviewReason r, std::ostream* os) {
  *os << name_of(r);
}
inline void PrintTo(const ModelFault& fault, std::ostream* os) {
  std::visit(
      [&](auto r) {
        if constexpr (std::is_same_v<decltype(r), Reason>) {
          *os << "container reason " << static_cast<int>(r);
        } else {
          *os << name_of(r);
        }
      },
      fault);
}

}  // namespace design_preview::detail

namespace design_preview::json {
inline void PrintTo(Error e, std::ostream* os) {
  *os << detail::name_of(e);
}
}  // namespace design_preview::json

namespace model_test {

using design_preview::detail::ModelFault;
using design_preview::detail::PreviewReason;
using design_preview::detail::RecordReason;
using design_writer::Bytes;
using design_writer::MeshRecord;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The triangle (0,0,0), (1,0,0), (0,1,0), counter-clockwise seen from +z.
inline MeshRecord unit_triangle(int version = 1) {
  return {version, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
}

inline Bytes record(const MeshRecord& mesh) {
  return design_writer::encode_record(mesh);
}

// One record per mesh, tiled, with an object-form manifest.
inline design_writer::Preview preview_of(const std::vector<design_writer::PreviewMesh>& meshes) {
  return design_writer::lay_out_preview(meshes);
}

inline design_writer::Preview preview_of(const std::vector<MeshRecord>& meshes) {
  std::vector<design_writer::PreviewMesh> items;
  for (const auto& mesh : meshes) items.push_back({record(mesh), std::nullopt});
  return design_writer::lay_out_preview(items);
}

inline std::optional<ModelFault> fault_of(const design_writer::Preview& preview) {
  auto result = design_preview::detail::decode_model(bytes_of(preview.manifest), preview.stream);
  if (result) return std::nullopt;
  return result.reason();
}

}  // namespace model_test
