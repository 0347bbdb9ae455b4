// A value or the reason it is missing, with the evidence of where the reader
// refused. The public API turns these into std::optional; the reasons stay
// inside the library so that tests can tell one failure from another, and the
// evidence lets the inspector describe a refusal without parsing again.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace design_preview::detail {

// What a reader saw where it refused. Plain numbers, so that carrying them
// costs nothing on the way to a value; fields a reason has no use for keep
// their zeros. Which fields each reason fills is said where it is refused.
struct Evidence {
  std::uint64_t at = 0;     // where: an offset, or the number of a vertex, triangle or corner
  std::uint64_t found = 0;  // what was found there
  std::uint64_t limit = 0;  // what it was held against
  // The size of the whole the fault lies in (a member's declared size), and
  // whether the reader knew it.
  std::uint64_t size = 0;
  bool sized = false;
  std::uint64_t mesh = 0;               // the manifest entry, numbered from 0
  std::uint64_t counts[3] = {0, 0, 0};  // P, I, N of a mesh record; a picture's sides
  std::uint64_t header = 0;             // a mesh record's header size: its version
  double value = 0;                     // a number from the document that is no count
  // Bytes found where a number was not expected (a magic, a chunk type).
  std::uint8_t bytes[8] = {};
  std::uint8_t byte_count = 0;
};
static_assert(std::is_trivially_copyable_v<Evidence>);

template <class E>
struct Failure {
  E reason;
  Evidence evidence{};

  Failure(E r, const Evidence& e = {}) : reason(r), evidence(e) {}
  // A lower layer's failure passed on as this layer's, its evidence kept.
  template <class F>
  requires(!std::is_same_v<E, F> && std::is_convertible_v<F, E>) Failure(const Failure<F>& other)
      : reason(other.reason), evidence(other.evidence) {}
};

template <class E>
Failure<E> fail(E reason, const Evidence& evidence = {}) {
  return {reason, evidence};
}

template <class T, class E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, failure) {}
  template <class F>
  requires(!std::is_same_v<E, F> && std::is_convertible_v<F, E>) Result(const Failure<F>& failure)
      : Result(Failure<E>(failure)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  // The reason and its evidence; only meaningful when !ok().
  E reason() const { return std::get<1>(state_).reason; }
  const Evidence& evidence() const { return std::get<1>(state_).evidence; }
  const Failure<E>& failure() const { return std::get<1>(state_); }

  std::optional<T> to_optional() && {
    if (!ok()) return std::nullopt;
    return std::optional<T>(std::move(*this).value());
  }

 private:
  std::variant<T, Failure<E>> state_;
};

}  // namespace design_preview::detail
