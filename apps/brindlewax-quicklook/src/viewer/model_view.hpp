// BrindlewaxModelView: the NSView subclass that shows a preview model with
// Metal, rendering one frame whenever its size, its backing scale or the
// camera changes. It hosts a CAMetalLayer and draws through the shading
// program in shading_program.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include <design_preview/model.hpp>
#include <design_preview/orbit.hpp>

#include "macos/appkit.hpp"
#include "macos/metal.hpp"

namespace viewer {

// Platform values the view passes to Metal.
inline constexpr macos::MTLPixelFormat kPixelFormatBGRA8Unorm = macos::MTLPixelFormatBGRA8Unorm;
inline constexpr macos::MTLPixelFormat kPixelFormatDepth32Float = macos::MTLPixelFormatDepth32Float;
inline constexpr macos::MTLCompareFunction kCompareFunctionLess = macos::MTLCompareFunctionLess;
inline constexpr macos::MTLLoadAction kLoadActionClear = macos::MTLLoadActionClear;
inline constexpr macos::MTLStoreAction kStoreActionStore = macos::MTLStoreActionStore;

// The depth texture of the last frame, made and replaced by `draw`. The
// in-use mark catches a draw entered again while it changes the slot.
struct DepthSlot {
  macos::Retained<macos::MTLTexture> texture;
  bool in_use = false;
};

// The Metal objects of one view, held until the view is deallocated.
struct Gpu {
  macos::Retained<macos::CAMetalLayer> layer;                // also handed to AppKit
  macos::Retained<macos::MTLCommandQueue> queue;             // the view's only command queue
  macos::Retained<macos::MTLRenderPipelineState> pipeline;   // with the attachment formats
  macos::Retained<macos::MTLDepthStencilState> depth_state;  // depth test Less, writes on
  macos::Retained<macos::MTLBuffer> vertex_buffer;           // the model's vertices, 36 bytes each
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
  static macos::Retained<macos::NSView> create(design_preview::PreviewModel model);

  // Renders one frame now.
  static void draw(id view);

  // The state of a view made by `create`; null for any other object.
  static ModelViewState* state(id view);
};

// Defines BrindlewaxModelView (subclass of NSView) once per process.
Class register_model_view();

}  // namespace viewer
