// `model` on design documents written to disk, and documents written by
// design-pack's writer read back through `model` and `picture`.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "lib/container.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_import.hpp"

namespace model_test {
namespace {

namespace fs = std::filesystem;
using design_preview::detail::read_model;
using design_preview::detail::Reason;
using design_writer::DocumentOptions;
using design_writer::Preview;
using design_writer::ZipBuilder;

// The count includes ".", ".." and the descriptor that `opendir` itself holds. That surplus is the
// same at each call, so comparing two counts cancels it. Without /proc both counts are -1 and
// compare equal.
int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Every test ends with as many open descriptors as it started with: `model`
// closes the document on every path.
class Documents : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the generated name over the XXXXXX in place, so it needs a writable string,
    // which holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "model-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    descriptors_ = open_descriptors();
  }
  void TearDown() override {
    // Compared before the directory is removed, once the test body and its local objects are
    // finished.
    EXPECT_EQ(open_descriptors(), descriptors_) << "a file descriptor was left open";
    fs::remove_all(dir_);
  }

  int descriptors_ = 0;

  // Writes the document into the test's own directory and returns its path, ready to pass to the
  // reader.
  std::string write(const ZipBuilder& builder, const std::string& name = "doc.bwx") {
    const std::string path = (dir_ / name).string();
    builder.write(path);
    return path;
  }

  fs::path dir_;
};

// The public `model` says no more than whether there is a value. This goes through `read_model` to
// learn the reason; `nullopt` means the document was read.
std::optional<ModelFault> model_fault(const std::string& path) {
  auto result = read_model(path);
  if (result) return std::nullopt;
  return result.reason();
}

// A real 2 × 1 RGB PNG: signature, IHDR, one IDAT, IEND.
Bytes tiny_png() {
  // The eight signature bytes come first; `chunk` then appends each chunk after them, so the order
  // of the calls is the order in the file.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    // PNG stores integers with the highest byte first, so the shifts go 24, 16, 8, 0. The length
    // counts the data alone, without type or checksum.
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    // The checksum covers the type and the data but not the length, so those two are gathered in
    // `body` first.
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    const auto crc = ::crc32(0, body.data(), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  };
  // Width 2 and height 1 in four bytes each, then bit depth 8 and colour type 2 (RGB). The three
  // zeros are the standard compression and filter methods and no interlacing.
  chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 2, 0, 0, 0});
  const Bytes raw = {0, 255, 0, 0, 0, 0, 255};  // filter byte, two pixels
  // `compressBound` gives the worst-case size for the buffer. `compress` replaces `size` with the
  // length really written, and the buffer is cut to that before it becomes the chunk.
  uLongf size = compressBound(raw.size());
  Bytes compressed(size);
  compress(compressed.data(), &size, raw.data(), raw.size());
  compressed.resize(size);
  chunk("IDAT", compressed);
  chunk("IEND", {});
  return png;
}

// The bottom face lists its corners as 1, 4, 3, 2, so its winding and its supplied normal both
// point down. In the second group one face has normals and four have none. The last vertex is used
// by no face.
constexpr std::string_view kObj = R"(# two boxes' worth of faces in two groups
v 0 0 0
v 2 0 0
v 2 1 0
v 0 1 0
v 0 0 3
v 2 0 3
v 2 1 3
v 0 1 3
vn 0 0 -1
vn 0 0 1
g bottom
f 1//1 4//1 3//1 2//1
g rest
f 5//2 6//2 7//2 8//2
f 1 2 6 5
f 2 3 7 6
f 3 4 8 7
f 4 1 5 8
v 10 -4 1
)";

// What design-pack does with an imported file.
Preview pack(const std::vector<design_writer::ImportedMesh>& meshes, int version) {
  std::vector<design_writer::PreviewMesh> records;
  for (const auto& m : meshes) {
    // Normals go into version 2 records alone. For the group imported without normals the list is
    // empty under either version, and its faces are shaded flat.
    MeshRecord r{version, m.positions, m.indices, version == 2 ? m.normals : std::vector<double>{}};
    records.push_back({design_writer::encode_record(r), std::nullopt});
  }
  return design_writer::lay_out_preview(records);
}

TEST_F(Documents, ImportedMeshRoundTripsThroughModel) {
  const auto meshes = design_writer::read_obj(kObj);
  ASSERT_EQ(meshes.size(), 2u);
  EXPECT_EQ(meshes[0].indices.size(), 6u);   // one quad, two triangles
  EXPECT_EQ(meshes[1].indices.size(), 30u);  // five quads
  // Two triangles have 6 corners with 3 components each, so 18 numbers.
  EXPECT_EQ(meshes[0].normals.size(), 18u);  // every corner had a normal
  EXPECT_TRUE(meshes[1].normals.empty());    // some corners had none

  // The record version and the compression method must not alter the outcome, so the four
  // combinations are held to the same expectations.
  for (int version : {1, 2}) {
    for (std::uint16_t method : {design_writer::kStored, design_writer::kDeflated}) {
      DocumentOptions options;
      options.method = method;
      const std::string path =
          write(design_writer::design_document(pack(meshes, version), options));
      auto model = design_preview::model(path);
      ASSERT_TRUE(model) << testing::PrintToString(model_fault(path));
      // 6 and 30 indices unroll to 36 vertices, since corners are not shared in the model.
      EXPECT_EQ(model->vertices.size(), 36u);
      // The vertex at (10, -4, 1) lies in no face and is dropped on import:
      // bounds (0,0,0)..(2,1,3), centre (1, 0.5, 1.5).
      EXPECT_EQ(model->radius, static_cast<float>(std::sqrt(1.0 + 0.25 + 2.25)));
      // The first index refers to the vertex at the origin, so its position is the centre with its
      // sign turned.
      EXPECT_EQ(model->vertices[0].position, (design_preview::Float3{-1.0f, -0.5f, -1.5f}));
      // The bottom face points down either way: supplied (0,0,-1) or flat.
      EXPECT_EQ(model->vertices[0].normal, (design_preview::Float3{0, 0, -1}));
    }
  }
}

TEST_F(Documents, AsciiAndBinaryStlImportTheSameMesh) {
  const std::string ascii =
      "solid t\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n"
      "   vertex 0 1 0\n  endloop\n endfacet\n facet normal 0 0 1\n  outer loop\n"
      "   vertex 1 0 0\n   vertex 1 1 0\n   vertex 0 1 0\n  endloop\n endfacet\nendsolid t\n";
  // A binary STL starts with an 80-byte header, followed by the number of triangles.
  Bytes binary(80, 0);
  design_writer::append_u32(binary, 2);
  auto f32 = [&](float v) {
    // Copies the float's bit pattern; reading it through a cast pointer would break the aliasing
    // rules.
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    design_writer::append_u32(binary, bits);
  };
  for (const auto& tri : {std::array<float, 9>{0, 0, 0, 1, 0, 0, 0, 1, 0},
                          std::array<float, 9>{1, 0, 0, 1, 1, 0, 0, 1, 0}}) {
    // Each binary facet is 50 bytes: a normal of three floats, nine coordinates, and two attribute
    // bytes, which are zero here.
    f32(0), f32(0), f32(1);
    for (float v : tri) f32(v);
    binary.push_back(0), binary.push_back(0);
  }
  const auto from_ascii = design_writer::read_mesh(bytes_of(ascii));
  const auto from_binary = design_writer::read_mesh(binary);
  ASSERT_EQ(from_ascii.size(), 1u);
  ASSERT_EQ(from_binary.size(), 1u);
  for (const auto* m : {&from_ascii[0], &from_binary[0]}) {
    EXPECT_EQ(m->positions.size(), 12u);  // shared corners merged
    // The second triangle reuses vertices 1 and 2 and brings in (1,1,0) as vertex 3, so its
    // corners read 1, 3, 2. Four distinct vertices make the 12 coordinates above.
    EXPECT_EQ(m->indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
    EXPECT_EQ(m->normals.size(), 18u);
  }
  EXPECT_EQ(from_ascii[0].positions, from_binary[0].positions);
}

TEST_F(Documents, ThumbnailWrittenAlongsideIsAcceptedByPicture) {
  DocumentOptions options;
  options.thumbnail = tiny_png();
  // A container name different from the one refused in ContainerFailuresYieldNothing; both
  // `picture` and `model` must accept it.
  options.container_format = "tansyquill-container/1";
  const std::string path =
      write(design_writer::design_document(preview_of({unit_triangle()}), options));
  auto picture = design_preview::picture(path);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 2u);
  EXPECT_EQ(picture->height, 1u);
  // The thumbnail and the preview are separate members, so having one must not hinder reading the
  // other.
  EXPECT_TRUE(design_preview::model(path));
}

TEST_F(Documents, MissingOrOversizedMembersYieldNothing) {
  const Preview preview = preview_of({unit_triangle()});
  const Bytes manifest(preview.manifest.begin(), preview.manifest.end());
  // Trailing whitespace pads the manifest to any size and stays valid JSON;
  // spare bytes after the last record do the same for the stream.
  auto padded = [](Bytes bytes, std::size_t size, std::uint8_t fill) {
    bytes.resize(size, fill);
    return bytes;
  };
  using design_preview::kManifestLimit;
  using design_preview::kStreamLimit;
  // Both limits are inclusive, so each is tested at the limit and one byte past it. Member names
  // match with case, so "cache/Preview.json" counts as missing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> members;
    std::optional<ModelFault> fault;
  } cases[] = {
      {"both",
       {{"cache/preview.json", manifest}, {"cache/preview.bin", preview.stream}},
       std::nullopt},
      {"manifest_at_limit",
       {{"cache/preview.json", padded(manifest, kManifestLimit, ' ')},
        {"cache/preview.bin", preview.stream}},
       std::nullopt},
      {"manifest_over_limit",
       {{"cache/preview.json", padded(manifest, kManifestLimit + 1, ' ')},
        {"cache/preview.bin", preview.stream}},
       Reason::over_limit},
      {"stream_at_limit",
       {{"cache/preview.json", manifest},
        {"cache/preview.bin", padded(preview.stream, kStreamLimit, 0)}},
       std::nullopt},
      {"stream_over_limit",
       {{"cache/preview.json", manifest},
        {"cache/preview.bin", padded(preview.stream, kStreamLimit + 1, 0)}},
       Reason::over_limit},
      {"no_manifest", {{"cache/preview.bin", preview.stream}}, Reason::missing_member},
      {"no_stream", {{"cache/preview.json", manifest}}, Reason::missing_member},
      {"manifest_under_another_case",
       {{"cache/Preview.json", manifest}, {"cache/preview.bin", preview.stream}},
       Reason::missing_member},
  };
  for (auto& c : cases) {
    // The members are written as given, without going through `design_document`, so that a case
    // can leave one out, rename it or make it too large.
    const std::string path = write(design_writer::make_design_document(c.members));
    EXPECT_EQ(model_fault(path), c.fault) << c.name;
    // The public call must agree with the detailed one: a value exactly when no fault is expected.
    EXPECT_EQ(design_preview::model(path).has_value(), !c.fault) << c.name;
  }
}

TEST_F(Documents, ContainerFailuresYieldNothing) {
  // No file was written under this name, so the failure comes from opening and not from the
  // contents.
  EXPECT_EQ(model_fault((dir_ / "absent.bwx").string()), ModelFault{Reason::open_failed});
  DocumentOptions options;
  options.container_format = "brindlewax-container/2";
  const std::string path =
      write(design_writer::design_document(preview_of({unit_triangle()}), options));
  EXPECT_EQ(model_fault(path), ModelFault{Reason::unknown_format});
  EXPECT_FALSE(design_preview::model(path));
}

// The command-line tool refuses what the reader would refuse, and says why.
TEST_F(Documents, DesignPackRefusesMeshesBeyondTheLimits) {
  // Runs the tool once through the shell and returns its exit status with what it wrote to
  // standard error. The file names are the same in each run.
  auto run = [&](const std::string& obj, const std::string& extra) {
    const fs::path input = dir_ / "in.obj";
    // The unnamed stream closes at the end of the statement, so the text is flushed to disk before
    // the tool starts. The picture below relies on the same.
    std::ofstream(input) << obj;
    const fs::path out = dir_ / "out.bwx";
    const fs::path err = dir_ / "err.txt";
    // A picture of its own: drawing 100,000 triangles stacked on one another
    // is the software GPU's worst case, and not what this test is about.
    const fs::path picture = dir_ / "thumbnail.png";
    const Bytes png = tiny_png();
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    const std::string command = std::string(DESIGN_PACK) + " --force --thumbnail " +
                                picture.string() + " " + extra + " " + input.string() + " " +
                                out.string() + " >/dev/null 2>" + err.string();
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // `std::system` returns a wait status, not an exit code, so it has to be unpacked. An abnormal
    // end becomes -1, which none of the expected codes equals.
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, message};
  };
  auto triangles = [](std::size_t count) {
    std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // The faces are identical and share three vertices, so the triangle count is the one thing
    // that grows.
    for (std::size_t t = 0; t < count; ++t) obj += "f 1 2 3\n";
    return obj;
  };

  // Exactly 100,000 triangles must pass, and the file produced must be readable: the writer's
  // limit and the reader's meet at the same number.
  auto [ok_status, ok_message] = run(triangles(design_preview::kMaxTriangles), "");
  EXPECT_EQ(ok_status, 0) << ok_message;
  // Read before the next run, because later runs name the same output path.
  auto model = design_preview::model((dir_ / "out.bwx").string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->vertices.size(), 300'000u);

  auto [status, message] = run(triangles(design_preview::kMaxTriangles + 1), "");
  // The refusals here share exit status 2, so the message is checked as well to tell which limit
  // was hit.
  EXPECT_EQ(status, 2);
  EXPECT_NE(message.find("more than 100,000 triangles"), std::string::npos) << message;

  // One coordinate of 2e9 lies beyond the limit of 1e9; the rest of the triangle is ordinary.
  std::tie(status, message) = run("v 0 0 0\nv 2e9 0 0\nv 0 1 0\nf 1 2 3\n", "");
  EXPECT_EQ(status, 2);
  EXPECT_NE(message.find("1e9"), std::string::npos) << message;

  std::string many;
  // The `<=` makes one object more than the limit, 1,025 in all. Negative face indices count back
  // from the latest vertex, so each object can repeat the same text and still use its own three
  // vertices.
  for (std::size_t m = 0; m <= design_preview::kMaxMeshes; ++m)
    many += "o m" + std::to_string(m) + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n";
  std::tie(status, message) = run(many, "");
  EXPECT_EQ(status, 2);
  EXPECT_NE(message.find("more than 1,024 meshes"), std::string::npos) << message;
}

}  // namespace
}  // namespace model_test
