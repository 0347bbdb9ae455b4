// The device and what it makes: command queues (see commands.hpp), libraries
// and their functions, pipeline and depth-stencil states, buffers and
// textures. What the other families need of those objects.
#pragma once

#include <memory>

#include "objects.hpp"
#include "swgpu/gpu.hpp"

namespace standin::metal {

void define_device_classes();

// The threads that run the device's command buffers.
swgpu::WorkerPool* device_workers(id device);

const std::shared_ptr<const swgpu::Function>& function_of(id function);
const swgpu::Pipeline& pipeline_of(id pipeline_state);
const swgpu::DepthState& depth_of(id depth_stencil_state);
const swgpu::Buffer& buffer_of(id buffer);
const std::shared_ptr<swgpu::Texture>& texture_of(id texture);
// The MTLTextureUsage the texture was made for.
NSUInteger texture_usage(id texture);

// A texture object, owned by the caller, for a texture of the GPU.
id make_texture(std::shared_ptr<swgpu::Texture> texture, NSUInteger usage);

}  // namespace standin::metal
