// One mesh record: header layout, size arithmetic and value checks.
#include <cmath>
#include <limits>

#include "fixture.hpp"

namespace model_test {
namespace {

using design_preview::Mesh;
using design_preview::detail::decode_record;
using design_writer::append_f64;
using design_writer::append_u32;
using design_writer::encode_header;
using design_writer::RecordHeader;

// kMax64 / 8 is 2^61 - 1, the largest count of 8-byte values whose byte size still fits in 64
// bits. One more gives 2^61 * 8 = 2^64, which wraps to 0. The overflow cases below are built
// around that edge and the matching one for 4-byte indices.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pads a header with zero bytes up to the length its counts ask for, so that a refusal has to come
// from the counts and not from a length mismatch. The header is taken by value, which leaves the
// caller's copy unchanged.
Bytes with_tail(Bytes head, std::size_t extra) {
  head.resize(head.size() + extra, 0);
  return head;
}

struct LayoutCase {
  const char* name;
  Bytes bytes;
  std::optional<RecordReason> reason;  // nullopt: accepted
};

std::vector<LayoutCase> layout_cases() {
  // Without a third count the header is 8 bytes of magic plus two 64-bit counts, 24 bytes in all.
  // A third count, for normals, makes it 32.
  const Bytes v1_empty = encode_header({"BWMESH01", 0, 0, std::nullopt});
  Bytes v2_no_normals = record({2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}});
  // Adding or dropping one byte leaves the counts in the header as they were, so only the total
  // length disagrees with them.
  Bytes v1_one_more = record(unit_triangle());
  v1_one_more.push_back(0);
  Bytes v1_one_less = record(unit_triangle());
  v1_one_less.pop_back();
  // The rows also pin the order of the checks. Two wrong bytes are too_short, so the magic needs 8
  // bytes before it is judged. An unknown version in exactly 8 bytes is bad_version, so the
  // version comes before the full header size. A count of 2^61 is no multiple of three yet must
  // report size_overflow, so the size arithmetic comes before the divisibility rule. In
  // plus_indices_overflow, 24 + (2^63 - 8) fits, and adding 2^63 + 28 passes 2^64 by 44. With 3
  // indices, 9 normal values are accepted but 12 and 3 are refused.
  return {
      {"v1_empty_24_bytes", v1_empty, std::nullopt},
      {"v2_empty_32_bytes", encode_header({"BWMESH02", 0, 0, 0}), std::nullopt},
      {"v1_triangle", record(unit_triangle()), std::nullopt},
      {"v2_without_normals", v2_no_normals, std::nullopt},
      {"v2_with_normals",
       record({2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {0, 0, 1, 0, 0, 1, 0, 0, 1}}),
       std::nullopt},

      {"nothing", {}, RecordReason::too_short},
      {"seven_bytes", Bytes(v1_empty.begin(), v1_empty.begin() + 7), RecordReason::too_short},
      {"magic_only", Bytes(v1_empty.begin(), v1_empty.begin() + 8), RecordReason::too_short},
      {"v1_header_cut", Bytes(v1_empty.begin(), v1_empty.begin() + 23), RecordReason::too_short},
      {"v2_with_v1_header_size", encode_header({"BWMESH02", 0, 0, std::nullopt}),
       RecordReason::too_short},
      {"v2_header_cut",
       [] {
         // Cut to 31 bytes, this is still longer than a whole version 1 header, so the minimum
         // size has to depend on the version.
         Bytes b = encode_header({"BWMESH02", 0, 0, 0});
         b.pop_back();
         return b;
       }(),
       RecordReason::too_short},
      {"wrong_magic", encode_header({"BWMESX01", 0, 0, std::nullopt}), RecordReason::bad_magic},
      {"lower_case_magic", encode_header({"bwmesh01", 0, 0, std::nullopt}),
       RecordReason::bad_magic},
      {"short_wrong_magic", Bytes{'B', 'W'}, RecordReason::too_short},
      {"version_3", encode_header({"BWMESH03", 0, 0, std::nullopt}), RecordReason::bad_version},
      {"version_0", encode_header({"BWMESH00", 0, 0, std::nullopt}), RecordReason::bad_version},
      {"version_digit_past_8_bytes", Bytes{'B', 'W', 'M', 'E', 'S', 'H', '0', 'x'},
       RecordReason::bad_version},

      // 8P, 4I or 8N alone beyond 64 bits.
      {"positions_bytes_overflow", encode_header({"BWMESH01", kMax64 / 8 + 1, 0, std::nullopt}),
       RecordReason::size_overflow},
      {"indices_bytes_overflow", encode_header({"BWMESH01", 0, kMax64 / 4 + 1, std::nullopt}),
       RecordReason::size_overflow},
      {"normals_bytes_overflow", encode_header({"BWMESH02", 0, 0, kMax64 / 8 + 1}),
       RecordReason::size_overflow},
      // Each product fits; a running sum does not.
      {"header_plus_positions_overflow", encode_header({"BWMESH01", kMax64 / 8, 0, std::nullopt}),
       RecordReason::size_overflow},
      {"plus_indices_overflow",
       encode_header({"BWMESH01", (kMax64 / 8) / 2, (kMax64 / 4) / 2 + 8, std::nullopt}),
       RecordReason::size_overflow},
      {"plus_normals_overflow",
       encode_header({"BWMESH02", (kMax64 / 8) / 2, 0, (kMax64 / 8) / 2 + 8}),
       RecordReason::size_overflow},
      // Wrapped sums that would equal the record's length if unchecked:
      // 24 + 8P wraps to 24 when P = 2^61.
      {"wrapping_to_the_length",
       encode_header({"BWMESH01", std::uint64_t{1} << 61, 0, std::nullopt}),
       RecordReason::size_overflow},

      {"positions_not_multiple_of_three",
       with_tail(encode_header({"BWMESH01", 4, 0, std::nullopt}), 32),
       RecordReason::not_multiple_of_three},
      {"indices_not_multiple_of_three",
       with_tail(encode_header({"BWMESH01", 3, 2, std::nullopt}), 24 + 8),
       RecordReason::not_multiple_of_three},
      {"one_byte_more", v1_one_more, RecordReason::length_mismatch},
      {"one_byte_less", v1_one_less, RecordReason::length_mismatch},
      {"counts_larger_than_record", encode_header({"BWMESH01", 3, 0, std::nullopt}),
       RecordReason::length_mismatch},
      {"v2_normals_one_triple_too_many",
       with_tail(encode_header({"BWMESH02", 9, 3, 12}), 72 + 12 + 96), RecordReason::normal_count},
      {"v2_normals_equal_to_indices", with_tail(encode_header({"BWMESH02", 9, 3, 3}), 72 + 12 + 24),
       RecordReason::normal_count},
      {"v2_normals_without_indices", with_tail(encode_header({"BWMESH02", 0, 0, 3}), 24),
       RecordReason::normal_count},
  };
}

// The expected reason matters as much as the refusal: a record refused by an earlier check than
// intended would hide that the intended check is gone.
TEST(MeshRecordLayout, AcceptsOrRefusesForTheExpectedReason) {
  for (const LayoutCase& c : layout_cases()) {
    auto result = decode_record(c.bytes);
    if (c.reason) {
      // ASSERT leaves the test at once, so reason() is not read from an accepted result. The
      // EXPECT lines let the remaining cases run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.reason(), *c.reason) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so reason() is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.name << " refused: " << testing::PrintToString(result.reason());
    }
  }
}

TEST(MeshRecordLayout, CopiesTheArraysOut) {
  // The indices are out of order and the normals are not of unit length, so sorting or normalising
  // during decoding would show up as a difference. The positions include both limits, 1e9 and
  // -1e9.
  const MeshRecord source{
      2, {0.5, -1, 2, 1e9, -1e9, 0.25, 3, 4, 5}, {2, 0, 1}, {1, 2, 3, -4, 5, 6, 0, 0, 1e300}};
  auto mesh = Mesh::decode(record(source));
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->positions, source.positions);
  EXPECT_EQ(mesh->indices, source.indices);
  EXPECT_EQ(mesh->normals, source.normals);

  // Version 1 records carry no normals; version 2 may carry none either.
  mesh = Mesh::decode(record({1, source.positions, source.indices, {}}));
  ASSERT_TRUE(mesh);
  EXPECT_TRUE(mesh->normals.empty());
  // Mesh::decode reports a refusal as an empty result, here for an unknown version.
  EXPECT_FALSE(Mesh::decode(encode_header({"BWMESH03", 0, 0, std::nullopt})));
}

// Records need no alignment: the same record one byte into a buffer.
TEST(MeshRecordLayout, ReadsUnalignedRecords) {
  const Bytes bytes = record({1, {1.5, 2.5, 3.5, 4, 5, 6, 7, 8, 9}, {0, 1, 2}, {}});
  Bytes shifted = bytes;
  // The filler byte is not the first letter of the magic, so reading from the start of the buffer
  // instead of the span would be refused.
  shifted.insert(shifted.begin(), 0xAA);
  // The span only views the buffer, so shifted has to stay alive and unresized during the call.
  // Casting the shifted bytes to double pointers would be undefined behaviour; the values have to
  // be copied out bytewise.
  auto mesh = Mesh::decode(std::span(shifted).subspan(1));
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->positions[0], 1.5);
}

// Holds a mesh instead of raw bytes, because these cases are about values inside a record whose
// layout is correct.
struct ValueCase {
  const char* name;
  MeshRecord mesh;
  std::optional<RecordReason> reason;
};

TEST(MeshRecordValues, AcceptsOrRefusesForTheExpectedReason) {
  // The next double after 1e9 is about 1.2e-7 larger and would round back to 1e9 as a float, so
  // the limit has to be tested in double precision.
  const double above = std::nextafter(1e9, kInf);
  // NaN makes every ordered comparison false, so a check written only as "greater than the limit"
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> three = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Returns a changed copy, leaving the shared triangle intact. Entry k is axis k % 3 of vertex k
  // / 3, so k = 5 is the z of vertex 1.
  auto at = [&](std::size_t k, double value) {
    auto p = three;
    p[k] = value;
    return p;
  };
  // Entry 4 is the y of the second normal. The other entries stay zero, so the accepted 1e308 case
  // also shows that zero-length normals pass.
  auto normals_with = [&](double value) {
    std::vector<double> n(9, 0.0);
    n[4] = value;
    return n;
  };
  // Nine coordinates make three vertices, so index 2 is the last valid one and 3 is refused. With
  // no vertices even index 0 is out of range. Positions are checked whether or not a triangle uses
  // them, while normals need only be finite and have no size limit.
  const ValueCase cases[] = {
      {"position_exactly_1e9", {1, at(0, 1e9), {0, 1, 2}, {}}, std::nullopt},
      {"position_minus_1e9", {1, at(8, -1e9), {0, 1, 2}, {}}, std::nullopt},
      {"position_next_double_above_1e9",
       {1, at(0, above), {0, 1, 2}, {}},
       RecordReason::position_out_of_range},
      {"position_1_0000001e9",
       {1, at(5, 1.0000001e9), {0, 1, 2}, {}},
       RecordReason::position_out_of_range},
      {"position_infinite", {1, at(3, kInf), {0, 1, 2}, {}}, RecordReason::position_out_of_range},
      {"position_minus_infinite",
       {1, at(3, -kInf), {0, 1, 2}, {}},
       RecordReason::position_out_of_range},
      {"position_nan", {1, at(7, nan), {0, 1, 2}, {}}, RecordReason::position_out_of_range},
      {"unused_vertex_out_of_range",
       {1, {0, 0, 0, 1, 0, 0, 0, 1, 0, 2e9, 0, 0}, {0, 1, 2}, {}},
       RecordReason::position_out_of_range},
      {"vertices_without_triangles_are_checked",
       {1, at(1, nan), {}, {}},
       RecordReason::position_out_of_range},
      {"index_last_vertex", {1, three, {0, 1, 2}, {}}, std::nullopt},
      {"index_one_past", {1, three, {0, 1, 3}, {}}, RecordReason::index_out_of_range},
      {"index_largest_u32", {1, three, {0xFFFFFFFFu, 1, 2}, {}}, RecordReason::index_out_of_range},
      {"indices_without_vertices", {1, {}, {0, 0, 0}, {}}, RecordReason::index_out_of_range},
      {"normal_huge", {2, three, {0, 1, 2}, normals_with(1e308)}, std::nullopt},
      {"normal_infinite",
       {2, three, {0, 1, 2}, normals_with(-kInf)},
       RecordReason::normal_not_finite},
      {"normal_nan", {2, three, {0, 1, 2}, normals_with(nan)}, RecordReason::normal_not_finite},
  };
  for (const ValueCase& c : cases) {
    auto result = decode_record(record(c.mesh));
    if (c.reason) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.reason(), *c.reason) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << " refused: " << testing::PrintToString(result.reason());
    }
  }
}

}  // namespace
}  // namespace model_test
