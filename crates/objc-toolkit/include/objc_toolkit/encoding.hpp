// The runtime's type encoding of each C++ type a defined method takes or
// returns, and of whole method signatures in the form compilers emit. A
// struct type has no encoding until whoever declares the struct gives it one
// with OBJC_KIT_ENCODING; a type without one fails to compile.
#pragma once

#include <objc/runtime.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "objc_toolkit/block.hpp"

namespace objc_kit {

template <class T, class = void>
struct Encoding;

#define OBJC_KIT_ENCODING(Type, Code)               \
  template <>                                       \
  struct objc_kit::Encoding<Type> {                 \
    static constexpr std::string_view value = Code; \
  }

// Enumerations travel as their underlying type.
template <class T>
struct Encoding<T, std::enable_if_t<std::is_enum_v<T>>> : Encoding<std::underlying_type_t<T>> {};

// Pointers to anything the runtime has no better word for.
template <class T>
struct Encoding<T*, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char> &&
                                     !std::is_base_of_v<objc_object, T>>> {
  static constexpr std::string_view value = "^v";
};

// Objects of any class.
template <class T>
struct Encoding<T*, std::enable_if_t<std::is_base_of_v<objc_object, T>>> {
  static constexpr std::string_view value = "@";
};

}  // namespace objc_kit

OBJC_KIT_ENCODING(void, "v");
OBJC_KIT_ENCODING(Class, "#");
OBJC_KIT_ENCODING(SEL, ":");
OBJC_KIT_ENCODING(objc_kit::Block*, "@?");
OBJC_KIT_ENCODING(char, "c");
OBJC_KIT_ENCODING(signed char, "c");
OBJC_KIT_ENCODING(unsigned char, "C");
OBJC_KIT_ENCODING(bool, "B");
OBJC_KIT_ENCODING(short, "s");
OBJC_KIT_ENCODING(unsigned short, "S");
OBJC_KIT_ENCODING(int, "i");
OBJC_KIT_ENCODING(unsigned int, "I");
#if defined(__APPLE__)
OBJC_KIT_ENCODING(long, "q");
OBJC_KIT_ENCODING(unsigned long, "Q");
#else
OBJC_KIT_ENCODING(long, "l");
OBJC_KIT_ENCODING(unsigned long, "L");
#endif
OBJC_KIT_ENCODING(long long, "q");
OBJC_KIT_ENCODING(unsigned long long, "Q");
OBJC_KIT_ENCODING(float, "f");
OBJC_KIT_ENCODING(double, "d");
OBJC_KIT_ENCODING(long double, "D");
OBJC_KIT_ENCODING(char*, "*");
OBJC_KIT_ENCODING(const char*, "r*");
OBJC_KIT_ENCODING(const void*, "r^v");

namespace objc_kit {

template <std::size_t N>
struct Text {
  std::array<char, N> chars{};
  std::size_t size = 0;
};

constexpr std::size_t frame_slot(std::size_t size) {
  return (size + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}

template <class T>
constexpr std::size_t frame_size() {
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else {
    return frame_slot(sizeof(T));
  }
}

constexpr std::size_t append(char* out, std::size_t at, std::string_view s) {
  for (char c : s) out[at++] = c;
  return at;
}

constexpr std::size_t append(char* out, std::size_t at, std::size_t n) {
  char digits[24]{};
  std::size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) out[at++] = digits[--k];
  return at;
}

// "R<frame>A0<offset>A1<offset>...": the return type, the total argument
// frame, then each argument with its offset.
template <class R, class... A>
struct MethodEncoding {
  static constexpr auto make() {
    Text<256> t;
    std::size_t frame = (frame_size<A>() + ... + 0);
    std::size_t at = append(t.chars.data(), 0, Encoding<R>::value);
    at = append(t.chars.data(), at, frame);
    std::size_t offset = 0;
    ((at = append(t.chars.data(), at, Encoding<A>::value), at = append(t.chars.data(), at, offset),
      offset += frame_size<A>()),
     ...);
    t.size = at;
    return t;
  }
  static constexpr Text<256> text = make();
  static constexpr const char* c_str() { return text.chars.data(); }
};

template <class F>
struct Signature;

template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  static constexpr std::size_t arity = sizeof...(A);
  static const char* encoding() { return MethodEncoding<R, A...>::c_str(); }
};

}  // namespace objc_kit
