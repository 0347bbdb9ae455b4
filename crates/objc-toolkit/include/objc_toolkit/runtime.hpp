// The Objective-C runtime seen from C++: function casts, compile-time names,
// cached selectors and classes, and the fatal stop for broken promises of
// the runtime or of code built on it.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

#include <cstddef>
#include <string_view>

namespace objc_kit {

// Writes `prefix`, `name` and a newline to the standard error stream as one
// write and ends the process with status 1. For broken promises only: a
// class the runtime does not know, a definition it refuses.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view prefix, std::string_view name);

// Function pointer casts go through void(*)(), the one type the compiler
// accepts as a go-between for differently typed functions.
template <class To, class From>
To function_cast(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// A string literal usable as a template argument, so that each class and
// selector name gets its own cached slot and colons can be counted at
// compile time.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::size_t colons() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) n += text[i] == ':';
    return n;
  }
};

// The selector named `name`; a refusal stops the process.
SEL selector(const char* name);
// The class named `name`; a missing class stops the process.
Class class_named(const char* name);

// The selector `S`, registered on first use.
template <Name S>
SEL sel() {
  static const SEL slot = selector(S.text);
  return slot;
}

// The class named `C`, looked up on first use.
template <Name C>
Class cls() {
  static const Class slot = class_named(C.text);
  return slot;
}

inline id as_id(Class c) {
  return reinterpret_cast<id>(c);
}

}  // namespace objc_kit
