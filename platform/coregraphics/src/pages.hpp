// Large buffers that are filled once, straight after they are made, and the
// pictures kept in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace standin::cg {

// `size` bytes, not cleared, or null. Buffers from half a MB up are backed by
// huge pages where the system allows it: each fresh 4 KiB page costs a
// fault, and a decoded picture has thousands of them.
void* big_alloc(std::size_t size);
void big_free(void* p, std::size_t size);

// Pixels as cairo's ARGB32 keeps them on a little-endian machine (B, G, R,
// A in memory, colour premultiplied by alpha), rows 4 × width bytes apart,
// so that cairo can draw from and into them where it is needed.
class Bitmap {
 public:
  Bitmap() = default;
  // Null data when a side is 0 or past 32767 (cairo's limit), or memory
  // runs out. Uncleared pixels are for pictures whose every row is written
  // before anyone reads it.
  static Bitmap uncleared(int width, int height);
  static Bitmap transparent(int width, int height);
  ~Bitmap() { big_free(data_, size()); }
  Bitmap(Bitmap&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), width_(o.width_), height_(o.height_) {}
  Bitmap& operator=(Bitmap&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
    return *this;
  }

  std::uint8_t* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t stride() const { return std::size_t(width_) * 4; }
  std::size_t size() const { return stride() * std::size_t(height_); }
  std::uint8_t* row(int y) const { return data_ + std::size_t(y) * stride(); }
  // The pixels are the caller's from now on, to free with big_free(p, size).
  std::uint8_t* release() { return std::exchange(data_, nullptr); }

 private:
  std::uint8_t* data_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace standin::cg
