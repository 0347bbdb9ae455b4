// Keyed hashes of member names for the name index. The key is drawn once per
// process and never leaves it, so no document can be made whose names all
// land on one hash.
#pragma once

#include <cstdint>
#include <string_view>

namespace design_preview::detail {

using NameHash = std::uint64_t (*)(std::string_view) noexcept;

// The index's hash: AES rounds under secret round keys where the processor
// has them (x86-64 with AES-NI), SipHash-1-3 elsewhere.
std::uint64_t keyed_name_hash(std::string_view name) noexcept;

// The function keyed_name_hash forwards to, for callers that hash in a loop.
NameHash name_hash_function() noexcept;

// SipHash-c-d of `bytes` under the 128-bit key (k0, k1).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes,
                      int compression_rounds, int finalization_rounds) noexcept;

// The AES-round hash under four 128-bit round keys (`keys` holds 64 bytes),
// or nothing where the processor lacks the instructions.
struct AesHashKeys {
  std::uint64_t words[8];
};
bool aes_hash_available() noexcept;
std::uint64_t aes_hash(const AesHashKeys& keys, std::string_view bytes) noexcept;

}  // namespace design_preview::detail
