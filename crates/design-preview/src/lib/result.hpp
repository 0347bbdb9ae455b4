// A value or the reason it is missing. The public API turns these into
// std::optional; the reasons stay inside the library so that tests can tell
// one failure from another.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace design_preview::detail {

template <class E>
struct Failure {
  E reason;
};

template <class E>
Failure<E> fail(E reason) {
  return {reason};
}

template <class T, class E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, failure.reason) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  // The reason; only meaningful when !ok().
  E reason() const { return std::get<1>(state_); }

  std::optional<T> to_optional() && {
    if (!ok()) return std::nullopt;
    return std::optional<T>(std::move(*this).value());
  }

 private:
  std::variant<T, E> state_;
};

}  // namespace design_preview::detail
