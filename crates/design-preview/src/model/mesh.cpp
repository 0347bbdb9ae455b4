#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "preview.hpp"

namespace design_preview {
namespace detail {
namespace {

// The arrays are copied with memcpy, which gives the stream's byte order only
// on little-endian hosts (all the platforms the extensions run on).
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Reads unaligned values of T straight into a vector's fresh storage, so the
// copy is the only pass over it (resize would zero it first).
template <class T>
class UnalignedReader {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  explicit UnalignedReader(const std::uint8_t* at) : at_(at) {}
  T operator*() const {
    T value;
    std::memcpy(&value, at_, sizeof(T));
    return value;
  }
  UnalignedReader& operator++() {
    at_ += sizeof(T);
    return *this;
  }
  UnalignedReader operator++(int) {
    UnalignedReader before = *this;
    ++*this;
    return before;
  }
  UnalignedReader& operator--() {
    at_ -= sizeof(T);
    return *this;
  }
  UnalignedReader& operator+=(difference_type n) {
    at_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  difference_type operator-(const UnalignedReader& other) const {
    return (at_ - other.at_) / static_cast<difference_type>(sizeof(T));
  }
  bool operator==(const UnalignedReader& other) const { return at_ == other.at_; }

 private:
  const std::uint8_t* at_;
};

template <class T>
void copy_out(std::vector<T>& target, const std::uint8_t* source, std::uint64_t count) {
  target.assign(UnalignedReader<T>(source), UnalignedReader<T>(source + count * sizeof(T)));
}

}  // namespace

Result<MeshView, RecordReason> check_record(std::span<const std::uint8_t> record) {
  const std::uint64_t size = record.size();
  if (size < 8) return fail(RecordReason::too_short);
  if (std::memcmp(record.data(), kMeshMagicPrefix.data(), kMeshMagicPrefix.size()) != 0)
    return fail(RecordReason::bad_magic);
  const std::uint8_t digit = record[7];
  if (digit != '1' && digit != '2') return fail(RecordReason::bad_version);
  const bool v2 = digit == '2';
  const std::uint64_t header = v2 ? kMeshHeaderV2 : kMeshHeaderV1;
  if (size < header) return fail(RecordReason::too_short);

  // P, I and N: position values, indices and normal values.
  const std::uint64_t p = load_u64(record.data() + 8);
  const std::uint64_t i = load_u64(record.data() + 16);
  const std::uint64_t n = v2 ? load_u64(record.data() + 24) : 0;

  // Every product and partial sum is checked before it is formed.
  if (p > kMax64 / 8 || i > kMax64 / 4 || n > kMax64 / 8) return fail(RecordReason::size_overflow);
  if (8 * p > kMax64 - header) return fail(RecordReason::size_overflow);
  const std::uint64_t positions_end = header + 8 * p;
  if (4 * i > kMax64 - positions_end) return fail(RecordReason::size_overflow);
  const std::uint64_t indices_end = positions_end + 4 * i;
  if (8 * n > kMax64 - indices_end) return fail(RecordReason::size_overflow);
  const std::uint64_t total = indices_end + 8 * n;

  if (p % 3 != 0 || i % 3 != 0) return fail(RecordReason::not_multiple_of_three);
  if (total != size) return fail(RecordReason::length_mismatch);
  // i ≤ size / 4, so 3 × i cannot overflow here.
  if (n != 0 && n != 3 * i) return fail(RecordReason::normal_count);

  // The counts now fit the record, hence memory.
  const MeshView mesh{{record.data() + header, static_cast<std::size_t>(p)},
                      {record.data() + positions_end, static_cast<std::size_t>(i)},
                      {record.data() + indices_end, static_cast<std::size_t>(n)}};

  // Branch-free reductions: one pass each, and NaN fails every comparison.
  bool positions_ok = true;
  for (std::size_t k = 0; k < mesh.positions.size(); ++k)
    positions_ok &= std::fabs(mesh.positions[k]) <= kMaxCoordinate;
  if (!positions_ok) return fail(RecordReason::position_out_of_range);

  const std::uint64_t vertex_count = p / 3;
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < mesh.indices.size(); ++k) {
    const std::uint32_t index = mesh.indices[k];
    largest = index > largest ? index : largest;
  }
  if (i != 0 && largest >= vertex_count) return fail(RecordReason::index_out_of_range);

  constexpr double kLargest = std::numeric_limits<double>::max();
  bool normals_ok = true;
  for (std::size_t k = 0; k < mesh.normals.size(); ++k)
    normals_ok &= std::fabs(mesh.normals[k]) <= kLargest;
  if (!normals_ok) return fail(RecordReason::normal_not_finite);
  return mesh;
}

Result<Mesh, RecordReason> decode_record(std::span<const std::uint8_t> record) {
  auto view = check_record(record);
  if (!view) return fail(view.reason());
  try {
    Mesh mesh;
    copy_out(mesh.positions, view->positions.bytes(), view->positions.size());
    copy_out(mesh.indices, view->indices.bytes(), view->indices.size());
    copy_out(mesh.normals, view->normals.bytes(), view->normals.size());
    return mesh;
  } catch (const std::bad_alloc&) {
    return fail(RecordReason::out_of_memory);
  }
}

}  // namespace detail

// decode_record turns a failed allocation into out_of_memory itself.
std::optional<Mesh> Mesh::decode(std::span<const std::uint8_t> record) noexcept {
  return detail::decode_record(record).to_optional();
}

}  // namespace design_preview
