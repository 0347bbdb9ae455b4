// Defining Objective-C classes at run time, each exactly once per process.
//
//   macos::DefinedClass provider;
//   macos::define_once(provider, [](macos::ClassDefinition& c) {
//     c.method<"provideThumbnailForFileRequest:completionHandler:", &provide>();
//   }, "BrindlewaxThumbnailProvider", macos::cls<"QLThumbnailProvider">());
//
// Methods are plain functions whose first two parameters are `id self` and
// `SEL`; their type encodings come from their C++ signatures, and a selector
// whose colon count differs from the remaining parameters does not compile.
// Any refusal by the runtime stops the process with the runtime's class pair
// undone.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "macos/objc.hpp"

namespace macos {

// The process-wide slot of one defined class: its once-only guard, the class
// object, and for classes with instance state the offsets of `ivars` and
// `drop_flag`.
struct DefinedClass {
  std::once_flag once;
  Class cls = Nil;
  std::ptrdiff_t ivars = -1;
  std::ptrdiff_t drop_flag = -1;
};

class ClassDefinition {
 public:
  // Allocates the class pair; a name already taken stops the process.
  ClassDefinition(const char* name, Class superclass);
  ClassDefinition(const ClassDefinition&) = delete;
  ClassDefinition& operator=(const ClassDefinition&) = delete;

  // Adds the protocol if the runtime knows it; an unknown one is skipped.
  void protocol(const char* name);

  template <Name S, auto Fn>
  void method() {
    check_arity<S, Fn>();
    add_method(sel<S>(), function_cast<IMP>(Fn), Signature<decltype(Fn)>::encoding(), false);
  }

  template <Name S, auto Fn>
  void class_method() {
    check_arity<S, Fn>();
    add_method(sel<S>(), function_cast<IMP>(Fn), Signature<decltype(Fn)>::encoding(), true);
  }

  // Instance state of type T: storage `ivars` sized and aligned for T, and
  // the one-byte `drop_flag`.
  template <class T>
  void state() {
    add_ivar("ivars", sizeof(T), alignof(T));
    add_ivar("drop_flag", 1, 1);
    has_state_ = true;
  }

  // Registers the class and fills `slot`.
  void finish(DefinedClass& slot);

 private:
  template <Name S, auto Fn>
  static constexpr void check_arity() {
    using Sig = Signature<decltype(Fn)>;
    static_assert(Sig::arity >= 2, "a method takes self and its selector first");
    static_assert(S.colons() == Sig::arity - 2,
                  "the selector's colons must match the method's arguments");
  }
  void add_method(SEL selector, IMP imp, const char* types, bool on_class);
  void add_ivar(const char* name, std::size_t size, std::size_t align);
  [[noreturn]] void refuse(std::string_view prefix, std::string_view name);

  Class cls_;
  bool has_state_ = false;
};

// Runs `define` on a fresh definition of `name` unless the slot's guard has
// already run; a second caller waits until the first has finished.
template <class Define>
Class define_once(DefinedClass& slot, Define&& define, const char* name, Class superclass) {
  std::call_once(slot.once, [&] {
    ClassDefinition c(name, superclass);
    define(c);
    c.finish(slot);
  });
  return slot.cls;
}

// The instance state of a class defined with `state<T>()`.
template <class T>
T& state(id self, const DefinedClass& slot) {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(self) + slot.ivars));
}

// Constructs the state in place and raises `drop_flag`.
template <class T, class... Args>
T& init_state(id self, const DefinedClass& slot, Args&&... args) {
  auto* bytes = reinterpret_cast<unsigned char*>(self);
  T* t = new (bytes + slot.ivars) T(std::forward<Args>(args)...);
  bytes[slot.drop_flag] = 1;
  return *t;
}

// Destroys the state if `drop_flag` says it was constructed.
template <class T>
void drop_state(id self, const DefinedClass& slot) {
  auto* bytes = reinterpret_cast<unsigned char*>(self);
  if (bytes[slot.drop_flag] != 0) {
    state<T>(self, slot).~T();
    bytes[slot.drop_flag] = 0;
  }
}

}  // namespace macos
