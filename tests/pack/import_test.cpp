// Mesh import and processing: binary STL told by its size, limits passed
// while reading, upright turning, computed normals and simplification.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "writer/mesh_import.hpp"
#include "writer/mesh_record.hpp"
#include "writer/mesh_tools.hpp"

namespace pack_test {
namespace {

using design_writer::Bytes;
using design_writer::ImportedMesh;

// A binary STL of `triangles` facets whose header starts with `header` and
// whose count field says `count`.
Bytes binary_stl(std::uint32_t triangles, const std::string& header, std::uint32_t count) {
  Bytes b(header.begin(), header.end());
  // Pads the header with zeros to the 80 bytes that stand before the count in a binary STL.
  b.resize(80, 0);
  // Written as given, so a test can make the count disagree with the facets that follow.
  design_writer::append_u32(b, count);
  // Copies the float's bits into an integer so that they go through the same writer as the count.
  auto f32 = [&](float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    design_writer::append_u32(b, bits);
  };
  for (std::uint32_t t = 0; t < triangles; ++t) {
    // One facet is a normal and three corners, twelve floats or 48 bytes. Facet 2 has the corners
    // (2,0,0), (3,0,0) and (2,1,0).
    for (float v : {0.f, 0.f, 1.f, float(t), 0.f, 0.f, float(t) + 1, 0.f, 0.f, float(t), 1.f, 0.f})
      f32(v);
    // The two attribute bytes bring a facet to 50 bytes, so ten facets make 84 + 500 = 584.
    b.push_back(0), b.push_back(0);
  }
  return b;
}

// Turns the outcome into text: the error's words, or "(read)" when the mesh was accepted, so that
// a missing refusal shows in the failure message.
std::string message_of(const Bytes& bytes) {
  try {
    design_writer::read_mesh(bytes);
  } catch (const design_writer::ImportError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(Import, BinaryStlIsToldBySizeBeforeItsHeaderText) {
  // Text STL files begin with "solid", so the first two headers look like text although the size
  // fits a binary file.
  for (const char* header : {"solid exported", "  solid", "binary"}) {
    const auto meshes = design_writer::read_mesh(binary_stl(10, header, 10));
    ASSERT_EQ(meshes.size(), 1u) << header;
    EXPECT_EQ(meshes[0].indices.size(), 30u) << header;
  }
  // A count that does not match the size is refused, whatever the header.
  struct Case {
    Bytes bytes;
    const char* says;
  } cases[] = {
      {binary_stl(10, "solid exported", 11),
       "11 triangles, which take 84 + 50 × 11 = 634 bytes, "
       "but the file is 584 bytes"},
      {binary_stl(10, "solid exported", 9), "9 triangles, which take 84 + 50 × 9 = 534 bytes"},
  };
  for (const Case& c : cases)
    EXPECT_NE(message_of(c.bytes).find(c.says), std::string::npos) << message_of(c.bytes);
  Bytes cut = binary_stl(10, "", 10);
  // Here the count is truthful and the data short: after the 84 bytes come nine whole facets and
  // 16 bytes of the tenth.
  cut.resize(550);
  EXPECT_NE(design_writer::format_name(design_writer::MeshFormat::binary_stl), "");
  std::string said;
  try {
    design_writer::read_stl(cut);
  } catch (const design_writer::ImportError& e) {
    said = e.what();
  }
  EXPECT_NE(said.find("84 + 50 × 10 = 584 bytes, but the file is 550 bytes"), std::string::npos)
      << said;
}

TEST(Import, LimitsStopReadingWhereTheyArePassed) {
  std::string obj;
  for (int v = 0; v < 10; ++v) obj += "v 0 0 0\n";
  design_writer::ImportLimits limits;
  limits.max_vertices = 9;
  try {
    design_writer::read_obj(obj, limits);
    ADD_FAILURE() << "ten vertices read under a limit of nine";
  } catch (const design_writer::ImportLimitError& e) {
    EXPECT_STREQ(e.what(), "more than 9 vertices (reading stopped at line 10)");
  }
  limits = {};
  // A face with four corners makes two triangles, so the first face gives 2 and the second would
  // give 4, past the limit of 3.
  limits.max_triangles = 3;
  EXPECT_THROW(
      design_writer::read_obj("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3 4\nf 1 2 3 4\n", limits),
      design_writer::ImportLimitError);
  EXPECT_THROW(design_writer::read_mesh(binary_stl(4, "", 4), limits),
               design_writer::ImportLimitError);
  // Back to the defaults, so that only one limit is lowered at a time.
  limits = {};
  limits.max_line = 100;
  EXPECT_THROW(design_writer::read_obj(std::string(101, ' ') + "\n", limits),
               design_writer::ImportError);
}

// A unit cube, eight shared corners, twelve triangles facing out.
ImportedMesh cube() {
  ImportedMesh m;
  // The bits of the index are the coordinates: bit 0 is x, bit 1 is y and bit 2 is z, so vertex 5
  // is (1, 0, 1).
  for (int i = 0; i < 8; ++i)
    m.positions.insert(m.positions.end(), {double(i & 1), double((i >> 1) & 1), double(i >> 2)});
  // Six indices a face, in the order -z, +z, -y, +y, -x, +x. The normals test finds a corner's
  // face as `k / 6`, so its table must keep this order.
  m.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
               2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return m;
}

// Normals are stored per triangle corner and not per vertex: the cube has 36 corners and 108
// values, and corner 7 takes values 21 to 23.
std::array<double, 3> normal_at(const std::vector<double>& normals, std::size_t corner) {
  return {normals[3 * corner], normals[3 * corner + 1], normals[3 * corner + 2]};
}

TEST(MeshTools, SmoothNormalsKeepCreasesSharperThanTheAngle) {
  const ImportedMesh m = cube();
  // Below the cube's 90° edges every corner takes its face's normal; above,
  // every corner of a vertex the same one, between the faces that meet there:
  // the diagonal where each face brings two triangles (vertices 0 and 7).
  const auto sharp = design_writer::smooth_normals(m, 30);
  const auto smooth = design_writer::smooth_normals(m, 100);
  ASSERT_EQ(sharp.size(), 3 * m.indices.size());
  const std::array<std::array<double, 3>, 6> faces = {
      {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}}};
  std::array<std::array<double, 3>, 8> first{};
  std::array<bool, 8> seen{};
  for (std::size_t k = 0; k < m.indices.size(); ++k) {
    const auto n = normal_at(sharp, k);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(n[c], faces[k / 6][c], 1e-12) << "corner " << k;
    const std::uint32_t v = m.indices[k];
    const auto s = normal_at(smooth, k);
    // The first corner seen of a vertex sets the normal that its other corners must repeat.
    if (!seen[v]) first[v] = s, seen[v] = true;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(s[c], first[v][c], 1e-12) << "corner " << k;
    const std::array<double, 3> diagonal = {(v & 1) ? 1.0 : -1.0, ((v >> 1) & 1) ? 1.0 : -1.0,
                                            (v >> 2) ? 1.0 : -1.0};
    // At the other vertices the faces bring unequal numbers of triangles; vertex 1 has two from +x
    // but one each from -y and -z. There only the outward direction is checked, by sign.
    if (v == 0 || v == 7) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(s[c], diagonal[c] / std::sqrt(3.0), 1e-12);
    }
    for (int c = 0; c < 3; ++c) EXPECT_GT(s[c] * diagonal[c], 0.0) << "corner " << k;
  }
}

// A point (x, y, z) becomes (x, -z, y), so (1, 2, 3) turns into (1, -3, 2), and a normal along +y
// ends along +z.
TEST(MeshTools, YUpTurnsToZUp) {
  ImportedMesh m;
  m.positions = {1, 2, 3};
  m.normals = {0, 1, 0};
  design_writer::y_up_to_z_up(m);
  EXPECT_EQ(m.positions, (std::vector<double>{1, -3, 2}));
  EXPECT_EQ(m.normals, (std::vector<double>{0, 0, 1}));
}

TEST(MeshTools, SimplifyMeetsTheBudgetAndKeepsOnlyUsedVertices) {
  // A 60 × 60 grid of a gentle wave: 7,200 triangles.
  ImportedMesh m;
  constexpr int n = 61;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      m.positions.insert(m.positions.end(), {double(x), double(y), std::sin(x * 0.2) * 2});
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      // The corners of one cell, with `c` and `d` one row further on. The first cell has 0, 1, 61
      // and 62.
      const std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  // Gives the mesh normals so that the check below can tell that simplifying dropped them.
  m.normals.assign(3 * m.indices.size(), 0.0);
  std::vector<ImportedMesh> meshes{m};
  const auto result = design_writer::simplify(meshes, 1'000);
  EXPECT_EQ(result.triangles_before, 7'200u);
  EXPECT_LE(result.triangles_after, 1'000u);
  // A lower bound as well, so that a simplifier which throws away far more than the budget asks
  // does not pass.
  EXPECT_GT(result.triangles_after, 500u);
  EXPECT_EQ(meshes[0].indices.size(), 3 * result.triangles_after);
  EXPECT_TRUE(meshes[0].normals.empty());
  EXPECT_GT(result.error, 0.0);
  EXPECT_LT(result.relative_error, 0.05);
  // Every vertex kept is used, and every index names a kept vertex.
  std::vector<bool> used(meshes[0].positions.size() / 3, false);
  for (std::uint32_t i : meshes[0].indices) {
    // Stops the test before an index out of range is used to write into `used`.
    ASSERT_LT(i, used.size());
    used[i] = true;
  }
  for (bool u : used) EXPECT_TRUE(u);
}

}  // namespace
}  // namespace pack_test
