#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "inflate.hpp"

namespace design_preview::detail {

std::uint32_t update_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
  // crc32_z takes the length as size_t; zlib has had it since 1.2.9.
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

namespace {

// zlib allocates through the program's operator new, so that running out of
// memory reads the same whichever backend the library was built with.
voidpf allocate(voidpf, uInt items, uInt size) {
  return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}
void release(voidpf, voidpf address) { ::operator delete(address); }

}  // namespace

struct Inflater::State {
  z_stream stream{};
  std::uint32_t crc = 0;
  bool finished = false;

  State() {
    stream.zalloc = allocate;
    stream.zfree = release;
    // Negative window bits: raw DEFLATE, no zlib header or check value.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~State() { inflateEnd(&stream); }
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}

Inflater::~Inflater() = default;

void Inflater::give(const std::uint8_t* data, std::uint32_t size) noexcept {
  state_->stream.next_in = const_cast<Bytef*>(data);
  state_->stream.avail_in = size;
}

std::size_t Inflater::input_left() const noexcept { return state_->stream.avail_in; }

bool Inflater::finished() const noexcept { return state_->finished; }

std::uint32_t Inflater::crc() const noexcept { return state_->crc; }

Inflater::Status Inflater::run(std::span<std::uint8_t> out, std::size_t& produced) {
  produced = 0;
  if (state_->finished) return Status::finished;
  z_stream& stream = state_->stream;
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
  const uInt room = stream.avail_out;
  const int status = inflate(&stream, Z_NO_FLUSH);
  produced = room - stream.avail_out;
  state_->crc = update_crc32(state_->crc, out.data(), produced);
  switch (status) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible with what it has: not an error by itself
      return Status::progress;
    case Z_STREAM_END:
      state_->finished = true;
      return Status::finished;
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    default:  // Z_DATA_ERROR, and Z_NEED_DICT, which raw DEFLATE cannot ask for
      return Status::corrupt;
  }
}

}  // namespace design_preview::detail
