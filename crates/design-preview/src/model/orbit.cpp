/*
 * Turns pointer drags and zoom steps into an orthographic view of a model centred on the origin. A
 * pointer position becomes a unit vector on a virtual trackball; the rotation between the drag's
 * anchor and the current vector is applied to the rotation held at the drag's start, and the
 * result replaces the orbit's. The rotation's three rows are the eye's right, up and back axes in
 * model space, orthonormal and right-handed, and the matrices are built from them with the zoom.
 */
#include "design_preview/orbit.hpp"

#include <math.h>

#include <cmath>

namespace design_preview {
namespace {

// Below this length a vector has no usable direction.
constexpr float kTiny = 1e-6f;

void sin_cos(float angle, float& sine, float& cosine) {
#if defined(__APPLE__)
  __sincosf(angle, &sine, &cosine);
#else
  ::sincosf(angle, &sine, &cosine);
#endif
}

float dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float length(const Vec3& a) {
  return std::sqrt(dot(a, a));
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 divided(const Vec3& a, float s) {
  return {a[0] / s, a[1] / s, a[2] / s};
}
bool usable_length(float l) {
  return std::isfinite(l) && l > kTiny;
}
bool finite_positive(float v) {
  return std::isfinite(v) && v > 0.0f;
}

}  // namespace

// Looks from the (1, -1, 1) direction with model z upwards: right has no z component, and right ×
// up gives back.
Orbit Orbit::initial() noexcept {
  return {{{{0.70710677f, 0.70710677f, 0.0f},
            {-0.40824828f, 0.40824828f, 0.81649655f},
            {0.57735026f, -0.57735026f, 0.57735026f}}},
          1.0f};
}

// The shorter side spans -1 to 1. In a 200 × 100 view the centre gives (0, 0, 1), and (200, 50)
// gives px = 2, z = 0.25, normalised to about (0.99, 0, 0.12).
std::optional<Vec3> sphere_point(float x, float y, float width, float height) noexcept {
  const float s = std::fmin(width, height);  // a NaN side yields the other
  if (!std::isfinite(x) || !std::isfinite(y) || !finite_positive(s)) return std::nullopt;
  const float px = (2.0f * x - width) / s;
  const float py = (2.0f * y - height) / s;
  const float d2 = px * px + py * py;
  // A sphere near the centre, a hyperbolic sheet beyond, meeting at d² = 0.5.
  const float z = d2 <= 0.5f ? std::sqrt(1.0f - d2) : 0.5f / std::sqrt(d2);
  const float l = std::sqrt(d2 + z * z);
  // An infinite longer side passes the check on s but makes l infinite, so it is refused here.
  if (!usable_length(l)) return std::nullopt;
  return Vec3{px / l, py / l, z / l};
}

void drag_to(Orbit& orbit, const Drag& drag, float x, float y, float width, float height) noexcept {
  const std::optional<Vec3> v = sphere_point(x, y, width, height);
  if (!v) return;
  const Vec3& a = drag.anchor;
  const Vec3 c = cross(a, *v);
  const float c_length = length(c);
  // Parallel vectors give no axis; returning to the anchor restores the starting rotation.
  if (!usable_length(c_length)) {
    orbit.rotation = drag.start;
    return;
  }
  const Vec3 n = divided(c, c_length);
  // Rounding can push the dot product past 1, where acosf gives NaN. The angle is doubled: points
  // 30° apart turn the model by 60°.
  const float theta = 2.0f * ::acosf(std::fmin(std::fmax(dot(a, *v), -1.0f), 1.0f));
  float sine = 0;
  float cosine = 0;
  sin_cos(theta, sine, cosine);
  const float t = 1.0f - cosine;

  // Rows 0 and 2 of the Rodrigues rotation; the middle column of the result
  // comes from the cross product below.
  const float r00 = cosine + n[0] * n[0] * t;
  const float r01 = n[0] * n[1] * t - n[2] * sine;
  const float r02 = n[0] * n[2] * t + n[1] * sine;
  const float r20 = n[0] * n[2] * t - n[1] * sine;
  const float r21 = n[1] * n[2] * t + n[0] * sine;
  const float r22 = cosine + n[2] * n[2] * t;

  const Vec3& s_right = drag.start[0];
  const Vec3& s_up = drag.start[1];
  const Vec3& s_back = drag.start[2];
  Vec3 big_x;
  Vec3 big_z;
  for (int i = 0; i < 3; ++i) {
    big_x[i] = r00 * s_right[i] + r01 * s_up[i] + r02 * s_back[i];
    big_z[i] = r20 * s_right[i] + r21 * s_up[i] + r22 * s_back[i];
  }

  // Gram–Schmidt, so that rounding never accumulates across events.
  const float z_length = length(big_z);
  // Unlike the parallel case, a degenerate axis keeps the rotation of the previous event.
  if (!usable_length(z_length)) return;
  big_z = divided(big_z, z_length);
  const float along = dot(big_x, big_z);
  for (int i = 0; i < 3; ++i) big_x[i] -= along * big_z[i];
  const float x_length = length(big_x);
  if (!usable_length(x_length)) return;
  big_x = divided(big_x, x_length);
  // z × x, in this order, keeps the axes right-handed.
  orbit.rotation = {big_x, cross(big_z, big_x), big_z};
}

void zoom_by(Orbit& orbit, float factor) noexcept {
  if (!finite_positive(factor)) return;
  orbit.zoom = std::fmin(kMaxZoom, std::fmax(kMinZoom, orbit.zoom * factor));
}

Matrices matrices(const Orbit& orbit, float radius, float aspect) noexcept {
  if (!finite_positive(radius)) radius = 1.0f;
  if (!finite_positive(aspect)) aspect = 1.0f;
  // Half the visible height; dividing by an aspect below 1 keeps the model's sphere inside a
  // narrow view. At zoom 1, aspect 0.5 gives 2.2 radii vertically and 1.1 horizontally.
  const float k = 1.1f * radius / (std::fmin(aspect, 1.0f) * orbit.zoom);
  const float sx = 1.0f / (aspect * k);
  const float sy = 1.0f / k;
  const float sz = 1.0f / (2.2f * radius);
  const Vec3& right = orbit.rotation[0];
  const Vec3& up = orbit.rotation[1];
  const Vec3& back = orbit.rotation[2];
  Matrices m;
  // Each line is one column. Depth is 0.5 - z / (2.2 × radius), so the sphere spans about 0.05 to
  // 0.95, nearer points smaller.
  m.clip = {sx * right[0], sy * up[0], -sz * back[0], 0.0f,  //
            sx * right[1], sy * up[1], -sz * back[1], 0.0f,  //
            sx * right[2], sy * up[2], -sz * back[2], 0.0f,  //
            0.0f,          0.0f,       0.5f,          1.0f};
  m.view = {right[0], up[0], back[0], 0.0f,  //
            right[1], up[1], back[1], 0.0f,  //
            right[2], up[2], back[2], 0.0f,  //
            0.0f,     0.0f,  0.0f,    1.0f};
  return m;
}

}  // namespace design_preview
