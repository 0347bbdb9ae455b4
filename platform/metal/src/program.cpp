// Shading programs: the text is compiled as C++ against our header of the
// shading language, into a shared object that is loaded and asked for its
// table of entry points. The table is generated here from the text's
// function declarations, so the text itself needs no change.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "embedded_headers.hpp"
#include "swgpu/gpu.hpp"

extern char** environ;

namespace swgpu {
namespace {

// Bump when the generated entry table or the compile flags change meaning.
constexpr std::string_view kGeneratorVersion = "bw-msl-generator 1";
const std::vector<std::string> kCompileFlags = {
    "-std=c++17", "-O2", "-fPIC", "-shared", "-w", "-fno-exceptions", "-fno-rtti"};
constexpr std::size_t kMaxErrorText = 64 * 1024;

std::mutex g_cache_mutex;
std::string g_cache_directory;  // empty: the default
std::atomic<std::uint64_t> g_compiler_runs{0};
std::atomic<std::uint64_t> g_temp_counter{0};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

std::string default_cache_directory() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/brindlewax-metal";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.cache/brindlewax-metal";
  return "/tmp/brindlewax-metal-" + std::to_string(::getuid());
}

bool make_directories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

std::string unique_suffix() {
  return "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) +
         ".tmp";
}

// Writes a file under a temporary name and renames it into place, so a
// reader in another process never sees half of it.
bool write_file_atomically(const std::string& path, std::string_view content) {
  const std::string temp = path + unique_suffix();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> compiler_command() {
  std::vector<std::string> words;
  const char* cxx = std::getenv("CXX");
  std::istringstream in(cxx && *cxx ? cxx : "c++");
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) words.push_back("c++");
  return words;
}

// Identifies the compiler binary itself, so that an upgraded compiler
// does not reuse programs built by its predecessor.
std::string compiler_identity(const std::string& program) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path.clear();
    const char* env_path = std::getenv("PATH");
    std::istringstream dirs(env_path ? env_path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return program + ":unresolved";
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

// Runs the compiler; its messages go to `log`. Exit status, or -1.
int run_compiler(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  g_compiler_runs.fetch_add(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void set_program_cache_directory(std::string path) {
  std::lock_guard lock(g_cache_mutex);
  g_cache_directory = std::move(path);
}

std::string program_cache_directory() {
  std::lock_guard lock(g_cache_mutex);
  return g_cache_directory.empty() ? default_cache_directory() : g_cache_directory;
}

std::uint64_t compiler_runs() {
  return g_compiler_runs.load();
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

Program::Result Program::compile(std::string_view source) {
  std::string error;
  const auto table = entry_table(source, error);
  if (!table) return {nullptr, "error: " + error};
  std::string full_source(source);
  full_source += *table;

  const std::vector<std::string> compiler = compiler_command();
  std::string key;
  key += kGeneratorVersion;
  key += "\ncompiler:";
  for (const std::string& w : compiler) key += " " + w;
  key += "\nidentity: " + compiler_identity(compiler[0]);
  key += "\nflags:";
  for (const std::string& f : kCompileFlags) key += " " + f;
  key += "\n";
  key += embedded::kAbiHeader;
  key += embedded::kMetalStdlib;
  key += full_source;

  const std::string dir = program_cache_directory();
  if (!make_directories(dir)) return {nullptr, "error: cannot create program cache folder " + dir};

  const std::string headers_hash =
      hex(fnv1a(std::string(embedded::kAbiHeader) + embedded::kMetalStdlib));
  const std::string include_dir = dir + "/include-" + headers_hash;
  if (!make_directories(include_dir) || read_file(include_dir + "/metal_stdlib") !=
                                            std::optional<std::string>(embedded::kMetalStdlib)) {
    if (!write_file_atomically(include_dir + "/bw_msl_abi.h", embedded::kAbiHeader) ||
        !write_file_atomically(include_dir + "/metal_stdlib", embedded::kMetalStdlib))
      return {nullptr, "error: cannot write the shading-language header to " + include_dir};
  }

  const std::string base = dir + "/" + hex(fnv1a(key));
  const std::string object_path = base + ".so";
  const std::string key_path = base + ".key";

  auto load = [&](const std::string& path) -> std::shared_ptr<Program> {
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
  };

  // A hit needs the whole key to match, not just its hash.
  if (read_file(key_path) == std::optional<std::string>(key))
    if (auto p = load(object_path)) return {p, {}};

  const std::string suffix = unique_suffix();
  const std::string source_path = base + suffix + ".cpp";
  const std::string temp_object = base + suffix + ".so";
  const std::string log_path = base + suffix + ".log";
  if (!write_file_atomically(source_path, full_source))
    return {nullptr, "error: cannot write " + source_path};

  std::vector<std::string> argv = compiler;
  argv.insert(argv.end(), kCompileFlags.begin(), kCompileFlags.end());
  argv.insert(argv.end(), {"-I" + include_dir, "-o", temp_object, source_path, "-lm"});
  const int status = run_compiler(argv, log_path);
  std::string messages = read_file(log_path).value_or("");
  if (messages.size() > kMaxErrorText) messages.resize(kMaxErrorText);
  ::unlink(source_path.c_str());
  ::unlink(log_path.c_str());
  if (status != 0) {
    ::unlink(temp_object.c_str());
    if (status < 0) return {nullptr, "error: cannot run the compiler '" + compiler[0] + "'"};
    return {nullptr, messages.empty() ? "error: the compiler failed" : messages};
  }

  // Publish the object before its key, so a key on disk always names a
  // complete object.
  if (::rename(temp_object.c_str(), object_path.c_str()) != 0) {
    auto p = load(temp_object);
    ::unlink(temp_object.c_str());
    return p ? Result{p, {}} : Result{nullptr, "error: cannot load the compiled program"};
  }
  write_file_atomically(key_path, key);
  if (auto p = load(object_path)) return {p, {}};
  return {nullptr, "error: cannot load the compiled program " + object_path};
}

}  // namespace swgpu
