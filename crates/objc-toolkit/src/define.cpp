/*
 * Builds a class in two phases: the constructor allocates an unregistered pair, the add functions
 * fill it, and finish registers it and publishes the class and its state offsets through a
 * ClassSlot. Ivars must be added before finish, because the runtime takes none on a registered
 * class. A refused method or ivar disposes of the half-built pair and ends the process.
 */
#include "objc_toolkit/define.hpp"

#include <cstdint>

namespace objc_kit {

ClassDefinition::ClassDefinition(const char* name, Class superclass)
    : cls_(objc_allocateClassPair(superclass, name, 0)), superclass_(superclass), name_(name) {
  if (cls_ == Nil) {
    std::string message = std::string("could not create new class ") + name;
    fatal(message, ", perhaps a class with that name already exists?");
  }
}

void ClassDefinition::refuse(std::string_view prefix, std::string_view name) {
  std::string copy(name);
  objc_disposeClassPair(cls_);
  fatal(prefix, copy);
}

void ClassDefinition::protocol(const char* name) {
  Protocol* p = objc_getProtocol(name);
  if (p != nullptr) class_addProtocol(cls_, p);
}

void ClassDefinition::add_method(SEL selector, IMP imp, const char* types, bool on_class) {
  // Class methods live on the metaclass, which is the class of the class object.
  Class target = on_class ? object_getClass(as_id(cls_)) : cls_;
  if (!class_addMethod(target, selector, imp, types))
    refuse("failed to add method ", sel_getName(selector));
}

void ClassDefinition::add_ivar(const char* name, std::size_t size, std::size_t align) {
  // The runtime wants the alignment as a power of two: 8 becomes 3, 16 becomes 4.
  std::uint8_t log2_align = 0;
  while ((std::size_t{1} << log2_align) < align) ++log2_align;
  std::string type = "[" + std::to_string(size) + "C]";
  if (!class_addIvar(cls_, name, size, log2_align, type.c_str()))
    refuse("failed to add ivar ", name);
}

void ClassDefinition::add_state(std::size_t size, std::size_t align) {
  // The runtime refuses an ivar name that a superclass already has.
  const bool first =
      superclass_ == Nil || class_getInstanceVariable(superclass_, "ivars") == nullptr;
  state_ivar_ = first ? std::string("ivars") : "_" + name_ + "_ivars";
  flag_ivar_ = first ? std::string("drop_flag") : "_" + name_ + "_drop_flag";
  add_ivar(state_ivar_.c_str(), size, align);
  // Instances start zero-filled, so the flag reads as not constructed until construct sets it.
  add_ivar(flag_ivar_.c_str(), 1, 1);
}

Class ClassDefinition::finish() {
  objc_registerClassPair(cls_);
  if (state_slot_ != nullptr) {
    ClassSlot& s = *state_slot_;
    s.state_offset = ivar_getOffset(class_getInstanceVariable(cls_, state_ivar_.c_str()));
    s.flag_offset = ivar_getOffset(class_getInstanceVariable(cls_, flag_ivar_.c_str()));
    s.cls = cls_;
  }
  return cls_;
}

Class ClassDefinition::finish(ClassSlot& slot) {
  // Checked before registration, while the pair can still be disposed of.
  if (state_slot_ != nullptr && state_slot_ != &slot)
    refuse("a class with state is finished with its state's slot: ", name_);
  finish();
  slot.cls = cls_;
  return cls_;
}

// Lookup starts above implementing_class, not above self's class: for a subclass instance the
// latter could find this same -dealloc again and recurse.
void ClassDefinition::dealloc_as_superclass(id self, Class implementing_class, SEL s) {
  // The superclass's implementation itself rather than a message, so that
  // the same code serves however the rest of the program sends messages.
  IMP imp = class_getMethodImplementation(class_getSuperclass(implementing_class), s);
  function_cast<void (*)(id, SEL)>(imp)(self, s);
}

}  // namespace objc_kit
