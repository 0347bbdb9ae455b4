// Design documents for the preview tests, written in code: a small solid
// as the preview mesh and two-colour PNG pictures as thumbnails.
#pragma once

#include <cairo.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "test_support.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_record.hpp"
#include "writer/zip_builder.hpp"

namespace fixture {

using design_writer::Bytes;

using test_support::temp_dir;
using test_support::two_colour_png;
using test_support::undecodable_png;

// A tetrahedron around the origin, in an orange that stands out from a
// transparent background.
inline design_writer::Preview solid() {
  design_writer::MeshRecord mesh;
  mesh.positions = {1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1};
  mesh.indices = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
  const design_writer::PreviewMesh m{design_writer::encode_record(mesh),
                                     std::array<float, 3>{0.9f, 0.5f, 0.1f}};
  return design_writer::lay_out_preview(std::span(&m, 1));
}

// 100,000 triangles (the most a preview may hold), each as large as the
// whole model, stacked along z: every one covers most of the view, so one
// frame costs the rasteriser a hundred thousand full-view triangles.
inline design_writer::Preview stacked_full_view_triangles() {
  design_writer::MeshRecord mesh;
  constexpr std::uint32_t kTriangles = 100'000;
  const double corners[3][2] = {{-1, -1}, {1, -1}, {0, 1}};
  for (std::uint32_t k = 0; k < kTriangles + 2; ++k)
    mesh.positions.insert(mesh.positions.end(), {corners[k % 3][0], corners[k % 3][1], k * 1e-5});
  for (std::uint32_t k = 0; k < kTriangles; ++k)
    mesh.indices.insert(mesh.indices.end(), {k, k + 1, k + 2});
  const design_writer::PreviewMesh m{design_writer::encode_record(mesh), std::nullopt};
  return design_writer::lay_out_preview(std::span(&m, 1));
}

// A preview whose manifest is no JSON at all.
inline design_writer::Preview broken_preview() {
  return {"{ not json", Bytes{1, 2, 3}};
}

// A document named `name` in the test folder with the given preview (none:
// no cache/preview.* members) and thumbnail (none: no cache/thumbnail.png).
inline std::string document(const std::string& name, std::optional<design_writer::Preview> preview,
                            std::optional<Bytes> thumbnail) {
  design_writer::ZipBuilder zip = design_writer::make_design_document();
  if (preview) {
    zip.add("cache/preview.json", preview->manifest, {.method = design_writer::kStored});
    zip.add("cache/preview.bin", preview->stream, {.method = design_writer::kStored});
  }
  if (thumbnail)
    zip.add("cache/thumbnail.png", std::move(*thumbnail), {.method = design_writer::kStored});
  const std::string path = temp_dir() + "/" + name;
  zip.write(path);
  return path;
}

}  // namespace fixture
