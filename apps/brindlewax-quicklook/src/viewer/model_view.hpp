// BrindlewaxModelView: the NSView subclass that shows a preview model with
// Metal, rendering one frame whenever its size, its backing scale or the
// camera changes. It hosts a CAMetalLayer and draws through the shading
// program in shading_program.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include <design_preview/model.hpp>
#include <design_preview/orbit.hpp>

#include "macos/objc.hpp"

namespace viewer {

// Platform values the view passes to Metal.
inline constexpr macos::NSUInteger kPixelFormatBGRA8Unorm = 80;
inline constexpr macos::NSUInteger kPixelFormatDepth32Float = 252;
inline constexpr macos::NSUInteger kCompareFunctionLess = 1;
inline constexpr macos::NSUInteger kStorageModePrivate = 2;
inline constexpr macos::NSUInteger kTextureUsageRenderTarget = 4;
inline constexpr macos::NSUInteger kLoadActionClear = 2;
inline constexpr macos::NSUInteger kStoreActionDontCare = 0;
inline constexpr macos::NSUInteger kStoreActionStore = 1;
inline constexpr macos::NSUInteger kPrimitiveTypeTriangle = 3;
inline constexpr macos::NSUInteger kResourceOptionsDefault =
    0;  // shared storage, default CPU cache mode

struct MTLClearColor {
  double red, green, blue, alpha;
};
static_assert(sizeof(MTLClearColor) == 32);

// The depth texture of the last frame, made and replaced by `draw`. The
// in-use mark catches a draw entered again while it changes the slot.
struct DepthSlot {
  macos::Object texture;
  bool in_use = false;
};

// The Metal objects of one view, held until the view is deallocated.
struct Gpu {
  macos::Object layer;          // CAMetalLayer, also handed to AppKit
  macos::Object queue;          // the view's only command queue
  macos::Object pipeline;       // shading program with the attachment formats
  macos::Object depth_state;    // depth test Less, writes on
  macos::Object vertex_buffer;  // the model's vertices, 36 bytes each
  std::uint64_t vertex_count = 0;
  DepthSlot depth;
};

struct ModelViewState {
  Gpu gpu;
  design_preview::Orbit orbit;
  float radius = 1;
  std::optional<design_preview::Drag> drag;
};

struct ModelView {
  // A new view showing `model` (one reference, owned by the caller), or an
  // empty handle when the GPU resources cannot be made. The model's vertex
  // list is released before returning, whatever the outcome.
  static macos::Object create(design_preview::PreviewModel model);

  // Renders one frame now.
  static void draw(id view);

  // The state of a view made by `create`; null for any other object.
  static ModelViewState* state(id view);
};

// Defines BrindlewaxModelView (subclass of NSView) once per process.
Class register_model_view();

}  // namespace viewer
