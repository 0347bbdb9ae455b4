// The built preview extension, run from the command line.
#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;

test_support::CommandResult run(const std::vector<std::string>& args) {
  return test_support::run_command(BW_PREVIEW_EXTENSION, args);
}

// Runs a copy of the extension with the environment assignments `env`
// (through /usr/bin/env), under the emulator where the build is for another
// processor.
test_support::CommandResult run_copy(std::vector<std::string> env, const fs::path& copy,
                                     const std::vector<std::string>& args) {
  std::istringstream emulator(BW_EMULATOR);
  for (std::string word; emulator >> word;) env.push_back(word);
  env.push_back(copy.string());
  env.insert(env.end(), args.begin(), args.end());
  return test_support::run_command("/usr/bin/env", env);
}

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, rows top to bottom
  std::uint32_t at(int x, int y) const { return argb[std::size_t(y) * width + x]; }
  long opaque() const {
    long n = 0;
    for (std::uint32_t p : argb) n += (p >> 24) == 255;
    return n;
  }
};

std::optional<Png> read_png(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Png png;
  png.width = cairo_image_surface_get_width(s);
  png.height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < png.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    png.argb.insert(png.argb.end(), row, row + png.width);
  }
  cairo_surface_destroy(s);
  return png;
}

std::string model_document() {
  static const std::string p =
      fixture::document("host-model.brindlewax", fixture::solid(),
                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return p;
}

std::string out(const std::string& name) {
  return fixture::temp_dir() + "/" + name;
}

// A copy of the preview bundle without its Resources, so without the
// shipped shading programs: its executable.
fs::path bundle_without_resources(const std::string& name) {
  const fs::path bare = out(name);
  const fs::path contents = fs::path(BW_PREVIEW_EXTENSION_FILE).parent_path().parent_path();
  fs::create_directories(bare / "Contents" / "MacOS");
  fs::copy_file(contents / "Info.plist", bare / "Contents" / "Info.plist",
                fs::copy_options::overwrite_existing);
  const fs::path extension =
      bare / "Contents" / "MacOS" / fs::path(BW_PREVIEW_EXTENSION).filename();
  fs::copy_file(BW_PREVIEW_EXTENSION_FILE, extension, fs::copy_options::overwrite_existing);
  return extension;
}

TEST(Host, RendersTheModelAtThePreferredSize) {
  const auto r = run({model_document(), out("model.png")});
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("model.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 800);
  EXPECT_EQ(png->height, 600);
  EXPECT_GT(png->opaque(), 1000);
  EXPECT_EQ(png->at(0, 0), 0u);  // transparent around the model
  // No thumbnail colours: this is the model, not the picture.
  EXPECT_NE(png->at(400, 200), 0xFFFF0000u);
}

// The program shipped in the bundle serves the first preview on a machine
// with no compiler and no usable cache folder.
TEST(Host, FirstPreviewNeedsNoCompilerAndNoWritableCache) {
  const std::string home = out("missing-home");
  const auto r =
      test_support::run_command(BW_PREVIEW_EXTENSION, {model_document(), out("no-compiler.png")},
                                "HOME='" + home + "' XDG_CACHE_HOME= PATH=/nonexistent ");
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("no-compiler.png"));
  ASSERT_TRUE(png);
  EXPECT_GT(png->opaque(), 1000);
  EXPECT_NE(png->at(400, 200), 0xFFFF0000u);  // the model, not the picture
  EXPECT_FALSE(fs::exists(home));
}

// A bundle whose shipped program was replaced after the build, key and
// all: the extension holds the digest of what its build shipped and loads
// nothing else from there.
TEST(Host, ShippedProgramRewrittenAfterTheBuildIsNotLoaded) {
  const std::string bundle = out("rewritten.appex"), mark = out("rewritten-program-ran");
  fs::remove_all(bundle);
  fs::remove(mark);
  fs::copy(fs::path(BW_PREVIEW_EXTENSION).parent_path().parent_path().parent_path(), bundle,
           fs::copy_options::recursive);
  const std::string programs = bundle + "/Contents/Resources/metal-programs";
  // Theirs: a library that marks that it ran, under a key that names it.
  const std::string source = out("rewritten.cpp"), planted = out("rewritten.so");
  std::FILE* f = std::fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "#include <cstdio>\n__attribute__((constructor)) static void planted() {\n"
               "  std::fclose(std::fopen(\"%s\", \"w\"));\n}\n",
               mark.c_str());
  std::fclose(f);
  const std::string rewrite =
      "set -e; cd '" + programs + "'; c++ -shared -fPIC -o '" + planted + "' '" + source +
      "'; sum=$(sha256sum '" + planted + "' | cut -d' ' -f1); size=$(stat -c %s '" + planted +
      "'); rm -f *.so; cp '" + planted +
      "' $sum.so; for k in *.key; do sed -i "
      "\"s/^object-size: .*/object-size: $size/; s/^object-sha256: .*/object-sha256: $sum/\" "
      "$k; done";
  ASSERT_EQ(std::system(rewrite.c_str()), 0);
  const std::string home = out("rewritten-home");
  const auto r = test_support::run_command(
      bundle + "/Contents/MacOS/" + fs::path(BW_PREVIEW_EXTENSION).filename().string(),
      {model_document(), out("rewritten.png")},
      "HOME='" + home + "' XDG_CACHE_HOME= PATH=/nonexistent ");
  EXPECT_FALSE(fs::exists(mark)) << r.output;
  fs::remove_all(bundle);
}

TEST(Host, SampleDocumentShowsItsModel) {
  const std::string dir = out("sample");
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("'" BW_DEMO_ASSETS "' '" + dir + "' >/dev/null").c_str()), 0);
  const std::string doc = dir + "/sample.brindlewax";
  ASSERT_EQ(std::system(("'" BW_DESIGN_PACK "' --thumbnail '" + dir + "/sample.png' '" + dir +
                         "/sample.obj' '" + doc + "' >/dev/null")
                            .c_str()),
            0);
  const auto r = run({doc, out("sample.png"), "--size", "400x300"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("sample.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 400);
  EXPECT_EQ(png->height, 300);
  // The model fills part of the view, centred, on transparency.
  EXPECT_GT(png->opaque(), 400 * 300 / 20);
  EXPECT_LT(png->opaque(), 400 * 300 / 2);
  EXPECT_EQ(png->at(0, 0), 0u);
}

TEST(Host, DragScrollAndPinchChangeThePicture) {
  ASSERT_EQ(run({model_document(), out("still.png"), "--size", "200x150"}).status, 0);
  const auto dragged =
      run({model_document(), out("dragged.png"), "--size", "200x150", "--drag", "100,75:150,75"});
  ASSERT_EQ(dragged.status, 0) << dragged.output;
  const auto back = run(
      {model_document(), out("back.png"), "--size", "200x150", "--drag", "100,75:150,75:100,75"});
  ASSERT_EQ(back.status, 0) << back.output;
  const auto zoomed =
      run({model_document(), out("zoomed.png"), "--size", "200x150", "--scroll", "50,precise"});
  ASSERT_EQ(zoomed.status, 0) << zoomed.output;
  const auto pinched =
      run({model_document(), out("pinched.png"), "--size", "200x150", "--pinch", "-0.5"});
  ASSERT_EQ(pinched.status, 0) << pinched.output;

  std::optional<Png> still = read_png(out("still.png")), turned = read_png(out("dragged.png")),
                     returned = read_png(out("back.png")), larger = read_png(out("zoomed.png")),
                     smaller = read_png(out("pinched.png"));
  ASSERT_TRUE(still && turned && returned && larger && smaller);
  EXPECT_NE(still->argb, turned->argb);
  EXPECT_EQ(still->argb, returned->argb);
  EXPECT_GT(larger->opaque(), still->opaque());
  EXPECT_LT(smaller->opaque(), still->opaque());
}

TEST(Host, SizeAndScaleGiveThePixelSizeAndFramesAreWrittenOneByOne) {
  const std::string frames = out("frames");
  const auto r = run({model_document(), out("scaled.png"), "--size", "120x90", "--scale", "2",
                      "--drag", "60,45:70,45:80,45:90,45", "--frames", frames});
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("scaled.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 240);
  EXPECT_EQ(png->height, 180);
  // The first frame at scale 1 when the view is sized, one when it moves to
  // the screen of scale 2, then one per drag event.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(frames)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame-0001.png", "frame-0002.png", "frame-0003.png",
                                             "frame-0004.png", "frame-0005.png"}));
  std::optional<Png> first = read_png(frames + "/frame-0001.png"),
                     last = read_png(frames + "/frame-0005.png");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->width, 120);
  EXPECT_EQ(last->argb, png->argb);
  // Frames are the user's own: the folder is made for them alone.
  EXPECT_EQ(fs::status(frames).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Host, DocumentWithoutAUsableMeshShowsItsThumbnailScaledToFit) {
  const std::string doc = fixture::document("host-thumbnail.brindlewax", fixture::broken_preview(),
                                            fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  const auto r = run({doc, out("thumbnail.png"), "--size", "300x300", "--drag", "10,10:200,200"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("thumbnail.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 300);
  EXPECT_EQ(png->height, 300);
  // 400 × 200 fitted into 300 × 300: 300 × 150, centred.
  EXPECT_EQ(png->at(150, 50), 0u);
  EXPECT_EQ(png->at(150, 100), 0xFFFF0000u);
  EXPECT_EQ(png->at(150, 200), 0xFF0000FFu);
  EXPECT_EQ(png->at(150, 250), 0u);
}

TEST(Host, DocumentWithNeitherExitsOneAndWritesNothing) {
  const std::string doc =
      fixture::document("host-neither.brindlewax", fixture::broken_preview(), std::nullopt);
  const auto r = run({doc, out("neither.png"), "--frames", out("neither-frames")});
  EXPECT_EQ(r.status, 1);
  // The error, then the inspector's reasons for both parts.
  const std::string prefix = std::string(fs::path(BW_PREVIEW_EXTENSION).filename()) + ": " + doc;
  EXPECT_EQ(r.output, prefix + ": NSCocoaErrorDomain error 259\n" + prefix +
                          ": no 3D view (manifest.json_syntax: cache/preview.json (10 bytes) is "
                          "not one well-formed JSON value (syntax, UTF-8, or bytes after the "
                          "value)); no picture (archive.missing_member: cache/thumbnail.png is not "
                          "in the archive)\n");
  EXPECT_FALSE(fs::exists(out("neither.png")));
  EXPECT_TRUE(fs::is_empty(out("neither-frames")));
}

TEST(Host, OutputThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
  test_support::expect_non_regular_outputs_left_alone(
      [](const std::string& output, const std::string& prefix) {
        return test_support::run_command(BW_PREVIEW_EXTENSION,
                                         {model_document(), output, "--size", "64x48"}, prefix);
      });
}

TEST(Host, EveryKindOfCallerReadsThePicture) {
  test_support::expect_every_caller_reads_the_picture(
      [](const std::string& output, const std::string& prefix) {
        return test_support::run_command(BW_PREVIEW_EXTENSION,
                                         {model_document(), output, "--size", "64x48"}, prefix);
      },
      64, 48);
}

TEST(Host, WriterKilledPartWayLeavesTheEarlierOutputWhole) {
  test_support::expect_output_survives_a_killed_writer(
      [](const std::string& output, const std::string& prefix) {
        return test_support::run_command(BW_PREVIEW_EXTENSION, {model_document(), output}, prefix);
      });
}

// A frame that runs past the GPU's time limit is stopped and shows nothing;
// the host says so instead of writing a picture.
TEST(Host, FrameStoppedByTheGpuTimeLimitWritesNoPicture) {
  const std::string doc =
      fixture::document("host-slow-frame.brindlewax", fixture::stacked_full_view_triangles(),
                        fixture::two_colour_png(40, 20, 0xFF0000, 0x0000FF));
  const auto r = test_support::run_command(BW_PREVIEW_EXTENSION, {doc, out("slow.png")},
                                           "SWGPU_COMMAND_TIME_LIMIT_MS=100 ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(": the GPU stopped 1 frame(s) that ran past its time limit of 100 ms"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(out("slow.png")));
}

// A picture with partly transparent colours stands in for a model that cannot
// be shown: the file holds each colour as the screen shows it, back from the
// premultiplied value that is composited, as straight RGBA.
TEST(Host, PartlyTransparentPictureKeepsItsStraightColours) {
  struct Block {
    std::array<std::uint8_t, 4> picture;  // straight RGBA
    std::array<int, 4> shown;
  };
  const Block blocks[] = {
      {{200, 100, 30, 128}, {199, 100, 30, 128}},  // 200 × 128 / 255 rounds to 100
      {{201, 77, 3, 37}, {200, 76, 0, 37}},
      {{10, 250, 90, 1}, {0, 255, 0, 1}},  // at alpha 1 a colour is 0 or 1
      {{255, 255, 255, 254}, {255, 255, 255, 254}},
      {{64, 32, 16, 255}, {64, 32, 16, 255}},
      {{90, 80, 70, 0}, {0, 0, 0, 0}},
  };
  constexpr int kBlock = 20;
  const int width = kBlock * static_cast<int>(std::size(blocks));
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < kBlock; ++y)
    for (const Block& b : blocks)
      for (int x = 0; x < kBlock; ++x) rgba.insert(rgba.end(), b.picture.begin(), b.picture.end());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = kBlock;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  test_support::Bytes picture(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, picture.data(), &size, 0, rgba.data(), 0, nullptr));
  const std::string document =
      fixture::document("host-translucent.brindlewax", fixture::broken_preview(), picture);

  const std::string size_arg = std::to_string(width) + "x" + std::to_string(kBlock);
  const auto r = run({document, out("translucent.png"), "--size", size_arg});
  ASSERT_EQ(r.status, 0) << r.output;
  png_image shown{};
  shown.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&shown, out("translucent.png").c_str()));
  ASSERT_EQ(shown.width, image.width);
  ASSERT_EQ(shown.height, image.height);
  shown.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(shown));
  ASSERT_TRUE(png_image_finish_read(&shown, nullptr, pixels.data(), 0, nullptr));
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    SCOPED_TRACE(i);
    const std::size_t at = (std::size_t{kBlock / 2} * width + i * kBlock + kBlock / 2) * 4;
    EXPECT_EQ((std::array<int, 4>{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]}),
              blocks[i].shown);
  }
}

// A usable model that cannot be drawn because its shading program is not
// shipped (a bundle without Resources) and no compiler can build it: the
// picture stands in, or error 259 without one, and the host's line says why
// the 3D view fell back.
TEST(Host, NamesTheMissingCompilerWhenTheModelFallsBack) {
  const fs::path extension = bundle_without_resources("bare.appex");
  const std::string cache = out("empty-cache");
  fs::create_directories(cache);
  const std::string with_picture =
      fixture::document("host-nocompiler.brindlewax", fixture::solid(),
                        fixture::two_colour_png(40, 20, 0xFF0000, 0x0000FF));
  const std::string without =
      fixture::document("host-nocompiler-none.brindlewax", fixture::solid(), std::nullopt);
  const std::string why =
      "the 3D view could not be made: the shading program did not compile: cannot run the "
      "compiler '/nonexistent/c++'";
  auto run_without_compiler = [&](const std::string& doc, const std::string& png) {
    return run_copy({"CXX=/nonexistent/c++", "XDG_CACHE_HOME=" + cache}, extension, {doc, png});
  };

  const auto shown = run_without_compiler(with_picture, out("nocompiler.png"));
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_EQ(shown.output, std::string(fs::path(BW_PREVIEW_EXTENSION).filename()) + ": " +
                              with_picture + ": " + why + ": not found; showing the picture\n");
  EXPECT_TRUE(read_png(out("nocompiler.png")));

  const auto refused = run_without_compiler(without, out("nocompiler-none.png"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("error 259\n"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find(
                ": no 3D view (" + why +
                ": not found); no picture (archive.missing_member: cache/thumbnail.png is "
                "not in the archive)\n"),
            std::string::npos)
      << refused.output;
}

// A cache on a full file system, with no shipped program (a bundle without
// Resources): the program compiles privately and the model is shown, even
// for a document that has no picture to fall back on.
TEST(Host, CacheOnAFullFileSystemStillShowsTheModel) {
  const fs::path extension = bundle_without_resources("bare-full.appex");
  const std::string full = out("full-cache");
  fs::create_directories(full);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + full + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  const int filled = std::system(
      ("mkdir -m 700 '" + full + "/cache' && (cat /dev/zero > '" + full + "/filler') 2>/dev/null")
          .c_str());
  (void)filled;  // cat ends when the file system is full
  const std::string without =
      fixture::document("host-full-cache.brindlewax", fixture::solid(), std::nullopt);
  const auto r =
      run_copy({"XDG_CACHE_HOME=" + full + "/cache"}, extension, {without, out("full-cache.png")});
  std::system(("umount -l '" + full + "'").c_str());
  ASSERT_EQ(r.status, 0) << r.output;
  std::optional<Png> png = read_png(out("full-cache.png"));
  ASSERT_TRUE(png);
  EXPECT_GT(png->opaque(), 1000);
}

// --help and --version answer on standard output and succeed; after `--`
// every word is a file name, whatever it looks like.
TEST(HostCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "usage: brindlewax_preview_extension INPUT OUTPUT.png [--size WxH]"},
      {{"--window", "--help"}, "usage: brindlewax_preview_extension INPUT OUTPUT.png [--size WxH]"},
      {{"--version"}, "brindlewax_preview_extension " BW_PRODUCT_VERSION "\n"},
  };
  for (const auto& [args, start] : cases) {
    SCOPED_TRACE(args.back());
    const auto r = test_support::run_for_standard_output(BW_PREVIEW_EXTENSION, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, start.size()), start) << r.output;
  }
}

TEST(HostCommandLine, AfterDoubleDashEveryWordIsAFileName) {
  const auto r = run({"--", "--frames=x.brindlewax", out("dashes.png")});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(": --frames=x.brindlewax: NSCocoaErrorDomain error 259\n"),
            std::string::npos)
      << r.output;
  const auto shown = run({"--size", "64x48", "--", model_document(), out("dashes.png")});
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_TRUE(read_png(out("dashes.png")));
}

// A request past its time limit stops with a message and leaves nothing in
// the output's folder (the limit is lowered for the test; 20 s otherwise).
TEST(HostLimits, RequestPastItsTimeLimitExitsOneAndWritesNothing) {
  const std::string dir = out("time-limit");
  fs::create_directories(dir);
  const auto r = test_support::run_command(
      BW_PREVIEW_EXTENSION, {model_document(), dir + "/out.png", "--size", "1600x1200"},
      "BRINDLEWAX_REQUEST_TIME_LIMIT_MS=1 ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "brindlewax_preview_extension: " + model_document() +
                          ": the request took longer than its limit of 0.001 s and was stopped; "
                          "nothing is written\n");
  EXPECT_EQ(test_support::folder_names(dir), std::vector<std::string>{});
}

// However large the scale, the picture's memory is bounded: past its pixel
// budget a request is refused before anything is drawn.
TEST(HostLimits, PictureOverItsPixelBudgetIsRefusedBeforeDrawing) {
  const std::vector<std::string> args = {model_document(), out("huge.png"), "--size",
                                         "1000x1000",      "--scale",       "8"};
  const auto r = run(args);
  EXPECT_EQ(r.status, 64) << r.output;
  EXPECT_NE(r.output.find("1000 x 1000 points at scale 8 is more than 33554432 pixels in all"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(out("huge.png")));
  // 8000 x 8000 pixels would take over 500 MB; a refusal takes a few.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv = {const_cast<char*>(BW_PREVIEW_EXTENSION)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(BW_PREVIEW_EXTENSION, argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024);  // KiB
}

// A preview process maps no GTK: the window is a module of its own, loaded
// for --window only.
TEST(HostExecutable, MapsNoWindowToolkit) {
  const std::string objects = test_support::loaded_objects(BW_PREVIEW_EXTENSION);
  ASSERT_NE(objects.find("libobjc"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("libgtk"), std::string::npos) << objects;
  EXPECT_TRUE(fs::exists(fs::path(BW_PREVIEW_EXTENSION).parent_path() / BW_WINDOW_MODULE));
}

// cairo and the X11 libraries it brings cost a preview process more to map
// than anything a model's preview draws with them: only a picture shown in
// place of the model loads it.
TEST(HostExecutable, OnlyPicturePreviewsLoadCairo) {
  const std::string picture =
      fixture::document("mapped-picture.brindlewax", fixture::broken_preview(),
                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool loads_cairo;
  };
  const Case cases[] = {
      {"model", {model_document(), out("mapped-model.png")}, false},
      {"model_frames",
       {model_document(), out("mapped-frames.png"), "--size", "120x90", "--drag", "10,10:60,40",
        "--frames", out("mapped-frames")},
       false},
      {"picture", {picture, out("mapped-picture.png"), "--size", "300x300"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = test_support::run_command(BW_PREVIEW_EXTENSION, c.args, "LD_DEBUG=files ");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.find("file=libobjc"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("file=libcairo") != std::string::npos, c.loads_cairo) << r.output;
  }
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

const UsageCase kUsage[] = {
    {"no_arguments", {}},
    {"output_missing", {"in.brindlewax"}},
    {"size_without_height", {"a", "b.png", "--size", "300"}},
    {"zero_scale", {"a", "b.png", "--scale", "0"}},
    {"drag_of_one_point", {"a", "b.png", "--drag", "1,2"}},
    {"scroll_with_a_wrong_suffix", {"a", "b.png", "--scroll", "3,fast"}},
    {"pinch_not_a_number", {"a", "b.png", "--pinch", "big"}},
    {"unknown_option", {"a", "b.png", "--rotate", "90"}},
    {"window_with_an_output", {"--window", "a", "b.png"}},
    {"stats_without_a_window", {"a", "b.png", "--stats"}},
};

class HostUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(HostUsage, PrintsTheUsageAndExits64) {
  const auto r = run(GetParam().args);
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.output.find("usage: brindlewax_preview_extension INPUT OUTPUT.png"),
            std::string::npos)
      << r.output;
}

INSTANTIATE_TEST_SUITE_P(Arguments, HostUsage, ::testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
