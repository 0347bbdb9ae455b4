// The software GPU behind the Metal stand-in: memory objects, shading
// programs compiled by the host C++ compiler, and a rasteriser for triangle
// lists. Plain C++; the Objective-C classes of the stand-in wrap these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bw_msl_abi.h"

namespace swgpu {

// Values as the platform numbers them, so the Objective-C layer passes them
// through unchanged.
enum class PixelFormat : std::uint64_t { invalid = 0, bgra8_unorm = 80, depth32_float = 252 };
enum class CompareFunction : std::uint64_t {
  never = 0,
  less = 1,
  equal = 2,
  less_equal = 3,
  greater = 4,
  not_equal = 5,
  greater_equal = 6,
  always = 7
};
enum class LoadAction : std::uint64_t { dont_care = 0, load = 1, clear = 2 };
enum class StoreAction : std::uint64_t { dont_care = 0, store = 1 };

// Largest texture side; keeps rasteriser coordinates well inside 64-bit
// fixed-point arithmetic.
inline constexpr std::uint32_t kMaxTextureSide = 16384;

// Memory with the 16-byte alignment that shading programs assume for
// vector members of records they read or write. Large blocks are mapped on
// their own and asked for huge pages: a frame's targets and a model's
// vertices are written once soon after they are made, and first touch of
// each small page costs tens of microseconds on virtual machines.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  // Zero-filled.
  explicit AlignedBytes(std::size_t size);
  // Room for at least `size` bytes, contents undefined; keeps the storage
  // when it is large enough already. True when the storage is new and known
  // to read as zeros.
  bool reserve_uninitialised(std::size_t size);
  std::byte* data() { return bytes_.get(); }
  const std::byte* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Release {
    std::size_t mapped;  // bytes mapped, or 0 for the heap
    void operator()(std::byte* p) const;
  };
  // Returns true when the memory is fresh from the system, hence zero.
  bool allocate(std::size_t size);
  std::unique_ptr<std::byte, Release> bytes_;
  std::size_t size_ = 0;
};

class Buffer {
 public:
  // A buffer holding a copy of `length` bytes (zeros when bytes is null).
  Buffer(const void* bytes, std::size_t length);
  std::byte* contents() { return bytes_.data(); }
  const std::byte* contents() const { return bytes_.data(); }
  std::size_t length() const { return bytes_.size(); }

 private:
  AlignedBytes bytes_;
};

class Texture {
 public:
  // Null for an unsupported format or a side of 0 or above kMaxTextureSide.
  static std::shared_ptr<Texture> make(PixelFormat format, std::uint32_t width,
                                       std::uint32_t height);

  PixelFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t bytes_per_row() const { return std::size_t{width_} * 4; }
  // A texture nobody has written reads as zeros; storage is filled on first
  // use rather than at creation, so a pass that clears it touches its pages
  // only once.
  std::byte* pixels() {
    if (!defined_) define_as_zeros();
    return bytes_.data();
  }
  const std::byte* pixels() const { return const_cast<Texture*>(this)->pixels(); }
  // For a writer about to set every pixel.
  std::byte* pixels_to_overwrite() {
    defined_ = true;
    return bytes_.data();
  }

  Texture(PixelFormat format, std::uint32_t width, std::uint32_t height);

 private:
  void define_as_zeros();
  PixelFormat format_;
  std::uint32_t width_, height_;
  AlignedBytes bytes_;
  bool defined_ = false;
};

// A compiled shading program, loaded into the process. A text compiled
// before is found among the programs shipped with the product (keyed by the
// text, the headers and the flags) or in the user's cache (keyed by those
// and the compiler); otherwise compiling runs the host C++ compiler (CXX,
// else c++) over the text with our header of the shading language, within
// the compile time limit.
class Program {
 public:
  struct Result {
    std::shared_ptr<Program> program;  // null on failure
    std::string error;                 // the compiler's messages, or why
  };
  static Result compile(std::string_view source);

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The function of that name, or null.
  const bw_msl_function* find(std::string_view name) const;
  std::vector<std::string> function_names() const;

 private:
  Program() = default;
  static std::shared_ptr<Program> load(const std::string& path);
  void* handle_ = nullptr;
  const bw_msl_function* table_ = nullptr;
  unsigned count_ = 0;
};

// A function found in a program; keeps the program loaded.
struct Function {
  std::shared_ptr<Program> program;
  const bw_msl_function* entry = nullptr;
};

struct PipelineDescription {
  std::shared_ptr<const Function> vertex;
  std::shared_ptr<const Function> fragment;
  PixelFormat color = PixelFormat::invalid;
  PixelFormat depth = PixelFormat::invalid;
};

class Pipeline {
 public:
  struct Result {
    std::shared_ptr<Pipeline> pipeline;
    std::string error;
  };
  static Result make(const PipelineDescription& description);
  const PipelineDescription& description() const { return description_; }

 private:
  explicit Pipeline(PipelineDescription d) : description_(std::move(d)) {}
  PipelineDescription description_;
};

struct DepthState {
  CompareFunction compare = CompareFunction::always;
  bool write = false;
};

struct ColorAttachment {
  Texture* texture = nullptr;
  LoadAction load = LoadAction::dont_care;
  double clear[4] = {0, 0, 0, 1};
  StoreAction store = StoreAction::dont_care;
};

struct DepthAttachment {
  Texture* texture = nullptr;
  LoadAction load = LoadAction::dont_care;
  double clear = 1.0;
  StoreAction store = StoreAction::dont_care;
};

struct PassTargets {
  ColorAttachment color;
  DepthAttachment depth;
};

struct Bindings {
  const void* vertex[BW_MSL_MAX_BUFFERS] = {};
  const void* fragment[BW_MSL_MAX_BUFFERS] = {};
};

// Threads that share the work of a pass. A device keeps one for its whole
// life, so a frame starts no thread. `threads` counts the calling thread,
// which always takes part; 1 runs everything on the caller.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  unsigned threads() const { return threads_; }

  // Calls job(context, i, thread) for every i below n, spread over the
  // threads (thread numbers 0 to threads() - 1, 0 is the caller), and
  // returns when all calls have returned. One run at a time per pool.
  void run(std::size_t n, void (*job)(void* context, std::size_t i, unsigned thread),
           void* context);

  // Scratch memory of the rasteriser, kept between draws.
  struct Scratch;
  Scratch& scratch() { return *scratch_; }

 private:
  struct Shared;
  void start();
  void serve(unsigned thread);
  unsigned threads_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Scratch> scratch_;
};

// Threads a new device's pool has: the processors this process may use,
// unless set_default_gpu_threads chose otherwise (0 restores that).
unsigned default_gpu_threads();
void set_default_gpu_threads(unsigned threads);

// The GPU's watchdog: the moment past which a command buffer's work is
// stopped. Polling it is cheap; once passed it stays passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::time_point end) : end_(end) {}
  bool passed() const {
    if (passed_.load(std::memory_order_relaxed)) return true;
    if (std::chrono::steady_clock::now() < end_) return false;
    passed_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  std::chrono::steady_clock::time_point end_;
  mutable std::atomic<bool> passed_{false};
};

// How long one command buffer's work may run (default 5 s, or the
// milliseconds in SWGPU_COMMAND_TIME_LIMIT_MS).
void set_command_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds command_time_limit();

// Applies the load actions of a pass to its attachments. `workers` may be
// null (the caller does all the work).
void begin_pass(const PassTargets& targets, WorkerPool* workers = nullptr);

// Rasterises `count` vertices from `start` as a triangle list: no culling,
// top-left fill rule, clip space mapped as the platform does (y up, depth 0
// to 1), early depth test, colour written as BGRA8 unorm with saturation.
// Every pixel sees the triangles in draw order, whatever the number of
// threads, so the result does not depend on it. A draw whose bindings are
// incomplete or whose targets do not match the pipeline draws nothing and
// returns false. Once `deadline` has passed the draw stops part-way (the
// caller sees it on the deadline); it is polled per chunk of vertices, per
// tile and every few triangles within a tile.
bool draw_triangles(const PassTargets& targets, const Pipeline& pipeline, const DepthState& depth,
                    const Bindings& bindings, std::uint32_t start, std::uint32_t count,
                    const Deadline* deadline = nullptr, WorkerPool* workers = nullptr);

// Where compiled programs are kept. The default is a per-user cache folder
// ($XDG_CACHE_HOME or $HOME/.cache, then brindlewax-metal). It is used only
// while it is a folder of the effective user that no one else can write;
// otherwise programs compile in a private temporary folder and nothing is
// kept.
void set_program_cache_directory(std::string path);
std::string program_cache_directory();

// Where the programs shipped with the product are (default: the
// Resources/metal-programs folder of the running executable's bundle).
void set_shipped_program_directory(std::string path);

// Compiles `source` through the same path as Program::compile and places the
// result in `folder` (made if missing) as a shipped program; the build
// does this for the texts the product ships. False with a reason on failure.
// With `sha256`, the digest of the shipped object is given back, for the
// product to hold (see set_shipped_program_digests).
bool write_shipped_program(std::string_view source, const std::string& folder, std::string& error,
                           std::string* sha256 = nullptr);

// The digests (SHA-256, lower-case hex) of the only shipped objects that may
// be loaded. A product sets them from what its build shipped, so that a
// shipped folder rewritten after installation is not trusted on its keys
// alone. Without them (nullopt, the default), any shipped object that
// matches its key is.
void set_shipped_program_digests(std::optional<std::vector<std::string>> sha256s);

// How long one compiler run may take before it is stopped and the compile
// fails (60 s unless set).
void set_compile_time_limit(std::chrono::milliseconds limit);

// What the program cache finds around it, for tools that report on the
// environment.
struct ProgramEnvironment {
  std::string compiler;  // the compiler's executable, empty when none is found
  std::string user_cache;
  bool user_cache_usable = false;  // ours alone and writable
  std::string shipped_programs;
  bool shipped_programs_usable = false;
};
ProgramEnvironment program_environment();

// Where compiling `source` would find it compiled already, looked up as
// compile does but without writing, repairing or compiling anything. When it
// is nowhere, a compile needs a compiler; a user cache that cannot be used
// only means nothing is kept.
enum class ProgramFound { shipped, user_cache, nowhere };
ProgramFound find_compiled_program(std::string_view source);

// How many times the compiler has run in this process.
std::uint64_t compiler_runs();

}  // namespace swgpu
