// `container.json` as `open` reads it: the member itself, its JSON, and the
// container identifier.
#include <optional>

#include "fixture.hpp"

namespace archive_test {
namespace {

using design_preview::kContainerLimit;
using design_preview::detail::open_archive;
using design_writer::kFlagEncrypted;
using design_writer::kStored;
using design_writer::MemberOptions;

struct ContainerCase {
  const char* name;
  // A std::string rather than a C string, because a case may hold a NUL byte: trailing_nul_byte
  // passes the length 36, which is 35 characters of JSON plus the NUL.
  std::string json;
  std::optional<Reason> expected;  // nothing: the document opens
  MemberOptions options = {};
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the object's bytes.
void PrintTo(const ContainerCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::optional<Reason> kOpens;

// The fixed text takes 44 bytes, 42 in head and 2 in tail, so padded_to(100) holds 56 times 'p'. A
// size below 44 would wrap the unsigned subtraction, so callers must ask for at least that much.
std::string padded_to(std::size_t size) {
  // An unknown member whose string value fills the document to `size` bytes.
  const std::string head = R"({"format":"brindlewax-container/1","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Three reasons split the failures. An identifier that is a string but not an accepted one, such
// as "brindlewax-container/2", gives unknown_format; JSON that is malformed or has the wrong
// shape, such as {"format":1}, gives container_invalid; a member whose bytes cannot be had gives
// container_unreadable. The rows with damaged storage therefore carry a good identifier, so that
// only the storage can cause the refusal. The limit itself is accepted and one byte more is not,
// whether the member really is that long or only declares it.
const ContainerCase kCases[] = {
    // Identifiers.
    {"brindlewax", R"({"format":"brindlewax-container/1"})", kOpens},
    {"tansyquill", R"({"format":"tansyquill-container/1"})", kOpens},
    {"array_form", R"(["brindlewax-container/1"])", kOpens},
    {"array_form_tansyquill", R"(["tansyquill-container/1"])", kOpens},
    {"other_version", R"({"format":"brindlewax-container/2"})", Reason::unknown_format},
    {"upper_case_letter", R"({"format":"Brindlewax-container/1"})", Reason::unknown_format},
    {"all_upper_case", R"({"format":"TANSYQUILL-CONTAINER/1"})", Reason::unknown_format},
    {"leading_blank", R"({"format":" brindlewax-container/1"})", Reason::unknown_format},
    {"trailing_blank", R"({"format":"brindlewax-container/1 "})", Reason::unknown_format},
    {"trailing_nul", R"({"format":"brindlewax-container/1\u0000"})", Reason::unknown_format},
    {"prefix_only", R"({"format":"brindlewax-container/"})", Reason::unknown_format},
    {"empty_identifier", R"({"format":""})", Reason::unknown_format},
    {"same_length_other_text", R"({"format":"brindlewax-container/x"})", Reason::unknown_format},
    // Escapes decode before comparing, in names and in values.
    {"escaped_key_letter", R"({"for\u006dat":"brindlewax-container/1"})", kOpens},
    {"escaped_identifier", R"({"format":"brindlewax\u002dcontainer\/1"})", kOpens},
    {"escaped_identifier_upper_hex", R"({"format":"\u0074ansyquill-container/1"})", kOpens},
    // Unknown members of any type and depth, before or after.
    {"unknown_members_around",
     R"({"a":null,"b":[1,2.5e3,{"c":{"d":[[[]]]}}],"format":"brindlewax-container/1",)"
     R"("e":true,"f":{"format":7},"g":"x"})",
     kOpens},
    {"unknown_nested_format_is_not_format", R"({"x":{"format":"brindlewax-container/1"}})",
     Reason::container_invalid},
    {"whitespace_around", " \t\r\n{ \"format\" : \"brindlewax-container/1\" } \r\n\t ", kOpens},
    {"trailing_newline", "{\"format\":\"brindlewax-container/1\"}\n", kOpens},
    // Not a Container.
    {"format_number", R"({"format":1})", Reason::container_invalid},
    {"format_null", R"({"format":null})", Reason::container_invalid},
    {"format_array", R"({"format":["brindlewax-container/1"]})", Reason::container_invalid},
    {"empty_object", "{}", Reason::container_invalid},
    {"empty_array", "[]", Reason::container_invalid},
    {"two_element_array", R"(["brindlewax-container/1","x"])", Reason::container_invalid},
    {"duplicate_format_same_value",
     R"({"format":"brindlewax-container/1","format":"brindlewax-container/1"})",
     Reason::container_invalid},
    {"top_level_string", R"("brindlewax-container/1")", Reason::container_invalid},
    {"trailing_character", "{\"format\":\"brindlewax-container/1\"}x", Reason::container_invalid},
    {"trailing_nul_byte", std::string("{\"format\":\"brindlewax-container/1\"}\0", 36),
     Reason::container_invalid},
    {"byte_order_mark", "\xEF\xBB\xBF{\"format\":\"brindlewax-container/1\"}",
     Reason::container_invalid},
    {"empty_member", "", Reason::container_invalid},
    {"trailing_comma", R"({"format":"brindlewax-container/1",})", Reason::container_invalid},
    // Size of the member.
    {"exactly_the_limit", padded_to(kContainerLimit), kOpens},
    {"one_byte_over_the_limit", padded_to(kContainerLimit + 1), Reason::container_unreadable},
    {"exactly_the_limit_stored", padded_to(kContainerLimit), kOpens, {.method = kStored}},
    // The member unreadable as a member.
    {"encrypted",
     R"({"format":"brindlewax-container/1"})",
     Reason::container_unreadable,
     {.flags = kFlagEncrypted}},
    {"method_12",
     R"({"format":"brindlewax-container/1"})",
     Reason::container_unreadable,
     {.method = 12, .raw = Bytes(30, 1)}},
    {"crc_wrong",
     R"({"format":"brindlewax-container/1"})",
     Reason::container_unreadable,
     {.crc_override = 1}},
    {"corrupt_deflate",
     R"({"format":"brindlewax-container/1"})",
     Reason::container_unreadable,
     {.raw = Bytes(40, 0xFF)}},
    {"declared_one_over_the_limit",
     R"({"format":"brindlewax-container/1"})",
     Reason::container_unreadable,
     {.uncompressed_size_override = kContainerLimit + 1}},
};

// WithParamInterface supplies the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one ArchiveTest already has.
class Containers : public ArchiveTest, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(Containers, OpenOutcome) {
  const ContainerCase& c = GetParam();
  ZipBuilder builder;
  builder.add("container.json", c.json, c.options);
  // The result is local to the test body, so an opened archive is destroyed before TearDown
  // compares the descriptor counts.
  auto result = open_archive(write(builder));
  // Asks whether a reason is present, not what its value is, so a Reason equal to zero would still
  // count as an expected failure.
  if (c.expected)
    EXPECT_TRUE(fails_with(result, *c.expected));
  else
    EXPECT_TRUE(succeeds(result));
}

// The case name becomes the end of the test name, as in
// Container/Containers.OpenOutcome/brindlewax. GoogleTest wants these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Container, Containers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ContainerMember : public ArchiveTest {};

// The archive has a member, just not this one. The absence surfaces as container_unreadable, the
// same reason as a damaged container.json, and not as the missing_member that a plain lookup in
// the ZIP reader gives.
TEST_F(ContainerMember, Missing) {
  ZipBuilder builder;
  builder.add("cache/thumbnail.png", png_header(1, 1));
  EXPECT_TRUE(fails_with(open_archive(write(builder)), Reason::container_unreadable));
}

// Both members hold an accepted identifier, so a lookup that ignored case or matched only the last
// path component would open the document and fail this test.
TEST_F(ContainerMember, OnlyTheExactNameCounts) {
  ZipBuilder builder;
  builder.add("Container.json", std::string_view(R"({"format":"brindlewax-container/1"})"))
      .add("sub/container.json", std::string_view(R"({"format":"brindlewax-container/1"})"));
  EXPECT_TRUE(fails_with(open_archive(write(builder)), Reason::container_unreadable));
}

// Both orders are needed. A reader that accepts any good listing would pass the first half and
// fail the second; one that refuses on any bad listing would fail the first.
TEST_F(ContainerMember, LastListingDecides) {
  ZipBuilder accepted;
  accepted.add("container.json", std::string_view(R"({"format":"other/1"})"))
      .add("container.json", std::string_view(R"({"format":"tansyquill-container/1"})"));
  EXPECT_TRUE(succeeds(open_archive(write(accepted))));

  // The same two listings swapped: the good one now comes first and must not rescue the document.
  ZipBuilder refused;
  refused.add("container.json", std::string_view(R"({"format":"tansyquill-container/1"})"))
      .add("container.json", std::string_view(R"({"format":"other/1"})"));
  // The empty braces are default archive options, given only to reach the name parameter, so this
  // archive gets its own file beside the doc.bwx written above.
  EXPECT_TRUE(fails_with(open_archive(write(refused, {}, "refused.bwx")), Reason::unknown_format));
}

}  // namespace
}  // namespace archive_test
