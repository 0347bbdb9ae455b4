// A build without a window toolkit: every request but --window is served.
#include <cstdio>

#include "host.hpp"

namespace host {

int show_window(const std::string& name, const char* input, id, id, bool) {
  std::fprintf(stderr, "%s: %s: this build shows no windows (built without GTK)\n", name.c_str(),
               input);
  return 1;
}

}  // namespace host
