// The Objective-C face of the software GPU: Metal's device objects,
// descriptors, command buffers and encoders, and QuartzCore's CAMetalLayer.
#include "standin/metal.hpp"

#include <CoreGraphics/CoreGraphics.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "standin/foundation.hpp"
#include "standin/runtime.hpp"
#include "swgpu/gpu.hpp"

namespace standin::metal {
namespace {

// The platform's clear colour record, passed by value.
struct MTLClearColor {
  double red, green, blue, alpha;
};

}  // namespace
}  // namespace standin::metal

// The encoding has to match the record's fields in number, type and order: four doubles, each
// written as `d`.
OBJC_KIT_ENCODING(standin::metal::MTLClearColor, "{MTLClearColor=dddd}");

namespace standin::metal {
namespace {

constexpr NSUInteger kPrimitiveTypeTriangle = 3;
constexpr NSUInteger kStorageModePrivate = 2;
constexpr NSUInteger kTextureUsageRenderTarget = 4;
constexpr NSUInteger kStoreActionStore = 1;
// Both attachment arrays answer nil from index 8 on. Pipelines and encoders read slot 0 only.
constexpr std::size_t kAttachmentSlots = 8;
constexpr std::size_t kLayerDrawables = 3;

std::atomic<long> g_live{0};
std::atomic<PresentHook> g_present_hook{nullptr};
std::atomic<void*> g_present_context{nullptr};
// One bit for each Failure, at the position of its enumerator value; inject sets and clears them.
std::atomic<unsigned> g_failures{0};
// Guards g_library_error, which a compile on one thread may write while another thread reads it.
std::mutex g_error_mutex;
std::string g_library_error;

bool failing(Failure f) {
  return (g_failures.load() >> static_cast<unsigned>(f) & 1u) != 0;
}

// Counts the objects of this framework: every state record holds one.
struct Live {
  // A copy counts as a further object, and a move does too, because the declared copy constructor
  // rules out an implicit move. The temporary records used to build an object subtract themselves
  // again when destroyed, so one count remains per stored record. Assignment changes nothing, as
  // both sides already count.
  Live() { g_live.fetch_add(1); }
  Live(const Live&) { g_live.fetch_add(1); }
  Live& operator=(const Live&) = default;
  ~Live() { g_live.fetch_sub(1); }
};

id autoreleased(id o) {
  return o ? send(o, "autorelease") : nil;
}

// An NSError for an out-parameter: autoreleased, as the platform hands them.
void set_error(id* out, const char* domain, NSInteger code) {
  // Callers may pass no out-parameter when they do not want the error.
  if (!out) return;
  // alloc and init give an owned reference; adopting it releases the string when this function
  // returns.
  Retained name =
      Retained::adopt(send(send(class_named("NSString"), "alloc"),
                           "initWithBytes:length:encoding:", static_cast<const void*>(domain),
                           static_cast<NSUInteger>(std::strlen(domain)), NSUInteger{4}));
  // The user info is nil, so the error carries just its domain and code. The text of a failed
  // compile is kept apart, in g_library_error.
  id error = send(send(class_named("NSError"), "alloc"),
                  "initWithDomain:code:userInfo:", name.get(), code, static_cast<id>(nil));
  *out = autoreleased(error);
}

template <class T>
id make(const char* cls, T state, State<T>& slot) {
  // Goes straight from alloc to constructing the state, without sending init. The caller owns the
  // one reference returned and must return it as owned, adopt it into a Retained, or pass it to
  // autoreleased.
  id o = send(class_named(cls), "alloc");
  slot.construct(o, std::move(state));
  return o;
}

// --- states -----------------------------------------------------------------

struct DeviceState {
  Live live;
  std::shared_ptr<swgpu::WorkerPool> workers;
};
// Holding the device keeps its worker pool alive: commit reaches the workers from the command
// buffer through its queue to the device.
struct QueueState {
  Live live;
  Retained device;
};
struct LibraryState {
  Live live;
  std::shared_ptr<swgpu::Program> program;
};
struct FunctionState {
  Live live;
  std::shared_ptr<const swgpu::Function> function;
  std::string name;
};
struct PipelineColorAttachmentState {
  Live live;
  NSUInteger format = 0;
};
// Slots are filled on first access by pipeline_colors_at, so an untouched slot stays null.
struct PipelineColorArrayState {
  Live live;
  std::array<Retained, kAttachmentSlots> items;
};
struct PipelineDescriptorState {
  Live live;
  Retained vertex, fragment, colors;
  NSUInteger depth_format = 0;
};
struct PipelineState {
  Live live;
  std::shared_ptr<swgpu::Pipeline> pipeline;
};
// As it starts out, the descriptor lets every fragment pass and writes no depth.
struct DepthDescriptorState {
  Live live;
  NSUInteger compare = static_cast<NSUInteger>(swgpu::CompareFunction::always);
  bool write = false;
};
struct DepthStencilState {
  Live live;
  swgpu::DepthState depth;
};
struct BufferState {
  Live live;
  std::shared_ptr<swgpu::Buffer> buffer;
};
// The starting usage, 1, lacks the render-target bit, 4, so a texture made from an unchanged
// descriptor is refused as a pass attachment. The starting storage mode is likewise not the
// private one that a depth texture needs.
struct TextureDescriptorState {
  Live live;
  NSUInteger format = 80, width = 1, height = 1, storage = 0, usage = 1;
};
struct TextureState {
  Live live;
  std::shared_ptr<swgpu::Texture> texture;
  NSUInteger usage = kTextureUsageRenderTarget;
};
// The starting store action is not kStoreActionStore, so unless it is set, commit overwrites the
// attachment with the undefined-contents pattern after the pass.
struct PassColorState {
  Live live;
  Retained texture;
  NSUInteger load = 0, store = 0;
  MTLClearColor clear{0, 0, 0, 1};
};
struct PassColorArrayState {
  Live live;
  std::array<Retained, kAttachmentSlots> items;
};
struct PassDepthState {
  Live live;
  Retained texture;
  NSUInteger load = 0, store = 0;
  double clear = 1.0;
};
struct PassDescriptorState {
  Live live;
  Retained colors, depth;
};

// What a draw needs when the command buffer runs: its own references to
// everything, and inline bytes copied when they were set.
struct VertexBinding {
  // Either `buffer` with `offset` or `bytes` is in use. Each setter replaces the whole binding, so
  // setting one kind drops the other.
  Retained buffer;
  NSUInteger offset = 0;
  std::shared_ptr<swgpu::Buffer> bytes;
};
// A copy of the encoder's current state plus a vertex range. Later changes on the encoder do not
// alter draws already recorded.
struct Draw {
  Retained pipeline, depth_state;
  std::array<VertexBinding, BW_MSL_MAX_BUFFERS> vertex;
  std::uint32_t start = 0, count = 0;
};
// Serves both colour and depth. Colour uses all four clear values as red, green, blue and alpha;
// depth uses the first only.
struct Attachment {
  Retained texture;
  NSUInteger load = 0;
  double clear[4] = {0, 0, 0, 1};
  NSUInteger store = 0;
};
struct Pass {
  Attachment color, depth;
  std::vector<Draw> draws;
};

// Collects work until commit: an encoder adds its pass when it ends, and presentDrawable: adds a
// drawable. Commit runs both lists, then empties them, and `committed` keeps that from happening
// twice.
struct CommandBufferState {
  Live live;
  Retained queue;
  std::vector<Pass> passes;
  std::vector<Retained> drawables;
  bool committed = false;
  NSUInteger status = 0;  // MTLCommandBufferStatus
  Retained error;
};

// MTLCommandBufferStatus and MTLCommandBufferError values.
constexpr NSUInteger kStatusCommitted = 2, kStatusCompleted = 4, kStatusError = 5;
constexpr NSInteger kErrorTimeout = 2;
// Counts over all devices and queues of the process; nothing resets it.
std::atomic<std::uint64_t> g_stopped_command_buffers{0};
// `current` gathers the state that setters change, and each draw copies it into `pass`. The
// retained command buffer is where the finished pass goes.
struct EncoderState {
  Live live;
  Retained command_buffer;
  Pass pass;
  Draw current;
  bool ended = false;
};

// The use counts of the pool's textures are the bookkeeping: 1 means that the pool alone holds a
// texture and may reuse or drop it. `presented` adds a reference, and so does the texture object
// inside a drawable.
struct LayerState {
  Live live;
  Retained device;
  NSUInteger format = 80;
  bool framebuffer_only = true, opaque = false;
  CGFloat contents_scale = 1;
  CGSize drawable_size{0, 0};
  std::vector<std::shared_ptr<swgpu::Texture>> pool;
  std::shared_ptr<swgpu::Texture> presented;
  std::uint64_t presented_count = 0;
};
struct DrawableState {
  Live live;
  Retained texture, layer;
};

// One slot for each class. define_all ties a slot to its class, and the methods reach an object's
// record through the slot's `of`.
State<DeviceState> g_device;
State<QueueState> g_queue;
State<LibraryState> g_library;
State<FunctionState> g_function;
State<PipelineColorAttachmentState> g_pipeline_color;
State<PipelineColorArrayState> g_pipeline_colors;
State<PipelineDescriptorState> g_pipeline_descriptor;
State<PipelineState> g_pipeline;
State<DepthDescriptorState> g_depth_descriptor;
State<DepthStencilState> g_depth_state;
State<BufferState> g_buffer;
State<TextureDescriptorState> g_texture_descriptor;
State<TextureState> g_texture;
State<PassColorState> g_pass_color;
State<PassColorArrayState> g_pass_colors;
State<PassDepthState> g_pass_depth;
State<PassDescriptorState> g_pass_descriptor;
State<CommandBufferState> g_command_buffer;
State<EncoderState> g_encoder;
State<LayerState> g_layer;
State<DrawableState> g_drawable;

// The texture object shares ownership of the pixels. The caller owns the returned reference.
id make_texture(std::shared_ptr<swgpu::Texture> t, NSUInteger usage) {
  return make("SWGPUTexture", TextureState{{}, std::move(t), usage}, g_texture);
}

// What the platform's validation layer says before it stops a call.
void refuse(const char* what) {
  // This only prints; the caller does the refusing by returning nil.
  std::fprintf(stderr, "Metal validation: %s\n", what);
}

// --- device -----------------------------------------------------------------

id device_new_queue(id self, SEL) {
  // Like the other `new` methods here, it returns an owned reference, not an autoreleased one.
  if (failing(Failure::queue)) return nil;
  return make("SWGPUCommandQueue", QueueState{{}, Retained::retain(self)}, g_queue);
}

id device_new_library(id, SEL, id source, id /*options*/, id* error) {
  if (failing(Failure::library)) {
    set_error(error, "MTLLibraryErrorDomain", 1);
    return nil;
  }
  auto compiled = swgpu::Program::compile(string_bytes(source));
  if (!compiled.program) {
    {
      // The compiler's message is stored for last_library_error. The inner block releases the lock
      // before set_error sends its messages.
      std::lock_guard lock(g_error_mutex);
      g_library_error = compiled.error;
    }
    set_error(error, "MTLLibraryErrorDomain", 3);  // a compile failure
    return nil;
  }
  return make("SWGPULibrary", LibraryState{{}, std::move(compiled.program)}, g_library);
}

id device_new_pipeline(id, SEL, id descriptor, id* error) {
  // Code 1 stands for an injected failure or a missing descriptor; code 2, below, for a
  // description that Pipeline::make turns down.
  if (failing(Failure::pipeline) || !descriptor) {
    set_error(error, "MTLRenderPipelineErrorDomain", 1);
    return nil;
  }
  const PipelineDescriptorState& d = g_pipeline_descriptor.of(descriptor);
  swgpu::PipelineDescription description;
  if (d.vertex) description.vertex = g_function.of(d.vertex.get()).function;
  if (d.fragment) description.fragment = g_function.of(d.fragment.get()).function;
  // Reads the slot directly instead of through pipeline_colors_at, so looking does not create an
  // attachment. With slot 0 untouched, the description keeps its own starting colour format.
  if (id first = g_pipeline_colors.of(d.colors.get()).items[0].get())
    description.color = static_cast<swgpu::PixelFormat>(g_pipeline_color.of(first).format);
  description.depth = static_cast<swgpu::PixelFormat>(d.depth_format);
  auto made = swgpu::Pipeline::make(description);
  if (!made.pipeline) {
    set_error(error, "MTLRenderPipelineErrorDomain", 2);
    return nil;
  }
  return make("SWGPURenderPipelineState", PipelineState{{}, std::move(made.pipeline)}, g_pipeline);
}

id device_new_depth_state(id, SEL, id descriptor) {
  if (failing(Failure::depth_state) || !descriptor) return nil;
  const DepthDescriptorState& d = g_depth_descriptor.of(descriptor);
  // The property accepts any integer, so the range is checked before the value becomes an
  // enumerator.
  if (d.compare > static_cast<NSUInteger>(swgpu::CompareFunction::always)) return nil;
  return make("SWGPUDepthStencilState",
              DepthStencilState{{}, {static_cast<swgpu::CompareFunction>(d.compare), d.write}},
              g_depth_state);
}

id device_new_buffer(id, SEL, const void* bytes, NSUInteger length, NSUInteger /*options*/) {
  // An empty buffer is refused. With null `bytes`, the Buffer constructor fills the length with
  // zeros instead of copying.
  if (failing(Failure::buffer) || length == 0) return nil;
  return make("SWGPUBuffer", BufferState{{}, std::make_shared<swgpu::Buffer>(bytes, length)},
              g_buffer);
}

id device_new_texture(id, SEL, id descriptor) {
  if (failing(Failure::texture) || !descriptor) return nil;
  const TextureDescriptorState& d = g_texture_descriptor.of(descriptor);
  // Checked at full width, before the casts below narrow to 32 bits: a width of 4294967297 would
  // otherwise turn into 1.
  if (d.width > swgpu::kMaxTextureSide || d.height > swgpu::kMaxTextureSide) return nil;
  // Mac GPUs keep depth only in memory of their own.
  if (d.format == static_cast<NSUInteger>(swgpu::PixelFormat::depth32_float) &&
      d.storage != kStorageModePrivate) {
    refuse("a depth texture must use MTLStorageModePrivate");
    return nil;
  }
  // Yields null for a zero side, for too many pixels in total, or for a format other than
  // bgra8_unorm and depth32_float; the method then returns nil.
  auto t = swgpu::Texture::make(static_cast<swgpu::PixelFormat>(d.format),
                                static_cast<std::uint32_t>(d.width),
                                static_cast<std::uint32_t>(d.height));
  return t ? make_texture(std::move(t), d.usage) : nil;
}

// --- queue, library, function -------------------------------------------------

id queue_command_buffer(id self, SEL) {
  if (failing(Failure::command_buffer)) return nil;
  // Autoreleased, because the method's name does not begin with `new`; a caller that wants to keep
  // the buffer must retain it. The buffer in turn retains its queue.
  return autoreleased(make("SWGPUCommandBuffer",
                           CommandBufferState{{}, Retained::retain(self), {}, {}, false, 0, {}},
                           g_command_buffer));
}

id library_new_function(id self, SEL, id name) {
  if (failing(Failure::function) || !name) return nil;
  const std::string text = string_bytes(name);
  const auto& program = g_library.of(self).program;
  const bw_msl_function* entry = program->find(text);
  if (!entry) return nil;
  // `entry` is a pointer obtained from the program, so the Function is built from the two
  // together.
  auto f = std::make_shared<swgpu::Function>(swgpu::Function{program, entry});
  return make("SWGPUFunction", FunctionState{{}, std::move(f), text}, g_function);
}

// --- render pipeline descriptor -------------------------------------------------

id pipeline_descriptor_init(id self, SEL) {
  // The caller has already allocated the object, so the record is constructed in place instead of
  // through make. The colour array is created here as well: it has no setter, and
  // device_new_pipeline uses it without a null check.
  g_pipeline_descriptor.construct(
      self, PipelineDescriptorState{
                {},
                {},
                {},
                Retained::adopt(make("MTLRenderPipelineColorAttachmentDescriptorArray",
                                     PipelineColorArrayState{}, g_pipeline_colors)),
                0});
  return self;
}

id pipeline_colors_at(id self, SEL, NSUInteger i) {
  if (i >= kAttachmentSlots) return nil;
  // The first access creates the attachment and later ones return the same object, so settings
  // made through the subscript persist. The array keeps ownership; the caller gets a borrowed
  // reference.
  Retained& slot = g_pipeline_colors.of(self).items[i];
  if (!slot)
    slot = Retained::adopt(make("MTLRenderPipelineColorAttachmentDescriptor",
                                PipelineColorAttachmentState{}, g_pipeline_color));
  return slot.get();
}

// --- depth-stencil descriptor ---------------------------------------------------

id depth_descriptor_init(id self, SEL) {
  g_depth_descriptor.construct(self);
  return self;
}

// --- buffers and textures -------------------------------------------------------

void* buffer_contents(id self, SEL) {
  // The address of the buffer's own storage, not a copy: what is written here is what later draws
  // read.
  return g_buffer.of(self).buffer->contents();
}
NSUInteger buffer_length(id self, SEL) {
  return g_buffer.of(self).buffer->length();
}

id texture_descriptor_init(id self, SEL) {
  g_texture_descriptor.construct(self);
  return self;
}
id texture_descriptor_2d(id cls, SEL, NSUInteger format, NSUInteger width, NSUInteger height,
                         BOOL /*mipmapped*/) {
  // Sending init constructs the record that the next lines fill. Storage mode and usage keep their
  // starting values until the caller sets them.
  id d = send(send(cls, "alloc"), "init");
  TextureDescriptorState& s = g_texture_descriptor.of(d);
  s.format = format;
  s.width = width;
  s.height = height;
  return autoreleased(d);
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

// --- render pass descriptor -------------------------------------------------------

id pass_descriptor_make(id cls, SEL) {
  id d = send(cls, "alloc");
  // The class defines no init, so the factory builds the record itself. The depth attachment
  // always exists, which lets command_buffer_encoder read it unconditionally; a pass without depth
  // is one whose attachment has no texture.
  g_pass_descriptor.construct(
      d, PassDescriptorState{{},
                             Retained::adopt(make("MTLRenderPassColorAttachmentDescriptorArray",
                                                  PassColorArrayState{}, g_pass_colors)),
                             Retained::adopt(make("MTLRenderPassDepthAttachmentDescriptor",
                                                  PassDepthState{}, g_pass_depth))});
  return autoreleased(d);
}

id pass_colors_at(id self, SEL, NSUInteger i) {
  if (i >= kAttachmentSlots) return nil;
  // Created on first use and kept by the array, as for the pipeline's colour attachments.
  Retained& slot = g_pass_colors.of(self).items[i];
  if (!slot)
    slot = Retained::adopt(
        make("MTLRenderPassColorAttachmentDescriptor", PassColorState{}, g_pass_color));
  return slot.get();
}

// --- command buffer and encoder ---------------------------------------------------

id command_buffer_encoder(id self, SEL, id descriptor) {
  if (failing(Failure::encoder) || !descriptor) return nil;
  const PassDescriptorState& d = g_pass_descriptor.of(descriptor);
  // The encoder takes the pass as it stands now; later changes to the
  // descriptor do not reach it.
  Pass pass;
  // An untouched slot 0 leaves the pass without a colour texture.
  if (id c = g_pass_colors.of(d.colors.get()).items[0].get()) {
    const PassColorState& s = g_pass_color.of(c);
    pass.color = {
        s.texture, s.load, {s.clear.red, s.clear.green, s.clear.blue, s.clear.alpha}, s.store};
  }
  const PassDepthState& ds = g_pass_depth.of(d.depth.get());
  // The depth clear value goes into the first element, where commit looks for it.
  pass.depth = {ds.texture, ds.load, {ds.clear, 0, 0, 0}, ds.store};
  for (const Attachment* a : {&pass.color, &pass.depth}) {
    // An attachment without a texture passes. Otherwise the render-target bit must be set: usage 5
    // contains 4 and is accepted, usage 1 does not and is refused.
    if (a->texture && (g_texture.of(a->texture.get()).usage & kTextureUsageRenderTarget) == 0) {
      refuse("a pass attachment's texture needs MTLTextureUsageRenderTarget");
      return nil;
    }
  }
  // The encoder retains the command buffer, since ending the encoder appends the pass to it.
  return autoreleased(make("SWGPURenderCommandEncoder",
                           EncoderState{{}, Retained::retain(self), std::move(pass), {}, false},
                           g_encoder));
}

void command_buffer_present(id self, SEL, id drawable) {
  // Only queued here; the layer changes when the buffer is committed.
  if (drawable) g_command_buffer.of(self).drawables.push_back(Retained::retain(drawable));
}

// The pointer is borrowed and lasts as long as the texture object held by `t`. During commit the
// recorded passes hold those objects.
swgpu::Texture* texture_of(const Retained& t) {
  return t ? g_texture.of(t.get()).texture.get() : nullptr;
}

// An attachment that is not stored has undefined contents after its pass:
// a GPU may leave anything there. A loud pattern (magenta and green
// stripes, far depths of NaN) makes a frame that relies on them show.
void leave_undefined(swgpu::Texture* texture) {
  if (texture == nullptr) return;
  std::byte* p = texture->pixels();
  const std::size_t rows = texture->height(), row_bytes = texture->bytes_per_row();
  if (texture->format() == swgpu::PixelFormat::depth32_float) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Every four-byte depth value becomes NaN, for which ordered comparisons are false.
    for (std::size_t i = 0; i < rows * row_bytes; i += sizeof nan) std::memcpy(p + i, &nan, 4);
    return;
  }
  for (std::size_t y = 0; y < rows; ++y) {
    // In blue, green, red, alpha order: magenta first, then green.
    const std::uint8_t bgra[2][4] = {{255, 0, 255, 255}, {0, 255, 0, 255}};
    // The colour changes every 8 pixels in both directions. Pixel 12 of row 0 has x = 48, so (48 /
    // 4 / 8 + 0) % 2 = 1 gives green; in row 8 the sum is 2 and the same column is magenta.
    for (std::size_t x = 0; x < row_bytes; x += 4)
      std::memcpy(p + y * row_bytes + x, bgra[(x / 4 / 8 + y / 8) % 2], 4);
  }
}

// Runs the recorded passes, shows the drawables, and lets go of everything
// the command buffer kept. Work that runs past the time limit is stopped, as
// a GPU's watchdog does: the buffer ends in error and shows nothing.
void command_buffer_commit(id self, SEL) {
  CommandBufferState& cb = g_command_buffer.of(self);
  // A second commit does nothing.
  if (cb.committed) return;
  cb.committed = true;
  cb.status = kStatusCommitted;
  // One deadline covers the whole buffer, so its passes share the time limit instead of each
  // getting a new one.
  const swgpu::Deadline deadline(std::chrono::steady_clock::now() + swgpu::command_time_limit());
  const QueueState& queue = g_queue.of(cb.queue.get());
  swgpu::WorkerPool* workers = g_device.of(queue.device.get()).workers.get();
  for (const Pass& p : cb.passes) {
    // Once time is up, the remaining passes are not begun, and their attachments keep what they
    // held.
    if (deadline.passed()) break;
    swgpu::PassTargets targets;
    targets.color.texture = texture_of(p.color.texture);
    targets.color.load = static_cast<swgpu::LoadAction>(p.color.load);
    std::copy(std::begin(p.color.clear), std::end(p.color.clear), targets.color.clear);
    targets.depth.texture = texture_of(p.depth.texture);
    targets.depth.load = static_cast<swgpu::LoadAction>(p.depth.load);
    targets.depth.clear = p.depth.clear[0];
    // Comes before the draws, as the load actions and clear values decide what they start from. It
    // is also called for a pass without draws, so a pass that only clears still has its effect.
    swgpu::begin_pass(targets, workers);
    for (const Draw& d : p.draws) {
      // A draw recorded before any pipeline was set is skipped, as are those left when time runs
      // out.
      if (!d.pipeline || deadline.passed()) continue;
      swgpu::Bindings bindings;
      for (std::size_t i = 0; i < d.vertex.size(); ++i) {
        const VertexBinding& b = d.vertex[i];
        // Inline bytes start at their beginning; a buffer starts at its offset. The pointers stay
        // valid through the draw because the recorded draw holds the owners.
        if (b.bytes) {
          bindings.vertex[i] = b.bytes->contents();
        } else if (b.buffer) {
          const auto& buffer = g_buffer.of(b.buffer.get()).buffer;
          // An offset at or past the end leaves the slot unset: with a length of 64, offset 48
          // binds the last 16 bytes and offset 64 binds nothing.
          if (b.offset < buffer->length()) bindings.vertex[i] = buffer->contents() + b.offset;
        }
      }
      const swgpu::DepthState depth =
          d.depth_state ? g_depth_state.of(d.depth_state.get()).depth : swgpu::DepthState{};
      swgpu::draw_triangles(targets, *g_pipeline.of(d.pipeline.get()).pipeline, depth, bindings,
                            d.start, d.count, &deadline, workers);
    }
    // Must follow the pass's draws, since it overwrites the whole texture.
    if (p.color.store != kStoreActionStore) leave_undefined(targets.color.texture);
    if (p.depth.store != kStoreActionStore) leave_undefined(targets.depth.texture);
  }
  // Asked once more after the last pass, so a buffer whose final draw overran also ends in error.
  if (deadline.passed()) {
    cb.status = kStatusError;
    id error = nil;
    set_error(&error, "MTLCommandBufferErrorDomain", kErrorTimeout);
    // set_error returns an autoreleased object; retaining it lets the `error` property outlive the
    // pool.
    cb.error = Retained::retain(error);
    g_stopped_command_buffers.fetch_add(1);
    // With the list emptied, the loop below presents nothing and the layer keeps its previous
    // image.
    cb.drawables.clear();
  }
  // The final status is set before the drawables are shown, so a present hook that asks already
  // sees the buffer completed.
  cb.status = cb.status == kStatusError ? kStatusError : kStatusCompleted;
  for (const Retained& drawable : cb.drawables) {
    const DrawableState& ds = g_drawable.of(drawable.get());
    LayerState& layer = g_layer.of(ds.layer.get());
    // Sharing the texture raises its use count, which keeps the layer's pool from handing it out
    // while it is shown. The texture shown before loses this reference and can become free.
    layer.presented = g_texture.of(ds.texture.get()).texture;
    ++layer.presented_count;
    // The hook runs on the committing thread, after the layer has its new image and count, so it
    // can read both.
    if (PresentHook hook = g_present_hook.load()) hook(ds.layer.get(), g_present_context.load());
  }
  // Releases the textures, buffers and pipelines that the recorded work kept.
  cb.passes.clear();
  cb.drawables.clear();
}

// Nothing is left to wait for: commit returns only after the passes have run and the drawables are
// shown.
void command_buffer_wait(id, SEL) {}

// Takes effect from the next draw on; draws already recorded hold their own pipeline.
void encoder_set_pipeline(id self, SEL, id p) {
  g_encoder.of(self).current.pipeline = Retained::retain(p);
}
void encoder_set_depth_state(id self, SEL, id s) {
  g_encoder.of(self).current.depth_state = Retained::retain(s);
}
void encoder_set_vertex_buffer(id self, SEL, id buffer, NSUInteger offset, NSUInteger index) {
  if (index >= BW_MSL_MAX_BUFFERS) return;
  // The null third member drops inline bytes set earlier at this index, which commit would
  // otherwise prefer to the buffer.
  g_encoder.of(self).current.vertex[index] = {Retained::retain(buffer), offset, nullptr};
}
// The bytes are copied now: the caller may change them as soon as this returns.
void encoder_set_vertex_bytes(id self, SEL, const void* bytes, NSUInteger length,
                              NSUInteger index) {
  if (index >= BW_MSL_MAX_BUFFERS) return;
  g_encoder.of(self).current.vertex[index] = {
      {}, 0, std::make_shared<swgpu::Buffer>(bytes, length)};
}
void encoder_draw(id self, SEL, NSUInteger type, NSUInteger start, NSUInteger count) {
  EncoderState& e = g_encoder.of(self);
  // Draws after endEncoding and primitive types other than triangles are ignored.
  if (e.ended || type != kPrimitiveTypeTriangle) return;
  constexpr NSUInteger most = std::numeric_limits<std::uint32_t>::max();
  // The end of the range must fit in 32 bits. Subtracting avoids an overflow in start + count:
  // with start 4294967290, 5 vertices are accepted and 6 are not.
  if (start > most || count > most - start) return;
  // Copying `current` gives the draw references of its own and leaves the state in place for the
  // next draw.
  Draw d = e.current;
  d.start = static_cast<std::uint32_t>(start);
  d.count = static_cast<std::uint32_t>(count);
  e.pass.draws.push_back(std::move(d));
}
void encoder_end(id self, SEL) {
  EncoderState& e = g_encoder.of(self);
  if (e.ended) return;
  e.ended = true;
  // The pass reaches the command buffer only here, so passes run in the order in which their
  // encoders ended, and the draws of an encoder that is never ended do not run.
  g_command_buffer.of(e.command_buffer.get()).passes.push_back(std::move(e.pass));
  // Lets go of the pipeline, buffers and bytes even if the caller keeps the encoder.
  e.current = {};
}

// --- CAMetalLayer -----------------------------------------------------------

id layer_init(id self, SEL) {
  g_layer.construct(self);
  return self;
}

std::uint32_t whole_pixels(CGFloat v) {
  // Written as a negation so that NaN is caught along with negative values and fractions below 1;
  // converting NaN or an out-of-range value to an integer is undefined. 640.75 becomes 640.
  if (!(v >= 1)) return 0;
  // One past the limit is enough for the caller to see that the side is too large.
  return v >= swgpu::kMaxTextureSide + 1.0 ? swgpu::kMaxTextureSide + 1
                                           : static_cast<std::uint32_t>(v);
}

// A drawable of the current size, from a pool of three textures: one that
// neither a caller nor the screen holds is reused.
id layer_next_drawable(id self, SEL) {
  LayerState& l = g_layer.of(self);
  // A layer without a device, or with a format other than bgra8_unorm, has no drawables to give.
  if (failing(Failure::drawable) || !l.device ||
      l.format != static_cast<NSUInteger>(swgpu::PixelFormat::bgra8_unorm))
    return nil;
  const std::uint32_t w = whole_pixels(l.drawable_size.width),
                      h = whole_pixels(l.drawable_size.height);
  if (w == 0 || h == 0 || w > swgpu::kMaxTextureSide || h > swgpu::kMaxTextureSide) return nil;
  // After a resize, textures of the old size go as soon as only the pool holds them. One that is
  // still shown or held stays and takes up one of the three places until a later call finds it
  // free.
  std::erase_if(l.pool, [&](const auto& t) {
    return t.use_count() == 1 && (t->width() != w || t->height() != h);
  });
  std::shared_ptr<swgpu::Texture> texture;
  // Of several free textures the last in the pool is taken. The copy in `texture` raises its use
  // count, which marks it as in use from here on.
  for (const auto& t : l.pool)
    if (t.use_count() == 1) texture = t;
  if (!texture) {
    // With every texture in use the answer is nil at once; the call does not wait for one to come
    // back.
    if (l.pool.size() >= kLayerDrawables) return nil;
    texture = swgpu::Texture::make(swgpu::PixelFormat::bgra8_unorm, w, h);
    l.pool.push_back(texture);
  }
  // The texture object holds the pixels and the drawable holds the object, so the texture counts
  // as in use until the drawable is gone. The retained layer is the one that commit presents to.
  id drawable =
      make("SWGPUDrawable",
           DrawableState{{},
                         Retained::adopt(make_texture(texture, kTextureUsageRenderTarget)),
                         Retained::retain(self)},
           g_drawable);
  return autoreleased(drawable);
}

// A stand-in class with state of its own, built by `build`.
template <auto& Slot, class Build>
void simple(const char* name, Build build) {
  // Each class derives directly from NSObject. Methods, properties and the state slot are added
  // first; finish comes last.
  ClassDefinition c(name, cls<"NSObject">());
  build(c);
  c.state<Slot>();
  c.finish();
}

void define_all() {
  // Goes first because the classes below need NSObject as their base.
  define_foundation();
  simple<g_device>("SWGPUDevice", [](ClassDefinition& c) {
    c.method<"newCommandQueue", &device_new_queue>();
    c.method<"newLibraryWithSource:options:error:", &device_new_library>();
    c.method<"newRenderPipelineStateWithDescriptor:error:", &device_new_pipeline>();
    c.method<"newDepthStencilStateWithDescriptor:", &device_new_depth_state>();
    c.method<"newBufferWithBytes:length:options:", &device_new_buffer>();
    c.method<"newTextureWithDescriptor:", &device_new_texture>();
  });
  simple<g_queue>("SWGPUCommandQueue", [](ClassDefinition& c) {
    c.property<g_queue, &QueueState::device, "device">();
    c.method<"commandBuffer", &queue_command_buffer>();
  });
  simple<g_library>("SWGPULibrary", [](ClassDefinition& c) {
    c.method<"newFunctionWithName:", &library_new_function>();
  });
  // No methods of its own: callers only pass the object on, and device_new_pipeline reads its
  // record through g_function. The pipeline and depth-stencil states work the same way.
  simple<g_function>("SWGPUFunction", [](ClassDefinition&) {});
  simple<g_pipeline_color>("MTLRenderPipelineColorAttachmentDescriptor", [](ClassDefinition& c) {
    c.property<g_pipeline_color, &PipelineColorAttachmentState::format, "pixelFormat",
               "setPixelFormat:">();
  });
  simple<g_pipeline_colors>(
      "MTLRenderPipelineColorAttachmentDescriptorArray",
      [](ClassDefinition& c) { c.method<"objectAtIndexedSubscript:", &pipeline_colors_at>(); });
  simple<g_pipeline_descriptor>("MTLRenderPipelineDescriptor", [](ClassDefinition& c) {
    c.method<"init", &pipeline_descriptor_init>();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::vertex, "vertexFunction",
               "setVertexFunction:">();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::fragment, "fragmentFunction",
               "setFragmentFunction:">();
    // Given a getter only, so callers change the array's attachments but cannot replace the array.
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::colors, "colorAttachments">();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::depth_format,
               "depthAttachmentPixelFormat", "setDepthAttachmentPixelFormat:">();
  });
  simple<g_pipeline>("SWGPURenderPipelineState", [](ClassDefinition&) {});
  simple<g_depth_descriptor>("MTLDepthStencilDescriptor", [](ClassDefinition& c) {
    c.method<"init", &depth_descriptor_init>();
    c.property<g_depth_descriptor, &DepthDescriptorState::compare, "depthCompareFunction",
               "setDepthCompareFunction:">();
    c.property<g_depth_descriptor, &DepthDescriptorState::write, "isDepthWriteEnabled",
               "setDepthWriteEnabled:">();
  });
  simple<g_depth_state>("SWGPUDepthStencilState", [](ClassDefinition&) {});
  simple<g_buffer>("SWGPUBuffer", [](ClassDefinition& c) {
    c.method<"contents", &buffer_contents>();
    c.method<"length", &buffer_length>();
  });
  // Format, width and height have no accessors here;
  // texture2DDescriptorWithPixelFormat:width:height:mipmapped: is the way to set them.
  simple<g_texture_descriptor>("MTLTextureDescriptor", [](ClassDefinition& c) {
    c.method<"init", &texture_descriptor_init>();
    c.class_method<"texture2DDescriptorWithPixelFormat:width:height:mipmapped:",
                   &texture_descriptor_2d>();
    c.property<g_texture_descriptor, &TextureDescriptorState::storage, "storageMode",
               "setStorageMode:">();
    c.property<g_texture_descriptor, &TextureDescriptorState::usage, "usage", "setUsage:">();
  });
  simple<g_texture>("SWGPUTexture", [](ClassDefinition& c) {
    c.method<"width", &texture_width>();
    c.method<"height", &texture_height>();
    c.method<"pixelFormat", &texture_format>();
  });
  simple<g_pass_color>("MTLRenderPassColorAttachmentDescriptor", [](ClassDefinition& c) {
    c.property<g_pass_color, &PassColorState::texture, "texture", "setTexture:">();
    c.property<g_pass_color, &PassColorState::load, "loadAction", "setLoadAction:">();
    c.property<g_pass_color, &PassColorState::store, "storeAction", "setStoreAction:">();
    c.property<g_pass_color, &PassColorState::clear, "clearColor", "setClearColor:">();
  });
  simple<g_pass_colors>("MTLRenderPassColorAttachmentDescriptorArray", [](ClassDefinition& c) {
    c.method<"objectAtIndexedSubscript:", &pass_colors_at>();
  });
  simple<g_pass_depth>("MTLRenderPassDepthAttachmentDescriptor", [](ClassDefinition& c) {
    c.property<g_pass_depth, &PassDepthState::texture, "texture", "setTexture:">();
    c.property<g_pass_depth, &PassDepthState::load, "loadAction", "setLoadAction:">();
    c.property<g_pass_depth, &PassDepthState::store, "storeAction", "setStoreAction:">();
    c.property<g_pass_depth, &PassDepthState::clear, "clearDepth", "setClearDepth:">();
  });
  simple<g_pass_descriptor>("MTLRenderPassDescriptor", [](ClassDefinition& c) {
    c.class_method<"renderPassDescriptor", &pass_descriptor_make>();
    c.property<g_pass_descriptor, &PassDescriptorState::colors, "colorAttachments">();
    c.property<g_pass_descriptor, &PassDescriptorState::depth, "depthAttachment">();
  });
  simple<g_command_buffer>("SWGPUCommandBuffer", [](ClassDefinition& c) {
    c.method<"renderCommandEncoderWithDescriptor:", &command_buffer_encoder>();
    c.method<"presentDrawable:", &command_buffer_present>();
    c.method<"commit", &command_buffer_commit>();
    c.method<"waitUntilCompleted", &command_buffer_wait>();
    // Status and error are read-only to callers; commit sets them.
    c.property<g_command_buffer, &CommandBufferState::status, "status">();
    c.property<g_command_buffer, &CommandBufferState::error, "error">();
  });
  simple<g_encoder>("SWGPURenderCommandEncoder", [](ClassDefinition& c) {
    c.method<"setRenderPipelineState:", &encoder_set_pipeline>();
    c.method<"setDepthStencilState:", &encoder_set_depth_state>();
    c.method<"setVertexBuffer:offset:atIndex:", &encoder_set_vertex_buffer>();
    c.method<"setVertexBytes:length:atIndex:", &encoder_set_vertex_bytes>();
    c.method<"drawPrimitives:vertexStart:vertexCount:", &encoder_draw>();
    c.method<"endEncoding", &encoder_end>();
  });
  simple<g_layer>("CAMetalLayer", [](ClassDefinition& c) {
    c.method<"init", &layer_init>();
    c.property<g_layer, &LayerState::device, "device", "setDevice:">();
    c.property<g_layer, &LayerState::format, "pixelFormat", "setPixelFormat:">();
    c.property<g_layer, &LayerState::framebuffer_only, "framebufferOnly", "setFramebufferOnly:">();
    c.property<g_layer, &LayerState::opaque, "isOpaque", "setOpaque:">();
    c.property<g_layer, &LayerState::contents_scale, "contentsScale", "setContentsScale:">();
    c.property<g_layer, &LayerState::drawable_size, "drawableSize", "setDrawableSize:">();
    c.method<"nextDrawable", &layer_next_drawable>();
  });
  simple<g_drawable>("SWGPUDrawable", [](ClassDefinition& c) {
    c.property<g_drawable, &DrawableState::texture, "texture">();
    c.property<g_drawable, &DrawableState::layer, "layer">();
  });
}

// The names match the classes that define_all builds, so a class added or renamed there has to be
// changed here too.
constexpr const char* kClasses[] = {
    "SWGPUDevice",
    "SWGPUCommandQueue",
    "SWGPULibrary",
    "SWGPUFunction",
    "MTLRenderPipelineColorAttachmentDescriptor",
    "MTLRenderPipelineColorAttachmentDescriptorArray",
    "MTLRenderPipelineDescriptor",
    "SWGPURenderPipelineState",
    "MTLDepthStencilDescriptor",
    "SWGPUDepthStencilState",
    "SWGPUBuffer",
    "MTLTextureDescriptor",
    "SWGPUTexture",
    "MTLRenderPassColorAttachmentDescriptor",
    "MTLRenderPassColorAttachmentDescriptorArray",
    "MTLRenderPassDepthAttachmentDescriptor",
    "MTLRenderPassDescriptor",
    "SWGPUCommandBuffer",
    "SWGPURenderCommandEncoder",
    "CAMetalLayer",
    "SWGPUDrawable",
};
STANDIN_FRAMEWORK(kFramework, "Metal", kClasses, &define_metal);

std::optional<Image> image_of(const swgpu::Texture* t) {
  if (!t || t->format() != swgpu::PixelFormat::bgra8_unorm) return std::nullopt;
  Image image{t->width(), t->height(), {}};
  const auto* p = reinterpret_cast<const std::uint8_t*>(t->pixels());
  // Copies the pixels without gaps between rows, 4 bytes each, so a 2 by 2 image has 16 bytes. The
  // copy does not change when the texture is drawn to again.
  image.bgra.assign(p, p + std::size_t{t->width()} * t->height() * 4);
  return image;
}

}  // namespace

void define_metal() {
  // The flag lasts for the whole process, so repeated calls define the classes once.
  static std::once_flag once;
  define_once(once, define_all);
}

void inject(Failure failure, bool on) {
  // The atomic or / and-not changes this bit alone and leaves other injected failures as they are.
  const unsigned bit = 1u << static_cast<unsigned>(failure);
  if (on) {
    g_failures.fetch_or(bit);
  } else {
    g_failures.fetch_and(~bit);
  }
}

void clear_failures() {
  g_failures.store(0);
}

long live_objects() {
  return g_live.load();
}

std::optional<Image> last_presented(id layer) {
  return image_of(g_layer.of(layer).presented.get());
}

std::optional<PresentedRows> presented_rows(id layer) {
  // This reference moves into the result, which shares the pixels instead of copying them. While
  // the caller keeps it, the pool does not reuse the texture.
  std::shared_ptr<swgpu::Texture> t = g_layer.of(layer).presented;
  if (!t || t->format() != swgpu::PixelFormat::bgra8_unorm) return std::nullopt;
  const auto* bgra = reinterpret_cast<const std::uint8_t*>(std::as_const(*t).pixels());
  // The pointer was read above, and a braced list is evaluated from left to right, so the sizes
  // are read before `t` is moved away.
  return PresentedRows{t->width(), t->height(),  t->bytes_per_row(),
                       bgra,       std::move(t), g_layer.of(layer).opaque};
}

std::optional<Image> shown(id layer) {
  // Works on the copy from last_presented, so the texture keeps its stored alpha. presented_rows
  // shares the pixels and therefore reports `opaque` for the caller to apply.
  std::optional<Image> image = last_presented(layer);
  // The compositor takes an opaque layer's alpha as 1, whatever is stored.
  if (image && g_layer.of(layer).opaque)
    for (std::size_t i = 3; i < image->bgra.size(); i += 4) image->bgra[i] = 255;
  return image;
}

std::uint64_t presented_count(id layer) {
  return g_layer.of(layer).presented_count;
}

void set_present_hook(PresentHook hook, void* context) {
  // The context is stored first, so a thread that loads the new hook also finds the context
  // belonging to it.
  g_present_context.store(context);
  g_present_hook.store(hook);
}

std::uint64_t stopped_command_buffers() {
  return g_stopped_command_buffers.load();
}

std::string last_library_error() {
  // Returns a copy made under the lock. The text is that of the latest failed compile; a later
  // success does not clear it.
  std::lock_guard lock(g_error_mutex);
  return g_library_error;
}

}  // namespace standin::metal

extern "C" id MTLCreateSystemDefaultDevice(void) {
  using namespace standin::metal;
  // The classes must exist before make looks up SWGPUDevice by name.
  define_metal();
  if (failing(Failure::device)) return nil;
  // Each call creates a new device with a worker pool of its own, and the caller owns the
  // reference.
  return make("SWGPUDevice",
              DeviceState{{}, std::make_shared<swgpu::WorkerPool>(swgpu::default_gpu_threads())},
              g_device);
}
