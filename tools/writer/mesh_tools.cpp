/*
 * Turns meshes from y-up to z-up, computes a normal for each triangle corner, and cuts a set of
 * meshes down to a shared triangle limit. The turn and the cut change the meshes in place, while
 * the normals are returned for the caller to store. A cut discards existing normals, so they have
 * to be computed after it, from the reduced triangles.
 */
#include "writer/mesh_tools.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "design_preview/inspect.hpp"

namespace design_writer {
namespace {

using Vec = std::array<double, 3>;

Vec at(const std::vector<double>& v, std::size_t i) {
  return {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
}
Vec sub(const Vec& a, const Vec& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// A zero vector stands for "no direction", and callers test for it with a dot product of 0. The
// negated comparison also catches a NaN length.
Vec unit(const Vec& v) {
  const double length = std::sqrt(dot(v, v));
  if (!(length > 0) || !std::isfinite(length)) return {0, 0, 0};
  return {v[0] / length, v[1] / length, v[2] / length};
}

}  // namespace

// A quarter turn about x: (1, 2, 3) becomes (1, -3, 2). Being a rotation it keeps the winding, and
// normals turn exactly as positions do. Adding 0.0 turns a negative zero into a plain one.
void y_up_to_z_up(ImportedMesh& mesh) {
  for (auto* values : {&mesh.positions, &mesh.normals}) {
    for (std::size_t i = 0; i + 2 < values->size(); i += 3) {
      const double y = (*values)[i + 1];
      const double z = (*values)[i + 2];
      (*values)[i + 1] = -z + 0.0;
      (*values)[i + 2] = y;
    }
  }
}

// Returns three numbers per index, in index order, so corners sharing a vertex can differ across a
// crease. Every index must be below the vertex count.
std::vector<double> smooth_normals(const ImportedMesh& mesh, double crease_degrees) {
  const std::size_t vertices = mesh.positions.size() / 3;
  const std::size_t triangles = mesh.indices.size() / 3;
  // Twice the area times the unit normal, and the unit normal.
  std::vector<Vec> weighted(triangles);
  std::vector<Vec> facing(triangles);
  for (std::size_t t = 0; t < triangles; ++t) {
    const Vec a = at(mesh.positions, mesh.indices[3 * t]);
    const Vec b = at(mesh.positions, mesh.indices[3 * t + 1]);
    const Vec c = at(mesh.positions, mesh.indices[3 * t + 2]);
    // Left at full length, so larger triangles weigh more in the sums below.
    weighted[t] = cross(sub(b, a), sub(c, a));
    facing[t] = unit(weighted[t]);
  }
  // The triangles around each vertex, packed.
  std::vector<std::uint32_t> start(vertices + 1, 0);
  // Counting one slot ahead lets the running sum turn counts into ranges: v's triangles lie from
  // start[v] up to start[v + 1]. Indices 0 1 2 0 2 3 give starts 0 2 3 5 6.
  for (std::uint32_t index : mesh.indices) ++start[index + 1];
  for (std::size_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
  std::vector<std::uint32_t> around(mesh.indices.size());
  // A separate write cursor per vertex, because start is still needed unchanged for the ranges.
  std::vector<std::uint32_t> filled(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < mesh.indices.size(); ++k)
    around[filled[mesh.indices[k]]++] = static_cast<std::uint32_t>(k / 3);

  // A wider angle has a smaller cosine: at 30 degrees the bound is about 0.866, so facings 45
  // degrees apart (0.707) are not blended. 180 blends everything.
  const double cosine = std::cos(std::clamp(crease_degrees, 0.0, 180.0) * std::numbers::pi / 180);
  // Around each vertex the triangles facing the same way form one group with
  // their weights summed, and every corner of a group gets the same normal,
  // so the work per vertex is the square of its distinct facings, not of its
  // triangles. Past kMostFacings (a fan of thousands of slivers) the vertex
  // is smoothed whole rather than compared pair by pair.
  constexpr std::size_t kMostFacings = 256;
  // Facings are matched by exact equality. Nearly equal ones form separate groups and still blend
  // through the crease test.
  struct Group {
    Vec facing;
    Vec weight;
    Vec normal;
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of(mesh.indices.size());
  std::vector<double> normals(3 * mesh.indices.size());
  for (std::size_t v = 0; v < vertices; ++v) {
    groups.clear();
    for (std::uint32_t j = start[v]; j < start[v + 1]; ++j) {
      const std::uint32_t t = around[j];
      std::size_t g = 0;
      while (g < groups.size() && groups[g].facing != facing[t]) ++g;
      if (g == groups.size()) groups.push_back({facing[t], {0, 0, 0}, {0, 0, 0}});
      for (int c = 0; c < 3; ++c) groups[g].weight[c] += weighted[t][c];
      group_of[j] = static_cast<std::uint32_t>(g);
      // Stopping here leaves the weights partial and the remaining group_of entries stale, so the
      // whole-vertex path sums again from the triangles and does not read group_of.
      if (groups.size() > kMostFacings) break;
    }
    const bool whole = groups.size() > kMostFacings;
    Vec all{0, 0, 0};
    if (whole)
      for (std::uint32_t j = start[v]; j < start[v + 1]; ++j)
        for (int c = 0; c < 3; ++c) all[c] += weighted[around[j]][c];
    for (Group& own : groups) {
      // A triangle without area has no facing to compare, so its corners take the sum of all
      // groups.
      const bool degenerate = dot(own.facing, own.facing) == 0;
      Vec sum{0, 0, 0};
      if (whole) {
        sum = all;
      } else {
        for (const Group& other : groups) {
          // The small tolerance matters at a crease of 0: a unit vector's dot with itself can
          // round to just below 1, and the group would then skip its own weight.
          if (!degenerate && dot(own.facing, other.facing) < cosine - 1e-12) continue;
          for (int c = 0; c < 3; ++c) sum[c] += other.weight[c];
        }
      }
      own.normal = unit(sum);
      // Opposite facings can cancel to nothing, as with two equal triangles back to back at 180
      // degrees; each side then keeps its own facing.
      if (dot(own.normal, own.normal) == 0) own.normal = degenerate ? Vec{0, 0, 1} : own.facing;
    }
    // Each corner at v: find its triangle's slot around v.
    for (std::uint32_t j = start[v]; j < start[v + 1]; ++j) {
      const std::uint32_t t = around[j];
      const Vec n = whole ? unit(all) : groups[group_of[j]].normal;
      // The same fallback per triangle, needed when the vertex is smoothed whole, since that path
      // bypasses the groups' normals.
      const Vec chosen =
          dot(n, n) == 0 ? (dot(facing[t], facing[t]) == 0 ? Vec{0, 0, 1} : facing[t]) : n;
      for (std::size_t k = 3 * t; k < 3 * t + 3; ++k)
        if (mesh.indices[k] == v)
          for (int c = 0; c < 3; ++c) normals[3 * k + c] = chosen[c];
    }
  }
  return normals;
}

Simplified simplify(std::vector<ImportedMesh>& meshes, std::uint64_t max_triangles) {
  Simplified out;
  // Within the limit the meshes stay untouched, normals and empty meshes included.
  for (const auto& mesh : meshes) out.triangles_before += mesh.indices.size() / 3;
  if (out.triangles_before <= max_triangles) {
    out.triangles_after = out.triangles_before;
    return out;
  }
  // Each mesh is given a budget of at least one triangle below, so a limit of 3 for 5 meshes is
  // refused before anything changes.
  if (max_triangles < meshes.size())
    throw ImportError(design_preview::grouped(max_triangles) +
                      " triangles cannot keep one in each of " +
                      design_preview::grouped(meshes.size()) + " meshes");

  // One box around all the meshes together, started inside out so that the first position sets
  // both ends.
  Vec low{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
          std::numeric_limits<double>::max()};
  Vec high{-low[0], -low[1], -low[2]};
  for (const auto& mesh : meshes)
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
      low[i % 3] = std::min(low[i % 3], mesh.positions[i]);
      high[i % 3] = std::max(high[i % 3], mesh.positions[i]);
    }
  const double diagonal = std::sqrt(dot(sub(high, low), sub(high, low)));

  for (auto& mesh : meshes) {
    const std::uint64_t triangles = mesh.indices.size() / 3;
    // Each mesh gets a share in proportion to its size, rounded down: 900 and 100 triangles under
    // a limit of 100 get 90 and 10. Floating point avoids overflowing the 64-bit product.
    const std::uint64_t budget = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(static_cast<long double>(triangles) * max_triangles /
                                      out.triangles_before));
    // Normals belong to corners and would no longer line up with new indices. They are dropped
    // even from meshes that keep all their triangles.
    mesh.normals = {};
    if (triangles > budget) {
      const std::size_t vertex_count = mesh.positions.size() / 3;
      // The simplifier works in floats, about the mesh's own corner so that
      // large offsets cost no precision.
      std::vector<float> positions(mesh.positions.size());
      for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = static_cast<float>(mesh.positions[i] - low[i % 3]);
      std::vector<std::uint32_t> kept(mesh.indices.size());
      // meshoptimizer counts indices, so a budget of 90 triangles is a target of 270.
      const std::size_t target = 3 * budget;
      float relative = 0;
      // The output buffer must hold the full input index count, not just the target; it is shrunk
      // once the real count is known.
      std::size_t count =
          meshopt_simplify(kept.data(), mesh.indices.data(), mesh.indices.size(), positions.data(),
                           vertex_count, 3 * sizeof(float), target, 1.0f, 0, &relative);
      if (count > target) {
        // Borders and seams the careful pass keeps can leave it over budget;
        // the sloppy pass merges whatever it must.
        count = meshopt_simplifySloppy(kept.data(), mesh.indices.data(), mesh.indices.size(),
                                       positions.data(), vertex_count, 3 * sizeof(float), target,
                                       1.0f, &relative);
      }
      kept.resize(count);
      // The reported error is relative to the mesh's extent. Scaling it to position units makes
      // errors of differently sized meshes comparable, so the largest can be kept.
      const double scale = meshopt_simplifyScale(positions.data(), vertex_count, 3 * sizeof(float));
      out.error = std::max(out.error, static_cast<double>(relative) * scale);
      // Only the vertices the new triangles use are kept, in their order.
      std::vector<std::uint32_t> remap(vertex_count, std::numeric_limits<std::uint32_t>::max());
      std::vector<double> used;
      // Vertices are renumbered by first use: indices 7 2 7 become 0 1 0, with vertex 7's position
      // stored first. Positions are copied from the original doubles, so the float rounding does
      // not reach the result.
      for (std::uint32_t& index : kept) {
        if (remap[index] == std::numeric_limits<std::uint32_t>::max()) {
          remap[index] = static_cast<std::uint32_t>(used.size() / 3);
          used.insert(used.end(), mesh.positions.begin() + 3 * index,
                      mesh.positions.begin() + 3 * index + 3);
        }
        index = remap[index];
      }
      mesh.indices = std::move(kept);
      mesh.positions = std::move(used);
    }
    out.triangles_after += mesh.indices.size() / 3;
  }
  // Removes meshes that were empty or were simplified away entirely; they added nothing to
  // triangles_after. Indices into the vector can shift here.
  std::erase_if(meshes, [](const ImportedMesh& mesh) { return mesh.indices.empty(); });
  // The diagonal is 0 when all positions coincide, and dividing by it is avoided.
  out.relative_error = diagonal > 0 ? out.error / diagonal : 0;
  return out;
}

}  // namespace design_writer
