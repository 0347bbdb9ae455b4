#include "name_hash.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "system_random.hpp"

namespace design_preview::detail {
namespace {

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes,
                      int compression_rounds, int finalization_rounds) noexcept {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6d;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261;
  std::uint64_t v3 = k1 ^ 0x7465646279746573;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < compression_rounds; ++i) round();
    v0 ^= m;
  };
  // The message words are little-endian, as the reference defines them.
  static_assert(std::endian::native == std::endian::little);
  const char* p = bytes.data();
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) compress(load64(p + i));
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])) << (8 * (i - whole));
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

#if defined(__x86_64__)

bool aes_hash_available() noexcept {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

namespace {

#define BW_AES_TARGET __attribute__((target("aes,sse4.1")))

std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

BW_AES_TARGET __m128i round_key(const AesHashKeys& keys, int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.words + 2 * k));
}

BW_AES_TARGET __m128i load128(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Up to 16 bytes as one block, with loads that overlap rather than run past
// the end; for a given length each block stands for exactly one name.
BW_AES_TARGET __m128i short_block(const char* p, std::size_t n) {
  if (n >= 8)
    return _mm_set_epi64x(static_cast<long long>(load64(p + n - 8)),
                          static_cast<long long>(load64(p)));
  std::uint64_t word = 0;
  if (n >= 4) {
    word = static_cast<std::uint64_t>(load32(p + n - 4)) << 32 | load32(p);
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(p[i])}; };
    word = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  return _mm_cvtsi64_si128(static_cast<long long>(word));
}

// Each 16-byte block is folded into the state and then passes two AES rounds
// under secret round keys before the next block comes; two more rounds
// finish. Without the keys, which never leave the process, a document cannot
// steer its names onto one hash. The length enters first, so that the
// overlapping loads stand for exactly one name of each length.
BW_AES_TARGET inline std::uint64_t aes_rounds(const AesHashKeys& keys,
                                              std::string_view bytes) noexcept {
  const __m128i k0 = round_key(keys, 0), k1 = round_key(keys, 1), k2 = round_key(keys, 2),
                k3 = round_key(keys, 3);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  __m128i state = _mm_xor_si128(k0, _mm_cvtsi64_si128(static_cast<long long>(n)));
  __m128i last;
  if (n > 16) {
    for (; n > 16; p += 16, n -= 16) {
      state = _mm_aesenc_si128(_mm_xor_si128(state, load128(p)), k1);
      state = _mm_aesenc_si128(state, k2);
    }
    // The last block ends with the name, overlapping the one before it.
    last = load128(p + n - 16);
  } else {
    last = short_block(p, n);
  }
  state = _mm_aesenc_si128(_mm_xor_si128(state, last), k1);
  state = _mm_aesenc_si128(state, k2);
  state = _mm_aesenc_si128(state, k3);
  state = _mm_aesenc_si128(state, k0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(state)) ^
         static_cast<std::uint64_t>(_mm_extract_epi64(state, 1));
}
}  // namespace

BW_AES_TARGET std::uint64_t aes_hash(const AesHashKeys& keys, std::string_view bytes) noexcept {
  return aes_rounds(keys, bytes);
}

#else

bool aes_hash_available() noexcept {
  return false;
}

std::uint64_t aes_hash(const AesHashKeys&, std::string_view) noexcept {
  return 0;
}

#endif

namespace {

struct NameHashKey {
  AesHashKeys aes_keys{};
  std::uint64_t sip[2]{};
};

NameHashKey draw_name_hash_key() noexcept {
  std::uint64_t words[10];
  if (!system_random({reinterpret_cast<std::uint8_t*>(words), sizeof words})) {
    // Without the kernel's generator, the clock and where this process was
    // loaded still differ from one process to the next; splitmix64 spreads
    // them over every word.
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(&words) ^
        std::rotl(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&siphash)), 32);
    for (std::uint64_t& word : words) {
      seed += 0x9e3779b97f4a7c15;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      word = z ^ (z >> 31);
    }
  }
  NameHashKey key;
  std::memcpy(key.aes_keys.words, words, sizeof key.aes_keys.words);
  key.sip[0] = words[8];
  key.sip[1] = words[9];
  return key;
}

// Written once, by the initialiser in name_hash_function, before any caller
// can reach the functions that read it.
NameHashKey process_key;

std::uint64_t sip_keyed(std::string_view name) noexcept {
  // SipHash-1-3: the lighter variant halves the time of the usual 2-4, and
  // guessing the key from hashes that never leave the process is out of
  // reach for either.
  return siphash(process_key.sip[0], process_key.sip[1], name, 1, 3);
}

#if defined(__x86_64__)
BW_AES_TARGET std::uint64_t aes_keyed(std::string_view name) noexcept {
  return aes_rounds(process_key.aes_keys, name);
}
#undef BW_AES_TARGET
#endif

}  // namespace

NameHash name_hash_function() noexcept {
  static const NameHash chosen = [] {
    process_key = draw_name_hash_key();
#if defined(__x86_64__)
    if (aes_hash_available()) return &aes_keyed;
#endif
    return &sip_keyed;
  }();
  return chosen;
}

std::uint64_t keyed_name_hash(std::string_view name) noexcept {
  return name_hash_function()(name);
}

}  // namespace design_preview::detail
