// Where the running executable is, for what ships beside it: a bundle's
// Info.plist and resources, the preview window's module, an installed
// program's peers. Asked of the kernel rather than taken from argv[0], which
// the caller chooses. Header only, so that a program using it links nothing
// more.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace executable {

// The folder holding this executable, absolute and with links resolved, and
// without the final slash (so the root folder is ""): folder + "/" + name
// is a file beside it. None where the kernel does not say (no /proc, as on
// macOS).
inline std::optional<std::string> folder() {
  std::vector<char> path(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < path.size()) {
      const std::string_view exe(path.data(), static_cast<std::size_t>(n));
      const std::size_t slash = exe.rfind('/');
      return std::string(exe.substr(0, slash == std::string_view::npos ? 0 : slash));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace executable
