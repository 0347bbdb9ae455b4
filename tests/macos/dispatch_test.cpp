// The objc_msgSend family over the GNU runtime: each entry finds the method
// from the registers its own calling convention puts the receiver in, and
// the method then sees every argument, in registers and on the stack, as
// its caller passed it.
#include <gtest/gtest.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <array>

#include "macos/objc.hpp"
#include "standin/foundation.hpp"

extern "C" void objc_msgSend(void);
extern "C" void objc_msgSend_stret(void);
extern "C" void objc_msgSend_fpret(void);
extern "C" void objc_msgSendSuper(void);
extern "C" void objc_msgSendSuper_stret(void);

namespace {

using macos::function_cast;

// Returned in memory on x86-64: more than 16 bytes.
struct Wide {
  id self;
  long a;
  double x;
  long tag;
};
static_assert(macos::entry_for<Wide>(macos::Arch::x86_64) == macos::Entry::stret);

// Six integer arguments fill the integer registers (self and the selector
// take two), eight doubles fill the vector registers, and one more of each
// goes on the stack.
struct Seen {
  id self;
  std::array<long, 5> longs;
  std::array<double, 9> doubles;
};
Seen g_seen;

long every_register(id self, SEL, long l0, long l1, long l2, long l3, double d0, double d1,
                    double d2, double d3, double d4, double d5, double d6, double d7, long l4,
                    double d8) {
  g_seen = {self, {l0, l1, l2, l3, l4}, {d0, d1, d2, d3, d4, d5, d6, d7, d8}};
  return l0 + l4;
}

Wide base_wide(id self, SEL, long a, double x) {
  return {self, a, x, 1};
}
Wide derived_wide(id self, SEL, long a, double x) {
  return {self, a, x, 2};
}
long double base_long_double(id, SEL, long double x) {
  return x * 2;
}
long base_every(id self, SEL s, long l0, long l1, long l2, long l3, double d0, double d1, double d2,
                double d3, double d4, double d5, double d6, double d7, long l4, double d8) {
  return every_register(self, s, l0, l1, l2, l3, d0, d1, d2, d3, d4, d5, d6, d7, l4, d8) + 1000;
}

using Every = long (*)(id, SEL, long, long, long, long, double, double, double, double, double,
                       double, double, double, long, double);
using EverySuper = long (*)(objc_super*, SEL, long, long, long, long, double, double, double,
                            double, double, double, double, double, long, double);

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin::define_foundation();
    Class root = objc_getClass("NSObject");
    base_ = objc_allocateClassPair(root, "BrindlewaxDispatchBase", 0);
    class_addMethod(base_, sel_registerName("every"), function_cast<IMP>(&base_every), "q@:");
    class_addMethod(base_, sel_registerName("wide"), function_cast<IMP>(&base_wide), "v@:");
    class_addMethod(base_, sel_registerName("twice:"), function_cast<IMP>(&base_long_double),
                    "D@:D");
    objc_registerClassPair(base_);
    derived_ = objc_allocateClassPair(base_, "BrindlewaxDispatchDerived", 0);
    class_addMethod(derived_, sel_registerName("every"), function_cast<IMP>(&every_register),
                    "q@:");
    class_addMethod(derived_, sel_registerName("wide"), function_cast<IMP>(&derived_wide), "v@:");
    objc_registerClassPair(derived_);
  }

  void SetUp() override {
    object_ =
        macos::send(macos::send(derived_, sel_registerName("alloc")), sel_registerName("init"));
    g_seen = {};
  }
  void TearDown() override { macos::send<void>(object_, sel_registerName("release")); }

  void expect_every_argument() {
    EXPECT_EQ(g_seen.self, object_);
    EXPECT_EQ(g_seen.longs, (std::array<long, 5>{-1, 2, -3, 4, -5}));
    EXPECT_EQ(g_seen.doubles, (std::array<double, 9>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}));
  }

  static inline Class base_ = Nil;
  static inline Class derived_ = Nil;
  id object_ = nil;
};

TEST_F(Dispatch, PlainEntryKeepsEveryArgumentInPlace) {
  const long r =
      function_cast<Every>(objc_msgSend)(object_, sel_registerName("every"), -1, 2, -3, 4, 0.5, 1.5,
                                         2.5, 3.5, 4.5, 5.5, 6.5, 7.5, -5, 8.5);
  expect_every_argument();
  EXPECT_EQ(r, -6);
}

TEST_F(Dispatch, SuperEntryRunsTheSuperclassMethodOnTheReceiver) {
  objc_super sup{object_, base_};
  const long r =
      function_cast<EverySuper>(objc_msgSendSuper)(&sup, sel_registerName("every"), -1, 2, -3, 4,
                                                   0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, -5, 8.5);
  expect_every_argument();
  EXPECT_EQ(r, 994) << "the base class's method, not the receiver's own";
}

TEST_F(Dispatch, StructResultsInMemoryTakeTheStretEntries) {
  const Wide own = function_cast<Wide (*)(id, SEL, long, double)>(objc_msgSend_stret)(
      object_, sel_registerName("wide"), 7, 0.25);
  EXPECT_EQ(own.self, object_);
  EXPECT_EQ(own.a, 7);
  EXPECT_EQ(own.x, 0.25);
  EXPECT_EQ(own.tag, 2);

  objc_super sup{object_, base_};
  const Wide base = function_cast<Wide (*)(objc_super*, SEL, long, double)>(
      objc_msgSendSuper_stret)(&sup, sel_registerName("wide"), 8, 0.75);
  EXPECT_EQ(base.self, object_);
  EXPECT_EQ(base.a, 8);
  EXPECT_EQ(base.x, 0.75);
  EXPECT_EQ(base.tag, 1);
}

TEST_F(Dispatch, LongDoubleComesBackThroughTheFpretEntry) {
  const long double r = function_cast<long double (*)(id, SEL, long double)>(objc_msgSend_fpret)(
      object_, sel_registerName("twice:"), 1.25L);
  EXPECT_EQ(r, 2.5L);
}

// The toolkit's send picks the family member from the return type, and the
// look-up reaches the same methods: both paths in one program, whatever the
// extensions in it are built with.
template <objc_kit::Dispatch D>
void expect_both_paths_agree(id object) {
  using objc_kit::send;
  using objc_kit::send_super;
  const Wide own = send<D, Wide>(object, sel_registerName("wide"), 7L, 0.25);
  EXPECT_EQ(own.self, object);
  EXPECT_EQ(own.a, 7);
  EXPECT_EQ(own.tag, 2);
  // As from a method of the receiver's own class: the superclass's method.
  const Wide above =
      send_super<D, Wide>(object, object_getClass(object), sel_registerName("wide"), 8L, 0.75);
  EXPECT_EQ(above.self, object);
  EXPECT_EQ(above.a, 8);
  EXPECT_EQ(above.tag, 1);
  EXPECT_EQ((send<D, long double>(object, sel_registerName("twice:"), 1.25L)), 2.5L);
  EXPECT_EQ((send<D, long>(object, sel_registerName("every"), -1L, 2L, -3L, 4L, 0.5, 1.5, 2.5, 3.5,
                           4.5, 5.5, 6.5, 7.5, -5L, 8.5)),
            -6);
}

TEST_F(Dispatch, ToolkitSendTakesTheRightEntryOnEitherPath) {
  expect_both_paths_agree<objc_kit::Dispatch::msgsend>(object_);
  expect_every_argument();
  g_seen = {};
  expect_both_paths_agree<objc_kit::Dispatch::lookup>(object_);
  expect_every_argument();
}

}  // namespace
