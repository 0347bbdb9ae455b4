// QuartzCore's CAMetalLayer, which hands out drawables of its size from a
// small pool, and the drawables, which show on their layer when presented.
#include "layer.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "device.hpp"

namespace standin::metal {
namespace {

constexpr std::size_t kLayerDrawables = 3;

std::atomic<PresentHook> g_present_hook{nullptr};
std::atomic<void*> g_present_context{nullptr};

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

State<LayerState> g_layer;
State<DrawableState> g_drawable;

id layer_init(id self, SEL) {
  g_layer.construct(self);
  return self;
}

// A side of the drawable size as a texture side: the fraction dropped, under
// one pixel (and NaN) as 0, anything past the largest texture as one more.
std::uint32_t texture_side(CGFloat v) {
  if (!(v >= 1)) return 0;
  return v >= swgpu::kMaxTextureSide + 1.0 ? swgpu::kMaxTextureSide + 1
                                           : static_cast<std::uint32_t>(v);
}

// A texture of w × h pixels from the pool, one that neither a caller nor the
// screen holds; textures of another size go once nobody holds them.
std::shared_ptr<swgpu::Texture> free_texture(LayerState& l, std::uint32_t w, std::uint32_t h) {
  std::erase_if(l.pool, [&](const auto& t) {
    return t.use_count() == 1 && (t->width() != w || t->height() != h);
  });
  std::shared_ptr<swgpu::Texture> texture;
  for (const auto& t : l.pool)
    if (t.use_count() == 1) texture = t;
  if (!texture && l.pool.size() < kLayerDrawables) {
    texture = swgpu::Texture::make(swgpu::PixelFormat::bgra8_unorm, w, h);
    l.pool.push_back(texture);
  }
  return texture;
}

// A drawable of the current size, from a pool of three textures.
id layer_next_drawable(id self, SEL) {
  LayerState& l = g_layer.of(self);
  if (failing(Failure::drawable) || !l.device ||
      l.format != static_cast<NSUInteger>(swgpu::PixelFormat::bgra8_unorm))
    return nil;
  const std::uint32_t w = texture_side(l.drawable_size.width),
                      h = texture_side(l.drawable_size.height);
  if (w == 0 || h == 0 || w > swgpu::kMaxTextureSide || h > swgpu::kMaxTextureSide) return nil;
  std::shared_ptr<swgpu::Texture> texture = free_texture(l, w, h);
  if (!texture) return nil;
  id drawable =
      make("SWGPUDrawable",
           DrawableState{{},
                         Retained::adopt(make_texture(texture, kTextureUsageRenderTarget)),
                         Retained::retain(self)},
           g_drawable);
  return autoreleased(drawable);
}

std::optional<Pixels> image_of(const swgpu::Texture* t) {
  if (!t || t->format() != swgpu::PixelFormat::bgra8_unorm) return std::nullopt;
  Pixels image{t->width(), t->height(), {}, false};
  const auto* p = reinterpret_cast<const std::uint8_t*>(t->pixels());
  image.bgra.assign(p, p + std::size_t{t->width()} * t->height() * 4);
  return image;
}

constexpr const char* kClasses[] = {"CAMetalLayer", "SWGPUDrawable"};
STANDIN_FRAMEWORK(kFramework, "Metal", kClasses, &define_metal);

}  // namespace

void define_layer_classes() {
  define_class<g_layer>("CAMetalLayer", [](ClassDefinition& c) {
    c.method<"init", &layer_init>();
    c.property<g_layer, &LayerState::device, "device", "setDevice:">();
    c.property<g_layer, &LayerState::format, "pixelFormat", "setPixelFormat:">();
    c.property<g_layer, &LayerState::framebuffer_only, "framebufferOnly", "setFramebufferOnly:">();
    c.property<g_layer, &LayerState::opaque, "isOpaque", "setOpaque:">();
    c.property<g_layer, &LayerState::contents_scale, "contentsScale", "setContentsScale:">();
    c.property<g_layer, &LayerState::drawable_size, "drawableSize", "setDrawableSize:">();
    c.method<"nextDrawable", &layer_next_drawable>();
  });
  define_class<g_drawable>("SWGPUDrawable", [](ClassDefinition& c) {
    c.property<g_drawable, &DrawableState::texture, "texture">();
    c.property<g_drawable, &DrawableState::layer, "layer">();
  });
}

void present(id drawable) {
  const DrawableState& ds = g_drawable.of(drawable);
  LayerState& layer = g_layer.of(ds.layer.get());
  layer.presented = texture_of(ds.texture.get());
  ++layer.presented_count;
  if (PresentHook hook = g_present_hook.load()) hook(ds.layer.get(), g_present_context.load());
}

std::optional<Pixels> last_presented(id layer) {
  return image_of(g_layer.of(layer).presented.get());
}

std::optional<PixelRows> presented_rows(id layer) {
  std::shared_ptr<swgpu::Texture> t = g_layer.of(layer).presented;
  if (!t || t->format() != swgpu::PixelFormat::bgra8_unorm) return std::nullopt;
  const auto* bgra = reinterpret_cast<const std::uint8_t*>(std::as_const(*t).pixels());
  return PixelRows{.width = t->width(),
                   .height = t->height(),
                   .bytes_per_row = t->bytes_per_row(),
                   .bgra = bgra,
                   .keep = std::move(t),
                   .opaque = g_layer.of(layer).opaque};
}

std::optional<Pixels> shown(id layer) {
  std::optional<Pixels> image = last_presented(layer);
  // The compositor takes an opaque layer's alpha as 1, whatever is stored.
  if (image && g_layer.of(layer).opaque)
    for (std::size_t i = 3; i < image->bgra.size(); i += 4) image->bgra[i] = 255;
  return image;
}

std::uint64_t presented_count(id layer) {
  return g_layer.of(layer).presented_count;
}

void set_present_hook(PresentHook hook, void* context) {
  g_present_context.store(context);
  g_present_hook.store(hook);
}

}  // namespace standin::metal
