// Decimal text to float through the JSON mapping: the nearest float, ties to
// even, bit for bit, whichever C++ library the parser is built against. The
// expected patterns come from exact rational arithmetic, not from a parser.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/json_record.hpp"

namespace {

struct Number {
  float value = 0;
};

}  // namespace

template <>
struct design_preview::json::RecordFields<Number> {
  static constexpr auto fields = std::tuple{field("v", &Number::value)};
};

namespace {

using design_preview::json::Error;

struct FloatCase {
  const char* name;
  const char* text;
  std::optional<std::uint32_t> bits;  // none: refused as too large
};
void PrintTo(const FloatCase& c, std::ostream* os) {
  *os << c.name << " " << c.text;
}

constexpr std::nullopt_t kTooLarge = std::nullopt;

const FloatCase kCases[] = {
    // Halfway between two floats: to the even one; a digit either side of
    // halfway decides, however far down it sits.
    {"halfway_above_one_to_even_below", "1.000000059604644775390625", 0x3f800000},
    {"halfway_above_one_plus_last_digit", "1.000000059604644775390626", 0x3f800001},
    {"halfway_to_even_above", "1.000000178813934326171875", 0x3f800002},
    {"beyond_halfway_at_32_digits", "1.00000005960464477539062500000001", 0x3f800001},
    {"short_of_halfway_at_38_digits", "1.0000000596046447753906249999999999999", 0x3f800000},
    {"halfway_at_2_pow_24_to_even", "16777217.0", 0x4b800000},
    {"halfway_with_exponent", "1.6777217e7", 0x4b800000},
    {"halfway_at_2_pow_25_to_even", "33554434.0", 0x4c000000},
    // Nine and more than seventeen significant digits.
    {"nine_digits_tenth", "0.100000001", 0x3dcccccd},
    {"nine_digits_third", "0.333333343", 0x3eaaaaab},
    {"nine_digits_integer", "123456789.0", 0x4ceb79a3},
    {"twenty_six_digits_tenth", "0.10000000149011611938476562", 0x3dcccccd},
    // Subnormals, and the halfway points around the smallest.
    {"smallest_subnormal_short", "1.4e-45", 0x00000001},
    {"smallest_subnormal_rounded_up", "1e-45", 0x00000001},
    {"two_smallest_subnormals", "2.5e-45", 0x00000002},
    {"subnormal_halfway_to_even",
     "2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046875e-45",
     0x00000002},
    {"subnormal_just_short_of_halfway",
     "2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046874e-45",
     0x00000001},
    {"half_the_smallest_to_zero",
     "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46",
     0x00000000},
    {"just_over_half_the_smallest",
     "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015626e-46",
     0x00000001},
    {"leading_zeros_to_smallest", "0.000000000000000000000000000000000000000000001401298464324817",
     0x00000001},
    {"largest_subnormal", "1.17549421e-38", 0x007fffff},
    {"smallest_normal", "1.17549435e-38", 0x00800000},
    // Underflow: a zero of the text's sign.
    {"underflow_to_zero", "7.0064923216240853e-46", 0x00000000},
    {"underflow_to_negative_zero", "-1e-50", 0x80000000},
    {"huge_negative_exponent", "1e-999999", 0x00000000},
    {"huge_negative_exponent_negative", "-1e-999999", 0x80000000},
    {"negative_zero", "-0.0", 0x80000000},
    // Near the top: the largest float, then overflow refused.
    {"large_normal", "1e38", 0x7e967699},
    {"largest_float", "3.4028235e38", 0x7f7fffff},
    {"just_short_of_halfway_to_infinity", "3.4028235677973366e38", 0x7f7fffff},
    {"halfway_to_infinity", "3.40282356779733661637539395458142568448e38", kTooLarge},
    {"past_halfway_to_infinity", "3.4028235677973367e38", kTooLarge},
    {"negative_past_the_largest", "-3.4028236e38", kTooLarge},
    {"exponent_far_past_float", "1e4000", kTooLarge},
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ReadsNearestFloat) {
  const FloatCase& c = GetParam();
  const std::string text = std::string("{\"v\":") + c.text + "}";
  auto result = design_preview::json::read<Number>(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (c.bits) {
    ASSERT_TRUE(result.ok()) << "error " << static_cast<int>(result.reason());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(result->value), *c.bits)
        << std::hexfloat << result->value;
  } else {
    ASSERT_FALSE(result.ok()) << std::hexfloat << result->value;
    EXPECT_EQ(result.reason(), Error::number_too_large);
  }
}

INSTANTIATE_TEST_SUITE_P(Json, FloatText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
