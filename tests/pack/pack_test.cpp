// design-pack run as its users run it: what it writes, what it refuses and
// with which words, and that it never loses a file or reads one whole.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "design_preview/archive.hpp"
#include "design_preview/model.hpp"
#include "test_support.hpp"
#include "writer/mesh_record.hpp"

namespace pack_test {
namespace {

namespace fs = std::filesystem;
using design_writer::Bytes;

// The status is the exit code, or -1 when the process did not exit by itself, for example when a
// signal ended it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  long peak_kib = 0;  // the largest resident size the process reached
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in place before the tool runs.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Pack : public testing::Test {
 protected:
  // The folder is named after the running test, so tests using the same file names do not meet.
  void SetUp() override {
    dir_ = test_support::temp_dir() + "/" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // design-pack run in this test's folder.
  Outcome pack(const std::vector<std::string>& args) const {
    const std::string out = path(".out"), err = path(".err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Lets a test pass bare names such as `t.png`. Exit status 126 means the folder could not be
      // entered and 127 that the program could not be started, so neither is mistaken for the
      // refusal status 2.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      // Truncated on every run, because one test runs the tool many times with the same two files.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1), ::dup2(e, 2);
      // `execv` takes pointers to non-const characters and a null pointer at the end. The strings
      // belong to `args`, which lives in the child until the program is replaced.
      std::vector<char*> argv{const_cast<char*>(BW_DESIGN_PACK)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(BW_DESIGN_PACK, argv.data());
      ::_exit(127);
    }
    Outcome run;
    int status = 0;
    // Filled by wait4 for this one child. The totals getrusage keeps for all children would carry
    // the largest earlier run into later ones.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    run.peak_kib = usage.ru_maxrss;
    return run;
  }

  std::string dir_;
};

// A box 1 wide, 1 deep and 4 tall along Y, without normals. Its six four-cornered faces make 12
// triangles.
constexpr const char* kTallBox =
    "v -0.5 0 -0.5\nv 0.5 0 -0.5\nv 0.5 0 0.5\nv -0.5 0 0.5\n"
    "v -0.5 4 -0.5\nv 0.5 4 -0.5\nv 0.5 4 0.5\nv -0.5 4 0.5\n"
    "f 1 2 3 4\nf 8 7 6 5\nf 1 5 6 2\nf 2 6 7 3\nf 3 7 8 4\nf 4 8 5 1\n";

// Returns the bytes of one member of the zip archive, as `unzip -p` prints them. A member that is
// not there gives an empty result, which callers notice when they check size or contents.
Bytes member(const std::string& document, const char* name) {
  const std::string listing = "unzip -p '" + document + "' " + name;
  FILE* p = ::popen(listing.c_str(), "r");
  Bytes bytes;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
    bytes.insert(bytes.end(), buffer, buffer + n);
  ::pclose(p);
  return bytes;
}

struct Extent {
  int width = 0, height = 0;  // the picture's
  int columns = 0, rows = 0;  // spanned by pixels unlike the corner's
  bool opaque = true;
};

// Decodes the picture from memory and measures the box around all pixels that differ from the top
// left one. A picture that cannot be decoded gives the default Extent, with width and height 0.
Extent extent_of(const Bytes& png) {
  struct Reader {
    const Bytes* bytes;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // A request past the end is an error and not a short read, so a cut-off PNG fails to
        // decode.
        if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Extent e;
  // Cairo returns a surface object even on failure, so the status has to be asked for and the
  // surface destroyed on this path too.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return e;
  }
  e.width = cairo_image_surface_get_width(s);
  e.height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  auto pixel = [&](int x, int y) {
    std::uint32_t p;
    // Rows are `stride` bytes apart, which may be more than 4 × width. The pixel is read as a
    // whole 32-bit number, so alpha is the top byte whatever the byte order.
    std::memcpy(&p, data + y * stride + 4 * x, 4);
    return p;
  };
  const std::uint32_t background = pixel(0, 0);
  // Starting outside the picture on the opposite sides lets the first differing pixel set all four
  // bounds.
  int left = e.width, right = -1, top = e.height, bottom = -1;
  for (int y = 0; y < e.height; ++y)
    for (int x = 0; x < e.width; ++x) {
      if ((pixel(x, y) >> 24) != 0xFF) e.opaque = false;
      if (pixel(x, y) != background)
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
        bottom = std::max(bottom, y);
    }
  e.columns = right - left + 1;
  e.rows = bottom - top + 1;
  cairo_surface_destroy(s);
  return e;
}

TEST_F(Pack, YUpObjPacksUprightWithAThumbnailTheExtensionTakes) {
  put(path("box.obj"), kTallBox);
  // By default an OBJ is Y-up; --up z keeps the file's axes.
  for (const auto& [up, stands] : {std::pair{"", true}, std::pair{"z", false}}) {
    const std::string document = path(std::string("box") + up + ".brindlewax");
    std::vector<std::string> args{path("box.obj"), document};
    // Options go in front of the two file names.
    if (*up) args.insert(args.begin(), {"--up", up});
    const Outcome run = pack(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              document + ": 1 mesh, 12 triangles, stream 360 bytes, thumbnail drawn 512 x 384\n");

    auto model = design_preview::model(document);
    ASSERT_TRUE(model);
    // Starts beyond any coordinate of the box, so the first vertex replaces every value.
    float low[3] = {1e9, 1e9, 1e9}, high[3] = {-1e9, -1e9, -1e9};
    for (const auto& v : model->vertices)
      for (int c = 0; c < 3; ++c) {
        const float x = v.position[c];
        low[c] = std::min(low[c], x), high[c] = std::max(high[c], x);
      }
    // Turned upright, the height of 4 lies along z. With the file's axes kept, z holds the depth
    // of 1.
    EXPECT_FLOAT_EQ(high[2] - low[2], stands ? 4 : 1) << up;

    // The preview's first view: the box stands tall in the picture, on an
    // opaque background, at 512 pixels on the long side.
    const Extent e = extent_of(member(document, "cache/thumbnail.png"));
    EXPECT_EQ(e.width, 512);
    EXPECT_EQ(e.height, 384);
    EXPECT_TRUE(e.opaque);
    if (stands) {
      EXPECT_GT(e.rows, 2 * e.columns) << e.columns << " x " << e.rows;
    } else {
      EXPECT_LT(e.rows, 2 * e.columns) << e.columns << " x " << e.rows;
    }

    // The finished document also goes through the thumbnail extension, which must draw it 128
    // pixels wide.
    const std::string thumbnail = path("thumb.png");
    const auto made =
        test_support::run_command(BW_THUMBNAIL_EXTENSION, {document, thumbnail, "128"});
    EXPECT_EQ(made.status, 0) << made.output;
    const std::string drawn = slurp(thumbnail);
    EXPECT_EQ(extent_of(Bytes(drawn.begin(), drawn.end())).width, 128);
  }
}

TEST_F(Pack, MeshVersionTwoComputesNormalsWhenTheFileHasNone) {
  put(path("box.obj"), kTallBox);
  const Outcome run =
      pack({"--mesh-version", "2", "--crease", "100", path("box.obj"), path("box.brindlewax")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The record carries 3 × I normal values, each corner's along the diagonal
  // of its vertex (the crease lets the 90° edges smooth over).
  const Bytes stream = member(path("box.brindlewax"), "cache/preview.bin");
  // The checks below read up to byte 31, so a shorter stream must stop the test here.
  ASSERT_GE(stream.size(), 32u);
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + 8), "BWMESH02");
  // Reads eight bytes with the lowest first, starting from the highest so that each step shifts
  // the earlier ones up.
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | stream[at + i];
    return v;
  };
  // The box's 12 triangles have 36 corners, so 108 normal values are expected.
  EXPECT_EQ(u64(24), 3 * u64(16));
  auto model = design_preview::model(path("box.brindlewax"));
  ASSERT_TRUE(model);
  for (const auto& v : model->vertices) {
    // A flat face of the box has a normal with two zeros. No zero in any component shows that the
    // three faces at the vertex were blended.
    for (int c = 0; c < 3; ++c) EXPECT_NE(v.normal[c], 0.0f);
  }
}

// A sphere of bumps with `rows` × `columns` quads, Y-up.
std::string bumpy_sphere(int rows, int columns) {
  std::string obj;
  char line[96];
  // There is one more ring of points than rows of quads. At the first and last ring the sine is
  // about zero, so all points of the ring fall together at a pole.
  for (int i = 0; i <= rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const double th = M_PI * i / rows, ph = 2 * M_PI * j / columns;
      // The bumps change the radius by at most 5 percent, which gives the simplifier a surface
      // that is not plain.
      const double r = 1 + 0.05 * std::sin(5 * th) * std::cos(7 * ph);
      std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", r * std::sin(th) * std::cos(ph),
                    r * std::cos(th), r * std::sin(th) * std::sin(ph));
      obj += line;
    }
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      // OBJ counts vertices from 1. The remainder joins the last column to the first: with 234
      // columns, the last quad of row 0 has a = 234 and b = 1.
      const int a = i * columns + j + 1, b = i * columns + (j + 1) % columns + 1;
      const int c = a + columns, d = b + columns;
      std::snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", a, c, b, b, c, d);
      obj += line;
    }
  return obj;
}

TEST_F(Pack, SimplifyBringsALargeMeshUnderTheLimit) {
  // 235 × 234 quads of two triangles each, about ten thousand over the limit of 100,000.
  put(path("bust.obj"), bumpy_sphere(235, 234));  // 109,980 triangles
  const Outcome refused = pack({path("bust.obj"), path("refused.brindlewax")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("more than 100,000 triangles"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--simplify"), std::string::npos) << refused.err;

  // Both mesh versions must end within the limit.
  for (const char* version : {"1", "2"}) {
    const std::string document = path(std::string("bust") + version + ".brindlewax");
    const Outcome run = pack({"--simplify", "--mesh-version", version, path("bust.obj"), document});
    ASSERT_EQ(run.status, 0) << run.err;
    // `rfind` with position 0 can match only at the start, so this asks whether the output begins
    // with these words.
    EXPECT_EQ(run.out.rfind("simplified 109,980 triangles to ", 0), 0u) << run.out;
    auto model = design_preview::model(document);
    ASSERT_TRUE(model) << version;
    // The model lists three vertices for each triangle, hence the division by 3.
    EXPECT_LE(model->vertices.size() / 3, design_preview::kMaxTriangles);
    // Simplifying should stop near the limit and not far below it.
    EXPECT_GT(model->vertices.size() / 3, 80'000u) << version;
  }

  // A triangle budget alone starts simplification, without `--simplify`.
  const Outcome budget =
      pack({"--max-triangles", "1000", path("bust.obj"), path("small.brindlewax")});
  ASSERT_EQ(budget.status, 0) << budget.err;
  // What the simplifier estimates it moved the surface by, in the model's
  // units and as a share of its size.
  EXPECT_NE(budget.out.find("; the surface moved by about "), std::string::npos) << budget.out;
  EXPECT_NE(budget.out.find("% of the model's size)"), std::string::npos) << budget.out;
  auto model = design_preview::model(path("small.brindlewax"));
  ASSERT_TRUE(model);
  EXPECT_LE(model->vertices.size() / 3, 1'000u);
}

TEST_F(Pack, RefusalsSayWhatWasExpectedAndWhatWasFound) {
  put(path("box.obj"), kTallBox);
  put(path("box.ply"), "ply\nformat ascii 1.0\nelement vertex 3\n");
  put(path("existing.brindlewax"), "the user's document");
  // Holds an escape byte and the UTF-8 form of the control character U+009B. The expected message
  // shows both as printable text.
  put(path("steer.obj"), "v \x1b[2J\xc2\x9b 0 0\n");
  const Bytes png = test_support::two_colour_png(4, 4, 0xFF0000, 0x0000FF);
  put(path("picture.png"), std::string(png.begin(), png.end()));
  // The same picture under an OBJ name, so the refusal has to come from the contents and not from
  // the file's name.
  put(path("picture.obj"), std::string(png.begin(), png.end()));
  const Bytes wide = test_support::two_colour_png(5000, 100, 0xFF0000, 0x0000FF);
  put(path("wide.png"), std::string(wide.begin(), wide.end()));
  Bytes stl(80, 0);
  design_writer::append_u32(stl, 10);
  // 34 bytes short of the 584 that the count of ten calls for.
  stl.resize(550, 0);  // ten triangles take 584 bytes
  put(path("cut.stl"), std::string(stl.begin(), stl.end()));
  Bytes solid(stl.begin(), stl.begin() + 84);
  std::memcpy(solid.data(), "solid exported", 14);
  // Byte 80 is the low byte of the little-endian count, so this turns 10 into 11 while the size
  // below stays that of ten triangles.
  solid[80] = 11;  // ten triangles follow, the count says eleven
  solid.resize(584, 0);
  put(path("lying.stl"), std::string(solid.begin(), solid.end()));

  // Shared by the cases, so one document written by mistake fails the check that it does not
  // exist.
  const std::string out = path("out.brindlewax");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{path("box.obj"), path("existing.brindlewax")},
       "existing.brindlewax exists; --force replaces it"},
      {{"--force", path("box.obj"), path("box.obj")}, "box.obj is the mesh file itself"},
      {{"--thumbnail", path("wide.png"), path("box.obj"), out},
       "wide.png is 5,000 x 100 pixels; the extensions take 1 to 4,096 pixels a side"},
      {{path("cut.stl"), out},
       "cut.stl: expected an STL file, but as a binary STL, its header counts 10 triangles, which "
       "take 84 + 50 × 10 = 584 bytes, but the file is 550 bytes"},
      {{path("lying.stl"), out},
       "header counts 11 triangles, which take 84 + 50 × 11 = 634 bytes, but the file is 584 "
       "bytes"},
      {{path("box.ply"), out}, "box.ply: expected an OBJ or STL file, found a PLY file"},
      {{path("picture.png"), out}, "picture.png: expected an OBJ or STL file, found a PNG picture"},
      {{path("picture.obj"), out}, "picture.obj: expected an OBJ file, found a PNG picture"},
      {{"--preview-bundle", path("nowhere"), path("box.obj"), out},
       "cannot run the preview extension " + path("nowhere") +
           "/Contents/MacOS/brindlewax_preview_extension: No such file or directory; "
           "--thumbnail FILE gives a picture instead"},
      {{"-t", path("box.obj"), out}, "unknown option -t"},
      {{"--mesh-version", "3", path("box.obj"), out}, "--mesh-version must be 1 or 2"},
      {{"--max-triangles", "100001", path("box.obj"), out},
       "--max-triangles must be a whole number from 1 to 100,000"},
      {{path("box.obj")}, "expected MESH and OUTPUT, got one"},
      // Words from the file reach the terminal escaped.
      {{path("steer.obj"), out}, "line 1: not a number: \\x1b[2J\\u009b"},
  };
  for (const Case& c : cases) {
    const Outcome run = pack(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The refusal belongs on the error stream alone, so a script reading the output gets nothing.
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out)) << c.says;
  }
  // Checked after all the cases: neither the existing document nor a mesh named as its own output
  // may have been touched.
  EXPECT_EQ(slurp(path("existing.brindlewax")), "the user's document");
  EXPECT_EQ(slurp(path("box.obj")), kTallBox);
}

TEST_F(Pack, HelpVersionAndTheEndOfOptions) {
  const Outcome help = pack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: design-pack [options] [--] MESH OUTPUT\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  const Outcome version = pack({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("design-pack ") + BW_PRODUCT_VERSION + "\n");

  // After "--", names that look like options are files; one triangle is
  // "1 triangle".
  put(path("--force.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const Bytes png = test_support::two_colour_png(4, 4, 0xFF0000, 0x0000FF);
  put(path("t.png"), std::string(png.begin(), png.end()));
  // These names are relative and resolve in the test's folder, where `pack` starts the tool.
  // Without `--`, the mesh name would be read as an option.
  const Outcome run = pack({"--thumbnail", "t.png", "--", "--force.obj", "-out.brindlewax"});
  EXPECT_EQ(run.status, 0) << run.err;
  // With a picture supplied, the summary has no words about a drawn thumbnail.
  EXPECT_EQ(run.out, "-out.brindlewax: 1 mesh, 1 triangle, stream 108 bytes\n");
  EXPECT_TRUE(design_preview::model(path("-out.brindlewax")));
}

// OUTPUT on a file system too full for the new document: the old one stays
// as it was and nothing else is left behind.
TEST_F(Pack, AFullFileSystemLeavesTheExistingDocument) {
  const std::string mount = path("small");
  fs::create_directories(mount);
  // Mounting needs privileges that many test environments lack, so the test is skipped there and
  // not failed.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    // Runs on every way out of the test, a failed assertion included. MNT_DETACH takes the mount
    // away from the tree even while something still uses it.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  // Lies outside the small file system, so only the output has to fit there.
  put(path("sphere.obj"), bumpy_sphere(60, 60));  // about 170 KB as a document
  const std::string document = mount + "/sphere.brindlewax";
  put(document, "the user's document, 685 bytes in real life");
  // Fill what is left.
  {
    std::ofstream filler(mount + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes blocks until one fails, which leaves no room for a new document beside the old one.
    // The inner scope closes the file before the tool runs.
    while (filler.write(block.data(), block.size())) {
    }
  }
  const Outcome run = pack({"--force", path("sphere.obj"), document});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
  EXPECT_EQ(slurp(document), "the user's document, 685 bytes in real life");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(mount)) left.push_back(entry.path().filename());
  // Directory order is not defined, so the names are sorted before comparing. An exact list also
  // catches a temporary file left behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "sphere.brindlewax"}));
}

// Huge inputs are refused after reading no more than the limits allow:
// peak memory stays within a bound above what refusing a one-line file takes
// (which includes any sanitizer's own), far below the files' sizes.
TEST_F(Pack, ReadingStaysBoundedWhateverTheFileSize) {
  // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB
  // by default), which would count here as memory the reader holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Copied before setenv, which may invalidate the string that getenv returned.
  const std::string saved = asan ? asan : "";
  // The child inherits the environment, so the setting reaches the tool. It is added after any
  // options already there, with a colon between them.
  setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=4").c_str(), 1);
  struct Restore {
    std::string value;
    bool was_set;
    // Tells a variable that was unset from one that was empty, and restores either as it was.
    ~Restore() { was_set ? (void)setenv("ASAN_OPTIONS", value.c_str(), 1) : (void)unsetenv("ASAN_OPTIONS"); }
  } restore{saved, asan != nullptr};
  put(path("one-line.obj"), "v 0 0 0\n");
  // One vertex and no face, so this is refused too. Its peak is the cost of starting the tool and
  // refusing, to which each case adds its allowance.
  const Outcome baseline = pack({path("one-line.obj"), path("none.brindlewax")});
  ASSERT_EQ(baseline.status, 2) << baseline.err;
  {
    // Ten million vertices, 200 MB.
    std::ofstream obj(path("ten-million.obj"), std::ios::binary);
    std::string block;
    // A line is 20 bytes, so a block is 200 kB, and a thousand blocks make the 200 MB without
    // holding them in memory here.
    for (int i = 0; i < 10'000; ++i) block += "v 0.000 0.000 0.000\n";
    for (int i = 0; i < 1'000; ++i) obj.write(block.data(), block.size());
  }
  {
    const int fd = ::open(path("sparse.obj").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Extends the empty file to 1 GiB of zero bytes without writing them.
    ASSERT_EQ(::ftruncate(fd, 1l << 30), 0);
    ::close(fd);
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
    // Multiplied by 1024 below because the peak is in KiB: 32 MiB allows 32,768 KiB more than the
    // baseline.
    long bound_mib;  // above the baseline
  } cases[] = {
      {{path("ten-million.obj"), path("a.brindlewax")}, "more than 349,525 vertices", 32},
      // The 2,000,000 positions simplifying may hold take 48 MB.
      {{"--simplify", path("ten-million.obj"), path("b.brindlewax")},
       "more than 2,000,000 vertices",
       96},
      {{path("sparse.obj"), path("c.brindlewax")},
       "expected an OBJ file (text), found binary data",
       32},
  };
  for (const Case& c : cases) {
    const Outcome run = pack(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_LT(run.peak_kib, baseline.peak_kib + c.bound_mib * 1024)
        << c.says << "; refusing one line took " << baseline.peak_kib << " KiB";
  }
  // The fixture does not clear its folder afterwards, so the large files are removed here.
  fs::remove(path("ten-million.obj"));
  fs::remove(path("sparse.obj"));
}

}  // namespace
}  // namespace pack_test
