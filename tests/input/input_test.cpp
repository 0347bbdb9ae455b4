/*
 * Sends mouse, scroll and magnify messages to a model view and reads the effect from two places:
 * the drag and orbit in its ModelViewState, and the number of frames its layer has presented. The
 * Input fixture builds the view and wraps the event messages so that the autorelease pool is
 * emptied after each. A drag needs an earlier mouse down, which stores an anchor and a start
 * rotation; drags then change the rotation, while scrolls and pinches change the zoom. The tests
 * count frames from after the view is placed, so that only the input under test shows in the
 * difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "macos/foundation.hpp"
#include "standin/appkit.hpp"
#include "standin/appkit_ui.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "viewer/model_view.hpp"

namespace {

using design_preview::Vertex;
using macos::cls;
using macos::Object;
using macos::sel;
using macos::send;
using standin::appkit::EventType;
using viewer::ModelView;
using viewer::ModelViewState;

constexpr float kE = 2.7182817f;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two triangles facing the viewer; what they look like does not matter here.
design_preview::PreviewModel square() {
  const design_preview::Float3 n{0, 0, 1}, c{0.9f, 0.5f, 0.1f};
  std::vector<Vertex> v = {{{-1, -1, 0}, n, c}, {{1, -1, 0}, n, c}, {{1, 1, 0}, n, c},
                           {{-1, -1, 0}, n, c}, {{1, 1, 0}, n, c},  {{-1, 1, 0}, n, c}};
  // 1.5 is just above 1.414, the distance of the corners from the centre.
  return {std::move(v), 1.5f};
}

// A model view of `size` inside a root view (the window's content) at
// `origin`, so that window and view coordinates differ.
class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Object::adopt(send(cls<"NSView">(), sel<"new">()));
    send<void>(root_.get(), sel<"setFrameSize:">(), CGSize{400, 300});
    view_ = ModelView::create(square());
    // A fatal failure here also keeps the test body from running, so the tests can use the view
    // without checking it.
    ASSERT_TRUE(view_);
    send<void>(root_.get(), sel<"addSubview:">(), view_.get());
  }

  void TearDown() override {
    // The references must go before the pool is drained and the count taken: an object still held
    // by the view or the pool would be counted as a leak.
    view_ = {};
    root_ = {};
    standin::drain_autorelease_pool();
    EXPECT_EQ(standin::metal::live_objects(), 0);
  }

  void place(CGPoint origin, CGSize size) {
    send<void>(view_.get(), sel<"setFrame:">(), CGRect{origin, size});
    event_done();
  }

  ModelViewState& state() { return *ModelView::state(view_.get()); }
  // A running total for the layer, so tests compare two readings and do not expect a fixed number.
  std::uint64_t frames() {
    return standin::metal::presented_count(send(view_.get(), sel<"layer">()));
  }

  void mouse(EventType type, CGPoint in_window) {
    Object e = Object::adopt(standin::appkit::make_mouse_event(type, in_window));
    send<void>(view_.get(),
               type == EventType::left_mouse_down ? sel<"mouseDown:">() : sel<"mouseDragged:">(),
               e.get());
    event_done();
  }
  void down(double x, double y) { mouse(EventType::left_mouse_down, {x, y}); }
  void drag(double x, double y) { mouse(EventType::left_mouse_dragged, {x, y}); }
  void scroll(double dy, bool precise) {
    Object e = Object::adopt(standin::appkit::make_scroll_event(dy, precise));
    send<void>(view_.get(), sel<"scrollWheel:">(), e.get());
    event_done();
  }
  void pinch(double m) {
    Object e = Object::adopt(standin::appkit::make_magnify_event(m));
    send<void>(view_.get(), sel<"magnifyWithEvent:">(), e.get());
    event_done();
  }
  // AppKit's run loop empties the autorelease pool after each event; the
  // layer's drawables come back to it only then.
  static void event_done() { standin::drain_autorelease_pool(); }

  Object root_;
  Object view_;
};

TEST_F(Input, AcceptsFirstMouseForAnyEventIncludingNil) {
  EXPECT_EQ(send<BOOL>(view_.get(), sel<"acceptsFirstMouse:">(), static_cast<id>(nil)), YES);
  Object e = Object::adopt(standin::appkit::make_mouse_event(EventType::left_mouse_down, {1, 1}));
  EXPECT_EQ(send<BOOL>(view_.get(), sel<"acceptsFirstMouse:">(), e.get()), YES);
}

TEST_F(Input, MouseDownTakesThePositionInTheViewAndRendersNothing) {
  place({50, 30}, {200, 100});
  // The view spans 50 to 250 across and 30 to 130 up in the window, so its centre is (50 + 100, 30
  // + 50) = (150, 80).
  const std::uint64_t before = frames();
  const design_preview::Orbit orbit = state().orbit;
  // The view's centre in window coordinates is the trackball's centre.
  down(150, 80);
  ASSERT_TRUE(state().drag);
  EXPECT_EQ(state().drag->anchor, (design_preview::Vec3{0, 0, 1}));
  EXPECT_EQ(state().drag->start, orbit.rotation);
  // Above the centre: y grows upward.
  down(150, 105);
  ASSERT_TRUE(state().drag);
  // x is still the centre column, so the anchor's first component is exactly 0; 105 lies 25 above
  // the centre, so the second is positive.
  EXPECT_EQ(state().drag->anchor[0], 0);
  EXPECT_GT(state().drag->anchor[1], 0);
  EXPECT_EQ(frames(), before);
  EXPECT_EQ(state().orbit.rotation, orbit.rotation);
  EXPECT_EQ(state().orbit.zoom, orbit.zoom);
}

TEST_F(Input, DragBackToTheMouseDownPositionRestoresTheRotationExactly) {
  place({10, 20}, {200, 100});
  down(90, 60);
  const design_preview::Mat3 start = state().orbit.rotation;
  const std::uint64_t before = frames();
  drag(160, 30);
  EXPECT_NE(state().orbit.rotation, start);
  drag(20, 110);
  drag(90, 60);
  // Exact equality holds only if each drag turns the stored start rotation; adding up small turns
  // would leave rounding errors.
  EXPECT_EQ(state().orbit.rotation, start);
  EXPECT_EQ(frames(), before + 3);
}

TEST_F(Input, DragTurnsFromTheStartSoOnlyTheLastPositionCounts) {
  place({0, 0}, {200, 100});
  const design_preview::Mat3 start = state().orbit.rotation;
  down(100, 50);
  drag(170, 80);
  const design_preview::Mat3 direct = state().orbit.rotation;
  // Puts back the first rotation before the second mouse down, which takes its start from the
  // orbit as it is then.
  state().orbit.rotation = start;
  down(100, 50);
  drag(20, 10);
  drag(170, 80);
  EXPECT_EQ(state().orbit.rotation, direct);
}

TEST_F(Input, DragWithoutADragDoesNothingAndRendersNothing) {
  place({0, 0}, {200, 100});
  const std::uint64_t before = frames();
  const design_preview::Mat3 start = state().orbit.rotation;
  drag(150, 20);
  EXPECT_EQ(frames(), before);
  EXPECT_EQ(state().orbit.rotation, start);
}

TEST_F(Input, MouseDownThatDoesNotMapClearsTheDrag) {
  place({0, 0}, {200, 100});
  down(100, 50);
  ASSERT_TRUE(state().drag);
  // The earlier mouse down left a drag, so this one must actively remove it and not just return
  // early.
  down(kNaN, 50);
  EXPECT_FALSE(state().drag);

  // A view of no size: nothing maps, and the drags after it do nothing.
  place({0, 0}, {0, 0});
  down(0, 0);
  EXPECT_FALSE(state().drag);
  // The view has a size again and the position would map, so the missing drag is the only thing
  // left to stop the next event.
  place({0, 0}, {200, 100});
  const std::uint64_t before = frames();
  drag(150, 20);
  EXPECT_EQ(frames(), before);
}

TEST_F(Input, DragToAnUnmappablePositionKeepsTheOrbitAndStillRenders) {
  place({0, 0}, {200, 100});
  down(100, 50);
  drag(150, 70);
  const design_preview::Mat3 turned = state().orbit.rotation;
  const std::uint64_t before = frames();
  drag(kNaN, 70);
  EXPECT_EQ(state().orbit.rotation, turned);
  // The drag is still active, so a frame is drawn although the rotation stays; without a drag none
  // would be.
  EXPECT_EQ(frames(), before + 1);
}

struct ZoomCase {
  const char* name;
  enum { precise, line, pinch } kind;
  double amount;
  float zoom;  // from 1
};

// A precise scroll multiplies the zoom by exp(amount / 100), a line scroll by exp(amount / 10), a
// pinch by 1 + amount, with the result held between 0.05 and 50. 1000 lines give e^100, past the
// largest float, about 3.4e38. -2000 lines give e^-200, which becomes 0 as a float. -1000 lines
// give e^-100, about 3.7e-44, which a float can still hold, so it is clamped and not dropped.
// Pinches of -1 and -2 give factors of 0 and -1, which are dropped.
const ZoomCase kZoomCases[] = {
    {"precise_100_is_e", ZoomCase::precise, 100, kE},
    {"precise_minus_100_is_one_over_e", ZoomCase::precise, -100, 0.36787945f},
    {"ten_lines_is_e", ZoomCase::line, 10, kE},
    {"precise_1000_stops_at_50", ZoomCase::precise, 1000, 50},
    {"line_1000_overflows_and_changes_nothing", ZoomCase::line, 1000, 1},
    {"line_minus_2000_underflows_to_0_and_changes_nothing", ZoomCase::line, -2000, 1},
    {"line_minus_1000_is_tiny_and_stops_at_0_05", ZoomCase::line, -1000, 0.05f},
    {"nan_scroll_changes_nothing", ZoomCase::precise, kNaN, 1},
    {"pinch_minus_1_changes_nothing", ZoomCase::pinch, -1, 1},
    {"pinch_minus_2_changes_nothing", ZoomCase::pinch, -2, 1},
    {"pinch_minus_half_halves", ZoomCase::pinch, -0.5, 0.5f},
    {"pinch_tenth_is_ten_percent_larger", ZoomCase::pinch, 0.1, 1.1f},
};

class Zoom : public Input, public ::testing::WithParamInterface<ZoomCase> {};

TEST_P(Zoom, ZoomsFromOneAndAlwaysRenders) {
  const ZoomCase& c = GetParam();
  place({0, 0}, {200, 100});
  ASSERT_EQ(state().orbit.zoom, 1.0f);
  const std::uint64_t before = frames();
  if (c.kind == ZoomCase::pinch) {
    pinch(c.amount);
  } else {
    scroll(c.amount, c.kind == ZoomCase::precise);
  }
  EXPECT_EQ(state().orbit.zoom, c.zoom);
  // A frame is due even where the zoom is unchanged, as in the NaN and overflow cases.
  EXPECT_EQ(frames(), before + 1);
}

// GoogleTest takes only letters, digits and underscores in these names, so a new case needs a
// unique name of that kind.
INSTANTIATE_TEST_SUITE_P(Events, Zoom, ::testing::ValuesIn(kZoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Input, RepeatedScrollingStopsAtTheLimits) {
  place({0, 0}, {200, 100});
  // Each step multiplies by e: three give about 20, the fourth would give 54.6 and stops at 50.
  for (int i = 0; i < 6; ++i) scroll(100, true);
  EXPECT_EQ(state().orbit.zoom, 50.0f);
  // Each step divides by e. From 50, six leave about 0.12 and the seventh would give 0.046, so it
  // stops at 0.05 and the other five stay there.
  for (int i = 0; i < 12; ++i) scroll(-10, false);
  EXPECT_EQ(state().orbit.zoom, 0.05f);
  pinch(-0.5);
  EXPECT_EQ(state().orbit.zoom, 0.05f);
}

TEST_F(Input, ZoomDuringADragSurvivesTheFollowingDrags) {
  place({0, 0}, {200, 100});
  down(100, 50);
  drag(130, 50);
  scroll(100, true);
  pinch(-0.5);
  ASSERT_TRUE(state().drag);
  drag(140, 60);
  // A drag that restored a whole orbit saved at the mouse down would bring the zoom back to 1
  // here.
  EXPECT_EQ(state().orbit.zoom, kE * 0.5f);
  EXPECT_TRUE(state().drag);
}

TEST_F(Input, ZoomChangesThePicture) {
  place({0, 0}, {200, 100});
  // Counts the pixels whose alpha, the fourth byte of each BGRA group, is 255. With no presented
  // image the loop does not run and the count is 0, which the assertion below rejects.
  auto opaque = [&] {
    std::optional<standin::Pixels> image =
        standin::metal::last_presented(send(view_.get(), sel<"layer">()));
    long n = 0;
    for (std::size_t i = 3; image && i < image->bgra.size(); i += 4) n += image->bgra[i] == 255;
    return n;
  };
  const long at_one = opaque();
  ASSERT_GT(at_one, 0);
  scroll(100, true);
  EXPECT_GT(opaque(), at_one);
}

}  // namespace
