// The archive's structure: end records, central directory, local headers and
// member streams, each fault pinned to the reason it must produce.
#include <functional>

#include "fixture.hpp"

namespace archive_test {
namespace {

using design_preview::detail::open_archive;
using design_preview::detail::read_part;
using design_writer::ArchiveOptions;
using design_writer::kDeflated;
using design_writer::kFlagEncrypted;
using design_writer::kFlagStrongEncryption;
using design_writer::kStored;
using design_writer::make_design_document;
using design_writer::MemberOptions;

// A limit meant not to interfere. Rows that rely on it expect faults other than `over_limit`, so
// it must be at least 70001, the largest size any of them declares.
constexpr std::uint64_t kLarge = design_preview::kThumbnailLimit;

// ---------------------------------------------------------------------------
// Faults of the archive as a whole: `open` refuses the document.

struct OpenCase {
  const char* name;
  // A function and not ready bytes, so an archive is built only when its case runs.
  std::function<Bytes()> make;
  Reason expected;
};
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

// Lists two entries, container.json and cache/m. The count overrides in the table are chosen
// against that number: 3 is one too many and 1 is one too few.
Bytes document(const ArchiveOptions& options = {}) {
  return make_design_document({{"cache/m", noise(5000)}}).build(options);
}

// Also two entries, with the options applied to the second only. container.json stays intact, so a
// refusal comes from the named member.
Bytes document_with(std::string name, MemberOptions options) {
  return make_design_document().add(std::move(name), noise(5000), options).build();
}

// The two count rows change both counts together, because a difference between them is a fault of
// its own: 1 entry on this disk out of 2 in total gives `multi_disk`. The offset 0x7FFFFFF0 fits
// the ordinary 32-bit field, whereas 1 << 40 needs the 64-bit one, so the rows using it also turn
// zip64 on.
const OpenCase kOpenCases[] = {
    {"empty_file", [] { return Bytes{}; }, Reason::no_end_record},
    {"not_an_archive", [] { return noise(100000); }, Reason::no_end_record},
    {"no_end_record", [] { return document({.end_record = false}); }, Reason::no_end_record},
    {"end_record_cut_short",
     [] {
       Bytes b = document();
       // Cuts into the end record from behind. Its signature is still in the file, but the 22
       // bytes of its fixed part are no longer complete, so finding the signature alone must not
       // be enough.
       b.resize(b.size() - 4);
       return b;
     },
     Reason::no_end_record},
    {"end_record_on_disk_1", [] { return document({.disk_number = 1}); }, Reason::multi_disk},
    {"directory_on_disk_1", [] { return document({.directory_disk = 1}); }, Reason::multi_disk},
    {"entries_on_this_disk_fewer_than_total", [] { return document({.entries_on_disk = 1}); },
     Reason::multi_disk},
    {"entry_starts_on_disk_2", [] { return document_with("cache/x", {.disk_start = 2}); },
     Reason::multi_disk},
    {"zip64_locator_counts_2_disks",
     [] { return document({.zip64_end = true, .zip64_total_disks = 2}); }, Reason::multi_disk},
    {"zip64_end_record_on_disk_1",
     [] { return document({.zip64_end = true, .zip64_disk_number = 1}); }, Reason::multi_disk},
    {"directory_truncated", [] { return document({.truncate_directory = 10}); },
     Reason::damaged_directory},
    {"directory_size_too_small", [] { return document({.directory_size = 60}); },
     Reason::damaged_directory},
    {"count_one_more_than_listed",
     [] { return document({.entries_on_disk = 3, .entries_total = 3}); },
     Reason::damaged_directory},
    {"count_one_less_than_listed",
     [] { return document({.entries_on_disk = 1, .entries_total = 1}); },
     Reason::damaged_directory},
    {"zip64_count_disagrees",
     [] {
       // Both 64-bit counts say 3 while the directory lists 2, so the zip64 values have to be
       // checked against the listing as well.
       return document({.zip64_end = true, .zip64_entries_on_disk = 3, .zip64_entries_total = 3});
     },
     Reason::damaged_directory},
    {"directory_offset_past_end_of_file", [] { return document({.directory_offset = 0x7FFFFFF0}); },
     Reason::damaged_directory},
    {"zip64_directory_offset_past_end_of_file",
     [] { return document({.zip64_end = true, .zip64_directory_offset = 1ull << 40}); },
     Reason::damaged_directory},
    {"zip64_end_record_offset_wrong",
     [] { return document({.zip64_end = true, .zip64_end_offset = 3}); },
     Reason::damaged_directory},
    {"local_header_offset_past_end_of_file",
     [] { return document_with("cache/x", {.local_header_offset_override = 0x7FFFFFF0}); },
     Reason::damaged_directory},
    {"zip64_local_header_offset_past_end_of_file",
     [] {
       return document_with("cache/x", {.zip64 = true, .local_header_offset_override = 1ull << 40});
     },
     Reason::damaged_directory},
    {"compressed_size_past_directory",
     [] { return document_with("cache/x", {.compressed_size_override = 1u << 30}); },
     Reason::damaged_directory},
    {"entry_signature_wrong",
     [] { return document_with("cache/x", {.bad_central_signature = true}); },
     Reason::damaged_directory},
};

class OpenFaults : public ArchiveTest, public ::testing::WithParamInterface<OpenCase> {};

// Each archive must be refused while opening, before any member is asked for.
TEST_P(OpenFaults, RefusedWithItsReason) {
  const std::string p = write(GetParam().make());
  EXPECT_TRUE(fails_with(open_archive(p), GetParam().expected));
  // The same check fires when the records straddle the pieces the directory
  // is read in.
  for (std::size_t chunk : {1, 47}) {
    // Names the piece size in a failure message, since both passes run the same line.
    SCOPED_TRACE(chunk);
    // `open_zip` is called directly because it takes the piece size. With 1, every field longer
    // than a byte is split between reads. With 47, a piece holds the 46 fixed bytes of a directory
    // entry and one byte of its name, so the name is split.
    EXPECT_TRUE(fails_with(open_zip(p, {.directory_chunk = chunk}), GetParam().expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Archive, OpenFaults, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Faults of one member: the document opens, `part` of that member refuses,
// and the archive still reads its other members afterwards.

struct PartCase {
  const char* name;
  Bytes content;
  MemberOptions options;
  Reason expected;
  // Handed to `read_part` as the largest size to accept. Only the over-limit rows lower it.
  std::uint64_t limit = kLarge;
};
void PrintTo(const PartCase& c, std::ostream* os) {
  *os << c.name;
}

// Must stay above the tables that copy it: objects at namespace scope are initialised from top to
// bottom within a file, and a table placed earlier would copy it before it is filled.
const Bytes kContent = noise(70000, 7);

// With every bit set, the lowest bit marks a final block and the next two, 11, give the block type
// 3.
Bytes garbage_deflate() {
  // Block type 3 is reserved: invalid from the very first bits.
  Bytes b(200, 0xFF);
  return b;
}

// Sizes one off the true 70000 set the two length faults apart: declaring 69999 makes the data too
// long, declaring 70001 too short. Cutting the stored data to 69999 also ends short, while a
// deflate stream cut at 1000 bytes is corrupt because its end is never reached. The empty member
// overrides its checksum with 1 because the CRC-32 of no bytes is 0, so 0 would be correct there.
const PartCase kPartCases[] = {
    {"encrypted", kContent, {.flags = kFlagEncrypted}, Reason::encrypted},
    {"strong_encryption", kContent, {.flags = kFlagStrongEncryption}, Reason::encrypted},
    {"stored_encrypted", kContent, {.method = kStored, .flags = kFlagEncrypted}, Reason::encrypted},
    {"method_12", kContent, {.method = 12, .raw = noise(900)}, Reason::unsupported_method},
    {"method_14", kContent, {.method = 14, .raw = noise(900)}, Reason::unsupported_method},
    {"method_99", kContent, {.method = 99, .raw = noise(900)}, Reason::unsupported_method},
    {"local_signature_wrong", kContent, {.bad_local_signature = true}, Reason::bad_local_header},
    {"local_name_differs", kContent, {.local_name = "cache/n"}, Reason::bad_local_header},
    {"local_name_longer", kContent, {.local_name = "cache/mm"}, Reason::bad_local_header},
    {"declared_over_limit", kContent, {}, Reason::over_limit, kContent.size() - 1},
    // Declares one byte over the limit and carries garbage: refused from the
    // declared size before any inflation.
    {"declared_over_limit_before_inflating",
     Bytes(101, 'x'),
     {.raw = garbage_deflate()},
     Reason::over_limit,
     100},
    {"corrupt_deflate", kContent, {.raw = garbage_deflate()}, Reason::corrupt_deflate},
    {"deflate_cut_short", kContent, {.compressed_size_override = 1000}, Reason::corrupt_deflate},
    {"deflated_longer_than_declared",
     kContent,
     {.uncompressed_size_override = kContent.size() - 1},
     Reason::longer_than_declared},
    {"deflated_shorter_than_declared",
     kContent,
     {.uncompressed_size_override = kContent.size() + 1},
     Reason::shorter_than_declared},
    {"stored_longer_than_declared",
     kContent,
     {.method = kStored, .uncompressed_size_override = kContent.size() - 1},
     Reason::longer_than_declared},
    {"stored_shorter_than_declared",
     kContent,
     {.method = kStored, .uncompressed_size_override = kContent.size() + 1},
     Reason::shorter_than_declared},
    {"stored_data_cut_short",
     kContent,
     {.method = kStored, .compressed_size_override = kContent.size() - 1},
     Reason::shorter_than_declared},
    {"deflated_crc_wrong", kContent, {.crc_override = 0x12345678}, Reason::crc_mismatch},
    {"stored_crc_wrong", kContent, {.method = kStored, .crc_override = 0}, Reason::crc_mismatch},
    {"empty_member_crc_wrong", {}, {.method = kStored, .crc_override = 1}, Reason::crc_mismatch},
    {"descriptor_crc_wrong",
     kContent,
     {.data_descriptor = true, .crc_override = 0xDEADBEEF},
     Reason::crc_mismatch},
};

class PartFaults : public ArchiveTest, public ::testing::WithParamInterface<PartCase> {};

// Reads the faulty member first and a sound one afterwards from the same open archive, so a failed
// read must leave no state that spoils the next.
TEST_P(PartFaults, RefusedWithItsReasonAndArchiveStaysUsable) {
  const PartCase& c = GetParam();
  const Bytes other = noise(3000, 3);
  ZipBuilder builder = make_design_document();
  // The sound member is added after the faulty one, so finding it must not depend on walking
  // through the damaged data.
  builder.add("cache/m", c.content, c.options).add("cache/other", other);
  auto archive = open_archive(write(builder));
  // Refusing the whole document here would be wrong for every row, and the reads below need the
  // archive.
  ASSERT_TRUE(succeeds(archive));

  // The row's own limit is passed, so the size check and the content checks go through the same
  // call.
  EXPECT_TRUE(fails_with(read_part(*archive, "cache/m", c.limit), c.expected));

  auto after = read_part(*archive, "cache/other", kLarge);
  ASSERT_TRUE(succeeds(after));
  EXPECT_EQ(*after, other);
}

INSTANTIATE_TEST_SUITE_P(Archive, PartFaults, ::testing::ValuesIn(kPartCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ZipReader : public ArchiveTest {};

TEST_F(ZipReader, MissingMember) {
  auto archive = open_archive(write(make_design_document()));
  ASSERT_TRUE(succeeds(archive));
  EXPECT_TRUE(fails_with(read_part(*archive, "cache/preview.bin", kLarge), Reason::missing_member));
  // Names are exact and case-sensitive.
  EXPECT_TRUE(fails_with(read_part(*archive, "Container.json", kLarge), Reason::missing_member));
  // A leading slash is not stripped, so this name does not match container.json.
  EXPECT_TRUE(fails_with(read_part(*archive, "/container.json", kLarge), Reason::missing_member));
}

// ---------------------------------------------------------------------------
// Valid layouts the reader must accept, each read back byte for byte.

struct LayoutCase {
  const char* name;
  Bytes content;
  MemberOptions options;
  // Options for the file as a whole, such as its comment or zip64 end records, apart from those of
  // the single member.
  ArchiveOptions archive = {};
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

const Bytes kBig = noise(600000, 11);  // larger than one input chunk once deflated

// With a data descriptor, the checksum and sizes follow the data, and the signature before them is
// optional, so both forms are covered. The comment with the false signature has 34 bytes, enough
// for a complete 22-byte end record, so a search from the end meets a plausible one before the
// real one. A comment of 65535 bytes is the longest its 16-bit length allows and puts the real
// record 65557 bytes before the end of the file.
const LayoutCase kLayoutCases[] = {
    {"stored", kContent, {.method = kStored}},
    {"deflated", kContent, {}},
    {"deflated_level_1", kBig, {.level = 1}},
    {"deflated_level_9", kBig, {.level = 9}},
    {"deflated_incompressible_chunks", kBig, {.level = 0}},
    {"empty_stored", {}, {.method = kStored}},
    {"empty_deflated", {}, {}},
    {"data_descriptor", kContent, {.data_descriptor = true}},
    {"data_descriptor_without_signature",
     kContent,
     {.data_descriptor = true, .descriptor_signature = false}},
    {"stored_data_descriptor", kContent, {.method = kStored, .data_descriptor = true}},
    {"zip64_member", kBig, {.zip64 = true}},
    {"zip64_member_with_descriptor", kContent, {.data_descriptor = true, .zip64 = true}},
    {"zip64_end_records", kContent, {}, {.zip64_end = true}},
    {"zip64_everywhere", kBig, {.zip64 = true}, {.zip64_end = true}},
    {"archive_comment", kContent, {}, {.comment = "saved by a test"}},
    // An end record signature inside the comment must not be taken for the
    // real one.
    {"comment_holding_end_signature",
     kContent,
     {},
     {.comment = std::string("PK\x05\x06", 4) + std::string(30, 'z')}},
    {"longest_comment", kContent, {}, {.comment = std::string(65535, 'c')}},
};

class Layouts : public ArchiveTest, public ::testing::WithParamInterface<LayoutCase> {};

// The same steps serve every layout: a member built with the row's options must come back
// unchanged, twice.
TEST_P(Layouts, ReadBackExactly) {
  const LayoutCase& c = GetParam();
  ZipBuilder builder = make_design_document();
  builder.add("cache/m", c.content, c.options);
  auto archive = open_archive(write(builder, c.archive));
  ASSERT_TRUE(succeeds(archive));
  // The limit is exactly the content's size, so each row also checks that equality is allowed,
  // including 0 for the empty members.
  auto bytes = read_part(*archive, "cache/m", c.content.size());
  ASSERT_TRUE(succeeds(bytes));
  EXPECT_EQ(*bytes, c.content);
  // A second read of the same member starts afresh.
  auto again = read_part(*archive, "cache/m", c.content.size());
  ASSERT_TRUE(succeeds(again));
  EXPECT_EQ(*again, c.content);
}

INSTANTIATE_TEST_SUITE_P(Archive, Layouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two listings differ in text, length and method, so using the size or method of one with the
// data of the other would show. The unrelated member between them keeps the duplicates from being
// neighbours.
TEST_F(ZipReader, LastListingOfADuplicateNameIsRead) {
  ZipBuilder builder = make_design_document();
  builder.add("cache/m", std::string_view("first"))
      .add("cache/other", std::string_view("x"))
      .add("cache/m", std::string_view("second listing"), {.method = kStored});
  auto archive = open_archive(write(builder));
  ASSERT_TRUE(succeeds(archive));
  auto bytes = read_part(*archive, "cache/m", kLarge);
  ASSERT_TRUE(succeeds(bytes));
  EXPECT_EQ(*bytes, bytes_of("second listing"));
}

// The last listing decides even when it cannot be read. The good first one must not serve as a
// fallback, or the fault would stay hidden.
TEST_F(ZipReader, DuplicateNameWhoseLastListingIsBrokenIsNotReadFromTheFirst) {
  ZipBuilder builder = make_design_document();
  builder.add("cache/m", std::string_view("good"))
      .add("cache/m", std::string_view("bad"), {.crc_override = 7});
  auto archive = open_archive(write(builder));
  ASSERT_TRUE(succeeds(archive));
  // Opening succeeded above because the checksum fault appears only when the member is read.
  EXPECT_TRUE(fails_with(read_part(*archive, "cache/m", kLarge), Reason::crc_mismatch));
}

// Runs for both methods, since the limit applies to the uncompressed size whichever way the member
// is stored.
TEST_F(ZipReader, LimitEqualToSizeReadsAndOneLessRefuses) {
  for (std::uint16_t method : {kStored, kDeflated}) {
    SCOPED_TRACE(method);
    ZipBuilder builder = make_design_document();
    builder.add("cache/m", kContent, {.method = method});
    auto archive = open_archive(write(builder));
    ASSERT_TRUE(succeeds(archive));
    auto whole = read_part(*archive, "cache/m", kContent.size());
    ASSERT_TRUE(succeeds(whole));
    EXPECT_EQ(*whole, kContent);
    EXPECT_TRUE(
        fails_with(read_part(*archive, "cache/m", kContent.size() - 1), Reason::over_limit));
    auto empty = read_part(*archive, "cache/m", 0);
    // A limit of 0 means no bytes and not "no limit", so a member with content is refused.
    EXPECT_TRUE(fails_with(empty, Reason::over_limit));
  }
}

// The counterpart to the refusal at limit 0 above: 0 bytes do not exceed 0, so the read succeeds
// with an empty result, which is not the same as a failure.
TEST_F(ZipReader, EmptyMemberWithLimitZero) {
  ZipBuilder builder = make_design_document();
  builder.add("cache/m", Bytes{});
  auto archive = open_archive(write(builder));
  ASSERT_TRUE(succeeds(archive));
  auto bytes = read_part(*archive, "cache/m", 0);
  ASSERT_TRUE(succeeds(bytes));
  EXPECT_TRUE(bytes->empty());
}

// ---------------------------------------------------------------------------
// The public wrappers carry the same outcome as std::optional.

TEST_F(ZipReader, PublicOpenAndPart) {
  const std::string good = write(make_design_document({{"cache/m", kContent}}));
  // Written under a second name because both files are opened in this test.
  const std::string bad = write(document({.end_record = false}), "bad.bwx");

  EXPECT_FALSE(design_preview::open(bad).has_value());
  auto archive = design_preview::open(good);
  ASSERT_TRUE(archive.has_value());
  auto bytes = design_preview::part(*archive, "cache/m", kContent.size());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kContent);
  // One byte under the size: the `over_limit` refusal becomes an empty optional.
  EXPECT_FALSE(design_preview::part(*archive, "cache/m", kContent.size() - 1).has_value());
  EXPECT_FALSE(design_preview::part(*archive, "cache/none", kLarge).has_value());

  // Moving the archive keeps one owner of the file.
  design_preview::DesignArchive moved = std::move(*archive);
  // Destroys the moved-from object while `moved` is still in use. If it still owned the file, this
  // would close it and the read below would fail.
  archive.reset();
  EXPECT_TRUE(design_preview::part(moved, "cache/m", kLarge).has_value());
}

// Counts the process's open descriptors around the archive's lifetime.
TEST_F(ZipReader, ReleasingTheArchiveClosesTheFile) {
  const std::string good = write(make_design_document());
  // Taken after the document is written, so that only the opening of the archive can change the
  // count.
  const int before = open_descriptors();
  {
    // The inner block ends the archive's lifetime before the last count is taken.
    auto archive = design_preview::open(good);
    ASSERT_TRUE(archive.has_value());
    // Exactly one more: the archive holds the file open for later reads and keeps no second
    // descriptor.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace archive_test
