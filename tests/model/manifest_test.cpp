// The manifest as JSON: which shapes map onto Manifest and Entry, and the
// exact reason each refused shape is refused for.
#include <cmath>
#include <limits>

#include "fixture.hpp"

namespace model_test {
namespace {

using design_preview::Manifest;
using design_preview::detail::read_manifest;
using design_preview::json::Error;

struct ShapeCase {
  const char* name;
  // A view with its own length, not a C string, so that a case can contain NUL bytes.
  std::string_view text;
  std::optional<Error> error;  // nullopt: accepted
};

// Prints the case by name in gtest's messages instead of as the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class ManifestShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(ManifestShape, MapsOrRefusesForTheExpectedReason) {
  const ShapeCase& c = GetParam();
  auto result = read_manifest(bytes_of(c.text));
  if (c.error) {
    // The assertion ends the test if the text was accepted, so `reason()` is not asked of a result
    // that holds a value.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.reason(), *c.error) << c.text;
  } else {
    EXPECT_TRUE(result) << c.text << " refused: " << testing::PrintToString(result.reason());
  }
}

// Keeps the rows of accepted shapes short; the macro is undefined right after the table.
#define OK std::nullopt
// Accepted shapes come first, then the refused ones. In a positional array a missing required
// element is `missing_key` and a surplus one is `too_many_elements`. Null is allowed for a colour
// but not for other known values. A number such as 1e400 passes under an unknown key but not as a
// colour; 1e39 fits a double and is refused because it does not fit a float. The NUL cases state
// their length, 3 and 17 bytes; as plain C strings they would stop at the NUL and look valid.
const ShapeCase kShapes[] = {
    {"object", R"({"format":"brindlewax-preview/1","meshes":[{"offset":0,"length":24}]})", OK},
    {"surrounding_whitespace", " \t\r\n{\"format\":\"x\"}\n\t \r", OK},
    {"array_form", R"(["brindlewax-preview/1",[[0,24]]])", OK},
    {"array_form_entry_with_color", R"(["f",[[0,24,[1,0,0]]]])", OK},
    {"array_form_entry_with_null_color", R"(["f",[[0,24,null]]])", OK},
    {"array_form_without_meshes", R"(["f"])", OK},
    {"empty_array", "[]", OK},
    {"empty_object", "{}", OK},
    {"unknown_keys_any_type",
     R"({"name":{"a":[1,{"b":null}]},"format":"f","x":true,)"
     R"("meshes":[{"name":"n","offset":0,"length":1,"y":[]}]})",
     OK},
    {"offset_at_largest", R"({"meshes":[{"offset":18446744073709551615,"length":0}]})", OK},
    {"color_null", R"({"meshes":[{"offset":0,"length":0,"color":null}]})", OK},
    {"color_integers", R"({"meshes":[{"offset":0,"length":0,"color":[1,0,2]}]})", OK},
    {"color_negative_and_exponent",
     R"({"meshes":[{"offset":0,"length":0,"color":[-1,2e0,0.5E-1]}]})", OK},

    {"huge_number_in_unknown_key",
     R"({"name":1e400,"format":"f","meshes":[{"x":-1e999,"offset":0,"length":0}]})", OK},
    {"color_tiny_underflows_to_zero",
     R"({"meshes":[{"offset":0,"length":0,"color":[1e-400,0,0]}]})", OK},

    {"byte_order_mark", "\xEF\xBB\xBF{}", Error::byte_order_mark},
    {"trailing_value", "{} {}", Error::syntax},
    {"trailing_nul", std::string_view("{}\0", 3), Error::syntax},
    {"nul_inside", std::string_view("{\"format\":\"f\"}\0 {", 17), Error::syntax},
    {"trailing_comma", R"({"format":"f",})", Error::syntax},
    {"comment", "{} // c", Error::syntax},
    {"truncated", R"({"format":"f")", Error::syntax},
    {"invalid_utf8", "{\"format\":\"\xC3\x28\"}", Error::syntax},
    {"root_string", R"("brindlewax-preview/1")", Error::wrong_type},
    {"root_null", "null", Error::wrong_type},
    {"array_form_third_element", R"(["f",[],1])", Error::too_many_elements},
    {"entry_array_one_element", R"(["f",[[0]]])", Error::missing_key},
    {"entry_array_four_elements", R"(["f",[[0,1,null,1]]])", Error::too_many_elements},
    {"format_null", R"({"format":null})", Error::wrong_type},
    {"format_number", R"({"format":1})", Error::wrong_type},
    {"meshes_null", R"({"meshes":null})", Error::wrong_type},
    {"meshes_object", R"({"meshes":{"offset":0,"length":0}})", Error::wrong_type},
    {"entry_string", R"({"meshes":["x"]})", Error::wrong_type},
    {"duplicate_format", R"({"format":"f","format":"f"})", Error::duplicate_key},
    {"duplicate_meshes", R"({"meshes":[],"meshes":[]})", Error::duplicate_key},
    {"duplicate_offset", R"({"meshes":[{"offset":0,"length":0,"offset":0}]})",
     Error::duplicate_key},
    {"duplicate_offset_escaped", R"({"meshes":[{"offset":0,"length":0,"\u006fffset":0}]})",
     Error::duplicate_key},
    {"offset_missing", R"({"meshes":[{"length":0}]})", Error::missing_key},
    {"length_missing", R"({"meshes":[{"offset":0}]})", Error::missing_key},
    {"offset_null", R"({"meshes":[{"offset":null,"length":0}]})", Error::wrong_type},
    {"length_null", R"({"meshes":[{"offset":0,"length":null}]})", Error::wrong_type},
    {"offset_decimal_zero", R"({"meshes":[{"offset":0.0,"length":0}]})", Error::wrong_type},
    {"offset_negative_zero", R"({"meshes":[{"offset":-0,"length":0}]})", Error::wrong_type},
    {"offset_string", R"({"meshes":[{"offset":"0","length":0}]})", Error::wrong_type},
    {"offset_exponent", R"({"meshes":[{"offset":1e2,"length":0}]})", Error::wrong_type},
    {"offset_negative", R"({"meshes":[{"offset":-1,"length":0}]})", Error::wrong_type},
    {"offset_beyond_64_bits", R"({"meshes":[{"offset":18446744073709551616,"length":0}]})",
     Error::wrong_type},
    {"offset_true", R"({"meshes":[{"offset":true,"length":0}]})", Error::wrong_type},
    {"color_two_numbers", R"({"meshes":[{"offset":0,"length":0,"color":[0.2,0.4]}]})",
     Error::missing_key},
    {"color_four_numbers", R"({"meshes":[{"offset":0,"length":0,"color":[0,0,0,0]}]})",
     Error::too_many_elements},
    {"color_string", R"({"meshes":[{"offset":0,"length":0,"color":"red"}]})", Error::wrong_type},
    {"color_string_component", R"({"meshes":[{"offset":0,"length":0,"color":["1",0,0]}]})",
     Error::wrong_type},
    {"color_null_component", R"({"meshes":[{"offset":0,"length":0,"color":[null,0,0]}]})",
     Error::wrong_type},
    {"color_object", R"({"meshes":[{"offset":0,"length":0,"color":{"r":1}}]})", Error::wrong_type},
    {"color_too_large_for_float", R"({"meshes":[{"offset":0,"length":0,"color":[1e39,0,0]}]})",
     Error::number_too_large},
    {"color_beyond_double", R"({"meshes":[{"offset":0,"length":0,"color":[1e400,0,0]}]})",
     Error::number_too_large},
    {"color_beyond_double_negative", R"({"meshes":[{"offset":0,"length":0,"color":[0,0,-2e308]}]})",
     Error::number_too_large},
    {"color_too_large_negative", R"({"meshes":[{"offset":0,"length":0,"color":[0,-3.5e38,0]}]})",
     Error::number_too_large},
};
#undef OK

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, ManifestShape, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Manifest, ObjectAndArrayFormsReadTheSameValues) {
  // The object lists its keys out of order, while the array goes by position: format then meshes,
  // and within an entry offset, length, colour. Both must give the same fields.
  for (
      const char* text :
      {R"({"meshes":[{"length":24,"color":[1,0.5,0],"offset":7}],"format":"brindlewax-preview/1"})",
       R"(["brindlewax-preview/1",[[7,24,[1,0.5,0]]]])"}) {
    auto manifest = read_manifest(bytes_of(text));
    ASSERT_TRUE(manifest) << text;
    EXPECT_EQ(manifest->format, "brindlewax-preview/1");
    ASSERT_EQ(manifest->meshes.size(), 1u);
    EXPECT_EQ(manifest->meshes[0].offset, 7u);
    EXPECT_EQ(manifest->meshes[0].length, 24u);
    ASSERT_TRUE(manifest->meshes[0].color);
    // 1, 0.5 and 0 are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(*manifest->meshes[0].color, (design_preview::Float3{1.0f, 0.5f, 0.0f}));
  }
}

TEST(Manifest, EscapesAreResolvedBeforeKeysAndFormatsCompare) {
  auto manifest = read_manifest(bytes_of(R"({"form\u0061t":"brindlewax-preview\/1"})"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->format, "brindlewax-preview/1");
  // A key differing in case is unknown and skipped, not the format.
  manifest = read_manifest(bytes_of(R"({"Format":"brindlewax-preview/1"})"));
  ASSERT_TRUE(manifest);
  // A missing format is no fault at this stage: it reads as an empty string, which `decode_model`
  // refuses later as an unknown format.
  EXPECT_EQ(manifest->format, "");
}

TEST(Manifest, AbsentAndNullColourAreNoColour) {
  // The first entry leaves the key out and the second gives null. Both must end as an empty
  // optional, so that later steps have one case to handle.
  auto manifest = read_manifest(
      bytes_of(R"({"meshes":[{"offset":0,"length":0},{"offset":0,"length":0,"color":null}]})"));
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->meshes[0].color);
  EXPECT_FALSE(manifest->meshes[1].color);
}

TEST(Manifest, OffsetsKeepAllSixtyFourBits) {
  auto manifest =
      read_manifest(bytes_of(R"({"meshes":[[18446744073709551615,9007199254740993]]})"));
  ASSERT_TRUE(manifest);
  // Through a double, 2^64 - 1 would round up to 2^64, which no longer fits the type.
  EXPECT_EQ(manifest->meshes[0].offset, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(manifest->meshes[0].length, 9007199254740993u);  // 2^53 + 1: not a double
}

// Colour components are rounded once, from the decimal text to float; going
// through double first would land on the tie and round to even.
TEST(Manifest, ColourRoundsFromItsOwnTextToTheNearestFloat) {
  // 16777217 is 2^24 + 1, a tie between two floats that goes to the even one. The two long
  // decimals lie 1e-31 above and below 0.5 + 2^-25, the midpoint between 0.5 and the next float. A
  // double cannot tell them apart, yet the first must round up and the second down.
  struct Case {
    const char* text;
    float expected;
  } cases[] = {
      {"0.1", 0.1f},
      {"1", 1.0f},
      {"16777217", 16777216.0f},
      {"0.5000000298023223876953125000001", std::nextafter(0.5f, 1.0f)},
      {"0.5000000298023223876953124999999", 0.5f},
      {"1e-50", 0.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    // The text is spliced in verbatim as the first colour component, so the parser sees these very
    // digits and not a number the test has already rounded.
    std::string text = std::string(R"({"meshes":[[0,0,[)") + c.text + ",0,0]]]}";
    auto manifest = read_manifest(bytes_of(text));
    ASSERT_TRUE(manifest) << c.text;
    EXPECT_EQ((*manifest->meshes[0].color)[0], c.expected) << c.text;
  }
}

// The identifier and the entry count are checked after the JSON is read.
TEST(Manifest, ChecksFormatAndEntryCount) {
  // The stream is this one record, so the entry below covers it from offset 0 to its end and the
  // valid row decodes completely.
  const Bytes triangle = record(unit_triangle());
  const std::string entry = R"({"offset":0,"length":)" + std::to_string(triangle.size()) + "}";
  // A missing format or mesh list is reported as an unknown format or a wrong mesh count, not as a
  // JSON fault. In the last row the first format is valid, but the repeated key is refused while
  // the JSON is read, before those checks run.
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<ModelFault> fault;
  } cases[] = {
      {"valid", R"({"format":"brindlewax-preview/1","meshes":[)" + entry + "]}", std::nullopt},
      {"format_with_space", R"({"format":"brindlewax-preview/1 ","meshes":[)" + entry + "]}",
       PreviewReason::unknown_format},
      {"format_other_version", R"({"format":"brindlewax-preview/2","meshes":[)" + entry + "]}",
       PreviewReason::unknown_format},
      {"format_absent", R"({"meshes":[)" + entry + "]}", PreviewReason::unknown_format},
      {"meshes_empty", R"({"format":"brindlewax-preview/1","meshes":[]})",
       PreviewReason::mesh_count},
      {"meshes_absent", R"({"format":"brindlewax-preview/1"})", PreviewReason::mesh_count},
      {"array_form_without_meshes", R"(["brindlewax-preview/1"])", PreviewReason::mesh_count},
      {"json_fault_passes_through",
       R"({"format":"brindlewax-preview/1","meshes":[)" + entry + "],\"format\":\"x\"}",
       Error::duplicate_key},
  };
  for (const auto& c : cases) {
    auto result = design_preview::detail::decode_model(bytes_of(c.manifest), triangle);
    if (c.fault) {
      ASSERT_FALSE(result) << c.name;
      // The expected fault is a variant, so this compares which stage refused as well as the
      // reason it gave.
      EXPECT_EQ(result.reason(), *c.fault) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(Manifest, AcceptsUpTo1024Entries) {
  // One triangle, then empty records: only the count differs.
  for (std::size_t count : {design_preview::kMaxMeshes, design_preview::kMaxMeshes + 1}) {
    std::vector<MeshRecord> meshes(count, MeshRecord{1, {}, {}, {}});
    // Without this triangle the accepted case would be refused for having nothing to draw, and the
    // count would not be what is tested.
    meshes[0] = unit_triangle();
    const auto result = fault_of(preview_of(meshes));
    if (count <= design_preview::kMaxMeshes) {
      EXPECT_EQ(result, std::nullopt) << count;
    } else {
      EXPECT_EQ(result, ModelFault{PreviewReason::mesh_count}) << count;
    }
  }
}

}  // namespace
}  // namespace model_test
