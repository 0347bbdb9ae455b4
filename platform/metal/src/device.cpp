// MTLDevice and the objects it makes that hold GPU memory or programs:
// libraries, functions, pipeline and depth-stencil states, buffers, textures.
#include "device.hpp"

#include <mutex>
#include <string>

#include "commands.hpp"
#include "descriptors.hpp"

namespace standin::metal {
namespace {

// Metal's value for MTLStorageModePrivate, compared with the raw number held in a texture
// descriptor.
constexpr NSUInteger kStorageModePrivate = 2;

struct DeviceState {
  Live live;
  std::shared_ptr<swgpu::WorkerPool> workers;
};
// Shared with each function taken from the library, so the program can outlive the library object.
struct LibraryState {
  Live live;
  std::shared_ptr<swgpu::Program> program;
};
struct FunctionState {
  Live live;
  std::shared_ptr<const swgpu::Function> function;
  std::string name;
};
struct PipelineState {
  Live live;
  std::shared_ptr<swgpu::Pipeline> pipeline;
};
struct DepthStencilState {
  Live live;
  swgpu::DepthState depth;
};
struct BufferState {
  Live live;
  std::shared_ptr<swgpu::Buffer> buffer;
};
// make_texture always sets usage, so the default here matters only to a state made some other way.
struct TextureState {
  Live live;
  std::shared_ptr<swgpu::Texture> texture;
  NSUInteger usage = kTextureUsageRenderTarget;
};

State<DeviceState> g_device;
State<LibraryState> g_library;
State<FunctionState> g_function;
State<PipelineState> g_pipeline;
State<DepthStencilState> g_depth_state;
State<BufferState> g_buffer;
State<TextureState> g_texture;

// One text for the whole process, not one per device. A later compile failure replaces it, and a
// successful compile leaves it as it was. The mutex is needed because several threads may compile
// at once.
std::mutex g_error_mutex;
std::string g_library_error;

// --- device -----------------------------------------------------------------

id device_new_queue(id self, SEL) {
  if (failing(Failure::queue)) return nil;
  return make_queue(self);
}

id device_new_library(id, SEL, id source, id /*options*/, id* error) {
  if (failing(Failure::library)) {
    set_error(error, "MTLLibraryErrorDomain", 1);
    return nil;
  }
  auto compiled = swgpu::Program::compile(string_bytes(source));
  // The missing program, not the error text, decides that the compile failed.
  if (!compiled.program) {
    {
      // The inner block releases the lock before the error object is made.
      std::lock_guard lock(g_error_mutex);
      g_library_error = compiled.error;
    }
    set_error(error, "MTLLibraryErrorDomain", 3);  // a compile failure
    return nil;
  }
  // Returned without autorelease, since a method whose name begins with "new" gives its caller
  // ownership. The other device_new functions do the same.
  return make("SWGPULibrary", LibraryState{{}, std::move(compiled.program)}, g_library);
}

id device_new_pipeline(id, SEL, id descriptor, id* error) {
  // Code 1 covers a missing descriptor as well as a failure asked for through failing(); code 2
  // below means swgpu::Pipeline::make turned the description down.
  if (failing(Failure::pipeline) || !descriptor) {
    set_error(error, "MTLRenderPipelineErrorDomain", 1);
    return nil;
  }
  auto made = swgpu::Pipeline::make(pipeline_description(descriptor));
  if (!made.pipeline) {
    set_error(error, "MTLRenderPipelineErrorDomain", 2);
    return nil;
  }
  return make("SWGPURenderPipelineState", PipelineState{{}, std::move(made.pipeline)}, g_pipeline);
}

id device_new_depth_state(id, SEL, id descriptor) {
  if (failing(Failure::depth_state) || !descriptor) return nil;
  const std::optional<swgpu::DepthState> depth = depth_description(descriptor);
  // Empty when the comparison number is beyond the known ones; the program sees nil.
  if (!depth) return nil;
  return make("SWGPUDepthStencilState", DepthStencilState{{}, *depth}, g_depth_state);
}

id device_new_buffer(id, SEL, const void* bytes, NSUInteger length, NSUInteger /*options*/) {
  if (failing(Failure::buffer) || length == 0) return nil;
  return make("SWGPUBuffer", BufferState{{}, std::make_shared<swgpu::Buffer>(bytes, length)},
              g_buffer);
}

id device_new_texture(id, SEL, id descriptor) {
  if (failing(Failure::texture) || !descriptor) return nil;
  const TextureDescription& d = texture_description(descriptor);
  // Compared at full width, before the casts below narrow the sides to 32 bits. Cast first, a
  // width of 4294967297 would become 1 and pass.
  if (d.width > swgpu::kMaxTextureSide || d.height > swgpu::kMaxTextureSide) return nil;
  // Mac GPUs keep depth only in memory of their own.
  if (d.format == static_cast<NSUInteger>(swgpu::PixelFormat::depth32_float) &&
      d.storage != kStorageModePrivate) {
    // A new descriptor has storage mode 0, shared, so a depth texture gets here unless the program
    // has set storageMode to private.
    refuse("a depth texture must use MTLStorageModePrivate");
    return nil;
  }
  auto t = swgpu::Texture::make(static_cast<swgpu::PixelFormat>(d.format),
                                static_cast<std::uint32_t>(d.width),
                                static_cast<std::uint32_t>(d.height));
  // The usage is kept beside the texture because swgpu::Texture::make is not given it.
  return t ? make_texture(std::move(t), d.usage) : nil;
}

// --- library, buffer, texture -------------------------------------------------

id library_new_function(id self, SEL, id name) {
  if (failing(Failure::function) || !name) return nil;
  const std::string text = string_bytes(name);
  const auto& program = g_library.of(self).program;
  const bw_msl_function* entry = program->find(text);
  if (!entry) return nil;
  // The entry was found in the program, so the function holds a reference to that program along
  // with it.
  auto f = std::make_shared<swgpu::Function>(swgpu::Function{program, entry});
  return make("SWGPUFunction", FunctionState{{}, std::move(f), text}, g_function);
}

// The pointer belongs to the buffer, so the program must keep the buffer object while using it.
void* buffer_contents(id self, SEL) {
  return g_buffer.of(self).buffer->contents();
}
NSUInteger buffer_length(id self, SEL) {
  return g_buffer.of(self).buffer->length();
}

NSUInteger texture_width(id self, SEL) {
  return g_texture.of(self).texture->width();
}
NSUInteger texture_height(id self, SEL) {
  return g_texture.of(self).texture->height();
}
NSUInteger texture_format(id self, SEL) {
  return static_cast<NSUInteger>(g_texture.of(self).texture->format());
}

// --- classes ------------------------------------------------------------------

void define_objects_of_programs() {
  define_class<g_library>("SWGPULibrary", [](ClassDefinition& c) {
    c.method<"newFunctionWithName:", &library_new_function>();
  });
  // This class and the two after it have no methods of their own: a program only passes such
  // objects back, and their contents are read through function_of, pipeline_of and depth_of.
  define_class<g_function>("SWGPUFunction", [](ClassDefinition&) {});
  define_class<g_pipeline>("SWGPURenderPipelineState", [](ClassDefinition&) {});
  define_class<g_depth_state>("SWGPUDepthStencilState", [](ClassDefinition&) {});
}

void define_objects_of_memory() {
  define_class<g_buffer>("SWGPUBuffer", [](ClassDefinition& c) {
    c.method<"contents", &buffer_contents>();
    c.method<"length", &buffer_length>();
  });
  define_class<g_texture>("SWGPUTexture", [](ClassDefinition& c) {
    c.method<"width", &texture_width>();
    c.method<"height", &texture_height>();
    c.method<"pixelFormat", &texture_format>();
  });
}

// The same seven names are passed to define_class in this file; keep the two in step.
constexpr const char* kClasses[] = {
    "SWGPUDevice",
    "SWGPULibrary",
    "SWGPUFunction",
    "SWGPURenderPipelineState",
    "SWGPUDepthStencilState",
    "SWGPUBuffer",
    "SWGPUTexture",
};
STANDIN_FRAMEWORK(kFramework, "Metal", kClasses, &define_metal);

}  // namespace

void define_device_classes() {
  define_class<g_device>("SWGPUDevice", [](ClassDefinition& c) {
    c.method<"newCommandQueue", &device_new_queue>();
    c.method<"newLibraryWithSource:options:error:", &device_new_library>();
    c.method<"newRenderPipelineStateWithDescriptor:error:", &device_new_pipeline>();
    c.method<"newDepthStencilStateWithDescriptor:", &device_new_depth_state>();
    c.method<"newBufferWithBytes:length:options:", &device_new_buffer>();
    c.method<"newTextureWithDescriptor:", &device_new_texture>();
  });
  define_objects_of_programs();
  define_objects_of_memory();
}

// Borrowed: the device's state holds the pool, so the device must outlive any use of the pointer.
swgpu::WorkerPool* device_workers(id device) {
  return g_device.of(device).workers.get();
}

// Returns a reference into the object's state; copy the shared pointer to keep the function longer
// than the object.
const std::shared_ptr<const swgpu::Function>& function_of(id function) {
  return g_function.of(function).function;
}

// This and the accessors below do not check their argument, so it must be an object of the
// matching class, made with its state.
const swgpu::Pipeline& pipeline_of(id pipeline_state) {
  return *g_pipeline.of(pipeline_state).pipeline;
}

const swgpu::DepthState& depth_of(id depth_stencil_state) {
  return g_depth_state.of(depth_stencil_state).depth;
}

const swgpu::Buffer& buffer_of(id buffer) {
  return *g_buffer.of(buffer).buffer;
}

const std::shared_ptr<swgpu::Texture>& texture_of(id texture) {
  return g_texture.of(texture).texture;
}

NSUInteger texture_usage(id texture) {
  return g_texture.of(texture).usage;
}

// The caller owns the returned object, which shares the texture with any other holder of the
// pointer.
id make_texture(std::shared_ptr<swgpu::Texture> t, NSUInteger usage) {
  return make("SWGPUTexture", TextureState{{}, std::move(t), usage}, g_texture);
}

// Returns a copy made under the lock, so a compile failing on another thread cannot change the
// text while the caller reads it.
std::string last_library_error() {
  std::lock_guard lock(g_error_mutex);
  return g_library_error;
}

}  // namespace standin::metal

extern "C" id MTLCreateSystemDefaultDevice(void) {
  using namespace standin::metal;
  // Has to come first: the device class must be defined before make can create an object of it.
  define_metal();
  if (failing(Failure::device)) return nil;
  // Each call makes a separate device with its own worker pool, so two calls do not return the
  // same object.
  return make("SWGPUDevice",
              DeviceState{{}, std::make_shared<swgpu::WorkerPool>(swgpu::default_gpu_threads())},
              g_device);
}
