// Strict JSON documents mapped onto C++ records by key.
//
// nlohmann/json's SAX parser lexes and validates (UTF-8, escapes, number
// syntax, nothing but whitespace after the value); the builders here map the
// events onto records without building a document tree:
//
//  * a record is a JSON object whose keys name its fields (exact,
//    case-sensitive, after escapes are decoded) or a JSON array of its field
//    values in declaration order; missing trailing elements count as absent
//    keys and surplus elements reject the document;
//  * a known key seen twice rejects; unknown keys are skipped with their
//    values, whatever their type and depth;
//  * an absent required field rejects; an absent optional field keeps its
//    default value; null is accepted only by std::optional fields, where it
//    means absent;
//  * a value of the wrong JSON type rejects.
//
// Field types and the JSON they accept:
//   std::string          a string
//   std::uint64_t        an unsigned integer token: digits only, no sign,
//                        fraction or exponent, up to 2^64 - 1
//   float                any number, converted from its own text to the
//                        nearest float; one too large for float rejects
//   std::array<T, N>     an array of exactly N values of T
//   std::vector<T>       an array of values of T
//   std::optional<T>     T, or null
//   a record type        an object or an array, as above
//
// A record type declares its fields by specialising RecordFields:
//
//   template <> struct RecordFields<Entry> {
//     static constexpr auto fields = std::tuple{
//         field("offset", &Entry::offset), field("color", &Entry::color, kOptional)};
//   };
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace design_preview::json {

using detail::fail;
using detail::Result;

enum class Error {
  syntax,             // not one well-formed JSON value (trailing bytes, bad UTF-8, ...)
  byte_order_mark,    // a UTF-8 byte order mark before the value
  wrong_type,         // a value of a JSON type the field does not take (null included)
  duplicate_key,      // a known key twice in one object
  missing_key,        // a required field absent, or too few array elements
  too_many_elements,  // an array-form record or fixed array with surplus elements
  number_too_large,   // a number that rounds to infinity as a float
  out_of_memory,
};

enum class Presence { required, optional };
inline constexpr Presence kRequired = Presence::required;
inline constexpr Presence kOptional = Presence::optional;

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Presence presence;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Presence presence = kRequired) {
  return {key, member, presence};
}

template <class Record>
struct RecordFields;  // specialise with `static constexpr auto fields = std::tuple{...};`

template <class Record>
Result<Record, Error> read(std::span<const std::uint8_t> bytes) noexcept;

// ---------------------------------------------------------------------------

namespace mapping {

using Fault = std::optional<Error>;

// The parser refuses numbers that overflow its floating-point type, even in
// members that are skipped; with long double only absurd exponents do. Our
// own fields convert numbers from their text, never from this value.
using Lexer = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                   std::uint64_t, long double>;

enum class TokenKind { null, boolean, integer, unsigned_integer, decimal, string };

// One scalar as the lexer saw it. `text` is the string's decoded content, or
// the number's own text for decimal tokens.
struct Token {
  TokenKind kind;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  std::string_view text;
};

// Receives the values of one open JSON container.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual Fault key(std::string_view) { return Error::wrong_type; }
  virtual Fault scalar(const Token& token) = 0;
  // Sets `child` to the builder of a container that starts here; leaving it
  // empty without a fault means the container is skipped.
  virtual Fault open(bool object, std::unique_ptr<Builder>& child) = 0;
  virtual Fault close() = 0;
};

template <class T>
struct Slot;

template <class T>
concept IsRecord = requires {
  RecordFields<T>::fields;
};

template <>
struct Slot<std::string> {
  static Fault scalar(std::string& target, const Token& token) {
    if (token.kind != TokenKind::string) return Error::wrong_type;
    target.assign(token.text);
    return {};
  }
  static Fault open(std::string&, bool, std::unique_ptr<Builder>&) { return Error::wrong_type; }
};

template <>
struct Slot<std::uint64_t> {
  static Fault scalar(std::uint64_t& target, const Token& token) {
    if (token.kind != TokenKind::unsigned_integer) return Error::wrong_type;
    target = token.unsigned_value;
    return {};
  }
  static Fault open(std::uint64_t&, bool, std::unique_ptr<Builder>&) { return Error::wrong_type; }
};

// The nearest float to a JSON number's text, ties to even: a magnitude too
// small for the smallest subnormal reads as a zero of the text's sign, one
// that rounds to infinity is refused (number_too_large).
Fault decimal_to_float(std::string_view text, float& value);

template <>
struct Slot<float> {
  static Fault scalar(float& target, const Token& token) {
    switch (token.kind) {
      case TokenKind::unsigned_integer:
        target = static_cast<float>(token.unsigned_value);  // round to nearest
        return {};
      case TokenKind::integer:
        target = static_cast<float>(token.integer_value);
        return {};
      case TokenKind::decimal:
        return decimal_to_float(token.text, target);
      default:
        return Error::wrong_type;
    }
  }
  static Fault open(float&, bool, std::unique_ptr<Builder>&) { return Error::wrong_type; }
};

template <class T>
struct Slot<std::optional<T>> {
  static Fault scalar(std::optional<T>& target, const Token& token) {
    if (token.kind == TokenKind::null) {
      target.reset();
      return {};
    }
    return Slot<T>::scalar(target.emplace(), token);
  }
  static Fault open(std::optional<T>& target, bool object, std::unique_ptr<Builder>& child) {
    return Slot<T>::open(target.emplace(), object, child);
  }
};

// Array of exactly N values.
template <class T, std::size_t N>
class FixedArrayBuilder final : public Builder {
 public:
  explicit FixedArrayBuilder(std::array<T, N>& target) : target_(target) {}
  Fault scalar(const Token& token) override {
    if (count_ == N) return Error::too_many_elements;
    return Slot<T>::scalar(target_[count_++], token);
  }
  Fault open(bool object, std::unique_ptr<Builder>& child) override {
    if (count_ == N) return Error::too_many_elements;
    return Slot<T>::open(target_[count_++], object, child);
  }
  Fault close() override {
    if (count_ != N) return Error::missing_key;
    return {};
  }

 private:
  std::array<T, N>& target_;
  std::size_t count_ = 0;
};

template <class T, std::size_t N>
struct Slot<std::array<T, N>> {
  static Fault scalar(std::array<T, N>&, const Token&) { return Error::wrong_type; }
  static Fault open(std::array<T, N>& target, bool object, std::unique_ptr<Builder>& child) {
    if (object) return Error::wrong_type;
    child = std::make_unique<FixedArrayBuilder<T, N>>(target);
    return {};
  }
};

// Each element's builder is gone before the next element is added, so the
// references it holds never outlive a reallocation.
template <class T>
class ListBuilder final : public Builder {
 public:
  explicit ListBuilder(std::vector<T>& target) : target_(target) {}
  Fault scalar(const Token& token) override {
    return Slot<T>::scalar(target_.emplace_back(), token);
  }
  Fault open(bool object, std::unique_ptr<Builder>& child) override {
    return Slot<T>::open(target_.emplace_back(), object, child);
  }
  Fault close() override { return {}; }

 private:
  std::vector<T>& target_;
};

template <class T>
struct Slot<std::vector<T>> {
  static Fault scalar(std::vector<T>&, const Token&) { return Error::wrong_type; }
  static Fault open(std::vector<T>& target, bool object, std::unique_ptr<Builder>& child) {
    if (object) return Error::wrong_type;
    target.clear();
    child = std::make_unique<ListBuilder<T>>(target);
    return {};
  }
};

template <IsRecord R>
class RecordBuilder final : public Builder {
  static constexpr auto& kFields = RecordFields<R>::fields;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  static constexpr std::size_t kUnknown = kCount;

 public:
  RecordBuilder(R& target, bool object) : target_(target), object_(object) {}

  Fault key(std::string_view name) override {
    if (!object_) return Error::wrong_type;
    current_ = find(name);
    if (current_ != kUnknown) {
      if (seen_[current_]) return Error::duplicate_key;
      seen_[current_] = true;
    }
    return {};
  }

  Fault scalar(const Token& token) override {
    std::size_t index = next();
    if (index == kUnknown) return object_ ? Fault{} : Error::too_many_elements;
    return visit(index, [&](auto& member) { return slot_of(member).scalar(member, token); });
  }

  Fault open(bool object, std::unique_ptr<Builder>& child) override {
    std::size_t index = next();
    if (index == kUnknown) return object_ ? Fault{} : Error::too_many_elements;
    return visit(index, [&](auto& member) { return slot_of(member).open(member, object, child); });
  }

  Fault close() override {
    Fault fault;
    std::size_t index = 0;
    std::apply([&](const auto&... f) { ((fault = fault ? fault : absent(f, index++)), ...); },
               kFields);
    return fault;
  }

 private:
  template <class M>
  static Slot<M> slot_of(M&) {
    return {};
  }

  template <class F>
  Fault absent(const F& f, std::size_t index) {
    if (seen_[index]) return {};
    if (f.presence == kRequired) return Error::missing_key;
    target_.*(f.member) = {};
    return {};
  }

  // The field that the next value belongs to.
  std::size_t next() {
    if (object_) return current_;
    if (position_ == kCount) return kUnknown;
    seen_[position_] = true;
    return position_++;
  }

  static std::size_t find(std::string_view name) {
    std::size_t found = kUnknown;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          ((found = (found == kUnknown && f.key == name) ? index : found, ++index), ...);
        },
        kFields);
    return found;
  }

  template <class Fn>
  Fault visit(std::size_t wanted, Fn&& fn) {
    Fault fault;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          ((index++ == wanted ? (fault = fn(target_.*(f.member)), 0) : 0), ...);
        },
        kFields);
    return fault;
  }

  R& target_;
  bool object_;
  std::size_t current_ = kUnknown;
  std::size_t position_ = 0;
  std::bitset<kCount> seen_;
};

template <IsRecord R>
struct Slot<R> {
  static Fault scalar(R&, const Token&) { return Error::wrong_type; }
  static Fault open(R& target, bool object, std::unique_ptr<Builder>& child) {
    child = std::make_unique<RecordBuilder<R>>(target, object);
    return {};
  }
};

// The document itself: exactly one value, which must be a record.
template <IsRecord R>
class RootBuilder final : public Builder {
 public:
  explicit RootBuilder(R& target) : target_(target) {}
  Fault scalar(const Token&) override { return Error::wrong_type; }
  Fault open(bool object, std::unique_ptr<Builder>& child) override {
    return Slot<R>::open(target_, object, child);
  }
  Fault close() override { return {}; }

 private:
  R& target_;
};

// nlohmann/json SAX events onto the builder stack. Skipped containers are
// counted, not built.
class Handler {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = long double;
  using string_t = std::string;
  using binary_t = Lexer::binary_t;

  explicit Handler(std::unique_ptr<Builder> root);

  bool null() { return scalar({TokenKind::null, 0, 0, {}}); }
  bool boolean(bool) { return scalar({TokenKind::boolean, 0, 0, {}}); }
  bool number_integer(std::int64_t value) { return scalar({TokenKind::integer, 0, value, {}}); }
  bool number_unsigned(std::uint64_t value) {
    return scalar({TokenKind::unsigned_integer, value, 0, {}});
  }
  bool number_float(long double, const std::string& text) {
    return scalar({TokenKind::decimal, 0, 0, text});
  }
  bool string(std::string& value) { return scalar({TokenKind::string, 0, 0, value}); }
  bool binary(binary_t&) { return fault(Error::syntax); }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fault(Error::syntax);
  }

  std::optional<Error> error() const { return error_; }

 private:
  bool scalar(const Token& token);
  bool start(bool object);
  bool end();
  bool fault(Error error) {
    if (!error_) error_ = error;
    return false;
  }

  std::vector<std::unique_ptr<Builder>> stack_;
  std::size_t skip_depth_ = 0;
  std::optional<Error> error_;
};

// Runs the parser; the builders have filled their targets when this succeeds.
std::optional<Error> parse(std::span<const std::uint8_t> bytes, std::unique_ptr<Builder> root);

}  // namespace mapping

template <class Record>
Result<Record, Error> read(std::span<const std::uint8_t> bytes) noexcept {
  try {
    Record record{};
    if (auto error = mapping::parse(bytes, std::make_unique<mapping::RootBuilder<Record>>(record)))
      return fail(*error);
    return record;
  } catch (const std::bad_alloc&) {
    return fail(Error::out_of_memory);
  }
}

}  // namespace design_preview::json
