// Sending messages. Two ways reach a method, and which one a piece of code
// uses is part of every template instantiated for it (the `Dispatch`
// argument), so code built one way and code built the other way never share
// an instantiation in one program:
//
//   Dispatch::lookup   asks the runtime for the method (objc_msg_lookup, GNU
//                      runtime only) and calls it;
//   Dispatch::msgsend  calls the objc_msgSend family, as a Mac does. On Intel
//                      Macs which member a call must use depends on how the
//                      method's result comes back: a result returned in
//                      memory (a struct over 16 bytes, such as a rectangle)
//                      takes a hidden result address as the first argument,
//                      which only objc_msgSend_stret expects, and long double
//                      comes back on the x87 stack through objc_msgSend_fpret.
//                      Apple's arm64 has one entry for everything. Off Apple
//                      the family must be linked in from elsewhere.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

#include <type_traits>

#include "objc_toolkit/runtime.hpp"

#if !defined(__APPLE__)
// Declared by Apple's <objc/message.h>; the GNU runtime has no such entries.
extern "C" void objc_msgSend(void);
extern "C" void objc_msgSend_stret(void);
extern "C" void objc_msgSend_fpret(void);
extern "C" void objc_msgSendSuper(void);
extern "C" void objc_msgSendSuper_stret(void);
#endif

namespace objc_kit {

enum class Dispatch { lookup, msgsend };

enum class Arch { x86_64, arm64 };
enum class Entry { plain, stret, fpret };

// The member of the objc_msgSend family a method returning R is called
// through.
template <class R>
constexpr Entry entry_for(Arch arch) {
  if (arch == Arch::arm64) return Entry::plain;
  if constexpr (std::is_same_v<R, long double>) {
    return Entry::fpret;
  } else if constexpr (std::is_class_v<R> || std::is_union_v<R>) {
    // The x86-64 System V rule for results in memory.
    return sizeof(R) > 16 || !std::is_trivially_copyable_v<R> ? Entry::stret : Entry::plain;
  } else {
    return Entry::plain;
  }
}

static_assert(entry_for<double>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<BOOL>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<id>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<void>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<long double>(Arch::x86_64) == Entry::fpret);
static_assert(entry_for<long double>(Arch::arm64) == Entry::plain);

#if defined(__x86_64__)
inline constexpr Arch kArch = Arch::x86_64;
#elif defined(__aarch64__)
inline constexpr Arch kArch = Arch::arm64;
#endif

// Sends `selector` to `receiver` with exactly the argument types given; R is
// the method's return type.
template <Dispatch D, class R = id, class... A>
R send(id receiver, SEL selector, A... args) {
  if constexpr (D == Dispatch::msgsend) {
    using Method = R (*)(id, SEL, A...);
#if defined(__x86_64__)
    if constexpr (entry_for<R>(kArch) == Entry::stret)
      return function_cast<Method>(objc_msgSend_stret)(receiver, selector, args...);
    else if constexpr (entry_for<R>(kArch) == Entry::fpret)
      return function_cast<Method>(objc_msgSend_fpret)(receiver, selector, args...);
    else
#elif defined(__aarch64__)
    static_assert(entry_for<R>(kArch) == Entry::plain, "Apple's arm64 runtime has no other entry");
#else
    static_assert(D != Dispatch::msgsend, "the entry points are known for x86-64 and arm64 only");
#endif
      return function_cast<Method>(objc_msgSend)(receiver, selector, args...);
  } else {
#if defined(__APPLE__)
    static_assert(D != Dispatch::lookup, "Apple's runtime has no method look-up to message with");
#else
    IMP imp = objc_msg_lookup(receiver, selector);
    return function_cast<R (*)(id, SEL, A...)>(imp)(receiver, selector, args...);
#endif
  }
}

template <Dispatch D, class R = id, class... A>
R send(Class receiver, SEL selector, A... args) {
  return send<D, R>(as_id(receiver), selector, args...);
}

// `[super selector]` from a method of `implementing_class`.
template <Dispatch D, class R = id, class... A>
R send_super(id receiver, Class implementing_class, SEL selector, A... args) {
  objc_super sup{receiver, class_getSuperclass(implementing_class)};
  if constexpr (D == Dispatch::msgsend) {
    using Method = R (*)(objc_super*, SEL, A...);
#if defined(__x86_64__)
    if constexpr (entry_for<R>(kArch) == Entry::stret)
      return function_cast<Method>(objc_msgSendSuper_stret)(&sup, selector, args...);
    else
#elif defined(__aarch64__)
    static_assert(entry_for<R>(kArch) == Entry::plain, "Apple's arm64 runtime has no other entry");
#endif
      return function_cast<Method>(objc_msgSendSuper)(&sup, selector, args...);
  } else {
#if defined(__APPLE__)
    static_assert(D != Dispatch::lookup, "Apple's runtime has no method look-up to message with");
#else
    IMP imp = objc_msg_lookup_super(&sup, selector);
    return function_cast<R (*)(id, SEL, A...)>(imp)(receiver, selector, args...);
#endif
  }
}

}  // namespace objc_kit
