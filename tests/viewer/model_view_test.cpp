// The model view end to end on the software GPU: shading through the real
// program text, camera geometry, size synchronisation, the depth texture
// slot, every creation and frame failure, and release.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "standin/appkit.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "swgpu/gpu.hpp"
#include "viewer/model_view.hpp"

namespace {

using design_preview::PreviewModel;
using design_preview::Vertex;
using standin::send;
using standin::metal::Failure;
using viewer::ModelView;

// The viewer's platform values are the stand-in's.
static_assert(viewer::kPixelFormatBGRA8Unorm ==
              static_cast<unsigned long>(swgpu::PixelFormat::bgra8_unorm));
static_assert(viewer::kPixelFormatDepth32Float ==
              static_cast<unsigned long>(swgpu::PixelFormat::depth32_float));
static_assert(viewer::kCompareFunctionLess ==
              static_cast<unsigned long>(swgpu::CompareFunction::less));
static_assert(viewer::kLoadActionClear == static_cast<unsigned long>(swgpu::LoadAction::clear));
static_assert(viewer::kStoreActionStore == static_cast<unsigned long>(swgpu::StoreAction::store));

using Float3 = design_preview::Float3;

// One triangle in the plane z = depth around (cx, cy), `half` wide either
// way, every corner with the given normal and colour.
void add_square(PreviewModel& m, float cx, float cy, float half, float depth, Float3 normal,
                Float3 color) {
  // The constructor's order is position, normal, colour. Depth is used as given, not relative to a
  // centre, so callers place a square nearer or further by its model z alone.
  auto v = [&](float x, float y) { return Vertex{{cx + x, cy + y, depth}, normal, color}; };
  // Six vertices make two triangles that share the diagonal from (-half, -half) to (half, half),
  // and the square is 2 x half on a side. The vertex list has no indices, so the two shared
  // corners are written twice. Both triangles run the same way round.
  for (Vertex x : {v(-half, -half), v(half, -half), v(half, half), v(-half, -half), v(half, half),
                   v(-half, half)})
    m.vertices.push_back(x);
}

PreviewModel square_model(Float3 normal = {0, 0, 1}, Float3 color = {1, 1, 1}, float radius = 1) {
  PreviewModel m;
  m.radius = radius;
  add_square(m, 0, 0, 0.5f, 0, normal, color);
  return m;
}

// Put in place of the starting rotation, so that model x and y run along the screen's axes and
// expected pixels can be worked out by hand.
constexpr design_preview::Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Every test using this fixture is also a leak test: TearDown drops the view and compares object
// counts. A test that takes extra references must give them back before it ends, or the counts
// fail.
class ModelViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
    standin::metal::clear_failures();
    // Drained before the count is read. Objects still waiting in the pool would otherwise be part
    // of the starting count and make the final comparison fail once they went.
    standin::drain_autorelease_pool();
    objects_before_ = standin::live_objects();
  }

  void TearDown() override {
    // The view goes before the pool is drained, so that objects its release leaves in the pool are
    // gone too when the counts are read.
    view_ = {};
    standin::metal::clear_failures();
    standin::drain_autorelease_pool();
    // Metal objects must come down to exactly zero, while other platform objects are measured
    // against the count taken in SetUp, because some may have existed before the test.
    EXPECT_EQ(standin::metal::live_objects(), 0);
    EXPECT_EQ(standin::live_objects(), objects_before_);
  }

  // A view of `model` looking straight down the model's z axis.
  id make(PreviewModel model, bool identity = true) {
    // Assigning over view_ drops the view of an earlier call, so a test may call make in a loop.
    // On failure view_ is left empty and the helpers below must not be used.
    view_ = ModelView::create(std::move(model));
    standin::drain_autorelease_pool();
    if (!view_) return nil;
    // The rotation is changed before the view has a size, so nothing has been drawn yet and the
    // first frame already uses it.
    if (identity) ModelView::state(view_.get())->orbit.rotation = kIdentity;
    return view_.get();
  }

  // setFrame: reaches the view's setFrameSize:, which matches the layer to the new size and draws.
  // Setting the same size again draws again, and tests use that to ask for one more frame.
  void resize(double w, double h) {
    send<void>(view_.get(), "setFrame:", CGRect{{0, 0}, {w, h}});
    standin::drain_autorelease_pool();
  }

  // Changes only the scale. The view hears of it through viewDidChangeBackingProperties, and a
  // scale equal to the current one sends no notice.
  void rescale(double scale) {
    standin::appkit::set_backing_scale(view_.get(), scale);
    standin::drain_autorelease_pool();
  }

  // Reaches into the view's own state, so it needs a live view_. The reference dies with that view
  // and must not be kept across another make.
  viewer::Gpu& gpu() { return ModelView::state(view_.get())->gpu; }
  id layer() { return gpu().layer.get(); }
  std::uint64_t frames() { return standin::metal::presented_count(layer()); }
  // Needs a frame already presented on this layer: value() throws when there is none.
  standin::Pixels image() { return standin::metal::last_presented(layer()).value(); }
  // Borrowed from the view, which may replace it at the next draw. It is nil until the first frame
  // has been prepared.
  id depth_texture() { return gpu().depth.texture.get(); }
  unsigned long depth_width() { return send<unsigned long>(depth_texture(), "width"); }
  unsigned long depth_height() { return send<unsigned long>(depth_texture(), "height"); }
  CGSize drawable_size() { return send<CGSize>(layer(), "drawableSize"); }
  double contents_scale() { return send<CGFloat>(layer(), "contentsScale"); }

  // The layer's pixels are stored blue, green, red, alpha, so channels 2, 1, 0, 3 are picked to
  // give red first. Row 0 is the top of the picture.
  std::array<int, 4> rgba(std::uint32_t x, std::uint32_t y) {
    const auto i = image();
    return {i.at(x, y, 2), i.at(x, y, 1), i.at(x, y, 0), i.at(x, y, 3)};
  }

  macos::Object view_;
  // Taken in SetUp after the drain and compared in TearDown.
  long objects_before_ = 0;
};

// --- shading ----------------------------------------------------------------

struct ShadingCase {
  const char* name;
  // In model coordinates, and not necessarily of length 1: the {0, 0, 7} case must shade like {0,
  // 0, 1}.
  Float3 normal;
  Float3 color;
  std::array<int, 4> expected;  // red, green, blue, alpha
};

class Shading : public ModelViewTest, public ::testing::WithParamInterface<ShadingCase> {};

TEST_P(Shading, CentrePixel) {
  const ShadingCase& c = GetParam();
  ASSERT_TRUE(make(square_model(c.normal, c.color)));
  resize(64, 64);
  const auto got = rgba(32, 32);
  // One step of 255 is allowed for rounding, as 248.1 may be stored as 248 or 249.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << c.name << " channel " << k;
  EXPECT_EQ(rgba(0, 0), (std::array<int, 4>{0, 0, 0, 0})) << "the background stays transparent";
}

// 0.97297 x 255 = 248.1 head-on; 0.28 x (1, 0.5, 0.25) x 255 = (71, 36, 18)
// with no light and no highlight; the light direction itself saturates.
INSTANTIATE_TEST_SUITE_P(
    ModelView, Shading,
    ::testing::Values(
        ShadingCase{"head-on", {0, 0, 1}, {1, 1, 1}, {248, 248, 248, 255}},
        ShadingCase{"seen from behind", {0, 0, -1}, {1, 1, 1}, {248, 248, 248, 255}},
        ShadingCase{"unnormalised normal", {0, 0, 7}, {1, 1, 1}, {248, 248, 248, 255}},
        ShadingCase{"turned from the light", {0.8f, -0.6f, 0}, {1, 0.5f, 0.25f}, {71, 36, 18, 255}},
        ShadingCase{"towards the light",
                    {-0.26832816f, 0.35777088f, 0.89442719f},
                    {1, 1, 1},
                    {255, 255, 255, 255}}),
    [](const auto& info) {
      // Google Test accepts only letters, digits and underscores in a test name, so "head-on"
      // becomes "head_on". Two names that differ only in these characters would clash.
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

// On a black surface only the highlight shows: under the light direction
// it is 0.18 x 0.97325^48 = 0.049, 12 or 13 of 255 in every channel.
TEST_F(ModelViewTest, HighlightAloneOnABlackSurface) {
  // This normal has length 1.118. Divided by it, it becomes (-0.268, 0.358, 0.894), the light
  // direction of the case above. The colour 0 removes the part of the shading that is multiplied
  // by the surface colour.
  ASSERT_TRUE(make(square_model({-0.3f, 0.4f, 1.0f}, {0, 0, 0})));
  resize(16, 16);
  const auto got = rgba(8, 8);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], 12.5, 1);
  EXPECT_EQ(got[3], 255);
}

// --- geometry -----------------------------------------------------------------

struct PlacementCase {
  const char* name;
  double width, height, scale;
  float radius;
  Float3 point;          // model coordinates
  // Counted from the top left in device pixels, after the backing scale has been applied.
  std::uint32_t px, py;  // the pixel it lands on
};

class Placement : public ModelViewTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, PointLandsOnItsPixel) {
  const PlacementCase& c = GetParam();
  PreviewModel m;
  m.radius = c.radius;
  // The square is a small dot, about one pixel either way: in the wide case 0.02 / 2.2 x 100 = 0.9
  // pixels. It marks a single place and leaves pixels eight away empty.
  add_square(m, c.point[0], c.point[1], c.radius * 0.01f, c.point[2], {0, 0, 1}, {1, 1, 1});
  ASSERT_TRUE(make(std::move(m)));
  // The scale comes first, so that the frame drawn by resize, the last one presented, has both the
  // final scale and the final size.
  rescale(c.scale);
  resize(c.width, c.height);
  const auto i = image();
  // Stops here when the width is wrong, since the pixel positions below make sense only in a
  // picture of the expected size.
  ASSERT_EQ(i.width, static_cast<std::uint32_t>(c.width * c.scale));
  EXPECT_EQ(i.at(c.px, c.py, 3), 255) << c.name;
  // The offsets are signed and px and py are not, but the sum wraps back to the right pixel: 9 +
  // (-8) gives 1. The cases are chosen so that all neighbours stay inside the picture, the closest
  // being column 190 + 8 = 198 of 200.
  for (auto [dx, dy] : {std::pair{-8, 0}, {8, 0}, {0, -8}, {0, 8}})
    EXPECT_EQ(i.at(c.px + dx, c.py + dy, 3), 0) << c.name << " around " << dx << "," << dy;
}

// Radius 2: k = 2.2 / min(aspect, 1). Aspect 2: (2, 0, 0) at clip x 0.4545
// -> pixel 290.9 of 400; (0, 2, 0) at clip y 0.9091 -> row 9.1 of 200.
// Aspect 0.5: (2, 0, 0) at clip x 0.9091 -> 190.9 of 200; (0, 2, 0) at clip
// y 0.4545 -> row 109.1 of 400. Aspect 1.5 at scale 2, radius 1: (1, 0, 0)
// at clip x 1 / 1.65 = 0.606 -> pixel 481.8 of 600.
INSTANTIATE_TEST_SUITE_P(
    ModelView, Placement,
    ::testing::Values(PlacementCase{"wide x", 400, 200, 1, 2, {2, 0, 0}, 290, 100},
                      PlacementCase{"wide y", 400, 200, 1, 2, {0, 2, 0}, 200, 9},
                      PlacementCase{"tall x", 200, 400, 1, 2, {2, 0, 0}, 190, 200},
                      PlacementCase{"tall y", 200, 400, 1, 2, {0, 2, 0}, 100, 109},
                      PlacementCase{"scaled", 300, 200, 2, 1, {1, 0, 0}, 481, 200}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(ModelViewTest, NearerSurfaceWinsWhateverTheOrder) {
  // Red in front at x 0, green behind it at x 0.3 (camera z points at the
  // viewer); drawn in both orders.
  for (bool near_first : {true, false}) {
    SCOPED_TRACE(near_first);
    PreviewModel near, far, m;
    // Red covers model x from -0.5 to 0.5 and green from -0.2 to 0.8, with red one unit nearer to
    // the viewer. Only the depth test can make red win when green is drawn last.
    add_square(near, 0, 0, 0.5f, 0.5f, {0, 0, 1}, {1, 0, 0});
    add_square(far, 0.3f, 0, 0.5f, -0.5f, {0, 0, 1}, {0, 1, 0});
    m.radius = 1;
    for (const PreviewModel* part : near_first ? std::array{&near, &far} : std::array{&far, &near})
      m.vertices.insert(m.vertices.end(), part->vertices.begin(), part->vertices.end());
    ASSERT_TRUE(make(std::move(m)));
    resize(100, 100);
    // By the scale of the z = 0 plane, column 55 is at model x 0.12, where both squares lie, and
    // column 80 at 0.67, where only green does.
    const auto overlap = rgba(55, 50), far_only = rgba(80, 50);
    // The highlight adds about 12 to every channel.
    EXPECT_GT(overlap[0], 200);
    EXPECT_LT(overlap[1], 20);
    EXPECT_LT(far_only[0], 20);
    EXPECT_GT(far_only[1], 200);
  }
}

TEST_F(ModelViewTest, InitialOrbitShowsTheModelCentred) {
  // Passing false keeps the rotation that create chose, which make otherwise replaces.
  ASSERT_TRUE(make(square_model(), false));
  EXPECT_EQ(ModelView::state(view_.get())->orbit.rotation,
            design_preview::Orbit::initial().rotation);
  resize(50, 50);
  EXPECT_EQ(rgba(25, 25)[3], 255);
  EXPECT_EQ(rgba(2, 2)[3], 0);
}

// --- size synchronisation -------------------------------------------------------

TEST_F(ModelViewTest, NothingIsRenderedBeforeTheFirstFrameSize) {
  ASSERT_TRUE(make(square_model()));
  EXPECT_EQ(frames(), 0u);
  EXPECT_EQ(drawable_size().width, 0);
  EXPECT_EQ(depth_texture(), nil);
  // A direct call on a view that was never sized returns before it makes a depth texture. A
  // drawable size of 0 marks that state: once a frame size arrives, even an empty one, each side
  // is at least 1.
  ModelView::draw(view_.get());
  EXPECT_EQ(frames(), 0u);
  EXPECT_EQ(depth_texture(), nil);
  resize(10, 10);
  EXPECT_EQ(frames(), 1u);
}

TEST_F(ModelViewTest, BoundsAtScaleTwo) {
  ASSERT_TRUE(make(square_model()));
  rescale(2);
  // 300 x 200 points at scale 2 are 600 x 400 pixels. The layer's drawable size, the depth texture
  // and the presented picture must all agree on that.
  resize(300, 200);
  EXPECT_EQ(contents_scale(), 2);
  EXPECT_EQ(drawable_size().width, 600);
  EXPECT_EQ(drawable_size().height, 400);
  EXPECT_EQ(depth_width(), 600u);
  EXPECT_EQ(depth_height(), 400u);
  EXPECT_EQ(image().width, 600u);
  EXPECT_EQ(image().height, 400u);
}

TEST_F(ModelViewTest, BackingChangeRendersAtTheNewScale) {
  ASSERT_TRUE(make(square_model()));
  resize(100, 50);
  const auto before = frames();
  rescale(3);
  // Exactly one more frame, drawn by the scale notice itself without any change of frame size.
  EXPECT_EQ(frames(), before + 1);
  EXPECT_EQ(contents_scale(), 3);
  EXPECT_EQ(image().width, 300u);
  EXPECT_EQ(depth_height(), 150u);
}

TEST_F(ModelViewTest, ZeroWidthKeepsTheScaleAndDrawsOnePixelWide) {
  ASSERT_TRUE(make(square_model()));
  rescale(2);
  resize(300, 200);
  rescale(3);
  resize(0, 100);
  EXPECT_EQ(contents_scale(), 3);  // set by the backing change, before the width went
  rescale(4);
  EXPECT_EQ(contents_scale(), 3);  // left alone while the width is 0
  EXPECT_EQ(drawable_size().width, 1);
  // The height still follows the new scale, 100 x 4 = 400, although contentsScale stays at 3. The
  // width of 0 is raised to 1.
  EXPECT_EQ(drawable_size().height, 400);
  EXPECT_EQ(image().width, 1u);
  EXPECT_EQ(depth_width(), 1u);
}

TEST_F(ModelViewTest, EmptyBoundsGiveOnePixel) {
  ASSERT_TRUE(make(square_model()));
  resize(0, 0);
  // An empty size set explicitly does draw, unlike a view whose size was never set.
  EXPECT_EQ(frames(), 1u);
  EXPECT_EQ(drawable_size().width, 1);
  EXPECT_EQ(drawable_size().height, 1);
  EXPECT_EQ(image().width, 1u);
  EXPECT_EQ(image().height, 1u);
}

TEST_F(ModelViewTest, FractionalDrawableSizeIsTruncated) {
  ASSERT_TRUE(make(square_model()));
  resize(600.5, 400.9);
  // The layer keeps the fraction, while the textures drop it: 400.9 gives 400 rows, not 401. Depth
  // texture and picture must be cut the same way.
  EXPECT_EQ(drawable_size().width, 600.5);
  EXPECT_EQ(depth_width(), 600u);
  EXPECT_EQ(depth_height(), 400u);
  EXPECT_EQ(image().width, 600u);
}

TEST_F(ModelViewTest, DepthTextureIsReusedUntilTheSizeChanges) {
  ASSERT_TRUE(make(square_model()));
  resize(40, 30);
  const id first = depth_texture();
  resize(40, 30);
  EXPECT_EQ(depth_texture(), first);
  resize(41, 30);
  const id wider = depth_texture();
  // A change in either side alone replaces the texture: first 40 to 41 in width, then 30 to 31 in
  // height.
  EXPECT_NE(wider, first);
  resize(41, 31);
  EXPECT_NE(depth_texture(), wider);
  EXPECT_EQ(depth_width(), 41u);
  EXPECT_EQ(depth_height(), 31u);
}

TEST_F(ModelViewTest, AutoresizingSubviewFollowsItsSuperview) {
  ASSERT_TRUE(make(square_model()));
  id root =
      send(send(objc_getClass("NSView"), "alloc"), "initWithFrame:", CGRect{{0, 0}, {80, 60}});
  // The view first fills its superview, leaving no margins, so all of the later growth of 40 x 30
  // goes to the view.
  send<void>(view_.get(), "setFrame:", send<CGRect>(root, "bounds"));
  // The suffixes make the argument an unsigned long, the type the method takes for its mask; send
  // passes arguments with the type they are written in.
  send<void>(view_.get(), "setAutoresizingMask:", 2ul | 16ul);  // width and height sizable
  send<void>(root, "addSubview:", view_.get());
  // Only the superview is resized. The view must hear of it through its own setFrameSize: and draw
  // without being told directly.
  send<void>(root, "setFrameSize:", CGSize{120, 90});
  standin::drain_autorelease_pool();
  EXPECT_EQ(image().width, 120u);
  EXPECT_EQ(image().height, 90u);
  // Balances alloc. The superview also holds the view, so it has to go before TearDown counts
  // objects.
  send<void>(root, "release");
}

// --- failures -------------------------------------------------------------------

struct CreationFailure {
  const char* name;
  Failure failure;
};

class Creation : public ModelViewTest, public ::testing::WithParamInterface<CreationFailure> {};

TEST_P(Creation, FailureYieldsNoViewAndLeavesNothing) {
  // Set before make, so that create itself meets the failure. Whatever it had already made by then
  // has to be released on the way out.
  standin::metal::inject(GetParam().failure);
  EXPECT_FALSE(make(square_model()));
  standin::metal::clear_failures();
  // TearDown checks that no Metal or other platform object is left.
}

INSTANTIATE_TEST_SUITE_P(ModelView, Creation,
                         ::testing::Values(CreationFailure{"device", Failure::device},
                                           CreationFailure{"queue", Failure::queue},
                                           CreationFailure{"library", Failure::library},
                                           CreationFailure{"function", Failure::function},
                                           CreationFailure{"pipeline", Failure::pipeline},
                                           CreationFailure{"depth_state", Failure::depth_state},
                                           CreationFailure{"buffer", Failure::buffer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelViewTest, ProgramThatDoesNotCompileYieldsNoView) {
  // A writable array, because mkdtemp fills in the X's in place. The new, empty cache forces a
  // compilation: a program found in the usual cache would never reach the compiler.
  char dir[] = "/tmp/bw-viewer-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  swgpu::set_program_cache_directory(dir);
  const char* saved = std::getenv("CXX");
  // Copied before setenv, which may invalidate the pointer that getenv returned. Whether the
  // variable was set at all is remembered in saved, so that it is unset again rather than left
  // empty.
  const std::string saved_value = saved ? saved : "";
  ::setenv("CXX", "false", 1);  // a compiler that always fails
  EXPECT_FALSE(make(square_model()));
  saved ? ::setenv("CXX", saved_value.c_str(), 1) : ::unsetenv("CXX");
  swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
  std::filesystem::remove_all(dir);
}

// A model without vertices is refused by create, instead of giving a view that draws nothing.
TEST_F(ModelViewTest, EmptyModelYieldsNoView) {
  PreviewModel m;
  m.radius = 1;
  EXPECT_FALSE(make(std::move(m)));
}

TEST_F(ModelViewTest, MissingDepthTextureSkipsTheFrameAndKeepsTheOldOne) {
  ASSERT_TRUE(make(square_model()));
  resize(20, 20);
  const id old = depth_texture();
  const auto before = frames();
  standin::metal::inject(Failure::texture);
  resize(30, 20);
  EXPECT_EQ(frames(), before);
  EXPECT_EQ(depth_texture(), old);
  EXPECT_EQ(depth_width(), 20u);
  // The draw gives up after it has marked the depth slot as in use, so the mark must be taken back
  // on this path too. If it stayed, the next draw would end the process.
  EXPECT_FALSE(gpu().depth.in_use);
  standin::metal::clear_failures();
  // The frame size is the same as in the failed attempt, but the texture kept is still 20 wide, so
  // a new one is made now.
  resize(30, 20);
  EXPECT_EQ(frames(), before + 1);
}

TEST_F(ModelViewTest, MissingDrawableSkipsTheFrameAfterTheDepthTexture) {
  ASSERT_TRUE(make(square_model()));
  resize(20, 20);
  const auto before = frames();
  standin::metal::inject(Failure::drawable);
  resize(25, 20);
  EXPECT_EQ(frames(), before);
  // Shows the order within a draw: the depth texture is settled before the drawable is asked for,
  // and it stays in place when no drawable comes.
  EXPECT_EQ(depth_width(), 25u);  // already made for the new size
}

TEST_F(ModelViewTest, MissingCommandBufferOrEncoderSkipsTheFrame) {
  for (Failure f : {Failure::command_buffer, Failure::encoder}) {
    ASSERT_TRUE(make(square_model()));
    resize(20, 20);
    const auto before = frames();
    standin::metal::inject(f);
    // The size is unchanged, so the depth texture is reused and only the injected step can stop
    // the frame.
    resize(20, 20);
    EXPECT_EQ(frames(), before);
    standin::metal::clear_failures();
    resize(20, 20);
    // A skipped frame leaves nothing behind that would hold up the next one.
    EXPECT_EQ(frames(), before + 1);
  }
}

// The last command buffer committed, kept for its status and error.
IMP g_commit = nullptr;
id g_last_committed = nil;
// Put in place of commit for one test. It runs the real commit first, then retains the buffer and
// lets go of the previous one, so at most one is held. The queue's buffers would otherwise be gone
// before their status could be read.
void commit_and_keep(id self, SEL sel) {
  standin::function_cast<void (*)(id, SEL)>(g_commit)(self, sel);
  if (g_last_committed) send<void>(g_last_committed, "release");
  g_last_committed = send(self, "retain");
}

// A GPU's watchdog stops a command buffer that runs too long: its status is
// an error, and the frame is not shown.
TEST_F(ModelViewTest, FramePastTheGpuTimeLimitIsStoppedAndNotShown) {
  PreviewModel m;
  m.radius = 1;
  // The 20,000 squares lie at rising z, each in front of the last, so depth testing rejects none.
  // In a 400 x 400 view each is about 254 pixels wide, which adds up to some 1.3 thousand million
  // shaded pixels, far more than 20 ms allows.
  for (int i = 0; i < 20'000; ++i) add_square(m, 0, 0, 0.7f, i * 1e-5f, {0, 0, 1}, {1, 1, 1});
  ASSERT_TRUE(make(std::move(m)));
  // Made only to learn the concrete class of the command buffers, whose commit is then replaced.
  // It is never committed itself.
  const id buffer = send(gpu().queue.get(), "commandBuffer");
  Method commit = class_getInstanceMethod(object_getClass(buffer), standin::selector("commit"));
  g_commit = method_setImplementation(commit, standin::function_cast<IMP>(&commit_and_keep));
  swgpu::set_command_time_limit(std::chrono::milliseconds(20));
  const auto stopped = standin::metal::stopped_command_buffers();
  resize(400, 400);
  // The limit and the real commit are both put back before the first assertion, so a failed ASSERT
  // cannot leave them changed for later tests.
  swgpu::set_command_time_limit(std::chrono::seconds(5));
  method_setImplementation(commit, g_commit);

  EXPECT_EQ(frames(), 0u);
  // The counter runs for the whole process, so only the difference counts.
  EXPECT_EQ(standin::metal::stopped_command_buffers(), stopped + 1);
  ASSERT_NE(g_last_committed, nil);
  EXPECT_EQ(send<unsigned long>(g_last_committed, "status"), 5u);  // MTLCommandBufferStatusError
  id error = send(g_last_committed, "error");
  ASSERT_NE(error, nil);
  EXPECT_EQ(standin::string_bytes(send(error, "domain")), "MTLCommandBufferErrorDomain");
  EXPECT_EQ(send<long>(error, "code"), 2);  // MTLCommandBufferErrorTimeout
  // Gives back the reference taken in commit_and_keep; with it held, the Metal count in TearDown
  // would not reach 0.
  send<void>(g_last_committed, "release");
  g_last_committed = nil;

  // Within the limit (a small view), the next frame is shown.
  resize(16, 16);
  // In a 16 x 16 view each square is about 10 pixels wide, so the same model needs only some 2
  // million shaded pixels.
  EXPECT_EQ(frames(), 1u);
}

// What the screen gets: the view hosts its layer, so AppKit does not draw
// over the frames, and the layer is not opaque, so the background shows
// around the model.
TEST_F(ModelViewTest, ScreenShowsTheHostedLayerAndSeesThroughIt) {
  ASSERT_TRUE(make(square_model()));
  EXPECT_TRUE(standin::appkit::hosts_layer(view_.get()));
  resize(16, 16);
  const std::optional<standin::Pixels> shown = standin::metal::shown(layer());
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->premultiplied);
  // The square covers about 3.6 pixels either side of the middle, so the corner is empty and (8,
  // 8) is inside.
  EXPECT_EQ(shown->at(0, 0, 3), 0);
  EXPECT_EQ(shown->at(8, 8, 3), 255);
}

TEST_F(ModelViewTest, DrawEnteredAgainStopsTheProcess) {
  ASSERT_TRUE(make(square_model()));
  resize(10, 10);
  gpu().depth.in_use = true;  // as if a draw were under way
  // The draw runs in a child process, so its exit with code 1 does not end the test run. The text
  // must appear in what the child writes to stderr.
  EXPECT_EXIT(ModelView::draw(view_.get()), ::testing::ExitedWithCode(1), "drawn again");
  gpu().depth.in_use = false;
}

// --- class and release ----------------------------------------------------------

TEST_F(ModelViewTest, ClassHasItsMethodsAndInstanceVariables) {
  ASSERT_TRUE(make(square_model()));
  // Looked up after make, because the class is registered at run time when a view is first needed.
  Class c = objc_getClass("BrindlewaxModelView");
  ASSERT_NE(c, Nil);
  EXPECT_EQ(class_getSuperclass(c), objc_getClass("NSView"));
  for (const char* s :
       {"dealloc", "acceptsFirstMouse:", "mouseDown:", "mouseDragged:", "scrollWheel:",
        "magnifyWithEvent:", "setFrameSize:", "viewDidChangeBackingProperties"})
    EXPECT_NE(class_getInstanceMethod(c, sel_registerName(s)), nullptr) << s;
  EXPECT_NE(class_getInstanceVariable(c, "ivars"), nullptr);
  EXPECT_NE(class_getInstanceVariable(c, "drop_flag"), nullptr);
  // The cast gives the argument an object pointer type, from which send works out how to pass it.
  EXPECT_EQ(send<BOOL>(view_.get(), "acceptsFirstMouse:", static_cast<id>(nil)), YES);
  EXPECT_EQ(send(view_.get(), "layer"), layer());
  EXPECT_EQ(send<BOOL>(view_.get(), "wantsLayer"), YES);
  EXPECT_EQ(send<BOOL>(layer(), "isOpaque"), NO);
  EXPECT_EQ(send<BOOL>(layer(), "framebufferOnly"), YES);
}

TEST_F(ModelViewTest, ReleasingTheViewReleasesEverything) {
  ASSERT_TRUE(make(square_model()));
  resize(30, 30);
  // A second size makes the view replace its depth texture, so the release of a replaced texture
  // is covered as well.
  resize(31, 30);
  // Shows that the count does see the view's objects, so the 0 below means something.
  EXPECT_GT(standin::metal::live_objects(), 0);
  view_ = {};
  standin::drain_autorelease_pool();
  EXPECT_EQ(standin::metal::live_objects(), 0);
}

}  // namespace
