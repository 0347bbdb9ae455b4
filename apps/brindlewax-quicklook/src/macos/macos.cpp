#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "macos/define.hpp"
#include "macos/foundation.hpp"

extern "C" int NSExtensionMain(int argc, char* argv[]);

namespace macos {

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

SEL register_selector(const char* name) {
  SEL s = sel_registerName(name);
  if (s == nullptr) fatal("could not register selector ", name);
  return s;
}

Class find_class(const char* name) {
  Class c = objc_getClass(name);
  if (c == Nil) fatal("platform class not found: ", name);
  return c;
}

// --- class definition ---

ClassDefinition::ClassDefinition(const char* name, Class superclass)
    : cls_(objc_allocateClassPair(superclass, name, 0)) {
  if (cls_ == Nil) {
    std::string message = std::string("could not create new class ") + name;
    fatal(message, ", perhaps a class with that name already exists?");
  }
}

void ClassDefinition::refuse(std::string_view prefix, std::string_view name) {
  std::string copy(name);
  objc_disposeClassPair(cls_);
  fatal(prefix, copy);
}

void ClassDefinition::protocol(const char* name) {
  Protocol* p = objc_getProtocol(name);
  if (p != nullptr) class_addProtocol(cls_, p);
}

void ClassDefinition::add_method(SEL selector, IMP imp, const char* types, bool on_class) {
  Class target = on_class ? object_getClass(as_id(cls_)) : cls_;
  if (!class_addMethod(target, selector, imp, types))
    refuse("failed to add method ", sel_getName(selector));
}

void ClassDefinition::add_ivar(const char* name, std::size_t size, std::size_t align) {
  std::uint8_t log2_align = 0;
  while ((std::size_t{1} << log2_align) < align) ++log2_align;
  std::string type = "[" + std::to_string(size) + "C]";
  if (!class_addIvar(cls_, name, size, log2_align, type.c_str()))
    refuse("failed to add ivar ", name);
}

void ClassDefinition::finish(DefinedClass& slot) {
  objc_registerClassPair(cls_);
  if (has_state_) {
    slot.ivars = ivar_getOffset(class_getInstanceVariable(cls_, "ivars"));
    slot.drop_flag = ivar_getOffset(class_getInstanceVariable(cls_, "drop_flag"));
  }
  slot.cls = cls_;
}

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
  return std::string(buffer, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer));
}

// --- process entry ---

ArgumentVector::ArgumentVector(std::span<const std::string_view> arguments) {
  for (std::string_view a : arguments) {
    if (a.find('\0') == std::string_view::npos) copies_.emplace_back(a);
  }
  pointers_.reserve(copies_.size() + 1);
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
