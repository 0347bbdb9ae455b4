// What every family of the Metal stand-in's classes is written with: the
// count of live objects, the failures tests switch on, errors as the
// platform hands them, and the definition of a class with state.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "standin/runtime.hpp"

namespace standin::metal {

// The platform's clear colour record, passed by value.
struct MTLClearColor {
  double red, green, blue, alpha;
};

}  // namespace standin::metal

OBJC_KIT_ENCODING(standin::metal::MTLClearColor, "{MTLClearColor=dddd}");

namespace standin::metal {

inline constexpr NSUInteger kTextureUsageRenderTarget = 4;
inline constexpr std::size_t kAttachmentSlots = 8;

extern std::atomic<long> g_live;

// Counts the objects of this framework: every state record holds one.
struct Live {
  Live() { g_live.fetch_add(1); }
  Live(const Live&) { g_live.fetch_add(1); }
  Live& operator=(const Live&) = default;
  ~Live() { g_live.fetch_sub(1); }
};

// Whether tests have made this creation step fail.
bool failing(Failure f);

id autoreleased(id o);

// An NSError for an out-parameter: autoreleased, as the platform hands them.
void set_error(id* out, const char* domain, NSInteger code);

// What the platform's validation layer says before it stops a call.
void refuse(const char* what);

// A new instance of `cls` holding `state`, owned by the caller.
template <class T>
id make(const char* cls, T state, State<T>& slot) {
  id o = send(class_named(cls), "alloc");
  slot.construct(o, std::move(state));
  return o;
}

// A class of this framework: state of its own, and what `build` adds.
template <auto& Slot, class Build>
void define_class(const char* name, Build build) {
  ClassDefinition c(name, cls<"NSObject">());
  build(c);
  c.state<Slot>();
  c.finish();
}

}  // namespace standin::metal
