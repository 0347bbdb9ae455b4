// The orbit camera: an orthographic view that always looks at the origin,
// turned by a virtual trackball and magnified by a zoom factor. Plain values,
// single precision, no allocation; unusable input is absorbed, never
// reported.
#pragma once

#include <array>
#include <optional>

namespace design_preview {

using Vec3 = std::array<float, 3>;
// Three column vectors, column after column.
using Mat3 = std::array<Vec3, 3>;
// Sixteen floats, column after column, as the GPU reads a float4x4.
using Mat4 = std::array<float, 16>;

inline constexpr float kMinZoom = 0.05f;
inline constexpr float kMaxZoom = 50.0f;

struct Orbit {
  // The camera's right, up and back axes in model coordinates (back points
  // from the model towards the viewer); orthonormal and right-handed.
  Mat3 rotation;
  // Magnification within [kMinZoom, kMaxZoom]; at 1 the shorter side of the
  // view shows 1.1 model radii either side of the centre.
  float zoom;

  // Isometric, from the side of +x, −y and +z, with +z up the screen.
  static Orbit initial() noexcept;
};

// A drag in progress: the rotation when the button went down, and the unit
// trackball vector under the pointer at that moment.
struct Drag {
  Mat3 start;
  Vec3 anchor;
};

// The shading program's uniform record.
struct Matrices {
  Mat4 clip;  // model to clip coordinates (positions, w = 1)
  Mat4 view;  // model to camera coordinates, rotation only (normals, w = 0)
};
static_assert(sizeof(Vec3) == 12 && sizeof(Mat3) == 36);
static_assert(sizeof(Matrices) == 128 && alignof(Matrices) == 4);

// The trackball vector under the pointer (x, y) in a view of width × height
// with its origin at the lower left; nothing when the input is unusable.
std::optional<Vec3> sphere_point(float x, float y, float width, float height) noexcept;

// Turns `orbit` from `drag.start` so that the point under the anchor follows
// the pointer (by twice the angle between them). Leaves `zoom` alone.
void drag_to(Orbit& orbit, const Drag& drag, float x, float y, float width, float height) noexcept;

// Multiplies the zoom by a finite positive `factor`, within the zoom range.
void zoom_by(Orbit& orbit, float factor) noexcept;

// The transforms for a model of `radius` in a view of `aspect` (width over
// height); an unusable radius or aspect counts as 1.
Matrices matrices(const Orbit& orbit, float radius, float aspect) noexcept;

}  // namespace design_preview
