// The preview extension's window on a virtual X display (Xvfb), driven with
// real X input (xdotool) and read back from the screen (ImageMagick's
// import). What the window shows is compared with the picture the command
// line writes for the same size and input.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine may be busy: conditions are polled up to these bounds.
constexpr auto kStartTimeout = 60s;
constexpr auto kShowTimeout = 60s;
constexpr auto kPoll = 50ms;

// What the window shows where the view is transparent.
constexpr std::uint32_t kBackground = 0x303030;

const std::string kExtensionName = fs::path(BW_PREVIEW_EXTENSION).filename();

// Runs `args` with its output in `log`. The child dies with the test, so a
// test killed at its time limit leaves no X server or window behind.
std::optional<pid_t> spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The exit status, or nothing when it did not exit in time (then it is killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  int status = 0;
  const bool exited = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Opaque pixels, 0xRRGGBB, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
  bool operator==(const Picture&) const = default;
};

// A PNG as it looks over the window's background.
std::optional<Picture> read_over_background(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Picture p;
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < p.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t argb = row[x];
      const unsigned a = alpha ? argb >> 24 : 255;
      std::uint32_t out = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        const unsigned own = (argb >> shift) & 255, under = (kBackground >> shift) & 255;
        out |= ((own * 255 + under * (255 - a) + 127) / 255) << shift;
      }
      p.rgb.push_back(out);
    }
  }
  cairo_surface_destroy(s);
  return p;
}

// Pixels further apart than rounding allows.
long differing(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  long n = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    for (int shift = 0; shift <= 16; shift += 8) {
      const int d = int((a.rgb[i] >> shift) & 255) - int((b.rgb[i] >> shift) & 255);
      if (d > 2 || d < -2) {
        ++n;
        break;
      }
    }
  }
  return n;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Xvfb picks a free display and writes its number to the pipe once it
    // accepts clients.
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string log = fixture::temp_dir() + "/xvfb.log";
    std::optional<pid_t> pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                     log);
    close(fds[1]);
    std::string number;
    if (pid) {
      pollfd p{fds[0], POLLIN, 0};
      char buf[16];
      while (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count())) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
      }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      skip_reason_ = pid ? "Xvfb did not start: " + slurp(log) : "Xvfb cannot be run";
      if (pid) wait_exit(*pid, 0s);
      return;
    }
    xvfb_ = *pid;
    number.pop_back();
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // GTK as it runs on any X server: drawn in software, without the
    // accessibility bus that a bare display lacks.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("GTK_A11Y", "none", 1);
    // GTK and the libraries under it keep allocations until exit; the
    // suppressions name only those libraries, so leaks of ours still count.
    setenv("LSAN_OPTIONS", "suppressions=" BW_GTK_LEAKS ":print_suppressions=0", 1);
  }

  static void TearDownTestSuite() {
    if (xvfb_) {
      kill(*xvfb_, SIGTERM);
      wait_exit(*xvfb_, 10s);
      xvfb_.reset();
    }
  }

  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << skip_reason_;
  }

  void TearDown() override {
    if (host_) {
      kill(*host_, SIGKILL);
      waitpid(*host_, nullptr, 0);
    }
  }

  // X clients are bounded in time too: a lost window must not hang a test.
  static test_support::CommandResult x_client(std::vector<std::string> args) {
    args.insert(args.begin(), "20");
    return test_support::run_command("timeout", args);
  }
  static std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return x_client(args).output;
  }

  // The picture the command line writes for `doc` with `args`.
  static Picture expected(const std::string& doc, std::vector<std::string> args) {
    static int count = 0;
    const std::string out = fixture::temp_dir() + "/expected-" + std::to_string(++count) + ".png";
    args.insert(args.begin(), {doc, out});
    const auto r = test_support::run_command(BW_PREVIEW_EXTENSION, args);
    EXPECT_EQ(r.status, 0) << r.output;
    std::optional<Picture> p = read_over_background(out);
    EXPECT_TRUE(p);
    return p ? *p : Picture{};
  }

  // Opens `doc` in a window and waits for it to appear on the screen.
  void open(const std::string& doc, const std::vector<std::string>& args) {
    std::vector<std::string> command{BW_PREVIEW_EXTENSION, "--window", doc};
    command.insert(command.end(), args.begin(), args.end());
    log_ = fixture::temp_dir() + "/" + fs::path(doc).filename().string() + ".log";
    host_ = spawn(command, log_);
    ASSERT_TRUE(host_);
    const std::string title = "^" + fs::path(doc).filename().string() + "$";
    int status = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          if (waitpid(*host_, &status, WNOHANG) == *host_) return true;
          window_ = xdotool({"search", "--onlyvisible", "--name", title});
          return !window_.empty();
        },
        kStartTimeout))
        << "no window titled " << title << "\n"
        << slurp(log_);
    ASSERT_FALSE(window_.empty()) << "the window's process ended with status " << status << "\n"
                                  << slurp(log_);
    window_ = window_.substr(0, window_.find('\n'));
  }

  std::optional<Picture> screenshot() {
    const std::string shot = fixture::temp_dir() + "/screen.png";
    fs::remove(shot);
    if (x_client({"import", "-window", window_, shot}).status != 0) return std::nullopt;
    return read_over_background(shot);
  }

  // Waits until the window shows `want`; on timeout, says how it differs.
  void expect_shows(const Picture& want, const char* what) {
    std::optional<Picture> seen;
    const bool shown = wait_until(
        [&] {
          seen = screenshot();
          return seen && differing(*seen, want) == 0;
        },
        kShowTimeout);
    if (!shown) {
      ADD_FAILURE() << what << ": the window shows "
                    << (seen ? std::to_string(seen->width) + " x " + std::to_string(seen->height) +
                                   " pixels, " + std::to_string(differing(*seen, want)) +
                                   " differing"
                             : std::string("nothing"))
                    << " instead of " << want.width << " x " << want.height << "\n"
                    << slurp(log_);
    }
  }

  // Closes the window with `key` and expects the process to end well.
  void close_with(const char* key) {
    // Real key presses to the focused window: a key sent to one window only
    // is released after the window is gone, and the server then repeats it
    // into whichever window comes next.
    xdotool({"windowfocus", window_, "key", key});
    const std::optional<int> status = wait_exit(*host_, kStartTimeout);
    host_.reset();
    EXPECT_EQ(status, 0) << "after " << key << ":\n" << slurp(log_);
  }

  inline static std::optional<pid_t> xvfb_;
  inline static std::string skip_reason_;
  std::optional<pid_t> host_;
  std::string log_;
  std::string window_;
};

std::string model_document() {
  static const std::string p =
      fixture::document("window-model.brindlewax", fixture::solid(),
                        fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  return p;
}

TEST_F(Window, DragTurnsTheModelAsTheSameDragOnTheCommandLineAndEscapeCloses) {
  const Picture still = expected(model_document(), {"--size", "300x200"});
  // X pixels from the top left; the view gets points from the lower left.
  const Picture turned =
      expected(model_document(), {"--size", "300x200", "--drag", "150,100:210,85"});
  ASSERT_NE(still, turned);

  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(still, "before the drag");
  // The window is not active: the first click must reach the view.
  xdotool({"mousemove", "--window",  window_,    "150",   "100",     "mousedown",
           "1",         "mousemove", "--window", window_, "170",     "104",
           "mousemove", "--window",  window_,    "190",   "110",     "mousemove",
           "--window",  window_,     "210",      "115",   "mouseup", "1"});
  expect_shows(turned, "after the drag");
  // Kept for the documentation: what a person sees after the drag.
  std::error_code ignored;
  fs::copy_file(fixture::temp_dir() + "/screen.png", BW_SCREENSHOT,
                fs::copy_options::overwrite_existing, ignored);
  close_with("Escape");
}

TEST_F(Window, WheelZoomsByLines) {
  const Picture in = expected(
      model_document(), {"--size", "300x200", "--scroll", "1", "--scroll", "1", "--scroll", "1"});
  const Picture back =
      expected(model_document(), {"--size", "300x200", "--scroll", "1", "--scroll", "1", "--scroll",
                                  "1", "--scroll", "-1", "--scroll", "-1"});
  ASSERT_NE(in, back);

  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(expected(model_document(), {"--size", "300x200"}), "before scrolling");
  xdotool({"mousemove", "--window", window_, "150", "100", "click", "--repeat", "3", "4"});
  expect_shows(in, "after three detents up");
  xdotool({"click", "--repeat", "2", "5"});
  expect_shows(back, "after two detents down");
  close_with("Escape");
}

TEST_F(Window, ResizeRendersAtTheNewSizeAndTheScreenScaleMultipliesPixels) {
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(expected(model_document(), {"--size", "300x200"}), "at first");
  xdotool({"windowsize", window_, "240", "260"});
  expect_shows(expected(model_document(), {"--size", "240x260"}), "after the resize");
  close_with("Escape");

  setenv("GDK_SCALE", "2", 1);
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "150x100"}));
  unsetenv("GDK_SCALE");
  expect_shows(expected(model_document(), {"--size", "150x100", "--scale", "2"}), "at scale 2");
  close_with("Escape");
}

TEST_F(Window, PictureFallbackIsScaledToFitAndSpaceCloses) {
  const std::string doc = fixture::document("window-picture.brindlewax", fixture::broken_preview(),
                                            fixture::two_colour_png(400, 200, 0xFF0000, 0x0000FF));
  ASSERT_NO_FATAL_FAILURE(open(doc, {"--size", "300x300"}));
  expect_shows(expected(doc, {"--size", "300x300"}), "at first");
  xdotool({"windowsize", window_, "500", "120"});
  expect_shows(expected(doc, {"--size", "500x120"}), "after the resize");
  close_with("space");
}

TEST(WindowCommand, UnusableDocumentOpensNoWindowAndReportsAsThePictureCommandDoes) {
  const std::string doc =
      fixture::document("window-neither.brindlewax", fixture::broken_preview(), std::nullopt);
  const auto r = test_support::run_command(BW_PREVIEW_EXTENSION, {"--window", doc});
  EXPECT_EQ(r.status, 1);
  // The reason line that follows is the picture mode's too.
  EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
            kExtensionName + ": " + doc + ": NSCocoaErrorDomain error 259\n")
      << r.output;
}

TEST(WindowCommand, InstalledDesktopEntryAndLauncherOpenTheInstalledPreview) {
  const std::string prefix = fixture::temp_dir() + "/prefix";
  const auto installed =
      test_support::run_command(BW_CMAKE, {"--install", BW_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::string launcher = prefix + "/bin/brindlewax-preview";
  const std::string entry = slurp(prefix + "/share/applications/brindlewax-preview.desktop");
  EXPECT_NE(entry.find("\nExec=" + launcher + " %f\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=application/x-brindlewax-design;\n"), std::string::npos)
      << entry;

  // The installed extension's own report, in window mode (the picture mode
  // would want an output file): the launcher runs the right program.
  const std::string doc =
      fixture::document("launcher-neither.brindlewax", fixture::broken_preview(), std::nullopt);
  const auto r = test_support::run_command(launcher, {doc});
  EXPECT_EQ(r.status, 1);
  // The reason line that follows is the picture mode's too.
  EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
            kExtensionName + ": " + doc + ": NSCocoaErrorDomain error 259\n")
      << r.output;
}

// The window's code is a module beside the executable, loaded only when it
// and the folders on its way can be changed by no one but its owner (root
// or us), and never through a link. Refusals come before any display is
// asked for; a module that loads asks for one (there is none here).
TEST(WindowCommand, WindowModuleLoadsOnlyWhenNoOneElseCanChangeIt) {
  const std::string doc = fixture::document("window-picture.brindlewax", std::nullopt,
                                            fixture::two_colour_png(40, 20, 0xFF0000, 0x0000FF));
  const fs::path built = fs::path(BW_PREVIEW_EXTENSION).parent_path();
  struct Case {
    const char* name;
    std::function<void(const fs::path& macos)> change;
    const char* message;
  };
  const Case cases[] = {
      {"as_built", [](const fs::path&) {}, "cannot open a display"},
      {"module_writable_by_the_group",
       [](const fs::path& m) {
         fs::permissions(m / BW_WINDOW_MODULE, fs::perms::group_write, fs::perm_options::add);
       },
       "brindlewax_window_host.so is not a regular file owned by root or us and writable by no "
       "one else"},
      {"folder_writable_by_others",
       [](const fs::path& m) {
         fs::permissions(m, fs::perms::others_write, fs::perm_options::add);
       },
       "MacOS can be changed by others than its owner"},
      {"module_is_a_link",
       [&](const fs::path& m) {
         fs::remove(m / BW_WINDOW_MODULE);
         fs::create_symlink(built / BW_WINDOW_MODULE, m / BW_WINDOW_MODULE);
       },
       "brindlewax_window_host.so: Too many levels of symbolic links"},
      {"module_missing", [](const fs::path& m) { fs::remove(m / BW_WINDOW_MODULE); },
       "brindlewax_window_host.so: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = fs::path(fixture::temp_dir()) / c.name / "Preview.appex/Contents";
    fs::create_directories(bundle / "MacOS");
    fs::copy_file(built.parent_path() / "Info.plist", bundle / "Info.plist");
    for (const char* file : {kExtensionName.c_str(), BW_WINDOW_MODULE})
      fs::copy_file(built / file, bundle / "MacOS" / file);
    c.change(bundle / "MacOS");
    const auto r = test_support::run_command(
        (bundle / "MacOS" / kExtensionName).string(), {"--window", doc},
        "env -u DISPLAY -u WAYLAND_DISPLAY LSAN_OPTIONS=suppressions=" BW_GTK_LEAKS
        ":print_suppressions=0 ");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
