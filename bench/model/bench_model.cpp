// The preview decoder against the floor of what it does, measured in the same
// process and the same iterations: every benchmark times its floor and its
// subject back to back and reports subject / floor as `ratio`.
//
// The document is the largest the limits allow: 100,000 triangles in a
// version 2 stream of 7.8 MiB (the 8 MiB stream limit leaves room for corner
// normals on 80,000 of them; the other 20,000 are flat), deflated.
//
//   model   the document on disk     floor: pread of the deflated stream
//                                    member, ISA-L inflation with CRC-32 into
//                                    a fresh buffer, and one memcpy of the
//                                    10.8 MB vertex output into a fresh buffer
//   decode  manifest and stream      floor: one memcpy of the input and one of
//           bytes already in memory  the output, each into a fresh buffer
//   inspect the document with a      floor: `model` and `picture` of it, which
//           thumbnail, on disk       is what the extensions would do
//
// Page faults cost tens of microseconds each on the virtual machines we
// measure on, and whether a fresh buffer faults depends on what the allocator
// kept from the previous iteration. So that floor and subject stand on the
// same ground, the allocator is told to keep freed memory and to serve large
// blocks from its heap: after the first iteration neither pays for faults, and
// the ratios compare the work itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "design_preview/archive.hpp"
#include "design_preview/inspect.hpp"
#include "floor_versus.hpp"
#include "model/preview.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_record.hpp"

namespace {

namespace dp = design_preview;
namespace dw = design_writer;

// A wavy n × n grid over the unit square, scaled to `size`: 2n² triangles,
// (n + 1)² vertices, smooth corner normals when asked for.
dw::MeshRecord grid(int n, double size, double lift, bool normals) {
  dw::MeshRecord mesh{2, {}, {}, {}};
  auto height = [&](double x, double y) {
    return lift + 0.05 * size * std::sin(7 * x) * std::cos(5 * y);
  };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const double x = static_cast<double>(i) / n, y = static_cast<double>(j) / n;
      mesh.positions.insert(mesh.positions.end(), {x * size, y * size, height(x, y)});
    }
  auto corner_normal = [&](std::uint32_t v) {
    const double x = static_cast<double>(v % (n + 1)) / n, y = static_cast<double>(v / (n + 1)) / n;
    const double dx = 0.05 * 7 * std::cos(7 * x) * std::cos(5 * y);
    const double dy = -0.05 * 5 * std::sin(7 * x) * std::sin(5 * y);
    mesh.normals.insert(mesh.normals.end(), {-dx, -dy, 1.0});
  };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const std::uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      for (std::uint32_t v : {a, b, d, a, d, c}) {
        mesh.indices.push_back(v);
        if (normals) corner_normal(v);
      }
    }
  return mesh;
}

struct Fixture {
  std::string path;
  std::string path_with_picture;  // the same, with a 64 KiB thumbnail
  dw::Preview preview;
  std::uint64_t stream_offset = 0;      // of the stream member's data in the file
  std::uint64_t stream_compressed = 0;  // its compressed size
  std::size_t output_bytes = 0;

  Fixture() {
    const dw::MeshRecord smooth = grid(200, 10, 0, true);  // 80,000 triangles
    const dw::MeshRecord flat = grid(100, 4, 3, false);    // 20,000 triangles
    preview = dw::lay_out_preview(std::vector<dw::PreviewMesh>{
        {dw::encode_record(smooth), std::array<float, 3>{0.8f, 0.3f, 0.2f}},
        {dw::encode_record(flat), std::nullopt}});
    if (preview.stream.size() > dp::kStreamLimit) throw std::logic_error("stream over its limit");
    output_bytes = 3 * dp::kMaxTriangles * sizeof(dp::Vertex);

    const dw::Bytes zip = dw::design_document(preview).build();
    path = (std::filesystem::temp_directory_path() / "bench-model.bwx").string();
    dw::write_file(path, zip);
    // A valid PNG header padded to 64 KiB: `picture` checks the header and
    // reads the whole member, whatever the pixels.
    dw::Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                     'I',  'H', 'D', 'R', 0,    0,    1,    0,    0, 0, 0, 192};
    png.resize(64 * 1024, 0x5A);
    path_with_picture = (std::filesystem::temp_directory_path() / "bench-inspect.bwx").string();
    dw::design_document(preview, {.container_format = "brindlewax-container/1", .thumbnail = png})
        .write(path_with_picture);
    // Local headers follow one another from the start: find the stream's.
    for (std::size_t p = 0; p + 30 <= zip.size();) {
      auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | zip[at + i];
        return v;
      };
      if (le(p, 4) != 0x04034b50) throw std::logic_error("member not found");
      const std::size_t name_length = le(p + 26, 2), extra = le(p + 28, 2);
      const std::uint64_t compressed = le(p + 18, 4);
      const std::string_view name(reinterpret_cast<const char*>(&zip[p + 30]), name_length);
      if (name == dp::kStreamMember) {
        stream_offset = p + 30 + name_length + extra;
        stream_compressed = compressed;
        break;
      }
      p += 30 + name_length + extra + compressed;
    }
  }
  ~Fixture() {
    std::filesystem::remove(path);
    std::filesystem::remove(path_with_picture);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Page faults taken by this thread so far.
long faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// `work`, adding the page faults it takes to `total`.
template <class Work>
auto counting_faults(long& total, Work& work) {
  return [&total, &work] {
    const long before = faults();
    work();
    total += faults() - before;
  };
}

// Floor and subject timed by bench::floor_versus on the thread's processor
// time, with the page faults each takes.
template <class Floor, class Subject>
void compare(benchmark::State& state, Floor floor, Subject subject) {
  long floor_faults = 0, subject_faults = 0;
  const auto timing = bench::floor_versus<bench::ThreadCpuClock>(
      state, counting_faults(floor_faults, floor), counting_faults(subject_faults, subject));
  const double n = timing.iterations();
  state.counters["floor_ms"] = timing.floor_mean() * 1e3;
  state.counters["subject_ms"] = timing.subject_mean() * 1e3;
  state.counters["ratio"] = timing.ratio();
  state.counters["floor_faults"] = static_cast<double>(floor_faults) / n;
  state.counters["subject_faults"] = static_cast<double>(subject_faults) / n;
}

void BM_model_largest_document(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::size_t stream_size = f.preview.stream.size();
  const auto output_source = std::make_unique<std::uint8_t[]>(f.output_bytes);
  std::memset(output_source.get(), 1, f.output_bytes);
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open");

  auto floor = [&] {
    auto compressed = std::make_unique_for_overwrite<std::uint8_t[]>(f.stream_compressed);
    if (::pread(fd, compressed.get(), f.stream_compressed, static_cast<off_t>(f.stream_offset)) !=
        static_cast<ssize_t>(f.stream_compressed))
      throw std::runtime_error("pread");
    auto inflated = std::make_unique_for_overwrite<std::uint8_t[]>(stream_size);
    inflate_state inflater;
    isal_inflate_init(&inflater);
    inflater.crc_flag = ISAL_GZIP_NO_HDR;
    inflater.next_in = compressed.get();
    inflater.avail_in = static_cast<std::uint32_t>(f.stream_compressed);
    inflater.next_out = inflated.get();
    inflater.avail_out = static_cast<std::uint32_t>(stream_size);
    if (isal_inflate(&inflater) != ISAL_DECOMP_OK || inflater.block_state != ISAL_BLOCK_FINISH)
      throw std::runtime_error("inflate");
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(f.output_bytes);
    std::memcpy(output.get(), output_source.get(), f.output_bytes);
    benchmark::DoNotOptimize(inflater.crc);
    benchmark::DoNotOptimize(output.get());
    benchmark::ClobberMemory();
  };
  auto subject = [&] {
    auto model = dp::model(f.path);
    if (!model || model->vertices.size() != 3 * dp::kMaxTriangles)
      throw std::runtime_error("model refused the document");
    benchmark::DoNotOptimize(model->vertices.data());
  };
  compare(state, floor, subject);
  ::close(fd);
  state.counters["stream_MiB"] = static_cast<double>(stream_size) / (1 << 20);
  state.counters["compressed_percent"] = 100.0 * f.stream_compressed / stream_size;
}

void BM_decode_in_memory(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto manifest = std::span(reinterpret_cast<const std::uint8_t*>(f.preview.manifest.data()),
                                  f.preview.manifest.size());
  const dw::Bytes& stream = f.preview.stream;
  const auto output_source = std::make_unique<std::uint8_t[]>(f.output_bytes);
  std::memset(output_source.get(), 1, f.output_bytes);

  auto floor = [&] {
    auto input = std::make_unique_for_overwrite<std::uint8_t[]>(stream.size());
    std::memcpy(input.get(), stream.data(), stream.size());
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(f.output_bytes);
    std::memcpy(output.get(), output_source.get(), f.output_bytes);
    benchmark::DoNotOptimize(input.get());
    benchmark::DoNotOptimize(output.get());
    benchmark::ClobberMemory();
  };
  auto subject = [&] {
    auto model = dp::decode(manifest, stream);
    if (!model) throw std::runtime_error("decode refused the preview");
    benchmark::DoNotOptimize(model->vertices.data());
  };
  compare(state, floor, subject);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(manifest.size() + stream.size()));
}

// Where decode's time goes: the first stage (manifest, stream walk, records
// copied out and checked) and the second (bounds, normals, unrolled
// vertices), each against the same memcpy floor.
void BM_decode_stages(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto manifest = std::span(reinterpret_cast<const std::uint8_t*>(f.preview.manifest.data()),
                                  f.preview.manifest.size());
  const dw::Bytes& stream = f.preview.stream;
  double first = 0, second = 0;
  for (auto _ : state) {
    const double t0 = bench::ThreadCpuClock::now();
    auto list = dp::detail::decode_meshes(manifest, stream);
    const double t1 = bench::ThreadCpuClock::now();
    auto model = dp::detail::assemble(*list);
    const double t2 = bench::ThreadCpuClock::now();
    if (!model) throw std::runtime_error("assembly refused the preview");
    benchmark::DoNotOptimize(model->vertices.data());
    first += t1 - t0;
    second += t2 - t1;
    state.SetIterationTime(t2 - t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_stage_ms"] = first / n * 1e3;
  state.counters["second_stage_ms"] = second / n * 1e3;
}

// The inspector does the extensions' reads and checks once more, and lists
// the archive; it should cost about what they cost together.
void BM_inspect_largest_document(benchmark::State& state) {
  const Fixture& f = fixture();
  auto floor = [&] {
    auto model = dp::model(f.path_with_picture);
    auto picture = dp::picture(f.path_with_picture);
    if (!model || !picture) throw std::runtime_error("the document was refused");
    benchmark::DoNotOptimize(model->vertices.data());
    benchmark::DoNotOptimize(picture->bytes.data());
  };
  auto subject = [&] {
    const dp::Report report = dp::inspect(f.path_with_picture);
    if (!report.model.usable() || !report.picture.usable())
      throw std::runtime_error("inspect refused the document");
    benchmark::DoNotOptimize(report.model.facts->radius);
  };
  compare(state, floor, subject);
}

BENCHMARK(BM_model_largest_document)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inspect_largest_document)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_in_memory)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_stages)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
