#include "objc_toolkit/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace objc_kit {

void fatal(std::string_view message) {
  fatal(message, "");
}

void fatal(std::string_view prefix, std::string_view name) {
  std::string line;
  line.reserve(prefix.size() + name.size() + 1);
  line.append(prefix).append(name).push_back('\n');
  // One write, so the line stays whole whatever else writes to the stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

SEL selector(const char* name) {
  SEL s = sel_registerName(name);
  if (s == nullptr) fatal("could not register selector ", name);
  return s;
}

Class class_named(const char* name) {
  Class c = objc_getClass(name);
  if (c == Nil) fatal("class not found: ", name);
  return c;
}

}  // namespace objc_kit
