// The model view on the software GPU, against the floor of what a frame
// must do at least, measured in the same process and the same iterations:
//
//   frame   the largest model (100,000 triangles) at 1600 x 1200 pixels, on
//           one thread and on every processor the process may use
//           floor: writing every pixel of a colour and a depth target once
//   create  ModelView::create of that model with the program already cached
//           floor: copying the model's vertex bytes once
//   handover  14 runs of the worker pool of every processor (a frame's,
//           when a draw ran a batch of chunks at a time; now 3), each of
//           64 jobs of about a microsecond
//           floor: the same jobs called one after another by the caller
//
// Each iteration runs floor and subject back to back; the reported time is
// the subject's (manual time), the counters carry both means, the ratio
// subject / floor, and frames per second.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "floor_versus.hpp"
#include "standin/appkit.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "swgpu/gpu.hpp"
#include "viewer/model_view.hpp"

namespace {

// Processor time of every thread of the process: on a shared machine the
// wall time of a parallel frame depends on how many processors others
// leave free, its processor time much less.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Context switches of every thread of the process so far: the voluntary
// ones are sleeps (each a wake-up to come), which the load changes far less
// than it changes times; the others are threads the system set aside.
struct Switches {
  double voluntary = 0, involuntary = 0;
};
Switches process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_nvcsw), static_cast<double>(u.ru_nivcsw)};
}

// A closed sphere of exactly 100,000 triangles (250 slices x 200 stacks, the
// caps' quads kept whole), radius 1, unrolled three vertices per triangle
// with smooth normals and one colour: the model's largest size.
design_preview::PreviewModel sphere() {
  constexpr int slices = 250, stacks = 200;
  design_preview::PreviewModel m;
  m.radius = 1;
  m.vertices.reserve(std::size_t{slices} * stacks * 6);
  auto at = [](int i, int j) {
    const double theta = 2 * M_PI * i / slices, phi = M_PI * j / stacks;
    const float x = static_cast<float>(std::sin(phi) * std::cos(theta));
    const float y = static_cast<float>(std::sin(phi) * std::sin(theta));
    const float z = static_cast<float>(std::cos(phi));
    return design_preview::Vertex{{x, y, z}, {x, y, z}, {0.62f, 0.66f, 0.72f}};
  };
  for (int j = 0; j < stacks; ++j)
    for (int i = 0; i < slices; ++i) {
      const auto a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      for (const auto& v : {a, b, c, a, c, d}) m.vertices.push_back(v);
    }
  return m;
}

constexpr double kWidthPoints = 800, kHeightPoints = 600, kScale = 2;  // 1600 x 1200 pixels

void setup() {
  // Steady state: large blocks stay with the process once freed. Otherwise
  // glibc's moving mmap threshold decides, depending on what ran before,
  // whether each 10 MB vertex buffer lands on fresh pages, and the page
  // faults (tens of microseconds each on virtual machines) swamp the
  // figures.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  swgpu::set_program_cache_directory(BW_BENCH_PROGRAM_CACHE);
  // Warm the cache so that neither benchmark pays for the compile.
  macos::Object warm = viewer::ModelView::create(sphere());
  standin::drain_autorelease_pool();
}

// A frame's floor. Pointers and values, not the vectors a lambda would
// reach through its captures: through those, the compiler cannot tell that
// the stores leave the vectors' own bounds alone, and writes one pixel at a
// time.
void fill_targets(std::uint32_t* color, float* depth, std::size_t pixels, std::uint32_t value) {
  std::fill_n(color, pixels, value);
  std::fill_n(depth, pixels, static_cast<float>(value));
}

void BM_Frame(benchmark::State& state) {
  setup();
  // The device, made with the view, takes its thread count from here.
  const unsigned threads =
      state.range(0) ? static_cast<unsigned>(state.range(0)) : swgpu::default_gpu_threads();
  swgpu::set_default_gpu_threads(threads);
  macos::Object view = viewer::ModelView::create(sphere());
  standin::appkit::set_backing_scale(view.get(), kScale);
  standin::send<void>(view.get(), "setFrame:", CGRect{{0, 0}, {kWidthPoints, kHeightPoints}});
  standin::drain_autorelease_pool();
  const std::size_t pixels =
      static_cast<std::size_t>(kWidthPoints * kScale * kHeightPoints * kScale);
  std::vector<std::uint32_t> color(pixels);
  std::vector<float> depth(pixels);

  double cpu_total = 0;
  Switches switches;
  std::uint32_t tick = 0;
  const auto timing = bench::floor_versus(
      state,
      [&] {
        fill_targets(color.data(), depth.data(), pixels, ++tick);
        benchmark::DoNotOptimize(color.data());
        benchmark::DoNotOptimize(depth.data());
        benchmark::ClobberMemory();
      },
      [&] {
        const double c1 = process_cpu_seconds();
        const Switches s1 = process_switches();
        viewer::ModelView::draw(view.get());
        standin::drain_autorelease_pool();
        const Switches s2 = process_switches();
        cpu_total += process_cpu_seconds() - c1;
        switches.voluntary += s2.voluntary - s1.voluntary;
        switches.involuntary += s2.involuntary - s1.involuntary;
      });
  const auto image =
      standin::metal::last_presented(viewer::ModelView::state(view.get())->gpu.layer.get());
  if (!image || image->width != 1600 || image->height != 1200)
    state.SkipWithError("no 1600 x 1200 frame");
  state.counters["floor_ms"] = timing.floor_mean() * 1e3;
  state.counters["frame_ms"] = timing.subject_mean() * 1e3;
  state.counters["ratio"] = timing.ratio();
  state.counters["fps"] = timing.iterations() / timing.subject_seconds();
  state.counters["cpu_ms"] = cpu_total / timing.iterations() * 1e3;
  state.counters["sleeps"] = switches.voluntary / timing.iterations();
  state.counters["preempted"] = switches.involuntary / timing.iterations();
  state.counters["threads"] = threads;
  view = {};
  standin::drain_autorelease_pool();
  swgpu::set_default_gpu_threads(0);
}
// 0: all processors.
BENCHMARK(BM_Frame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_Create(benchmark::State& state) {
  setup();
  const design_preview::PreviewModel model = sphere();
  const std::size_t bytes = model.vertices.size() * sizeof(design_preview::Vertex);
  std::vector<unsigned char> copy(bytes);
  bench::FloorVersus timing;
  for (auto _ : state) {
    design_preview::PreviewModel input = model;  // consumed by create; not timed
    macos::Object view;
    timing.time(
        state,
        [&] {
          std::memcpy(copy.data(), model.vertices.data(), bytes);
          benchmark::DoNotOptimize(copy.data());
          benchmark::ClobberMemory();
        },
        [&] { view = viewer::ModelView::create(std::move(input)); });
    if (!view) state.SkipWithError("no view");
    view = {};
    standin::drain_autorelease_pool();
  }
  state.counters["floor_ms"] = timing.floor_mean() * 1e3;
  state.counters["create_ms"] = timing.subject_mean() * 1e3;
  state.counters["compiles"] = static_cast<double>(swgpu::compiler_runs());
  state.counters["ratio"] = timing.ratio();
}
// A job of about a microsecond of arithmetic.
void tiny_job(void* sink, std::size_t i, unsigned) {
  double x = static_cast<double>(i);
  for (int k = 0; k < 300; ++k) x = x * 1.0000001 + 1e-9;
  benchmark::DoNotOptimize(x);
  benchmark::DoNotOptimize(sink);
}

void BM_Handover(benchmark::State& state) {
  constexpr int kRuns = 14, kJobs = 64;
  swgpu::WorkerPool pool(swgpu::default_gpu_threads());
  const auto timing = bench::floor_versus(
      state,
      [&] {
        for (int r = 0; r < kRuns; ++r)
          for (std::size_t i = 0; i < kJobs; ++i) tiny_job(nullptr, i, 0);
      },
      [&] {
        for (int r = 0; r < kRuns; ++r) pool.run(kJobs, &tiny_job, nullptr);
      });
  state.counters["floor_us_per_run"] = timing.floor_mean() / kRuns * 1e6;
  state.counters["us_per_run"] = timing.subject_mean() / kRuns * 1e6;
  state.counters["ratio"] = timing.ratio();
  state.counters["threads"] = pool.threads();
}
BENCHMARK(BM_Handover)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK(BM_Create)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
