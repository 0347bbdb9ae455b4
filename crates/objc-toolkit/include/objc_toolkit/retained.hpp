// The one owning pointer to Objective-C objects.
#pragma once

#include <type_traits>
#include <utility>

#include "objc_toolkit/message.hpp"

namespace objc_kit {

// Whether `Retained<T>` may take an untyped id: true for the runtime's own
// object type; code with a typed root class of its own opts that in too.
template <class T>
inline constexpr bool takes_untyped = std::is_same_v<T, objc_object>;

// An owned reference to an object of class T, sent `release` when the handle
// goes. `adopt` takes over a reference the caller already owns (alloc/init,
// new, copy); `retain` takes a new one on an object the caller was only
// lent. Dropping either result would leak or release at once, so both must
// be used. D is how `retain` and `release` are sent.
template <class T, Dispatch D>
class Retained {
 public:
  Retained() noexcept = default;
  [[nodiscard]] static Retained adopt(T* object) noexcept { return Retained(object); }
  [[nodiscard]] static Retained retain(T* object) {
    if (object != nullptr) send<D, void>(object, sel<"retain">());
    return Retained(object);
  }
  [[nodiscard]] static Retained adopt(id object) noexcept
      requires(takes_untyped<T> && !std::is_same_v<T, objc_object>) {
    return Retained(static_cast<T*>(object));
  }
  [[nodiscard]] static Retained retain(id object) requires(takes_untyped<T> &&
                                                           !std::is_same_v<T, objc_object>) {
    return retain(static_cast<T*>(object));
  }

  Retained(const Retained& other) : Retained(retain(other.object_).release_ownership()) {}
  Retained(Retained&& other) noexcept : object_(other.release_ownership()) {}
  // A subclass handle converts to one of its superclass.
  template <class U>
  requires std::is_convertible_v<U*, T*> Retained(Retained<U, D> other)
  noexcept : object_(other.release_ownership()) {}
  Retained& operator=(Retained other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Retained() {
    if (object_ != nullptr) send<D, void>(object_, sel<"release">());
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, who now owns it; the handle is left
  // empty.
  [[nodiscard]] T* release_ownership() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit Retained(T* object) noexcept : object_(object) {}

  T* object_ = nullptr;
};

}  // namespace objc_kit
