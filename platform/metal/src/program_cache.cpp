/*
 * Keeps compiled objects in a folder as pairs of files: the object, named by the SHA-256 of its
 * bytes, and a key file, named by the SHA-256 of the key, holding a record of the object and then
 * the whole key. Callers take cache_settings, open a folder with open_shipped_programs or
 * open_user_cache, then pass it to lookup or store. A hit needs the same key text and an object
 * whose size and digest match the record. remove_old_entries and remove_leftovers clear what
 * earlier generators and ended processes left behind.
 */
#include "program_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "compiler_run.hpp"
#include "embedded_headers.hpp"
#include "executable_folder.hpp"
#include "sha256.hpp"
#include "swgpu/gpu.hpp"

namespace swgpu {
namespace {

// Bump when the generated entry table or the compile flags change meaning.
constexpr std::string_view kGeneratorVersion = "bw-msl-generator 2";
// Keys hold the program text and the headers; objects of our programs are a
// few hundred kilobytes. Anything larger is not ours.
constexpr std::size_t kMaxKeyFile = 16u << 20;
constexpr std::size_t kMaxObjectFile = 256u << 20;
constexpr const char* kShippedFolder = "metal-programs";

std::mutex g_settings_mutex;
std::string g_cache_directory;    // empty: the default
std::string g_shipped_directory;  // empty: the default
std::chrono::milliseconds g_compile_limit{60'000};

std::string default_cache_directory() {
  // A relative or empty value is passed over. With neither variable usable the result is empty,
  // and open_user_cache then gives no cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/brindlewax-metal";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.cache/brindlewax-metal";
  return {};
}

// Contents/MacOS/<executable> -> Contents/Resources/metal-programs
std::string default_shipped_directory() {
  const std::optional<std::string> folder = executable::folder();
  if (!folder) return {};
  return *folder + "/../Resources/" + kShippedFolder;
}

// True for an empty string, so callers check the length as well.
bool all_of_set(const std::string& s, const char* set) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return std::strchr(set, c) != nullptr; });
}

// The value of a "name: value" line of a record.
bool parse_line(const std::string& line, Record& r, bool& has_size) {
  if (line.rfind("object-size: ", 0) == 0) {
    const std::string digits = line.substr(13);
    if (digits.empty() || digits.size() > 12 || !all_of_set(digits, "0123456789")) return false;
    r.size = std::stoull(digits);
    has_size = true;
  } else if (line.rfind("object-sha256: ", 0) == 0) {
    r.sha256 = line.substr(15);
  } else if (line.rfind("built-by: ", 0) == 0) {
    r.built_by = line.substr(10);
  }
  // Lines with other names are let through; Record::parse checks afterwards that the size and a
  // full digest were there.
  return true;
}

// Whether `name` is a leftover of a process that is gone, and if so
// whether it is a folder.
std::optional<bool> leftover(const std::string& name, std::string_view work_prefix) {
  if (name.starts_with(work_prefix)) {
    // For brindlewax-metal-1234-k3x9qa the prefix ends at 17 and the next dash is at 21, which
    // gives 1234.
    const std::size_t pid = work_prefix.size();
    const std::size_t dash = name.find('-', pid);
    if (dash != std::string::npos && process_gone(std::string_view(name).substr(pid, dash - pid)))
      return true;
  } else if (name.size() > 4 && name.ends_with(".tmp")) {
    // Undoes temp_suffix from the right: in K.key.1234.0.tmp the search starts before .tmp, finds
    // the dot at 10 and then the one at 5, and the text between them is 1234.
    const std::size_t counter = name.rfind('.', name.size() - 5);
    const std::size_t pid = counter == std::string::npos ? counter : name.rfind('.', counter - 1);
    if (pid != std::string::npos &&
        process_gone(std::string_view(name).substr(pid + 1, counter - pid - 1)))
      return false;
  }
  return std::nullopt;
}

std::vector<std::string> entries(int dir) {
  std::vector<std::string> names;
  // Opening "." gives a separate read position, which a duplicate of dir would share. The list
  // includes . and .., which the caller's suffix tests pass over.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// "<64 hex digits><suffix>", the names of this layout.
bool digest_named(const std::string& name, std::string_view suffix) {
  return name.size() == 64 + suffix.size() && name.ends_with(suffix) &&
         all_of_set(name.substr(0, 64), "0123456789abcdef");
}

// The object a key file of this generator names, or nothing for a key of
// another layout or generator. Only the head of the file is read: the
// record, then the compiler's two lines, then the generator's.
std::optional<std::string> current_object(int dir, const std::string& key_file) {
  struct stat st {};
  const UniqueFd fd = open_trusted_file(dir, key_file, st, Owner::us);
  if (!fd) return std::nullopt;
  // The record, the two compiler lines and the generator line must fit in these 4096 bytes;
  // otherwise the key counts as not current and remove_old_entries deletes it.
  const auto head =
      read_all(fd.get(), std::min<std::size_t>(static_cast<std::size_t>(st.st_size), 4096));
  const std::size_t blank = head ? head->find("\n\n") : std::string::npos;
  if (blank == std::string::npos) return std::nullopt;
  std::size_t line = blank + 2;
  for (int skip = 0; skip < 2 && line != std::string::npos; ++skip) {
    line = head->find('\n', line);
    if (line != std::string::npos) ++line;
  }
  // The newline belongs to the comparison: without it, version 2 would also match the start of
  // version 20.
  if (line == std::string::npos ||
      head->compare(line, kGeneratorVersion.size() + 1, std::string(kGeneratorVersion) + "\n") != 0)
    return std::nullopt;
  const std::size_t sha = head->find("object-sha256: ");
  if (sha == std::string::npos || sha > blank) return std::nullopt;
  return object_name(head->substr(sha + 15, 64));
}

}  // namespace

void set_program_cache_directory(std::string path) {
  std::lock_guard lock(g_settings_mutex);
  g_cache_directory = std::move(path);
}

std::string program_cache_directory() {
  return cache_settings().cache;
}

void set_shipped_program_directory(std::string path) {
  std::lock_guard lock(g_settings_mutex);
  g_shipped_directory = std::move(path);
}

void set_compile_time_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_settings_mutex);
  g_compile_limit = limit;
}

// Made on first use: products set the digests from a static initialiser.
struct ShippedDigests {
  std::mutex mutex;
  // Unset lets every shipped object through, an empty list none.
  std::optional<std::vector<std::string>> allowed;
};
ShippedDigests& shipped_digests() {
  // A local static is ready whenever it is first called for, even before this unit's own globals
  // are set up, and its construction is thread-safe.
  static ShippedDigests digests;
  return digests;
}

void set_shipped_program_digests(std::optional<std::vector<std::string>> sha256s) {
  ShippedDigests& d = shipped_digests();
  std::lock_guard lock(d.mutex);
  d.allowed = std::move(sha256s);
}

bool shipped_object_allowed(const std::string& sha256) {
  ShippedDigests& d = shipped_digests();
  std::lock_guard lock(d.mutex);
  return !d.allowed || std::find(d.allowed->begin(), d.allowed->end(), sha256) != d.allowed->end();
}

CacheSettings cache_settings() {
  std::lock_guard lock(g_settings_mutex);
  return {g_cache_directory.empty() ? default_cache_directory() : g_cache_directory,
          g_shipped_directory.empty() ? default_shipped_directory() : g_shipped_directory,
          g_compile_limit};
}

// Holds what the object is built from but not the compiler, which user_cache_key adds. Each header
// and the source follow their length, so text moved from one to the other cannot give the same
// key. The generator version has to stay the first line, where current_object looks for it.
std::string program_key(const std::string& full_source) {
  std::string key;
  key += kGeneratorVersion;
  key += "\nflags:";
  for (const std::string& f : compile_flags()) key += " " + f;
  key += "\nheader bw_msl_abi.h " + std::to_string(std::strlen(embedded::kAbiHeader)) + "\n";
  key += embedded::kAbiHeader;
  key += "\nheader metal_stdlib " + std::to_string(std::strlen(embedded::kMetalStdlib)) + "\n";
  key += embedded::kMetalStdlib;
  key += "\nsource " + std::to_string(full_source.size()) + "\n";
  key += full_source;
  return key;
}

// Puts two lines before the program key, exactly the two that current_object skips. The same
// source under another compiler command thus gets a key of its own.
std::string user_cache_key(const std::string& key) {
  const std::vector<std::string> compiler = compiler_command();
  std::string user_key = "compiler:";
  for (const std::string& w : compiler) user_key += " " + w;
  user_key += "\nidentity: " + compiler_identity(resolve_program(compiler[0])) + "\n" + key;
  return user_key;
}

// built_by must hold no blank line and not end in a newline, because parse splits the file at the
// first empty line.
std::string Record::file(const std::string& key) const {
  return "object-size: " + std::to_string(size) + "\nobject-sha256: " + sha256 +
         "\nbuilt-by: " + built_by + "\n\n" + key;
}

std::optional<Record> Record::parse(const std::string& file, const std::string& key) {
  const std::size_t blank = file.find("\n\n");
  // The whole key is compared, so the file name's digest alone never decides a hit.
  if (blank == std::string::npos || file.compare(blank + 2, std::string::npos, key) != 0)
    return std::nullopt;
  Record r;
  std::istringstream lines(file.substr(0, blank));
  bool has_size = false;
  for (std::string line; std::getline(lines, line);)
    if (!parse_line(line, r, has_size)) return std::nullopt;
  if (!has_size || r.sha256.size() != 64 || !all_of_set(r.sha256, "0123456789abcdef"))
    return std::nullopt;
  return r;
}

std::optional<CheckedObject> read_object(int dir, const std::string& name, Owner owner) {
  struct stat st {};
  UniqueFd fd = open_trusted_file(dir, name, st, owner);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > kMaxObjectFile) return std::nullopt;
  std::optional<std::string> bytes = read_all(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  // Taken from the bytes in memory, so the digest describes what the caller gets, whatever happens
  // to the file.
  const std::string digest = sha256_hex(*bytes);
  return CheckedObject{std::move(*bytes), digest};
}

std::string object_name(const std::string& sha256) {
  return sha256 + ".so";
}

std::string key_name(const std::string& key) {
  return sha256_hex(key) + ".key";
}

std::optional<ProgramFolder> open_shipped_programs(const CacheSettings& s) {
  if (s.shipped.empty()) return std::nullopt;
  UniqueFd fd = open_trusted_folder(s.shipped, Owner::us_or_root);
  if (!fd) return std::nullopt;
  return ProgramFolder{std::move(fd), s.shipped, Owner::us_or_root};
}

// The cache base ($XDG_CACHE_HOME or ~/.cache) is made 0700 when it is
// missing and its parent is a folder of ours; nothing further up is made.
static bool make_cache_base(const std::string& cache) {
  // For /h/.cache/x the base is /h/.cache and the parent /h. A cache directly under the root has
  // no base to make.
  const std::size_t slash = cache.rfind('/');
  if (slash == 0 || slash == std::string::npos) return false;
  const std::string base = cache.substr(0, slash);
  const std::size_t parent_slash = base.rfind('/');
  const std::string parent = parent_slash == 0 ? "/" : base.substr(0, parent_slash);
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  // EEXIST is fine: another process may have made it meanwhile.
  return ::mkdir(base.c_str(), 0700) == 0 || errno == EEXIST;
}

std::optional<ProgramFolder> open_user_cache(const CacheSettings& s, bool create) {
  if (s.cache.empty() || s.cache[0] != '/') return std::nullopt;
  // The base is made only when the first mkdir reports ENOENT. Results are otherwise ignored,
  // since open_trusted_folder decides whether there is a folder to use.
  if (create && ::mkdir(s.cache.c_str(), 0700) != 0 && errno == ENOENT && make_cache_base(s.cache))
    ::mkdir(s.cache.c_str(), 0700);
  UniqueFd fd = open_trusted_folder(s.cache, Owner::us);
  if (!fd) return std::nullopt;
  return ProgramFolder{std::move(fd), s.cache, Owner::us};
}

std::optional<CheckedObject> lookup(const ProgramFolder& folder, const std::string& key,
                                    bool repair) {
  const std::string name = key_name(key);
  struct stat st {};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const std::optional<std::string> file =
      read_trusted_file(folder.fd.get(), name, kMaxKeyFile, folder.owner);
  const std::optional<Record> record = file ? Record::parse(*file, key) : std::nullopt;
  if (record) {
    const std::string object = object_name(record->sha256);
    std::optional<CheckedObject> found = read_object(folder.fd.get(), object, folder.owner);
    if (found && found->bytes.size() == record->size && found->sha256 == record->sha256)
      return found;
    // The object can be named only when the record was readable; the key file goes in either case.
    if (repair) ::unlinkat(folder.fd.get(), object.c_str(), 0);
  }
  if (repair) ::unlinkat(folder.fd.get(), name.c_str(), 0);
  return std::nullopt;
}

bool store(const ProgramFolder& folder, const std::string& key, const Record& record,
           std::string_view object, mode_t mode) {
  const int dir = folder.fd.get();
  // The object goes first, so a key file newly in place already has its object. If the second step
  // fails, the object stays without this key, and in the user's cache remove_old_entries can take
  // it later.
  return publish_file(dir, object_name(record.sha256), object, mode) &&
         publish_file(dir, key_name(key), record.file(key), mode);
}

void remove_old_entries(const ProgramFolder& cache) {
  const int dir = cache.fd.get();
  const std::vector<std::string> names = entries(dir);
  std::vector<std::string> named;  // objects that current keys name
  for (const std::string& n : names) {
    if (!n.ends_with(".key")) continue;
    const auto object = digest_named(n, ".key") ? current_object(dir, n) : std::nullopt;
    object ? named.push_back(*object) : void(::unlinkat(dir, n.c_str(), 0));
  }
  // store publishes the object before its key, so an unnamed object may belong to a store under
  // way in another process. One changed 30 seconds ago stays, one changed 90 seconds ago goes.
  const auto settled = std::chrono::system_clock::now() - std::chrono::minutes(1);
  for (const std::string& n : names) {
    struct stat st {};
    if (!n.ends_with(".so") || std::find(named.begin(), named.end(), n) != named.end() ||
        ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (!digest_named(n, ".so") || changed < settled) ::unlinkat(dir, n.c_str(), 0);
  }
  remove_leftovers(dir, "work-");  // the work folders of the earlier layout
}

void remove_leftovers(int dir, std::string_view work_prefix) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Collected first, so that nothing is deleted while readdir is scanning.
  std::vector<std::pair<std::string, bool>> stale;  // name, is a folder
  while (const dirent* e = ::readdir(d))
    if (const auto is_folder = leftover(e->d_name, work_prefix))
      stale.emplace_back(e->d_name, *is_folder);
  // The folder may be shared (the temporary folder): only what is ours goes.
  for (const auto& [name, is_folder] : stale) {
    struct stat st {};
    // The kind must fit the name as well: a folder whose name ends like a temporary file is left
    // alone.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != ::geteuid() || S_ISDIR(st.st_mode) != is_folder)
      continue;
    is_folder ? remove_folder(::dirfd(d), name) : void(::unlinkat(::dirfd(d), name.c_str(), 0));
  }
  ::closedir(d);
}

}  // namespace swgpu
