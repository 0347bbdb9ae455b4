// The software GPU on its own: compiled shading programs, their cache, and
// the rasteriser's coverage, mapping, depth and colour rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "swgpu/gpu.hpp"

namespace {

using swgpu::Bindings;
using swgpu::DepthState;
using swgpu::PassTargets;
using swgpu::PixelFormat;
using swgpu::Program;

// Positions straight through; colour from the vertex record. Two fragment
// functions: one paints the colour, one counts hits per pixel in a device
// buffer so that coverage can be checked exactly.
constexpr const char* kFlatProgram = R"msl(
#include <metal_stdlib>
using namespace metal;

struct Point {
    float4 position;
    float4 color;
};

struct Out {
    float4 position [[position]];
    float4 color;
};

vertex Out place(uint i [[vertex_id]], const device Point *points [[buffer(0)]]) {
    Out o;
    o.position = points[i].position;
    o.color = points[i].color;
    return o;
}

fragment float4 paint(Out in [[stage_in]]) {
    return in.color;
}

fragment float4 count(Out in [[stage_in]],
                      device uint *hits [[buffer(0)]],
                      constant uint &width [[buffer(1)]]) {
    hits[uint(in.position.y) * width + uint(in.position.x)] += 1;
    return float4(1.0f, 1.0f, 1.0f, 1.0f);
}
)msl";

struct Point {
  float position[4];
  float color[4];
};

class Gpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
    auto r = Program::compile(kFlatProgram);
    ASSERT_TRUE(r.program) << r.error;
    program_ = r.program;
  }
  static void TearDownTestSuite() { program_.reset(); }

  static std::shared_ptr<const swgpu::Function> function(const char* name) {
    auto f = std::make_shared<swgpu::Function>();
    f->program = program_;
    f->entry = program_->find(name);
    return f;
  }

  static std::shared_ptr<swgpu::Pipeline> pipeline(const char* fragment, bool depth) {
    auto r = swgpu::Pipeline::make({function("place"), function(fragment), PixelFormat::bgra8_unorm,
                                    depth ? PixelFormat::depth32_float : PixelFormat::invalid});
    EXPECT_TRUE(r.pipeline) << r.error;
    return r.pipeline;
  }

  // Draws `points` into fresh w x h targets, cleared to transparent black
  // and depth 1; returns the hit counts when counting.
  std::vector<std::uint32_t> draw(const std::vector<Point>& points, std::uint32_t w,
                                  std::uint32_t h, const char* fragment = "paint",
                                  bool depth = false, swgpu::WorkerPool* workers = nullptr) {
    color_ = swgpu::Texture::make(PixelFormat::bgra8_unorm, w, h);
    depth_ = depth ? swgpu::Texture::make(PixelFormat::depth32_float, w, h) : nullptr;
    PassTargets t;
    t.color = {color_.get(), swgpu::LoadAction::clear, {0, 0, 0, 0}, swgpu::StoreAction::store};
    t.depth = {depth_.get(), swgpu::LoadAction::clear, 1.0, swgpu::StoreAction::dont_care};
    swgpu::begin_pass(t, workers);
    std::vector<std::uint32_t> hits(std::size_t{w} * h);
    Bindings b;
    b.vertex[0] = points.data();
    b.fragment[0] = hits.data();
    b.fragment[1] = &w;
    DepthState ds{swgpu::CompareFunction::less, true};
    EXPECT_TRUE(swgpu::draw_triangles(t, *pipeline(fragment, depth), ds, b, 0,
                                      static_cast<std::uint32_t>(points.size()), nullptr, workers));
    return hits;
  }

  // B, G, R, A of pixel (x, y), row 0 at the top.
  std::array<int, 4> pixel(std::uint32_t x, std::uint32_t y) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(color_->pixels()) +
                    (std::size_t{y} * color_->width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  static std::shared_ptr<Program> program_;
  std::shared_ptr<swgpu::Texture> color_, depth_;
};

std::shared_ptr<Program> Gpu::program_;

Point at(float x, float y, float z = 0.5f, float r = 1, float g = 1, float b = 1, float w = 1) {
  return Point{{x * w, y * w, z * w, w}, {r, g, b, 1}};
}

TEST_F(Gpu, FindsFunctionsByName) {
  EXPECT_NE(program_->find("place"), nullptr);
  EXPECT_EQ(program_->find("place")->kind, BW_MSL_KIND_VERTEX);
  EXPECT_EQ(program_->find("paint")->kind, BW_MSL_KIND_FRAGMENT);
  EXPECT_EQ(program_->find("paint")->in_size, sizeof(Point));
  EXPECT_EQ(program_->find("missing"), nullptr);
}

TEST(Program, TextThatDoesNotCompileYieldsTheCompilersMessage) {
  swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
  auto r = Program::compile(
      "#include <metal_stdlib>\nusing namespace metal;\nfragment float4 f() { return "
      "undefined_name; }\n");
  EXPECT_EQ(r.program, nullptr);
  EXPECT_NE(r.error.find("undefined_name"), std::string::npos) << r.error;
}

// Every refusal of the entry-point scan, each with its whole message: the
// text never reaches the compiler.
TEST(Program, EntryPointsThatCannotBeBoundAreRefusedWithTheReason) {
  struct Case {
    const char* declarations;
    const char* message;
  };
  const Case cases[] = {
      {"vertex float4 v(uint i) { return float4(0.0f); }",
       "parameter 'uint i' of function 'v' has no binding attribute"},
      {"vertex float4 v(uint i [[vertex_id]] { return float4(0.0f); }",
       "unbalanced parameter list of function 'v'"},
      {"fragment float4 f(device const float* b [[buffer(31)]]) { return float4(0.0f); }",
       "buffer index 31 out of range"},
      {"fragment float4 f(device const float* b [[buffer(123)]]) { return float4(0.0f); }",
       "buffer index 123 out of range"},
      {"fragment float4 f(uint i [[vertex_id]]) { return float4(0.0f); }",
       "unsupported attribute in parameter 'uint i [[ vertex_id ]]' of function 'f'"},
      {"struct Out { float4 at; };\nvertex Out v(uint i [[vertex_id]]) { return Out{}; }",
       "vertex result type 'Out' has no [[position]] member"},
      {"vertex Missing v(uint i [[vertex_id]]) { return Missing{}; }",
       "vertex result type 'Missing' is not a structure of this program"},
  };
  const auto runs = swgpu::compiler_runs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations);
    auto r = Program::compile(std::string("#include <metal_stdlib>\nusing namespace metal;\n") +
                              c.declarations + "\n");
    EXPECT_EQ(r.program, nullptr);
    EXPECT_EQ(r.error, std::string("error: ") + c.message);
  }
  EXPECT_EQ(swgpu::compiler_runs(), runs);
}

TEST(Program, CompilesEachDistinctTextOnce) {
  char dir[] = "/tmp/bw-gpu-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  swgpu::set_program_cache_directory(dir);
  const std::string text =
      "#include <metal_stdlib>\nusing namespace metal;\n"
      "fragment float4 f() { return float4(0.25f); }\n";
  const auto before = swgpu::compiler_runs();
  auto first = Program::compile(text);
  ASSERT_TRUE(first.program) << first.error;
  auto second = Program::compile(text);
  ASSERT_TRUE(second.program) << second.error;
  EXPECT_EQ(swgpu::compiler_runs(), before + 1);
  auto changed = Program::compile(text + "// another text\n");
  ASSERT_TRUE(changed.program) << changed.error;
  EXPECT_EQ(swgpu::compiler_runs(), before + 2);
  // Another compiler does not reuse the first one's programs.
  const char* saved = std::getenv("CXX");
  const std::string saved_value = saved ? saved : "";
  ::setenv("CXX", ((saved ? saved_value : std::string("c++")) + " -DBW_ANOTHER_COMPILER").c_str(),
           1);
  auto other = Program::compile(text);
  EXPECT_TRUE(other.program) << other.error;
  EXPECT_EQ(swgpu::compiler_runs(), before + 3);
  saved ? ::setenv("CXX", saved_value.c_str(), 1) : ::unsetenv("CXX");
  swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
  first = second = changed = other = {};
  std::filesystem::remove_all(dir);
}

// A mesh of triangles with jittered inner corners and mixed windings,
// covering a square whose sides pass through pixel centres: every pixel
// must be hit exactly once if the fill rule is consistent, and the square's
// left and top sides belong to it while its right and bottom ones do not.
TEST_F(Gpu, SharedEdgesCoverEachPixelExactlyOnce) {
  constexpr std::uint32_t size = 64;
  constexpr int cells = 7;
  auto ndc = [](float window) { return window / (size / 2.0f) - 1.0f; };
  const float lo = 8.5f, hi = 55.5f;
  std::vector<std::array<float, 2>> grid;
  std::uint32_t seed = 12345;
  for (int j = 0; j <= cells; ++j)
    for (int i = 0; i <= cells; ++i) {
      float x = lo + (hi - lo) * static_cast<float>(i) / cells,
            y = lo + (hi - lo) * static_cast<float>(j) / cells;
      if (i > 0 && i < cells && j > 0 && j < cells) {
        seed = seed * 1103515245u + 12345u;
        x += static_cast<float>((seed >> 16) % 200) / 100.0f - 1.0f;
        seed = seed * 1103515245u + 12345u;
        y += static_cast<float>((seed >> 16) % 200) / 100.0f - 1.0f;
      }
      grid.push_back({ndc(x), -ndc(y)});
    }
  std::vector<Point> points;
  auto corner = [&](int i, int j) {
    return at(grid[j * (cells + 1) + i][0], grid[j * (cells + 1) + i][1]);
  };
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      const bool flip = (i + j) % 2 == 1;
      points.push_back(corner(i, j));
      points.push_back(flip ? corner(i + 1, j + 1) : corner(i + 1, j));
      points.push_back(flip ? corner(i + 1, j) : corner(i + 1, j + 1));
      points.push_back(corner(i, j));
      points.push_back(corner(i + 1, j + 1));
      points.push_back(corner(i, j + 1));
    }
  const auto hits = draw(points, size, size, "count");
  int wrong = 0;
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint32_t expected = (x >= 8 && x <= 54 && y >= 8 && y <= 54) ? 1 : 0;
      if (hits[y * size + x] != expected && ++wrong < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " hit " << hits[y * size + x] << " times";
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(Gpu, ClipSpaceMapsWithYUp) {
  // A small triangle in the upper right quadrant of clip space.
  draw({at(0.4f, 0.4f), at(0.6f, 0.4f), at(0.5f, 0.6f)}, 100, 100);
  // Clip (0.5, 0.5) is window (75, 25): row 0 is the top of the target.
  EXPECT_EQ(pixel(74, 25), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(74, 74)[3], 0);
  EXPECT_EQ(pixel(24, 25)[3], 0);
  EXPECT_EQ(pixel(74, 18)[3], 0);  // above the apex at window y 20
}

TEST_F(Gpu, NearerSurfaceWinsWhateverTheDrawOrder) {
  for (bool near_first : {true, false}) {
    SCOPED_TRACE(near_first);
    const std::vector<Point> near = {at(-1, -1, 0.2f, 1, 0, 0), at(1, -1, 0.2f, 1, 0, 0),
                                     at(0, 1, 0.2f, 1, 0, 0)};
    const std::vector<Point> far = {at(-1, 1, 0.7f, 0, 0, 1), at(1, 1, 0.7f, 0, 0, 1),
                                    at(0, -1, 0.7f, 0, 0, 1)};
    std::vector<Point> points = near_first ? near : far;
    points.insert(points.end(), (near_first ? far : near).begin(), (near_first ? far : near).end());
    draw(points, 32, 32, "paint", true);
    EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{0, 0, 255, 255}));  // red in front
    EXPECT_EQ(pixel(3, 1), (std::array<int, 4>{255, 0, 0, 255}));    // blue beside it
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(depth_->pixels())[16 * 32 + 16], 0.2f);
  }
}

TEST_F(Gpu, ColourSaturatesAndRoundsToNearest) {
  draw({at(-1, -1, 0.5f, 2.0f, -1.0f, 0.5f), at(3, -1, 0.5f, 2.0f, -1.0f, 0.5f),
        at(-1, 3, 0.5f, 2.0f, -1.0f, 0.5f)},
       4, 4);
  EXPECT_EQ(pixel(2, 2), (std::array<int, 4>{128, 0, 255, 255}));
}

TEST_F(Gpu, TrianglesBeyondTheDepthRangeAreClipped) {
  // Depth runs from 0 at the left edge to 2 at the right: only the left
  // half lies inside [0, 1]. With the depth test on, the right half must
  // not be drawn even though its depth would pass.
  std::vector<Point> points = {at(-1, -1, 0), at(1, -1, 2), at(1, 1, 2),
                               at(-1, -1, 0), at(1, 1, 2),  at(-1, 1, 0)};
  draw(points, 40, 8, "paint", true);
  EXPECT_EQ(pixel(5, 4)[3], 255);
  EXPECT_EQ(pixel(18, 4)[3], 255);
  EXPECT_EQ(pixel(21, 4)[3], 0);
  EXPECT_EQ(pixel(35, 4)[3], 0);
}

TEST_F(Gpu, HugeTrianglesStillCoverTheTargetOnce) {
  const float big = 1e6f;
  const auto hits = draw({at(-big, -big), at(big, -big), at(0, big)}, 32, 16, "count");
  for (std::uint32_t h : hits) ASSERT_EQ(h, 1u);
}

// The same numbers on every run, so a failing scene can be drawn again.
struct Scatter {
  std::uint32_t seed;
  float operator()(float lo, float hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8 & 0xffff) / 65535.0f;
  }
};

// Thousands of overlapping triangles of every size, in perspective, many
// crossing the near and far planes and the guard band, on a target whose
// sides are not whole tiles: however many threads share the work, every
// pixel must come out with the same colour, depth and fragment count.
TEST_F(Gpu, ThreadsDoNotChangeThePicture) {
  std::vector<Point> points;
  Scatter random{2024};
  for (int i = 0; i < 6000; ++i) {
    // Mostly small triangles, some spanning the target.
    const float size = i % 50 == 0 ? 3.0f : random(0.005f, 0.2f);
    const float cx = random(-1.3f, 1.3f), cy = random(-1.3f, 1.3f);
    const float r = random(0, 1), g = random(0, 1), b = random(0, 1);
    for (int k = 0; k < 3; ++k) {
      const float w = random(0.4f, 2.5f);
      points.push_back(
          at(cx + random(-size, size), cy + random(-size, size), random(-0.15f, 1.1f), r, g, b, w));
    }
  }
  constexpr std::uint32_t w = 301, h = 203;
  auto bytes = [](const std::shared_ptr<swgpu::Texture>& t) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t->pixels());
    return std::vector<std::uint8_t>(p, p + std::size_t{t->width()} * t->height() * 4);
  };
  draw(points, w, h, "paint", true);
  const auto color = bytes(color_), depth = bytes(depth_);
  draw(points, w, h);  // without a depth test the last triangle drawn wins
  const auto last = bytes(color_);
  const auto hits = draw(points, w, h, "count");
  const auto [fewest, most] = std::minmax_element(hits.begin(), hits.end());
  EXPECT_LT(*fewest + 3, *most);  // the scene overlaps itself unevenly
  for (unsigned threads : {2u, 7u}) {
    SCOPED_TRACE(threads);
    swgpu::WorkerPool workers(threads);
    draw(points, w, h, "paint", true, &workers);
    EXPECT_TRUE(bytes(color_) == color);
    EXPECT_TRUE(bytes(depth_) == depth);
    draw(points, w, h, "paint", false, &workers);
    EXPECT_TRUE(bytes(color_) == last);
    EXPECT_TRUE(draw(points, w, h, "count", false, &workers) == hits);
  }
}

// Triangles that each cross both the near and the far plane are cut into
// several, so a draw of many sets up far more triangles than it was given:
// drawn at once, they must give the very picture they give one draw each.
TEST_F(Gpu, TrianglesCutBySeveralPlanesDrawAsTheyDoAlone) {
  std::vector<Point> points;
  Scatter random{77};
  for (int i = 0; i < 2500; ++i) {
    const float cx = random(-0.8f, 0.8f), cy = random(-0.8f, 0.8f);
    const float r = random(0, 1), g = random(0, 1), b = random(0, 1);
    points.push_back(at(cx - 0.3f, cy - 0.2f, -0.6f, r, g, b));
    points.push_back(at(cx + 0.3f, cy - 0.1f, 0.5f, r, g, b));
    points.push_back(at(cx, cy + 0.3f, 1.7f, r, g, b));
  }
  constexpr std::uint32_t w = 97, h = 83;
  swgpu::WorkerPool workers(3);
  draw(points, w, h, "paint", true, &workers);
  const auto* p = reinterpret_cast<const std::uint8_t*>(color_->pixels());
  const std::vector<std::uint8_t> together(p, p + std::size_t{w} * h * 4);

  PassTargets t;
  t.color = {color_.get(), swgpu::LoadAction::clear, {0, 0, 0, 0}, swgpu::StoreAction::store};
  t.depth = {depth_.get(), swgpu::LoadAction::clear, 1.0, swgpu::StoreAction::dont_care};
  swgpu::begin_pass(t, &workers);
  Bindings b;
  b.vertex[0] = points.data();
  const auto alone = pipeline("paint", true);
  for (std::uint32_t first = 0; first < points.size(); first += 3)
    ASSERT_TRUE(swgpu::draw_triangles(t, *alone, {swgpu::CompareFunction::less, true}, b, first, 3,
                                      nullptr, &workers));
  p = reinterpret_cast<const std::uint8_t*>(color_->pixels());
  EXPECT_TRUE(std::vector<std::uint8_t>(p, p + std::size_t{w} * h * 4) == together);
  EXPECT_GT(std::count_if(together.begin(), together.end(), [](std::uint8_t v) { return v; }),
            w * h);
}

// A draw longer than the rasteriser holds at once goes in parts: without a
// depth test the last triangle drawn wins, so the parts must keep the draw
// order and leave out no triangle, as two shorter draws of the same
// triangles do.
TEST_F(Gpu, LongDrawsKeepTheirOrder) {
  std::vector<Point> points;
  Scatter random{5};
  for (int i = 0; i < 150'000; ++i) {
    const float cx = random(-1, 1), cy = random(-1, 1);
    const float r = random(0, 1), g = random(0, 1), b = random(0, 1);
    points.push_back(at(cx, cy, 0.5f, r, g, b));
    points.push_back(at(cx + 0.3f, cy, 0.5f, r, g, b));
    points.push_back(at(cx, cy + 0.3f, 0.5f, r, g, b));
  }
  constexpr std::uint32_t w = 40, h = 30;
  swgpu::WorkerPool workers(3);
  const auto hits = draw(points, w, h, "count", false, &workers);
  draw(points, w, h, "paint", false, &workers);
  const auto* p = reinterpret_cast<const std::uint8_t*>(color_->pixels());
  const std::vector<std::uint8_t> at_once(p, p + std::size_t{w} * h * 4);

  PassTargets t;
  t.color = {color_.get(), swgpu::LoadAction::clear, {0, 0, 0, 0}, swgpu::StoreAction::store};
  swgpu::begin_pass(t, &workers);
  Bindings b;
  b.vertex[0] = points.data();
  const auto paint = pipeline("paint", false);
  const auto half = static_cast<std::uint32_t>(points.size() / 2);
  for (std::uint32_t first : {0u, half})
    ASSERT_TRUE(swgpu::draw_triangles(t, *paint, {swgpu::CompareFunction::always, false}, b, first,
                                      half, nullptr, &workers));
  p = reinterpret_cast<const std::uint8_t*>(color_->pixels());
  EXPECT_TRUE(std::vector<std::uint8_t>(p, p + std::size_t{w} * h * 4) == at_once);
  std::uint64_t fragments = 0;
  for (std::uint32_t n : hits) fragments += n;
  EXPECT_GT(fragments, 150'000u * 10);  // every triangle covers pixels
}

TEST_F(Gpu, IncompleteBindingsDrawNothing) {
  color_ = swgpu::Texture::make(PixelFormat::bgra8_unorm, 4, 4);
  PassTargets t;
  t.color.texture = color_.get();
  Bindings none;
  EXPECT_FALSE(swgpu::draw_triangles(t, *pipeline("paint", false), DepthState{}, none, 0, 3));
}

// The watchdog: a draw whose deadline has passed stops within a few
// triangles instead of running its whole list.
TEST_F(Gpu, DrawStopsOnceItsDeadlineHasPassed) {
  constexpr std::uint32_t size = 64, triangles = 2000;
  std::vector<Point> points;
  for (std::uint32_t i = 0; i < triangles; ++i)
    for (Point p : {at(-1, -1), at(3, -1), at(-1, 3)}) points.push_back(p);
  color_ = swgpu::Texture::make(PixelFormat::bgra8_unorm, size, size);
  PassTargets t;
  t.color = {color_.get(), swgpu::LoadAction::clear, {0, 0, 0, 0}, swgpu::StoreAction::store};
  std::vector<std::uint32_t> hits(std::size_t{size} * size);
  Bindings b;
  b.vertex[0] = points.data();
  b.fragment[0] = hits.data();
  b.fragment[1] = &size;
  swgpu::WorkerPool workers(3);
  for (swgpu::WorkerPool* pool : {static_cast<swgpu::WorkerPool*>(nullptr), &workers}) {
    std::fill(hits.begin(), hits.end(), 0u);
    const swgpu::Deadline passed(std::chrono::steady_clock::now());
    EXPECT_TRUE(swgpu::draw_triangles(t, *pipeline("count", false), DepthState{}, b, 0,
                                      static_cast<std::uint32_t>(points.size()), &passed, pool));
    std::uint64_t total = 0;
    for (std::uint32_t h : hits) total += h;
    EXPECT_LT(total, std::uint64_t{triangles} * size * size / 10);
    EXPECT_TRUE(passed.passed());
  }
}

TEST(Texture, SizesOutsideTheLimitsAreRefused) {
  EXPECT_EQ(swgpu::Texture::make(PixelFormat::bgra8_unorm, 0, 4), nullptr);
  EXPECT_EQ(swgpu::Texture::make(PixelFormat::depth32_float, 4, swgpu::kMaxTextureSide + 1),
            nullptr);
  EXPECT_EQ(swgpu::Texture::make(PixelFormat::invalid, 4, 4), nullptr);
  EXPECT_NE(swgpu::Texture::make(PixelFormat::depth32_float, 1, 1), nullptr);
  // Both sides within the limit, the pixels over it: a frame's memory is
  // bounded at any scale.
  constexpr std::uint32_t kRows = swgpu::kMaxTexturePixels / swgpu::kMaxTextureSide;
  EXPECT_EQ(swgpu::Texture::make(PixelFormat::bgra8_unorm, swgpu::kMaxTextureSide, kRows + 1),
            nullptr);
  EXPECT_EQ(swgpu::Texture::make(PixelFormat::depth32_float, swgpu::kMaxTextureSide,
                                 swgpu::kMaxTextureSide),
            nullptr);
  EXPECT_NE(swgpu::Texture::make(PixelFormat::bgra8_unorm, swgpu::kMaxTextureSide, kRows), nullptr);
}

TEST(Texture, ReadsAsZerosUntilWritten) {
  const auto t = swgpu::Texture::make(PixelFormat::bgra8_unorm, 300, 300);
  const auto* p = reinterpret_cast<const std::uint8_t*>(std::as_const(*t).pixels());
  EXPECT_EQ(std::count(p, p + 300 * 300 * 4, 0), 300 * 300 * 4);
}

}  // namespace
