// Meshes from common interchange files, for building design documents.
//
//  * OBJ (text): "v", "vn" and "f" lines; faces of more than three corners
//    are split into a fan; "o" and "g" start a new mesh named by the rest of
//    the line. Texture coordinates, materials and everything else are
//    ignored. A mesh keeps its corner normals only if every corner has one.
//  * STL, binary or ASCII: one mesh; identical positions are merged, the
//    facet normal becomes each corner's normal. A file is binary when its
//    size is 84 + 50 × the triangle count in its header, whatever the
//    header's text says (binary headers may start with "solid" too).
//
// Files are read in pieces, never whole, and every count is checked against
// the caller's limits as it grows, so a huge or endless file is refused after
// reading no more than the limits allow.
//
// Throws ImportError naming the line or byte where the file is broken, the
// limit passed, or the format expected and what the file holds instead.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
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

enum class MeshFormat { obj, binary_stl, ascii_stl };

// "OBJ", "binary STL", "ASCII STL".
std::string_view format_name(MeshFormat format);

struct ImportLimits {
  std::uint64_t max_triangles = std::numeric_limits<std::uint64_t>::max();
  // Positions held while reading: OBJ "v" lines, distinct STL corners.
  std::uint64_t max_vertices = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_meshes = std::numeric_limits<std::uint64_t>::max();
  // Longest text line read; longer ones are refused.
  std::size_t max_line = 1u << 20;
  // Normals from the file are kept; without, they are not even held.
  bool keep_normals = true;
};

struct ImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A limit was passed; the message names it and how far reading went.
struct ImportLimitError : ImportError {
  enum class Limit { triangles, vertices, meshes };
  ImportLimitError(Limit passed, const std::string& message)
      : ImportError(message), limit(passed) {}
  Limit limit;
};

struct ImportedFile {
  MeshFormat format = MeshFormat::obj;
  std::vector<ImportedMesh> meshes;
};

// The file at `path`. Its name's extension (.obj, .stl) says what is
// expected, its content decides how it is read.
ImportedFile read_mesh_file(const std::string& path, const ImportLimits& limits = {});

std::vector<ImportedMesh> read_obj(std::string_view text, const ImportLimits& limits = {});
std::vector<ImportedMesh> read_stl(std::span<const std::uint8_t> bytes,
                                   const ImportLimits& limits = {});

// By content: binary STL when the size matches its triangle count, ASCII STL
// when it starts with "solid", OBJ otherwise.
std::vector<ImportedMesh> read_mesh(std::span<const std::uint8_t> bytes,
                                    const ImportLimits& limits = {});

}  // namespace design_writer
