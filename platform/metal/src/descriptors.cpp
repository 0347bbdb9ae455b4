// The descriptors of render pipelines, depth-stencil states, textures and
// render passes, with the arrays of attachment descriptors inside them.
#include "descriptors.hpp"

#include <type_traits>

#include "device.hpp"

namespace standin::metal {
namespace {

// The pixel format stays 0, MTLPixelFormatInvalid, until the program sets one. The number is kept
// exactly as given and cast to swgpu::PixelFormat only in pipeline_description.
struct PipelineColorAttachmentState {
  Live live;
  NSUInteger format = 0;
};
// The slots start empty and attachment_at fills each one when the program first asks for it, so a
// reader has to expect an empty slot.
struct PipelineColorArrayState {
  Live live;
  std::array<Retained, kAttachmentSlots> items;
};
// vertex and fragment may stay empty, but colors may not: pipeline_description reads through it
// without a check, which is why init fills it.
struct PipelineDescriptorState {
  Live live;
  Retained vertex, fragment, colors;
  NSUInteger depth_format = 0;
};
// With these defaults the depth test passes for every fragment and nothing is written to the depth
// texture.
struct DepthDescriptorState {
  Live live;
  NSUInteger compare = static_cast<NSUInteger>(swgpu::CompareFunction::always);
  bool write = false;
};
// Deriving from TextureDescription lets texture_description return the state itself, with no
// copying of fields. The defaults are inherited too: a 1 by 1 BGRA8 texture in shared storage.
struct TextureDescriptorState : TextureDescription {
  Live live;
};
// Load and store action 0 is Metal's "don't care", and the clear colour starts as opaque black.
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
// The clear depth of 1.0 is the far end of Metal's 0 to 1 depth range, so after a clear anything
// nearer passes a "less" comparison.
struct PassDepthState {
  Live live;
  Retained texture;
  NSUInteger load = 0, store = 0;
  double clear = 1.0;
};
// Both members are made together with the descriptor, and pass_attachments relies on that: it
// reads through them without checking.
struct PassDescriptorState {
  Live live;
  Retained colors, depth;
};

// One slot for each class and its state type. The slot that defines a class must also be the one
// used to make its objects and to read them back with of().
State<PipelineColorAttachmentState> g_pipeline_color;
State<PipelineColorArrayState> g_pipeline_colors;
State<PipelineDescriptorState> g_pipeline_descriptor;
State<DepthDescriptorState> g_depth_descriptor;
State<TextureDescriptorState> g_texture_descriptor;
State<PassColorState> g_pass_color;
State<PassColorArrayState> g_pass_colors;
State<PassDepthState> g_pass_depth;
State<PassDescriptorState> g_pass_descriptor;

// The element at `i` of an array of attachment descriptors, made on first
// use as the platform's arrays do.
template <auto& ArraySlot, auto& ElementSlot, objc_kit::Name ElementClass>
id attachment_at(id self, SEL, NSUInteger i) {
  // The index is unsigned, so this one comparison also catches a negative number passed by the
  // program, which arrives as a huge value.
  if (i >= kAttachmentSlots) return nil;
  using Element = typename std::remove_cvref_t<decltype(ElementSlot)>::Type;
  // Taken by reference, so the element made below lands in the array itself. A second request for
  // the same index then finds it, and a setting such as colorAttachments[0].pixelFormat is still
  // there when the descriptor is read.
  Retained& slot = ArraySlot.of(self).items[i];
  if (!slot) slot = Retained::adopt(make(ElementClass.text, Element{}, ElementSlot));
  // The caller gets a borrowed pointer; the array keeps the reference.
  return slot.get();
}

// --- render pipeline descriptor -------------------------------------------------

id pipeline_descriptor_init(id self, SEL) {
  // The colour array is made here rather than on first use because its getter and
  // pipeline_description both expect it to exist. Its elements still wait for attachment_at. The
  // initialisers are positional and follow the field order of PipelineDescriptorState.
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

void define_pipeline_descriptor() {
  define_class<g_pipeline_color>(
      "MTLRenderPipelineColorAttachmentDescriptor", [](ClassDefinition& c) {
        c.property<g_pipeline_color, &PipelineColorAttachmentState::format, "pixelFormat",
                   "setPixelFormat:">();
      });
  define_class<g_pipeline_colors>(
      "MTLRenderPipelineColorAttachmentDescriptorArray", [](ClassDefinition& c) {
        // The compiler turns colorAttachments[i] into this message.
        c.method<"objectAtIndexedSubscript:",
                 &attachment_at<g_pipeline_colors, g_pipeline_color,
                                "MTLRenderPipelineColorAttachmentDescriptor">>();
      });
  define_class<g_pipeline_descriptor>("MTLRenderPipelineDescriptor", [](ClassDefinition& c) {
    c.method<"init", &pipeline_descriptor_init>();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::vertex, "vertexFunction",
               "setVertexFunction:">();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::fragment, "fragmentFunction",
               "setFragmentFunction:">();
    // Given a getter alone: a program changes the elements of the array but cannot replace the
    // array.
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::colors, "colorAttachments">();
    c.property<g_pipeline_descriptor, &PipelineDescriptorState::depth_format,
               "depthAttachmentPixelFormat", "setDepthAttachmentPixelFormat:">();
  });
}

// --- depth-stencil and texture descriptors ---------------------------------------

id depth_descriptor_init(id self, SEL) {
  g_depth_descriptor.construct(self);
  return self;
}

id texture_descriptor_init(id self, SEL) {
  g_texture_descriptor.construct(self);
  return self;
}
// Storage mode and usage keep their defaults, shared and shader read, until the program sets them.
// The mipmapped argument has no effect.
id texture_descriptor_2d(id cls, SEL, NSUInteger format, NSUInteger width, NSUInteger height,
                         BOOL /*mipmapped*/) {
  // init has to run before the state is read on the next line, since it is what constructs that
  // state.
  id d = send(send(cls, "alloc"), "init");
  TextureDescriptorState& s = g_texture_descriptor.of(d);
  s.format = format;
  s.width = width;
  s.height = height;
  // The method's name does not begin with alloc, new, copy or init, so by Cocoa's ownership rule
  // the caller does not own the result.
  return autoreleased(d);
}

void define_resource_descriptors() {
  define_class<g_depth_descriptor>("MTLDepthStencilDescriptor", [](ClassDefinition& c) {
    c.method<"init", &depth_descriptor_init>();
    c.property<g_depth_descriptor, &DepthDescriptorState::compare, "depthCompareFunction",
               "setDepthCompareFunction:">();
    // Metal names this getter isDepthWriteEnabled while the setter has no "is", so the two names
    // differ by more than the "set" prefix.
    c.property<g_depth_descriptor, &DepthDescriptorState::write, "isDepthWriteEnabled",
               "setDepthWriteEnabled:">();
  });
  define_class<g_texture_descriptor>("MTLTextureDescriptor", [](ClassDefinition& c) {
    c.method<"init", &texture_descriptor_init>();
    c.class_method<"texture2DDescriptorWithPixelFormat:width:height:mipmapped:",
                   &texture_descriptor_2d>();
    c.property<g_texture_descriptor, &TextureDescriptorState::storage, "storageMode",
               "setStorageMode:">();
    c.property<g_texture_descriptor, &TextureDescriptorState::usage, "usage", "setUsage:">();
  });
}

// --- render pass descriptor -------------------------------------------------------

id pass_descriptor_make(id cls, SEL) {
  // No init is sent here: the state is constructed directly on the allocated object, with its
  // colour array and its single depth attachment already in place.
  id d = send(cls, "alloc");
  g_pass_descriptor.construct(
      d, PassDescriptorState{{},
                             Retained::adopt(make("MTLRenderPassColorAttachmentDescriptorArray",
                                                  PassColorArrayState{}, g_pass_colors)),
                             Retained::adopt(make("MTLRenderPassDepthAttachmentDescriptor",
                                                  PassDepthState{}, g_pass_depth))});
  return autoreleased(d);
}

void define_pass_attachment_descriptors() {
  define_class<g_pass_color>("MTLRenderPassColorAttachmentDescriptor", [](ClassDefinition& c) {
    c.property<g_pass_color, &PassColorState::texture, "texture", "setTexture:">();
    c.property<g_pass_color, &PassColorState::load, "loadAction", "setLoadAction:">();
    c.property<g_pass_color, &PassColorState::store, "storeAction", "setStoreAction:">();
    c.property<g_pass_color, &PassColorState::clear, "clearColor", "setClearColor:">();
  });
  define_class<g_pass_colors>(
      "MTLRenderPassColorAttachmentDescriptorArray", [](ClassDefinition& c) {
        c.method<"objectAtIndexedSubscript:",
                 &attachment_at<g_pass_colors, g_pass_color,
                                "MTLRenderPassColorAttachmentDescriptor">>();
      });
  define_class<g_pass_depth>("MTLRenderPassDepthAttachmentDescriptor", [](ClassDefinition& c) {
    c.property<g_pass_depth, &PassDepthState::texture, "texture", "setTexture:">();
    c.property<g_pass_depth, &PassDepthState::load, "loadAction", "setLoadAction:">();
    c.property<g_pass_depth, &PassDepthState::store, "storeAction", "setStoreAction:">();
    c.property<g_pass_depth, &PassDepthState::clear, "clearDepth", "setClearDepth:">();
  });
}

void define_pass_descriptor() {
  define_pass_attachment_descriptors();
  define_class<g_pass_descriptor>("MTLRenderPassDescriptor", [](ClassDefinition& c) {
    c.class_method<"renderPassDescriptor", &pass_descriptor_make>();
    c.property<g_pass_descriptor, &PassDescriptorState::colors, "colorAttachments">();
    c.property<g_pass_descriptor, &PassDescriptorState::depth, "depthAttachment">();
  });
}

// These repeat the nine names passed to define_class above, so a class that is added or renamed
// has to be changed in both places.
constexpr const char* kClasses[] = {
    "MTLRenderPipelineColorAttachmentDescriptor",
    "MTLRenderPipelineColorAttachmentDescriptorArray",
    "MTLRenderPipelineDescriptor",
    "MTLDepthStencilDescriptor",
    "MTLTextureDescriptor",
    "MTLRenderPassColorAttachmentDescriptor",
    "MTLRenderPassColorAttachmentDescriptorArray",
    "MTLRenderPassDepthAttachmentDescriptor",
    "MTLRenderPassDescriptor",
};
STANDIN_FRAMEWORK(kFramework, "Metal", kClasses, &define_metal);

}  // namespace

void define_descriptor_classes() {
  define_pipeline_descriptor();
  define_resource_descriptors();
  define_pass_descriptor();
}

// Missing functions are left unset in the result, for swgpu::Pipeline::make to judge. Of the
// colour attachments, slot 0 alone is used.
swgpu::PipelineDescription pipeline_description(id descriptor) {
  const PipelineDescriptorState& d = g_pipeline_descriptor.of(descriptor);
  swgpu::PipelineDescription description;
  if (d.vertex) description.vertex = function_of(d.vertex.get());
  if (d.fragment) description.fragment = function_of(d.fragment.get());
  // Looks into the array directly instead of through attachment_at, so reading a descriptor never
  // creates an element. If the program never touched slot 0, the description keeps its default
  // colour format.
  if (id first = g_pipeline_colors.of(d.colors.get()).items[0].get())
    description.color = static_cast<swgpu::PixelFormat>(g_pipeline_color.of(first).format);
  description.depth = static_cast<swgpu::PixelFormat>(d.depth_format);
  return description;
}

std::optional<swgpu::DepthState> depth_description(id descriptor) {
  const DepthDescriptorState& d = g_depth_descriptor.of(descriptor);
  // Checked before the cast, so no value beyond the last comparison becomes a CompareFunction. The
  // value is unsigned and needs no lower bound.
  if (d.compare > static_cast<NSUInteger>(swgpu::CompareFunction::always)) return std::nullopt;
  return swgpu::DepthState{static_cast<swgpu::CompareFunction>(d.compare), d.write};
}

// Refers to the descriptor's own state: it lives no longer than the descriptor and shows later
// changes to it.
const TextureDescription& texture_description(id descriptor) {
  return g_texture_descriptor.of(descriptor);
}

// The encoder takes the pass as it stands now; later changes to the
// descriptor do not reach it.
PassAttachments pass_attachments(id descriptor) {
  const PassDescriptorState& d = g_pass_descriptor.of(descriptor);
  PassAttachments pass;
  // An untouched slot 0 leaves the default colour attachment, which has no texture.
  if (id c = g_pass_colors.of(d.colors.get()).items[0].get()) {
    const PassColorState& s = g_pass_color.of(c);
    // The first inner braces fill the Attachment base, the second the clear colour in red, green,
    // blue, alpha order.
    pass.color = {{s.texture, s.load, s.store},
                  {s.clear.red, s.clear.green, s.clear.blue, s.clear.alpha}};
  }
  // Unlike a colour slot, the depth attachment object is there from the start; a pass without
  // depth shows as an empty texture in it.
  const PassDepthState& s = g_pass_depth.of(d.depth.get());
  pass.depth = {{s.texture, s.load, s.store}, s.clear};
  return pass;
}

}  // namespace standin::metal
