// Shading programs: the text is compiled as C++ against our header of the
// shading language, into a shared object that is loaded and asked for its
// table of entry points. The table is generated here from the text's
// function declarations, so the text itself needs no change.
//
// A compiled program is looked up first among those shipped with the product,
// then in the user's cache, and only then compiled. Nothing is loaded from a
// place another user could have written, nor before its size and digest match
// what its key recorded; a compiler run is bounded in time and dies with us.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "embedded_headers.hpp"
#include "sha256.hpp"
#include "swgpu/gpu.hpp"

extern char** environ;

namespace swgpu {
namespace {

// Bump when the generated entry table or the compile flags change meaning.
constexpr std::string_view kGeneratorVersion = "bw-msl-generator 2";
const std::vector<std::string> kCompileFlags = {
    "-std=c++17", "-O2", "-fPIC", "-shared", "-w", "-fno-exceptions", "-fno-rtti"};
constexpr std::size_t kMaxErrorText = 64 * 1024;
// Keys hold the program text and the headers; objects of our programs are a
// few hundred kilobytes. Anything larger is not ours.
constexpr std::size_t kMaxKeyFile = 16u << 20;
constexpr std::size_t kMaxObjectFile = 256u << 20;
constexpr const char* kShippedFolder = "metal-programs";

std::mutex g_settings_mutex;
std::string g_cache_directory;    // empty: the default
std::string g_shipped_directory;  // empty: the default
std::chrono::milliseconds g_compile_limit{60'000};
std::atomic<std::uint64_t> g_compiler_runs{0};
std::atomic<std::uint64_t> g_temp_counter{0};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string default_cache_directory() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/brindlewax-metal";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.cache/brindlewax-metal";
  return {};
}

// Contents/MacOS/<executable> -> Contents/Resources/metal-programs
std::string default_shipped_directory() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash) + "/../Resources/" + kShippedFolder;
}

// Who may have put a file or folder there: only we, or root for what was
// installed with the product, and nobody else can write to it.
bool trusted(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a folder that only we (or root) can write to; nothing otherwise.
// Checked on the open folder too, so a swap after the lstat is caught.
Fd open_trusted_folder(const std::string& path, bool ours_only) {
  struct stat named {
  }, opened{};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || !trusted(named) ||
      (ours_only && named.st_uid != ::geteuid()))
    return Fd();
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino)
    return Fd();
  return fd;
}

// The user's cache folder, made if missing (only its last component: a
// cache location whose parent is missing is not one), or nothing when it
// is not ours alone.
Fd open_user_cache(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fd();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
  return open_trusted_folder(path, true);
}

// A regular file in `dir`, opened without following a link and without
// waiting on a FIFO; with its status.
Fd open_regular(int dir, const std::string& name, struct stat& st) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) return Fd();
  return fd;
}

std::optional<std::string> read_all(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> read_regular(int dir, const std::string& name, std::size_t limit) {
  struct stat st {};
  Fd fd = open_regular(dir, name, st);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  return read_all(fd.get(), static_cast<std::size_t>(st.st_size));
}

// Writes a new file that no one else can have opened: O_EXCL on a fresh name.
bool write_new_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return false;
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd.get()) == 0;
}

std::string temp_suffix() {
  return "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) +
         ".tmp";
}

// Written under a temporary name, flushed, then renamed into place, so a
// reader in another process never sees half of it.
bool publish_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  const std::string temp = name + temp_suffix();
  if (!write_new_file(dir, temp, content, mode) ||
      ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return true;
}

// Removes the files of a folder and the folder, following no link.
void remove_folder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      for (const std::string& n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

bool process_gone(const std::string& digits) {
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long pid = std::stol(digits);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Work folders ("work-<pid>-XXXXXX") and temporary files ("<name>.<pid>.<n>.tmp")
// left by processes that were killed while compiling.
void remove_leftovers(int cache) {
  const int fd = ::openat(cache, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> stale;  // name, is a folder
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("work-", 0) == 0) {
      const std::size_t dash = name.find('-', 5);
      if (dash != std::string::npos && process_gone(name.substr(5, dash - 5)))
        stale.emplace_back(name, true);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      const std::size_t counter = name.rfind('.', name.size() - 5);
      const std::size_t pid = counter == std::string::npos ? counter : name.rfind('.', counter - 1);
      if (pid != std::string::npos && process_gone(name.substr(pid + 1, counter - pid - 1)))
        stale.emplace_back(name, false);
    }
  }
  for (const auto& [name, folder] : stale)
    folder ? remove_folder(::dirfd(d), name) : void(::unlinkat(::dirfd(d), name.c_str(), 0));
  ::closedir(d);
}

std::vector<std::string> compiler_command() {
  std::vector<std::string> words;
  const char* cxx = std::getenv("CXX");
  std::istringstream in(cxx && *cxx ? cxx : "c++");
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) words.push_back("c++");
  return words;
}

// The executable a command name runs, found on PATH as execvp would.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* env_path = std::getenv("PATH");
  std::istringstream dirs(env_path ? env_path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Identifies the compiler binary itself, so that an upgraded compiler
// does not reuse programs built by its predecessor.
std::string compiler_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "unresolved";
  return path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Comments blanked out (lengths kept), so declarations can be scanned
// without being fooled by commented-out code.
std::string without_comments(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\') ++i;
    } else if (out[i] == '/' && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out[i] == '/' && out[i + 1] == '*') {
      std::size_t j = i;
      for (; j + 1 < out.size() && !(out[j] == '*' && out[j + 1] == '/'); ++j)
        if (out[j] != '\n') out[j] = ' ';
      for (std::size_t k = j; k < std::min(j + 2, out.size()); ++k) out[k] = ' ';
      i = j + 1;
    }
  }
  return out;
}

// The program text as identifiers, numbers, attribute brackets and single
// punctuation characters; enough to find entry points and their bindings.
std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (word(c)) {
      std::size_t j = i;
      while (j < text.size() &&
             (word(text[j]) || (std::isdigit(static_cast<unsigned char>(c)) && text[j] == '.')))
        ++j;
      tokens.push_back(text.substr(i, j - i));
      i = j;
    } else if ((c == '[' || c == ']') && i + 1 < text.size() && text[i + 1] == c) {
      tokens.push_back(std::string(2, c));
      i += 2;
    } else {
      tokens.push_back(std::string(1, c));
      ++i;
    }
  }
  return tokens;
}

bool identifier(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

using Tokens = std::vector<std::string>;

// Index of the token closing the bracket at `open`, or npos.
std::size_t closing(const Tokens& t, std::size_t open, const char* l, const char* r) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == l) ++depth;
    if (t[i] == r && --depth == 0) return i;
  }
  return std::string::npos;
}

struct EntryPoint {
  bool is_vertex;
  std::string result_type;
  std::string name;
  std::vector<std::string> bindings;  // C++ binding type per parameter
};

// The binding of one parameter, from its single [[...]] attribute.
std::optional<std::string> binding(const Tokens& p, const EntryPoint& e, std::string& error) {
  std::string text;
  for (const std::string& t : p) text += (text.empty() ? "" : " ") + t;
  const auto open = std::find(p.begin(), p.end(), "[[");
  const auto close = std::find(open, p.end(), "]]");
  if (open == p.end() || close == p.end()) {
    error = "parameter '" + text + "' of function '" + e.name + "' has no binding attribute";
    return std::nullopt;
  }
  const Tokens a(open + 1, close);
  if (a.size() == 1 && a[0] == "vertex_id" && e.is_vertex) return "bw_msl::vertex_id";
  if (a.size() == 1 && a[0] == "stage_in" && !e.is_vertex) return "bw_msl::stage_in";
  if (a.size() == 4 && a[0] == "buffer" && a[1] == "(" && a[3] == ")" &&
      std::all_of(a[2].begin(), a[2].end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    if (a[2].size() > 2 || std::stoul(a[2]) >= BW_MSL_MAX_BUFFERS) {
      error = "buffer index " + a[2] + " out of range";
      return std::nullopt;
    }
    return "bw_msl::buffer<" + a[2] + ">";
  }
  error = "unsupported attribute in parameter '" + text + "' of function '" + e.name + "'";
  return std::nullopt;
}

// The member of the vertex result marked [[position]] ("" for a bare
// float4), or nothing with an error.
std::optional<std::string> position_member(const Tokens& t, const std::string& type,
                                           std::string& error) {
  if (type == "float4") return std::string();
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i] != "struct" || t[i + 1] != type || t[i + 2] != "{") continue;
    const std::size_t end = closing(t, i + 2, "{", "}");
    for (std::size_t j = i + 3; j + 3 < std::min(end, t.size()); ++j)
      if (identifier(t[j]) && t[j + 1] == "[[" && t[j + 2] == "position" && t[j + 3] == "]]")
        return t[j];
    error = "vertex result type '" + type + "' has no [[position]] member";
    return std::nullopt;
  }
  error = "vertex result type '" + type + "' is not a structure of this program";
  return std::nullopt;
}

// The entry table appended to the program text, or an error.
std::optional<std::string> entry_table(std::string_view source, std::string& error) {
  const Tokens t = tokenize(without_comments(source));
  std::vector<std::string> rows;
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    if ((t[i] != "vertex" && t[i] != "fragment") || !identifier(t[i + 1]) ||
        !identifier(t[i + 2]) || t[i + 3] != "(")
      continue;
    EntryPoint e{t[i] == "vertex", t[i + 1], t[i + 2], {}};
    const std::size_t close = closing(t, i + 3, "(", ")");
    if (close == std::string::npos) {
      error = "unbalanced parameter list of function '" + e.name + "'";
      return std::nullopt;
    }
    std::vector<Tokens> params(1);
    int depth = 0;
    for (std::size_t k = i + 4; k < close; ++k) {
      if (t[k] == "(" || t[k] == "<" || t[k] == "[[") ++depth;
      if (t[k] == ")" || t[k] == ">" || t[k] == "]]") --depth;
      if (t[k] == "," && depth == 0) {
        params.emplace_back();
      } else {
        params.back().push_back(t[k]);
      }
    }
    if (params.size() == 1 && (params[0].empty() || params[0] == Tokens{"void"})) params.clear();
    for (const Tokens& p : params) {
      auto b = binding(p, e, error);
      if (!b) return std::nullopt;
      e.bindings.push_back(*b);
    }
    std::string entry = "bw_msl::entry<" + e.name;
    for (const std::string& b : e.bindings) entry += ", " + b;
    entry += ">";
    if (e.is_vertex) {
      auto member = position_member(t, e.result_type, error);
      if (!member) return std::nullopt;
      const std::string offset = member->empty() ? "0"
                                                 : "offsetof(bw_msl::result_of<decltype(&" +
                                                       e.name + ")>, " + *member + ")";
      rows.push_back(entry + "::as_vertex(\"" + e.name + "\", " + offset + ")");
    } else {
      rows.push_back(entry + "::as_fragment(\"" + e.name + "\")");
    }
    i = close;
  }
  std::string out = "\n#line 1 \"<entry points>\"\n";
  out += "#define BW_MSL_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n";
  out += "BW_MSL_EXPORT const bw_msl_function bw_msl_function_table[] = {\n";
  for (const std::string& r : rows) out += "  " + r + ",\n";
  out += "  bw_msl_function{nullptr, 0, 0u, 0u, 0u, 0ull, nullptr}\n};\n";
  out += "BW_MSL_EXPORT const unsigned bw_msl_function_count = " + std::to_string(rows.size()) +
         "u;\n";
  out += "BW_MSL_EXPORT const unsigned bw_msl_abi_version = BW_MSL_ABI_VERSION;\n";
  return out;
}

// What decides the compiled object, apart from the compiler: the generator,
// the flags, both headers and the full text.
std::string program_key(const std::string& full_source) {
  std::string key;
  key += kGeneratorVersion;
  key += "\nflags:";
  for (const std::string& f : kCompileFlags) key += " " + f;
  key += "\nheader bw_msl_abi.h " + std::to_string(std::strlen(embedded::kAbiHeader)) + "\n";
  key += embedded::kAbiHeader;
  key += "\nheader metal_stdlib " + std::to_string(std::strlen(embedded::kMetalStdlib)) + "\n";
  key += embedded::kMetalStdlib;
  key += "\nsource " + std::to_string(full_source.size()) + "\n";
  key += full_source;
  return key;
}

// A key file: what the object was built from, the object's size and digest,
// and which compiler built it.
struct Record {
  std::uint64_t size = 0;
  std::string sha256;
  std::string built_by;

  std::string file(const std::string& key) const {
    return "object-size: " + std::to_string(size) + "\nobject-sha256: " + sha256 +
           "\nbuilt-by: " + built_by + "\n\n" + key;
  }
  // The record of a key file, if the file is one for exactly `key`.
  static std::optional<Record> parse(const std::string& file, const std::string& key) {
    const std::size_t blank = file.find("\n\n");
    if (blank == std::string::npos || file.compare(blank + 2, std::string::npos, key) != 0)
      return std::nullopt;
    Record r;
    std::istringstream lines(file.substr(0, blank));
    bool size = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("object-size: ", 0) == 0) {
        const std::string digits = line.substr(13);
        if (digits.empty() || digits.size() > 12 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return std::nullopt;
        r.size = std::stoull(digits);
        size = true;
      } else if (line.rfind("object-sha256: ", 0) == 0) {
        r.sha256 = line.substr(15);
      } else if (line.rfind("built-by: ", 0) == 0) {
        r.built_by = line.substr(10);
      }
    }
    if (!size || r.sha256.size() != 64 ||
        !std::all_of(r.sha256.begin(), r.sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return std::nullopt;
    return r;
  }
};

std::string object_name(const std::string& sha256) {
  return sha256 + ".so";
}

// The object's size and digest, read through one descriptor.
std::optional<Record> measure_object(int dir, const std::string& name) {
  struct stat st {};
  Fd fd = open_regular(dir, name, st);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > kMaxObjectFile) return std::nullopt;
  const std::optional<std::string> bytes = read_all(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  Record r;
  r.size = bytes->size();
  r.sha256 = sha256_hex(*bytes);
  return r;
}

// The object that the key `key_name` in the folder `dir` (open as `dir_fd`)
// names, when the key is one for exactly `key` and the object's size and
// digest match its record. With `repair`, a key or object that fails is
// removed, so the next compile replaces it.
std::optional<std::string> verified_object(int dir_fd, const std::string& dir,
                                           const std::string& key_name, const std::string& key,
                                           bool repair) {
  struct stat st {};
  if (::fstatat(dir_fd, key_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const std::optional<std::string> file = read_regular(dir_fd, key_name, kMaxKeyFile);
  const std::optional<Record> record = file ? Record::parse(*file, key) : std::nullopt;
  if (record) {
    const std::string object = object_name(record->sha256);
    const std::optional<Record> found = measure_object(dir_fd, object);
    if (found && found->size == record->size && found->sha256 == record->sha256)
      return dir + "/" + object;
    if (repair) ::unlinkat(dir_fd, object.c_str(), 0);
  }
  if (repair) ::unlinkat(dir_fd, key_name.c_str(), 0);
  return std::nullopt;
}

enum class RunResult { succeeded, failed, timed_out, not_started };

// Runs the compiler in a process group of its own, which is killed whole when
// the time limit passes; the compiler dies with us through the parent-death
// signal. Its messages go to `log_fd`.
RunResult run_compiler(const std::string& path, const std::vector<std::string>& argv, int log_fd,
                       std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return RunResult::not_started;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(path.c_str(), args.data(), environ);
    ::_exit(127);
  }
  ::close(null_fd);
  if (pid < 0) return RunResult::not_started;
  ::setpgid(pid, pid);  // also here: the child may not have run yet
  g_compiler_runs.fetch_add(1);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  long pause_ns = 200'000;
  for (;;) {
    siginfo_t info{};
    // Not reaped yet, so the group's id stays ours until it is killed.
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid) break;
    if (waited != 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    const timespec pause{0, pause_ns};
    ::nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 10'000'000L);
  }
  // Whatever the compiler left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return RunResult::timed_out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunResult::succeeded : RunResult::failed;
}

struct Settings {
  std::string cache, shipped;
  std::chrono::milliseconds limit;
};

Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return {g_cache_directory.empty() ? default_cache_directory() : g_cache_directory,
          g_shipped_directory.empty() ? default_shipped_directory() : g_shipped_directory,
          g_compile_limit};
}

// A compile in a folder of its own: the text, the headers and the compiler's
// output are written fresh for every run, so nothing planted is included.
struct Build {
  std::shared_ptr<Program> program;
  std::string error;
  Record record;  // of the object, when built
};

// Compiles `full_source` into `<work>/program.so`, where `work` is a new
// folder made in `parent_fd` (at `parent`).
Build build(const std::string& full_source, int parent_fd, const std::string& parent,
            const std::string& work) {
  Build b;
  const std::vector<std::string> compiler = compiler_command();
  const std::string executable = resolve_program(compiler[0]);
  if (executable.empty()) {
    b.error = "error: cannot run the compiler '" + compiler[0] + "': not found";
    return b;
  }
  Fd work_fd(::openat(parent_fd, work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work_fd || !write_new_file(work_fd.get(), "bw_msl_abi.h", embedded::kAbiHeader, 0600) ||
      !write_new_file(work_fd.get(), "metal_stdlib", embedded::kMetalStdlib, 0600) ||
      !write_new_file(work_fd.get(), "program.cpp", full_source, 0600)) {
    b.error = "error: cannot write the program into " + parent + "/" + work;
    return b;
  }
  Fd log(::openat(work_fd.get(), "compiler.log", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
  if (!log) {
    b.error = "error: cannot write the compiler's log into " + parent + "/" + work;
    return b;
  }
  const std::string dir = parent + "/" + work;
  std::vector<std::string> argv = compiler;
  argv.insert(argv.end(), kCompileFlags.begin(), kCompileFlags.end());
  argv.insert(argv.end(), {"-I" + dir, "-o", dir + "/program.so", dir + "/program.cpp", "-lm"});
  const auto limit = settings().limit;
  const RunResult run = run_compiler(executable, argv, log.get(), limit);
  if (run != RunResult::succeeded) {
    struct stat st {};
    std::string messages;
    if (::fstat(log.get(), &st) == 0)
      messages = read_all(log.get(), std::min<std::size_t>(static_cast<std::size_t>(st.st_size),
                                                           kMaxErrorText))
                     .value_or("");
    if (run == RunResult::timed_out)
      b.error = "error: the compiler did not finish within " + std::to_string(limit.count()) +
                " ms and was stopped";
    else if (run == RunResult::not_started)
      b.error = "error: cannot run the compiler '" + compiler[0] + "'";
    else
      b.error = messages.empty() ? "error: the compiler failed" : messages;
    return b;
  }
  std::optional<Record> r = measure_object(work_fd.get(), "program.so");
  // On disk before it is renamed into the cache, so a crash cannot leave a
  // named object whose blocks never arrived.
  const Fd object(::openat(work_fd.get(), "program.so", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!r || !object || ::fsync(object.get()) != 0) {
    b.error = "error: the compiler made no usable object";
    return b;
  }
  b.record = *r;
  b.record.built_by = compiler_identity(executable);
  return b;
}

// Makes a private work folder: in the cache when there is one, else in the
// temporary folder (mkdtemp makes it ours alone either way).
std::optional<std::string> make_work_folder(const std::string& parent) {
  std::string t = parent + "/work-" + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(t.data())) return std::nullopt;
  return t.substr(parent.size() + 1);
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? std::string(t) : std::string("/tmp");
}

}  // namespace

void set_program_cache_directory(std::string path) {
  std::lock_guard lock(g_settings_mutex);
  g_cache_directory = std::move(path);
}

std::string program_cache_directory() {
  return settings().cache;
}

void set_shipped_program_directory(std::string path) {
  std::lock_guard lock(g_settings_mutex);
  g_shipped_directory = std::move(path);
}

void set_compile_time_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_settings_mutex);
  g_compile_limit = limit;
}

std::uint64_t compiler_runs() {
  return g_compiler_runs.load();
}

ProgramEnvironment program_environment() {
  const Settings s = settings();
  ProgramEnvironment e;
  e.compiler = resolve_program(compiler_command()[0]);
  e.user_cache = s.cache;
  e.user_cache_usable =
      static_cast<bool>(open_trusted_folder(s.cache, true)) && ::access(s.cache.c_str(), W_OK) == 0;
  e.shipped_programs = s.shipped;
  e.shipped_programs_usable = static_cast<bool>(open_trusted_folder(s.shipped, false));
  return e;
}

// Loads the object at `path` and finds its entry table.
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

namespace {

std::optional<std::string> full_text(std::string_view source, std::string& error) {
  const auto table = entry_table(source, error);
  if (!table) return std::nullopt;
  std::string full(source);
  full += *table;
  return full;
}

// The user's cache also names the compiler, so an upgraded one rebuilds.
std::string user_cache_key(const std::string& key) {
  const std::vector<std::string> compiler = compiler_command();
  std::string user_key = "compiler:";
  for (const std::string& w : compiler) user_key += " " + w;
  user_key += "\nidentity: " + compiler_identity(resolve_program(compiler[0])) + "\n" + key;
  return user_key;
}

}  // namespace

ProgramFound find_compiled_program(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return ProgramFound::nowhere;
  const Settings s = settings();
  const std::string key = program_key(*full_source);
  // The same look-ups as compile's, without repairing what fails and without
  // making the user's cache.
  if (!s.shipped.empty()) {
    if (Fd shipped = open_trusted_folder(s.shipped, false))
      if (verified_object(shipped.get(), s.shipped, sha256_hex(key) + ".key", key, false))
        return ProgramFound::shipped;
  }
  if (Fd cache = open_trusted_folder(s.cache, true)) {
    const std::string user_key = user_cache_key(key);
    if (verified_object(cache.get(), s.cache, sha256_hex(user_key) + ".key", user_key, false))
      return ProgramFound::user_cache;
  }
  return ProgramFound::nowhere;
}

Program::Result Program::compile(std::string_view source) {
  std::string error;
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return {nullptr, "error: " + error};
  const Settings s = settings();
  const std::string key = program_key(*full_source);

  // Shipped with the product: keyed by what decides the object, since the
  // machine it runs on may have no compiler to identify.
  if (!s.shipped.empty()) {
    if (Fd shipped = open_trusted_folder(s.shipped, false)) {
      if (auto path =
              verified_object(shipped.get(), s.shipped, sha256_hex(key) + ".key", key, false))
        if (auto p = load(*path)) return {p, {}};
    }
  }

  const std::string user_key = user_cache_key(key);
  const std::string key_name = sha256_hex(user_key) + ".key";

  Fd cache = open_user_cache(s.cache);
  if (cache) {
    if (auto path = verified_object(cache.get(), s.cache, key_name, user_key, true))
      if (auto p = load(*path)) return {p, {}};
  }

  // Compile in the cache when it is ours and writable, else privately and
  // keep nothing.
  if (cache) remove_leftovers(cache.get());
  std::optional<std::string> work = cache ? make_work_folder(s.cache) : std::nullopt;
  std::string parent = s.cache;
  Fd parent_fd;
  if (work) {
    parent_fd = std::move(cache);
  } else {
    parent = temp_root();
    work = make_work_folder(parent);
    if (!work) return {nullptr, "error: cannot make a folder to compile in under " + parent};
    parent_fd = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  Build b = build(*full_source, parent_fd.get(), parent, *work);
  Result result{nullptr, b.error};
  if (b.error.empty()) {
    const std::string object = object_name(b.record.sha256);
    const bool cached = parent == s.cache &&
                        ::renameat(parent_fd.get(), (*work + "/program.so").c_str(),
                                   parent_fd.get(), object.c_str()) == 0 &&
                        publish_file(parent_fd.get(), key_name, b.record.file(user_key), 0600);
    if (cached) {
      if (auto path = verified_object(parent_fd.get(), parent, key_name, user_key, true))
        result.program = load(*path);
    } else {
      // Loaded from the private folder under its digest: the loader takes
      // a name it has loaded before for the same object.
      const std::string named = *work + "/" + object;
      const std::optional<Record> r = ::renameat(parent_fd.get(), (*work + "/program.so").c_str(),
                                                 parent_fd.get(), named.c_str()) == 0
                                          ? measure_object(parent_fd.get(), named)
                                          : std::nullopt;
      if (r && r->sha256 == b.record.sha256) result.program = load(parent + "/" + named);
    }
    if (!result.program) result.error = "error: cannot load the compiled program";
  }
  remove_folder(parent_fd.get(), *work);
  return result;
}

bool write_shipped_program(std::string_view source, const std::string& folder, std::string& error) {
  const std::optional<std::string> full_source = full_text(source, error);
  if (!full_source) return false;
  const std::string key = program_key(*full_source);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  Fd dir = open_trusted_folder(folder, false);
  if (!dir) {
    error = folder + " is not a folder that only its owner can write to";
    return false;
  }
  const std::string parent = temp_root();
  const std::optional<std::string> work = make_work_folder(parent);
  if (!work) {
    error = "cannot make a folder to compile in under " + parent;
    return false;
  }
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Build b = build(*full_source, parent_fd.get(), parent, *work);
  bool ok = b.error.empty();
  if (ok) {
    const std::optional<std::string> bytes =
        read_regular(parent_fd.get(), *work + "/program.so", kMaxObjectFile);
    ok = bytes && sha256_hex(*bytes) == b.record.sha256 &&
         publish_file(dir.get(), object_name(b.record.sha256), *bytes, 0644) &&
         publish_file(dir.get(), sha256_hex(key) + ".key", b.record.file(key), 0644);
    if (!ok) error = "cannot write the compiled program into " + folder;
  } else {
    error = b.error;
  }
  remove_folder(parent_fd.get(), *work);
  return ok;
}

}  // namespace swgpu
