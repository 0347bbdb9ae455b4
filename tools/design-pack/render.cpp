/*
 * Turns a design document into a thumbnail by running the preview extension on it, and reads the
 * dimensions of a PNG from its header. render_thumbnail writes the document into a temporary
 * folder, has run start the program and wait for it, then decodes the picture, blends it over a
 * grey background and encodes it again without alpha. The folder and the libpng state belong to
 * objects on the stack, so they are released when a step throws. Failures are reported as
 * std::runtime_error.
 */
#include "render.hpp"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the extension
// inherits the environment.
extern char** environ;

namespace design_pack {
namespace {

namespace fs = std::filesystem;

// A light grey: what Quick Look thumbnails of documents sit on, and a
// contrast for both the default light model and darker colours.
constexpr std::uint8_t kBackground[3] = {0xEE, 0xEE, 0xEE};

// The preview's first view, as the window opens it: 800 × 600 points.
constexpr double kPreviewLongSide = 800;

// A private folder that lasts as long as the object, so the object must outlive all use of the
// files in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be created at the
    // root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/design-pack-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so the path is copied from it after the call.
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("cannot make a temporary folder: " +
                               std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do while another exception is under way.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty result. A picture the extension never wrote is thus
// noticed when decoding fails.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the extension with its output and errors in `log`; its exit status,
// or -1 when it did not exit.
int run(const std::string& executable, const std::vector<std::string>& arguments,
        const std::string& log) {
  std::vector<char*> argv;
  std::vector<std::string> all{executable};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of `all`, so that vector must be complete first; growing it
  // later could move them.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The log is opened once and then duplicated, so output and errors share one file position and
  // do not overwrite each other. The actions run in the order they were added, so this one has to
  // come after the open.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not report it through errno.
  if (spawned != 0)
    throw std::runtime_error("cannot run the preview extension " + executable + ": " +
                             std::strerror(spawned));
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("lost the preview extension's process");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// libpng's simplified API expects the version to be set before its first call. The destructor
// frees what a decode that was not finished still holds.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

}  // namespace

bool png_size(const Bytes& png, PngSize& size) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type, then
  // 4 each for width and height.
  if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return false;
  // PNG stores numbers with the highest byte first: 00 00 02 00 is 512.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
  };
  size = {be32(16), be32(20)};
  return true;
}

Rendered render_thumbnail(const std::string& preview_executable, const Bytes& document,
                          std::uint32_t long_side) {
  TemporaryFolder folder;
  const std::string input = folder.path() + "/document.brindlewax";
  const std::string output = folder.path() + "/preview.png";
  const std::string log = folder.path() + "/log";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(document.data()),
              static_cast<std::streamsize>(document.size()));
    // Flushing brings a full disk to light here. The block then closes the file before the
    // extension opens it.
    if (!out.flush()) throw std::runtime_error("cannot write a temporary copy of the document");
  }
  char scale[32];
  // 512 pixels over 800 points give 0.64. Seventeen significant digits let the other side read
  // back exactly the same double.
  std::snprintf(scale, sizeof scale, "%.17g", long_side / kPreviewLongSide);
  const int status = run(preview_executable, {input, output, "--scale", scale}, log);
  if (status != 0) {
    const Bytes said = read_all(log);
    throw std::runtime_error("the preview extension could not draw the mesh (exit status " +
                             std::to_string(status) +
                             "): " + std::string(said.begin(), said.end()));
  }

  const Bytes drawn = read_all(output);
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, drawn.data(), drawn.size()))
    throw std::runtime_error("the preview extension's picture does not decode");
  // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it. libpng then
  // converts whatever the file holds to 8-bit RGBA.
  png.image.format = PNG_FORMAT_RGBA;
  const std::uint32_t width = png.image.width;
  const std::uint32_t height = png.image.height;
  // The scale rests on a view 800 points long, so this notices an extension that draws at another
  // size.
  if (std::max(width, height) != long_side)
    throw std::runtime_error("the preview extension drew " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels, not " + std::to_string(long_side) +
                             " on the longer side");
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png.image));
  if (!png_image_finish_read(&png.image, nullptr, rgba.data(), 0, nullptr))
    throw std::runtime_error("the preview extension's picture does not decode");

  // Straight alpha over the background, rounded.
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  // Adding 127 before dividing rounds to the nearest value. Black at alpha 128 over 238 gives (0 +
  // 238 × 127 + 127) / 255 = 119, and alpha 0 gives exactly 238.
  for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
    const unsigned a = rgba[4 * p + 3];
    for (int c = 0; c < 3; ++c)
      rgb[3 * p + c] =
          static_cast<std::uint8_t>((rgba[4 * p + c] * a + kBackground[c] * (255 - a) + 127) / 255);
  }
  PngImage out;
  out.image.width = width;
  out.image.height = height;
  out.image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A null buffer makes libpng report the space needed; the second call does the writing.
  if (!png_image_write_to_memory(&out.image, nullptr, &size, 0, rgb.data(), 0, nullptr))
    throw std::runtime_error("cannot encode the thumbnail");
  Rendered rendered;
  rendered.png.resize(size);
  if (!png_image_write_to_memory(&out.image, rendered.png.data(), &size, 0, rgb.data(), 0, nullptr))
    throw std::runtime_error("cannot encode the thumbnail");
  // The second call sets the size to the bytes really written, and the buffer is cut to that.
  rendered.png.resize(size);
  rendered.width = width;
  rendered.height = height;
  return rendered;
}

}  // namespace design_pack
