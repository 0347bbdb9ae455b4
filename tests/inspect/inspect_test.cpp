// The inspector: one broken document per kind of refusal, each named by its
// code with the numbers in its sentence; a valid document's facts; and the
// command line's JSON carrying the same codes. Every case also checks that
// the inspector's verdict is the one `model` and `picture` give.
#include "design_preview/inspect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/fixture.hpp"
#include "design_preview/model.hpp"
#include "support/test_support.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_record.hpp"

namespace {

namespace dp = design_preview;
namespace dw = design_writer;
using archive_test::ArchiveTest;
using archive_test::png_header;
using dw::Bytes;
using dw::MeshRecord;

// The triangle (0,0,0), (1,0,0), (0,1,0).
MeshRecord triangle() {
  // The fields are version, positions, indices and normals. Encoded, this record takes 108 bytes,
  // a number that several cases below search for in the manifest or add to, so changing the
  // triangle means changing them.
  return {1, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
}

// Lays the records end to end and gives the entries no special treatment, so the result is valid
// whenever the records are. Cases that need a broken manifest edit this result afterwards.
dw::Preview preview_of(const std::vector<MeshRecord>& meshes) {
  std::vector<dw::PreviewMesh> items;
  for (const MeshRecord& m : meshes) items.push_back({dw::encode_record(m), std::nullopt});
  return dw::lay_out_preview(items);
}

// A document with the given preview and a 256 × 192 picture header.
dw::ZipBuilder document(const dw::Preview& preview,
                        std::optional<Bytes> picture = png_header(256, 192)) {
  // Passing std::nullopt leaves the thumbnail out altogether. Cases that add their own
  // cache/thumbnail.png with overrides rely on this, since otherwise the archive would hold two
  // members of that name.
  return dw::design_document(
      preview, {.container_format = "brindlewax-container/1", .thumbnail = std::move(picture)});
}

// The manifest's entries, each with a "name" that the reader skips.
dw::Preview named(const std::vector<std::pair<std::string, MeshRecord>>& meshes) {
  dw::Preview preview;
  preview.manifest = R"({"format":"brindlewax-preview/1","meshes":[)";
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const Bytes record = dw::encode_record(meshes[i].second);
    // The offset is the stream's size before this record is appended, so the append must stay
    // after this statement. Two triangles get offsets 0 and 108. The name goes through
    // json_string, which lets a test use quotes, backslashes and control characters in it without
    // breaking the JSON.
    preview.manifest += (i ? "," : "") + std::string(R"({"name":)") +
                        dw::json_string(meshes[i].first) +
                        ",\"offset\":" + std::to_string(preview.stream.size()) +
                        ",\"length\":" + std::to_string(record.size()) + "}";
    preview.stream.insert(preview.stream.end(), record.begin(), record.end());
  }
  preview.manifest += "]}";
  return preview;
}

// 1,024 vertices and 42 triangles, the last of which names vertex 1,200.
MeshRecord bracket() {
  // The vertices all sit at (0.5, 0.5, 0.5); only their number matters. Triangle t uses vertices
  // t, t + 1 and t + 2, so the last one, 41, would end in vertex 43. Replacing that index with
  // 1,200 leaves a single bad reference, as valid ones run from 0 to 1,023.
  MeshRecord m{1, std::vector<double>(3 * 1024, 0.5), {}, {}};
  for (std::uint32_t t = 0; t < 42; ++t) m.indices.insert(m.indices.end(), {t, t + 1, t + 2});
  m.indices.back() = 1200;
  return m;
}

// Each test's scratch folder, with its descriptor check.
class Scratch : public ArchiveTest {
 public:
  using ArchiveTest::path;
  using ArchiveTest::write;
};

// Says which refusal of the report a case is about: the whole document's, or that of one of its
// two parts.
enum class Part { document, model, picture };

// One way to break a document and the refusal it must give. For a model or picture case the other
// part must stay usable, because the test checks that too; a new case should therefore break one
// thing only.
struct Case {
  const char* name;
  // Creates the file and returns its path. It is a function because the table is built before any
  // test has a scratch folder, so the work has to wait until the test passes itself in. Scratch
  // makes path and write public so that these functions can call them.
  std::function<std::string(const Scratch&)> write;
  Part part;
  const char* code;
  std::vector<std::string> sentence;  // what the sentence must contain
};

// Broken one way each; the comment says how where the name does not.
const Case kCases[] = {
    // file
    {"missing_file",
     [](const Scratch& t) { return t.path("absent.bwx"); },
     Part::document,
     "file.open_failed",
     {"No such file"}},
    {"directory",
     [](const Scratch& t) { return t.path(""); },
     Part::document,
     "file.not_regular",
     {"directory"}},
    {"one_byte_over_2_gib",
     [](const Scratch& t) {
       const std::string p = t.path("big.bwx");
       // The content is a valid document and the size is 2^31 + 1 bytes, so the size alone is the
       // reason for the refusal.
       document(preview_of({triangle()})).write_sparse(p, dp::kMaxFileSize + 1);
       return p;
     },
     Part::document,
     "file.too_large",
     {"2,147,483,649 bytes", "2,147,483,648-byte limit"}},
    // archive
    {"not_a_zip",
     [](const Scratch& t) { return t.write(Bytes(100, 'x')); },
     Part::document,
     "archive.no_end_record",
     {"last 100 bytes"}},
    {"empty_file",
     [](const Scratch& t) { return t.write(Bytes{}); },
     Part::document,
     "archive.no_end_record",
     {"the file is empty"}},
    {"four_bytes",
     [](const Scratch& t) {
       // These bytes are the signature that opens an end record, so it is the length and not the
       // content that rules the file out.
       return t.write(Bytes{'P', 'K', 5, 6});
     },
     Part::document,
     "archive.no_end_record",
     {"the file is 4 bytes, shorter than the 22-byte end-of-central-directory record"}},
    {"no_container_member",
     [](const Scratch& t) { return t.write(dw::ZipBuilder().add("other.json", "{}")); },
     Part::document,
     "archive.missing_member",
     {"container.json is not in the archive"}},
    {"stream_declared_over_its_limit",
     [](const Scratch& t) {
       const dw::Preview p = preview_of({triangle()});
       dw::ZipBuilder b = dw::make_design_document();
       b.add("cache/preview.json", p.manifest);
       // The stream really holds 108 bytes; only its declared size is 9 MiB against a limit of 8
       // MiB. The refusal must therefore come from the declared number.
       b.add("cache/preview.bin", p.stream, {.uncompressed_size_override = 9'437'184});
       b.add("cache/thumbnail.png", png_header(8, 8));
       return t.write(b);
     },
     Part::model,
     "archive.over_limit",
     {"cache/preview.bin: declared size 9,437,184 bytes is over the 8,388,608-byte limit"}},
    {"thumbnail_crc_mismatch",
     [](const Scratch& t) {
       dw::ZipBuilder b = document(preview_of({triangle()}), std::nullopt);
       // The false checksum comes back in the sentence as eight hexadecimal digits. The header
       // itself is a good one, so a picture check that skipped the checksum would accept it.
       b.add("cache/thumbnail.png", png_header(8, 8), {.crc_override = 0x12345678});
       return t.write(b);
     },
     Part::picture,
     "archive.crc_mismatch",
     {"cache/thumbnail.png", "24 bytes", "(12345678)"}},
    {"thumbnail_local_header_elsewhere",
     [](const Scratch& t) {
       dw::ZipBuilder b = document(preview_of({triangle()}), std::nullopt);
       // Offset 5 lies inside the file but not at the start of a local header, so a check of the
       // file's bounds alone would not catch it.
       b.add("cache/thumbnail.png", png_header(8, 8), {.local_header_offset_override = 5});
       return t.write(b);
     },
     Part::picture,
     "archive.bad_local_header",
     {"cache/thumbnail.png: its local header at offset 5 is missing"}},
    {"thumbnail_by_method_12",
     [](const Scratch& t) {
       dw::ZipBuilder b = document(preview_of({triangle()}), std::nullopt);
       // The bytes are supplied as they are and only labelled as method 12, so the method number
       // has to be refused before the data is looked at.
       b.add("cache/thumbnail.png", png_header(8, 8), {.method = 12, .raw = png_header(8, 8)});
       return t.write(b);
     },
     Part::picture,
     "archive.unsupported_method",
     {"cache/thumbnail.png is compressed by method 12"}},
    // container
    {"unknown_container",
     [](const Scratch& t) {
       // The missing thumbnail does not show in the result: the container's format is refused
       // first, and both parts then carry that reason.
       return t.write(dw::design_document(preview_of({triangle()}),
                                          {.container_format = "other/1", .thumbnail = {}}));
     },
     Part::document,
     "container.unknown_format",
     {R"(container.json: "format" is "other/1", not a known container)"}},
    {"container_format_twice",
     [](const Scratch& t) {
       // A parser that keeps one of two equal keys would go on with "brindlewax-container/1" or
       // "x" and never report the repetition. The 48 bytes in the sentence are the length of this
       // text, so editing it changes the number.
       return t.write(dw::ZipBuilder().add("container.json",
                                           R"({"format":"brindlewax-container/1","format":"x"})"));
     },
     Part::document,
     "container.json_duplicate_key",
     {"container.json (48 bytes)"}},
    // manifest
    {"wrong_preview_format",
     [](const Scratch& t) {
       // The record and the layout are valid; only the format name passed to lay_out_preview
       // differs from the expected one.
       std::vector<dw::PreviewMesh> m = {{dw::encode_record(triangle()), std::nullopt}};
       return t.write(document(dw::lay_out_preview(m, "brindlewax-preview/2")));
     },
     Part::model,
     "manifest.unknown_format",
     {R"("brindlewax-preview/2", not "brindlewax-preview/1")"}},
    {"spare_bytes_between_records",
     [](const Scratch& t) {
       // Records of 108 bytes; the second entry skips four spare bytes.
       dw::Preview p = preview_of({triangle(), triangle()});
       // Only the second entry starts at 108, so the search finds the right one; the first entry's
       // length is also 108 but stands under another key.
       const std::string at = "\"offset\":108";
       p.manifest.replace(p.manifest.find(at), at.size(), "\"offset\":112");
       // Moves the second record to 112, where its entry now points. Both records can still be
       // read, which leaves the gap between them as the only fault.
       p.stream.insert(p.stream.begin() + 108, 4, 0);
       return t.write(document(p));
     },
     Part::model,
     "manifest.not_at_cursor",
     {"mesh 1 starts at offset 112, not at 108, where mesh 0 ends"}},
    {"one_triangle_too_many",
     [](const Scratch& t) {
       MeshRecord m = triangle();
       // Adds 100,000 triangles to the one already there, which makes 100,001, one past the limit.
       // They repeat the same three vertices, so no other count grows.
       for (int i = 0; i < 100'000; ++i) m.indices.insert(m.indices.end(), {0, 1, 2});
       return t.write(document(preview_of({m})));
     },
     Part::model,
     "manifest.too_many_triangles",
     {"100,001", "100,000 limit"}},
    {"only_vertices",
     [](const Scratch& t) {
       // Two meshes of one vertex and no index each. The refusal concerns the preview as a whole,
       // so its sentence counts the meshes and names none.
       return t.write(document(preview_of({{1, {0, 0, 0}, {}, {}}, {1, {1, 1, 1}, {}, {}}})));
     },
     Part::model,
     "manifest.no_triangles",
     {"none of the 2 meshes"}},
    {"one_mesh_without_triangles",
     [](const Scratch& t) {
       // With a single mesh the sentence is worded differently, so it needs a case of its own.
       return t.write(document(preview_of({{1, {0, 0, 0}, {}, {}}})));
     },
     Part::model,
     "manifest.no_triangles",
     {"the only mesh in cache/preview.bin has no triangle"}},
    // mesh
    {"counts_past_what_a_file_holds",
     [](const Scratch& t) {
       const std::vector<dw::PreviewMesh> m = {
           {dw::encode_header({"BWMESH02", 9, 3, std::uint64_t{1} << 62}), std::nullopt}};
       return t.write(document(dw::lay_out_preview(m)));
     },
     Part::model,
     "mesh.size_overflow",
     {"(P = 9, I = 3, N = more than the file could hold) describe a record more than any file "
      "could hold"}},
    {"name_that_would_steer_the_terminal",
     [](const Scratch& t) {
       MeshRecord m = triangle();
       // The index is one past the last of three vertices. The fault is there only to get a
       // sentence that quotes the mesh's name, which holds an escape character, U+009B, U+202E, a
       // backslash and a quote.
       m.indices[2] = 3;
       // A manifest is UTF-8 throughout; raw bytes are a member name's case.
       return t.write(document(named({{"\x1b[2J\xc2\x9b\u202e\\\"", m}})));
     },
     Part::model,
     "mesh.index_out_of_range",
     {R"(mesh 0 ("\x1b[2J\u009b\u202e\\\""): triangle 0)"}},
    {"index_past_the_vertices",
     [](const Scratch& t) {
       // Three good meshes come first, so the sentence must give the right position, counted from
       // 0, as well as the name from that mesh's entry.
       return t.write(document(named(
           {{"a", triangle()}, {"b", triangle()}, {"c", triangle()}, {"bracket", bracket()}})));
     },
     Part::model,
     "mesh.index_out_of_range",
     {R"(mesh 3 ("bracket"): triangle 41 refers to vertex 1,200 of 1,024)"}},
    {"version_byte_3",
     [](const Scratch& t) {
       dw::Preview p = preview_of({triangle()});
       // Byte 7 is the last of the eight that open a record, as in "BWMESH02", and holds the
       // version digit. The record starts at offset 0 of the stream, so the index needs no base.
       p.stream[7] = '3';
       return t.write(document(p));
     },
     Part::model,
     "mesh.bad_version",
     {"mesh 0", R"("3", neither "1" nor "2")"}},
    {"record_longer_than_its_arrays",
     [](const Scratch& t) {
       // The entry takes four spare bytes after the triangle's 108.
       dw::Preview p = preview_of({triangle()});
       const std::string length = "\"length\":108";
       p.manifest.replace(p.manifest.find(length), length.size(), "\"length\":112");
       // The stream grows with the entry's length, so the entry still ends where the stream does.
       // What disagrees is the length and the record's own counts.
       p.stream.insert(p.stream.end(), 4, 0);
       return t.write(document(p));
     },
     Part::model,
     "mesh.length_mismatch",
     {"mesh 0: header and arrays (P = 9, I = 3) take 108 bytes, but the entry's length is 112"}},
    {"coordinate_beyond_1e9",
     [](const Scratch& t) {
       MeshRecord m = triangle();
       // Index 7 is 3 x 2 + 1, the y coordinate of vertex 2. The value is 1,000,000,100, only 100
       // over the limit.
       m.positions[7] = 1.0000001e9;
       return t.write(document(preview_of({m})));
     },
     Part::model,
     "mesh.position_out_of_range",
     {"vertex 2", "1000000100"}},
    {"normals_not_three_per_index",
     [](const Scratch& t) {
       MeshRecord m = triangle();
       m.version = 2;
       // Twelve values make four whole normals, so a check for a multiple of three would pass;
       // three indices need exactly nine values.
       m.normals.assign(3 * 3 + 3, 0.0);
       return t.write(document(preview_of({m})));
     },
     Part::model,
     "mesh.normal_count",
     {"N = 12", "3 x I = 9"}},
    // picture
    {"picture_too_wide",
     [](const Scratch& t) {
       // The width is one over the limit and the height is the smallest allowed, so the total
       // number of pixels is small and only a check of each side can refuse it.
       return t.write(document(preview_of({triangle()}), png_header(4097, 1)));
     },
     Part::picture,
     "picture.size",
     {"4,097 x 1 pixels", "1 to 4,096"}},
    {"picture_of_another_format",
     [](const Scratch& t) {
       Bytes png = png_header(8, 8);
       // Six of the eight signature bytes are replaced. The last two, 1A 0A, stay from the PNG
       // header and therefore end the expected sentence.
       std::copy_n("GIF89a", 6, png.begin());
       return t.write(document(preview_of({triangle()}), png));
     },
     Part::picture,
     "picture.signature",
     {"PNG signature 89 50 4E 47 0D 0A 1A 0A but with 47 49 46 38 39 61 1A 0A"}},
    {"picture_without_ihdr",
     [](const Scratch& t) {
       Bytes png = png_header(8, 8);
       // The chunk's type follows the 8-byte signature and the 4-byte chunk length, so it starts
       // at byte 12. The signature stays valid, which lets the check get this far.
       std::copy_n("IDAT", 4, png.begin() + 12);
       return t.write(document(preview_of({triangle()}), png));
     },
     Part::picture,
     "picture.no_ihdr",
     {R"(bytes 12 to 15 are "IDAT")"}},
    {"no_picture",
     [](const Scratch& t) { return t.write(document(preview_of({triangle()}), std::nullopt)); },
     Part::picture,
     "archive.missing_member",
     {"cache/thumbnail.png is not in the archive"}},
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Returns a reference into the report, so the report has to outlive it; the test keeps the report
// in a local variable for that reason.
const std::optional<dp::Refusal>& refusal_of(const dp::Report& r, Part part) {
  switch (part) {
    case Part::document:
      return r.document;
    case Part::model:
      return r.model.refusal;
    case Part::picture:
      return r.picture.refusal;
  }
  // Reached only by a value that is none of the enumerators; the function still has to return a
  // reference then.
  return r.document;
}

class Refusals : public Scratch, public ::testing::WithParamInterface<Case> {};

TEST_P(Refusals, CodeAndSentenceWithTheNumbers) {
  const Case& c = GetParam();
  const std::string path = c.write(*this);
  const dp::Report report = dp::inspect(path);

  const std::optional<dp::Refusal>& refusal = refusal_of(report, c.part);
  // Must stop the test here, since the lines below read through the optional.
  ASSERT_TRUE(refusal) << "no refusal where one was expected";
  EXPECT_EQ(refusal->code, c.code) << refusal->sentence;
  for (const std::string& piece : c.sentence)
    EXPECT_NE(refusal->sentence.find(piece), std::string::npos)
        << "\"" << refusal->sentence << "\" lacks \"" << piece << "\"";
  // A refusal is a single line, so that one sentence takes one line of output.
  EXPECT_EQ(refusal->sentence.find('\n'), std::string::npos);

  // The inspector's verdict is the library's; a refused document refuses both
  // parts with its own reason, and a refused part leaves the other alone.
  EXPECT_EQ(report.model.usable(), dp::model(path).has_value());
  EXPECT_EQ(report.picture.usable(), dp::picture(path).has_value());
  // Comparing the two for inequality means that exactly one holds: a part is either usable or
  // refused with a reason, never both and never neither.
  EXPECT_NE(report.model.usable(), report.model.refusal.has_value());
  EXPECT_NE(report.picture.usable(), report.picture.refusal.has_value());
  if (c.part == Part::document) {
    EXPECT_EQ(report.model.refusal->code, c.code);
    EXPECT_EQ(report.picture.refusal->code, c.code);
    EXPECT_EQ(report.preview(), dp::PreviewWay::error);
  } else {
    EXPECT_FALSE(report.document);
    // Checks the part that the case did not break. This is why model cases carry a good picture
    // header and picture cases a good triangle.
    EXPECT_TRUE(c.part == Part::model ? report.picture.usable() : report.model.usable());
  }
}

// The case's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Inspect, Refusals, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Facts : public Scratch {};

TEST_F(Facts, ValidDocument) {
  // Two meshes, the second of version 2 with its normals; two triangles in
  // all, spanning (0,0,0) to (2,1,0).
  MeshRecord second = {2, {1, 0, 0, 2, 0, 0, 1, 1, 0}, {0, 1, 2}, std::vector<double>(9, 1.0)};
  const std::string path =
      write(document(preview_of({triangle(), second}), png_header(400, 200, 64)));
  const dp::Report r = dp::inspect(path);

  EXPECT_TRUE(r.file.opened && r.file.regular);
  EXPECT_EQ(r.file.size, std::filesystem::file_size(path));
  EXPECT_FALSE(r.document);
  EXPECT_EQ(r.container, "brindlewax-container/1");
  // The four are the container, the manifest, the mesh stream and the thumbnail. The thumbnail is
  // read at index 3, so the order of the members matters below.
  EXPECT_EQ(r.member_names, 4u);
  ASSERT_EQ(r.members.size(), 4u);
  EXPECT_EQ(r.members[3].name, "cache/thumbnail.png");
  EXPECT_EQ(r.members[3].method, 8);
  EXPECT_EQ(r.members[3].declared_size, 64u);
  EXPECT_GT(r.members[3].stored_size, 0u);
  EXPECT_LT(r.members[3].stored_size, 64u);  // the padding deflates
  EXPECT_FALSE(r.members[3].encrypted);

  ASSERT_TRUE(r.model.facts);
  EXPECT_EQ(r.model.facts->meshes, 2u);
  EXPECT_EQ(r.model.facts->triangles, 2u);
  // Three vertices from each mesh; the point (1,0,0) is in both and still counts twice.
  EXPECT_EQ(r.model.facts->vertices, 6u);
  EXPECT_EQ(r.model.facts->v1_records, 1u);
  EXPECT_EQ(r.model.facts->v2_records, 1u);
  // The box from (0,0,0) to (2,1,0) has its centre at (1, 0.5, 0), and the vertex at the origin
  // lies sqrt(1 + 0.25), about 1.118, away from it.
  EXPECT_FLOAT_EQ(r.model.facts->radius, static_cast<float>(std::sqrt(1.0 + 0.25)));
  // Exact, unlike the line above: the report must give the very value that the model is shown
  // with.
  EXPECT_EQ(r.model.facts->radius, dp::model(path)->radius);

  ASSERT_TRUE(r.picture.facts);
  EXPECT_EQ(r.picture.facts->width, 400u);
  EXPECT_EQ(r.picture.facts->height, 200u);
  EXPECT_EQ(r.picture.facts->bytes, 64u);
  EXPECT_EQ(r.preview(), dp::PreviewWay::model);
  EXPECT_TRUE(r.thumbnail());
}

// --- the command line ---------------------------------------------------------

class Command : public Scratch {};

// A picture whose pixels decode, for the command line, which decodes them.
Bytes picture() {
  return test_support::two_colour_png(256, 192, 0x336699, 0xCC9933);
}

TEST_F(Command, JsonCarriesTheSameCodesAndTheExitStatusSaysTheWorst) {
  // The names given here keep the documents apart in the one scratch folder that the test uses.
  const std::string valid = write(document(preview_of({triangle()}), picture()), {}, "valid.bwx");
  MeshRecord bad = triangle();
  bad.indices[2] = 3;
  // Without a picture nothing can stand in for the broken model, which is what raises the exit
  // status to 1.
  const std::string broken_mesh = write(document(preview_of({bad}), std::nullopt), {}, "mesh.bwx");
  const std::string missing = path("absent.bwx");

  // The files of one run and the status expected from it: 0 if each can be previewed, 1 if one
  // cannot, 2 if one cannot be opened.
  struct Expect {
    std::vector<std::string> files;
    int status;
  };
  // In the last run the missing file stands between the others, so the valid one after it must not
  // lower the status again.
  for (const Expect& e : {Expect{{valid}, 0}, Expect{{valid, broken_mesh}, 1},
                          Expect{{broken_mesh, missing, valid}, 2}}) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), e.files.begin(), e.files.end());
    const test_support::CommandResult run = test_support::run_command(DESIGN_INSPECT, args);
    EXPECT_EQ(run.status, e.status) << run.output;
    // The last argument turns exceptions off. Output that is not JSON then gives a value that is
    // no array, and the assertion below prints that output.
    const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(out.is_array()) << run.output;
    ASSERT_EQ(out.size(), e.files.size());
    for (std::size_t i = 0; i < e.files.size(); ++i) {
      // Inspects each file again in this process, so the command is compared with the library and
      // not with a second list of expected codes.
      const dp::Report r = dp::inspect(e.files[i]);
      const nlohmann::json& j = out[i];
      EXPECT_EQ(j["path"], e.files[i]);
      EXPECT_EQ(j["model"]["usable"], r.model.usable());
      EXPECT_EQ(j["picture"]["usable"], r.picture.usable());
      // A usable part has no "code" in the JSON; value() then returns the empty string, which
      // matches the one used for a missing refusal.
      EXPECT_EQ(j["model"].value("code", ""), r.model.refusal ? r.model.refusal->code : "");
      EXPECT_EQ(j["picture"].value("code", ""), r.picture.refusal ? r.picture.refusal->code : "");
      EXPECT_EQ(j["document"].is_null(), !r.document);
    }
  }
}

TEST_F(Command, TextNamesTheWayAndTheReason) {
  MeshRecord bad = triangle();
  bad.indices[2] = 3;
  const std::string doc = write(document(preview_of({bad}), picture()));
  const test_support::CommandResult run = test_support::run_command(DESIGN_INSPECT, {doc});
  EXPECT_EQ(run.status, 0) << run.output;  // the picture stands in for the model
  // These meshes have no names, so the sentence gives the position alone. "3 of 3" means index 3
  // where the valid ones are 0 to 2.
  EXPECT_NE(run.output.find("[mesh.index_out_of_range] cache/preview.bin, mesh 0: triangle 0 "
                            "refers to vertex 3 of 3"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("preview:    picture"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("thumbnail:  yes"), std::string::npos) << run.output;
}

}  // namespace

// What the machine adds: a usable model is shown only if its shading
// program was compiled before (shipped with the preview bundle or in the
// user's cache) or a compiler can compile it now.
TEST_F(Command, EnvironmentDecidesWhetherAUsableModelIsShown) {
  const std::string doc = write(document(preview_of({triangle()}), picture()));
  // Neither this folder nor the next is created. The bundle path thus offers no shipped program,
  // and the cache starts empty for each run.
  const std::string cache = path("cache");
  const std::string no_bundle = path("no-bundle");

  // What a run is given, CXX and the bundle, and then what the report must say: whether a program
  // is ready, where it was found, and which way the preview goes.
  struct Setting {
    const char* name;
    std::string cxx;
    std::string bundle;
    bool ready;
    const char* found;
    const char* preview;
  };
  // The first run has a compiler and nothing prepared, so the model can be shown. The second has
  // neither and falls back to the picture. The third has no compiler either, but the shipped
  // program makes up for it.
  for (const Setting& s :
       {Setting{"compiler", "c++", no_bundle, true, "nowhere", "model"},
        Setting{"no_compiler", "/nonexistent/c++", no_bundle, false, "nowhere", "picture"},
        Setting{"no_compiler_but_shipped", "/nonexistent/c++", BW_PREVIEW_BUNDLE, true, "shipped",
                "model"}}) {
    SCOPED_TRACE(s.name);
    // env sets the variables for the command alone and leaves this process as it was. Pointing
    // XDG_CACHE_HOME at the scratch folder matters: a program in the real user's cache could make
    // the second run ready.
    const test_support::CommandResult run = test_support::run_command(
        "/usr/bin/env", {"CXX=" + s.cxx, "XDG_CACHE_HOME=" + cache, DESIGN_INSPECT, "--json",
                         "--preview-bundle", s.bundle, doc});
    EXPECT_EQ(run.status, 0) << run.output;  // the picture stands in
    const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(out.is_array() && out.size() == 1) << run.output;
    const nlohmann::json& env = out[0]["environment"];
    EXPECT_EQ(env["shading_program_ready"], s.ready) << env;
    EXPECT_EQ(env["shading_program_found"], s.found) << env;
    EXPECT_EQ(env["program_cache"], cache + "/brindlewax-metal");
    EXPECT_EQ(out[0]["preview"], s.preview);
  }
  // Checked after all the runs, including the one where a compiler was available: finding out that
  // a program could be compiled must not compile and store it.
  EXPECT_FALSE(std::filesystem::exists(cache)) << "inspecting made the program cache";
}

namespace {

// The picture's verdict is the thumbnail extension's decoder's: a PNG cut
// short after a valid header passes the header checks and still makes no
// thumbnail.
TEST_F(Command, PixelsThatDoNotDecodeMakeNoThumbnail) {
  const Bytes whole = picture();
  Bytes cut = whole;
  // Half the bytes still hold the whole header, so the size checks pass and the fault shows only
  // when the pixels are decoded.
  cut.resize(whole.size() / 2);
  // The picture to store and what both forms of output must say about it. The name also serves as
  // the file's name, which keeps the three documents apart.
  struct Expect {
    const char* name;
    Bytes png;
    int status;
    const char* thumbnail;
    const char* picture;
  } cases[] = {
      {"whole", whole, 0, "thumbnail:  yes\n", "usable: 256 x 192 pixels"},
      {"cut", cut, 1, "thumbnail:  no: the picture is refused [picture.undecodable]\n",
       "refused [picture.undecodable] cache/thumbnail.png: the header is valid but the pixels do "
       "not decode: the \"IDAT\" chunk at byte "},
      {"header_only", png_header(256, 192), 1,
       "thumbnail:  no: the picture is refused [picture.undecodable]\n",
       "pixels do not decode: the \"IHDR\" chunk at byte 8 declares 13 bytes but the file ends 4 "
       "bytes into it"},
  };
  for (const Expect& e : cases) {
    const std::string doc = write(document(preview_of({triangle()}), e.png), {}, e.name);
    const auto text = test_support::run_command(DESIGN_INSPECT, {doc});
    // The model is usable in each of these, yet a picture that cannot be decoded makes the status
    // 1. A preview that works is not enough for 0 when the thumbnail fails.
    EXPECT_EQ(text.status, e.status) << text.output;
    EXPECT_NE(text.output.find(e.thumbnail), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(e.picture), std::string::npos) << text.output;
    const auto json = test_support::run_command(DESIGN_INSPECT, {"--json", doc});
    const nlohmann::json out = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(out.is_array()) << json.output;
    EXPECT_EQ(out[0]["thumbnail"], e.status == 0) << e.name;
    EXPECT_EQ(out[0]["picture"].value("code", ""), e.status == 0 ? "" : "picture.undecodable");
  }
}

// Every name from a document reaches the terminal escaped one way, whether
// the control is a code point or a raw byte; a shortened name says so.
TEST_F(Command, NamesCannotSteerTheTerminal) {
  // 5 + 1,100 = 1,105 bytes, longer than the 1,024 that are shown.
  const std::string long_name = "long-" + std::string(1'100, 'a');
  // The literals with \x9b are split before "2J" because a hexadecimal escape takes every
  // hexadecimal digit that follows, so the 2 would become part of it.
  dw::ZipBuilder b = document(preview_of({triangle()}), picture());
  for (const char* name : {"c1-csi\xc2\x9b"
                           "2J",
                           "raw-\x9b"
                           "2J",
                           "esc-\x1b[31m", "del-\x7f", "bad-\xff\xfe\xc3",
                           "bidi-\xe2\x80\xae"
                           "txt",
                           "isolate-\xe2\x81\xa6", "line-\xe2\x80\xa8", "back\\x1b", "caf\xc3\xa9"})
    b.add(name, "x");
  b.add(long_name, "x");
  const std::string doc = write(b, {}, "names.bwx");
  const auto run = test_support::run_command(DESIGN_INSPECT, {doc});
  for (const char* shown :
       {"\n    c1-csi\\u009b2J ", "\n    raw-\\x9b2J ", "\n    esc-\\x1b[31m ", "\n    del-\\x7f ",
        "\n    bad-\\xff\\xfe\\xc3 ", "\n    bidi-\\u202etxt ", "\n    isolate-\\u2066 ",
        "\n    line-\\u2028 ", "\n    back\\\\x1b ", "\n    caf\xc3\xa9 "})
    EXPECT_NE(run.output.find(shown), std::string::npos) << shown << "\n" << run.output;
  // The prefix "long-" takes 5 of the 1,024 bytes shown, which leaves 1,019 for the letter a. The
  // length in the note is that of the full name.
  EXPECT_NE(run.output.find("\n    long-" + std::string(1'019, 'a') +
                            "... (first 1,024 of 1,105 bytes) "),
            std::string::npos)
      << run.output;
  // Nothing that steers: no C0 but the line feed, no DEL, no C1 either way,
  // no bidirectional control.
  for (std::size_t i = 0; i < run.output.size(); ++i) {
    // char may be signed, in which case bytes from 0x80 up would be negative and the range checks
    // below would go wrong.
    const auto c = static_cast<unsigned char>(run.output[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\n') << "byte " << i;
    EXPECT_NE(c, 0x7F) << "byte " << i;
    // After C3 the bytes 80 to 9F are the second half of letters, U+00C0 to U+00DF, and are
    // allowed. After C2 they would be C1 controls, and alone they are raw ones. The test is
    // stricter than that: other characters with such a byte, for instance those starting with E2
    // 80, fail it as well, so the command's own text has to do without them.
    EXPECT_FALSE(c >= 0x80 && c <= 0x9F &&
                 (i == 0 || static_cast<unsigned char>(run.output[i - 1]) != 0xC3))
        << "byte " << i;
  }
  EXPECT_EQ(run.output.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(run.output.find("\xc2\x9b"), std::string::npos);
}

TEST_F(Command, HelpVersionOptionsAndTheMachineOnce) {
  // The third argument goes in front of the command in the shell. With standard error thrown away,
  // the help can only have come from standard output.
  const auto help = test_support::run_command(DESIGN_INSPECT, {"--help"}, "exec 2>/dev/null; ");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 looks at the very start only, so this says that the output begins with
  // the usage line.
  EXPECT_EQ(
      help.output.rfind("usage: design-inspect [--json] [--preview-bundle DIR] [--] FILE...\n", 0),
      0u);
  const auto version = test_support::run_command(DESIGN_INSPECT, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "design-inspect " BW_PRODUCT_VERSION "\n");
  const auto missing = test_support::run_command(DESIGN_INSPECT, {"--preview-bundle"});
  // 64 marks a wrong command line and stays apart from 0, 1 and 2, which speak about the files.
  EXPECT_EQ(missing.status, 64);
  EXPECT_NE(missing.output.find("--preview-bundle needs a value"), std::string::npos);

  // After "--" a name is a file even when it looks like an option; the
  // machine is described once for all the files.
  const std::string doc = write(document(preview_of({triangle()}), picture()), {}, "--json");
  // The first "--" ends the options and the other two arguments name the same file twice. A full
  // path would not begin with dashes, so the command has to run inside the scratch folder.
  const auto run = test_support::run_command(DESIGN_INSPECT, {"--", "--json", "--json"},
                                             "cd '" + path("") + "' && ");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\n--json\n  file:"), std::string::npos) << run.output;
  // Counts each occurrence of the heading by searching on from one past the last find. Two files
  // were given, so a description printed for each of them would make this 2.
  std::size_t machines = 0;
  for (std::size_t at = run.output.find("machine:"); at != std::string::npos;
       at = run.output.find("machine:", at + 1))
    ++machines;
  EXPECT_EQ(machines, 1u) << run.output;
  // The triangle is a version 1 record, which has no normals, and the counts of one are in the
  // singular.
  EXPECT_NE(run.output.find("usable: 1 mesh (without normals of its own), 1 triangle, 3 vertices"),
            std::string::npos)
      << run.output;
}

}  // namespace
