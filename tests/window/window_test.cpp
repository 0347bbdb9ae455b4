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
#include <sys/resource.h>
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
    // Whole stacks, so that the suppressions can name the GTK code a leak
    // comes through.
    setenv("LSAN_OPTIONS",
           "suppressions=" BW_GTK_LEAKS ":print_suppressions=0:fast_unwind_on_malloc=0", 1);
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
    // The document's name, and after it, when the window says more, a subtitle.
    const std::string title = "^" + fs::path(doc).filename().string() + "( .*)?$";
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

  // The id of the visible window titled as `pattern` says, once there is one.
  static std::string find_window(const std::string& pattern) {
    std::string found;
    wait_until(
        [&] {
          found = xdotool({"search", "--onlyvisible", "--name", pattern});
          return !found.empty();
        },
        kStartTimeout);
    return found.substr(0, found.find('\n'));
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

  // The window is still open after keys that must not close it.
  void expect_open(const char* after) {
    EXPECT_EQ(waitpid(*host_, nullptr, WNOHANG), 0) << "the window closed after " << after << "\n"
                                                    << slurp(log_);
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
  // The subtitle says why the picture stands in, with the model's reason code.
  const std::string title = xdotool({"getwindowname", window_});
  EXPECT_NE(title.find("window-picture.brindlewax \u2014 showing the picture: no 3D view "
                       "(manifest.json_syntax: "),
            std::string::npos)
      << title;
  xdotool({"windowsize", window_, "500", "120"});
  expect_shows(expected(doc, {"--size", "500x120"}), "after the resize");
  close_with("space");
}

// At a screen scale far beyond any screen's, the window's pictures stay
// bounded: the GPU makes no texture past its pixel budget, so the memory
// does not grow with the scale (1.2 GB at scale 16 before the budget).
TEST_F(Window, ExtremeScreenScaleKeepsMemoryBounded) {
  setenv("GDK_SCALE", "16", 1);
  open(model_document(), {});
  unsetenv("GDK_SCALE");
  if (HasFatalFailure()) return;
  close_with("Escape");
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 768 * 1024);  // KiB, the largest child of this test: the window
}

TEST_F(Window, ClassAndInstanceAreTheDesktopEntrysName) {
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "200x100"}));
  // Docks group a window with the desktop entry whose name is its WM_CLASS.
  std::string id = BW_APP_ID;
  std::string pattern = "^";
  for (char c : id) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
  pattern += "$";
  for (const char* part : {"--classname", "--class"}) {
    const std::string found = xdotool({"search", "--onlyvisible", part, pattern});
    EXPECT_EQ(found.substr(0, found.find('\n')), window_) << part << " " << pattern;
  }
  close_with("Escape");
}

// R and Home make a fresh view of the document, whatever the drag or the
// wheel did to the one shown.
TEST_F(Window, ResetKeysShowTheDocumentAsItOpened) {
  const Picture still = expected(model_document(), {"--size", "300x200"});
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(still, "at first");
  struct Case {
    const char* key;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"r",
       {"mousemove", "--window", window_, "150", "100", "mousedown", "1", "mousemove", "--window",
        window_, "190", "110", "mousemove", "--window", window_, "210", "115", "mouseup", "1"}},
      {"Home", {"mousemove", "--window", window_, "150", "100", "click", "--repeat", "3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    xdotool(c.moves);
    ASSERT_TRUE(wait_until(
        [&] {
          const std::optional<Picture> seen = screenshot();
          return seen && differing(*seen, still) > 0;
        },
        kShowTimeout))
        << "the view did not change";
    xdotool({"windowfocus", window_, "key", c.key});
    expect_shows(still, "after the reset key");
    expect_open(c.key);
  }
  close_with("ctrl+w");
}

// F1 and ? show the keys over the view; Escape then hides them and only a
// second Escape closes.
TEST_F(Window, HelpOverlayShowsAndHides) {
  const Picture still = expected(model_document(), {"--size", "400x300"});
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "400x300"}));
  expect_shows(still, "at first");
  for (const char* key : {"F1", "question"}) {
    SCOPED_TRACE(key);
    xdotool({"windowfocus", window_, "key", key});
    std::optional<Picture> seen;
    EXPECT_TRUE(wait_until(
        [&] {
          seen = screenshot();
          // A panel of text across the middle of the window.
          return seen && differing(*seen, still) > still.width * still.height / 10;
        },
        kShowTimeout))
        << "no overlay: " << (seen ? differing(*seen, still) : -1) << " pixels differ";
    xdotool({"windowfocus", window_, "key", "Escape"});
    expect_shows(still, "after Escape hid the overlay");
    expect_open("Escape hid the overlay");
  }
  close_with("Escape");
}

// Ctrl+S asks where to save, beside the document, and writes what the window
// shows there.
TEST_F(Window, CtrlSSavesWhatTheWindowShowsWhereTheChooserSays) {
  const Picture still = expected(model_document(), {"--size", "300x200"});
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(still, "at first");
  const std::string saved = fixture::temp_dir() + "/saved/what the window shows.png";
  fs::create_directories(fs::path(saved).parent_path());
  xdotool({"windowfocus", window_, "key", "ctrl+s"});
  const std::string chooser = find_window("^Save What the Window Shows$");
  ASSERT_FALSE(chooser.empty()) << slurp(log_);
  // The name is typed over the proposed one, as a person would.
  xdotool({"windowfocus", "--sync", chooser, "key", "ctrl+a", "type", "--delay", "20", saved});
  xdotool({"windowfocus", chooser, "key", "Return"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }, kShowTimeout)) << slurp(log_);
  const std::optional<Picture> written = read_over_background(saved);
  ASSERT_TRUE(written);
  EXPECT_EQ(differing(*written, still), 0);
  expect_open("saving");
  close_with("Escape");
}

// Ctrl+O shows another document in the same window, at the window's size;
// one that cannot be shown gets a dialog and the window keeps what it showed.
TEST_F(Window, CtrlOOpensAnotherDocumentInTheSameWindow) {
  // Each in a folder of its own, so that the chooser's completion of a typed
  // name can only ever complete to that name.
  for (const char* folder : {"picture", "unusable"})
    fs::create_directories(fixture::temp_dir() + "/" + folder);
  const std::string picture_doc =
      fixture::document("picture/window-opened.brindlewax", fixture::broken_preview(),
                        fixture::two_colour_png(400, 200, 0x00FF00, 0xFF00FF));
  const std::string broken_doc = fixture::document("unusable/window-opened-broken.brindlewax",
                                                   fixture::broken_preview(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(open(model_document(), {"--size", "300x200"}));
  expect_shows(expected(model_document(), {"--size", "300x200"}), "at first");
  // A chooser that is still starting up (slow under the sanitizers) may lose
  // the first keys: it is asked again, a few times, until it takes the path.
  auto choose = [&](const std::string& doc) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      xdotool({"windowfocus", window_, "key", "ctrl+o"});
      const std::string chooser = find_window("^Open a Design Document$");
      ASSERT_FALSE(chooser.empty()) << slurp(log_);
      xdotool({"windowfocus", "--sync", chooser, "sleep", "1", "key", "ctrl+l", "sleep", "1",
               "type", "--delay", "20", doc});
      xdotool({"windowfocus", chooser, "key", "Return"});
      if (wait_until(
              [&] {
                return xdotool({"search", "--onlyvisible", "--name", "^Open a Design Document$"})
                    .empty();
              },
              20s))
        return;
      xdotool({"windowfocus", chooser, "key", "Escape"});
    }
    FAIL() << "the chooser did not take " << doc;
  };
  ASSERT_NO_FATAL_FAILURE(choose(picture_doc));
  const Picture opened = expected(picture_doc, {"--size", "300x200"});
  expect_shows(opened, "after opening another document");
  // The same window, titled for the new document and why it shows a picture.
  EXPECT_EQ(find_window("^window-opened.brindlewax \u2014 showing the picture: no 3D view "
                        "\\(manifest.json_syntax: "),
            window_)
      << xdotool({"getwindowname", window_});

  ASSERT_NO_FATAL_FAILURE(choose(broken_doc));
  const std::string dialog = find_window("^window-opened-broken.brindlewax$");
  ASSERT_FALSE(dialog.empty()) << slurp(log_);
  xdotool({"windowfocus", "--sync", dialog, "key", "Escape"});
  expect_shows(opened, "after the dialog closed");
  expect_open("a document that cannot be shown");
  close_with("Escape");
}

// Opened from a file manager, a document that cannot be shown says why in a
// dialog, whose text can be copied; closing it ends the program with 1.
TEST_F(Window, UnusableDocumentOpensADialogWithTheReason) {
  const std::string doc =
      fixture::document("window-dialog.brindlewax", fixture::broken_preview(), std::nullopt);
  log_ = fixture::temp_dir() + "/dialog.log";
  host_ = spawn({BW_PREVIEW_EXTENSION, "--window", doc}, log_);
  ASSERT_TRUE(host_);
  window_ = find_window("^window-dialog.brindlewax$");
  ASSERT_FALSE(window_.empty()) << slurp(log_);
  xdotool({"windowfocus", "--sync", window_, "key", "ctrl+a", "ctrl+c"});
  std::string copied;
  wait_until(
      [&] {
        copied = x_client({"xclip", "-o", "-selection", "clipboard"}).output;
        return copied.find("archive.missing_member") != std::string::npos;
      },
      kShowTimeout);
  EXPECT_NE(copied.find("no 3D view (manifest.json_syntax: "), std::string::npos) << copied;
  EXPECT_NE(copied.find("no picture (archive.missing_member: "), std::string::npos) << copied;
  xdotool({"windowfocus", window_, "key", "Escape"});
  const std::optional<int> status = wait_exit(*host_, kStartTimeout);
  host_.reset();
  EXPECT_EQ(status, 1) << slurp(log_);
}

TEST(WindowCommand, WithoutADisplayAnUnusableDocumentReportsAsThePictureCommandDoes) {
  const std::string doc =
      fixture::document("window-neither.brindlewax", fixture::broken_preview(), std::nullopt);
  const auto r = test_support::run_command(BW_PREVIEW_EXTENSION, {"--window", doc},
                                           "exec env -u DISPLAY -u WAYLAND_DISPLAY ");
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
