// The stream walk: records tile the stream in manifest order, the triangle
// total is bounded, and colours outside 0..1 fall back to the default.
#include <limits>

#include "fixture.hpp"

namespace model_test {
namespace {

using design_preview::kDefaultColor;
using design_preview::kMaxTriangles;
using design_preview::detail::decode_meshes;

// Has no braces, so that both manifest_of and the hand-built colour manifests can splice it in as
// the first member.
constexpr std::string_view kFormat = R"("format":"brindlewax-preview/1")";

// Each pair is an offset and a length in bytes, written as a two-element array: {{0, 5}, {5, 7}}
// becomes "meshes":[[0,5],[5,7]]. Nothing is checked here, so that impossible ranges can be
// written too.
std::string manifest_of(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
  std::string text = "{" + std::string(kFormat) + ",\"meshes\":[";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k) text += ',';
    text += "[" + std::to_string(entries[k].first) + "," + std::to_string(entries[k].second) + "]";
  }
  return text + "]}";
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each offset must equal the end of the record before it, starting from 0, and the length must fit
// in what is left of the stream. Bytes after the last record are allowed.
TEST(StreamWalk, RecordsTileTheStreamInManifestOrder) {
  const Bytes a = record(unit_triangle());
  // A fourth, unused vertex makes this record differ in length from the first, so mixed-up offsets
  // cannot match by chance.
  const Bytes b = record({1, {0, 0, 1, 1, 0, 1, 0, 1, 1, 5, 5, 5}, {0, 1, 2}, {}});
  const std::uint64_t la = a.size();
  const std::uint64_t lb = b.size();
  const Bytes four(4, 0);
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  // In offset_plus_length_overflows, la + (kMax64 - la + 1) wraps to 0, so a plain sum would seem
  // to lie inside the stream; comparing the length with the bytes remaining avoids that. The gap,
  // overlap and repeat cases stay within the stream, leaving the cursor rule as the only reason to
  // refuse. The last two rows pass both stream rules and fail in the record decoder.
  struct Case {
    const char* name;
    std::string manifest;
    Bytes stream;
    // A fault holds either a stream reason or a record reason, so the expected value also says
    // which layer refused. Empty means accepted.
    std::optional<ModelFault> fault;
  } cases[] = {
      {"in_order", manifest_of({{0, la}, {la, lb}}), concat({a, b}), std::nullopt},
      {"spare_bytes_after_last", manifest_of({{0, la}, {la, lb}}), concat({a, b, four}),
       std::nullopt},
      {"last_record_ends_early", manifest_of({{0, la}}), concat({a, b}), std::nullopt},
      {"first_not_at_zero", manifest_of({{4, la}}), concat({four, a}),
       PreviewReason::not_at_cursor},
      {"reversed_order", manifest_of({{lb, la}, {0, lb}}), concat({b, a}),
       PreviewReason::not_at_cursor},
      {"gap_of_four", manifest_of({{0, la}, {la + 4, lb}}), concat({a, four, b}),
       PreviewReason::not_at_cursor},
      {"overlap_of_four", manifest_of({{0, la}, {la - 4, lb}}), concat({a, b}),
       PreviewReason::not_at_cursor},
      {"same_record_twice", manifest_of({{0, la}, {0, la}}), concat({a, a}),
       PreviewReason::not_at_cursor},
      {"past_end_by_one", manifest_of({{0, la}, {la, lb + 1}}), concat({a, b}),
       PreviewReason::past_end},
      {"offset_plus_length_overflows", manifest_of({{0, la}, {la, kMax64 - la + 1}}),
       concat({a, b}), PreviewReason::past_end},
      {"longest_length", manifest_of({{0, kMax64}}), a, PreviewReason::past_end},
      {"empty_stream", manifest_of({{0, la}}), {}, PreviewReason::past_end},
      // Length inside the stream but not the record's own.
      {"length_one_short", manifest_of({{0, la - 1}}), a, RecordReason::length_mismatch},
      {"length_one_long", manifest_of({{0, la + 1}}), concat({a, four}),
       RecordReason::length_mismatch},
  };
  for (const auto& c : cases) {
    auto result = decode_meshes(bytes_of(c.manifest), c.stream);
    if (c.fault) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.reason(), *c.fault) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << testing::PrintToString(result.reason());
    }
  }
}

TEST(StreamWalk, YieldsEveryMeshInManifestOrderWithTheTriangleTotal) {
  // The second mesh is empty and the third has one vertex with six indices, all 0. An empty mesh
  // keeps its place in the list, and triangles without area still count: 1 + 0 + 2 = 3.
  const auto preview = preview_of({unit_triangle(), MeshRecord{1, {}, {}, {}},
                                   MeshRecord{2, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}}});
  auto list = decode_meshes(bytes_of(preview.manifest), preview.stream);
  ASSERT_TRUE(list);
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(list->meshes.size(), 3u);
  EXPECT_EQ(list->meshes[0].mesh.indices.size(), 3u);
  EXPECT_TRUE(list->meshes[1].mesh.positions.empty());
  EXPECT_EQ(list->meshes[2].mesh.indices.size(), 6u);
  EXPECT_EQ(list->triangles, 3u);
}

// One component out of range discards all three, so [2,0.5,0.5] does not keep its two good values.
// The limits 0 and 1 are themselves in range, and -0.0 passes because it compares equal to 0.
TEST(StreamWalk, ColourOutsideUnitRangeIsReplacedWhole) {
  struct Case {
    const char* color;  // JSON after "color": or nullptr for no key
    design_preview::Float3 expected;
  } cases[] = {
      {nullptr, kDefaultColor},
      {"null", kDefaultColor},
      {"[1,0.5,0]", {1.0f, 0.5f, 0.0f}},
      {"[0,0,0]", {0.0f, 0.0f, 0.0f}},
      {"[-0.0,1.0,1]", {-0.0f, 1.0f, 1.0f}},
      {"[1.0,0.5,1.0001]", kDefaultColor},
      {"[0.2,-0.0001,0.3]", kDefaultColor},
      {"[2,0.5,0.5]", kDefaultColor},
      // Nearest float of 1.00000001 is 1: in range once rounded.
      {"[1.00000001,0,0]", {1.0f, 0.0f, 0.0f}},
  };
  const Bytes triangle = record(unit_triangle());
  for (const Case& c : cases) {
    // Writes the mesh entry as an object with named keys, which the decoder accepts as well as the
    // two-number array. The color key is left out entirely when the case has none.
    std::string manifest = "{" + std::string(kFormat) + R"(,"meshes":[{"offset":0,"length":)" +
                           std::to_string(triangle.size()) +
                           (c.color ? std::string(",\"color\":") + c.color : "") + "}]}";
    auto list = decode_meshes(bytes_of(manifest), triangle);
    // An unusable colour falls back to the default and does not refuse the model.
    ASSERT_TRUE(list) << manifest;
    EXPECT_EQ(list->meshes[0].color, c.expected) << manifest;
  }
}

// A single mesh repeating one triangle `count` times.
MeshRecord repeated_triangle(std::size_t count) {
  MeshRecord mesh = unit_triangle();
  // Drops the original indices so that the count is exact. The vertices are kept and shared, so
  // each extra triangle adds just three 4-byte indices.
  mesh.indices.clear();
  for (std::size_t t = 0; t < count; ++t) mesh.indices.insert(mesh.indices.end(), {0, 1, 2});
  return mesh;
}

TEST(StreamWalk, AtMost100000TrianglesInAll) {
  // The limit is inclusive: exactly kMaxTriangles is accepted and one more is refused.
  EXPECT_EQ(fault_of(preview_of({repeated_triangle(kMaxTriangles)})), std::nullopt);
  EXPECT_EQ(fault_of(preview_of({repeated_triangle(kMaxTriangles + 1)})),
            ModelFault{PreviewReason::too_many_triangles});
  // The total counts across meshes.
  EXPECT_EQ(fault_of(preview_of({repeated_triangle(50'000), repeated_triangle(50'000)})),
            std::nullopt);
  // Each mesh is well under the limit alone, but 50,000 + 50,001 = 100,001 is one too many, so the
  // total has to carry over from mesh to mesh.
  EXPECT_EQ(fault_of(preview_of({repeated_triangle(50'000), repeated_triangle(50'001)})),
            ModelFault{PreviewReason::too_many_triangles});
}

// All or nothing: one bad record anywhere refuses the whole preview.
TEST(StreamWalk, ABadLastRecordRefusesEverything) {
  MeshRecord bad = unit_triangle();
  // The triangle has vertices 0 to 2, so index 3 is one past the end. The record's layout stays
  // valid and the walk reaches it after two good records.
  bad.indices = {0, 1, 3};
  EXPECT_EQ(fault_of(preview_of({unit_triangle(), unit_triangle(), bad})),
            ModelFault{RecordReason::index_out_of_range});
  // The public decode must refuse as well and not return the good first mesh. Both temporary
  // previews live until the end of the full expression, so their bytes stay valid during the call.
  EXPECT_FALSE(design_preview::decode(bytes_of(preview_of({unit_triangle(), bad}).manifest),
                                      preview_of({unit_triangle(), bad}).stream));
}

}  // namespace
}  // namespace model_test
