// The strict JSON mapping onto Container, each refusal pinned to its error.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/container.hpp"

namespace {

using design_preview::detail::Container;
using design_preview::json::Error;

// A row pairs one text with the outcome `read<Container>` must give for it: a present `format`
// means success with exactly that value, an absent one means refusal with `error`. The rows fill
// the fields by position, so a change of field order has to be made in kCases too.
struct JsonCase {
  const char* name;
  // Held as a std::string because rows may carry NUL bytes, which need an explicit length.
  // trailing_nul passes 15: the 14 characters of the JSON and the NUL. A bare literal would be cut
  // at the NUL and become a valid document.
  std::string text;
  // The expected format, or the error.
  std::optional<std::string> format;
  // Looked at only when `format` is absent, so the default that accepted rows keep claims nothing
  // about them.
  Error error = Error::syntax;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JsonCase. Failures then show the row's name.
void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << c.name;
}

// Makes the optional hold a value even for an empty string: reads("") demands success with "",
// which is a different outcome from kFails.
std::optional<std::string> reads(std::string format) {
  return format;
}
constexpr std::nullopt_t kFails = std::nullopt;

const JsonCase kCases[] = {
    // Accepted shapes.
    {"object", R"({"format":"a"})", reads("a")},
    {"array", R"(["a"])", reads("a")},
    {"empty_string", R"({"format":""})", reads("")},
    {"whitespace_of_all_four_kinds", " \t\r\n{\"format\" :\t\"a\"}\r\n \t", reads("a")},
    {"trailing_newline", "{\"format\":\"a\"}\n", reads("a")},
    {"unknown_members_of_every_type",
     R"({"n":null,"t":true,"f":false,"i":-1,"u":18446744073709551615,"d":-0.5e-3,"s":"x",)"
     R"("a":[1,[2,[3,{"format":1}]]],"o":{"p":{"q":{}}},"format":"a","z":[]})",
     reads("a")},
    // Valid JSON numbers whatever their magnitude: a skipped value is not
    // converted, so its range cannot matter.
    {"huge_numbers_in_unknown_member",
     R"({"x":[1e400,-1e400,123456789012345678901234567890],"format":"a"})", reads("a")},
    {"unknown_member_repeated", R"({"x":1,"x":"again","format":"a"})", reads("a")},
    {"deep_unknown_nesting",
     std::string(R"({"deep":)") + std::string(200, '[') + std::string(200, ']') +
         R"(,"format":"a"})",
     reads("a")},
    {"escaped_key", R"({"\u0066\u006F\u0072\u006D\u0061\u0074":"a"})", reads("a")},
    {"escapes_in_value", R"({"format":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
     reads("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80")},
    {"utf8_in_value", "{\"format\":\"\xC3\xA9\"}", reads("\xC3\xA9")},
    {"escaped_nul_in_value", R"({"format":"a\u0000b"})", reads(std::string("a\0b", 3))},
    // Refused: syntax.
    {"empty", "", kFails, Error::syntax},
    {"only_whitespace", " \n", kFails, Error::syntax},
    {"trailing_character", "{\"format\":\"a\"}x", kFails, Error::syntax},
    {"trailing_form_feed", "{\"format\":\"a\"}\f", kFails, Error::syntax},
    // A NUL byte is not whitespace, and must not end the input early either.
    {"trailing_nul", std::string("{\"format\":\"a\"}\0", 15), kFails, Error::syntax},
    {"nul_then_garbage", std::string("{\"format\":\"a\"}\0garbage", 22), kFails, Error::syntax},
    {"second_value", R"({"format":"a"} {"format":"a"})", kFails, Error::syntax},
    {"trailing_comma_object", R"({"format":"a",})", kFails, Error::syntax},
    {"trailing_comma_array", R"(["a",])", kFails, Error::syntax},
    {"line_comment", "{\"format\":\"a\"} // note", kFails, Error::syntax},
    {"block_comment", R"({/* x */"format":"a"})", kFails, Error::syntax},
    {"single_quotes", R"({'format':'a'})", kFails, Error::syntax},
    {"unknown_escape", R"({"format":"\x41"})", kFails, Error::syntax},
    {"lone_surrogate", R"({"format":"\ud800"})", kFails, Error::syntax},
    {"invalid_utf8", "{\"format\":\"\xC3\x28\"}", kFails, Error::syntax},
    {"overlong_utf8", "{\"format\":\"\xC0\xAF\"}", kFails, Error::syntax},
    {"raw_control_character", "{\"format\":\"a\tb\"}", kFails, Error::syntax},
    {"unclosed", R"({"format":"a")", kFails, Error::syntax},
    {"bad_number_in_unknown", R"({"x":01,"format":"a"})", kFails, Error::syntax},
    {"bad_literal_in_unknown", R"({"x":nul,"format":"a"})", kFails, Error::syntax},
    {"nan_in_unknown", R"({"x":NaN,"format":"a"})", kFails, Error::syntax},
    // Refused: byte order mark.
    {"byte_order_mark", "\xEF\xBB\xBF{\"format\":\"a\"}", kFails, Error::byte_order_mark},
    // Refused: shape.
    {"missing_format", R"({"other":"a"})", kFails, Error::missing_key},
    {"empty_object", "{}", kFails, Error::missing_key},
    {"empty_array", "[]", kFails, Error::missing_key},
    {"other_case_key", R"({"Format":"a"})", kFails, Error::missing_key},
    {"key_with_blank", R"({"format ":"a"})", kFails, Error::missing_key},
    {"two_elements", R"(["a","b"])", kFails, Error::too_many_elements},
    {"duplicate_format", R"({"format":"a","format":"a"})", kFails, Error::duplicate_key},
    {"duplicate_format_escaped", R"({"format":"a","form\u0061t":"b"})", kFails,
     Error::duplicate_key},
    {"format_null", R"({"format":null})", kFails, Error::wrong_type},
    {"format_true", R"({"format":true})", kFails, Error::wrong_type},
    {"format_number", R"({"format":1})", kFails, Error::wrong_type},
    {"format_negative", R"({"format":-1})", kFails, Error::wrong_type},
    {"format_decimal", R"({"format":1.5})", kFails, Error::wrong_type},
    {"format_array", R"({"format":["a"]})", kFails, Error::wrong_type},
    {"format_object", R"({"format":{}})", kFails, Error::wrong_type},
    {"array_of_number", "[1]", kFails, Error::wrong_type},
    {"array_of_array", R"([["a"]])", kFails, Error::wrong_type},
    {"top_level_string", R"("a")", kFails, Error::wrong_type},
    {"top_level_number", "1", kFails, Error::wrong_type},
    {"top_level_null", "null", kFails, Error::wrong_type},
    {"top_level_true", "true", kFails, Error::wrong_type},
};

class ContainerJson : public ::testing::TestWithParam<JsonCase> {};

// Reads every row through the same call, then branches on the expected outcome.
TEST_P(ContainerJson, Reads) {
  const JsonCase& c = GetParam();
  // A view of the row's own bytes, not a copy. It stays valid because GoogleTest keeps the
  // parameter alive while the test runs.
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.text.data());
  // The length comes from the string and not from a terminator, so bytes after an embedded NUL
  // reach the parser.
  auto result = design_preview::json::read<Container>({data, c.text.size()});
  // Tests whether a format is expected at all, not whether it is empty.
  if (c.format) {
    // Has to be an ASSERT, since the next line dereferences the result. The streamed message is
    // evaluated only on failure, so `reason()` is asked only of a failed result.
    ASSERT_TRUE(result.ok()) << "error " << static_cast<int>(result.reason());
    EXPECT_EQ(result->format, *c.format);
  } else {
    ASSERT_FALSE(result.ok()) << "read as \"" << result->format << '"';
    // Compared as integers so that a mismatch prints both error numbers.
    EXPECT_EQ(static_cast<int>(result.reason()), static_cast<int>(c.error));
  }
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Json, ContainerJson, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
