// How fuzz_decode splits one input: two bytes of manifest length
// (little-endian, cut to what is there), the manifest, then the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct DecodeInput {
  std::span<const std::uint8_t> manifest;
  std::span<const std::uint8_t> stream;
};

inline DecodeInput split_decode_input(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return {};
  std::size_t length = input[0] | (std::size_t{input[1]} << 8);
  const auto rest = input.subspan(2);
  if (length > rest.size()) length = rest.size();
  return {rest.first(length), rest.subspan(length)};
}
