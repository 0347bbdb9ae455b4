// Model assembly: bounds, centre and radius in double, unrolled vertices,
// flat or supplied normals, stored as float.
#include <cmath>

#include "fixture.hpp"

namespace model_test {
namespace {

using design_preview::Float3;
using design_preview::kDefaultColor;
using design_preview::PreviewModel;
using design_preview::Vertex;

// Lays the meshes out as a manifest and stream and decodes them in memory. A refusal is recorded
// as a failure and gives an empty model, which is why callers assert the vertex count before they
// index.
PreviewModel assembled(const std::vector<design_writer::PreviewMesh>& meshes) {
  const auto preview = preview_of(meshes);
  auto result = design_preview::detail::decode_model(bytes_of(preview.manifest), preview.stream);
  EXPECT_TRUE(result) << testing::PrintToString(result.reason());
  return result ? std::move(result).value() : PreviewModel{};
}

// Takes bare records and gives them no colour, so their vertices come out in `kDefaultColor`.
PreviewModel assembled(const std::vector<MeshRecord>& meshes) {
  std::vector<design_writer::PreviewMesh> items;
  for (const auto& m : meshes) items.push_back({record(m), std::nullopt});
  return assembled(items);
}

// Compares exactly, with no tolerance: the expected values are the floats that must be stored.
void expect_vertex(const Vertex& v, Float3 position, Float3 normal, Float3 color) {
  EXPECT_EQ(v.position, position);
  EXPECT_EQ(v.normal, normal);
  EXPECT_EQ(v.color, color);
}

TEST(Assembly, SingleTriangleIsCentredWithItsFaceNormal) {
  const PreviewModel model = assembled({unit_triangle()});
  ASSERT_EQ(model.vertices.size(), 3u);
  // The bounds are (0,0,0)..(1,1,0), so the centre (0.5, 0.5, 0) is subtracted from each corner.
  expect_vertex(model.vertices[0], {-0.5f, -0.5f, 0.0f}, {0, 0, 1}, kDefaultColor);
  expect_vertex(model.vertices[1], {0.5f, -0.5f, 0.0f}, {0, 0, 1}, kDefaultColor);
  expect_vertex(model.vertices[2], {-0.5f, 0.5f, 0.0f}, {0, 0, 1}, kDefaultColor);
  // The radius is half the diagonal of the bounds, sqrt(0.25 + 0.25), worked out in double and
  // narrowed at the end.
  EXPECT_EQ(model.radius, static_cast<float>(std::sqrt(0.5)));
  EXPECT_EQ(kDefaultColor, (Float3{0.62f, 0.66f, 0.72f}));
}

TEST(Assembly, ClockwiseTriangleFacesTheOtherWay) {
  // The edges from corner 0 are (0,1,0) and (1,0,0), whose cross product is (0,0,-1).
  const PreviewModel model = assembled({MeshRecord{1, {0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 1, 2}, {}}});
  ASSERT_EQ(model.vertices.size(), 3u);
  for (const Vertex& v : model.vertices) EXPECT_EQ(v.normal, (Float3{0, 0, -1}));
  EXPECT_EQ(model.vertices[1].position, (Float3{-0.5f, 0.5f, 0.0f}));
}

TEST(Assembly, CollapsedModelGetsTheUpNormalAndTheSmallestRadius) {
  // The three corners are one vertex. The bounds have no extent, the centre is the point itself,
  // and the zero cross product gives no direction for a normal.
  const PreviewModel model = assembled({MeshRecord{1, {2, 3, 4}, {0, 0, 0}, {}}});
  ASSERT_EQ(model.vertices.size(), 3u);
  for (const Vertex& v : model.vertices) {
    EXPECT_EQ(v.position, (Float3{0, 0, 0}));
    EXPECT_EQ(v.normal, (Float3{0, 0, 1}));
  }
  // Half the diagonal would be 0 here; the radius has a floor of 0.001.
  EXPECT_EQ(model.radius, 0.001f);
}

TEST(Assembly, SuppliedCornerNormalsAreNormalisedOrReplacedByTheFaceNormal) {
  // Clockwise, so the face normal (0,0,-1) differs from every supplied one.
  MeshRecord mesh{2, {0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 1, 2}, {0, 0, 5, 0, 0, 0, 3, 4, 0}};
  PreviewModel model = assembled({mesh});
  ASSERT_EQ(model.vertices.size(), 3u);
  // Corner 0 is (0,0,5) scaled to length 1, corner 1 has length 0 and takes the face normal, and
  // corner 2 is (3,4,0) divided by its length 5.
  EXPECT_EQ(model.vertices[0].normal, (Float3{0, 0, 1}));
  EXPECT_EQ(model.vertices[1].normal, (Float3{0, 0, -1}));
  EXPECT_EQ(model.vertices[2].normal, (Float3{0.6f, 0.8f, 0}));

  // The length must exceed 1e-12, so exactly 1e-12 already takes the face normal. It must be
  // finite as well: for "length_overflows" the first two components alone give about 2.4e308,
  // beyond the largest double of about 1.8e308.
  struct Case {
    const char* name;
    double x, y, z;
    Float3 expected;
  } cases[] = {
      // hypot keeps huge components from overflowing the length.
      {"huge",
       1e200,
       1e200,
       0,
       {static_cast<float>(1 / std::sqrt(2.0)), static_cast<float>(1 / std::sqrt(2.0)), 0}},
      {"just_above_1e-12", 2e-12, 0, 0, {1, 0, 0}},
      {"at_1e-12", 1e-12, 0, 0, {0, 0, -1}},
      {"below_1e-12", 0, 0, 1e-13, {0, 0, -1}},
      {"length_overflows", 1.7e308, 1.7e308, 1.7e308, {0, 0, -1}},
      {"tiny_but_representable", 1e-300, 0, 0, {0, 0, -1}},
  };
  for (const Case& c : cases) {
    // Corner 0 is varied while the other two keep (0,0,1), so the check on corner 1 shows that a
    // fallback at one corner does not spread over the triangle.
    mesh.normals = {c.x, c.y, c.z, 0, 0, 1, 0, 0, 1};
    model = assembled({mesh});
    ASSERT_EQ(model.vertices.size(), 3u) << c.name;
    EXPECT_EQ(model.vertices[0].normal, c.expected) << c.name;
    EXPECT_EQ(model.vertices[1].normal, (Float3{0, 0, 1})) << c.name;
  }
}

TEST(Assembly, NormalsRoundAsThePrescribedLengthDoes) {
  // Each stored normal component is float(c / hypot(hypot(x, y), z)). The
  // hard cases put a quotient within a few units of the last double place
  // of a point halfway between two floats, where a length off by an ulp
  // rounds to the other float: (m, sqrt(1 - m²), 0) for such midpoints m,
  // scaled. Random normals of every magnitude make up the rest.
  std::vector<double> normals;
  // A fixed seed makes each run produce the same normals. The multiplication below wraps modulo
  // 2^64, which unsigned arithmetic defines.
  std::uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // The shift keeps the upper 53 bits, which a double holds exactly, and the divisor is 2^53, so
    // the result stays below 1.
    return static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
  };
  for (int i = 0; i < 3000; ++i) {
    // Keeping f between 0.05 and about 0.95 leaves 1 - m² positive for the square root below.
    const float f = static_cast<float>(0.05 + 0.9 * next());
    // The midpoint of two neighbouring floats needs one bit more than a float has, so double holds
    // it exactly.
    const double m = (double{f} + double{std::nextafter(f, 2.0f)}) / 2;
    // The exponent runs from -40 to 39. Scaling by a power of two leaves the significands alone,
    // so the hard ratio survives. At 2^-40, about 9.1e-13, the length falls under 1e-12 and the
    // face normal is expected.
    const double scale = std::ldexp(1.0, static_cast<int>(next() * 80) - 40);
    normals.insert(normals.end(), {m * scale, std::sqrt(1 - m * m) * scale, 0});
  }
  for (int i = 0; i < 3000; ++i) {
    // The scale runs from 1e-30 to 1e30, so this half covers both sides of the 1e-12 threshold.
    const double scale = std::pow(10.0, next() * 60 - 30);
    normals.insert(normals.end(), {(next() - 0.5) * scale, (next() - 0.5) * scale,
                                   (next() - 0.5) * scale});
  }
  MeshRecord mesh{2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, normals};
  // Normals belong to corners, not vertices, so one triangle repeated can carry them all: 6000
  // normals are 18000 numbers, 9 to a triangle, hence 2000 triangles.
  for (std::size_t k = 0; k < normals.size() / 9; ++k) mesh.indices.insert(mesh.indices.end(), {0, 1, 2});
  const PreviewModel model = assembled({mesh});
  ASSERT_EQ(model.vertices.size(), normals.size() / 3);
  int wrong = 0;
  for (std::size_t v = 0; v < model.vertices.size(); ++v) {
    const double x = normals[3 * v], y = normals[3 * v + 1], z = normals[3 * v + 2];
    // The nesting matters: the three-argument `std::hypot` may round differently in the last
    // place, which is the difference the hard cases detect.
    const double length = std::hypot(std::hypot(x, y), z);
    const Float3 expected =
        length > 1e-12 ? Float3{static_cast<float>(x / length), static_cast<float>(y / length),
                                static_cast<float>(z / length)}
                       : Float3{0, 0, 1};
    // Mismatches are counted instead of expected one by one, so a systematic error gives one
    // failure and not thousands.
    wrong += model.vertices[v].normal != expected;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Assembly, DegenerateFaceNormalsFallBackToUp) {
  // Collinear corners, and corners at the coordinate limit.
  for (const auto& positions : {std::vector<double>{0, 0, 0, 1, 1, 1, 2, 2, 2},
                                std::vector<double>{-1e9, -1e9, 0, 1e9, -1e9, 0, -1e9, 1e9, 1e9}}) {
    // In the second case the edges are (2e9,0,0) and (0,2e9,1e9), with cross product
    // (0,-2e18,4e18). Both cases must still yield a unit normal, within the rounding to float.
    const PreviewModel model = assembled({MeshRecord{1, positions, {0, 1, 2}, {}}});
    ASSERT_EQ(model.vertices.size(), 3u);
    const Float3 n = model.vertices[0].normal;
    const double length =
        std::sqrt(double{n[0]} * n[0] + double{n[1]} * n[1] + double{n[2]} * n[2]);
    EXPECT_NEAR(length, 1.0, 1e-6);
  }
  const PreviewModel collinear =
      assembled({MeshRecord{1, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2}, {}}});
  // The edges (1,1,1) and (2,2,2) are parallel, so their cross product is zero and the up normal
  // stands in.
  EXPECT_EQ(collinear.vertices[0].normal, (Float3{0, 0, 1}));
}

TEST(Assembly, VerticesWithoutTrianglesWidenTheBounds) {
  // The second mesh has one vertex and no triangles: it adds nothing to the vertex count but moves
  // the centre and the radius.
  const PreviewModel model = assembled({unit_triangle(), MeshRecord{1, {3, 1, 2}, {}, {}}});
  ASSERT_EQ(model.vertices.size(), 3u);
  // Bounds (0,0,0)..(3,1,2): centre (1.5, 0.5, 1).
  EXPECT_EQ(model.vertices[0].position, (Float3{-1.5f, -0.5f, -1.0f}));
  EXPECT_EQ(model.vertices[1].position, (Float3{-0.5f, -0.5f, -1.0f}));
  EXPECT_EQ(model.radius, static_cast<float>(std::sqrt(1.5 * 1.5 + 0.5 * 0.5 + 1.0)));

  // So do vertices of a mesh with triangles that no triangle uses.
  MeshRecord with_spare = unit_triangle();
  with_spare.positions.insert(with_spare.positions.end(), {-1, -1, -1});
  const PreviewModel spare = assembled({with_spare});
  // The spare vertex stretches the bounds to (-1,-1,-1)..(1,1,0), centre (0,0,-0.5), so the corner
  // at the origin lands at z = 0.5.
  EXPECT_EQ(spare.vertices[0].position, (Float3{0.0f, 0.0f, 0.5f}));
}

// Centring in float would lose these quarters entirely (float spacing at
// 1e8 is 8).
TEST(Assembly, CentresInDoublePrecision) {
  // In double the x bounds 1e8 + 0.25 and 1e8 + 1.25 are exact and their centre is 1e8 + 0.75,
  // which gives -0.5 and 0.5. Narrowed first, both would become 1e8 and the width would vanish.
  const PreviewModel model = assembled(
      {MeshRecord{1, {1e8 + 0.25, 0, 0, 1e8 + 1.25, 0, 0, 1e8 + 0.25, 1, 0}, {0, 1, 2}, {}}});
  ASSERT_EQ(model.vertices.size(), 3u);
  EXPECT_EQ(model.vertices[0].position, (Float3{-0.5f, -0.5f, 0}));
  EXPECT_EQ(model.vertices[1].position, (Float3{0.5f, -0.5f, 0}));
  EXPECT_EQ(model.vertices[2].position, (Float3{-0.5f, 0.5f, 0}));
}

TEST(Assembly, MeshesKeepTheirOrderAndColours) {
  const Float3 red{1, 0, 0};
  // The vector type is spelled out to reach the overload that carries colours. The bounds span
  // both meshes, (0,0,0)..(1,1,2), so the centre is (0.5, 0.5, 1).
  const PreviewModel model = assembled(std::vector<design_writer::PreviewMesh>{
      {record(unit_triangle()), red},
      {record({1, {0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 2}, {3, 0, 1, 0, 1, 2}, {}}), std::nullopt}});
  ASSERT_EQ(model.vertices.size(), 9u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(model.vertices[k].color, red);
  for (int k = 3; k < 9; ++k) EXPECT_EQ(model.vertices[k].color, kDefaultColor);
  // Second mesh, first triangle: corners 3, 0, 1 in index order.
  EXPECT_EQ(model.vertices[3].position, (Float3{-0.5f, -0.5f, 1.0f}));
  EXPECT_EQ(model.vertices[4].position, (Float3{-0.5f, -0.5f, 0.0f}));
}

TEST(Assembly, NoTrianglesAtAllYieldsNothing) {
  // Both records are valid alone, one with unused vertices and one empty. The refusal comes from
  // the model as a whole having nothing to draw.
  EXPECT_EQ(
      fault_of(preview_of({MeshRecord{1, {0, 0, 0, 1, 1, 1}, {}, {}}, MeshRecord{2, {}, {}, {}}})),
      ModelFault{PreviewReason::no_triangles});
}

TEST(Assembly, LargestModelHas300000Vertices) {
  MeshRecord mesh = unit_triangle();
  mesh.indices.clear();
  // The limit is 100,000 triangles. They may share the same three vertices, yet each gets three of
  // its own in the model.
  for (std::uint64_t t = 0; t < design_preview::kMaxTriangles; ++t)
    mesh.indices.insert(mesh.indices.end(), {0, 1, 2});
  const PreviewModel model = assembled({mesh});
  EXPECT_EQ(model.vertices.size(), 300'000u);
  // Capacity equal to size shows that the vertices were allocated at their final count, without
  // slack from growing.
  EXPECT_EQ(model.vertices.capacity(), 300'000u);
}

}  // namespace
}  // namespace model_test
