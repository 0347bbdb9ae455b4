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

Evidence bytes_at(std::span<const std::uint8_t> record, std::size_t at, std::size_t count) {
  Evidence seen{.at = at, .byte_count = static_cast<std::uint8_t>(count)};
  std::memcpy(seen.bytes, record.data() + at, count);
  return seen;
}

Evidence counts_of(const MeshHeader& header) {
  return {.counts = {header.positions, header.indices, header.normals}, .header = header.size};
}

// The number of the first value that `ok` refuses; there is one.
template <class T, class Ok>
std::size_t first_refused(const StreamArray<T>& values, Ok ok) {
  std::size_t k = 0;
  while (k + 1 < values.size() && ok(values[k])) ++k;
  return k;
}

// Evidence of a value out of range: its vertex or corner in `at`.
Evidence refused_value(const StreamArray<double>& values, std::size_t k, Evidence seen) {
  seen.at = k / 3;
  seen.value = values[k];
  return seen;
}

// The values of a record whose counts fit. Branch-free reductions: one pass
// each, and NaN fails every comparison; only a refusal looks again, for the
// first value at fault.
std::optional<Failure<RecordReason>> check_values(const MeshView& mesh, const Evidence& counts) {
  auto in_range = [](double v) { return std::fabs(v) <= kMaxCoordinate; };
  bool positions_ok = true;
  for (std::size_t k = 0; k < mesh.positions.size(); ++k)
    positions_ok &= in_range(mesh.positions[k]);
  if (!positions_ok) {
    const std::size_t k = first_refused(mesh.positions, in_range);
    return fail(RecordReason::position_out_of_range, refused_value(mesh.positions, k, counts));
  }

  const std::uint64_t vertex_count = mesh.positions.size() / 3;
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < mesh.indices.size(); ++k) {
    const std::uint32_t index = mesh.indices[k];
    largest = index > largest ? index : largest;
  }
  if (!mesh.indices.empty() && largest >= vertex_count) {
    const std::size_t k =
        first_refused(mesh.indices, [vertex_count](std::uint32_t v) { return v < vertex_count; });
    Evidence seen = counts;
    seen.at = k / 3;
    seen.found = mesh.indices[k];
    seen.limit = vertex_count;
    return fail(RecordReason::index_out_of_range, seen);
  }

  auto finite = [](double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); };
  bool normals_ok = true;
  for (std::size_t k = 0; k < mesh.normals.size(); ++k) normals_ok &= finite(mesh.normals[k]);
  if (!normals_ok) {
    const std::size_t k = first_refused(mesh.normals, finite);
    return fail(RecordReason::normal_not_finite, refused_value(mesh.normals, k, counts));
  }
  return std::nullopt;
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

Result<MeshHeader, RecordReason> read_mesh_header(std::span<const std::uint8_t> record) {
  constexpr std::size_t kMagicSize = kMeshMagicPrefix.size() + 1;  // with the version digit
  const std::uint64_t size = record.size();
  if (size < kMagicSize) return fail(RecordReason::too_short, {.found = size, .limit = kMagicSize});
  if (std::memcmp(record.data(), kMeshMagicPrefix.data(), kMeshMagicPrefix.size()) != 0)
    return fail(RecordReason::bad_magic, bytes_at(record, 0, kMeshMagicPrefix.size()));
  const std::uint8_t digit = record[kMeshMagicPrefix.size()];
  if (digit != '1' && digit != '2')
    return fail(RecordReason::bad_version, bytes_at(record, kMeshMagicPrefix.size(), 1));
  const bool v2 = digit == '2';
  MeshHeader header{.size = v2 ? kMeshHeaderV2 : kMeshHeaderV1};
  if (size < header.size)
    return fail(RecordReason::too_short, {.found = size, .limit = header.size});
  header.positions = load_u64(record.data() + 8);
  header.indices = load_u64(record.data() + 16);
  header.normals = v2 ? load_u64(record.data() + 24) : 0;
  return header;
}

Result<MeshView, RecordReason> check_record(std::span<const std::uint8_t> record) {
  auto read = read_mesh_header(record);
  if (!read) return read.failure();
  const MeshHeader& h = read.value();
  const std::uint64_t size = record.size();
  const std::uint64_t header = h.size;
  // P, I and N: position values, indices and normal values.
  const std::uint64_t p = h.positions;
  const std::uint64_t i = h.indices;
  const std::uint64_t n = h.normals;
  const Evidence counts = counts_of(h);

  // Every product and partial sum is checked before it is formed.
  if (p > kMax64 / 8 || i > kMax64 / 4 || n > kMax64 / 8)
    return fail(RecordReason::size_overflow, counts);
  if (8 * p > kMax64 - header) return fail(RecordReason::size_overflow, counts);
  const std::uint64_t positions_end = header + 8 * p;
  if (4 * i > kMax64 - positions_end) return fail(RecordReason::size_overflow, counts);
  const std::uint64_t indices_end = positions_end + 4 * i;
  if (8 * n > kMax64 - indices_end) return fail(RecordReason::size_overflow, counts);
  const std::uint64_t total = indices_end + 8 * n;

  if (p % 3 != 0 || i % 3 != 0) return fail(RecordReason::not_multiple_of_three, counts);
  if (total != size) {
    Evidence mismatch = counts;
    mismatch.found = size;
    mismatch.limit = total;
    return fail(RecordReason::length_mismatch, mismatch);
  }
  // i ≤ size / 4, so 3 × i cannot overflow here.
  if (n != 0 && n != 3 * i) return fail(RecordReason::normal_count, counts);

  // The counts now fit the record, hence memory.
  const MeshView mesh{{record.data() + header, static_cast<std::size_t>(p)},
                      {record.data() + positions_end, static_cast<std::size_t>(i)},
                      {record.data() + indices_end, static_cast<std::size_t>(n)}};
  if (auto fault = check_values(mesh, counts)) return *fault;
  return mesh;
}

Result<Mesh, RecordReason> decode_record(std::span<const std::uint8_t> record) {
  auto view = check_record(record);
  if (!view) return view.failure();
  try {
    Mesh mesh;
    copy_out(mesh.positions, view->positions.bytes(), view->positions.size());
    copy_out(mesh.indices, view->indices.bytes(), view->indices.size());
    copy_out(mesh.normals, view->normals.bytes(), view->normals.size());
    return mesh;
  } catch (const std::bad_alloc&) {
    return fail(RecordReason::out_of_memory, counts_of(read_mesh_header(record).value()));
  }
}

}  // namespace detail

// decode_record turns a failed allocation into out_of_memory itself.
std::optional<Mesh> Mesh::decode(std::span<const std::uint8_t> record) noexcept {
  return detail::decode_record(record).to_optional();
}

}  // namespace design_preview
