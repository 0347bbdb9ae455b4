// The Metal and Core Animation classes the model view uses, one typed
// function per selector. Methods in the new… family hand over a reference
// and return it adopted; getters and convenience constructors lend theirs.
#pragma once

#include "macos/foundation.hpp"

namespace macos {

// A pipeline's attachment formats must equal those of the textures in the render pass it draws
// into, so the layer, pipeline and depth texture have to change together.
enum MTLPixelFormat : NSUInteger {
  MTLPixelFormatBGRA8Unorm = 80,
  MTLPixelFormatDepth32Float = 252,
};
// A fragment passes only if its depth is strictly smaller than the stored one, so at equal depth
// the one drawn first stays.
enum MTLCompareFunction : NSUInteger { MTLCompareFunctionLess = 1 };
// Private memory is reachable by the GPU alone; shared memory can be read and written by the CPU
// too.
enum MTLStorageMode : NSUInteger { MTLStorageModeShared = 0, MTLStorageModePrivate = 2 };
enum MTLTextureUsage : NSUInteger { MTLTextureUsageRenderTarget = 4 };
enum MTLLoadAction : NSUInteger { MTLLoadActionClear = 2 };
// DontCare lets the GPU drop the contents after the pass, which suits a depth buffer used within
// one pass; a texture that is to be presented needs Store.
enum MTLStoreAction : NSUInteger { MTLStoreActionDontCare = 0, MTLStoreActionStore = 1 };
enum MTLPrimitiveType : NSUInteger { MTLPrimitiveTypeTriangle = 3 };
// Shared storage, default CPU cache mode.
enum MTLResourceOptions : NSUInteger { MTLResourceOptionsDefault = 0 };

// Passed by value to setClearColor, so the order and type of the fields must match Metal's own
// struct: four doubles of 8 bytes make the 32 checked below.
struct MTLClearColor {
  double red, green, blue, alpha;
};
static_assert(sizeof(MTLClearColor) == 32);

// These four are only handed back to Metal, so they declare no messages; separate types keep one
// from being passed where another is expected.
class MTLFunction : public NSObject {};
class MTLRenderPipelineState : public NSObject {};
class MTLDepthStencilState : public NSObject {};
class MTLBuffer : public NSObject {};

class MTLTexture : public NSObject {
 public:
  NSUInteger width() { return message<NSUInteger, "width">(); }
  NSUInteger height() { return message<NSUInteger, "height">(); }
};

// The indexed attachment arrays of the descriptors.
template <class T>
class MTLArray : public NSObject {
 public:
  // The element belongs to the array, so settings made through the returned pointer take effect in
  // the parent descriptor without storing it back.
  T* object(NSUInteger index) { return message<T*, "objectAtIndexedSubscript:">(index); }
};

class MTLLibrary : public NSObject {
 public:
  // The result is empty when the library has no function of that name, so check it before building
  // a pipeline.
  Retained<MTLFunction> newFunction(NSString* name) {
    return Retained<MTLFunction>::adopt(message<MTLFunction*, "newFunctionWithName:">(name));
  }
};

class MTLRenderPipelineColorAttachmentDescriptor : public NSObject {
 public:
  void setPixelFormat(MTLPixelFormat format) { message<void, "setPixelFormat:">(format); }
};

class MTLRenderPipelineDescriptor : public NSObject {
 public:
  static Retained<MTLRenderPipelineDescriptor> make() {
    return Retained<MTLRenderPipelineDescriptor>::adopt(
        send<MTLRenderPipelineDescriptor*>(cls<"MTLRenderPipelineDescriptor">(), sel<"new">()));
  }
  void setVertexFunction(MTLFunction* f) { message<void, "setVertexFunction:">(f); }
  void setFragmentFunction(MTLFunction* f) { message<void, "setFragmentFunction:">(f); }
  MTLArray<MTLRenderPipelineColorAttachmentDescriptor>* colorAttachments() {
    return message<MTLArray<MTLRenderPipelineColorAttachmentDescriptor>*, "colorAttachments">();
  }
  // Left unset, the format is invalid and the pipeline cannot be used in a pass that has a depth
  // attachment.
  void setDepthAttachmentPixelFormat(MTLPixelFormat format) {
    message<void, "setDepthAttachmentPixelFormat:">(format);
  }
};

class MTLDepthStencilDescriptor : public NSObject {
 public:
  static Retained<MTLDepthStencilDescriptor> make() {
    return Retained<MTLDepthStencilDescriptor>::adopt(
        send<MTLDepthStencilDescriptor*>(cls<"MTLDepthStencilDescriptor">(), sel<"new">()));
  }
  // A new descriptor compares with "always" and writes no depth, so hidden surfaces are removed
  // only when both this and setDepthWriteEnabled are set.
  void setDepthCompareFunction(MTLCompareFunction f) {
    message<void, "setDepthCompareFunction:">(f);
  }
  void setDepthWriteEnabled(BOOL enabled) { message<void, "setDepthWriteEnabled:">(enabled); }
};

class MTLTextureDescriptor : public NSObject {
 public:
  // A convenience constructor: the caller is lent the descriptor.
  static MTLTextureDescriptor* texture2DDescriptor(MTLPixelFormat format, NSUInteger width,
                                                   NSUInteger height, BOOL mipmapped) {
    // The lent descriptor is autoreleased, so it must be used or retained before the surrounding
    // pool drains.
    return send<MTLTextureDescriptor*>(
        cls<"MTLTextureDescriptor">(),
        sel<"texture2DDescriptorWithPixelFormat:width:height:mipmapped:">(), format, width, height,
        mipmapped);
  }
  void setStorageMode(MTLStorageMode mode) { message<void, "setStorageMode:">(mode); }
  void setUsage(MTLTextureUsage usage) { message<void, "setUsage:">(usage); }
};

// The settings that colour and depth attachments share; the subclasses add just the clear value,
// whose type differs between them.
class MTLRenderPassAttachmentDescriptor : public NSObject {
 public:
  void setTexture(MTLTexture* texture) { message<void, "setTexture:">(texture); }
  void setLoadAction(MTLLoadAction action) { message<void, "setLoadAction:">(action); }
  void setStoreAction(MTLStoreAction action) { message<void, "setStoreAction:">(action); }
};

class MTLRenderPassColorAttachmentDescriptor : public MTLRenderPassAttachmentDescriptor {
 public:
  // The colour is used only when the load action is MTLLoadActionClear.
  void setClearColor(MTLClearColor color) { message<void, "setClearColor:">(color); }
};

class MTLRenderPassDepthAttachmentDescriptor : public MTLRenderPassAttachmentDescriptor {
 public:
  // Depth runs from 0 to 1; with MTLCompareFunctionLess, clearing to 1 lets any fragment nearer
  // than the far plane pass.
  void setClearDepth(double depth) { message<void, "setClearDepth:">(depth); }
};

class MTLRenderPassDescriptor : public NSObject {
 public:
  // A convenience constructor: the caller is lent the descriptor.
  static MTLRenderPassDescriptor* renderPassDescriptor() {
    return send<MTLRenderPassDescriptor*>(cls<"MTLRenderPassDescriptor">(),
                                          sel<"renderPassDescriptor">());
  }
  MTLArray<MTLRenderPassColorAttachmentDescriptor>* colorAttachments() {
    return message<MTLArray<MTLRenderPassColorAttachmentDescriptor>*, "colorAttachments">();
  }
  // A pass has a single depth attachment, so this getter returns it directly instead of through an
  // MTLArray.
  MTLRenderPassDepthAttachmentDescriptor* depthAttachment() {
    return message<MTLRenderPassDepthAttachmentDescriptor*, "depthAttachment">();
  }
};

class CAMetalDrawable : public NSObject {
 public:
  MTLTexture* texture() { return message<MTLTexture*, "texture">(); }
};

class MTLRenderCommandEncoder : public NSObject {
 public:
  void setRenderPipelineState(MTLRenderPipelineState* state) {
    message<void, "setRenderPipelineState:">(state);
  }
  void setDepthStencilState(MTLDepthStencilState* state) {
    message<void, "setDepthStencilState:">(state);
  }
  // `offset` is in bytes, and `index` is the slot the vertex function names as buffer(index).
  // setVertexBytes fills the same slots, so a later call with an equal index replaces the earlier
  // binding.
  void setVertexBuffer(MTLBuffer* buffer, NSUInteger offset, NSUInteger index) {
    message<void, "setVertexBuffer:offset:atIndex:">(buffer, offset, index);
  }
  // Metal copies the bytes during the call, so a local variable will do; it is meant for small
  // data, up to 4 KB.
  void setVertexBytes(const void* bytes, NSUInteger length, NSUInteger index) {
    message<void, "setVertexBytes:length:atIndex:">(bytes, length, index);
  }
  // `start` and `count` are in vertices, not triangles or bytes: with MTLPrimitiveTypeTriangle, a
  // count of 6 draws two triangles.
  void drawPrimitives(MTLPrimitiveType type, NSUInteger start, NSUInteger count) {
    message<void, "drawPrimitives:vertexStart:vertexCount:">(type, start, count);
  }
  // Must come before the command buffer is committed or another encoder is made from it.
  void endEncoding() { message<void, "endEncoding">(); }
};

class MTLCommandBuffer : public NSObject {
 public:
  MTLRenderCommandEncoder* renderCommandEncoder(MTLRenderPassDescriptor* pass) {
    return message<MTLRenderCommandEncoder*, "renderCommandEncoderWithDescriptor:">(pass);
  }
  // Call this before commit; it registers the presentation, which happens once the buffer has been
  // scheduled.
  void presentDrawable(CAMetalDrawable* drawable) { message<void, "presentDrawable:">(drawable); }
  void commit() { message<void, "commit">(); }
};

// Declared ahead because the queue's getter names the device while the device's methods return the
// queue; a pointer needs no full definition.
class MTLDevice;

class MTLCommandQueue : public NSObject {
 public:
  MTLDevice* device() { return message<MTLDevice*, "device">(); }
  MTLCommandBuffer* commandBuffer() { return message<MTLCommandBuffer*, "commandBuffer">(); }
};

class MTLDevice : public NSObject {
 public:
  Retained<MTLCommandQueue> newCommandQueue() {
    return Retained<MTLCommandQueue>::adopt(message<MTLCommandQueue*, "newCommandQueue">());
  }
  // `error` receives an object the caller is lent, or nil.
  Retained<MTLLibrary> newLibrary(NSString* source, NSObject* options, NSError** error) {
    // Compiles shader source at run time. Judge failure by an empty result, not by `error`, which
    // may also carry warnings when compilation succeeds.
    return Retained<MTLLibrary>::adopt(
        message<MTLLibrary*, "newLibraryWithSource:options:error:">(source, options, error));
  }
  Retained<MTLRenderPipelineState> newRenderPipelineState(MTLRenderPipelineDescriptor* descriptor,
                                                          NSError** error) {
    return Retained<MTLRenderPipelineState>::adopt(
        message<MTLRenderPipelineState*, "newRenderPipelineStateWithDescriptor:error:">(descriptor,
                                                                                        error));
  }
  Retained<MTLDepthStencilState> newDepthStencilState(MTLDepthStencilDescriptor* descriptor) {
    return Retained<MTLDepthStencilState>::adopt(
        message<MTLDepthStencilState*, "newDepthStencilStateWithDescriptor:">(descriptor));
  }
  // Copies `length` bytes into the new buffer, so the caller's memory may be changed or freed
  // afterwards.
  Retained<MTLBuffer> newBuffer(const void* bytes, NSUInteger length, MTLResourceOptions options) {
    return Retained<MTLBuffer>::adopt(
        message<MTLBuffer*, "newBufferWithBytes:length:options:">(bytes, length, options));
  }
  Retained<MTLTexture> newTexture(MTLTextureDescriptor* descriptor) {
    return Retained<MTLTexture>::adopt(
        message<MTLTexture*, "newTextureWithDescriptor:">(descriptor));
  }
};

class CAMetalLayer : public NSObject {
 public:
  static Retained<CAMetalLayer> make() {
    return Retained<CAMetalLayer>::adopt(send<CAMetalLayer*>(cls<"CAMetalLayer">(), sel<"new">()));
  }
  void setDevice(MTLDevice* device) { message<void, "setDevice:">(device); }
  void setPixelFormat(MTLPixelFormat format) { message<void, "setPixelFormat:">(format); }
  // YES limits the drawables' textures to use as render targets, which lets the system optimise
  // them for display; reading or sampling them needs NO.
  void setFramebufferOnly(BOOL only) { message<void, "setFramebufferOnly:">(only); }
  void setOpaque(BOOL opaque) { message<void, "setOpaque:">(opaque); }
  void setContentsScale(CGFloat scale) { message<void, "setContentsScale:">(scale); }
  // The size is in pixels and is set apart from contentsScale: a layer of 300 by 200 points at
  // scale 2 needs 600 by 400. The depth texture must be made to match.
  void setDrawableSize(CGSize size) { message<void, "setDrawableSize:">(size); }
  CGSize drawableSize() { return message<CGSize, "drawableSize">(); }
  // Nil when no drawable comes free in time.
  CAMetalDrawable* nextDrawable() { return message<CAMetalDrawable*, "nextDrawable">(); }
};

}  // namespace macos

// Metal's C entry point: the system's default GPU, owned by the caller.
extern "C" id MTLCreateSystemDefaultDevice(void);

namespace macos {
// The C function returns a plain id, so `as` gives it its type without a check, and adopt takes
// over the reference without retaining again. A Mac with no usable GPU yields nil.
inline Retained<MTLDevice> create_system_default_device() {
  return Retained<MTLDevice>::adopt(as<MTLDevice>(MTLCreateSystemDefaultDevice()));
}
}  // namespace macos
