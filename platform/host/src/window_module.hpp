// The preview window lives in a module of its own inside the preview
// bundle, beside the executable, so that only `--window` loads GTK and what
// it needs. Both sides are built from this header.
#pragma once

#include <objc/runtime.h>

#include <optional>
#include <string>

// The module's one entry point, looked up by name.
#define BW_WINDOW_MODULE_FILE "brindlewax_window_host.so"
#define BW_WINDOW_MODULE_ENTRY "brindlewax_show_window_1"

extern "C" {
struct BrindlewaxWindowRequest {
  const char* name;
  const char* input;
  id root;
  id content;
  bool stats;
};
using BrindlewaxShowWindow = int (*)(const BrindlewaxWindowRequest* request);
}

namespace host {

class WindowModule {
 public:
  // Loads the module beside the running executable, or says why not: it is
  // loaded only if it and every folder on its way are ours or root's and
  // writable by no one else, and what is loaded is the file so checked.
  static std::optional<WindowModule> load(std::string& why);

  // host::show_window, through the module.
  int show(const std::string& name, const char* input, id root, id content, bool stats) const;

 private:
  explicit WindowModule(BrindlewaxShowWindow entry) : entry_(entry) {}
  BrindlewaxShowWindow entry_;
};

}  // namespace host
