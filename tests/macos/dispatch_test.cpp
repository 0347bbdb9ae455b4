// The objc_msgSend family over the GNU runtime: each entry finds the method
// from the registers its own calling convention puts the receiver in, and
// the method then sees every argument, in registers and on the stack, as
// its caller passed it.
#include <gtest/gtest.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <array>
#include <tuple>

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

// Four integers: over 16 bytes and no floating-point aggregate, so in memory
// on both processors; on AArch64 its address comes in x8, beside the
// arguments.
struct Quad {
  long a, b, c, d;
  bool operator==(const Quad&) const = default;
};

// On AArch64 self, the selector and six longs fill x0-x7 and eight doubles
// v0-v7; two longs, a double, a float and an int go on the stack. On x86-64
// (result address first) all but three longs and two doubles go there.
struct Spilled {
  id self;
  std::array<long, 9> longs;
  std::array<double, 9> doubles;
  float f;
  int i;
};
Spilled g_spilled;

Quad spill(id self, SEL, long l0, long l1, long l2, long l3, long l4, long l5, long l6, long l7,
           double d0, double d1, double d2, double d3, double d4, double d5, double d6, double d7,
           long l8, double d8, float f, int i) {
  g_spilled = {
      self, {l0, l1, l2, l3, l4, l5, l6, l7, l8}, {d0, d1, d2, d3, d4, d5, d6, d7, d8}, f, i};
  return {l0 + l8, static_cast<long>(d0 + d8), i, 2};
}
Quad base_spill(id self, SEL s, long l0, long l1, long l2, long l3, long l4, long l5, long l6,
                long l7, double d0, double d1, double d2, double d3, double d4, double d5,
                double d6, double d7, long l8, double d8, float f, int i) {
  Quad q =
      spill(self, s, l0, l1, l2, l3, l4, l5, l6, l7, d0, d1, d2, d3, d4, d5, d6, d7, l8, d8, f, i);
  q.d = 1;
  return q;
}

// CGRect (four doubles) and CGSize (two) are floating-point aggregates: on
// AArch64 they come in and go back in v0-v3, the extra double after them in
// v4. On x86-64 a CGRect goes on the stack and comes back in memory.
CGRect inset(id, SEL, CGRect r, double by) {
  return {{r.origin.x + by, r.origin.y + by}, {r.size.width - 2 * by, r.size.height - 2 * by}};
}
CGRect base_inset(id, SEL, CGRect r, double by) {
  return {{r.origin.x - by, r.origin.y - by}, {r.size.width + 2 * by, r.size.height + 2 * by}};
}
CGSize scaled(id, SEL, CGSize s, double by) {
  return {s.width * by, s.height * by};
}
CGSize base_scaled(id, SEL, CGSize s, double by) {
  return {s.width / by, s.height / by};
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
    class_addMethod(base_, sel_registerName("spill"), function_cast<IMP>(&base_spill), "v@:");
    class_addMethod(base_, sel_registerName("inset:by:"), function_cast<IMP>(&base_inset), "v@:");
    class_addMethod(base_, sel_registerName("scaled:by:"), function_cast<IMP>(&base_scaled), "v@:");
    objc_registerClassPair(base_);
    derived_ = objc_allocateClassPair(base_, "BrindlewaxDispatchDerived", 0);
    class_addMethod(derived_, sel_registerName("every"), function_cast<IMP>(&every_register),
                    "q@:");
    class_addMethod(derived_, sel_registerName("wide"), function_cast<IMP>(&derived_wide), "v@:");
    class_addMethod(derived_, sel_registerName("spill"), function_cast<IMP>(&spill), "v@:");
    class_addMethod(derived_, sel_registerName("inset:by:"), function_cast<IMP>(&inset), "v@:");
    class_addMethod(derived_, sel_registerName("scaled:by:"), function_cast<IMP>(&scaled), "v@:");
    objc_registerClassPair(derived_);
  }

  void SetUp() override {
    object_ =
        macos::send(macos::send(derived_, sel_registerName("alloc")), sel_registerName("init"));
    g_seen = {};
    g_spilled = {};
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

#if defined(__x86_64__)
// Intel Macs only: Apple's arm64 has objc_msgSend and objc_msgSendSuper alone.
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
#endif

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

// Results the caller keeps in memory and floating-point aggregates, with
// arguments in every argument register and on the stack, sent to the
// receiver's own method and to its superclass's, through the objc_msgSend
// family and through the look-up alike.
template <objc_kit::Dispatch D>
void expect_results_and_arguments_survive(id object) {
  using objc_kit::send;
  using objc_kit::send_super;
  const SEL s = sel_registerName("spill");
  const auto spilled = [&](bool super) {
    g_spilled = {};
    const auto args = std::make_tuple(-1L, 2L, -3L, 4L, -5L, 6L, -7L, 8L, 0.5, 1.5, 2.5, 3.5, 4.5,
                                      5.5, 6.5, 7.5, -9L, 8.5, 0.25f, -10);
    const Quad q = std::apply(
        [&](auto... a) {
          return super ? send_super<D, Quad>(object, object_getClass(object), s, a...)
                       : send<D, Quad>(object, s, a...);
        },
        args);
    EXPECT_EQ(g_spilled.self, object);
    EXPECT_EQ(g_spilled.longs, (std::array<long, 9>{-1, 2, -3, 4, -5, 6, -7, 8, -9}));
    EXPECT_EQ(g_spilled.doubles,
              (std::array<double, 9>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}));
    EXPECT_EQ(g_spilled.f, 0.25f);
    EXPECT_EQ(g_spilled.i, -10);
    return q;
  };
  EXPECT_EQ(spilled(false), (Quad{-10, 9, -10, 2}));
  EXPECT_EQ(spilled(true), (Quad{-10, 9, -10, 1})) << "the superclass's method";

  const CGRect r{{1, 2}, {30, 40}};
  const auto expect_rect = [](CGRect got, CGRect want) {
    EXPECT_EQ(got.origin.x, want.origin.x);
    EXPECT_EQ(got.origin.y, want.origin.y);
    EXPECT_EQ(got.size.width, want.size.width);
    EXPECT_EQ(got.size.height, want.size.height);
  };
  const SEL by = sel_registerName("inset:by:");
  expect_rect(send<D, CGRect>(object, by, r, 0.5), {{1.5, 2.5}, {29, 39}});
  expect_rect(send_super<D, CGRect>(object, object_getClass(object), by, r, 0.5),
              {{0.5, 1.5}, {31, 41}});
  const SEL scale = sel_registerName("scaled:by:");
  const CGSize own = send<D, CGSize>(object, scale, CGSize{3, 5}, 2.0);
  const CGSize above =
      send_super<D, CGSize>(object, object_getClass(object), scale, CGSize{3, 5}, 2.0);
  EXPECT_EQ(own.width, 6);
  EXPECT_EQ(own.height, 10);
  EXPECT_EQ(above.width, 1.5);
  EXPECT_EQ(above.height, 2.5);
}

TEST_F(Dispatch, LargeAndFloatingPointResultsWithArgumentsOnTheStack) {
  expect_results_and_arguments_survive<objc_kit::Dispatch::msgsend>(object_);
  expect_results_and_arguments_survive<objc_kit::Dispatch::lookup>(object_);
}

}  // namespace
