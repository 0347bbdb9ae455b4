// The Objective-C toolkit (crates/objc-toolkit) as the extensions use it:
// messaging bound to this build's dispatch, typed platform objects, the owning
// pointer for them, and the encodings of the geometry types their methods
// take.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

#include <CoreGraphics/CoreGraphics.h>

#include <objc_toolkit/block.hpp>
#include <objc_toolkit/define.hpp>
#include <objc_toolkit/encoding.hpp>
#include <objc_toolkit/message.hpp>
#include <objc_toolkit/retained.hpp>
#include <objc_toolkit/runtime.hpp>

#include <cstddef>
#include <type_traits>

namespace macos {

using NSInteger = long;
using NSUInteger = unsigned long;

static_assert(sizeof(CGFloat) == 8 && sizeof(CGSize) == 16 && sizeof(CGRect) == 32,
              "the 64-bit geometry types the platform passes by value");
static_assert(offsetof(CGRect, size) == 16);

using objc_kit::as_id;
using objc_kit::Block;
using objc_kit::call_block;
using objc_kit::ClassDefinition;
using objc_kit::ClassSlot;
using objc_kit::cls;
using objc_kit::define_once;
using objc_kit::fatal;
using objc_kit::function_cast;
using objc_kit::Name;
using objc_kit::sel;
using objc_kit::StackBlock;
using objc_kit::State;

// --- Messaging ----------------------------------------------------------------
// A Mac sends every message through the objc_msgSend family, choosing the
// member from the method's return type (a CGRect comes back in memory on
// Intel Macs and needs objc_msgSend_stret; Apple Silicon has one entry for
// all). Off Apple the extensions use the GNU runtime's look-up, unless
// BW_MAC_DISPATCH builds them against x86-64 or AArch64 versions of the
// family so that the Mac's path runs in the tests. The macro
// is set for the whole of the extensions' build at once, and the choice is a
// template argument of everything the toolkit instantiates for it, so the
// stand-ins in the same program (always the look-up) never share an
// instantiation with this code.
#if defined(__APPLE__) || defined(BW_MAC_DISPATCH)
inline constexpr objc_kit::Dispatch kDispatch = objc_kit::Dispatch::msgsend;
#else
inline constexpr objc_kit::Dispatch kDispatch = objc_kit::Dispatch::lookup;
#endif

using objc_kit::Arch;
using objc_kit::Entry;
using objc_kit::entry_for;
static_assert(entry_for<CGRect>(Arch::x86_64) == Entry::stret);
static_assert(entry_for<CGSize>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<CGPoint>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<CGRect>(Arch::arm64) == Entry::plain);

// Sends `selector` to `receiver` with exactly the argument types given; R is
// the method's return type.
template <class R = id, class... A>
R send(id receiver, SEL selector, A... args) {
  return objc_kit::send<kDispatch, R>(receiver, selector, args...);
}

template <class R = id, class... A>
R send(Class receiver, SEL selector, A... args) {
  return objc_kit::send<kDispatch, R>(receiver, selector, args...);
}

// `[super selector]` from a method of `implementing_class`.
template <class R = id, class... A>
R send_super(id receiver, Class implementing_class, SEL selector, A... args) {
  return objc_kit::send_super<kDispatch, R>(receiver, implementing_class, selector, args...);
}

// --- Typed objects ---------------------------------------------------------------
// A platform class seen from C++: never constructed, only pointed to, and a
// pointer to it is the object's id (the base makes the conversion to id
// implicit). Each subclass declares one inline function per selector the
// extensions send, so that parameter and result types are written once,
// here, and call sites pass plain values without casts. Their receivers are
// never nil: callers check a result that may be nil before sending to it.
class NSObject : public objc_object {
 public:
  NSObject() = delete;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  ~NSObject() = delete;

 protected:
  template <class R, Name S, class... A>
  R message(A... args) {
    return send<R>(this, sel<S>(), args...);
  }
};

}  // namespace macos

// Untyped ids are adopted or retained as plain objects.
template <>
inline constexpr bool objc_kit::takes_untyped<macos::NSObject> = true;

namespace macos {

// `object` as the platform class T; for ids whose class the platform
// promises (a method's self, a getter documented to return T).
template <class T>
T* as(id object) {
  return static_cast<T*>(object);
}

// An owned reference to a platform object of class T (see
// objc_kit::Retained), retained and released with this build's dispatch.
template <class T>
using Retained = objc_kit::Retained<T, kDispatch>;

using Object = Retained<NSObject>;

// A reference of one's own to an object one was lent.
template <class T>
[[nodiscard]] Retained<T> retain(T* object) {
  return Retained<T>::retain(object);
}

// +alloc on `c`: an instance of T that is still to be initialised.
template <class T>
T* alloc(Class c) {
  return send<T*>(c, sel<"alloc">());
}

}  // namespace macos

#if defined(__APPLE__)
// The stand-in Core Graphics header gives these itself.
OBJC_KIT_ENCODING(CGPoint, "{CGPoint=dd}");
OBJC_KIT_ENCODING(CGSize, "{CGSize=dd}");
OBJC_KIT_ENCODING(CGRect, "{CGRect={CGPoint=dd}{CGSize=dd}}");
OBJC_KIT_ENCODING(CGContextRef, "^{CGContext=}");
#endif
