// Typed access to the Objective-C runtime: cached classes and selectors, one
// messaging template, type encodings derived from C++ signatures, an owning
// handle for platform objects, and the fatal stop for broken platform
// promises.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

#include <CoreGraphics/CoreGraphics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace macos {

using NSInteger = long;
using NSUInteger = unsigned long;

static_assert(sizeof(CGFloat) == 8 && sizeof(CGSize) == 16 && sizeof(CGRect) == 32,
              "the 64-bit geometry types the platform passes by value");
static_assert(offsetof(CGRect, size) == 16);

// Writes `message` and a newline to the standard error stream and ends the
// process with status 1. For broken platform promises only.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view prefix, std::string_view name);

// Function pointer casts go through void(*)(), the one type the compiler
// accepts as a go-between for differently typed functions.
template <class To, class From>
To function_cast(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// A string literal usable as a template argument, so that each class and
// selector name gets its own cached slot and colons can be counted at
// compile time.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::size_t colons() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) n += text[i] == ':';
    return n;
  }
};

SEL register_selector(const char* name);
Class find_class(const char* name);

// The selector `S`, registered on first use.
template <Name S>
SEL sel() {
  static const SEL slot = register_selector(S.text);
  return slot;
}

// The class named `C`, looked up on first use; a missing class stops the
// process.
template <Name C>
Class cls() {
  static const Class slot = find_class(C.text);
  return slot;
}

inline id as_id(Class c) {
  return reinterpret_cast<id>(c);
}

// --- Messaging ----------------------------------------------------------------
// On a Mac every message goes through the objc_msgSend family, and on Intel
// Macs which member a call must use depends on how the method's result comes
// back: a result returned in memory (a struct over 16 bytes, such as CGRect)
// takes a hidden result address as the first argument, which only
// objc_msgSend_stret expects, and long double comes back on the x87 stack
// through objc_msgSend_fpret. Apple's arm64 has one entry for everything.
// The GNU runtime looks methods up instead; BW_MAC_DISPATCH builds this code
// against x86-64 versions of the family on Linux so that the Mac's path runs
// in the tests.

enum class Arch { x86_64, arm64 };
enum class Entry { plain, stret, fpret };

template <class R>
constexpr Entry entry_for(Arch arch) {
  if (arch == Arch::arm64) return Entry::plain;
  if constexpr (std::is_same_v<R, long double>) {
    return Entry::fpret;
  } else if constexpr (std::is_class_v<R> || std::is_union_v<R>) {
    // The x86-64 System V rule for results in memory.
    return sizeof(R) > 16 || !std::is_trivially_copyable_v<R> ? Entry::stret : Entry::plain;
  } else {
    return Entry::plain;
  }
}

static_assert(entry_for<CGRect>(Arch::x86_64) == Entry::stret);
static_assert(entry_for<CGSize>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<CGPoint>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<double>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<BOOL>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<id>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<void>(Arch::x86_64) == Entry::plain);
static_assert(entry_for<long double>(Arch::x86_64) == Entry::fpret);
static_assert(entry_for<CGRect>(Arch::arm64) == Entry::plain);
static_assert(entry_for<long double>(Arch::arm64) == Entry::plain);

#if defined(__APPLE__) || defined(BW_MAC_DISPATCH)
#define MACOS_MESSAGING_ENTRY_POINTS 1
#if !defined(__APPLE__)
// Declared by Apple's <objc/message.h>; the GNU runtime has no such entries.
extern "C" void objc_msgSend(void);
extern "C" void objc_msgSend_stret(void);
extern "C" void objc_msgSend_fpret(void);
extern "C" void objc_msgSendSuper(void);
extern "C" void objc_msgSendSuper_stret(void);
#endif
#if defined(__x86_64__)
inline constexpr Arch kArch = Arch::x86_64;
#elif defined(__aarch64__)
inline constexpr Arch kArch = Arch::arm64;
#else
#error "the messaging entry points are known for x86-64 and arm64 only"
#endif
#endif

// Sends `selector` to `receiver` with exactly the argument types given; R is
// the method's return type.
template <class R = id, class... A>
R send(id receiver, SEL selector, A... args) {
#if defined(MACOS_MESSAGING_ENTRY_POINTS)
  using Method = R (*)(id, SEL, A...);
#if defined(__x86_64__)
  if constexpr (entry_for<R>(kArch) == Entry::stret)
    return function_cast<Method>(objc_msgSend_stret)(receiver, selector, args...);
  else if constexpr (entry_for<R>(kArch) == Entry::fpret)
    return function_cast<Method>(objc_msgSend_fpret)(receiver, selector, args...);
  else
#endif
    return function_cast<Method>(objc_msgSend)(receiver, selector, args...);
#else
  IMP imp = objc_msg_lookup(receiver, selector);
  return function_cast<R (*)(id, SEL, A...)>(imp)(receiver, selector, args...);
#endif
}

template <class R = id, class... A>
R send(Class receiver, SEL selector, A... args) {
  return send<R>(as_id(receiver), selector, args...);
}

// `[super selector]` from a method of `implementing_class`.
template <class R = id, class... A>
R send_super(id receiver, Class implementing_class, SEL selector, A... args) {
  objc_super sup{receiver, class_getSuperclass(implementing_class)};
#if defined(MACOS_MESSAGING_ENTRY_POINTS)
  using Method = R (*)(objc_super*, SEL, A...);
#if defined(__x86_64__)
  if constexpr (entry_for<R>(kArch) == Entry::stret)
    return function_cast<Method>(objc_msgSendSuper_stret)(&sup, selector, args...);
  else
#endif
    return function_cast<Method>(objc_msgSendSuper)(&sup, selector, args...);
#else
  IMP imp = objc_msg_lookup_super(&sup, selector);
  return function_cast<R (*)(id, SEL, A...)>(imp)(receiver, selector, args...);
#endif
}

// The opaque type of block parameters (encoded "@?").
struct Block;

// --- Typed objects ---------------------------------------------------------------
// A platform class seen from C++: never constructed, only pointed to, and a
// pointer to it is the object's id (the base makes the conversion to id
// implicit). Each subclass declares one inline function per selector the
// extensions send, so that parameter and result types are written once,
// here, and call sites pass plain values without casts. Their receivers are
// never nil: callers check a result that may be nil before sending to it.
class NSObject : public objc_object {
 public:
  NSObject() = delete;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  ~NSObject() = delete;

 protected:
  template <class R, Name S, class... A>
  R message(A... args) {
    return send<R>(this, sel<S>(), args...);
  }
};

// `object` as the platform class T; for ids whose class the platform
// promises (a method's self, a getter documented to return T).
template <class T>
T* as(id object) {
  return static_cast<T*>(object);
}

// An owned reference to a platform object of class T: released when the
// handle goes. `adopt` takes over a reference the caller already owns
// (alloc/init, new, copy); `retain` takes a new one on an object the caller
// was only lent. Dropping either result would leak or release at once, so
// both must be used.
template <class T>
class Retained {
 public:
  Retained() noexcept = default;
  [[nodiscard]] static Retained adopt(T* object) noexcept { return Retained(object); }
  [[nodiscard]] static Retained retain(T* object) {
    if (object != nullptr) send<void>(object, sel<"retain">());
    return Retained(object);
  }
  // Untyped ids are adopted or retained as plain objects only.
  [[nodiscard]] static Retained adopt(id object) noexcept requires std::is_same_v<T, NSObject> {
    return Retained(as<T>(object));
  }
  [[nodiscard]] static Retained retain(id object) requires std::is_same_v<T, NSObject> {
    return retain(as<T>(object));
  }

  Retained(const Retained& other) : Retained(retain(other.object_).release_ownership()) {}
  Retained(Retained&& other) noexcept : object_(other.release_ownership()) {}
  // A subclass handle converts to one of its superclass.
  template <class U>
  requires std::is_convertible_v<U*, T*> Retained(Retained<U> other)
  noexcept : object_(other.release_ownership()) {}
  Retained& operator=(Retained other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Retained() {
    if (object_ != nullptr) send<void>(object_, sel<"release">());
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  template <class>
  friend class Retained;
  explicit Retained(T* object) noexcept : object_(object) {}
  T* release_ownership() noexcept { return std::exchange(object_, nullptr); }

  T* object_ = nullptr;
};

using Object = Retained<NSObject>;

// A reference of one's own to an object one was lent.
template <class T>
[[nodiscard]] Retained<T> retain(T* object) {
  return Retained<T>::retain(object);
}

// +alloc on `c`: an instance of T that is still to be initialised.
template <class T>
T* alloc(Class c) {
  return send<T*>(c, sel<"alloc">());
}

// --- Type encodings ---------------------------------------------------------
// The runtime's encoding of each C++ type a method of ours takes or returns;
// a type without one fails to compile.

template <class T, class = void>
struct Encoding;

template <std::size_t N>
struct Text {
  std::array<char, N> chars{};
  std::size_t size = 0;
};

#define MACOS_ENCODING(Type, Code)                  \
  template <>                                       \
  struct Encoding<Type> {                           \
    static constexpr std::string_view value = Code; \
  }
MACOS_ENCODING(void, "v");
MACOS_ENCODING(id, "@");
MACOS_ENCODING(Class, "#");
MACOS_ENCODING(SEL, ":");
MACOS_ENCODING(Block*, "@?");
MACOS_ENCODING(char, "c");
MACOS_ENCODING(signed char, "c");
MACOS_ENCODING(unsigned char, "C");
MACOS_ENCODING(bool, "B");
MACOS_ENCODING(short, "s");
MACOS_ENCODING(unsigned short, "S");
MACOS_ENCODING(int, "i");
MACOS_ENCODING(unsigned int, "I");
#if defined(__APPLE__)
MACOS_ENCODING(long, "q");
MACOS_ENCODING(unsigned long, "Q");
#else
MACOS_ENCODING(long, "l");
MACOS_ENCODING(unsigned long, "L");
#endif
MACOS_ENCODING(long long, "q");
MACOS_ENCODING(unsigned long long, "Q");
MACOS_ENCODING(float, "f");
MACOS_ENCODING(double, "d");
MACOS_ENCODING(char*, "*");
MACOS_ENCODING(const char*, "r*");
MACOS_ENCODING(void*, "^v");
MACOS_ENCODING(const void*, "r^v");
MACOS_ENCODING(CGPoint, "{CGPoint=dd}");
MACOS_ENCODING(CGSize, "{CGSize=dd}");
MACOS_ENCODING(CGRect, "{CGRect={CGPoint=dd}{CGSize=dd}}");
MACOS_ENCODING(CGContextRef, "^{CGContext=}");
#undef MACOS_ENCODING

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

// "R<frame>A0<offset>A1<offset>...", the form compilers emit: the return
// type, the total argument frame, then each argument with its offset.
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

}  // namespace macos
