// Meshes from common interchange files, for building design documents.
//
//  * OBJ (text): "v", "vn" and "f" lines; faces of more than three corners
//    are split into a fan; "o" and "g" start a new mesh named by the rest of
//    the line. Texture coordinates, materials and everything else are
//    ignored. A mesh keeps its corner normals only if every corner has one.
//  * STL, binary or ASCII: one mesh; identical positions are merged, the
//    facet normal becomes each corner's normal.
//
// Throws std::runtime_error naming the line or byte where the file is broken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace design_writer {

struct ImportedMesh {
  std::string name;
  std::vector<double> positions;       // x, y, z per vertex
  std::vector<std::uint32_t> indices;  // three per triangle
  std::vector<double> normals;         // empty, or x, y, z per index
};

std::vector<ImportedMesh> read_obj(std::string_view text);
std::vector<ImportedMesh> read_stl(std::span<const std::uint8_t> bytes);

// By content: binary STL when the size matches its triangle count, ASCII STL
// when it starts with "solid" and has facets, OBJ otherwise.
std::vector<ImportedMesh> read_mesh(std::span<const std::uint8_t> bytes);

}  // namespace design_writer
