// The software GPU behind the Metal stand-in: memory objects, shading
// programs compiled by the host C++ compiler, and a rasteriser for triangle
// lists. Plain C++; the Objective-C classes of the stand-in wrap these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// vector members of records they read or write.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  // Zero-filled.
  explicit AlignedBytes(std::size_t size);
  // Room for at least `size` bytes, contents undefined; keeps the storage
  // when it is large enough already.
  void reserve_uninitialised(std::size_t size);
  std::byte* data() { return reinterpret_cast<std::byte*>(chunks_.get()); }
  const std::byte* data() const { return reinterpret_cast<const std::byte*>(chunks_.get()); }
  std::size_t size() const { return size_; }

 private:
  struct alignas(16) Chunk {
    std::byte b[16];
  };
  std::unique_ptr<Chunk[]> chunks_;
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
  std::byte* pixels() { return bytes_.data(); }
  const std::byte* pixels() const { return bytes_.data(); }

  Texture(PixelFormat format, std::uint32_t width, std::uint32_t height);

 private:
  PixelFormat format_;
  std::uint32_t width_, height_;
  AlignedBytes bytes_;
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

// Applies the load actions of a pass to its attachments.
void begin_pass(const PassTargets& targets);

// Rasterises `count` vertices from `start` as a triangle list: no culling,
// top-left fill rule, clip space mapped as the platform does (y up, depth 0
// to 1), early depth test, colour written as BGRA8 unorm with saturation.
// A draw whose bindings are incomplete or whose targets do not match the
// pipeline draws nothing and returns false. Once `deadline` has passed the
// draw stops part-way (the caller sees it on the deadline).
bool draw_triangles(const PassTargets& targets, const Pipeline& pipeline, const DepthState& depth,
                    const Bindings& bindings, std::uint32_t start, std::uint32_t count,
                    const Deadline* deadline = nullptr);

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
bool write_shipped_program(std::string_view source, const std::string& folder, std::string& error);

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

// How many times the compiler has run in this process.
std::uint64_t compiler_runs();

}  // namespace swgpu
