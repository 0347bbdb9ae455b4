// Shading programs: the text with its generated entry table is compiled as
// C++ against our header of the shading language, into a shared object that
// is loaded and asked for its table of entry points.
//
// A compiled program is looked up first among those shipped with the product,
// then in the user's cache, and only then compiled.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "compiler_run.hpp"
#include "entry_table.hpp"
#include "program_cache.hpp"
#include "sha256.hpp"
#include "swgpu/gpu.hpp"

namespace swgpu {
namespace {

// Programs compiled privately, by user key: a cache that cannot be used
// must not mean a compile for every view of the process.
std::mutex g_private_mutex;
std::map<std::string, std::shared_ptr<Program>> g_private_programs;

std::shared_ptr<Program> compiled_privately(const std::string& user_key) {
  std::lock_guard lock(g_private_mutex);
  const auto found = g_private_programs.find(user_key);
  return found == g_private_programs.end() ? nullptr : found->second;
}

std::optional<std::string> full_text(std::string_view source, std::string& error) {
  const auto table = entry_table(source, error);
  if (!table) return std::nullopt;
  std::string full(source);
  full += *table;
  return full;
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? std::string(t) : std::string("/tmp");
}

// A private folder to compile in: in the cache when there is one, else in
// the temporary folder.
std::optional<WorkFolder> work_folder(const std::optional<ProgramFolder>& cache) {
  if (cache)
    if (auto work = WorkFolder::make(cache->fd.get(), cache->path, "work-")) return work;
  const std::string parent = temp_root();
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::nullopt;
  return WorkFolder::make(parent_fd.get(), parent, "work-");
}

// An object built in its work folder as program.so, with its record.
struct Built {
  std::string error;
  Record record;
  std::optional<WorkFolder> work;
};

// Compiles the text in a private work folder: in the cache when there is
// one, else in the temporary folder.
Built build(const std::string& full_source, const std::optional<ProgramFolder>& cache) {
  if (cache) remove_leftovers(*cache);
  Built b{{}, {}, work_folder(cache)};
  if (!b.work) {
    b.error = "error: cannot make a folder to compile in under " + temp_root();
    return b;
  }
  const BuildResult r = build_object(full_source, *b.work, cache_settings().limit);
  std::optional<Record> record =
      r.error.empty() ? measure_object(b.work->fd(), "program.so", Owner::us) : std::nullopt;
  if (!record)
    b.error = r.error.empty() ? "error: the compiler made no usable object" : r.error;
  else
    b.record = {record->size, record->sha256, r.built_by};
  return b;
}

// The built object renamed under its digest in its work folder, for a
// private load: the loader takes a name it has loaded before for the same
// object.
std::optional<std::string> private_object(const Built& b) {
  const std::string named = object_name(b.record.sha256);
  if (::renameat(b.work->fd(), "program.so", b.work->fd(), named.c_str()) != 0) return std::nullopt;
  const auto again = measure_object(b.work->fd(), named, Owner::us);
  if (!again || again->sha256 != b.record.sha256) return std::nullopt;
  return b.work->path() + "/" + named;
}

// Where the built object is to be loaded from: the cache when it could be
// stored there, else its private folder.
std::optional<std::string> place(const Built& b, const std::optional<ProgramFolder>& cache,
                                 const std::string& user_key, bool& stored) {
  stored = cache && b.work->parent_path() == cache->path &&
           store(*cache, b.work->fd(), user_key, b.record);
  if (stored) return lookup(*cache, user_key, true);
  return private_object(b);
}

}  // namespace

std::shared_ptr<Program> Program::load(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* table_sym = static_cast<const bw_msl_function*>(::dlsym(handle, BW_MSL_TABLE_SYMBOL));
  auto* count_sym = static_cast<const unsigned*>(::dlsym(handle, BW_MSL_COUNT_SYMBOL));
  auto* version_sym = static_cast<const unsigned*>(::dlsym(handle, BW_MSL_VERSION_SYMBOL));
  if (!table_sym || !count_sym || !version_sym || *version_sym != BW_MSL_ABI_VERSION) {
    ::dlclose(handle);
    return nullptr;
  }
  std::shared_ptr<Program> p(new Program());
  p->handle_ = handle;
  p->table_ = table_sym;
  p->count_ = *count_sym;
  return p;
}

Program::~Program() {
  if (handle_) ::dlclose(handle_);
}

const bw_msl_function* Program::find(std::string_view name) const {
  for (unsigned i = 0; i < count_; ++i)
    if (table_[i].name && name == table_[i].name) return &table_[i];
  return nullptr;
}

std::vector<std::string> Program::function_names() const {
  std::vector<std::string> names;
  for (unsigned i = 0; i < count_; ++i) names.emplace_back(table_[i].name);
  return names;
}

ProgramEnvironment program_environment() {
  const CacheSettings s = cache_settings();
  ProgramEnvironment e;
  e.compiler = resolve_program(compiler_command()[0]);
  e.user_cache = s.cache;
  e.user_cache_usable = open_user_cache(s, false) && ::access(s.cache.c_str(), W_OK) == 0;
  e.shipped_programs = s.shipped;
  e.shipped_programs_usable = open_shipped_programs(s).has_value();
  return e;
}

// The same look-ups as compile's, without repairing what fails and without
// making the user's cache.
ProgramFound find_compiled_program(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return ProgramFound::nowhere;
  const CacheSettings s = cache_settings();
  const std::string key = program_key(*full_source);
  if (const auto shipped = open_shipped_programs(s); shipped && lookup(*shipped, key, false))
    return ProgramFound::shipped;
  if (const auto cache = open_user_cache(s, false);
      cache && lookup(*cache, user_cache_key(key), false))
    return ProgramFound::user_cache;
  return ProgramFound::nowhere;
}

Program::Result Program::compile(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return {nullptr, "error: " + error};
  const CacheSettings s = cache_settings();
  const std::string key = program_key(*full_source);
  // Shipped with the product: keyed by what decides the object, since the
  // machine it runs on may have no compiler to identify.
  if (const auto shipped = open_shipped_programs(s))
    if (const auto path = lookup(*shipped, key, false))
      if (auto p = load(*path)) return {p, {}};
  const std::string user_key = user_cache_key(key);
  const std::optional<ProgramFolder> cache = open_user_cache(s, true);
  if (cache)
    if (const auto path = lookup(*cache, user_key, true))
      if (auto p = load(*path)) return {p, {}};

  if (auto p = compiled_privately(user_key)) return {p, {}};
  const Built b = build(*full_source, cache);
  if (!b.error.empty()) return {nullptr, b.error};
  bool stored = false;
  const std::optional<std::string> path = place(b, cache, user_key, stored);
  std::shared_ptr<Program> p = path ? load(*path) : nullptr;
  if (!p) return {nullptr, "error: cannot load the compiled program"};
  if (!stored) {
    std::lock_guard lock(g_private_mutex);
    g_private_programs.emplace(user_key, p);
  }
  return {p, {}};
}

bool write_shipped_program(std::string_view source, const std::string& folder, std::string& error) {
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return false;
  const std::string key = program_key(*full_source);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  UniqueFd dir = open_trusted_folder(folder, Owner::us_or_root);
  if (!dir) {
    error = folder + " is not a folder that only its owner can write to";
    return false;
  }
  const Built b = build(*full_source, std::nullopt);
  if (!b.error.empty()) {
    error = b.error;
    return false;
  }
  const std::optional<std::string> bytes =
      read_trusted_file(b.work->fd(), "program.so", b.record.size, Owner::us);
  if (!bytes || sha256_hex(*bytes) != b.record.sha256 ||
      !publish_file(dir.get(), object_name(b.record.sha256), *bytes, 0644) ||
      !publish_file(dir.get(), key_name(key), b.record.file(key), 0644)) {
    error = "cannot write the compiled program into " + folder;
    return false;
  }
  return true;
}

}  // namespace swgpu
