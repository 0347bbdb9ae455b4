// The NSView stand-in as the model view relies on it: frame changes reach
// overrides of setFrameSize:, autoresizing, layer hosting and the backing
// scale.
#include <gtest/gtest.h>

#include <CoreGraphics/CoreGraphics.h>

#include <vector>

#include "standin/appkit.hpp"
#include "standin/foundation.hpp"

namespace {

using standin::send;

// A subclass that records what AppKit sends it.
struct Record {
  // In order of arrival, and only sizes that came through the override.
  std::vector<CGSize> sizes;
  int backing_changes = 0;
};
// Global because the method functions receive only the object and their arguments. SetUp clears it
// for each test.
Record g_record;

void recording_set_frame_size(id self, SEL, CGSize size) {
  g_record.sizes.push_back(size);
  // The class named is the one that defines this override, and the search starts at its
  // superclass. Without this call NSView would never store the new size.
  standin::send_super<void>(self, objc_getClass("RecordingView"), "setFrameSize:", size);
}
void recording_backing_changed(id, SEL) {
  ++g_record.backing_changes;
}

Class recording_class() {
  // A static, because an Objective-C class name can be registered only once per process, while
  // each test asks for the class.
  static Class c = [] {
    // NSView has to exist before a subclass can be built on it, and plain_view finds it by name
    // afterwards.
    standin::appkit::define_appkit();
    standin::ClassDefinition b("RecordingView", standin::cls<"NSView">());
    b.method<"setFrameSize:", &recording_set_frame_size>();
    b.method<"viewDidChangeBackingProperties", &recording_backing_changed>();
    return b.finish();
  }();
  return c;
}

// The caller owns the view and must release it, or the count in TearDown fails.
id make_view(Class c, CGRect frame) {
  return send(send(c, "alloc"), "initWithFrame:", frame);
}
id plain_view(CGRect frame) {
  return make_view(objc_getClass("NSView"), frame);
}

class NSViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before the count is taken, so that objects made while defining the classes are not
    // charged to the first test.
    recording_class();
    g_record = {};
    before_ = standin::live_objects();
  }
  void TearDown() override {
    standin::drain_autorelease_pool();
    EXPECT_EQ(standin::live_objects(), before_);
  }
  long before_ = 0;
};

// Compares exactly, which works because the frames used here are small whole numbers that a double
// holds without rounding.
bool same(CGRect a, CGRect b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

TEST_F(NSViewTest, SetFrameReachesSetFrameSizeOverrides) {
  id v = make_view(recording_class(), CGRect{});
  send<void>(v, "setFrame:", CGRect{{5, 6}, {70, 80}});
  // One record only: creating the view with initWithFrame: does not go through the override, while
  // setFrame: does so once.
  ASSERT_EQ(g_record.sizes.size(), 1u);
  EXPECT_EQ(g_record.sizes[0].width, 70);
  EXPECT_TRUE(same(send<CGRect>(v, "frame"), CGRect{{5, 6}, {70, 80}}));
  EXPECT_TRUE(same(send<CGRect>(v, "bounds"), CGRect{{0, 0}, {70, 80}}));
  send<void>(v, "release");
}

struct AutoresizeCase {
  const char* name;
  // Bits 1, 2 and 4 free the left margin, the width and the right margin; 8, 16 and 32 do the same
  // for the lower margin, the height and the upper margin.
  unsigned long mask;
  CGRect before;
  CGRect after;  // once the superview grows from 100 x 100 to 160 x 130
};

class Autoresize : public NSViewTest, public ::testing::WithParamInterface<AutoresizeCase> {};

TEST_P(Autoresize, SubviewFollowsItsSuperview) {
  const AutoresizeCase& c = GetParam();
  id parent = plain_view(CGRect{{0, 0}, {100, 100}});
  id child = plain_view(c.before);
  send<void>(child, "setAutoresizingMask:", c.mask);
  send<void>(parent, "addSubview:", child);
  send<void>(child, "release");  // the superview holds it now
  // The growth of 60 x 30 is split among the free parts. In the "shared" case width and right
  // margin get 30 each, so the width goes from 50 to 80; lower margin and height get 15 each, so y
  // goes from 10 to 25 and the height from 50 to 65.
  send<void>(parent, "setFrameSize:", CGSize{160, 130});
  const CGRect got = send<CGRect>(child, "frame");
  EXPECT_TRUE(same(got, c.after)) << c.name << ": " << got.origin.x << "," << got.origin.y << " "
                                  << got.size.width << "x" << got.size.height;
  send<void>(parent, "release");
}

INSTANTIATE_TEST_SUITE_P(
    NSView, Autoresize,
    ::testing::Values(AutoresizeCase{"fixed", 0, {{10, 10}, {50, 50}}, {{10, 10}, {50, 50}}},
                      AutoresizeCase{"fill", 2 | 16, {{0, 0}, {100, 100}}, {{0, 0}, {160, 130}}},
                      AutoresizeCase{"left margin", 1, {{10, 10}, {50, 50}}, {{70, 10}, {50, 50}}},
                      AutoresizeCase{
                          "shared", 2 | 4 | 8 | 16, {{10, 10}, {50, 50}}, {{10, 25}, {80, 65}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(NSViewTest, AutoresizedSubviewsGetSetFrameSize) {
  id parent = plain_view(CGRect{{0, 0}, {100, 100}});
  id child = make_view(recording_class(), CGRect{{0, 0}, {100, 100}});
  send<void>(child, "setAutoresizingMask:", 2ul | 16ul);
  send<void>(parent, "addSubview:", child);
  send<void>(parent, "setFrameSize:", CGSize{120, 110});
  // Joining the superview changes no size and sends nothing, so the single record comes from the
  // resize.
  ASSERT_EQ(g_record.sizes.size(), 1u);
  EXPECT_EQ(g_record.sizes[0].width, 120);
  EXPECT_EQ(g_record.sizes[0].height, 110);
  ASSERT_EQ(standin::appkit::subviews(parent).size(), 1u);
  EXPECT_EQ(send(child, "superview"), parent);
  send<void>(child, "release");
  send<void>(parent, "release");
}

TEST_F(NSViewTest, BackingScaleChangesReachEveryViewBelow) {
  id parent = plain_view(CGRect{{0, 0}, {10, 10}});
  id child = make_view(recording_class(), CGRect{{0, 0}, {10, 10}});
  send<void>(parent, "addSubview:", child);
  EXPECT_EQ(g_record.backing_changes, 0);  // same scale: no notice
  standin::appkit::set_backing_scale(parent, 2);
  // Only the parent's scale was set; the notice travelled down to the child. Setting the same
  // scale again must not repeat it.
  EXPECT_EQ(g_record.backing_changes, 1);
  standin::appkit::set_backing_scale(parent, 2);
  EXPECT_EQ(g_record.backing_changes, 1);
  const CGSize backing = send<CGSize>(child, "convertSizeToBacking:", CGSize{300, 200});
  EXPECT_EQ(backing.width, 600);
  EXPECT_EQ(backing.height, 400);
  // Starts outside any hierarchy at scale 1, so joining the parent at scale 2 is a change, and it
  // alone adds the second notice.
  id newcomer = make_view(recording_class(), CGRect{});
  send<void>(parent, "addSubview:", newcomer);  // moves to a scale-2 hierarchy
  EXPECT_EQ(g_record.backing_changes, 2);
  EXPECT_EQ(standin::appkit::backing_scale(newcomer), 2);
  send<void>(newcomer, "release");
  send<void>(child, "release");
  send<void>(parent, "release");
}

TEST_F(NSViewTest, LayerIsHeldUntilTheViewGoes) {
  id v = plain_view(CGRect{});
  // A plain NSObject will do, since only the ownership of the layer is tested here.
  id layer = send(objc_getClass("NSObject"), "new");
  send<void>(v, "setLayer:", layer);
  send<void>(v, "setWantsLayer:", static_cast<BOOL>(YES));
  // Drops the test's own reference, so from here the view alone keeps the layer alive.
  send<void>(layer, "release");
  EXPECT_EQ(send(v, "layer"), layer);
  EXPECT_EQ(send<BOOL>(v, "wantsLayer"), YES);
  send<void>(v, "release");  // TearDown: the layer went with it
}

}  // namespace
