// Files and folders that only we (or root, for what was installed with the
// product) can have written: every open is checked on the descriptor it
// returns, so what is checked is what is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace swgpu {

using UniqueFd = design_preview::detail::UniqueFd;

// Who may own what we trust: the cache must be ours; what is shipped with
// the product may also be root's.
enum class Owner { us, us_or_root };

// Owned as `owner` allows and writable by nobody else.
bool trusted(const struct stat& st, Owner owner);

// The folder at `path`, or nothing when it is not trusted.
UniqueFd open_trusted_folder(const std::string& path, Owner owner);

// A trusted regular file in `dir`, opened without following a link and
// without waiting on a FIFO; with its status.
UniqueFd open_trusted_file(int dir, const std::string& name, struct stat& st, Owner owner);

// The first `size` bytes of `fd`, or nothing when it has fewer.
std::optional<std::string> read_all(int fd, std::size_t size);

// A trusted regular file of at most `limit` bytes.
std::optional<std::string> read_trusted_file(int dir, const std::string& name, std::size_t limit,
                                             Owner owner);

// Writes all of `content` at the descriptor's position.
bool write_all(int fd, std::string_view content);

// Writes a new file that no one else can have opened: O_EXCL on a fresh name.
bool write_new_file(int dir, const std::string& name, std::string_view content, mode_t mode);

// Written under a temporary name, flushed, then renamed into place, so a
// reader in another process never sees half of it.
bool publish_file(int dir, const std::string& name, std::string_view content, mode_t mode);

// Removes the files of a folder and the folder, following no link.
void remove_folder(int parent, const std::string& name);

// True when `digits` name a process that no longer exists.
bool process_gone(std::string_view digits);

// A private folder ("<prefix><pid>-XXXXXX", mode 0700) made in an open
// folder, removed with everything in it when this goes.
class WorkFolder {
 public:
  static std::optional<WorkFolder> make(int parent, const std::string& parent_path,
                                        const std::string& prefix);
  WorkFolder(WorkFolder&&) noexcept = default;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();

  int fd() const { return fd_.get(); }
  int parent() const { return parent_.get(); }
  const std::string& name() const { return name_; }
  const std::string& parent_path() const { return parent_path_; }
  std::string path() const { return parent_path_ + "/" + name_; }

 private:
  WorkFolder(UniqueFd parent, std::string parent_path, std::string name, UniqueFd fd)
      : parent_(std::move(parent)),
        parent_path_(std::move(parent_path)),
        name_(std::move(name)),
        fd_(std::move(fd)) {}
  UniqueFd parent_;
  std::string parent_path_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace swgpu
