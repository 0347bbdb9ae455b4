// Loading the window module: the same trust rules as for any code we load
// (owner root or us, nobody else can write it or a folder on its way, no
// symbolic link), checked on open descriptors, and the checked descriptor
// is what the dynamic loader maps, so nothing can be swapped in between.
#include "window_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "executable_folder.hpp"
#include "unique_fd.hpp"

namespace host {
namespace {

using design_preview::detail::UniqueFd;

bool owned_by_us_or_root(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// A folder nobody else can change: ours or root's, writable by no one
// else, or sticky (as /tmp), where others cannot rename what is ours.
bool trusted_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && owned_by_us_or_root(st) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

bool trusted_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && owned_by_us_or_root(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder `path` (absolute, without links, as /proc/self/exe gives it),
// opened from the root one component at a time, each checked on its
// descriptor; or no descriptor and the reason.
UniqueFd open_trusted_path(const std::string& path, std::string& why) {
  UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0 || !trusted_folder(st)) {
    why = "the root folder is not trusted";
    return UniqueFd();
  }
  std::string walked;
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    walked += "/" + part;
    UniqueFd next(
        ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      why = "cannot open " + walked + ": " + std::strerror(errno);
      return UniqueFd();
    }
    if (::fstat(next.get(), &st) != 0 || !trusted_folder(st)) {
      why = walked + " can be changed by others than its owner, or its owner is not root or us";
      return UniqueFd();
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::optional<WindowModule> WindowModule::load(std::string& why) {
  const std::optional<std::string> folder = executable::folder();
  if (!folder) {
    why = "the executable's folder is unknown";
    return std::nullopt;
  }
  const std::string path = *folder + "/" BW_WINDOW_MODULE_FILE;

  UniqueFd dir = open_trusted_path(*folder, why);
  if (!dir) return std::nullopt;
  UniqueFd file(::openat(dir.get(), BW_WINDOW_MODULE_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (::fstat(file.get(), &st) != 0 || !trusted_file(st)) {
    why = path + " is not a regular file owned by root or us and writable by no one else";
    return std::nullopt;
  }
  // The loader maps the open file itself; the module stays loaded for the
  // life of the process (GTK cannot be unloaded).
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.get());
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    why = "cannot load " + path + ": " + (error ? error : "unknown error");
    return std::nullopt;
  }
  // The loader knows the module by that name from now on and answers a later
  // dlopen of the same name with it, so the number must never be reused for
  // another file in this process (the shading program is loaded the same way).
  (void)file.release();
  auto entry = reinterpret_cast<BrindlewaxShowWindow>(::dlsym(handle, BW_WINDOW_MODULE_ENTRY));
  if (entry == nullptr) {
    ::dlclose(handle);
    why = path + " has no " BW_WINDOW_MODULE_ENTRY;
    return std::nullopt;
  }
  return WindowModule(entry);
}

}  // namespace host
