// Peak resident memory of `open`, `picture` and `model` on hostile documents
// and on the largest valid one. Each call runs in a fresh child process
// (this program started again), and the peak is the child's own, from
// wait4's resource usage. A child started by exec inherits the peak of the
// memory it replaced, so the documents are written by children too and the
// parent stays as small as the program itself.
//
//   peak_archive [FOLDER]   writes the documents into FOLDER (default: a new
//                           folder under $TMPDIR, removed at the end; about
//                           1.2 GB of disk, 2 GiB more as a sparse file)
//
// Documents:
//   duplicates    4,000,000 central entries under 2 names (250 MB)
//   huge-names    2,000 distinct names of 60,000 bytes (120 MB)
//   whole-file    2 GiB sparse file whose end record declares 1 entry and a
//                 directory covering the whole file
//   most-names    10,000 distinct names of 65,535 bytes (656 MB)
//   largest-valid the largest valid document: an 8 MiB thumbnail and a
//                 100,000-triangle, 7.2 MB mesh stream
// and `none`, a child that only starts, for the program's own footprint.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "design_preview/archive.hpp"
#include "design_preview/model.hpp"
#include "writer/zip_builder.hpp"

extern char** environ;

namespace {

using design_writer::Bytes;

constexpr double kGoalMiB = 64;
constexpr auto kChildTimeout = std::chrono::seconds(120);

// ---------------------------------------------------------------------------
// Raw archive writing: the hostile shapes list far more central entries than
// any builder should hold in memory, so they are streamed out here.

class Out {
 public:
  explicit Out(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
  }
  ~Out() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void u16(std::uint32_t v) {
    bytes({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void bytes(std::initializer_list<std::uint8_t> b) { raw(b.begin(), b.size()); }
  void raw(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) throw std::runtime_error("write failed");
    offset_ += size;
  }
  void str(std::string_view s) { raw(s.data(), s.size()); }
  void seek(std::uint64_t offset) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) throw std::runtime_error("seek");
    offset_ = offset;
  }
  std::uint64_t offset() const { return offset_; }

 private:
  std::FILE* file_;
  std::uint64_t offset_ = 0;
};

struct Stored {
  std::string name;
  std::uint32_t crc;
  std::uint32_t size;
  std::uint64_t local_offset;
};

// A stored member's local header and data.
Stored write_local(Out& out, std::string name, std::string_view content) {
  const Bytes b(content.begin(), content.end());
  Stored s{std::move(name), design_writer::crc32_of(b), static_cast<std::uint32_t>(b.size()),
           out.offset()};
  out.u32(0x04034b50);
  out.u16(20);
  out.u16(0);  // flags
  out.u16(0);  // stored
  out.u32(0);  // time, date
  out.u32(s.crc);
  out.u32(s.size);
  out.u32(s.size);
  out.u16(static_cast<std::uint32_t>(s.name.size()));
  out.u16(0);
  out.str(s.name);
  out.str(content);
  return s;
}

// One central entry for `member`, listed under `name`.
void write_central(Out& out, const Stored& member, std::string_view name) {
  out.u32(0x02014b50);
  out.u16(20);
  out.u16(20);
  out.u16(0);
  out.u16(0);
  out.u32(0);
  out.u32(member.crc);
  out.u32(member.size);
  out.u32(member.size);
  out.u16(static_cast<std::uint32_t>(name.size()));
  out.u16(0);  // extra
  out.u16(0);  // comment
  out.u16(0);  // disk
  out.u16(0);  // internal attributes
  out.u32(0);  // external attributes
  out.u32(static_cast<std::uint32_t>(member.local_offset));
  out.str(name);
}

// ZIP64 end record and locator, then an end record with saturated counts.
void write_end(Out& out, std::uint64_t entries, std::uint64_t directory_offset,
               std::uint64_t directory_size) {
  const std::uint64_t zip64_end = out.offset();
  out.u32(0x06064b50);
  out.u64(44);
  out.u16(45);
  out.u16(45);
  out.u32(0);
  out.u32(0);
  out.u64(entries);
  out.u64(entries);
  out.u64(directory_size);
  out.u64(directory_offset);
  out.u32(0x07064b50);
  out.u32(0);
  out.u64(zip64_end);
  out.u32(1);
  out.u32(0x06054b50);
  out.u16(0);
  out.u16(0);
  out.u16(0xFFFF);
  out.u16(0xFFFF);
  out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, 0xFFFFFFFF)));
  out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_offset, 0xFFFFFFFF)));
  out.u16(0);
}

constexpr std::string_view kContainer = R"({"format":"brindlewax-container/1"})";

// `count` central entries; entry i is listed under name_of(i), and all point
// at the one container member (their local headers are never read by open).
template <class NameOf>
void write_listings(const std::string& path, std::uint64_t count, NameOf name_of) {
  Out out(path);
  const Stored container = write_local(out, "container.json", kContainer);
  const std::uint64_t directory = out.offset();
  write_central(out, container, container.name);
  for (std::uint64_t i = 0; i < count; ++i) write_central(out, container, name_of(i));
  write_end(out, count + 1, directory, out.offset() - directory);
}

void write_duplicates(const std::string& path) {
  // container.json and one other name, listed over and over.
  write_listings(path, 4'000'000, [](std::uint64_t i) -> std::string_view {
    return i % 2 == 0 ? "container.json" : "cache/thumbnail.png";
  });
}

void write_huge_names(const std::string& path) {
  std::string name(60'000, 'h');
  write_listings(path, 2'000, [&](std::uint64_t i) -> std::string_view {
    std::snprintf(name.data(), 16, "%015llu", static_cast<unsigned long long>(i));
    return name;
  });
}

void write_most_names(const std::string& path) {
  std::string name(65'535, 'm');
  write_listings(path, 9'999, [&](std::uint64_t i) -> std::string_view {
    std::snprintf(name.data(), 16, "%015llu", static_cast<unsigned long long>(i));
    return name;
  });
}

void write_whole_file(const std::string& path) {
  constexpr std::uint64_t kSize = design_preview::kMaxFileSize;
  Out out(path);
  const Stored container = write_local(out, "container.json", kContainer);
  write_central(out, container, container.name);
  out.seek(kSize - 22);
  out.u32(0x06054b50);
  out.u16(0);
  out.u16(0);
  out.u16(1);
  out.u16(1);
  out.u32(static_cast<std::uint32_t>(kSize - 22));  // the whole file before the end record
  out.u32(0);
  out.u16(0);
}

// 100,000 triangles over 250,000 shared vertices, one version-1 record.
Bytes largest_mesh() {
  constexpr std::uint64_t kVertices = 250'000;
  constexpr std::uint64_t kTriangles = 100'000;
  Bytes b(std::begin("BWMESH01"), std::begin("BWMESH01") + 8);
  auto put64 = [&b](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put32 = [&b](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put64(3 * kVertices);
  put64(3 * kTriangles);
  for (std::uint64_t v = 0; v < kVertices; ++v) {
    const double xyz[3] = {static_cast<double>(v % 500), static_cast<double>(v / 500),
                           static_cast<double>((v * 7) % 13)};
    for (double d : xyz) {
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      put64(bits);
    }
  }
  for (std::uint64_t t = 0; t < kTriangles; ++t)
    for (std::uint64_t k = 0; k < 3; ++k)
      put32(static_cast<std::uint32_t>((t * 2 + k) % kVertices));
  return b;
}

void write_largest_valid(const std::string& path) {
  const Bytes mesh = largest_mesh();
  const std::string manifest =
      R"({"format":"brindlewax-preview/1","meshes":[{"offset":0,"length":)" +
      std::to_string(mesh.size()) + "}]}";
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0,  13,
               'I',  'H', 'D', 'R', 0,    0,    16,   0,    0, 0, 16, 0};
  png.resize(design_preview::kThumbnailLimit, 0x5A);
  design_writer::make_design_document()
      .add("cache/preview.json", std::string_view(manifest))
      .add("cache/preview.bin", mesh)
      .add("cache/thumbnail.png", png)
      .write(path);
}

// ---------------------------------------------------------------------------

struct Document {
  const char* name;
  void (*write)(const std::string&);
};
const Document kDocuments[] = {
    {"duplicates", write_duplicates},       {"huge-names", write_huge_names},
    {"whole-file", write_whole_file},       {"most-names", write_most_names},
    {"largest-valid", write_largest_valid},
};

// A child's work: one call on one document, or writing one document.
int run_child(std::string_view what, const char* path) {
  for (const Document& d : kDocuments) {
    if (what == d.name) {
      d.write(path);
      return 0;
    }
  }
  bool ok = false;
  if (what == "open") ok = design_preview::open(path).has_value();
  if (what == "picture") ok = design_preview::picture(path).has_value();
  if (what == "model") ok = design_preview::model(path).has_value();
  if (what == "none") ok = true;
  return ok ? 0 : 1;
}

struct Measured {
  bool value = false;
  double peak_mib = 0;
  double seconds = 0;
};

Measured measure(const std::string& self, const char* what, const std::string& path) {
  const char* argv[] = {self.c_str(), "--child", what, path.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("cannot start a child");
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) throw std::runtime_error("wait4 failed");
    if (std::chrono::steady_clock::now() - start > kChildTimeout) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      throw std::runtime_error(std::string(what) + " on " + path + " took too long");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    throw std::runtime_error(std::string(what) + " on " + path + " ended abnormally");
  return {WEXITSTATUS(status) == 0, static_cast<double>(usage.ru_maxrss) / 1024.0,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child") return run_child(argv[2], argv[3]);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [FOLDER]\n", argv[0]);
    return 2;
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::filesystem::path folder;
  bool temporary = false;
  if (argc == 2) {
    folder = argv[1];
    std::filesystem::create_directories(folder);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "peak-archive-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    folder = pattern;
    temporary = true;
  }

  int over = 0;
  try {
    const Measured none = measure(self, "none", "/dev/null");
    std::printf("program alone: %.1f MiB\n\n", none.peak_mib);
    std::printf("%-14s %10s  %-8s %10s %9s  %s\n", "document", "size (MB)", "call", "peak (MiB)",
                "time (s)", "result");
    for (const Document& d : kDocuments) {
      const std::string path = (folder / (std::string(d.name) + ".bwx")).string();
      if (!measure(self, d.name, path).value) throw std::runtime_error("cannot write " + path);
      const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
      for (const char* call : {"open", "picture", "model"}) {
        const Measured m = measure(self, call, path);
        std::printf("%-14s %10.1f  %-8s %10.1f %9.3f  %s\n", d.name, mb, call, m.peak_mib,
                    m.seconds, m.value ? "value" : "nothing");
        if (m.peak_mib > kGoalMiB) ++over;
      }
      std::filesystem::remove(path);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    over = -1;
  }
  if (temporary) std::filesystem::remove_all(folder);
  if (over < 0) return 1;
  std::printf("\ngoal: at most %.0f MiB each; %d over\n", kGoalMiB, over);
  return over == 0 ? 0 : 1;
}
