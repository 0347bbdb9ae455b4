// MTLCommandQueue, MTLCommandBuffer and MTLRenderCommandEncoder. An encoder
// records its pass; the command buffer keeps every object the passes use
// until it has run them when committed.
#include "commands.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "descriptors.hpp"
#include "device.hpp"
#include "layer.hpp"

namespace standin::metal {
namespace {

// Turns recorded Metal calls into work for the software GPU. Encoder setters change a current draw
// state, each accepted draw call copies that state into the pass, and endEncoding moves the pass
// into the command buffer. Commit then runs the passes in the order their encoders ended, all
// before it returns, and shows the drawables last. A pass whose encoder has not ended by the
// commit is not run. Methods reach their C++ state from the Objective-C object through g_queue,
// g_command_buffer and g_encoder.
constexpr NSUInteger kPrimitiveTypeTriangle = 3;
constexpr NSUInteger kStoreActionStore = 1;

// MTLCommandBufferStatus and MTLCommandBufferError values.
constexpr NSUInteger kStatusCommitted = 2, kStatusCompleted = 4, kStatusError = 5;
constexpr NSInteger kErrorTimeout = 2;

std::atomic<std::uint64_t> g_stopped_command_buffers{0};

// What a draw needs when the command buffer runs: its own references to
// everything, and inline bytes copied when they were set.
struct VertexBinding {
  // At most one of `buffer` and `bytes` is set, because both setters replace the whole binding.
  Retained buffer;
  NSUInteger offset = 0;
  std::shared_ptr<swgpu::Buffer> bytes;
};
struct RecordedDraw {
  Retained pipeline, depth_state;
  std::array<VertexBinding, BW_MSL_MAX_BUFFERS> vertex;
  std::uint32_t start = 0, count = 0;
};
struct Pass {
  PassAttachments attachments;
  std::vector<RecordedDraw> draws;
};

struct QueueState {
  Live live;
  Retained device;
};
struct CommandBufferState {
  Live live;
  Retained queue;
  std::vector<Pass> passes;
  std::vector<Retained> drawables;
  bool committed = false;
  NSUInteger status = 0;  // MTLCommandBufferStatus
  Retained error;
};
// `current` carries over from draw to draw, so a caller sets only what changes between two draws;
// `pass` collects the finished copies.
struct EncoderState {
  Live live;
  Retained command_buffer;
  Pass pass;
  RecordedDraw current;
  bool ended = false;
};

State<QueueState> g_queue;
State<CommandBufferState> g_command_buffer;
State<EncoderState> g_encoder;

id queue_command_buffer(id self, SEL) {
  if (failing(Failure::command_buffer)) return nil;
  // The command buffer holds its queue, and the queue its device, so the worker pool that commit
  // needs can still be reached if the caller has let go of both.
  return autoreleased(make("SWGPUCommandBuffer",
                           CommandBufferState{{}, Retained::retain(self), {}, {}, false, 0, {}},
                           g_command_buffer));
}

// --- command buffer ---------------------------------------------------------------

id command_buffer_encoder(id self, SEL, id descriptor) {
  if (failing(Failure::encoder) || !descriptor) return nil;
  Pass pass{pass_attachments(descriptor), {}};
  for (const Attachment* a : {static_cast<const Attachment*>(&pass.attachments.color),
                              static_cast<const Attachment*>(&pass.attachments.depth)}) {
    // Attachments without a texture are skipped here. A refused texture yields nil before any
    // encoder exists, so the command buffer is left unchanged.
    if (a->texture && (texture_usage(a->texture.get()) & kTextureUsageRenderTarget) == 0) {
      refuse("a pass attachment's texture needs MTLTextureUsageRenderTarget");
      return nil;
    }
  }
  return autoreleased(make("SWGPURenderCommandEncoder",
                           EncoderState{{}, Retained::retain(self), std::move(pass), {}, false},
                           g_encoder));
}

void command_buffer_present(id self, SEL, id drawable) {
  // Only noted here: the drawable is shown at commit, after all passes, wherever this call stands
  // among the encoders.
  if (drawable) g_command_buffer.of(self).drawables.push_back(Retained::retain(drawable));
}

swgpu::Texture* texture_or_null(const Retained& t) {
  return t ? texture_of(t.get()).get() : nullptr;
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
    for (std::size_t i = 0; i < rows * row_bytes; i += sizeof nan) std::memcpy(p + i, &nan, 4);
    return;
  }
  for (std::size_t y = 0; y < rows; ++y) {
    // `x` counts bytes, so x / 4 / 8 is the block of 8 pixels it falls in. Pixel (0, 0) gives 0,
    // magenta; (8, 0) gives 1, green; (8, 8) gives 2 % 2 = 0, magenta again.
    const std::uint8_t bgra[2][4] = {{255, 0, 255, 255}, {0, 255, 0, 255}};
    for (std::size_t x = 0; x < row_bytes; x += 4)
      std::memcpy(p + y * row_bytes + x, bgra[(x / 4 / 8 + y / 8) % 2], 4);
  }
}

// The GPU's view of a pass's attachments.
swgpu::PassTargets targets_of(const PassAttachments& a) {
  // The store actions are not copied into the targets, since run_pass acts on them itself. The
  // texture pointers are borrowed and stay valid only while the pass holds its attachments.
  swgpu::PassTargets targets;
  targets.color.texture = texture_or_null(a.color.texture);
  targets.color.load = static_cast<swgpu::LoadAction>(a.color.load);
  std::copy(a.color.clear_color.begin(), a.color.clear_color.end(), targets.color.clear);
  targets.depth.texture = texture_or_null(a.depth.texture);
  targets.depth.load = static_cast<swgpu::LoadAction>(a.depth.load);
  targets.depth.clear = a.depth.clear_depth;
  return targets;
}

// Where each vertex buffer of a draw starts; a buffer's offset past its end
// binds nothing.
swgpu::Bindings bindings_of(const RecordedDraw& d) {
  // Slots nobody set stay null, and so does every fragment slot, as the encoder has setters for
  // vertex buffers only. draw_triangles draws nothing when a binding its functions need is
  // missing.
  swgpu::Bindings bindings;
  for (std::size_t i = 0; i < d.vertex.size(); ++i) {
    const VertexBinding& b = d.vertex[i];
    if (b.bytes) {
      bindings.vertex[i] = b.bytes->contents();
    } else if (b.buffer) {
      const swgpu::Buffer& buffer = buffer_of(b.buffer.get());
      // With a 64-byte buffer, offset 48 binds its last 16 bytes, while offset 64 leaves the slot
      // null.
      if (b.offset < buffer.length()) bindings.vertex[i] = buffer.contents() + b.offset;
    }
  }
  return bindings;
}

void run_pass(const Pass& p, const swgpu::Deadline& deadline, swgpu::WorkerPool* workers) {
  const swgpu::PassTargets targets = targets_of(p.attachments);
  // Load actions run even when the pass has no draws, so a pass that only clears still takes
  // effect.
  swgpu::begin_pass(targets, workers);
  for (const RecordedDraw& d : p.draws) {
    // A draw recorded before any pipeline was set is skipped without an error, and the rest of the
    // pass goes on.
    if (!d.pipeline || deadline.passed()) continue;
    const swgpu::DepthState depth =
        d.depth_state ? depth_of(d.depth_state.get()) : swgpu::DepthState{};
    swgpu::draw_triangles(targets, pipeline_of(d.pipeline.get()), depth, bindings_of(d), d.start,
                          d.count, &deadline, workers);
  }
  if (p.attachments.color.store != kStoreActionStore) leave_undefined(targets.color.texture);
  if (p.attachments.depth.store != kStoreActionStore) leave_undefined(targets.depth.texture);
}

// Work that ran past the time limit is stopped, as a GPU's watchdog does:
// the buffer ends in error and shows nothing.
void stop_for_time(CommandBufferState& cb) {
  cb.status = kStatusError;
  id error = nil;
  set_error(&error, "MTLCommandBufferErrorDomain", kErrorTimeout);
  cb.error = Retained::retain(error);
  g_stopped_command_buffers.fetch_add(1);
  // Commit presents whatever is left in this list, so emptying it is what keeps the unfinished
  // frame off the screen.
  cb.drawables.clear();
}

// Runs the recorded passes, shows the drawables, and lets go of everything
// the command buffer kept.
void command_buffer_commit(id self, SEL) {
  CommandBufferState& cb = g_command_buffer.of(self);
  // A second commit does nothing; the passes run once.
  if (cb.committed) return;
  cb.committed = true;
  cb.status = kStatusCommitted;
  // One deadline covers the whole command buffer, not each pass: with a limit of 5 s, a first pass
  // that takes 4 s leaves 1 s for the others.
  const swgpu::Deadline deadline(std::chrono::steady_clock::now() + swgpu::command_time_limit());
  swgpu::WorkerPool* workers = device_workers(g_queue.of(cb.queue.get()).device.get());
  for (const Pass& p : cb.passes) {
    if (deadline.passed()) break;
    run_pass(p, deadline, workers);
  }
  // Asked again after the loop, because time may have run out within the last pass, where no
  // further turn of the loop would notice it.
  if (deadline.passed()) stop_for_time(cb);
  cb.status = cb.status == kStatusError ? kStatusError : kStatusCompleted;
  for (const Retained& drawable : cb.drawables) present(drawable.get());
  // Releases the textures, buffers and pipelines the passes held, even if the caller keeps the
  // command buffer itself.
  cb.passes.clear();
  cb.drawables.clear();
}

// Nothing to wait for: commit has run all the work by the time it returns.
void command_buffer_wait(id, SEL) {}

// --- encoder ------------------------------------------------------------------------

void encoder_set_pipeline(id self, SEL, id p) {
  g_encoder.of(self).current.pipeline = Retained::retain(p);
}
void encoder_set_depth_state(id self, SEL, id s) {
  g_encoder.of(self).current.depth_state = Retained::retain(s);
}
void encoder_set_vertex_buffer(id self, SEL, id buffer, NSUInteger offset, NSUInteger index) {
  if (index >= BW_MSL_MAX_BUFFERS) return;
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
  if (e.ended || type != kPrimitiveTypeTriangle) return;
  constexpr NSUInteger most = std::numeric_limits<std::uint32_t>::max();
  // Compares with most - start because start + count could wrap around. With start 4294967290 the
  // difference is 5, so a count of 5 is accepted and 6 is dropped.
  if (start > most || count > most - start) return;
  // A copy, so later setter calls cannot alter a draw already recorded.
  RecordedDraw d = e.current;
  d.start = static_cast<std::uint32_t>(start);
  d.count = static_cast<std::uint32_t>(count);
  e.pass.draws.push_back(std::move(d));
}
void encoder_end(id self, SEL) {
  EncoderState& e = g_encoder.of(self);
  if (e.ended) return;
  e.ended = true;
  // The pass is moved out, so the `ended` guards matter: a second end would add an empty pass, and
  // a later draw would go into one that never runs.
  g_command_buffer.of(e.command_buffer.get()).passes.push_back(std::move(e.pass));
  e.current = {};
}

constexpr const char* kClasses[] = {
    "SWGPUCommandQueue",
    "SWGPUCommandBuffer",
    "SWGPURenderCommandEncoder",
};
STANDIN_FRAMEWORK(kFramework, "Metal", kClasses, &define_metal);

}  // namespace

void define_command_classes() {
  // The State named for a class here must be the one its make call uses, since the methods find
  // their struct through it.
  define_class<g_queue>("SWGPUCommandQueue", [](ClassDefinition& c) {
    c.property<g_queue, &QueueState::device, "device">();
    c.method<"commandBuffer", &queue_command_buffer>();
  });
  define_class<g_command_buffer>("SWGPUCommandBuffer", [](ClassDefinition& c) {
    c.method<"renderCommandEncoderWithDescriptor:", &command_buffer_encoder>();
    c.method<"presentDrawable:", &command_buffer_present>();
    c.method<"commit", &command_buffer_commit>();
    c.method<"waitUntilCompleted", &command_buffer_wait>();
    c.property<g_command_buffer, &CommandBufferState::status, "status">();
    c.property<g_command_buffer, &CommandBufferState::error, "error">();
  });
  define_class<g_encoder>("SWGPURenderCommandEncoder", [](ClassDefinition& c) {
    c.method<"setRenderPipelineState:", &encoder_set_pipeline>();
    c.method<"setDepthStencilState:", &encoder_set_depth_state>();
    c.method<"setVertexBuffer:offset:atIndex:", &encoder_set_vertex_buffer>();
    c.method<"setVertexBytes:length:atIndex:", &encoder_set_vertex_bytes>();
    c.method<"drawPrimitives:vertexStart:vertexCount:", &encoder_draw>();
    c.method<"endEncoding", &encoder_end>();
  });
}

id make_queue(id device) {
  return make("SWGPUCommandQueue", QueueState{{}, Retained::retain(device)}, g_queue);
}

std::uint64_t stopped_command_buffers() {
  return g_stopped_command_buffers.load();
}

}  // namespace standin::metal
