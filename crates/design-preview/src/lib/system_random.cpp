/*
 * Asks the kernel for random bytes until the caller's shrinking span is empty, with one loop
 * compiled per platform.
 */
#include "system_random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace design_preview::detail {

#if defined(__APPLE__)

// macOS has no getrandom; getentropy gives at most 256 bytes a call.
bool system_random(std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t kMostPerCall = 256;
  while (!out.empty()) {
    // A 600-byte span takes three calls: 256, 256, then 88.
    const std::size_t n = std::min(out.size(), kMostPerCall);
    if (::getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

#else

bool system_random(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A call may deliver fewer bytes than asked: 32 of 80 leaves 48 for the next pass.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

#endif

}  // namespace design_preview::detail
