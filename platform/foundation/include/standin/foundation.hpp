// Stand-in Foundation: NSObject (the root of every stand-in class), NSString,
// NSURL, NSData and NSError, defined with the GNU Objective-C runtime the
// first time the program looks one of them up. What is here beyond the
// classes is for hosts and tests.
#pragma once

#include <cstddef>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "standin/runtime.hpp"

namespace standin {

// Defines the Foundation classes if they are not defined yet. Stand-ins
// built on Foundation call it first from their own setup.
void define_foundation();

// A stand-in framework's classes, defined together the first time the
// program looks one of them up by name (objc_getClass), so a program pays
// only for the frameworks it uses, when it first uses them. Each framework
// lists itself with STANDIN_FRAMEWORK; its `define` runs its definitions
// once, through define_once.
struct Framework {
  const char* name;
  const char* const* classes;
  std::size_t count;
  void (*define)();
};
#define STANDIN_FRAMEWORK(id, framework_name, class_names, define_function)             \
  [[gnu::used, gnu::section("standin_frameworks")]] constexpr ::standin::Framework id { \
    framework_name, class_names, std::size(class_names), define_function                \
  }

// The frameworks linked into this program.
std::span<const Framework> linked_frameworks();

// Runs `definitions` once per process for `once`. While they run, this
// thread's look-ups of classes not yet defined find nothing, as the runtime
// expects of a class name about to be taken.
void define_once(std::once_flag& once, void (*definitions)());

// Instances of stand-in classes allocated and not yet deallocated, process-wide.
long live_objects();

// Releases every object autoreleased on this thread so far. Hosts drain after
// each request, as the platform's run loop would.
void drain_autorelease_pool();

// The bytes of an NSString; empty for nil.
std::string string_bytes(id string);

}  // namespace standin
