// Stand-in Metal and QuartzCore (CAMetalLayer) on the software GPU, defined
// as Objective-C classes when the program first looks one up. Objects follow the
// platform's ownership conventions: `new...` and `MTLCreateSystemDefaultDevice`
// hand over a reference, convenience constructors (`commandBuffer`,
// `nextDrawable`, `renderPassDescriptor`, ...) return autoreleased objects,
// getters lend. Command buffers run when committed and keep every object
// they use until then.
//
// What is here beyond the platform's own calls is for hosts and tests.
#pragma once

#include <objc/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/pixels.hpp"

extern "C" id MTLCreateSystemDefaultDevice(void);

namespace standin::metal {

// Defines the classes if they are not defined yet (also done when one of
// them is first looked up).
void define_metal();

// Creation steps that tests can make fail. While a failure is on, the
// matching call answers nil (and an error object where the platform gives
// one).
enum class Failure {
  device,          // MTLCreateSystemDefaultDevice
  queue,           // newCommandQueue
  library,         // newLibraryWithSource:options:error:
  function,        // newFunctionWithName:, for every name
  pipeline,        // newRenderPipelineStateWithDescriptor:error:
  depth_state,     // newDepthStencilStateWithDescriptor:
  buffer,          // newBufferWithBytes:length:options:
  texture,         // newTextureWithDescriptor:
  drawable,        // nextDrawable
  command_buffer,  // commandBuffer
  encoder,         // renderCommandEncoderWithDescriptor:
};
void inject(Failure failure, bool on = true);
void clear_failures();

// Metal and QuartzCore objects alive in the process.
long live_objects();

// The pixels of the drawable that `layer` (a CAMetalLayer) showed last, if
// any, as the GPU stored them (straight alpha).
std::optional<Pixels> last_presented(id layer);

// The same pixels where the GPU keeps them (straight alpha), without a copy;
// the layer does not reuse a drawable while someone else holds it.
std::optional<PixelRows> presented_rows(id layer);

// That image as the screen composites it: for an opaque layer every pixel
// counts as opaque.
std::optional<Pixels> shown(id layer);
// How many drawables `layer` has shown.
std::uint64_t presented_count(id layer);

// Called on the committing thread each time a layer shows a new drawable,
// once the frame is complete (the layer's presented rows are that frame);
// nullptr to stop. One hook per process, for the host that writes frames.
using PresentHook = void (*)(id layer, void* context);
void set_present_hook(PresentHook hook, void* context);

// Command buffers whose work ran past the GPU's time limit and was stopped
// (their status is MTLCommandBufferStatusError and they presented nothing).
std::uint64_t stopped_command_buffers();

// The compiler's messages for the last library that did not compile.
std::string last_library_error();

}  // namespace standin::metal
