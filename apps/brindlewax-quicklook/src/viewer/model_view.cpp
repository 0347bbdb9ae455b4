#include "viewer/model_view.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "macos/define.hpp"
#include "macos/foundation.hpp"
#include "viewer/input.hpp"
#include "viewer/shading_program.hpp"

// Metal's C entry point: the system's default GPU, owned by the caller.
extern "C" id MTLCreateSystemDefaultDevice(void);

namespace viewer {
namespace {

using design_preview::Orbit;
using macos::cls;
using macos::NSUInteger;
using macos::Object;
using macos::sel;
using macos::send;

macos::DefinedClass g_class;

bool has_state(id self) {
  return reinterpret_cast<const unsigned char*>(self)[g_class.drop_flag] != 0;
}

// Wraps an object that the platform promises is never nil.
id promised(id object, const char* what) {
  if (object == nil) macos::fatal("platform returned nil: ", what);
  return object;
}

// A drawable dimension in whole pixels: the fraction dropped, negative and
// NaN as 0, beyond the integer range the largest integer.
NSUInteger whole_pixels(double v) {
  if (!(v > 0)) return 0;
  constexpr double limit = 18446744073709551616.0;  // 2^64
  if (v >= limit) return std::numeric_limits<NSUInteger>::max();
  return static_cast<NSUInteger>(v);
}

// At least one pixel each way; NaN counts as nothing.
double at_least_one(double v) {
  return v > 1 ? v : 1;
}

// Keeps the layer's contents scale and drawable size in step with the
// view's bounds and backing, then renders.
void synchronise(id self) {
  ModelViewState& s = macos::state<ModelViewState>(self, g_class);
  const CGSize b = send<CGRect>(self, sel<"bounds">()).size;
  const CGSize p = send<CGSize>(self, sel<"convertSizeToBacking:">(), b);
  id layer = s.gpu.layer.get();
  if (b.width > 0)
    send<void>(layer, sel<"setContentsScale:">(), static_cast<CGFloat>(p.width / b.width));
  send<void>(layer, sel<"setDrawableSize:">(),
             CGSize{at_least_one(p.width), at_least_one(p.height)});
  ModelView::draw(self);
}

// --- methods ----------------------------------------------------------------

void dealloc(id self, SEL) {
  if (has_state(self)) {
    Gpu& gpu = macos::state<ModelViewState>(self, g_class).gpu;
    gpu.layer = {};
    gpu.queue = {};
    gpu.pipeline = {};
    gpu.depth_state = {};
    gpu.vertex_buffer = {};
    gpu.depth.texture = {};
    macos::drop_state<ModelViewState>(self, g_class);
  }
  macos::send_super<void>(self, g_class.cls, sel<"dealloc">());
}

void set_frame_size(id self, SEL, CGSize size) {
  macos::send_super<void>(self, g_class.cls, sel<"setFrameSize:">(), size);
  if (has_state(self)) synchronise(self);
}

void backing_changed(id self, SEL) {
  macos::send_super<void>(self, g_class.cls, sel<"viewDidChangeBackingProperties">());
  if (has_state(self)) synchronise(self);
}

}  // namespace

Class register_model_view() {
  return macos::define_once(
      g_class,
      [](macos::ClassDefinition& c) {
        c.method<"dealloc", &dealloc>();
        c.method<"acceptsFirstMouse:", &accepts_first_mouse>();
        c.method<"mouseDown:", &mouse_down>();
        c.method<"mouseDragged:", &mouse_dragged>();
        c.method<"scrollWheel:", &scroll_wheel>();
        c.method<"magnifyWithEvent:", &magnify>();
        c.method<"setFrameSize:", &set_frame_size>();
        c.method<"viewDidChangeBackingProperties", &backing_changed>();
        c.state<ModelViewState>();
      },
      "BrindlewaxModelView", cls<"NSView">());
}

ModelViewState* ModelView::state(id view) {
  if (view == nil || g_class.cls == Nil) return nullptr;
  for (Class c = object_getClass(view); c != Nil; c = class_getSuperclass(c))
    if (c == g_class.cls)
      return has_state(view) ? &macos::state<ModelViewState>(view, g_class) : nullptr;
  return nullptr;
}

Object ModelView::create(design_preview::PreviewModel model) {
  // The caller's copy of the vertices goes whatever happens; on failure the
  // objects made so far go too, in reverse order, as their handles unwind.
  auto done = [&model](Object view) {
    std::vector<design_preview::Vertex>().swap(model.vertices);
    return view;
  };
  const std::uint64_t count = model.vertices.size();

  Object device = Object::adopt(MTLCreateSystemDefaultDevice());
  if (!device) return done({});
  Object queue = Object::adopt(send(device.get(), sel<"newCommandQueue">()));
  if (!queue) return done({});

  // The compiler's error object is autoreleased; nothing here reports it.
  id error = nil;
  Object source = macos::make_string(kShadingProgram);
  Object library = Object::adopt(send(device.get(), sel<"newLibraryWithSource:options:error:">(),
                                      source.get(), static_cast<id>(nil), &error));
  if (!library) return done({});

  Object descriptor = Object::adopt(promised(
      send(cls<"MTLRenderPipelineDescriptor">(), sel<"new">()), "MTLRenderPipelineDescriptor new"));
  Object vertex_function = Object::adopt(
      send(library.get(), sel<"newFunctionWithName:">(), macos::make_string("corner").get()));
  Object fragment_function = Object::adopt(
      send(library.get(), sel<"newFunctionWithName:">(), macos::make_string("shade").get()));
  send<void>(descriptor.get(), sel<"setVertexFunction:">(), vertex_function.get());
  send<void>(descriptor.get(), sel<"setFragmentFunction:">(), fragment_function.get());
  id colors = promised(send(descriptor.get(), sel<"colorAttachments">()), "colorAttachments");
  id color = promised(send(colors, sel<"objectAtIndexedSubscript:">(), NSUInteger{0}),
                      "colorAttachments[0]");
  send<void>(color, sel<"setPixelFormat:">(), kPixelFormatBGRA8Unorm);
  send<void>(descriptor.get(), sel<"setDepthAttachmentPixelFormat:">(), kPixelFormatDepth32Float);

  Object pipeline =
      Object::adopt(send(device.get(), sel<"newRenderPipelineStateWithDescriptor:error:">(),
                         descriptor.get(), &error));
  if (!pipeline) return done({});

  Object depth_descriptor = Object::adopt(promised(
      send(cls<"MTLDepthStencilDescriptor">(), sel<"new">()), "MTLDepthStencilDescriptor new"));
  send<void>(depth_descriptor.get(), sel<"setDepthCompareFunction:">(), kCompareFunctionLess);
  send<void>(depth_descriptor.get(), sel<"setDepthWriteEnabled:">(), static_cast<BOOL>(YES));
  Object depth_state = Object::adopt(
      send(device.get(), sel<"newDepthStencilStateWithDescriptor:">(), depth_descriptor.get()));
  if (!depth_state) return done({});

  Object vertex_buffer = Object::adopt(send(
      device.get(), sel<"newBufferWithBytes:length:options:">(),
      static_cast<const void*>(model.vertices.data()),
      static_cast<NSUInteger>(count * sizeof(design_preview::Vertex)), kResourceOptionsDefault));
  if (!vertex_buffer) return done({});

  Object layer =
      Object::adopt(promised(send(cls<"CAMetalLayer">(), sel<"new">()), "CAMetalLayer new"));
  send<void>(layer.get(), sel<"setDevice:">(), device.get());
  send<void>(layer.get(), sel<"setPixelFormat:">(), kPixelFormatBGRA8Unorm);
  send<void>(layer.get(), sel<"setFramebufferOnly:">(), static_cast<BOOL>(YES));
  send<void>(layer.get(), sel<"setOpaque:">(), static_cast<BOOL>(NO));

  // The layer and the queue keep the device alive from here on.
  descriptor = {};
  depth_descriptor = {};
  vertex_function = {};
  fragment_function = {};
  library = {};
  device = {};

  ModelViewState state{Gpu{layer,
                           std::move(queue),
                           std::move(pipeline),
                           std::move(depth_state),
                           std::move(vertex_buffer),
                           count,
                           {}},
                       Orbit::initial(), model.radius, std::nullopt};

  Class view_class = register_model_view();
  id view = promised(send(view_class, sel<"alloc">()), "BrindlewaxModelView alloc");
  macos::init_state<ModelViewState>(view, g_class, std::move(state));
  view = promised(send(view, sel<"initWithFrame:">(), CGRect{{0, 0}, {0, 0}}),
                  "NSView initWithFrame:");
  // Layer first, then wantsLayer: a layer-hosting view, which AppKit leaves
  // for us to draw.
  send<void>(view, sel<"setLayer:">(), layer.get());
  send<void>(view, sel<"setWantsLayer:">(), static_cast<BOOL>(YES));
  return done(Object::adopt(view));
}

void ModelView::draw(id self) {
  ModelViewState& s = macos::state<ModelViewState>(self, g_class);
  Gpu& gpu = s.gpu;

  const CGSize b = send<CGRect>(self, sel<"bounds">()).size;
  const float aspect = b.height > 0 && b.width > 0 ? static_cast<float>(b.width / b.height) : 1.0f;
  const design_preview::Matrices matrices = design_preview::matrices(s.orbit, s.radius, aspect);

  const CGSize drawable_size = send<CGSize>(gpu.layer.get(), sel<"drawableSize">());
  const NSUInteger w = whole_pixels(drawable_size.width), h = whole_pixels(drawable_size.height);
  if (w == 0 || h == 0) return;

  if (gpu.depth.in_use) macos::fatal("model view drawn again while drawing");
  gpu.depth.in_use = true;
  Object depth;
  if (gpu.depth.texture && send<NSUInteger>(gpu.depth.texture.get(), sel<"width">()) == w &&
      send<NSUInteger>(gpu.depth.texture.get(), sel<"height">()) == h) {
    depth = gpu.depth.texture;
  } else {
    id descriptor =
        promised(send(cls<"MTLTextureDescriptor">(),
                      sel<"texture2DDescriptorWithPixelFormat:width:height:mipmapped:">(),
                      kPixelFormatDepth32Float, w, h, static_cast<BOOL>(NO)),
                 "texture descriptor");
    send<void>(descriptor, sel<"setStorageMode:">(), kStorageModePrivate);
    send<void>(descriptor, sel<"setUsage:">(), kTextureUsageRenderTarget);
    id device = promised(send(gpu.queue.get(), sel<"device">()), "queue device");
    Object made = Object::adopt(send(device, sel<"newTextureWithDescriptor:">(), descriptor));
    if (!made) {
      gpu.depth.in_use = false;
      return;
    }
    gpu.depth.texture = made;
    depth = std::move(made);
  }
  gpu.depth.in_use = false;

  Object drawable = Object::retain(send(gpu.layer.get(), sel<"nextDrawable">()));
  if (!drawable) return;

  Object pass =
      Object::retain(promised(send(cls<"MTLRenderPassDescriptor">(), sel<"renderPassDescriptor">()),
                              "render pass descriptor"));
  id colors = promised(send(pass.get(), sel<"colorAttachments">()), "pass colorAttachments");
  Object color = Object::retain(promised(
      send(colors, sel<"objectAtIndexedSubscript:">(), NSUInteger{0}), "pass colorAttachments[0]"));
  id target = promised(send(drawable.get(), sel<"texture">()), "drawable texture");
  send<void>(color.get(), sel<"setTexture:">(), target);
  send<void>(color.get(), sel<"setLoadAction:">(), kLoadActionClear);
  send<void>(color.get(), sel<"setClearColor:">(), MTLClearColor{0, 0, 0, 0});
  send<void>(color.get(), sel<"setStoreAction:">(), kStoreActionStore);
  Object depth_attachment =
      Object::retain(promised(send(pass.get(), sel<"depthAttachment">()), "pass depthAttachment"));
  send<void>(depth_attachment.get(), sel<"setTexture:">(), depth.get());
  send<void>(depth_attachment.get(), sel<"setLoadAction:">(), kLoadActionClear);
  send<void>(depth_attachment.get(), sel<"setClearDepth:">(), 1.0);
  send<void>(depth_attachment.get(), sel<"setStoreAction:">(), kStoreActionDontCare);

  Object commands = Object::retain(send(gpu.queue.get(), sel<"commandBuffer">()));
  if (!commands) return;
  Object encoder = Object::retain(
      send(commands.get(), sel<"renderCommandEncoderWithDescriptor:">(), pass.get()));
  if (!encoder) return;

  send<void>(encoder.get(), sel<"setRenderPipelineState:">(), gpu.pipeline.get());
  send<void>(encoder.get(), sel<"setDepthStencilState:">(), gpu.depth_state.get());
  send<void>(encoder.get(), sel<"setVertexBuffer:offset:atIndex:">(), gpu.vertex_buffer.get(),
             NSUInteger{0}, NSUInteger{0});
  send<void>(encoder.get(), sel<"setVertexBytes:length:atIndex:">(),
             static_cast<const void*>(&matrices), static_cast<NSUInteger>(sizeof matrices),
             NSUInteger{1});
  send<void>(encoder.get(), sel<"drawPrimitives:vertexStart:vertexCount:">(),
             kPrimitiveTypeTriangle, NSUInteger{0}, static_cast<NSUInteger>(gpu.vertex_count));
  send<void>(encoder.get(), sel<"endEncoding">());

  // Not waited for: the command buffer keeps what it uses until it is done.
  send<void>(commands.get(), sel<"presentDrawable:">(), drawable.get());
  send<void>(commands.get(), sel<"commit">());
}

}  // namespace viewer
