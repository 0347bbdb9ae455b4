/*
 * Implements a small set of Objective-C classes as plain functions taking receiver and selector,
 * most of them keeping a C++ record inside the object through a State. At load only a handler is
 * installed; when a look-up by name misses, the handler searches the class lists of the linked
 * frameworks and runs the matching definer once. Reference counts live in the root class, while
 * autoreleased objects wait in a per-thread list that pools and the host's drain both empty.
 * Initialisers check their input before building the record, so the other methods can read it
 * without checking again.
 */
#include "standin/foundation.hpp"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace standin {
namespace {

// --- NSObject ---------------------------------------------------------------
// Instances start zeroed (class_createInstance); `refs` counts references
// beyond the first, so a fresh object holds one.

struct RootLayout {
  // The runtime reads an object's class from its first word, so this field stays first, and
  // NSObject's ivars are added in the same order as these fields.
  Class isa;
  long refs;
};

// A plain tally that orders no other memory, so relaxed atomics are enough.
std::atomic<long> g_live{0};
// Each entry is one release still owed, so an object autoreleased twice is listed twice.
thread_local std::vector<id> t_pool;

RootLayout* root(id self) {
  return reinterpret_cast<RootLayout*>(self);
}

id object_alloc(id cls, SEL) {
  id obj = class_createInstance(reinterpret_cast<Class>(cls), 0);
  if (obj) g_live.fetch_add(1, std::memory_order_relaxed);
  return obj;
}
id object_init(id self, SEL) {
  return self;
}
id object_new(id cls, SEL) {
  // Goes through messages rather than direct calls, so a subclass's own init, such as the pool's,
  // still runs.
  return send(send(cls, "alloc"), "init");
}
id object_retain(id self, SEL) {
  __atomic_add_fetch(&root(self)->refs, 1, __ATOMIC_RELAXED);
  return self;
}
void object_release(id self, SEL) {
  // A fresh object has refs 0, so its first release gives -1 and deallocates it; after one retain,
  // refs goes from 1 to 0 and the object lives on. The acquire-release order lets the deallocating
  // thread see what other threads wrote before their own releases.
  if (__atomic_sub_fetch(&root(self)->refs, 1, __ATOMIC_ACQ_REL) < 0) send<void>(self, "dealloc");
}
NSUInteger object_retain_count(id self, SEL) {
  return static_cast<NSUInteger>(__atomic_load_n(&root(self)->refs, __ATOMIC_RELAXED) + 1);
}
id object_autorelease(id self, SEL) {
  t_pool.push_back(self);
  return self;
}
// The end of the -dealloc chain: a subclass's record is destroyed before this runs, because the
// memory holding it goes away here.
void object_dealloc(id self, SEL) {
  g_live.fetch_sub(1, std::memory_order_relaxed);
  object_dispose(self);
}
// Classes are never deallocated; reference counting them is a no-op.
id class_retain(id self, SEL) {
  return self;
}
void class_release(id, SEL) {}

// --- NSString ---------------------------------------------------------------

struct StringState {
  std::string bytes;
};
State<StringState> g_string;

constexpr NSUInteger kASCIIStringEncoding = 1;
constexpr NSUInteger kUTF8StringEncoding = 4;

// Decodes each sequence to its code point: n is the number of continuation bytes and min the
// lowest value that needs this length. E2 82 AC starts as 2, becomes 0x82, then 0x20AC, which is
// above 0x800 and accepted. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Stops a sequence cut off by the end of the text before its missing bytes are read; i is
    // below the size here, so the subtraction cannot wrap.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the end of Unicode, and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

id string_init_bytes(id self, SEL, const void* bytes, NSUInteger length, NSUInteger encoding) {
  std::string_view text(static_cast<const char*>(bytes), length);
  bool ok = encoding == kUTF8StringEncoding ? valid_utf8(text)
            : encoding == kASCIIStringEncoding
                ? std::all_of(text.begin(), text.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; })
                : false;
  if (!ok) {
    // The caller keeps only what the initialiser returns, so on failure the allocated object must
    // be released here or it would leak. Its record was not constructed, and -dealloc then skips
    // it.
    send<void>(self, "release");
    return nil;
  }
  g_string.construct(self, std::string(text));
  return self;
}
const char* string_utf8(id self, SEL) {
  // The pointer belongs to the record and is good only as long as the string object lives.
  return g_string.of(self).bytes.c_str();
}
NSUInteger string_length_bytes(id self, SEL) {
  // Counts bytes, not characters. A NUL passes both encoding checks, so this can be more than
  // strlen finds in the UTF8String result.
  return g_string.of(self).bytes.size();
}
BOOL string_equal(id self, SEL, id other) {
  return other && g_string.of(self).bytes == g_string.of(other).bytes ? YES : NO;
}

// --- NSURL ------------------------------------------------------------------

struct URLState {
  bool file = false;
  std::string path;  // file URLs: file-system bytes
  std::string text;  // other URLs: the string as given
};
State<URLState> g_url;

// Joins a relative path to a file base, taking the whole base path as a folder: base /tmp/a and
// path b.txt give /tmp/a/b.txt. An absolute path, or a base that is not a file URL, leaves the
// path as given.
id url_file(id cls, SEL, const char* path, BOOL, id base) {
  if (path == nullptr) return nil;
  URLState st{true, path, {}};
  if (base && path[0] != '/' && g_url.of(base).file) {
    std::string dir = g_url.of(base).path;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    st.path = dir + st.path;
  }
  id url = send(cls, "alloc");
  g_url.construct(url, std::move(st));
  // The pool takes over the reference from alloc, so the caller must retain the URL to keep it
  // past the next drain.
  return send(url, "autorelease");
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

id url_string(id cls, SEL, id string) {
  if (!string) return nil;
  const std::string& text = g_string.of(string).bytes;
  std::size_t colon = text.find(':');
  URLState st{false, {}, text};
  // A scheme is a letter followed by letters, digits, plus, minus or dot, up to the first colon.
  // Text without one still makes a URL, but not a file URL.
  bool scheme =
      colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 0; scheme && i < colon; ++i) {
    char c = text[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  // The comparison covers only as many characters as precede the colon, so "fi:" would match too
  // without the test for a length of 4.
  if (scheme && strncasecmp(text.c_str(), "file", colon) == 0 && colon == 4) {
    // file://[localhost]/path, percent-decoded
    std::string_view rest = std::string_view(text).substr(5);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t slash = rest.find('/');
      std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") return nil;
      // A host with no slash after it leaves the path empty, which url_fs_representation later
      // answers with NO.
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it stands. %00 does decode to a
      // NUL, and url_fs_representation refuses such a path.
      if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
        st.path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
        i += 2;
      } else {
        st.path += rest[i];
      }
    }
    st.file = true;
  }
  id url = send(cls, "alloc");
  g_url.construct(url, std::move(st));
  return send(url, "autorelease");
}

// NO when the URL has no path, when the path cannot be represented (a NUL
// inside it) or when it does not fit with its terminating NUL.
BOOL url_fs_representation(id self, SEL, char* buffer, NSUInteger max) {
  const URLState& st = g_url.of(self);
  if (!st.file || st.path.empty() || st.path.find('\0') != std::string::npos) return NO;
  if (buffer == nullptr || st.path.size() + 1 > max) return NO;
  std::memcpy(buffer, st.path.data(), st.path.size());
  buffer[st.path.size()] = '\0';
  return YES;
}

// --- NSData -----------------------------------------------------------------

struct DataState {
  void* bytes = nullptr;
  NSUInteger length = 0;
  void* deallocator = nullptr;  // heap block: void (^)(void*, NSUInteger)
  ~DataState() {
    // Hands the bytes back through the block when the record dies, then drops the block.
    // Destroying a copy would do so again, so a record must not be copied.
    if (deallocator) {
      call_block<void>(deallocator, bytes, length);
      _Block_release(deallocator);
    }
  }
};
State<DataState> g_data;

id data_init_no_copy(id self, SEL, void* bytes, NSUInteger length, void* deallocator) {
  // Copying moves a stack block to the heap, so it can outlive the caller's frame; the record's
  // destructor balances this with _Block_release.
  g_data.construct(self, bytes, length, deallocator ? _Block_copy(deallocator) : nullptr);
  return self;
}
const void* data_bytes(id self, SEL) {
  return g_data.of(self).bytes;
}

// --- NSAutoreleasePool -----------------------------------------------------
// A pool marks where this thread's list of autoreleased objects stood when it
// was made; draining it (or releasing it, as on the platform) releases what
// came after the mark, then the pool itself.

struct PoolState {
  std::size_t mark = 0;
};
State<PoolState> g_autorelease_pool;

id pool_init(id self, SEL) {
  g_autorelease_pool.construct(self, PoolState{t_pool.size()});
  return self;
}
void pool_drain(id self, SEL selector) {
  const std::size_t mark = g_autorelease_pool.of(self).mark;
  // Releasing may autorelease more; keep going until nothing is past the mark.
  while (t_pool.size() > mark) {
    std::vector<id> batch(t_pool.begin() + static_cast<std::ptrdiff_t>(mark), t_pool.end());
    // The list is cut back before any release is sent, since a -dealloc may append to it while the
    // batch is being walked.
    t_pool.resize(mark);
    for (id obj : batch) send<void>(obj, "release");
  }
  // Called directly because this class binds "release" to pool_drain, and a message would come
  // straight back here.
  object_release(self, selector);
}

// --- NSError ----------------------------------------------------------------

struct ErrorState {
  Retained domain;
  NSInteger code = 0;
  Retained user_info;
};
State<ErrorState> g_error;

id error_init(id self, SEL, id domain, NSInteger code, id user_info) {
  if (!domain) {
    send<void>(self, "release");
    return nil;
  }
  g_error.construct(self, Retained::retain(domain), code, Retained::retain(user_info));
  return self;
}

// NSObject must be finished first, as each later block looks it up as its superclass.
void define_all() {
  {
    ClassDefinition c("NSObject", Nil);
    c.ivar("isa", sizeof(Class), alignof(Class));
    c.ivar("_refs", sizeof(long), alignof(long));
    c.class_method<"alloc", &object_alloc>();
    c.class_method<"new", &object_new>();
    c.class_method<"retain", &class_retain>();
    c.class_method<"release", &class_release>();
    c.method<"init", &object_init>();
    c.method<"retain", &object_retain>();
    c.method<"release", &object_release>();
    c.method<"retainCount", &object_retain_count>();
    c.method<"autorelease", &object_autorelease>();
    c.method<"dealloc", &object_dealloc>();
    c.finish();
    static_assert(offsetof(RootLayout, refs) == sizeof(Class));
  }
  {
    ClassDefinition c("NSString", cls<"NSObject">());
    c.method<"initWithBytes:length:encoding:", &string_init_bytes>();
    c.method<"UTF8String", &string_utf8>();
    c.method<"lengthOfBytesInUTF8", &string_length_bytes>();
    c.method<"isEqualToString:", &string_equal>();
    c.state<g_string>();
    c.finish();
  }
  {
    ClassDefinition c("NSURL", cls<"NSObject">());
    c.class_method<"fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:", &url_file>();
    c.class_method<"URLWithString:", &url_string>();
    c.property<g_url, &URLState::file, "isFileURL">();
    c.method<"getFileSystemRepresentation:maxLength:", &url_fs_representation>();
    c.state<g_url>();
    c.finish();
  }
  {
    ClassDefinition c("NSData", cls<"NSObject">());
    c.method<"initWithBytesNoCopy:length:deallocator:", &data_init_no_copy>();
    c.method<"bytes", &data_bytes>();
    c.property<g_data, &DataState::length, "length">();
    c.state<g_data>();
    c.finish();
  }
  {
    ClassDefinition c("NSAutoreleasePool", cls<"NSObject">());
    c.method<"init", &pool_init>();
    c.method<"drain", &pool_drain>();
    c.method<"release", &pool_drain>();
    c.state<g_autorelease_pool>();
    c.finish();
  }
  {
    ClassDefinition c("NSError", cls<"NSObject">());
    c.method<"initWithDomain:code:userInfo:", &error_init>();
    c.property<g_error, &ErrorState::domain, "domain">();
    c.property<g_error, &ErrorState::code, "code">();
    c.property<g_error, &ErrorState::user_info, "userInfo">();
    c.state<g_error>();
    c.finish();
  }
}

// The handler compares against these names only, so a class added to define_all must be listed
// here to be found on demand.
constexpr const char* kClasses[] = {"NSObject", "NSString", "NSURL", "NSData", "NSError",
                                    "NSAutoreleasePool"};
STANDIN_FRAMEWORK(kFramework, "Foundation", kClasses, &define_foundation);

// Counted per thread, so another thread's look-up still reaches the handler and waits in call_once
// until the definitions are done.
thread_local int t_defining = 0;

// The runtime's question for a class it does not know: the framework that
// lists it defines its classes now.
Class define_on_demand(const char* name) {
  // Without this test, a look-up made during the definitions would enter call_once again on the
  // same flag and never return.
  if (t_defining > 0 || name == nullptr) return Nil;
  for (const Framework& f : linked_frameworks()) {
    for (std::size_t i = 0; i < f.count; ++i) {
      if (std::strcmp(f.classes[i], name) != 0) continue;
      f.define();
      // Unlike objc_getClass, this look-up does not call the handler, so a name still missing
      // gives Nil instead of recursion.
      return objc_lookUpClass(name);
    }
  }
  return Nil;
}

// The only work at load: telling the runtime where to ask.
[[gnu::constructor]] void ask_for_unknown_classes() {
  objc_setGetUnknownClassHandler(&define_on_demand);
}

}  // namespace
}  // namespace standin

// The linker supplies these two symbols for a section whose name is a valid C identifier; the
// second lies one past the last entry.
extern "C" const standin::Framework __start_standin_frameworks[];
extern "C" const standin::Framework __stop_standin_frameworks[];

// The GNU runtime keeps class and method metadata for the life of the process
// in tables LeakSanitizer cannot follow; those blocks are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\n";
}
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}

namespace standin {

void define_foundation() {
  static std::once_flag once;
  define_once(once, define_all);
}

std::span<const Framework> linked_frameworks() {
  return {__start_standin_frameworks, __stop_standin_frameworks};
}

void define_once(std::once_flag& once, void (*definitions)()) {
  std::call_once(once, [definitions] {
    // A guard object, so the count also goes back down if the definitions throw.
    struct Defining {
      Defining() { ++t_defining; }
      ~Defining() { --t_defining; }
    } defining;
    definitions();
  });
}

long live_objects() {
  return g_live.load(std::memory_order_relaxed);
}

void drain_autorelease_pool() {
  // Releasing may autorelease more; keep going until the pool stays empty.
  while (!t_pool.empty()) {
    std::vector<id> batch;
    // Ignores pool marks: a pool still open keeps its old mark, and draining it later leaves
    // entries below that mark in the list.
    batch.swap(t_pool);
    for (id obj : batch) send<void>(obj, "release");
  }
}

std::size_t autoreleased_on_this_thread() {
  return t_pool.size();
}

std::string string_bytes(id string) {
  return string ? g_string.of(string).bytes : std::string();
}

}  // namespace standin
