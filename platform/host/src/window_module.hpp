// The preview window lives in a module of its own inside the preview
// bundle, beside the executable, so that only `--window` loads GTK and what
// it needs. Both sides are built from this header.
#pragma once

#include <objc/runtime.h>

#include <optional>
#include <string>

// The module's one entry point, looked up by name.
#define BW_WINDOW_MODULE_FILE "brindlewax_window_host.so"
#define BW_WINDOW_MODULE_ENTRY "brindlewax_show_window_2"

extern "C" {
// A document the preview host loaded for the window: the controller's root
// view and the one view the extension put into it, or why there is none.
struct BrindlewaxWindowDocument {
  id root;
  id content;
  int status;            // the request's exit status; root and content are nil unless 0
  const char* problem;   // for the user, when status is not 0
  const char* subtitle;  // why a picture stands in for the model; empty otherwise
  void* state;           // the host's, until close
};

struct BrindlewaxWindowRequest {
  const char* name;
  const char* input;
  bool stats;
  BrindlewaxWindowDocument first;  // `input`, at the size asked for
  // Loads `path` into a fresh controller at `width` x `height` points on a
  // screen of `scale`, reporting on standard error as a request does; every
  // document, `first` too, is given back through close.
  void* host;
  void (*open)(void* host, const char* path, double width, double height, double scale,
               BrindlewaxWindowDocument* document);
  void (*close)(void* host, BrindlewaxWindowDocument* document);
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
  int show(const BrindlewaxWindowRequest& request) const { return entry_(&request); }

 private:
  explicit WindowModule(BrindlewaxShowWindow entry) : entry_(entry) {}
  BrindlewaxShowWindow entry_;
};

}  // namespace host
