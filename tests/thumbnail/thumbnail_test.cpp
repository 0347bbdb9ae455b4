/*
 * Tests thumbnail creation at three levels: the size arithmetic and drawing function called
 * directly, the Objective-C provider class called through its selector, and the built extension
 * run as a separate process. Table-driven cases feed the parameterized tests, and the documents
 * they need are written into a temporary folder when a case runs. The in-process tests pass a
 * request and a completion block to the provider, then draw the reply into a bitmap and read
 * pixels back. They also compare object, descriptor and reference counts, so the order of
 * registering, draining pools and counting matters. The process tests judge exit status, messages,
 * the written PNG and the libraries loaded.
 */
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "macos/foundation.hpp"
#include "standin/bitmap.hpp"
#include "standin/quicklook.hpp"
#include "test_support.hpp"
#include "thumbnail/provider.hpp"
#include "writer/zip_builder.hpp"

namespace {

using design_writer::Bytes;
using macos::cls;
using macos::Object;
using macos::sel;
namespace fs = std::filesystem;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Every ordered comparison with NaN is false, so a lone test such as side <= 0 lets it through.
// That is why NaN gets its own cases beside zero, negative and infinite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- fit ---

struct FitCase {
  const char* name;
  std::uint32_t w, h;
  CGSize maximum;
  CGFloat scale;
  std::optional<CGSize> context;  // nothing: the error
  // The drawing rectangle is the context size times the effective scale: a 256 × 128 context at
  // scale 2 gives 512 × 256. A scale that is zero, negative or not finite counts as 1.
  CGSize rect;
};

const FitCase kFitCases[] = {
    {"wide_into_square_at_scale_2", 400, 200, {256, 256}, 2, CGSize{256, 128}, {512, 256}},
    {"small_picture_scaled_up", 100, 50, {1024, 1024}, 1, CGSize{1024, 512}, {1024, 512}},
    {"sliver", 4096, 1, {64, 64}, 1, CGSize{64, 0.015625}, {64, 0.015625}},
    {"tall_into_wide", 100, 400, {300, 200}, 1, CGSize{50, 200}, {50, 200}},
    {"scale_zero_draws_at_1", 400, 200, {256, 256}, 0, CGSize{256, 128}, {256, 128}},
    {"negative_scale_draws_at_1", 400, 200, {256, 256}, -3, CGSize{256, 128}, {256, 128}},
    {"infinite_scale_draws_at_1", 400, 200, {256, 256}, kInf, CGSize{256, 128}, {256, 128}},
    {"nan_scale_draws_at_1", 400, 200, {256, 256}, kNaN, CGSize{256, 128}, {256, 128}},
    {"zero_width", 400, 200, {0, 256}, 1, std::nullopt, {}},
    {"zero_height", 400, 200, {256, 0}, 1, std::nullopt, {}},
    {"negative_side", 400, 200, {-256, 256}, 1, std::nullopt, {}},
    {"infinite_side", 400, 200, {kInf, 256}, 1, std::nullopt, {}},
    {"nan_side", 400, 200, {256, kNaN}, 1, std::nullopt, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FitCase. Without it a failing case is printed as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.name;
}

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, ContextAndRectangle) {
  const FitCase& c = GetParam();
  std::optional<thumbnail::Fit> f = thumbnail::fit(c.w, c.h, c.maximum, c.scale);
  ASSERT_EQ(f.has_value(), c.context.has_value());
  // The assertion above has already matched the error cases, which have no sizes to compare.
  if (!f) return;
  // Exact comparison of doubles is intended: the expected values are whole numbers or, for
  // 0.015625, a power of two, so each has an exact binary form.
  EXPECT_EQ(f->context.width, c.context->width);
  EXPECT_EQ(f->context.height, c.context->height);
  EXPECT_EQ(f->rect.origin.x, 0);
  EXPECT_EQ(f->rect.origin.y, 0);
  EXPECT_EQ(f->rect.size.width, c.rect.width);
  EXPECT_EQ(f->rect.size.height, c.rect.height);
}

// The case name becomes part of the test name, so it must be unique within its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, FitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- fixtures ---

using test_support::temp_dir;
using test_support::two_colour_png;
using test_support::undecodable_png;

// Writes a design document and returns its path. With no thumbnail the cache member is left out
// altogether, which is how the missing-member cases are made. Names should differ between
// documents, since they serve as file names in the temporary folder.
std::string document(const std::string& name, std::optional<Bytes> thumbnail,
                     design_writer::MemberOptions options = {}) {
  design_writer::ZipBuilder zip = design_writer::make_design_document();
  if (thumbnail) zip.add("cache/thumbnail.png", std::move(*thumbnail), options);
  std::string path = temp_dir() + "/" + name;
  zip.write(path);
  return path;
}

// A path of exactly `n` bytes to a copy of the document at `source`.
std::string path_of_length(const std::string& source, std::size_t n) {
  // File systems limit a single name as well as the whole path, so the length is built up from
  // nested folders of 200-byte names.
  std::string dir = temp_dir() + "/long";
  fs::create_directories(dir);
  // Going on only while more than 222 bytes are missing leaves a final name of 21 to 221 bytes
  // after a pass. With a 30-byte folder and n = 1023, four passes of 201 bytes give 834; the slash
  // makes 835 and the file name takes the remaining 188.
  while (dir.size() + 1 + 200 + 1 + 20 < n) {
    dir += "/" + std::string(200, 'd');
    fs::create_directories(dir);
  }
  std::string path = dir + "/";
  // The subtraction is unsigned, so n must not be smaller than the folder path with its slash.
  path += std::string(n - path.size(), 'f');
  fs::copy_file(source, path, fs::copy_options::overwrite_existing);
  return path;
}

// Listing the folder opens a descriptor of its own, which is counted too. The number is therefore
// only good for comparing with another result of this function, where the extra one cancels out.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// --- one request, as Quick Look makes it ---

struct Outcome {
  // Counted rather than flagged, so that a second completion shows up as well as a missing one.
  int calls = 0;
  Object reply;
  Object error;
};

// Writes through a pointer, so the result reaches the caller's Outcome even if the block is
// copied. That Outcome has to outlive the last call of the block.
struct Handler {
  Outcome* out;
  void operator()(id reply, id error) {
    ++out->calls;
    // Retained because the arguments need not outlive the callback; the tests look at them after
    // the provider has returned and after pools have drained.
    out->reply = Object::retain(reply);
    out->error = Object::retain(error);
  }
};

// Makes a fresh provider, sends it one request and returns what the handler received. Registration
// comes first because the class is looked up by name. Both the block and the Outcome it points to
// are locals here, so this relies on the provider completing before the send returns.
Outcome request(id url, CGSize maximum, CGFloat scale) {
  thumbnail::register_classes();
  Object req = Object::adopt(standin::make_thumbnail_request(url, maximum, scale));
  // alloc and init hand over a reference the caller owns, so it is adopted; retaining it as well
  // would leak the provider and upset the object counts.
  Object provider = Object::adopt(macos::send(
      macos::send(cls<"BrindlewaxThumbnailProvider">(), sel<"alloc">()), sel<"init">()));
  Outcome out;
  macos::StackBlock<Handler, void, id, id> handler(Handler{&out});
  macos::send<void>(provider.get(), sel<"provideThumbnailForFileRequest:completionHandler:">(),
                    req.get(), handler.get());
  return out;
}

// Passes the path as raw bytes, which lets the non-UTF-8 case reach the provider unchanged. The
// caller gets no reference of its own and has to retain the URL before draining the pool.
id file_url(const std::string& path) {
  return macos::send(cls<"NSURL">(),
                     sel<"fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:">(),
                     path.c_str(), static_cast<BOOL>(NO), static_cast<id>(nil));
}

// kNotDrawn means a reply does arrive, with its context size, but its drawing block answers NO.
enum class Expect { kError, kDrawn, kNotDrawn };

struct ProvideCase {
  const char* name;
  // A function rather than a ready URL, so that documents are written when the test runs and not
  // while the table is being initialized.
  std::function<id()> url;
  CGSize maximum;
  CGFloat scale;
  Expect expect;
  CGSize context;  // when a reply is expected
};

// Written on the first call and shared from then on. Later calls return the same path without
// writing again, so a test that moves or changes the file has to put it back.
std::string valid_document() {
  static const std::string path =
      document("valid.brindlewax", two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return path;
}

const ProvideCase kProvideCases[] = {
    {"valid_document",
     [] { return file_url(valid_document()); },
     {256, 256},
     2,
     Expect::kDrawn,
     {256, 128}},
    {"zero_side_with_a_valid_document",
     [] { return file_url(valid_document()); },
     {0, 256},
     1,
     Expect::kError,
     {}},
    {"nan_side", [] { return file_url(valid_document()); }, {kNaN, 256}, 1, Expect::kError, {}},
    {"infinite_side",
     [] { return file_url(valid_document()); },
     {256, kInf},
     1,
     Expect::kError,
     {}},
    {"negative_side", [] { return file_url(valid_document()); }, {256, -1}, 1, Expect::kError, {}},
    {"missing_thumbnail",
     [] { return file_url(document("none.brindlewax", std::nullopt)); },
     {256, 256},
     1,
     Expect::kError,
     {}},
    {"thumbnail_over_the_limit",
     [] {
       // One byte more than the limit must be refused up front, while the next case, exactly at
       // the limit, gets a reply. Storing the member uncompressed keeps its size in the archive
       // the same as its size when read.
       return file_url(document("huge.brindlewax",
                                undecodable_png(64, 64, design_preview::kThumbnailLimit + 1),
                                {.method = design_writer::kStored}));
     },
     {256, 256},
     1,
     Expect::kError,
     {}},
    {"thumbnail_at_the_limit_that_does_not_decode",
     [] {
       // The 64 × 32 picture still yields a 256 × 128 reply, so the size is known without decoding
       // the pixels, and the bad data shows only when the reply is drawn.
       return file_url(document("garbage.brindlewax",
                                undecodable_png(64, 32, design_preview::kThumbnailLimit),
                                {.method = design_writer::kStored}));
     },
     {256, 256},
     1,
     Expect::kNotDrawn,
     {256, 128}},
    {"missing_file",
     [] { return file_url(temp_dir() + "/absent.brindlewax"); },
     {256, 256},
     1,
     Expect::kError,
     {}},
    {"other_scheme",
     [] {
       // The path part names a document that exists, so the error cannot come from a missing file.
       Object s = macos::make_string("https://localhost" + valid_document());
       return macos::send(cls<"NSURL">(), sel<"URLWithString:">(), s.get());
     },
     {256, 256},
     1,
     Expect::kError,
     {}},
    {"path_of_1023_bytes",
     [] { return file_url(path_of_length(valid_document(), 1023)); },
     {256, 256},
     1,
     Expect::kDrawn,
     {256, 128}},
    {"path_of_1024_bytes",
     [] { return file_url(path_of_length(valid_document(), 1024)); },
     {256, 256},
     1,
     Expect::kError,
     {}},
    {"non_utf8_path",
     [] {
       // The bytes FF and FE never occur in UTF-8, and 80 cannot start a character. The dot also
       // ends the last hex escape; a hex digit there would be taken into it.
       std::string path = temp_dir() + "/\xff\xfe\x80.brindlewax";
       fs::copy_file(valid_document(), path, fs::copy_options::overwrite_existing);
       return file_url(path);
     },
     {256, 256},
     1,
     Expect::kDrawn,
     {256, 128}},
};

void PrintTo(const ProvideCase& c, std::ostream* os) {
  *os << c.name;
}

class ProvideTest : public ::testing::TestWithParam<ProvideCase> {};

// Runs one request and checks its result, then that objects and descriptors are back at their
// earlier counts. The baseline is taken only after registration, document creation and a pool
// drain, so lasting or leftover objects from the setup do not count against the request.
TEST_P(ProvideTest, CompletesOnceAndLeavesNothingBehind) {
  const ProvideCase& c = GetParam();
  thumbnail::register_classes();
  // Keeps the URL alive across the drain below, so that it is in the object count both before and
  // after.
  Object held = Object::retain(c.url());
  standin::drain_autorelease_pool();
  const long live = standin::live_objects();
  const int fds = open_descriptors();
  {
    Outcome out = request(held.get(), c.maximum, c.scale);
    EXPECT_EQ(out.calls, 1);
    if (c.expect == Expect::kError) {
      ASSERT_FALSE(out.reply);
      ASSERT_TRUE(out.error);
      EXPECT_EQ(standin::string_bytes(macos::send(out.error.get(), sel<"domain">())),
                "NSCocoaErrorDomain");
      EXPECT_EQ(macos::send<macos::NSInteger>(out.error.get(), sel<"code">()), 259);
      EXPECT_EQ(macos::send(out.error.get(), sel<"userInfo">()), nil);
    } else {
      ASSERT_TRUE(out.reply);
      ASSERT_FALSE(out.error);
      CGSize size = standin::reply_context_size(out.reply.get());
      EXPECT_EQ(size.width, c.context.width);
      EXPECT_EQ(size.height, c.context.height);
      // A bitmap has whole pixels, so fractional scaled sizes round up. For the valid document
      // this gives 256 × 2 = 512 by 128 × 2 = 256.
      const auto w = static_cast<std::size_t>(std::ceil(size.width * c.scale));
      const auto h = static_cast<std::size_t>(std::ceil(size.height * c.scale));
      CGContextRef context = standin::bitmap_context_create(w, h);
      EXPECT_EQ(standin::reply_draw(out.reply.get(), context), c.expect == Expect::kDrawn);
      if (c.expect == Expect::kDrawn) {
        // The picture fills the whole scaled rectangle: red on top, blue below.
        EXPECT_EQ(standin::bitmap_context_pixel(context, 0, 0), 0xFFFF0000u);
        // Pixels read as alpha, red, green, blue from the highest byte down, so this is opaque
        // blue in the bottom right corner.
        EXPECT_EQ(standin::bitmap_context_pixel(context, w - 1, h - 1), 0xFF0000FFu);
        EXPECT_EQ(standin::context_interpolation_quality(context), kCGInterpolationHigh);
      }
      CGContextRelease(context);
    }
    // Drained while the Outcome still holds its references; those go at the end of this block. The
    // counts below are only meaningful after both.
    standin::drain_autorelease_pool();
  }
  EXPECT_EQ(standin::live_objects(), live);
  // Compared with zero and not with a baseline, so a Core Foundation object left over by an
  // earlier test in the same process would fail here too.
  EXPECT_EQ(standin::live_cf_objects(), 0);
  EXPECT_EQ(open_descriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProvideTest, ::testing::ValuesIn(kProvideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives up the URL, drains the pool and moves the file away before drawing, so the reply can only
// succeed from picture data it holds itself. 400 × 200 into 100 × 100 gives the 100 × 50 context.
TEST(Provider, ReplyOutlivesTheRequestAndOwnsThePicture) {
  Object url = Object::retain(file_url(valid_document()));
  Outcome out = request(url.get(), {100, 100}, 1);
  url = Object();
  standin::drain_autorelease_pool();
  fs::path moved = valid_document() + ".gone";
  fs::rename(valid_document(), moved);
  CGContextRef context = standin::bitmap_context_create(100, 50);
  EXPECT_TRUE(standin::reply_draw(out.reply.get(), context));
  // Drawing a second time shows that the first run did not use up the picture.
  EXPECT_TRUE(standin::reply_draw(out.reply.get(), context));
  CGContextRelease(context);
  // Other tests share this document and it is not written again, so it must return to its old
  // path.
  fs::rename(moved, valid_document());
}

TEST(Provider, WhatARequestAutoreleasesGoesBeforeItReturnsOnAWorkerThread) {
  // Quick Look calls on a worker thread whose own pool drains only when its
  // work item ends; the provider drains what it autoreleased itself, and what
  // the handler kept stays usable.
  Object url = Object::retain(file_url(valid_document()));
  standin::drain_autorelease_pool();
  // One request that gets a reply and one that gets an error, since both paths must clean up.
  for (CGSize maximum : {CGSize{256, 256}, CGSize{0, 256}}) {
    std::size_t left = 0;
    bool replied = false;
    std::thread worker([&] {
      Outcome out = request(url.get(), maximum, 1);
      // Pools belong to a thread, so the count has to be read on the worker, and before the drain
      // below empties it. The URL was made on the main thread and does not add to it.
      left = standin::autoreleased_on_this_thread();
      replied = out.reply && standin::reply_context_size(out.reply.get()).width == 256;
      standin::drain_autorelease_pool();
    });
    // Joining also makes the worker's writes to left and replied visible here.
    worker.join();
    EXPECT_EQ(left, 0u) << "maximum width " << maximum.width;
    EXPECT_EQ(replied, maximum.width > 0);
  }
}

// --- drawing ---

TEST(Draw, FirstRowLandsAtTheTopOfTheRectangleWhoseOriginIsBottomLeft) {
  const auto picture = std::make_shared<const design_preview::ThumbnailPicture>(
      design_preview::ThumbnailPicture{two_colour_png(2, 2, 0xFF0000, 0x00FF00), 2, 2});
  CGContextRef context = standin::bitmap_context_create(4, 4);
  ASSERT_TRUE(thumbnail::draw(context, picture, CGRect{{0, 0}, {2, 2}}));
  // Rows counted from the top of the bitmap: the 2 × 2 rectangle sits at the
  // bottom left, red above green.
  EXPECT_EQ(standin::bitmap_context_pixel(context, 0, 0), 0u);
  // Rows 0 and 1 lie above the rectangle and must stay untouched, as must column 2 to its right,
  // checked further down.
  EXPECT_EQ(standin::bitmap_context_pixel(context, 0, 1), 0u);
  EXPECT_EQ(standin::bitmap_context_pixel(context, 0, 2), 0xFFFF0000u);
  EXPECT_EQ(standin::bitmap_context_pixel(context, 1, 2), 0xFFFF0000u);
  EXPECT_EQ(standin::bitmap_context_pixel(context, 0, 3), 0xFF00FF00u);
  EXPECT_EQ(standin::bitmap_context_pixel(context, 2, 3), 0u);
  CGContextRelease(context);
  EXPECT_EQ(standin::live_cf_objects(), 0);
  EXPECT_EQ(picture.use_count(), 1);  // the provider's share went with it
}

// The failing path has to release as much as the successful one: no Core Foundation object remains
// and the test holds the only share of the picture.
TEST(Draw, UndecodableBytesAnswerNoAndFreeEverything) {
  const auto picture = std::make_shared<const design_preview::ThumbnailPicture>(
      design_preview::ThumbnailPicture{undecodable_png(8, 8, 200), 8, 8});
  CGContextRef context = standin::bitmap_context_create(8, 8);
  EXPECT_FALSE(thumbnail::draw(context, picture, CGRect{{0, 0}, {8, 8}}));
  CGContextRelease(context);
  EXPECT_EQ(standin::live_cf_objects(), 0);
  EXPECT_EQ(picture.use_count(), 1);
}

// --- definition ---

TEST(Register, SecondCallDefinesNothing) {
  thumbnail::register_classes();
  Class c = objc_getClass("BrindlewaxThumbnailProvider");
  ASSERT_NE(c, Nil);
  thumbnail::register_classes();
  EXPECT_EQ(objc_getClass("BrindlewaxThumbnailProvider"), c);
  EXPECT_EQ(class_getSuperclass(c), objc_getClass("QLThumbnailProvider"));
  // The encoding reads: returns void, 32 bytes of arguments, then self at 0, the selector at 8,
  // the request object at 16 and the block at 24. Four pointers of 8 bytes make the 32.
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(
                   c, sel<"provideThumbnailForFileRequest:completionHandler:">())),
               "v32@0:8@16@?24");
}

// Defines the class directly, past the check in register_classes, when the name is already taken.
// The statement runs in a child process, so its exit with status 1 does not end the test run, and
// the pattern is matched against the child's standard error.
TEST(RegisterDeathTest, ClassNameTakenOutsideTheGuardStops) {
  thumbnail::register_classes();
  EXPECT_EXIT(macos::ClassDefinition("BrindlewaxThumbnailProvider", cls<"QLThumbnailProvider">()),
              ::testing::ExitedWithCode(1),
              "^could not create new class BrindlewaxThumbnailProvider, perhaps a class with that "
              "name already "
              "exists\\?\n$");
}

// --- the built extension, end to end ---

test_support::CommandResult run_extension(const std::vector<std::string>& args) {
  return test_support::run_command(BW_THUMBNAIL_EXTENSION, args);
}

// Reads the size from the first 24 bytes of a PNG: an 8-byte signature, the length and type of the
// IHDR chunk, then width at 16 and height at 20, highest byte first. The bytes 00 00 01 00 give
// 256. A missing or shorter file gives nothing, which the tests use to show that no picture was
// written.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  auto be = [&](int at) {
    return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 |
           std::uint32_t{h[at + 2]} << 8 | h[at + 3];
  };
  return std::pair{be(16), be(20)};
}

struct EndToEndCase {
  const char* name;
  std::function<std::string()> input;
  std::vector<std::string> size;
  int status;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> png;
  const char* message;
  // The inspector's reason on a second line, after error 259.
  const char* reason;
};

// Without a size argument the longer side is 256, so 400 × 200 becomes 256 × 128. The sliver fits
// to 64 × 0.015625 and is written with one full row. For a file that is not a document, the
// extension's own executable serves as input: it exists and can be read but is no archive.
const EndToEndCase kEndToEnd[] = {
    {"default_size", valid_document, {}, 0, std::pair{256u, 128u}, "", nullptr},
    {"given_size", valid_document, {"100"}, 0, std::pair{100u, 50u}, "", nullptr},
    {"sliver_rounds_up_to_one_row",
     [] { return document("sliver.brindlewax", two_colour_png(4096, 1, 0x808080, 0x808080)); },
     {"64"},
     0,
     std::pair{64u, 1u},
     "",
     nullptr},
    {"missing_thumbnail",
     [] { return document("none2.brindlewax", std::nullopt); },
     {},
     1,
     std::nullopt,
     "none2.brindlewax: NSCocoaErrorDomain error 259\n",
     "none2.brindlewax: archive.missing_member: cache/thumbnail.png is not in the archive\n"},
    {"not_a_document",
     [] { return std::string(BW_THUMBNAIL_EXTENSION); },
     {},
     1,
     std::nullopt,
     "NSCocoaErrorDomain error 259\n",
     ": archive.no_end_record: not a ZIP archive"},
    {"garbage_picture",
     [] {
       return document("garbage2.brindlewax", undecodable_png(64, 64, 4096),
                       {.method = design_writer::kStored});
     },
     {},
     1,
     std::nullopt,
     "garbage2.brindlewax: the thumbnail's drawing block failed",
     nullptr},
    {"size_not_a_number", valid_document, {"big"}, 64, std::nullopt, "SIZE", nullptr},
};

void PrintTo(const EndToEndCase& c, std::ostream* os) {
  *os << c.name;
}

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

// Runs the extension once per case. A failure prints exactly one line, or two when the archive
// inspector adds its reason, so stray output fails the case as well.
TEST_P(EndToEnd, ExitStatusAndPicture) {
  const EndToEndCase& c = GetParam();
  std::string output = temp_dir() + "/" + c.name + ".png";
  std::vector<std::string> args = {c.input(), output};
  args.insert(args.end(), c.size.begin(), c.size.end());
  test_support::CommandResult r = run_extension(args);
  EXPECT_EQ(r.status, c.status) << r.output;
  EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  EXPECT_EQ(png_size(output), c.png);
  if (c.reason) {
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
  } else if (c.status != 0) {
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, EndToEnd, ::testing::ValuesIn(kEndToEnd),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEndOutput, NotARegularFileIsRefusedAndLeftAsItIs) {
  test_support::expect_non_regular_outputs_left_alone(
      [](const std::string& output, const std::string& prefix) {
        return test_support::run_command(BW_THUMBNAIL_EXTENSION, {valid_document(), output, "64"},
                                         prefix);
      });
}

// The 400 × 200 document at size 64 gives the 64 × 32 picture that the helper is told to expect.
TEST(EndToEndOutput, EveryKindOfCallerReadsThePicture) {
  test_support::expect_every_caller_reads_the_picture(
      [](const std::string& output, const std::string& prefix) {
        return test_support::run_command(BW_THUMBNAIL_EXTENSION, {valid_document(), output, "64"},
                                         prefix);
      },
      64, 32);
}

TEST(EndToEndOutput, WriterKilledPartWayLeavesTheEarlierOutputWhole) {
  test_support::expect_output_survives_a_killed_writer(
      [](const std::string& output, const std::string& prefix) {
        // Large enough that the PNG passes the limit.
        return test_support::run_command(BW_THUMBNAIL_EXTENSION, {valid_document(), output, "4096"},
                                         prefix);
      });
}

TEST(EndToEndUsage, WithoutArgumentsPrintsUsage) {
  test_support::CommandResult r = run_extension({});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.output.find("usage:"), std::string::npos);
}

// --help and --version answer on standard output and succeed; after `--`
// every word is a file name, whatever it looks like.
TEST(EndToEndUsage, HelpAndVersionAnswerOnStandardOutput) {
  const std::pair<const char*, std::string> cases[] = {
      {"--help", "usage: brindlewax_thumbnail_extension INPUT OUTPUT.png [SIZE]\n"},
      {"--version", "brindlewax_thumbnail_extension " BW_PRODUCT_VERSION "\n"},
  };
  for (const auto& [option, first_line] : cases) {
    SCOPED_TRACE(option);
    const test_support::CommandResult r =
        test_support::run_for_standard_output(BW_THUMBNAIL_EXTENSION, {option});
    EXPECT_EQ(r.status, 0);
    // Only the first line is compared, so more text may follow. If there is no newline at all,
    // npos + 1 wraps to 0 and the comparison is made with an empty string, which fails.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1), first_line) << r.output;
  }
}

TEST(EndToEndUsage, AfterDoubleDashEveryWordIsAFileName) {
  const std::string output = temp_dir() + "/after-dashes.png";
  // Taken as an option, --version would succeed with status 0. As a file name it refers to a file
  // that does not exist, hence status 1 and the usual error with the name in it.
  test_support::CommandResult r = run_extension({"--", "--version", output});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(": --version: NSCocoaErrorDomain error 259\n"), std::string::npos)
      << r.output;
  r = run_extension({"--", valid_document(), output, "64"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(png_size(output), (std::pair{64u, 32u}));
}

// A request past its time limit stops with a message and leaves nothing in
// the output's folder (the limit is lowered for the test; 20 s otherwise).
TEST(EndToEndLimits, RequestPastItsTimeLimitExitsOneAndWritesNothing) {
  const std::string input =
      document("slow.brindlewax", two_colour_png(4096, 4096, 0x336699, 0x996633));
  // A folder of its own, so that the listing at the end shows only what this request left,
  // including any temporary file.
  const std::string dir = temp_dir() + "/time-limit";
  fs::create_directories(dir);
  const test_support::CommandResult r =
      test_support::run_command(BW_THUMBNAIL_EXTENSION, {input, dir + "/out.png", "1024"},
                                "BRINDLEWAX_REQUEST_TIME_LIMIT_MS=1 ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "brindlewax_thumbnail_extension: " + input +
                          ": the request took longer than its limit of 0.001 s and was stopped; "
                          "nothing is written\n");
  EXPECT_EQ(test_support::folder_names(dir), std::vector<std::string>{});
}

// A thumbnail process maps and carries what thumbnails need: no GTK, no
// software GPU, no AppKit views.
TEST(Executable, CarriesNeitherTheWindowNorThePreviewFrameworks) {
  const std::string objects = test_support::loaded_objects(BW_THUMBNAIL_EXTENSION);
  // Checked first because the searches below look for absence and would also pass on an empty or
  // failed listing.
  ASSERT_NE(objects.find("libobjc"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("libgtk"), std::string::npos) << objects;
  for (const char* name : {"CAMetalLayer", "SWGPUDevice", "NSViewController", "NSImageView"})
    EXPECT_FALSE(test_support::file_contains(BW_THUMBNAIL_EXTENSION, name)) << name;
}

// cairo and the libraries it brings cost a thumbnail process more to map
// than a picture drawn to the thumbnail's size or smaller costs to draw: such
// thumbnails are drawn without it.
TEST(Executable, ThumbnailsNoLargerThanThePictureLeaveCairoUnloaded) {
  struct Case {
    const char* name;
    int w, h;
    const char* size;
  };
  // None of these is enlarged: 1000 × 600 shrinks to 256 × 153.6, 256 × 128 keeps its size, and
  // 300 × 200 shrinks to a height of about 170.67, which is not whole.
  const Case cases[] = {
      {"shrunk", 1000, 600, "256"}, {"own_size", 256, 128, "256"}, {"fractional", 300, 200, "256"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = document(std::string("mapped-") + c.name + ".brindlewax",
                                       two_colour_png(c.w, c.h, 0xFF0000, 0x0000FF));
    const std::string output = temp_dir() + "/mapped-" + c.name + ".png";
    // LD_DEBUG=files makes the dynamic loader log each library it loads, including those opened at
    // run time, which a list of linked libraries would not show.
    test_support::CommandResult r = test_support::run_command(
        BW_THUMBNAIL_EXTENSION, {input, output, c.size}, "LD_DEBUG=files ");
    ASSERT_EQ(r.status, 0) << r.output;
    // Proves that the loader's log is in the output; without it the missing libcairo line would
    // mean nothing.
    ASSERT_NE(r.output.find("file=libobjc"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("file=libcairo"), std::string::npos) << r.output;
  }
}

// The fitted height of these is not a whole number of pixels; the written
// thumbnail has whole pixels, every one of them covered by the picture.
TEST(EndToEndCoverage, FractionalSizesAreOpaqueToTheEdges) {
  struct Case {
    const char* name;
    int w, h;
    const char* size;
    int out_w, out_h;
  };
  // Fitted sizes round up: 300 × 200 at 256 gives a height of 170.67 and so 171 rows, and 199 ×
  // 300 at 100 gives a width of 66.33 and so 67 columns.
  const Case cases[] = {
      {"wide", 300, 200, "256", 256, 171},
      {"tall", 199, 300, "100", 67, 100},
      {"sliver", 4096, 1, "64", 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = document(std::string("cover-") + c.name + ".brindlewax",
                                       two_colour_png(c.w, c.h, 0xFF0000, 0x0000FF));
    const std::string output = temp_dir() + "/cover-" + c.name + ".png";
    test_support::CommandResult r = run_extension({input, output, c.size});
    ASSERT_EQ(r.status, 0) << r.output;
    cairo_surface_t* s = cairo_image_surface_create_from_png(output.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(s), c.out_w);
    ASSERT_EQ(cairo_image_surface_get_height(s), c.out_h);
    // Each pixel is a native 32-bit word, stored on a little-endian machine as blue, green, red,
    // alpha. So offset 3 is alpha, 2 is red and 0 is blue. Rows are stride bytes apart, which may
    // be more than four times the width.
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int see_through = 0;
    for (int y = 0; y < c.out_h; ++y)
      for (int x = 0; x < c.out_w; ++x) see_through += data[y * stride + x * 4 + 3] != 255;
    EXPECT_EQ(see_through, 0);
    // With a single row there is no separate top and bottom to tell the colours apart, so the
    // sliver is checked for opacity only.
    if (c.out_h > 1) {
      // Top row red, bottom row blue, each at full strength.
      EXPECT_EQ(data[2], 255);
      EXPECT_EQ(data[(c.out_h - 1) * stride], 255);
    }
    cairo_surface_destroy(s);
  }
}

}  // namespace
