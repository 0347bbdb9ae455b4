// The container reader against the floor of what it does, measured in the
// same process and the same iterations: every benchmark times its floor and
// its subject back to back and reports subject / floor as `ratio`.
//
//   open     a document of 10,000 members     floor: one pread of its central directory
//   picture  an 8 MiB stored thumbnail        floor: pread of the member into a fresh buffer
//                                             (also reported: the same plus ISA-L's CRC-32)
//   part     an 8 MiB deflated mesh member    floor: pread + libdeflate one-shot inflation
//                                             and CRC-32 into a fresh buffer
//
// `part` also reports zlib's streaming inflation of the same bytes against the
// same floor (`zlib_ratio`), for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "floor_versus.hpp"
#include "lib/container.hpp"
#include "unique_fd.hpp"
#include "writer/zip_builder.hpp"

namespace {

using design_preview::detail::UniqueFd;
using design_writer::Bytes;
using design_writer::kStored;
using design_writer::make_design_document;
using design_writer::ZipBuilder;

constexpr std::size_t kMemberBytes = 8'388'608;
constexpr std::size_t kMembers = 10'000;

// Where a member's data lies, read back from the written archive.
struct Located {
  std::uint64_t data_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
};

struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::uint32_t le16(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8);
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// The builder writes no comment and no ZIP64 records here.
DirectoryPlace directory_of(const Bytes& zip) {
  const std::size_t end = zip.size() - 22;
  if (le32(zip, end) != 0x06054b50) throw std::runtime_error("no end record");
  return {le32(zip, end + 16), le32(zip, end + 12)};
}

Located locate(const Bytes& zip, std::string_view name) {
  const DirectoryPlace dir = directory_of(zip);
  for (std::size_t p = dir.offset; p < dir.offset + dir.size;) {
    const std::size_t name_length = le16(zip, p + 28);
    const std::size_t record = 46 + name_length + le16(zip, p + 30) + le16(zip, p + 32);
    if (std::string_view(reinterpret_cast<const char*>(&zip[p + 46]), name_length) == name) {
      const std::size_t local = le32(zip, p + 42);
      return {local + 30 + le16(zip, local + 26) + le16(zip, local + 28), le32(zip, p + 20),
              le32(zip, p + 24), le32(zip, p + 16)};
    }
    p += record;
  }
  throw std::runtime_error("member not found");
}

// Vertices of a finely tessellated sphere as the preview stream carries them:
// position, normal and colour, three floats each.
Bytes mesh_like(std::size_t size) {
  Bytes out;
  out.reserve(size + 36);
  const int rings = 400;
  for (int i = 0; out.size() < size; ++i) {
    const double u = (i % (rings * rings)) / static_cast<double>(rings);
    const double theta = std::fmod(u, 1.0) * 2 * M_PI;
    const double phi = std::floor(u) / rings * M_PI;
    const float normal[3] = {static_cast<float>(std::sin(phi) * std::cos(theta)),
                             static_cast<float>(std::sin(phi) * std::sin(theta)),
                             static_cast<float>(std::cos(phi))};
    const float vertex[9] = {normal[0] * 12.5f,
                             normal[1] * 12.5f,
                             normal[2] * 12.5f,
                             normal[0],
                             normal[1],
                             normal[2],
                             0.8f,
                             0.55f,
                             0.2f};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(vertex);
    out.insert(out.end(), bytes, bytes + sizeof vertex);
  }
  out.resize(size);
  return out;
}

class Fixtures {
 public:
  Fixtures() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;

    ZipBuilder many = make_design_document();
    for (std::size_t i = 1; i < kMembers; ++i)
      many.add("cache/m" + std::to_string(i), std::string_view("x"), {.method = kStored});
    const Bytes many_bytes = many.build();
    many_directory = directory_of(many_bytes);
    many_path = write("many.bwx", many_bytes);

    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0,    13,
                 'I',  'H', 'D', 'R', 0,    0,    0x10, 0,    0, 0, 0x10, 0};
    png.resize(kMemberBytes, 0x5A);
    ZipBuilder thumbnail = make_design_document();
    thumbnail.add(std::string(design_preview::kThumbnailMember), png, {.method = kStored});
    const Bytes thumbnail_bytes = thumbnail.build();
    thumbnail_member = locate(thumbnail_bytes, design_preview::kThumbnailMember);
    thumbnail_path = write("thumbnail.bwx", thumbnail_bytes);

    ZipBuilder mesh = make_design_document();
    mesh.add("cache/preview.bin", mesh_like(kMemberBytes), {.level = 6});
    const Bytes mesh_bytes = mesh.build();
    mesh_member = locate(mesh_bytes, "cache/preview.bin");
    mesh_path = write("mesh.bwx", mesh_bytes);
  }
  ~Fixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string many_path, thumbnail_path, mesh_path;
  DirectoryPlace many_directory;
  Located thumbnail_member, mesh_member;

 private:
  std::string write(const char* name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    design_writer::write_file(path, bytes);
    return path;
  }
  std::filesystem::path dir_;
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

UniqueFd open_for_reading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("open " + path);
  return fd;
}

void pread_all(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) throw std::runtime_error("pread");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// The floor and subject timed by bench::floor_versus, with a peer if there
// is one; the counters carry the means and the ratios to the floor.
template <class Floor, class Subject, class Peer = bench::NoPeer>
void versus(benchmark::State& state, Floor&& floor, Subject&& subject, std::size_t bytes,
            const char* peer_name = nullptr, Peer&& peer = {}) {
  const auto timing = bench::floor_versus(state, floor, subject, peer);
  state.counters["floor_us"] = timing.floor_mean() * 1e6;
  state.counters["subject_us"] = timing.subject_mean() * 1e6;
  state.counters["ratio"] = timing.ratio();
  if (peer_name != nullptr) {
    state.counters[std::string(peer_name) + "_us"] = timing.peer_mean() * 1e6;
    state.counters[std::string(peer_name) + "_ratio"] = timing.peer_ratio();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(timing.iterations() * static_cast<double>(bytes)));
}

// A call of the reader, whose refusal fails the benchmark, against its
// floor: one pread of the `size` bytes it reads, at `offset`, into a fresh
// buffer.
template <class Call, class Peer = bench::NoPeer>
void read_versus_pread(benchmark::State& state, int fd, std::uint64_t offset, std::size_t size,
                       const char* refused, Call call, const char* peer_name = nullptr,
                       Peer&& peer = {}) {
  versus(
      state,
      [=] {
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        pread_all(fd, buffer.get(), size, offset);
        benchmark::DoNotOptimize(buffer.get());
      },
      [&] {
        auto result = call();
        if (!result) state.SkipWithError(refused);
        benchmark::DoNotOptimize(result);
      },
      size, peer_name, peer);
}

void BM_open_10000_members(benchmark::State& state) {
  Fixtures& f = fixtures();
  const UniqueFd fd = open_for_reading(f.many_path);
  read_versus_pread(state, fd.get(), f.many_directory.offset,
                    static_cast<std::size_t>(f.many_directory.size), "open failed",
                    [&] { return design_preview::detail::open_archive(f.many_path); });
}

void BM_picture_8MiB_stored(benchmark::State& state) {
  Fixtures& f = fixtures();
  const UniqueFd fd = open_for_reading(f.thumbnail_path);
  const auto size = static_cast<std::size_t>(f.thumbnail_member.uncompressed_size);
  read_versus_pread(
      state, fd.get(), f.thumbnail_member.data_offset, size, "picture failed",
      [&] { return design_preview::detail::read_picture(f.thumbnail_path); }, "pread_crc",
      // The floor plus the CRC-32 that a checked read cannot skip, to show how
      // much of the gap the check accounts for.
      [&] {
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        pread_all(fd.get(), buffer.get(), size, f.thumbnail_member.data_offset);
        if (crc32_gzip_refl(0, buffer.get(), size) != f.thumbnail_member.crc)
          state.SkipWithError("CRC-32 differs");
      });
}

// One-shot libdeflate: the whole compressed member read at once, inflated
// into a buffer of the final size, then its CRC-32.
void libdeflate_floor(int fd, const Located& m, libdeflate_decompressor* d) {
  const auto in_size = static_cast<std::size_t>(m.compressed_size);
  const auto out_size = static_cast<std::size_t>(m.uncompressed_size);
  auto in = std::make_unique_for_overwrite<std::uint8_t[]>(in_size);
  pread_all(fd, in.get(), in_size, m.data_offset);
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);
  std::size_t produced = 0;
  if (libdeflate_deflate_decompress(d, in.get(), in_size, out.get(), out_size, &produced) !=
          LIBDEFLATE_SUCCESS ||
      produced != out_size || libdeflate_crc32(0, out.get(), out_size) != m.crc)
    throw std::runtime_error("libdeflate floor failed");
  benchmark::DoNotOptimize(out.get());
}

// zlib streaming in 256 KiB input pieces, the way a streaming reader feeds it.
void zlib_streaming(int fd, const Located& m) {
  constexpr std::size_t kChunk = 256 * 1024;
  const auto out_size = static_cast<std::size_t>(m.uncompressed_size);
  auto in = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_out = out.get();
  z.avail_out = static_cast<uInt>(out_size);
  std::uint64_t offset = m.data_offset;
  std::uint64_t left = m.compressed_size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) break;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
      pread_all(fd, in.get(), n, offset);
      offset += n;
      left -= n;
      z.next_in = in.get();
      z.avail_in = static_cast<uInt>(n);
    }
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.total_out != out_size || crc32_z(0, out.get(), out_size) != m.crc)
    throw std::runtime_error("zlib inflation failed");
  benchmark::DoNotOptimize(out.get());
}

void BM_part_8MiB_deflated(benchmark::State& state) {
  Fixtures& f = fixtures();
  const UniqueFd fd = open_for_reading(f.mesh_path);
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  auto archive = design_preview::detail::open_archive(f.mesh_path);
  if (!archive) {
    state.SkipWithError("open failed");
    return;
  }
  versus(
      state, [&] { libdeflate_floor(fd.get(), f.mesh_member, d.get()); },
      [&] {
        auto bytes = design_preview::detail::read_part(*archive, "cache/preview.bin", kMemberBytes);
        if (!bytes) state.SkipWithError("part failed");
        benchmark::DoNotOptimize(bytes);
      },
      kMemberBytes, "zlib", [&] { zlib_streaming(fd.get(), f.mesh_member); });
  state.counters["compressed_percent"] =
      100.0 * static_cast<double>(f.mesh_member.compressed_size) / kMemberBytes;
}

}  // namespace

BENCHMARK(BM_open_10000_members)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_picture_8MiB_stored)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_part_8MiB_deflated)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
