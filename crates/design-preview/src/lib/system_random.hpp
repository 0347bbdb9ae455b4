// Bytes from the operating system's random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace design_preview::detail {

// Fills `out` whole and answers true, or answers false when the system's
// generator cannot be had (the bytes are then unspecified).
bool system_random(std::span<std::uint8_t> out) noexcept;

}  // namespace design_preview::detail
