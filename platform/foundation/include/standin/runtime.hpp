// The toolkit every Linux stand-in framework is written with: typed messaging,
// run-time class building on the GNU Objective-C runtime, C++ state inside
// instances, and calling blocks laid out by the Blocks ABI.
//
// A stand-in class is built like this:
//
//   static standin::State<Frame> frame_state;
//   void define_view() {
//     standin::ClassBuilder c("NSView", "NSResponder");
//     c.method<&init_with_frame>("initWithFrame:");
//     c.class_method<&make>("viewWithFrame:");
//     c.state(frame_state);          // adds the ivars and a -dealloc
//     c.finish();
//   }
//
// `State<T>::construct(self, ...)` builds the record in an initialiser; the
// -dealloc that `state` installs destroys it (only if it was constructed) and
// then runs the superclass's -dealloc. Every class derives from the stand-in
// `NSObject`, which keeps reference counts and the live-object count.
//
// Broken promises of the stand-ins themselves (a class defined twice, an
// unknown class name) abort: they are faults of this code, not of its callers.
#pragma once

#include <Block.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace standin {

using NSInteger = long;
using NSUInteger = unsigned long;

[[noreturn]] void abort_with(const char* what, const char* name);

// Function pointer casts go through void(*)(), the one type the compiler
// accepts as a go-between for differently typed functions.
template <class To, class From>
To function_cast(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// Registered once per name by the runtime itself; cheap enough per call.
inline SEL selector(const char* name) {
  return sel_registerName(name);
}

// The class named `name`; aborts when there is none.
Class class_named(const char* name);

template <class R = id, class... A>
R send(id receiver, const char* sel, A... args) {
  SEL s = selector(sel);
  auto fn = function_cast<R (*)(id, SEL, A...)>(objc_msg_lookup(receiver, s));
  return fn(receiver, s, args...);
}

template <class R = id, class... A>
R send(Class receiver, const char* sel, A... args) {
  return send<R>(reinterpret_cast<id>(receiver), sel, args...);
}

// Sends to the implementation above `implementing_class` (the class whose
// method is running), like `[super ...]` in that method.
template <class R = id, class... A>
R send_super(id receiver, Class implementing_class, const char* sel, A... args) {
  SEL s = selector(sel);
  objc_super sup{receiver, class_getSuperclass(implementing_class)};
  auto fn = function_cast<R (*)(id, SEL, A...)>(objc_msg_lookup_super(&sup, s));
  return fn(receiver, s, args...);
}

// --- Blocks ---------------------------------------------------------------

// The fixed head of every block (Blocks ABI).
struct BlockHead {
  void* isa;
  int flags;
  int reserved;
  void* invoke;
  const void* descriptor;
};

// Calls `block` (which must not be null) as a block returning R.
template <class R, class... A>
R call_block(const void* block, A... args) {
  auto* head = static_cast<BlockHead*>(const_cast<void*>(block));
  return reinterpret_cast<R (*)(void*, A...)>(head->invoke)(head, args...);
}

// A block with C++ captures, made on the stack and copied to the heap with
// `_Block_copy`. F is a callable object type holding the captures; copying
// the block to the heap copy-constructs it there, the last `_Block_release`
// destroys it.
template <class F, class R, class... A>
struct StackBlock {
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void*, const void*);
    void (*dispose)(const void*);
  };

  BlockHead head;
  F fn;

  explicit StackBlock(F f)
      : head{stack_isa(), kHasCopyDispose, 0, reinterpret_cast<void*>(&invoke), &descriptor},
        fn(std::move(f)) {}
  StackBlock(const StackBlock&) = delete;
  StackBlock& operator=(const StackBlock&) = delete;

  void* get() { return this; }

 private:
  static constexpr int kHasCopyDispose = 1 << 25;
  static void* stack_isa();
  static R invoke(StackBlock* self, A... args) { return self->fn(args...); }
  static void copy(void* dst, const void* src) {
    new (&static_cast<StackBlock*>(dst)->fn) F(static_cast<const StackBlock*>(src)->fn);
  }
  static void dispose(const void* block) {
    const_cast<StackBlock*>(static_cast<const StackBlock*>(block))->fn.~F();
  }
  static const Descriptor descriptor;
};

template <class F, class R, class... A>
const typename StackBlock<F, R, A...>::Descriptor StackBlock<F, R, A...>::descriptor{
    0, sizeof(StackBlock<F, R, A...>), &StackBlock<F, R, A...>::copy,
    &StackBlock<F, R, A...>::dispose};

extern "C" void* _NSConcreteStackBlock[];

template <class F, class R, class... A>
void* StackBlock<F, R, A...>::stack_isa() {
  return static_cast<void*>(_NSConcreteStackBlock);
}

// --- Class building -------------------------------------------------------

// A short type encoding ("v@:^v") for stand-in methods: the runtime wants
// one, and nothing in these stand-ins reads it back.
template <class T>
constexpr char type_code() {
  if constexpr (std::is_void_v<T>)
    return 'v';
  else if constexpr (std::is_same_v<T, id>)
    return '@';
  else if constexpr (std::is_same_v<T, Class>)
    return '#';
  else if constexpr (std::is_same_v<T, SEL>)
    return ':';
  else if constexpr (std::is_pointer_v<T>)
    return '^';
  else if constexpr (std::is_same_v<T, float>)
    return 'f';
  else if constexpr (std::is_same_v<T, double>)
    return 'd';
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
    return std::is_signed_v<T> ? 'c' : 'C';
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 4)
    return std::is_signed_v<T> ? 'i' : 'I';
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 8)
    return std::is_signed_v<T> ? 'q' : 'Q';
  else
    return '?';
}

template <class F>
struct TypeCodes;
template <class R, class... A>
struct TypeCodes<R (*)(A...)> {
  static constexpr char text[] = {type_code<R>(), type_code<A>()..., '\0'};
};

// Instance state of type T kept in an ivar of the class it is added to.
// One State object per T: the -dealloc that `ClassBuilder::state` installs
// finds it through T.
template <class T>
class State {
 public:
  T& of(id self) const { return *std::launder(reinterpret_cast<T*>(bytes(self) + offset_)); }
  bool constructed(id self) const { return bytes(self)[flag_offset_] != 0; }

  template <class... Args>
  T& construct(id self, Args&&... args) const {
    T* t = new (bytes(self) + offset_) T(std::forward<Args>(args)...);
    bytes(self)[flag_offset_] = 1;
    return *t;
  }

  void destroy(id self) const {
    if (constructed(self)) {
      of(self).~T();
      bytes(self)[flag_offset_] = 0;
    }
  }

 private:
  friend class ClassBuilder;
  static unsigned char* bytes(id self) { return reinterpret_cast<unsigned char*>(self); }
  Class cls_ = Nil;
  std::ptrdiff_t offset_ = 0;
  std::ptrdiff_t flag_offset_ = 0;
};

class ClassBuilder {
 public:
  // `superclass` null makes a root class.
  ClassBuilder(const char* name, const char* superclass);

  ClassBuilder& method(const char* sel, IMP imp, const char* types);
  ClassBuilder& class_method(const char* sel, IMP imp, const char* types);

  template <auto Fn>
  ClassBuilder& method(const char* sel) {
    return method(sel, function_cast<IMP>(Fn), TypeCodes<decltype(Fn)>::text);
  }
  template <auto Fn>
  ClassBuilder& class_method(const char* sel) {
    return class_method(sel, function_cast<IMP>(Fn), TypeCodes<decltype(Fn)>::text);
  }

  ClassBuilder& ivar(const char* name, std::size_t size, std::size_t align);

  // Adds the state's storage and a -dealloc that destroys it and then runs
  // the superclass's -dealloc. A class with state must not add its own
  // -dealloc; it may keep a `cleanup` hook in T's destructor instead.
  template <class T>
  ClassBuilder& state(State<T>& s) {
    static State<T>* the_state = &s;
    state_name_ = std::string("_") + name_ + "_state";
    flag_name_ = std::string("_") + name_ + "_constructed";
    ivar(state_name_.c_str(), sizeof(T), alignof(T));
    ivar(flag_name_.c_str(), 1, 1);
    dealloc_ = +[](id self, SEL) {
      the_state->destroy(self);
      send_super<void>(self, the_state->cls_, "dealloc");
    };
    bind_ = [](Class cls, std::ptrdiff_t state, std::ptrdiff_t flag) {
      the_state->cls_ = cls;
      the_state->offset_ = state;
      the_state->flag_offset_ = flag;
    };
    return method("dealloc", function_cast<IMP>(dealloc_), "v@:");
  }

  Class finish();

 private:
  std::string name_;
  Class cls_;
  std::string state_name_;
  std::string flag_name_;
  void (*dealloc_)(id, SEL) = nullptr;
  void (*bind_)(Class, std::ptrdiff_t, std::ptrdiff_t) = nullptr;
};

}  // namespace standin
