// Getting a large buffer ready for being filled once, right after it is
// reserved: a member of several MB or the vertex output of a large model
// would otherwise pay one first-touch fault per 4 KiB page, and a fault
// costs tens of microseconds on the virtual machines we run on.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace design_preview::detail {

// Huge pages for the whole huge pages inside [data, data + size), then every
// page of it made present in one call rather than a fault at a time. Both
// are requests the system may refuse (older kernels know only the first):
// without them nothing changes but the time. Small buffers are left alone.
inline void prepare_large_fill([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__)
  constexpr std::size_t kLarge = std::size_t{256} << 10;
  if (size < kLarge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (start + size) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  // Whole pages only: the buffer's first and last pages may hold other
  // data, which populating leaves as it is.
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t first = start & ~(kPage - 1);
  const std::uintptr_t end = (start + size + kPage - 1) & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
#endif
}

}  // namespace design_preview::detail
