// The orbit camera's worked numbers and its absorption of unusable input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "design_preview/orbit.hpp"

namespace {

using design_preview::Drag;
using design_preview::Mat3;
using design_preview::Matrices;
using design_preview::Orbit;
using design_preview::Vec3;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The rows are the camera's right, up and back axes. With the identity they match the world axes,
// which keeps the expected values below easy to work out by hand.
constexpr Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The default tolerance allows for a few float rounding steps on components of size up to 1.
void expect_near(const Vec3& actual, const Vec3& expected, float tolerance = 1e-6f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// Applies a column-major 4 × 4 matrix to (x, y, z, 1).
std::array<float, 4> apply(const design_preview::Mat4& m, float x, float y, float z) {
  // Column c starts at m[4 * c], so an element is m[4 * c + row]. Since w is 1, the last column is
  // added unscaled as the translation.
  std::array<float, 4> out{};
  for (int row = 0; row < 4; ++row)
    out[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
  return out;
}

TEST(Orbit, InitialIsTheIsometricView) {
  const Orbit orbit = Orbit::initial();
  EXPECT_EQ(orbit.zoom, 1.0f);
  // The components are 1/√2, then 1/√6 and 2/√6, then 1/√3. They are compared exactly, so a change
  // in the last bit of the starting view fails here.
  EXPECT_EQ(orbit.rotation[0], (Vec3{0.70710677f, 0.70710677f, 0.0f}));
  EXPECT_EQ(orbit.rotation[1], (Vec3{-0.40824828f, 0.40824828f, 0.81649655f}));
  EXPECT_EQ(orbit.rotation[2], (Vec3{0.57735026f, -0.57735026f, 0.57735026f}));
  // Right-handed: back = right × up, to float accuracy.
  const auto& r = orbit.rotation[0];
  const auto& u = orbit.rotation[1];
  // The x component, for example, is 0.7071 * 0.8165 - 0 * 0.4082 = 0.57735. A left-handed set of
  // axes would flip every sign.
  expect_near(orbit.rotation[2],
              {r[1] * u[2] - r[2] * u[1], r[2] * u[0] - r[0] * u[2], r[0] * u[1] - r[1] * u[0]});
}

TEST(SpherePoint, WorkedPoints) {
  for (auto [w, h] : {std::pair{200.0f, 200.0f}, {640.0f, 480.0f}, {1.0f, 3.0f}})
    EXPECT_EQ(design_preview::sphere_point(w / 2, h / 2, w, h), (Vec3{0, 0, 1}));
  // The right edge maps to x = 1, where the hyperbolic sheet gives z = 0.5 / 1. Dividing (1, 0,
  // 0.5) by its length √1.25 gives the expected vector.
  auto edge = design_preview::sphere_point(200, 100, 200, 200);
  ASSERT_TRUE(edge);
  expect_near(*edge, {0.894427f, 0, 0.447214f});
  // Halfway to the edge x is 0.5, close enough to the centre for the sphere itself: z = √(1 -
  // 0.25) = 0.8660.
  auto inside = design_preview::sphere_point(150, 100, 200, 200);
  ASSERT_TRUE(inside);
  expect_near(*inside, {0.5f, 0, 0.8660254f});
  // The shorter side spans -1..1: on a wide view the same offset in pixels
  // maps by the height.
  auto wide = design_preview::sphere_point(250, 100, 400, 200);
  ASSERT_TRUE(wide);
  expect_near(*wide, {0.5f, 0, 0.8660254f});
  // Far away the hyperbolic sheet keeps z above 0.
  auto far = design_preview::sphere_point(1e6f, 100, 200, 200);
  ASSERT_TRUE(far);
  EXPECT_GT((*far)[2], 0.0f);
}

// A size must be finite and above zero and a pointer coordinate finite; otherwise the result is
// empty. The cases have no names, so the failure message prints the four inputs.
TEST(SpherePoint, UnusableInputGivesNoVector) {
  struct Case {
    float x, y, w, h;
  } cases[] = {
      {0, 0, 0, 100},      {0, 0, 100, 0},      {0, 0, -1, 100},      {0, 0, 100, -5},
      {0, 0, kInf, kInf},  {0, 0, kNaN, kNaN},  {0, 0, kNaN, 100},    {0, 0, 100, kNaN},
      {kNaN, 0, 100, 100}, {0, kInf, 100, 100}, {-kInf, 0, 100, 100},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(design_preview::sphere_point(c.x, c.y, c.w, c.h))
        << c.x << " " << c.y << " " << c.w << " " << c.h;
}

// The anchor (0, 0, 1) and the pointer (0.5, 0, 0.866) are 30 degrees apart, and the drag turns by
// twice that angle. Hence cos 60° = 0.5 and sin 60° = 0.866 in the expected rows, with the up axis
// unmoved.
TEST(DragTo, WorkedDragTurnsSixtyDegreesAboutUp) {
  Orbit orbit{kIdentity, 2.5f};
  const Drag drag{kIdentity, *design_preview::sphere_point(100, 100, 200, 200)};
  EXPECT_EQ(drag.anchor, (Vec3{0, 0, 1}));
  design_preview::drag_to(orbit, drag, 150, 100, 200, 200);
  expect_near(orbit.rotation[0], {0.5f, 0, 0.8660254f});
  expect_near(orbit.rotation[1], {0, 1, 0});
  expect_near(orbit.rotation[2], {-0.8660254f, 0, 0.5f});
  EXPECT_EQ(orbit.zoom, 2.5f);
}

// One orbit goes straight to the end point and the other passes through a distant point first.
// They can only match exactly if each call works from drag.start and the anchor, not from the
// orbit's current rotation, so rounding errors do not build up during a drag.
TEST(DragTo, EveryEventStartsFromTheDragStart) {
  Orbit once = Orbit::initial();
  Orbit twice = Orbit::initial();
  const Drag drag{Orbit::initial().rotation, *design_preview::sphere_point(80, 120, 300, 200)};
  design_preview::drag_to(once, drag, 200, 40, 300, 200);
  design_preview::drag_to(twice, drag, 10, 190, 300, 200);
  design_preview::drag_to(twice, drag, 200, 40, 300, 200);
  EXPECT_EQ(once.rotation, twice.rotation);
  // And the result is orthonormal.
  for (const Vec3& axis : once.rotation)
    EXPECT_NEAR(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2], 1.0f, 1e-6f);
}

TEST(DragTo, BackOnTheAnchorRestoresTheStartBitForBit) {
  const Drag drag{Orbit::initial().rotation, *design_preview::sphere_point(73, 41, 300, 200)};
  Orbit orbit = Orbit::initial();
  // A zoom other than the initial 1 would reveal a drag that resets it.
  orbit.zoom = 7;
  design_preview::drag_to(orbit, drag, 250, 150, 300, 200);
  // Makes sure the first drag moved the orbit, or the restoration below would prove nothing.
  ASSERT_NE(orbit.rotation, drag.start);
  design_preview::drag_to(orbit, drag, 73, 41, 300, 200);
  // memcmp is stricter than ==, which treats 0.0 and -0.0 as equal. Recomputing the rotation and
  // normalising it could change the last bits.
  EXPECT_EQ(std::memcmp(&orbit.rotation, &drag.start, sizeof(Mat3)), 0);
  EXPECT_EQ(orbit.zoom, 7.0f);
}

TEST(DragTo, UnusablePointerOrViewLeavesTheOrbitAlone) {
  // The drag starts from the identity while the orbits hold the initial view, so even copying
  // drag.start into the orbit would be noticed.
  const Drag drag{kIdentity, {0, 0, 1}};
  for (auto [x, y, w, h] : {std::array<float, 4>{kNaN, 1, 200, 200},
                            {1, 1, 0, 200},
                            {1, 1, 200, kInf},
                            {1, kInf, 200, 200}}) {
    Orbit orbit = Orbit::initial();
    design_preview::drag_to(orbit, drag, x, y, w, h);
    EXPECT_EQ(orbit.rotation, Orbit::initial().rotation);
  }
  // A start that cannot be normalised (all zero) leaves the orbit as it was.
  Orbit orbit = Orbit::initial();
  // The pointer and view are usable here; only the start is not. Normalising its zero rows would
  // divide by zero and fill the rotation with NaN.
  design_preview::drag_to(orbit, Drag{Mat3{}, {0, 0, 1}}, 150, 100, 200, 200);
  EXPECT_EQ(orbit.rotation, Orbit::initial().rotation);
}

TEST(ZoomBy, ClampsToTheRangeAndIgnoresUnusableFactors) {
  Orbit orbit = Orbit::initial();
  orbit.zoom = 40;
  // 40 * 2 = 80 has to end exactly on the upper limit, and 1 * 0.01 below on the lower one.
  design_preview::zoom_by(orbit, 2);
  EXPECT_EQ(orbit.zoom, design_preview::kMaxZoom);
  orbit.zoom = 1;
  design_preview::zoom_by(orbit, 0.01f);
  EXPECT_EQ(orbit.zoom, design_preview::kMinZoom);
  orbit.zoom = 1;
  design_preview::zoom_by(orbit, 1.5f);
  EXPECT_EQ(orbit.zoom, 1.5f);
  // Unusable factors are ignored, not clamped: infinity does not give the largest zoom, nor zero
  // the smallest. The 1.5 has to survive the whole loop.
  for (float factor : {0.0f, -0.0f, -1.0f, kInf, -kInf, kNaN}) {
    design_preview::zoom_by(orbit, factor);
    EXPECT_EQ(orbit.zoom, 1.5f) << factor;
  }
  EXPECT_EQ(orbit.rotation, Orbit::initial().rotation);
}

TEST(Matrices, WorkedTransforms) {
  const Orbit orbit{kIdentity, 1};
  // The view reaches 1.1 radii along its shorter side, here 2.2 vertically and, at aspect 2, 4.4
  // horizontally. So y = 2 gives 2 / 2.2 = 0.9091 and x = 2 gives 2 / 4.4 = 0.4545. Depth is 0.5 -
  // 2 / 4.4 = 0.04545.
  Matrices m = design_preview::matrices(orbit, 2, 2);
  EXPECT_NEAR(apply(m.clip, 2, 0, 0)[0], 0.4545f, 1e-4f);
  EXPECT_NEAR(apply(m.clip, 0, 2, 0)[1], 0.9091f, 1e-4f);
  EXPECT_NEAR(apply(m.clip, 0, 0, 2)[2], 0.04545f, 1e-5f);
  EXPECT_EQ(apply(m.clip, 0, 0, 0)[2], 0.5f);
  EXPECT_EQ(apply(m.clip, 1, 2, 3)[3], 1.0f);  // orthographic: w stays 1

  // In a tall view the width is the shorter side, so the two scales trade places.
  m = design_preview::matrices(orbit, 2, 0.5f);
  EXPECT_NEAR(apply(m.clip, 2, 0, 0)[0], 0.9091f, 1e-4f);
  EXPECT_NEAR(apply(m.clip, 0, 2, 0)[1], 0.4545f, 1e-4f);
}

TEST(Matrices, LayoutIsColumnMajorAndViewIsTheTransposedRotation) {
  Orbit orbit = Orbit::initial();
  orbit.zoom = 3;
  const Matrices m = design_preview::matrices(orbit, 5, 1.25f);
  const auto& [right, up, back] = orbit.rotation;
  // Each line of four is one column, holding the same component of right, up and back. Multiplying
  // by it therefore takes the dot product of a point with each axis.
  const design_preview::Mat4 view = {right[0], up[0], back[0], 0, right[1], up[1], back[1], 0,
                                     right[2], up[2], back[2], 0, 0,        0,     0,       1};
  EXPECT_EQ(m.view, view);
  // Depth: 0 at camera z = +1.1 r, 1 at -1.1 r, whatever the zoom.
  const float r = 5;
  // The point lies 5.5 along the back axis, so the depth is 0.5 - 5.5 / 11 = 0. The zoom of 3 must
  // not affect this, or zooming in would clip the model.
  EXPECT_NEAR(apply(m.clip, back[0] * 1.1f * r, back[1] * 1.1f * r, back[2] * 1.1f * r)[2], 0.0f,
              1e-6f);
  EXPECT_NEAR(apply(m.clip, -back[0] * 1.1f * r, -back[1] * 1.1f * r, -back[2] * 1.1f * r)[2], 1.0f,
              1e-6f);
  EXPECT_EQ(m.clip[3], 0.0f);
  EXPECT_EQ(m.clip[14], 0.5f);
  EXPECT_EQ(m.clip[15], 1.0f);
}

TEST(Matrices, UnusableRadiusOrAspectCountsAsOne) {
  const Orbit orbit = Orbit::initial();
  const Matrices one = design_preview::matrices(orbit, 1, 1);
  for (float bad : {0.0f, -2.0f, kNaN, kInf}) {
    const Matrices radius = design_preview::matrices(orbit, bad, 1);
    const Matrices aspect = design_preview::matrices(orbit, 1, bad);
    // Comparing the bytes of both matrices demands exactly the result for 1, not one merely close
    // to it. Radius and aspect are replaced independently of each other.
    EXPECT_EQ(std::memcmp(&radius, &one, sizeof one), 0) << bad;
    EXPECT_EQ(std::memcmp(&aspect, &one, sizeof one), 0) << bad;
  }
}

}  // namespace
