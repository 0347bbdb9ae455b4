#include "viewer/model_view.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "macos/foundation.hpp"
#include "viewer/input.hpp"
#include "viewer/shading_program.hpp"

namespace viewer {
namespace {

using design_preview::Orbit;
using namespace macos;

// The view's instance state. The class's -dealloc destroys it, which lets go
// of the Metal objects in the order they were made, before NSView's -dealloc.
struct ViewRecord : ModelViewState {
  explicit ViewRecord(ModelViewState&& s) : ModelViewState(std::move(s)) {}
  ViewRecord(const ViewRecord&) = delete;
  ViewRecord& operator=(const ViewRecord&) = delete;
  ~ViewRecord() {
    gpu.layer = {};
    gpu.queue = {};
    gpu.pipeline = {};
    gpu.depth_state = {};
    gpu.vertex_buffer = {};
    gpu.depth.texture = {};
  }
};

State<ViewRecord> g_class;

bool has_state(id self) {
  return g_class.constructed(self);
}

// Wraps an object that the platform promises is never nil.
template <class T>
T* promised(T* object, const char* what) {
  if (object == nullptr) fatal("platform returned nil: ", what);
  return object;
}
template <class T>
Retained<T> promised(Retained<T> object, const char* what) {
  promised(object.get(), what);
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
  CAMetalLayer* layer = g_class.of(self).gpu.layer.get();
  NSView* view = as<NSView>(self);
  const CGSize b = view->bounds().size;
  const CGSize p = view->convertSizeToBacking(b);
  if (b.width > 0) layer->setContentsScale(p.width / b.width);
  layer->setDrawableSize({at_least_one(p.width), at_least_one(p.height)});
  ModelView::draw(self);
}

// --- methods ----------------------------------------------------------------

void set_frame_size(id self, SEL, CGSize size) {
  send_super<void>(self, g_class.cls, sel<"setFrameSize:">(), size);
  if (has_state(self)) synchronise(self);
}

void backing_changed(id self, SEL) {
  send_super<void>(self, g_class.cls, sel<"viewDidChangeBackingProperties">());
  if (has_state(self)) synchronise(self);
}

}  // namespace

Class register_model_view() {
  return define_once(
      g_class,
      [](ClassDefinition& c) {
        c.method<"acceptsFirstMouse:", &accepts_first_mouse>();
        c.method<"mouseDown:", &mouse_down>();
        c.method<"mouseDragged:", &mouse_dragged>();
        c.method<"scrollWheel:", &scroll_wheel>();
        c.method<"magnifyWithEvent:", &magnify>();
        c.method<"setFrameSize:", &set_frame_size>();
        c.method<"viewDidChangeBackingProperties", &backing_changed>();
        c.state<g_class>();
      },
      "BrindlewaxModelView", cls<"NSView">());
}

ModelViewState* ModelView::state(id view) {
  if (view == nil || g_class.cls == Nil) return nullptr;
  for (Class c = object_getClass(view); c != Nil; c = class_getSuperclass(c))
    if (c == g_class.cls) return has_state(view) ? &g_class.of(view) : nullptr;
  return nullptr;
}

// The pipeline state of the shading program's two functions with the
// attachment formats the frames use; nothing when it does not compile.
Retained<MTLRenderPipelineState> make_pipeline(MTLDevice* device) {
  // The compiler's error objects are autoreleased; nothing here reports them.
  NSError* error = nullptr;
  Retained<MTLLibrary> library =
      device->newLibrary(make_string(kShadingProgram).get(), nullptr, &error);
  if (!library) return {};
  Retained<MTLRenderPipelineDescriptor> descriptor =
      promised(MTLRenderPipelineDescriptor::make(), "MTLRenderPipelineDescriptor new");
  // Each function comes from a new… call, which hands over a reference that
  // the creation steps never mention: it goes as soon as the descriptor
  // holds its own.
  descriptor->setVertexFunction(library->newFunction(make_string("corner").get()).get());
  descriptor->setFragmentFunction(library->newFunction(make_string("shade").get()).get());
  MTLArray<MTLRenderPipelineColorAttachmentDescriptor>* colors =
      promised(descriptor->colorAttachments(), "colorAttachments");
  promised(colors->object(0), "colorAttachments[0]")->setPixelFormat(kPixelFormatBGRA8Unorm);
  descriptor->setDepthAttachmentPixelFormat(kPixelFormatDepth32Float);
  return device->newRenderPipelineState(descriptor.get(), &error);
}

Retained<MTLDepthStencilState> make_depth_state(MTLDevice* device) {
  Retained<MTLDepthStencilDescriptor> descriptor =
      promised(MTLDepthStencilDescriptor::make(), "MTLDepthStencilDescriptor new");
  descriptor->setDepthCompareFunction(kCompareFunctionLess);
  descriptor->setDepthWriteEnabled(YES);
  return device->newDepthStencilState(descriptor.get());
}

// Not opaque, so that what lies behind the view shows around the model.
Retained<CAMetalLayer> make_layer(MTLDevice* device) {
  Retained<CAMetalLayer> layer = promised(CAMetalLayer::make(), "CAMetalLayer new");
  layer->setDevice(device);
  layer->setPixelFormat(kPixelFormatBGRA8Unorm);
  layer->setFramebufferOnly(YES);
  layer->setOpaque(NO);
  return layer;
}

Retained<NSView> ModelView::create(design_preview::PreviewModel model) {
  // The caller's copy of the vertices goes whatever happens; on failure the
  // objects made so far go too, in reverse order, as their handles unwind.
  auto done = [&model](Retained<NSView> view) {
    std::vector<design_preview::Vertex>().swap(model.vertices);
    return view;
  };
  const std::uint64_t count = model.vertices.size();

  Retained<MTLDevice> device = create_system_default_device();
  if (!device) return done({});
  Retained<MTLCommandQueue> queue = device->newCommandQueue();
  if (!queue) return done({});
  Retained<MTLRenderPipelineState> pipeline = make_pipeline(device.get());
  if (!pipeline) return done({});
  Retained<MTLDepthStencilState> depth_state = make_depth_state(device.get());
  if (!depth_state) return done({});
  Retained<MTLBuffer> vertex_buffer = device->newBuffer(
      model.vertices.data(), count * sizeof(design_preview::Vertex), MTLResourceOptionsDefault);
  if (!vertex_buffer) return done({});
  // From here the layer and the queue keep the device alive.
  Retained<CAMetalLayer> layer = make_layer(device.get());

  ModelViewState state{Gpu{layer,
                           std::move(queue),
                           std::move(pipeline),
                           std::move(depth_state),
                           std::move(vertex_buffer),
                           count,
                           {}},
                       Orbit::initial(), model.radius, std::nullopt};
  NSView* view = promised(alloc<NSView>(register_model_view()), "BrindlewaxModelView alloc");
  g_class.construct(view, std::move(state));
  view = promised(view->initWithFrame({{0, 0}, {0, 0}}), "NSView initWithFrame:");
  // Layer first, then wantsLayer: a layer-hosting view, which AppKit leaves
  // for us to draw.
  view->setLayer(layer.get());
  view->setWantsLayer(YES);
  return done(Retained<NSView>::adopt(view));
}

// The depth texture for a w × h drawable: the last frame's if it has that
// size, else a new one that replaces it; nothing when none can be made.
Retained<MTLTexture> depth_texture(Gpu& gpu, NSUInteger w, NSUInteger h) {
  DepthSlot& slot = gpu.depth;
  if (slot.in_use) fatal("model view drawn again while drawing");
  slot.in_use = true;
  Retained<MTLTexture> depth = slot.texture;
  if (!depth || depth->width() != w || depth->height() != h) {
    MTLTextureDescriptor* descriptor =
        promised(MTLTextureDescriptor::texture2DDescriptor(kPixelFormatDepth32Float, w, h, NO),
                 "texture descriptor");
    descriptor->setStorageMode(MTLStorageModePrivate);
    descriptor->setUsage(MTLTextureUsageRenderTarget);
    depth = promised(gpu.queue->device(), "queue device")->newTexture(descriptor);
    if (depth) slot.texture = depth;
  }
  slot.in_use = false;
  return depth;
}

// The frame's pass: cleared to transparent black and kept in `target`,
// depth cleared to the far plane and not kept.
Retained<MTLRenderPassDescriptor> render_pass(MTLTexture* target, MTLTexture* depth) {
  // The factory lends the pass; the frame releases it when done.
  Retained<MTLRenderPassDescriptor> pass =
      retain(promised(MTLRenderPassDescriptor::renderPassDescriptor(), "render pass descriptor"));
  MTLArray<MTLRenderPassColorAttachmentDescriptor>* colors =
      promised(pass->colorAttachments(), "pass colorAttachments");
  MTLRenderPassColorAttachmentDescriptor* color =
      promised(colors->object(0), "pass colorAttachments[0]");
  color->setTexture(target);
  color->setLoadAction(MTLLoadActionClear);
  color->setClearColor({0, 0, 0, 0});
  color->setStoreAction(MTLStoreActionStore);
  MTLRenderPassDepthAttachmentDescriptor* depth_attachment =
      promised(pass->depthAttachment(), "pass depthAttachment");
  depth_attachment->setTexture(depth);
  depth_attachment->setLoadAction(MTLLoadActionClear);
  depth_attachment->setClearDepth(1.0);
  depth_attachment->setStoreAction(MTLStoreActionDontCare);
  return pass;
}

void ModelView::draw(id self) {
  ModelViewState& s = g_class.of(self);
  Gpu& gpu = s.gpu;
  const CGSize b = as<NSView>(self)->bounds().size;
  const float aspect = b.height > 0 && b.width > 0 ? static_cast<float>(b.width / b.height) : 1.0f;
  const design_preview::Matrices matrices = design_preview::matrices(s.orbit, s.radius, aspect);

  const CGSize drawable_size = gpu.layer->drawableSize();
  const NSUInteger w = whole_pixels(drawable_size.width), h = whole_pixels(drawable_size.height);
  if (w == 0 || h == 0) return;
  Retained<MTLTexture> depth = depth_texture(gpu, w, h);
  if (!depth) return;
  // The drawable, the command buffer and the encoder are lent by their
  // getters, not handed over; the frame takes a reference of its own to
  // each, which the release at its end balances.
  Retained<CAMetalDrawable> drawable = retain(gpu.layer->nextDrawable());
  if (!drawable) return;
  Retained<MTLRenderPassDescriptor> pass =
      render_pass(promised(drawable->texture(), "drawable texture"), depth.get());
  Retained<MTLCommandBuffer> commands = retain(gpu.queue->commandBuffer());
  if (!commands) return;
  Retained<MTLRenderCommandEncoder> encoder = retain(commands->renderCommandEncoder(pass.get()));
  if (!encoder) return;

  encoder->setRenderPipelineState(gpu.pipeline.get());
  encoder->setDepthStencilState(gpu.depth_state.get());
  encoder->setVertexBuffer(gpu.vertex_buffer.get(), 0, 0);
  encoder->setVertexBytes(&matrices, sizeof matrices, 1);
  encoder->drawPrimitives(MTLPrimitiveTypeTriangle, 0, gpu.vertex_count);
  encoder->endEncoding();
  // Not waited for: the command buffer keeps what it uses until it is done.
  commands->presentDrawable(drawable.get());
  commands->commit();
}

}  // namespace viewer
