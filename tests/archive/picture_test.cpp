// `picture`: the thumbnail member's header checks and size limit.
#include <optional>

#include "fixture.hpp"

namespace archive_test {
namespace {

using design_preview::kThumbnailLimit;
using design_preview::kThumbnailMember;
using design_preview::detail::read_picture;
using design_writer::kStored;
using design_writer::make_design_document;
using design_writer::MemberOptions;

// A row describes one thumbnail member: its bytes, how it is stored in the archive and whether
// `read_picture` passes it.
struct PictureCase {
  const char* name;
  Bytes png;
  std::optional<Reason> expected;  // nothing: the picture passes
  // Rows that leave this out use the writer's defaults. It comes last so that they can stop after
  // `expected`.
  MemberOptions options = {};
};
void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.name;
}

// Works on its own copy and returns it, so the argument is unchanged. The index is not checked:
// `at` must be below the size of `b`.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// Sides from 1 to 4096 pass, and the rows stand on both edges: 0 and 4097 are refused. The 23-byte
// row is one short of the 24 bytes that reach the end of the height field. 0x01000000 is stored as
// 01 00 00 00, which is 16777216 in PNG's big-endian order but 1 when read the other way round.
const PictureCase kCases[] = {
    {"smallest_valid", png_header(1, 1), std::nullopt},
    {"largest_sides", png_header(4096, 4096), std::nullopt},
    {"wide", png_header(4096, 1, 100), std::nullopt},
    {"tall", png_header(1, 4096, 100), std::nullopt},
    // Bytes 8 to 11 and everything after byte 23 are not examined.
    {"chunk_length_ignored", with_byte(png_header(3, 5), 11, 99), std::nullopt},
    {"stored", png_header(640, 480, 5000), std::nullopt, {.method = kStored}},
    {"empty", {}, Reason::picture_too_short},
    {"23_bytes", png_header(1, 1, 23), Reason::picture_too_short},
    {"signature_first_byte", with_byte(png_header(1, 1), 0, 0x88), Reason::picture_signature},
    {"signature_last_byte", with_byte(png_header(1, 1), 7, 0x0B), Reason::picture_signature},
    {"no_ihdr", with_byte(png_header(1, 1), 12, 'i'), Reason::picture_no_ihdr},
    {"ihdr_last_letter", with_byte(png_header(1, 1), 15, 'X'), Reason::picture_no_ihdr},
    {"width_0", png_header(0, 1), Reason::picture_size},
    {"height_0", png_header(1, 0), Reason::picture_size},
    {"width_4097", png_header(4097, 1), Reason::picture_size},
    {"height_4097", png_header(1, 4097), Reason::picture_size},
    // A little-endian reading of these would pass.
    {"width_big_endian_high_byte", png_header(0x01000000, 1), Reason::picture_size},
    {"height_all_ones", png_header(1, 0xFFFFFFFF), Reason::picture_size},
};

// ArchiveTest already brings the GoogleTest base class, so the parameter is added through
// WithParamInterface; TestWithParam would bring that base in a second time.
class Pictures : public ArchiveTest, public ::testing::WithParamInterface<PictureCase> {};

// Puts the row's bytes into an otherwise valid document, so that the outcome depends on the
// thumbnail alone.
TEST_P(Pictures, Checked) {
  const PictureCase& c = GetParam();
  ZipBuilder builder = make_design_document();
  builder.add(std::string(kThumbnailMember), c.png, c.options);
  auto result = read_picture(write(builder));
  if (c.expected) {
    EXPECT_TRUE(fails_with(result, *c.expected));
    // A refused picture has no value, so the checks below must not run.
    return;
  }
  ASSERT_TRUE(succeeds(result));
  EXPECT_EQ(result->bytes, c.png);
  // Rebuilds the big-endian width from bytes 16 to 19 of the input. For 640 these are 00 00 02 80,
  // giving 2 * 256 + 128. Each shifted byte is widened first, because it would otherwise be
  // promoted to a signed int, which a high byte of 0x80 or more shifted by 24 does not fit.
  EXPECT_EQ(result->width, (std::uint32_t{c.png[16]} << 24) | (std::uint32_t{c.png[17]} << 16) |
                               (std::uint32_t{c.png[18]} << 8) | c.png[19]);
  // The height follows directly in bytes 20 to 23: 480 is 00 00 01 E0, or 256 + 224.
  EXPECT_EQ(result->height, (std::uint32_t{c.png[20]} << 24) | (std::uint32_t{c.png[21]} << 16) |
                                (std::uint32_t{c.png[22]} << 8) | c.png[23]);
}

INSTANTIATE_TEST_SUITE_P(Picture, Pictures, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Picture : public ArchiveTest {};

// Unequal sides and literal expectations show a swap of the two fields directly, without the byte
// arithmetic used in `Checked`.
TEST_F(Picture, WidthAndHeightAreTheirOwnFields) {
  ZipBuilder builder = make_design_document();
  builder.add(std::string(kThumbnailMember), png_header(300, 7));
  auto result = read_picture(write(builder));
  ASSERT_TRUE(succeeds(result));
  EXPECT_EQ(result->width, 300u);
  EXPECT_EQ(result->height, 7u);
}

// The document itself is valid; only the thumbnail is absent.
TEST_F(Picture, Missing) {
  EXPECT_TRUE(fails_with(read_picture(write(make_design_document())), Reason::missing_member));
}

// The first archive carries a valid thumbnail, so only its format string can cause the refusal.
// Both failures must keep the reason that opening the document gave.
TEST_F(Picture, DocumentRefusedFirst) {
  ZipBuilder builder = make_design_document({}, "brindlewax-container/9");
  builder.add(std::string(kThumbnailMember), png_header(1, 1));
  EXPECT_TRUE(fails_with(read_picture(write(builder)), Reason::unknown_format));
  EXPECT_TRUE(fails_with(read_picture(path("absent.bwx")), Reason::open_failed));
}

TEST_F(Picture, AtTheSizeLimitAndOneDeclaredByteOver) {
  // Exactly the limit in length and with the largest allowed sides, so both bounds are met at
  // once.
  const Bytes png = png_header(4096, 4096, kThumbnailLimit);
  {
    ZipBuilder builder = make_design_document();
    builder.add(std::string(kThumbnailMember), png, {.method = kStored});
    auto result = read_picture(write(builder));
    ASSERT_TRUE(succeeds(result));
    EXPECT_EQ(result->bytes.size(), kThumbnailLimit);
    EXPECT_EQ(result->bytes, png);
  }
  {
    // Declares one byte more than it holds: refused from the declaration,
    // before reading (reading would end in shorter_than_declared).
    ZipBuilder builder = make_design_document();
    builder.add(std::string(kThumbnailMember), png,
                {.uncompressed_size_override = kThumbnailLimit + 1});
    EXPECT_TRUE(fails_with(read_picture(write(builder, {}, "over.bwx")), Reason::over_limit));
  }
  {
    // Really one byte longer.
    ZipBuilder builder = make_design_document();
    // Declaration and content agree here, and the 1 by 1 header is valid, which leaves the length
    // as the only ground for refusal.
    builder.add(std::string(kThumbnailMember), png_header(1, 1, kThumbnailLimit + 1));
    EXPECT_TRUE(fails_with(read_picture(write(builder, {}, "longer.bwx")), Reason::over_limit));
  }
}

// The header would pass its own checks, so this shows that the checksum is enforced before a
// picture is handed out.
TEST_F(Picture, CrcMismatchYieldsNothing) {
  ZipBuilder builder = make_design_document();
  builder.add(std::string(kThumbnailMember), png_header(10, 10, 4000), {.crc_override = 5});
  EXPECT_TRUE(fails_with(read_picture(write(builder)), Reason::crc_mismatch));
}

TEST_F(Picture, PublicWrapper) {
  ZipBuilder good = make_design_document();
  good.add(std::string(kThumbnailMember), png_header(64, 32, 200));
  auto picture = design_preview::picture(write(good));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 64u);
  EXPECT_EQ(picture->height, 32u);
  EXPECT_EQ(picture->bytes.size(), 200u);

  ZipBuilder bad = make_design_document();
  bad.add(std::string(kThumbnailMember), png_header(64, 0, 200));
  // The height of 0 gives `picture_size` inside; the public function reports it as an empty
  // optional, without the reason.
  EXPECT_FALSE(design_preview::picture(write(bad, {}, "bad.bwx")).has_value());
}

}  // namespace
}  // namespace archive_test
