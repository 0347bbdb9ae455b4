// The descriptors a program fills in before it asks the device for an object
// or a command buffer for an encoder, and what those read from them.
#pragma once

#include <array>
#include <optional>

#include "objects.hpp"
#include "swgpu/gpu.hpp"

namespace standin::metal {

void define_descriptor_classes();

// An MTLRenderPipelineDescriptor in the GPU's terms.
swgpu::PipelineDescription pipeline_description(id descriptor);

// An MTLDepthStencilDescriptor in the GPU's terms; nothing for a comparison
// the GPU does not know.
std::optional<swgpu::DepthState> depth_description(id descriptor);

// What an MTLTextureDescriptor asks for, in the platform's values.
struct TextureDescription {
  NSUInteger format = 80;  // MTLPixelFormatBGRA8Unorm
  NSUInteger width = 1, height = 1;
  NSUInteger storage = 0;  // MTLStorageModeShared
  NSUInteger usage = 1;    // MTLTextureUsageShaderRead
};
const TextureDescription& texture_description(id descriptor);

// One attachment of a render pass as an encoder takes it from its descriptor:
// its own reference to the texture, what happens to it first and last.
struct Attachment {
  Retained texture;
  NSUInteger load = 0;   // MTLLoadAction
  NSUInteger store = 0;  // MTLStoreAction
};
struct ColorAttachment : Attachment {
  std::array<double, 4> clear_color{0, 0, 0, 1};
};
struct DepthAttachment : Attachment {
  double clear_depth = 1.0;
};
struct PassAttachments {
  ColorAttachment color;
  DepthAttachment depth;
};

// The attachments an MTLRenderPassDescriptor describes now.
PassAttachments pass_attachments(id descriptor);

}  // namespace standin::metal
