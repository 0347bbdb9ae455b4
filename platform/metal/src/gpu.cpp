// Memory objects and pipelines of the software GPU.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "swgpu/gpu.hpp"

namespace swgpu {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a block gets its own mapping with huge pages; below, the
// rounding up to a whole huge page would waste too much.
constexpr std::size_t kHugeFrom = std::size_t{1} << 20;
constexpr std::align_val_t kAlignment{16};

}  // namespace

void AlignedBytes::Release::operator()(std::byte* p) const {
  if (mapped)
    ::munmap(p, mapped);
  else
    ::operator delete[](p, kAlignment);
}

bool AlignedBytes::allocate(std::size_t size) {
  bytes_.reset();
  size_ = 0;
  if (size == 0) return true;
  if (size < kHugeFrom) {
    bytes_ = {static_cast<std::byte*>(::operator new[](size, kAlignment)), Release{0}};
    size_ = size;
    return false;
  }
  // Map a huge page more than needed, then cut the ends so that the block
  // starts on a huge-page boundary and can be backed by huge pages alone.
  if (size > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const std::size_t tail = start + kHugePage - aligned)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only
  bytes_ = {reinterpret_cast<std::byte*>(aligned), Release{length}};
  size_ = size;
  return true;
}

AlignedBytes::AlignedBytes(std::size_t size) {
  if (!allocate(size) && size) std::memset(bytes_.get(), 0, size);
}

bool AlignedBytes::reserve_uninitialised(std::size_t size) {
  if (size <= size_) return false;
  return allocate(size);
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
  defined_ = bytes_.reserve_uninitialised(std::size_t{width} * height * 4);
}

void Texture::define_as_zeros() {
  std::memset(bytes_.data(), 0, bytes_.size());
  defined_ = true;
}

std::shared_ptr<Texture> Texture::make(PixelFormat format, std::uint32_t width,
                                       std::uint32_t height) {
  if (format != PixelFormat::bgra8_unorm && format != PixelFormat::depth32_float) return nullptr;
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide ||
      std::uint64_t{width} * height > kMaxTexturePixels)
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

namespace {

std::chrono::milliseconds default_command_time_limit() {
  if (const char* text = std::getenv("SWGPU_COMMAND_TIME_LIMIT_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(5);
}

// 0 until the first question or setting: the environment is read when a
// limit is needed, not when the program loads.
std::atomic<std::int64_t> g_command_limit_ms{0};

}  // namespace

void set_command_time_limit(std::chrono::milliseconds limit) {
  g_command_limit_ms.store(limit.count());
}

std::chrono::milliseconds command_time_limit() {
  std::int64_t ms = g_command_limit_ms.load();
  if (ms == 0) {
    const std::int64_t read = default_command_time_limit().count();
    ms = g_command_limit_ms.compare_exchange_strong(ms, read) ? read : ms;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace swgpu
