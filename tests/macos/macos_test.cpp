#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "macos/block.hpp"
#include "macos/define.hpp"
#include "macos/foundation.hpp"
#include "standin/foundation.hpp"

namespace {

using macos::cls;
using macos::Object;
using macos::sel;

id file_url(const std::string& path) {
  return macos::send(cls<"NSURL">(),
                     sel<"fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:">(),
                     path.c_str(), static_cast<BOOL>(NO), static_cast<id>(nil));
}

id string_url(const std::string& text) {
  Object s = macos::make_string(text);
  return macos::send(cls<"NSURL">(), sel<"URLWithString:">(), s.get());
}

// Every test leaves no platform object alive.
class Macos : public ::testing::Test {
 protected:
  void SetUp() override { live_ = standin::live_objects(); }
  void TearDown() override {
    standin::drain_autorelease_pool();
    EXPECT_EQ(standin::live_objects(), live_);
  }
  long live_ = 0;
};

struct FileCase {
  const char* name;
  id (*url)();
  std::optional<std::string> path;
};

std::string long_path(std::size_t n) {
  return "/" + std::string(n - 1, 'p');
}

const FileCase kFileCases[] = {
    {"path_of_1023_bytes_fits", [] { return file_url(long_path(1023)); }, long_path(1023)},
    {"path_of_1024_bytes_does_not_fit", [] { return file_url(long_path(1024)); }, std::nullopt},
    {"non_utf8_bytes_pass_unchanged", [] { return file_url("/tmp/\xff\xfe\x80.brindlewax"); },
     "/tmp/\xff\xfe\x80.brindlewax"},
    {"other_scheme_naming_a_path", [] { return string_url("http://localhost/tmp/a.brindlewax"); },
     std::nullopt},
    {"file_scheme_string", [] { return string_url("file:///tmp/a%20b.brindlewax"); },
     "/tmp/a b.brindlewax"},
    {"file_url_without_path", [] { return string_url("file://"); }, std::nullopt},
    {"nil_url", [] { return static_cast<id>(nil); }, std::nullopt},
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class FileTest : public Macos, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileTest, YieldsThePathBytesOrNothing) {
  EXPECT_EQ(macos::file(macos::as<macos::NSURL>(GetParam().url())), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Urls, FileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentVector, LeavesOutArgumentsHoldingNulAndKeepsOrder) {
  using namespace std::string_view_literals;
  const std::vector<std::string_view> args = {"ext", "in\0put"sv, "out.png", ""sv, "\0"sv, "64"};
  macos::ArgumentVector v(args);
  ASSERT_EQ(v.count(), 4);
  EXPECT_STREQ(v.data()[0], "ext");
  EXPECT_STREQ(v.data()[1], "out.png");
  EXPECT_STREQ(v.data()[2], "");
  EXPECT_STREQ(v.data()[3], "64");
  EXPECT_EQ(v.data()[4], nullptr);
}

bool g_registered = false;

TEST(Run, RegistersFirstThenReturnsTheRuntimeStatus) {
  char name[] = "brindlewax_test_extension";
  char* argv[] = {name, nullptr};
  // Without INPUT and OUTPUT the host answers with its usage status.
  int status = macos::run([] { g_registered = true; }, 1, argv);
  EXPECT_TRUE(g_registered);
  EXPECT_EQ(status, 64);
}

TEST_F(Macos, ErrorCarriesDomainCodeAndNoUserInfo) {
  Object e = macos::make_error(macos::kCocoaErrorDomain, macos::kFileReadCorruptFileError);
  EXPECT_EQ(standin::string_bytes(macos::send(e.get(), sel<"domain">())), "NSCocoaErrorDomain");
  EXPECT_EQ(macos::send<macos::NSInteger>(e.get(), sel<"code">()), 259);
  EXPECT_EQ(macos::send(e.get(), sel<"userInfo">()), nil);
}

TEST_F(Macos, HandleAdoptsOrRetainsAndReleasesOnce) {
  id raw = macos::send(cls<"NSObject">(), sel<"new">());
  {
    Object owner = Object::adopt(raw);
    Object second = Object::retain(raw);
    Object third = second;
    EXPECT_EQ(macos::send<macos::NSUInteger>(raw, sel<"retainCount">()), 3u);
  }
  EXPECT_EQ(standin::live_objects(), live_);
}

// --- class definition ---

struct Counted {
  static inline int alive = 0;
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  ~Counted() { --alive; }
};

macos::DefinedClass g_counter;

id counter_init(id self, SEL) {
  self = macos::send_super(self, g_counter.cls, sel<"init">());
  macos::init_state<Counted>(self, g_counter, 7);
  return self;
}
int counter_value(id self, SEL) {
  return macos::state<Counted>(self, g_counter).value;
}
void counter_dealloc(id self, SEL) {
  macos::drop_state<Counted>(self, g_counter);
  macos::send_super<void>(self, g_counter.cls, sel<"dealloc">());
}
double counter_scaled(id self, SEL, double by, CGSize size, macos::Block*) {
  return counter_value(self, nullptr) * by + size.width;
}

int g_definitions = 0;

Class define_counter() {
  return macos::define_once(
      g_counter,
      [](macos::ClassDefinition& c) {
        ++g_definitions;
        c.protocol("NoSuchProtocolAnywhere");
        c.method<"init", &counter_init>();
        c.method<"value", &counter_value>();
        c.method<"dealloc", &counter_dealloc>();
        c.method<"scaledBy:size:handler:", &counter_scaled>();
        c.state<Counted>();
      },
      "BrindlewaxTestCounter", cls<"NSObject">());
}

TEST_F(Macos, DefinesOnceWithStateAndEncodings) {
  Class c = define_counter();
  EXPECT_EQ(define_counter(), c);
  EXPECT_EQ(g_definitions, 1);
  EXPECT_EQ(objc_getClass("BrindlewaxTestCounter"), c);
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, sel<"scaledBy:size:handler:">())),
               "d48@0:8d16{CGSize=dd}24@?40");
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, sel<"value">())), "i16@0:8");

  {
    Object counter = Object::adopt(macos::send(macos::send(c, sel<"alloc">()), sel<"init">()));
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(macos::send<int>(counter.get(), sel<"value">()), 7);
    EXPECT_EQ(macos::send<double>(counter.get(), sel<"scaledBy:size:handler:">(), 2.0, CGSize{1, 0},
                                  static_cast<macos::Block*>(nullptr)),
              15.0);
  }
  EXPECT_EQ(Counted::alive, 0);
  // Torn down before its state was made: the drop flag keeps the state alone.
  macos::send<void>(macos::send(c, sel<"alloc">()), sel<"release">());
  EXPECT_EQ(Counted::alive, 0);
}

using MacosDeathTest = Macos;

TEST_F(MacosDeathTest, TakenClassNameStopsWithTheMessage) {
  EXPECT_EXIT(
      macos::ClassDefinition("NSObject", Nil), ::testing::ExitedWithCode(1),
      "^could not create new class NSObject, perhaps a class with that name already exists\\?\n$");
}

void noop(id, SEL) {}

void add_method_twice() {
  macos::ClassDefinition c("BrindlewaxTestTwice", cls<"NSObject">());
  c.method<"poke", &noop>();
  c.method<"poke", &noop>();
}

void add_state_twice() {
  macos::ClassDefinition c("BrindlewaxTestIvars", cls<"NSObject">());
  c.state<int>();
  c.state<int>();
}

TEST_F(MacosDeathTest, RefusedMethodStopsWithTheMessage) {
  EXPECT_EXIT(add_method_twice(), ::testing::ExitedWithCode(1), "^failed to add method poke\n$");
}

TEST_F(MacosDeathTest, RefusedIvarStopsWithTheMessage) {
  EXPECT_EXIT(add_state_twice(), ::testing::ExitedWithCode(1), "^failed to add ivar ivars\n$");
}

TEST_F(MacosDeathTest, MissingPlatformClassStops) {
  EXPECT_EXIT(cls<"NSNoSuchClass">(), ::testing::ExitedWithCode(1), "NSNoSuchClass");
}

// Blocks: the heap copy owns the captures; the stack shell is left empty.
struct Captured {
  std::vector<int> values;
  int* disposed;
  Captured(std::vector<int> v, int* d) : values(std::move(v)), disposed(d) {}
  Captured(Captured&& o) noexcept : values(std::move(o.values)), disposed(o.disposed) {}
  ~Captured() {
    if (!values.empty()) ++*disposed;
  }
  int operator()(int k) { return values.at(static_cast<std::size_t>(k)); }
};

TEST(Block, HeapCopyTakesTheCapturesAndDisposeFreesThem) {
  int disposed = 0;
  macos::Block* heap;
  {
    macos::StackBlock<Captured, int, int> block(Captured({4, 5, 6}, &disposed));
    heap = block.copy_to_heap();
  }
  EXPECT_EQ(disposed, 0);
  EXPECT_EQ(macos::call_block<int>(heap, 2), 6);
  void* again = _Block_copy(heap);
  EXPECT_EQ(again, heap);
  _Block_release(again);
  EXPECT_EQ(disposed, 0);
  _Block_release(heap);
  EXPECT_EQ(disposed, 1);
}

}  // namespace

namespace {

struct Freed {
  int* calls;
  const void** bytes;
  macos::NSUInteger* length;
  void operator()(void* b, macos::NSUInteger n) {
    ++*calls;
    *bytes = b;
    *length = n;
  }
};

TEST_F(Macos, DataCallsItsDeallocatorOnceWhenFreed) {
  static char payload[] = "picture";
  int calls = 0;
  const void* bytes = nullptr;
  macos::NSUInteger length = 0;
  {
    macos::StackBlock<Freed, void, void*, macos::NSUInteger> deallocator(
        Freed{&calls, &bytes, &length});
    Object data = Object::adopt(macos::send(macos::send(cls<"NSData">(), sel<"alloc">()),
                                            sel<"initWithBytesNoCopy:length:deallocator:">(),
                                            static_cast<void*>(payload), macos::NSUInteger{7},
                                            deallocator.get()));
    EXPECT_EQ(macos::send<macos::NSUInteger>(data.get(), sel<"length">()), 7u);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bytes, payload);
  EXPECT_EQ(length, 7u);
}

}  // namespace
