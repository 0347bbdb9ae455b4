/*
 * Converts between C++ values and Foundation objects, and starts the extension process. make_error
 * builds its domain through make_string, and both stop the process rather than return an empty
 * reference. run registers the classes first, then copies the arguments into an ArgumentVector
 * that lives across the call to NSExtensionMain.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "macos/foundation.hpp"

extern "C" int NSExtensionMain(int argc, char* argv[]);

namespace macos {

// --- Foundation ---

Retained<NSString> make_string(std::string_view utf8) {
  Retained<NSString> s = NSString::create(utf8.data(), utf8.size(), NSUTF8StringEncoding);
  if (!s) fatal("NSString refused UTF-8 text");
  return s;
}

Retained<NSError> make_error(std::string_view domain, NSInteger code) {
  Retained<NSError> e = NSError::create(make_string(domain).get(), code, nullptr);
  if (!e) fatal("NSError initialiser returned nil");
  return e;
}

std::optional<std::string> file(NSURL* url) {
  if (url == nullptr || !url->isFileURL()) return std::nullopt;
  char buffer[kMaxPathBytes] = {};
  if (!url->getFileSystemRepresentation(buffer, sizeof buffer)) return std::nullopt;
  const void* nul = std::memchr(buffer, '\0', sizeof buffer);
  if (nul == nullptr) return std::nullopt;
  // The NUL's offset is the length: for "/a/b" it sits at 4, giving four bytes.
  return std::string(buffer, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer));
}

// --- process entry ---

ArgumentVector::ArgumentVector(std::span<const std::string_view> arguments) {
  for (std::string_view a : arguments) {
    if (a.find('\0') == std::string_view::npos) copies_.emplace_back(a);
  }
  pointers_.reserve(copies_.size() + 1);
  // Pointers are taken only once copies_ is complete, because its growth moves the strings, and
  // short ones hold their characters inside themselves.
  for (std::string& c : copies_) pointers_.push_back(c.data());
  pointers_.push_back(nullptr);
}

int run(void (*register_classes)(), int argc, char** argv) {
  register_classes();
  std::vector<std::string_view> arguments;
  arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  ArgumentVector vector(arguments);
  return NSExtensionMain(vector.count(), vector.data());
}

}  // namespace macos
