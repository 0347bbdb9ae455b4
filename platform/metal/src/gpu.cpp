// Memory objects and pipelines of the software GPU.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "swgpu/gpu.hpp"

namespace swgpu {

AlignedBytes::AlignedBytes(std::size_t size)
    : chunks_(size ? new Chunk[(size + sizeof(Chunk) - 1) / sizeof(Chunk)]() : nullptr),
      size_(size) {}

void AlignedBytes::reserve_uninitialised(std::size_t size) {
  if (size <= size_) return;
  chunks_.reset(new Chunk[(size + sizeof(Chunk) - 1) / sizeof(Chunk)]);
  size_ = size;
}

Buffer::Buffer(const void* bytes, std::size_t length) {
  if (bytes && length) {
    bytes_.reserve_uninitialised(length);  // every byte is written next
    std::memcpy(bytes_.data(), bytes, length);
  } else {
    bytes_ = AlignedBytes(length);
  }
}

Texture::Texture(PixelFormat format, std::uint32_t width, std::uint32_t height)
    : format_(format), width_(width), height_(height) {
  bytes_.reserve_uninitialised(std::size_t{width} * height * 4);
}

void Texture::define_as_zeros() {
  std::memset(bytes_.data(), 0, bytes_.size());
  defined_ = true;
}

std::shared_ptr<Texture> Texture::make(PixelFormat format, std::uint32_t width,
                                       std::uint32_t height) {
  if (format != PixelFormat::bgra8_unorm && format != PixelFormat::depth32_float) return nullptr;
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide)
    return nullptr;
  return std::make_shared<Texture>(format, width, height);
}

Pipeline::Result Pipeline::make(const PipelineDescription& d) {
  const bw_msl_function* v = d.vertex ? d.vertex->entry : nullptr;
  const bw_msl_function* f = d.fragment ? d.fragment->entry : nullptr;
  if (!v || v->kind != BW_MSL_KIND_VERTEX) return {nullptr, "the pipeline has no vertex function"};
  if (!f || f->kind != BW_MSL_KIND_FRAGMENT)
    return {nullptr, "the pipeline has no fragment function"};
  if (v->out_size % 16 != 0 || v->position_offset % 4 != 0 || v->position_offset + 16 > v->out_size)
    return {nullptr, "the vertex function's result has no usable position"};
  if (f->in_size != 0 && f->in_size != v->out_size)
    return {nullptr, "the fragment function's input does not match the vertex function's output"};
  if (d.color != PixelFormat::bgra8_unorm) return {nullptr, "unsupported colour attachment format"};
  if (d.depth != PixelFormat::invalid && d.depth != PixelFormat::depth32_float)
    return {nullptr, "unsupported depth attachment format"};
  return {std::shared_ptr<Pipeline>(new Pipeline(d)), {}};
}

}  // namespace swgpu
