#include "pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace standin::cg {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

// From a quarter of a huge page up, one huge page costs less than the 4 KiB
// faults it replaces, even with the rest of it unused.
bool mapped(std::size_t size) {
  return size >= kHuge / 4;
}

std::size_t rounded(std::size_t size) {
  return (size + kHuge - 1) / kHuge * kHuge;
}

}  // namespace

void* big_alloc(std::size_t size) {
  if (!mapped(size)) return std::malloc(size == 0 ? 1 : size);
  if (size > SIZE_MAX - 2 * kHuge) return nullptr;
  // Map one huge page more than needed and trim to a huge-page boundary,
  // so that the kernel can back every part of it with huge pages.
  const std::size_t length = rounded(size);
  void* raw =
      mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
  if (aligned > start) munmap(raw, aligned - start);
  const std::size_t tail = start + length + kHuge - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  // It is filled next: every page present in one call, not a fault each
  // (a fault costs tens of microseconds on a virtual machine).
  madvise(reinterpret_cast<void*>(aligned), size, MADV_POPULATE_WRITE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void big_free(void* p, std::size_t size) {
  if (p == nullptr) return;
  if (!mapped(size)) {
    std::free(p);
    return;
  }
  munmap(p, rounded(size));
}

Bitmap Bitmap::uncleared(int width, int height) {
  Bitmap b;
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return b;
  b.width_ = width;
  b.height_ = height;
  b.data_ = static_cast<std::uint8_t*>(big_alloc(b.size()));
  if (b.data_ == nullptr) b.width_ = b.height_ = 0;
  return b;
}

Bitmap Bitmap::transparent(int width, int height) {
  Bitmap b = uncleared(width, height);
  if (b.data_) std::memset(b.data_, 0, b.size());
  return b;
}

}  // namespace standin::cg
