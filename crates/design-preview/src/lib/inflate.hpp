// Raw DEFLATE decompression with the CRC-32 of its output, and CRC-32 on its
// own, over the backend chosen when the library is built: ISA-L, whose vector
// code is the fast choice where it is a system library (Linux), or the
// system's zlib (macOS ships it; ISA-L would have to be bundled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace design_preview::detail {

// CRC-32 (ZIP's, reflected 0x04C11DB7) of `size` more bytes after `crc`.
std::uint32_t update_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;

class Inflater {
 public:
  enum class Status {
    progress,  // produced output, took input, or wants more input
    finished,  // the stream's last block has ended
    corrupt,   // the bytes are not DEFLATE
  };

  // Throws std::bad_alloc when its state cannot be had.
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next compressed bytes, at most 4 GiB - 1; they must stay in place
  // until input_left() is 0.
  void give(const std::uint8_t* data, std::uint32_t size) noexcept;
  std::size_t input_left() const noexcept;

  // Decompresses into `out`, setting `produced`. Throws std::bad_alloc when
  // the backend runs out of memory midway.
  Status run(std::span<std::uint8_t> out, std::size_t& produced);
  bool finished() const noexcept;

  // CRC-32 of everything produced so far.
  std::uint32_t crc() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace design_preview::detail
