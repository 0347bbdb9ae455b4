/*
 * Builds an Objective-C class in steps: the constructor allocates it unregistered, chained calls
 * add methods and ivars, and finish registers it. A step the runtime refuses ends the process with
 * the name concerned.
 */
#include "standin/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace standin {

void abort_with(const char* what, const char* name) {
  std::fprintf(stderr, "stand-in runtime: %s %s\n", what, name);
  std::abort();
}

Class class_named(const char* name) {
  Class c = objc_getClass(name);
  if (c == Nil) abort_with("no class named", name);
  return c;
}

ClassBuilder::ClassBuilder(const char* name, const char* superclass)
    : name_(name),
      cls_(objc_allocateClassPair(superclass ? class_named(superclass) : Nil, name, 0)) {
  if (cls_ == Nil) abort_with("cannot define class", name);
}

ClassBuilder& ClassBuilder::method(const char* sel, IMP imp, const char* types) {
  if (!class_addMethod(cls_, selector(sel), imp, types)) abort_with("cannot add method", sel);
  return *this;
}

ClassBuilder& ClassBuilder::class_method(const char* sel, IMP imp, const char* types) {
  // Class methods belong to the metaclass, which is the class of the class object.
  if (!class_addMethod(object_getClass(reinterpret_cast<id>(cls_)), selector(sel), imp, types)) {
    abort_with("cannot add class method", sel);
  }
  return *this;
}

ClassBuilder& ClassBuilder::ivar(const char* name, std::size_t size, std::size_t align) {
  // The runtime takes the alignment as a power of two: 8 becomes 3.
  unsigned char log2 = 0;
  while ((std::size_t{1} << log2) < align) ++log2;
  if (!class_addIvar(cls_, name, size, log2, "?")) abort_with("cannot add ivar", name);
  return *this;
}

Class ClassBuilder::finish() {
  // Ivars can be added only before registration, so their offsets are final when bind_ receives
  // them.
  objc_registerClassPair(cls_);
  if (bind_) {
    bind_(cls_, ivar_getOffset(class_getInstanceVariable(cls_, state_name_.c_str())),
          ivar_getOffset(class_getInstanceVariable(cls_, flag_name_.c_str())));
  }
  return cls_;
}

}  // namespace standin
