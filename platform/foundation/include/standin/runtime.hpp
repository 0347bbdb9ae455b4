// What every Linux stand-in framework is written with: the Objective-C
// toolkit (crates/objc-toolkit) bound to the GNU runtime's method look-up.
// The stand-ins message by name and never through the objc_msgSend family,
// whatever the extensions in the same program use.
//
// A stand-in class is built like this:
//
//   State<Frame> g_view;
//   void define_view() {
//     ClassDefinition c("NSView", cls<"NSResponder">());
//     c.method<"initWithFrame:", &init_with_frame>();
//     c.class_method<"viewWithFrame:", &make>();
//     c.state<g_view>();          // adds the ivars and a -dealloc
//     c.finish();
//   }
//
// `g_view.construct(self, ...)` builds the record in an initialiser; the
// -dealloc that `state` installs destroys it (only if it was constructed) and
// then runs the superclass's -dealloc. Every class derives from the stand-in
// `NSObject`, which keeps reference counts and the live-object count.
#pragma once

#include <objc_toolkit/block.hpp>
#include <objc_toolkit/define.hpp>
#include <objc_toolkit/message.hpp>
#include <objc_toolkit/retained.hpp>
#include <objc_toolkit/runtime.hpp>

namespace standin {

using NSInteger = long;
using NSUInteger = unsigned long;

using objc_kit::BlockHead;
using objc_kit::call_block;
using objc_kit::class_named;
using objc_kit::ClassDefinition;
using objc_kit::cls;
using objc_kit::function_cast;
using objc_kit::sel;
using objc_kit::selector;
using objc_kit::StackBlock;
using objc_kit::State;

inline constexpr objc_kit::Dispatch kDispatch = objc_kit::Dispatch::lookup;

// An owned reference; untyped, as the stand-ins see every object as `id`.
using Retained = objc_kit::Retained<objc_object, kDispatch>;

// Messages by selector name, through the look-up.
template <class R = id, class... A>
R send(id receiver, const char* name, A... args) {
  return objc_kit::send<kDispatch, R>(receiver, selector(name), args...);
}

template <class R = id, class... A>
R send(Class receiver, const char* name, A... args) {
  return objc_kit::send<kDispatch, R>(receiver, selector(name), args...);
}

// `[super name]` from a method of `implementing_class`.
template <class R = id, class... A>
R send_super(id receiver, Class implementing_class, const char* name, A... args) {
  return objc_kit::send_super<kDispatch, R>(receiver, implementing_class, selector(name), args...);
}

}  // namespace standin
