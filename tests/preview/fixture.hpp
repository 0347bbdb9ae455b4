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

#include "writer/document_writer.hpp"
#include "writer/mesh_record.hpp"
#include "writer/zip_builder.hpp"

namespace fixture {

using design_writer::Bytes;

inline cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// An opaque PNG whose top half is `top` and bottom half `bottom` (0xRRGGBB).
inline Bytes two_colour_png(int w, int h, std::uint32_t top, std::uint32_t bottom) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  auto fill = [&](std::uint32_t rgb, double y, double hh) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
    cairo_rectangle(cr, 0, y, w, hh);
    cairo_fill(cr);
  };
  fill(top, 0, h / 2.0);
  fill(bottom, h / 2.0, h / 2.0);
  cairo_destroy(cr);
  Bytes png;
  cairo_surface_write_to_png_stream(s, &append_png, &png);
  cairo_surface_destroy(s);
  return png;
}

// A PNG signature and IHDR for w × h that pass the picture checks, followed
// by bytes that no decoder accepts, `total` bytes in all.
inline Bytes undecodable_png(std::uint32_t w, std::uint32_t h, std::size_t total) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.resize(total, 0xA5);
  return b;
}

// A tetrahedron around the origin, in an orange that stands out from a
// transparent background.
inline design_writer::Preview solid() {
  design_writer::MeshRecord mesh;
  mesh.positions = {1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1};
  mesh.indices = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
  const design_writer::PreviewMesh m{design_writer::encode_record(mesh), std::array<float, 3>{0.9f, 0.5f, 0.1f}};
  return design_writer::lay_out_preview(std::span(&m, 1));
}

// A preview whose manifest is no JSON at all.
inline design_writer::Preview broken_preview() { return {"{ not json", Bytes{1, 2, 3}}; }

inline std::string temp_dir() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "bw-preview-XXXXXX").string();
    return std::string(mkdtemp(t.data()));
  }();
  return dir;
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
  if (thumbnail) zip.add("cache/thumbnail.png", std::move(*thumbnail), {.method = design_writer::kStored});
  const std::string path = temp_dir() + "/" + name;
  zip.write(path);
  return path;
}

}  // namespace fixture
