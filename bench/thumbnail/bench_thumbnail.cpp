// Whole thumbnail requests, our host process against the desktop's own
// office thumbnailer, on the same PNG in a ZIP document: the two programs run
// alternately, so both see the same machine load, and the ratio of their
// medians is what is reported.
//
//   bench_thumbnail [RUNS] [PEER]     RUNS per program (default 15),
//                                     PEER default gsf-office-thumbnailer
#include <cairo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pictures.hpp"
#include "writer/zip_builder.hpp"

// Times two programs as separate child processes and prints one Markdown table row per picture.
// main writes each generated PNG into two documents, one per program, and then passes each command
// line to run, which spawns the process, waits for it and returns its figures. The first two
// rounds are thrown away; later figures collect in one vector per program and measure, and median
// reduces each vector to the number printed. A child that cannot start, fails or leaves no output
// ends the whole benchmark with status 1.
extern char** environ;

namespace {

using design_writer::Bytes;

// A rendered design, compressing about as badly as a photograph, and a
// chart of flat colour that compresses well.
constexpr test_support::PhotoLook kPhoto{.format = CAIRO_FORMAT_RGB24,
                                         .seed = 2024,
                                         .grain_shift = 26,
                                         .grain_levels = 8,
                                         .edges = false};
constexpr test_support::ChartLook kChart{.format = CAIRO_FORMAT_RGB24,
                                         .bars = 24,
                                         .shade_step = 0.03,
                                         .line_width = 3,
                                         .line_step = 5,
                                         .line_wave = 0.01,
                                         .marks = 0};

// One child process from spawn to exit. The CPU time and faults come from the usage record that
// wait4 fills in; faults counts only minor ones, those served without disk input.
struct Run {
  double ms;      // wall clock
  double cpu_ms;  // user + system
  long faults;
};

// Runs the program and checks that it wrote `output`.
Run run(const std::vector<std::string>& args, const std::string& output) {
  // Removes the previous run's output, so that the existence check after the child exits proves
  // this run wrote it. On the first run there is nothing to remove, and the failure is ignored.
  unlink(output.c_str());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must therefore outlive the spawn. The cast
  // is needed because posix_spawnp takes pointers to non-const char.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output and error are discarded, which keeps its messages out of the
  // table.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Started before the spawn, so the wall time includes process creation and program loading.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN would add up all
  // children waited for so far.
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || access(output.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "%s wrote no thumbnail\n", argv[0]);
    std::exit(1);
  }
  auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_minflt};
}

// Sorts its own copy, leaving the caller's vector in run order. With an even count it takes the
// upper middle value: 4 values give index 2, 15 give index 7. The vector must not be empty.
template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to 1, so the medians always
  // have a value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string peer = argc > 2 ? argv[2] : "gsf-office-thumbnailer";
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench-thumbnail-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);

  struct Picture {
    const char* name;
    Bytes png;
  };
  std::vector<Picture> pictures;
  using test_support::chart_like, test_support::photo_like, test_support::png_of;
  pictures.push_back({"photo 256x256", png_of(photo_like(256, 256, kPhoto))});
  pictures.push_back({"photo 1024x1024", png_of(photo_like(1024, 1024, kPhoto))});
  pictures.push_back({"photo 2100x2100", png_of(photo_like(2100, 2100, kPhoto))});
  pictures.push_back({"chart 1600x1200", png_of(chart_like(1600, 1200, kChart))});

  std::printf(
      "%d alternating runs each, output 256; medians of whole processes: wall clock, CPU time "
      "(user + system) and page faults\n\n",
      runs);
  std::printf(
      "| picture | PNG bytes | ours wall ms | ours CPU ms | ours faults | peer wall ms | peer CPU "
      "ms | peer faults | peer/ours wall | peer/ours CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Picture& p : pictures) {
    // The same picture, stored, where each program looks for it.
    const std::string ours_doc = dir + "/picture.brindlewax";
    design_writer::make_design_document()
        .add("cache/thumbnail.png", p.png, {.method = design_writer::kStored})
        .write(ours_doc);
    const std::string peer_doc = dir + "/picture.odg";
    design_writer::ZipBuilder odf;
    // OpenDocument expects mimetype as the first entry and uncompressed, so this add must stay
    // ahead of the thumbnail's.
    odf.add("mimetype", std::string_view("application/vnd.oasis.opendocument.graphics"),
            {.method = design_writer::kStored});
    odf.add("Thumbnails/thumbnail.png", p.png, {.method = design_writer::kStored});
    odf.write(peer_doc);
    // The output path is element 2 here and element 4 in theirs; the calls to run pick it by that
    // index, so reordering the arguments means changing those too.
    const std::vector<std::string> ours = {BW_THUMBNAIL_EXTENSION, ours_doc, dir + "/ours.png",
                                           "256"};
    const std::vector<std::string> theirs = {peer, "-i", peer_doc, "-o", dir + "/peer.png",
                                             "-s", "256"};

    for (int i = 0; i < 2; ++i) {  // warm the page cache and the loader
      run(ours, ours[2]);
      run(theirs, theirs[4]);
    }
    std::vector<double> ours_ms, peer_ms, ours_cpu, peer_cpu;
    std::vector<long> ours_faults, peer_faults;
    for (int i = 0; i < runs; ++i) {
      // Alternate which goes first, so neither always follows the other.
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs ours then theirs, round 1 theirs then ours, and so on.
        const bool mine = (k == 0) == (i % 2 == 0);
        Run r = mine ? run(ours, ours[2]) : run(theirs, theirs[4]);
        (mine ? ours_ms : peer_ms).push_back(r.ms);
        (mine ? ours_cpu : peer_cpu).push_back(r.cpu_ms);
        (mine ? ours_faults : peer_faults).push_back(r.faults);
      }
    }
    const double a = median(ours_ms), b = median(peer_ms);
    const double ac = median(ours_cpu), bc = median(peer_cpu);
    // The last two columns divide the peer's median by ours, so above 1 means ours is faster: 30
    // ms against 20 ms prints 1.50.
    std::printf("| %s | %zu | %.1f | %.1f | %ld | %.1f | %.1f | %ld | **%.2f** | **%.2f** |\n",
                p.name, p.png.size(), a, ac, median(ours_faults), b, bc, median(peer_faults), b / a,
                bc / ac);
    // Shows each finished row at once even when output goes to a pipe or file.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
