// Defining Objective-C classes at run time, with C++ state inside instances.
//
//   objc_kit::State<Frame> g_view;      // the class's slot, one per class
//   objc_kit::ClassDefinition c("NSView", objc_kit::cls<"NSResponder">());
//   c.method<"initWithFrame:", &init_with_frame>();
//   c.class_method<"viewWithFrame:", &make>();
//   c.property<g_view, &Frame::scale, "scale", "setScale:">();
//   c.state<g_view>();                  // storage for a Frame, and a -dealloc
//   c.finish(g_view);
//
// or, for a class defined on first use from any thread,
// `define_once(g_view, [](ClassDefinition& c) {...}, "NSView", superclass)`.
//
// Methods are plain functions whose first two parameters are `id self` and
// `SEL`; their type encodings come from their C++ signatures, and a selector
// whose colon count differs from the remaining parameters does not compile.
// A property is a getter, and optionally a setter, of one member of the state,
// typed and encoded as a method written by hand for it would be: a `bool`
// travels as BOOL, a `Retained` member lends its object and retains what it
// is given, a plain `id` member is lent and assigned as it is.
//
// `g_view.construct(self, ...)` builds the state in an initialiser and
// `g_view.of(self)` reaches it; the -dealloc that `state` installs destroys it
// (only if it was constructed) and then runs the superclass's -dealloc. Any
// refusal by the runtime stops the process with the class pair undone.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "objc_toolkit/encoding.hpp"
#include "objc_toolkit/retained.hpp"
#include "objc_toolkit/runtime.hpp"

namespace objc_kit {

// The process-wide slot of one defined class: its once-only guard, the class
// object, and for a class with instance state where the state and its
// constructed flag lie in each instance.
struct ClassSlot {
  std::once_flag once;
  Class cls = Nil;
  std::ptrdiff_t state_offset = -1;
  std::ptrdiff_t flag_offset = -1;
};

// The slot of a class whose instances hold a T.
template <class T>
class State : public ClassSlot {
 public:
  T& of(id self) const { return *std::launder(reinterpret_cast<T*>(bytes(self) + state_offset)); }
  bool constructed(id self) const { return bytes(self)[flag_offset] != 0; }

  template <class... Args>
  T& construct(id self, Args&&... args) const {
    T* t = new (bytes(self) + state_offset) T(std::forward<Args>(args)...);
    bytes(self)[flag_offset] = 1;
    return *t;
  }

  void destroy(id self) const {
    if (constructed(self)) {
      of(self).~T();
      bytes(self)[flag_offset] = 0;
    }
  }

  using Type = T;

 private:
  static unsigned char* bytes(id self) { return reinterpret_cast<unsigned char*>(self); }
};

// How a member of type M passes through the accessors of a property: plain
// values as they are.
template <class M>
struct Accessor {
  using Type = M;
  static Type get(const M& member) { return member; }
  static void set(M& member, Type value) { member = value; }
};

// Flags as the platform's BOOL; any value but NO sets them.
template <>
struct Accessor<bool> {
  using Type = BOOL;
  static Type get(bool member) { return member ? YES : NO; }
  static void set(bool& member, Type value) { member = value != NO; }
};

// An owned object: lent by the getter, retained by the setter (the old one
// released), as a strong property of the platform does.
template <class T, Dispatch D>
struct Accessor<Retained<T, D>> {
  using Type = T*;
  static Type get(const Retained<T, D>& member) { return member.get(); }
  static void set(Retained<T, D>& member, Type value) { member = Retained<T, D>::retain(value); }
};

template <class P>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Owner = C;
  using Type = M;
};

class ClassDefinition {
 public:
  // Allocates the class pair; `superclass` Nil makes a root class. A name
  // already taken stops the process.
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

  // `Getter` answers the member `Member` of the state of `Slot` (a State<T>
  // whose T has that member); `Setter`, if given, replaces it.
  template <auto& Slot, auto Member, Name Getter, Name Setter = "">
  void property() {
    using Owner = typename MemberPointer<decltype(Member)>::Owner;
    static_assert(std::is_base_of_v<Owner, typename std::remove_cvref_t<decltype(Slot)>::Type>,
                  "the member belongs to the state of the slot");
    static_assert(Getter.colons() == 0, "a getter takes no arguments");
    add_method(sel<Getter>(), function_cast<IMP>(&get_member<Slot, Member>),
               Signature<decltype(&get_member<Slot, Member>)>::encoding(), false);
    if constexpr (sizeof(Setter.text) > 1) {
      static_assert(Setter.colons() == 1, "a setter takes one argument");
      add_method(sel<Setter>(), function_cast<IMP>(&set_member<Slot, Member>),
                 Signature<decltype(&set_member<Slot, Member>)>::encoding(), false);
    }
  }

  // Storage for the state of `Slot` (a State<T>) in every instance, and a
  // -dealloc that destroys the state and then runs the superclass's. A class
  // with state adds no -dealloc of its own; what must happen at teardown
  // belongs in T's destructor. The storage is the ivar `ivars` and the flag
  // `drop_flag`, or `_<class>_ivars` and `_<class>_drop_flag` below a
  // superclass that already has state.
  template <auto& Slot>
  void state() {
    using T = typename std::remove_cvref_t<decltype(Slot)>::Type;
    add_state(sizeof(T), alignof(T));
    state_slot_ = &Slot;
    add_method(sel<"dealloc">(), function_cast<IMP>(&dealloc_with_state<Slot>), "v16@0:8", false);
  }

  // A raw instance variable; root classes start with their `isa`.
  void ivar(const char* name, std::size_t size, std::size_t align) { add_ivar(name, size, align); }

  // Registers the class and fills `slot` (for a class with state, the state's
  // slot is filled either way).
  Class finish(ClassSlot& slot);
  Class finish();

 private:
  template <Name S, auto Fn>
  static constexpr void check_arity() {
    using Sig = Signature<decltype(Fn)>;
    static_assert(Sig::arity >= 2, "a method takes self and its selector first");
    static_assert(S.colons() == Sig::arity - 2,
                  "the selector's colons must match the method's arguments");
  }

  template <auto Member>
  using AccessorOf = Accessor<typename MemberPointer<decltype(Member)>::Type>;

  template <auto& Slot, auto Member>
  static typename AccessorOf<Member>::Type get_member(id self, SEL) {
    return AccessorOf<Member>::get(Slot.of(self).*Member);
  }
  template <auto& Slot, auto Member>
  static void set_member(id self, SEL, typename AccessorOf<Member>::Type value) {
    AccessorOf<Member>::set(Slot.of(self).*Member, value);
  }

  template <auto& Slot>
  static void dealloc_with_state(id self, SEL s) {
    Slot.destroy(self);
    dealloc_as_superclass(self, Slot.cls, s);
  }
  // Runs the -dealloc of the superclass of `implementing_class` on `self`.
  static void dealloc_as_superclass(id self, Class implementing_class, SEL s);

  void add_method(SEL selector, IMP imp, const char* types, bool on_class);
  void add_state(std::size_t size, std::size_t align);
  void add_ivar(const char* name, std::size_t size, std::size_t align);
  [[noreturn]] void refuse(std::string_view prefix, std::string_view name);

  Class cls_;
  Class superclass_;
  std::string name_;
  std::string state_ivar_;
  std::string flag_ivar_;
  ClassSlot* state_slot_ = nullptr;
};

// Runs `define` on a fresh definition of `name` unless the slot's guard has
// already run; a second caller waits until the first has finished.
template <class Define>
Class define_once(ClassSlot& slot, Define&& define, const char* name, Class superclass) {
  std::call_once(slot.once, [&] {
    ClassDefinition c(name, superclass);
    define(c);
    c.finish(slot);
  });
  return slot.cls;
}

}  // namespace objc_kit
