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

#include "inspect/reasons.hpp"
#include "model/preview.hpp"
#include "writer/mesh_record.hpp"

namespace design_preview::detail {

// These printers sit beside the types they print because gtest looks them up by the argument's
// namespace.
inline void PrintTo(RecordReason r, std::ostream* os) {
  *os << name_of(r);
}
inline void PrintTo(PreviewReason r, std::ostream* os) {
  *os << name_of(r);
}
inline void PrintTo(const ModelFault& fault, std::ostream* os) {
  // The visitor is generic, so a reason type added to `ModelFault` needs a `name_of` overload that
  // can be found here.
  std::visit(
      [&](auto r) {
        *os << name_of(r);
      },
      fault);
}

}  // namespace design_preview::detail

namespace design_preview::json {
// `Error` belongs to the json namespace, so its printer has to live here and not with the others.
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

// The span points into the caller's text, which must stay alive while the span is used.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The triangle (0,0,0), (1,0,0), (0,1,0), counter-clockwise seen from +z.
inline MeshRecord unit_triangle(int version = 1) {
  // The normals stay empty for version 2 as well; a test that wants supplied normals fills them in
  // itself.
  return {version, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
}

inline Bytes record(const MeshRecord& mesh) {
  return design_writer::encode_record(mesh);
}

// One record per mesh, tiled, with an object-form manifest.
inline design_writer::Preview preview_of(const std::vector<design_writer::PreviewMesh>& meshes) {
  return design_writer::lay_out_preview(meshes);
}

// For tests that do not care about colour: each entry is laid out without one.
inline design_writer::Preview preview_of(const std::vector<MeshRecord>& meshes) {
  std::vector<design_writer::PreviewMesh> items;
  for (const auto& mesh : meshes) items.push_back({record(mesh), std::nullopt});
  return design_writer::lay_out_preview(items);
}

// Decodes in memory without a container. `nullopt` means the preview was accepted, so a test can
// compare acceptance and refusal with a single EXPECT_EQ.
inline std::optional<ModelFault> fault_of(const design_writer::Preview& preview) {
  auto result = design_preview::detail::decode_model(bytes_of(preview.manifest), preview.stream);
  if (result) return std::nullopt;
  return result.reason();
}

}  // namespace model_test
