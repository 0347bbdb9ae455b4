/*
 * Opens, reads, writes and removes files relative to open descriptors, so that a checked folder
 * stays the one in use. open_trusted_folder splits a path with components and walks it, calling
 * follow_link at links; its descriptor is what the file functions take as dir. Readers go through
 * open_trusted_file and then read_all, while publish_file builds on write_new_file and write_all.
 * WorkFolder pairs make with a destructor that calls remove_folder. Pids in temporary and work
 * folder names let process_gone tell later whether their maker still runs.
 */
#include "private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace swgpu {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

// Gives K.key the temporary name K.key.1234.0.tmp in process 1234: the pid separates processes,
// the counter threads and repeated writes. leftover in program_cache.cpp parses this form, so both
// change together.
std::string temp_suffix() {
  return "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) +
         ".tmp";
}

std::vector<std::string> folder_entries(DIR* d) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  return names;
}

}  // namespace

bool trusted(const struct stat& st, Owner owner) {
  const bool owned = st.st_uid == ::geteuid() || (owner == Owner::us_or_root && st.st_uid == 0);
  return owned && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder we pass through: root's or ours, and writable by no one else
// unless the sticky bit keeps others from renaming what is ours in it.
bool passable(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    // Without a further slash the part runs to the end, and empty parts are dropped: /a//b/ gives
    // a and b. Dots are kept for the walk to handle.
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// What the link `name` in `dir` names, as the components still to walk
// before `rest`; `dir` becomes the root for an absolute target.
bool follow_link(UniqueFd& dir, const std::string& name, std::vector<std::string>& rest) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      (st.st_uid != ::geteuid() && st.st_uid != 0))
    return false;
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string text(target, static_cast<std::size_t>(n));
  if (text[0] == '/') dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> parts = components(text);
  // rest keeps the next component last, so the target goes in reversed: with x still to walk, a
  // link to private/var leaves x, var, private. A relative target goes on from dir, the folder
  // that holds the link.
  rest.insert(rest.end(), parts.rbegin(), parts.rend());
  return static_cast<bool>(dir);
}

// Walks from the root one component at a time, each opened relative to the
// folder checked before it, so no rename or swap on the way can change
// where it ends. Links are followed on the way (their folder has been
// checked), never at the end.
UniqueFd open_trusted_folder(const std::string& path, Owner owner) {
  if (path.empty() || path[0] != '/') return UniqueFd();
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> parts = components(path);
  std::reverse(parts.begin(), parts.end());  // the next one last
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !passable(st)) return UniqueFd();
  for (int links = 0; !parts.empty();) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link fails the open above because of O_NOFOLLOW; so does a missing folder, but
      // follow_link turns that down. The count ends a loop of links: the 41st is not followed.
      if (parts.empty() || ++links > 40 || !follow_link(dir, part, parts)) return UniqueFd();
      continue;
    }
    if (::fstat(next.get(), &st) != 0 || !passable(st)) return UniqueFd();
    dir = std::move(next);
  }
  // Passing through /tmp with mode 1777 is allowed, but a path of /tmp itself ends here with no
  // descriptor.
  return trusted(st, owner) ? std::move(dir) : UniqueFd();
}

UniqueFd open_trusted_file(int dir, const std::string& name, struct stat& st, Owner owner) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st, owner))
    return UniqueFd();
  return fd;
}

std::optional<std::string> read_all(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before size, for example when it was cut after its status was
    // taken.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> read_trusted_file(int dir, const std::string& name, std::size_t limit,
                                             Owner owner) {
  struct stat st {};
  UniqueFd fd = open_trusted_file(dir, name, st, owner);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  return read_all(fd.get(), static_cast<std::size_t>(st.st_size));
}

bool write_all(int fd, std::string_view content) {
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_new_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return fd && write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
}

bool publish_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  const std::string temp = name + temp_suffix();
  if (!write_new_file(dir, temp, content, mode) ||
      ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return true;
}

void remove_folder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      // A subfolder is not removed by this call and makes the final removal of the folder fail. d
      // owns fd by now, so closedir closes it.
      for (const std::string& n : folder_entries(d)) ::unlinkat(::dirfd(d), n.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

bool process_gone(std::string_view digits) {
  // Nine digits at most keep the number within long and pid_t, so stol cannot overflow.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long pid = std::stol(std::string(digits));
  // Only ESRCH counts as gone: EPERM means the process exists but may not be signalled by us. Pid
  // 0 is ruled out because kill would address our own process group.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<WorkFolder> WorkFolder::make(int parent, const std::string& parent_path,
                                           const std::string& prefix) {
  // A descriptor of its own lets the destructor remove the folder after the caller has closed
  // parent.
  UniqueFd own_parent(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!own_parent) return std::nullopt;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    if (::mkdirat(own_parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    UniqueFd fd(
        ::openat(own_parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // No WorkFolder exists yet that would remove the new folder, so it is done here.
    if (!fd) {
      ::unlinkat(own_parent.get(), name.c_str(), AT_REMOVEDIR);
      return std::nullopt;
    }
    return WorkFolder(std::move(own_parent), parent_path, std::move(name), std::move(fd));
  }
  return std::nullopt;
}

WorkFolder::~WorkFolder() {
  // A moved-from object must leave the folder to its new holder, which rests on the move leaving
  // fd_ empty.
  if (fd_) remove_folder(parent_.get(), name_);
}

}  // namespace swgpu
