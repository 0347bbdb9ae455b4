/*
 * Computes CRC-32 and decompresses raw DEFLATE through ISA-L. One heap-held state carries input
 * position, block state and checksum between calls: give() sets the input, and run() consumes it
 * into successive output buffers. clear_upper_vector_state() follows both ISA-L calls that process
 * data.
 */
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>

#include "inflate.hpp"
#include "vector_state.hpp"

namespace design_preview::detail {
std::uint32_t update_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
  // ISA-L takes 64-bit lengths.
  crc = crc32_gzip_refl(crc, data, size);
  clear_upper_vector_state();
  return crc;
}

// About 87 KB: on the heap, once per member.
struct Inflater::State {
  inflate_state isal;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->isal);
  // Set after the init call, which resets this field.
  state_->isal.crc_flag = ISAL_GZIP_NO_HDR;  // raw DEFLATE, CRC-32 of the output
}

Inflater::~Inflater() = default;

void Inflater::give(const std::uint8_t* data, std::uint32_t size) noexcept {
  // ISA-L's pointer is not const, but it only reads the input. Any unread earlier input is
  // dropped.
  state_->isal.next_in = const_cast<std::uint8_t*>(data);
  state_->isal.avail_in = size;
}

std::size_t Inflater::input_left() const noexcept { return state_->isal.avail_in; }

bool Inflater::finished() const noexcept { return state_->isal.block_state == ISAL_BLOCK_FINISH; }

std::uint32_t Inflater::crc() const noexcept { return state_->isal.crc; }

Inflater::Status Inflater::run(std::span<std::uint8_t> out, std::size_t& produced) {
  inflate_state& state = state_->isal;
  state.next_out = out.data();
  // ISA-L counts output in 32 bits, so a larger span is only partly filled per call.
  state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
  const std::uint32_t room = state.avail_out;
  const int status = isal_inflate(&state);
  clear_upper_vector_state();
  produced = room - state.avail_out;
  if (status < 0) return Status::corrupt;
  return finished() ? Status::finished : Status::progress;
}

}  // namespace design_preview::detail
