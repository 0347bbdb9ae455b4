// What design-pack does to imported meshes before writing them: turning them
// upright, computing normals for files that have none, and simplifying them
// under the preview's triangle limit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "writer/mesh_import.hpp"

namespace design_writer {

// Turns a mesh whose up is +Y into the documents' convention, up +Z: a
// quarter turn about X, (x, y, z) -> (x, -z, y), positions and normals alike.
void y_up_to_z_up(ImportedMesh& mesh);

// One normal per index (x, y, z): at each corner, the area-weighted average
// of the normals of the triangles around its vertex whose faces turn by at
// most `crease_degrees` from the corner's own, so edges sharper than that
// stay sharp. Degenerate triangles take the average of all their
// neighbours'.
std::vector<double> smooth_normals(const ImportedMesh& mesh, double crease_degrees);

struct Simplified {
  std::uint64_t triangles_before = 0;
  std::uint64_t triangles_after = 0;
  // The largest distance the surface moved, as the simplifier estimates it,
  // in the meshes' own units, and that distance over the diagonal of the
  // meshes' bounds.
  double error = 0;
  double relative_error = 0;
};

// Simplifies `meshes` to at most `max_triangles` triangles in all, sharing the
// budget in proportion to each mesh's triangles. Normals from the file no
// longer fit the new triangles and are dropped. Throws ImportError when
// `max_triangles` cannot give every mesh a triangle.
Simplified simplify(std::vector<ImportedMesh>& meshes, std::uint64_t max_triangles);

}  // namespace design_writer
