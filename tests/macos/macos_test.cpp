#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
    // Drain first: objects that only the autorelease pool still holds would otherwise count as
    // leaks.
    standin::drain_autorelease_pool();
    EXPECT_EQ(standin::live_objects(), live_);
  }
  long live_ = 0;
};

struct FileCase {
  const char* name;
  // A function, not a ready URL, so the object is made after SetUp has taken its count and not
  // during static initialization.
  id (*url)();
  std::optional<std::string> path;
};

std::string long_path(std::size_t n) {
  return "/" + std::string(n - 1, 'p');
}

// The first two cases sit on either side of the length limit: 1023 bytes come back whole, while
// 1024 give nothing rather than a shortened path.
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

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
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
  // The sv suffix keeps embedded NULs in the view's length; a plain literal would stop at the
  // first one. Of six arguments two hold a NUL, leaving four, and the empty one stays.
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

}  // namespace

namespace {

// Holds pointers, so whichever copy of the functor runs reports to the test's own variables.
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
    // Declared before data and so destroyed after it: the block still exists when the data's
    // release calls it.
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
