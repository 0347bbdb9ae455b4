// The window module's entry point (window_module.hpp).
#include <string>

#include "host.hpp"
#include "window_module.hpp"

// Passes the fields of the request, which must not be null, to host::show_window and returns its
// result.
extern "C" [[gnu::visibility("default")]] int brindlewax_show_window_1(
    const BrindlewaxWindowRequest* request) {
  return host::show_window(request->name, request->input, request->root, request->content,
                           request->stats);
}
