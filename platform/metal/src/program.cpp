// Shading programs: the text with its generated entry table is compiled as
// C++ against our header of the shading language, into a shared object that
// is loaded and asked for its table of entry points.
//
// A compiled program is looked up first among those shipped with the
// product, then in the user's cache, and only then compiled, in a private
// folder; the cache keeps a copy when it can. What is loaded is the very
// bytes that were checked, copied into a sealed memory file, so no rename,
// swap or link between the check and the load can change what runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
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
#include "swgpu/gpu.hpp"

namespace swgpu {
namespace {

constexpr const char* kWorkPrefix = "brindlewax-metal-";

// Loaded objects by digest, each in a sealed memory file that stays open for
// the life of the process: the loader knows an object by the name it was
// loaded under (/proc/self/fd/N), so that name must keep meaning the same
// bytes.
std::mutex g_objects_mutex;
std::map<std::string, UniqueFd> g_objects;

// Programs compiled privately, by cache setting and user key: a cache that
// cannot be used must not mean a compile for every view of the process.
std::mutex g_private_mutex;
std::map<std::string, std::shared_ptr<Program>> g_private_programs;

// The name to load a checked object under, or nothing.
std::optional<std::string> sealed_copy(const CheckedObject& o) {
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  std::lock_guard lock(g_objects_mutex);
  auto found = g_objects.find(o.sha256);
  if (found == g_objects.end()) {
    UniqueFd fd(::memfd_create("brindlewax-program", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || !write_all(fd.get(), o.bytes) || ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0)
      return std::nullopt;
    found = g_objects.emplace(o.sha256, std::move(fd)).first;
  }
  return "/proc/self/fd/" + std::to_string(found->second.get());
}

std::shared_ptr<Program> compiled_privately(const std::string& private_key) {
  std::lock_guard lock(g_private_mutex);
  const auto found = g_private_programs.find(private_key);
  return found == g_private_programs.end() ? nullptr : found->second;
}

void keep_private(const std::string& private_key, std::shared_ptr<Program> p) {
  std::lock_guard lock(g_private_mutex);
  g_private_programs.emplace(private_key, std::move(p));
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

// A private folder to compile in: in the temporary folder, else in the
// user's cache; what killed compiles left there goes first.
std::optional<WorkFolder> work_folder(const std::optional<ProgramFolder>& cache) {
  const std::string temp = temp_root();
  const UniqueFd temp_fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (temp_fd) {
    remove_leftovers(temp_fd.get(), kWorkPrefix);
    if (auto work = WorkFolder::make(temp_fd.get(), temp, kWorkPrefix)) return work;
  }
  if (!cache) return std::nullopt;
  return WorkFolder::make(cache->fd.get(), cache->path, kWorkPrefix);
}

// What a look-up found, and where it looked.
struct Search {
  std::optional<CheckedObject> object;
  ProgramFound where = ProgramFound::nowhere;
  std::string user_key;
  std::optional<ProgramFolder> cache;  // the user's, when it can be used
  std::string private_key;             // of a program compiled without the cache
};

// The shipped programs first, keyed by what decides the object (the machine
// may have no compiler to identify), then the user's cache. With `repair`,
// the cache is made when missing and entries that fail are removed.
Search search(const std::string& full_source, bool repair) {
  const CacheSettings s = cache_settings();
  const std::string key = program_key(full_source);
  Search r;
  if (const auto shipped = open_shipped_programs(s)) {
    r.object = lookup(*shipped, key, false);
    if (r.object && shipped_object_allowed(r.object->sha256)) {
      r.where = ProgramFound::shipped;
      return r;
    }
    r.object.reset();
  }
  r.user_key = user_cache_key(key);
  r.private_key = s.cache + "\n" + r.user_key;
  r.cache = open_user_cache(s, repair);
  if (r.cache && (r.object = lookup(*r.cache, r.user_key, repair)))
    r.where = ProgramFound::user_cache;
  return r;
}

// An object compiled in a private folder, with its record.
struct Built {
  std::string error;
  CheckedObject object;
  Record record;
};

Built build(const std::string& full_source, const std::optional<ProgramFolder>& cache) {
  if (cache) {
    remove_leftovers(cache->fd.get(), kWorkPrefix);
    remove_old_entries(*cache);
  }
  const std::optional<WorkFolder> work = work_folder(cache);
  if (!work) return {"error: cannot make a folder to compile in under " + temp_root(), {}, {}};
  const BuildResult r = build_object(full_source, *work, cache_settings().limit);
  if (!r.error.empty()) return {r.error, {}, {}};
  std::optional<CheckedObject> object = read_object(work->fd(), "program.so", Owner::us);
  if (!object) return {"error: the compiler made no usable object", {}, {}};
  const Record record{object->bytes.size(), object->sha256, r.built_by};
  return {{}, std::move(*object), record};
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

ProgramFound find_compiled_program(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  return full_source ? search(*full_source, false).where : ProgramFound::nowhere;
}

Program::Result Program::compile(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return {nullptr, "error: " + error};
  const auto load_checked = [](const CheckedObject& o) -> std::shared_ptr<Program> {
    const std::optional<std::string> name = sealed_copy(o);
    return name ? load(*name) : nullptr;
  };
  const Search found = search(*full_source, true);
  if (found.object)
    if (auto p = load_checked(*found.object)) return {p, {}};
  if (auto p = compiled_privately(found.private_key)) return {p, {}};
  const Built b = build(*full_source, found.cache);
  if (!b.error.empty()) return {nullptr, b.error};
  // A cache that is full, read-only or gone by now only keeps nothing.
  const bool kept =
      found.cache && store(*found.cache, found.user_key, b.record, b.object.bytes, 0600);
  std::shared_ptr<Program> p = load_checked(b.object);
  if (!p) return {nullptr, "error: cannot load the compiled program"};
  if (!kept) keep_private(found.private_key, p);
  return {p, {}};
}

bool write_shipped_program(std::string_view source, const std::string& folder, std::string& error,
                           std::string* sha256) {
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return false;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  UniqueFd fd = open_trusted_folder(folder, Owner::us_or_root);
  if (!fd) {
    error = folder + " is not a folder that only its owner can write to";
    return false;
  }
  const ProgramFolder shipped{std::move(fd), folder, Owner::us_or_root};
  const Built b = build(*full_source, std::nullopt);
  if (!b.error.empty()) {
    error = b.error;
    return false;
  }
  const std::string key = program_key(*full_source);
  const bool stored = store(shipped, key, b.record, b.object.bytes, 0644);
  const std::optional<CheckedObject> written = stored ? lookup(shipped, key, false) : std::nullopt;
  if (!written || written->sha256 != b.record.sha256) {
    error = "cannot write the compiled program into " + folder;
    return false;
  }
  if (sha256) *sha256 = b.record.sha256;
  return true;
}

}  // namespace swgpu
