// Quick Look's part for a preview extension, for one request taken from the
// command line: load the controller's view at a size, ask for the preview,
// replay pointer and gesture events on what it shows, and write that as PNG.
#include "host.hpp"

#include <sys/stat.h>
#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/output_file.hpp"
#include "serve.hpp"
#include "standin/appkit.hpp"
#include "standin/appkit_ui.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "standin/png.hpp"
#include "swgpu/gpu.hpp"
#include "window_module.hpp"

namespace host {
namespace {

using standin::Retained;
using standin::send;
using standin::appkit::EventType;
using standin::Pixels;

// Past this the software GPU and cairo cannot make the picture.
constexpr double kMaxPixels = 16384;
constexpr double kMaxScale = 16;
// The picture's pixels in all, as many as the GPU makes a texture of: what
// a request may cost in memory is bounded whatever its scale.
constexpr double kMaxPicturePixels = static_cast<double>(swgpu::kMaxTexturePixels);

struct Event {
  enum Kind { drag, scroll, pinch } kind;
  std::vector<CGPoint> points;  // drag: mouse down, then drag events
  double amount = 0;            // scroll: delta y; pinch: magnification
  bool precise = false;
};

struct Options {
  const char* input = nullptr;
  const char* output = nullptr;
  std::optional<CGSize> size;
  double scale = 1;
  std::vector<Event> events;
  const char* frames = nullptr;
  bool window = false;
  bool stats = false;
};

std::optional<double> number(std::string_view text) {
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (copy.empty() || errno == ERANGE || end != copy.c_str() + copy.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<CGPoint> point(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::optional<double> x = number(text.substr(0, comma)), y = number(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return CGPoint{*x, *y};
}

// What is wrong with the arguments, or nothing.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  std::vector<const char*> positional;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || a.substr(0, 2) != "--") {
      positional.push_back(argv[i]);
      continue;
    }
    if (a == "--window" || a == "--stats") {
      (a == "--window" ? o.window : o.stats) = true;
      continue;
    }
    if (i + 1 >= argc) return std::string(a) + " needs a value";
    const std::string_view v = argv[++i];
    if (a == "--size") {
      const std::size_t x = v.find('x');
      std::optional<double> w = x == std::string_view::npos ? std::nullopt : number(v.substr(0, x));
      std::optional<double> h =
          x == std::string_view::npos ? std::nullopt : number(v.substr(x + 1));
      if (!w || !h || *w <= 0 || *h <= 0) return "--size must be WxH, two numbers above 0";
      o.size = CGSize{*w, *h};
    } else if (a == "--scale") {
      std::optional<double> s = number(v);
      if (!s || *s <= 0 || *s > kMaxScale) return "--scale must be a number above 0 and at most 16";
      o.scale = *s;
    } else if (a == "--drag") {
      Event e{Event::drag, {}, 0, false};
      for (std::size_t at = 0; at <= v.size();) {
        const std::size_t colon = std::min(v.find(':', at), v.size());
        std::optional<CGPoint> p = point(v.substr(at, colon - at));
        if (!p) return "--drag must be X0,Y0:X1,Y1 with more points after colons";
        e.points.push_back(*p);
        at = colon + 1;
      }
      if (e.points.size() < 2) return "--drag needs at least two points";
      o.events.push_back(std::move(e));
    } else if (a == "--scroll") {
      const std::size_t comma = v.find(',');
      std::optional<double> dy = number(v.substr(0, comma));
      const bool precise = comma != std::string_view::npos;
      if (!dy || (precise && v.substr(comma + 1) != "precise"))
        return "--scroll must be DY or DY,precise";
      o.events.push_back(Event{Event::scroll, {}, *dy, precise});
    } else if (a == "--pinch") {
      std::optional<double> m = number(v);
      if (!m) return "--pinch must be a number";
      o.events.push_back(Event{Event::pinch, {}, *m, false});
    } else if (a == "--frames") {
      o.frames = argv[i];
    } else {
      return "unknown option " + std::string(a);
    }
  }
  if (o.window) {
    if (positional.size() != 1) return "--window takes INPUT alone";
    if (!o.events.empty() || o.frames) return "--window takes no events and no --frames";
    o.input = positional[0];
    return std::nullopt;
  }
  if (o.stats) return "--stats needs --window";
  if (positional.size() != 2) return "INPUT and OUTPUT.png are needed";
  o.input = positional[0];
  o.output = positional[1];
  return std::nullopt;
}

// What a view shows, the drawable's rows where the GPU keeps them or an
// image view's drawing, goes into the file as the screen shows it: each
// colour as it comes back from the premultiplied value the compositor blends
// with. Metal stores straight alpha, so its colour is premultiplied here in
// the same step as the division, straight into the file's RGBA order, rather
// than premultiplied for the encoder to undo; cairo's drawing comes
// premultiplied and is only divided, rounding as cairo itself does. One row
// at a time, so the frame is never copied whole.
bool write_rows(const standin::PixelRows& rows, int fd) {
  std::vector<std::uint8_t> row(std::size_t{rows.width} * 4);
  auto shown = [&](std::uint32_t y) {
    const std::uint8_t* in = rows.row(y);
    std::uint8_t* out = row.data();
    for (std::uint32_t x = 0; x < rows.width; ++x, in += 4, out += 4) {
      const unsigned a = rows.opaque ? 255 : in[3];
      if (a == 255) {  // the model's pixels: nothing to round
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      } else if (a == 0) {  // the background
        std::memset(out, 0, 4);
      } else {
        for (std::size_t c = 0; c < 3; ++c) {
          const unsigned premultiplied =
              rows.premultiplied ? in[2 - c] : (in[2 - c] * a + 127) / 255;
          out[c] = static_cast<std::uint8_t>(std::min(255u, (premultiplied * 255 + a / 2) / a));
        }
        out[3] = static_cast<std::uint8_t>(a);
      }
    }
    return static_cast<const std::uint8_t*>(row.data());
  };
  return standin::png::write(fd, rows.width, rows.height,
                             {standin::png::Order::rgba, standin::png::Alpha::straight}, shown);
}

// Writes a picture through a temporary file: nothing, or why it failed.
// `last`: the request's output, after which nothing more is written.
std::optional<std::string> write_picture(const standin::PixelRows& picture,
                                         const std::string& path, bool last) {
  OutputFile file(path);
  if (file.fd() >= 0 && write_rows(picture, file.fd()) && commit_in_time(file, last))
    return std::nullopt;
  return file.error().empty() ? "cannot write " + path : file.error();
}

// --- frames -----------------------------------------------------------------
// Every frame the GPU finishes is written as it is presented, from the
// software GPU's present hook.

struct FrameWriter {
  std::string directory;
  unsigned written = 0;
  bool failed = false;
};

void write_frame(id layer, void* context) {
  auto& frames = *static_cast<FrameWriter*>(context);
  std::optional<standin::PixelRows> rows = standin::metal::presented_rows(layer);
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%04u.png", ++frames.written);
  if (!rows || write_picture(*rows, frames.directory + name, false)) frames.failed = true;
}

// --- one request --------------------------------------------------------------

struct Completion {
  Answer* answer;
  void operator()(id error) const { answer->take(nil, error); }
};

// Sends the event, which the call takes over, then lets it go.
void deliver(id view, const char* selector, Retained event) {
  // AppKit passes what a view does not handle up the responder chain, where
  // nothing in a preview handles it.
  if (responds(view, selector)) send<void>(view, selector, event.get());
  event = {};
  standin::drain_autorelease_pool();
}

void replay(id content, const std::vector<Event>& events) {
  using standin::appkit::make_mouse_event;
  bool window_active = false;
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::drag: {
        // The panel starts inactive: its first click activates it, and
        // reaches the view only if the view accepts the first mouse.
        Retained down =
            Retained::adopt(make_mouse_event(EventType::left_mouse_down, e.points.front()));
        const bool accepted =
            window_active || (responds(content, "acceptsFirstMouse:") &&
                              send<BOOL>(content, "acceptsFirstMouse:", down.get()));
        window_active = true;
        if (!accepted) break;
        deliver(content, "mouseDown:", std::move(down));
        for (std::size_t i = 1; i < e.points.size(); ++i) {
          deliver(content, "mouseDragged:",
                  Retained::adopt(make_mouse_event(EventType::left_mouse_dragged, e.points[i])));
        }
        deliver(content, "mouseUp:",
                Retained::adopt(make_mouse_event(EventType::left_mouse_up, e.points.back())));
        break;
      }
      case Event::scroll:
        deliver(content, "scrollWheel:",
                Retained::adopt(standin::appkit::make_scroll_event(e.amount, e.precise)));
        break;
      case Event::pinch:
        deliver(content, "magnifyWithEvent:",
                Retained::adopt(standin::appkit::make_magnify_event(e.amount)));
        break;
    }
  }
}

// What `content` shows, as the screen would get it.
std::optional<standin::PixelRows> picture_of(id content, double scale) {
  id layer = responds(content, "layer") ? send(content, "layer") : nil;
  if (layer && is_kind(layer, "CAMetalLayer")) {
    // A layer-backed view shows AppKit's drawing of the view, which covers
    // the layer's frames; only a hosted layer shows them.
    if (!standin::appkit::hosts_layer(content)) return std::nullopt;
    return standin::metal::presented_rows(layer);
  }
  if (is_kind(content, "NSImageView")) {
    if (std::optional<Pixels> pixels = standin::appkit::render_image_view(content, scale))
      return standin::rows_of(std::move(*pixels));
  }
  return std::nullopt;
}

// --- the window ---------------------------------------------------------------
// The window module asks for each document it shows: the first one, the same
// one afresh (reset) and others the user opens. Each is a request of its own,
// reported on standard error as the picture command reports it.

struct WindowHost {
  std::string name;
  Class principal;
};

// A loaded document's controller and texts, until the window gives it back.
struct WindowDocumentState {
  Retained controller, root;
  std::string problem, subtitle;
};

void open_for_window(void* host, const char* path, double width, double height, double scale,
                     BrindlewaxWindowDocument* document) {
  const auto& h = *static_cast<const WindowHost*>(host);
  const Request r{h.name, path};
  auto* state = new WindowDocumentState;
  *document = BrindlewaxWindowDocument{nil, nil, 0, "", "", state};
  int status = 0;
  state->controller = Retained::adopt(send(send(h.principal, "alloc"), "init"));
  state->root = Retained::retain(state->controller ? send(state->controller.get(), "view") : nil);
  CGSize size{width, height};
  if (!state->root) {
    r.say("the principal class gave no view");
    state->problem = "the preview extension gave no view";
    status = EX_SOFTWARE;
  } else {
    if (!(width > 0 && height > 0))
      size = send<CGSize>(state->controller.get(), "preferredContentSize");
    if (!(std::ceil(size.width * scale) <= kMaxPixels &&
          std::ceil(size.height * scale) <= kMaxPixels)) {
      char line[160];
      std::snprintf(line, sizeof line, "%g x %g points at scale %g is more than %g pixels a side",
                    size.width, size.height, scale, kMaxPixels);
      r.say("%s", line);
      state->problem = line;
      status = EX_USAGE;
    }
  }
  id content = nil;
  if (status == 0) {
    send<void>(state->root.get(), "setFrameSize:", size);
    standin::appkit::set_backing_scale(state->root.get(), scale);
    Answer answer;
    {
      Retained url = file_url(path);
      standin::StackBlock<Completion, void, id> handler(Completion{&answer});
      send<void>(state->controller.get(), "preparePreviewOfFileAtURL:completionHandler:", url.get(),
                 handler.get());
    }
    standin::drain_autorelease_pool();
    const std::vector<id> shown = standin::appkit::subviews(state->root.get());
    status = answer_status(r, answer, false, &preview_refusal);
    if (status != 0) {
      state->problem = answer.error ? preview_refusal(path)
                                    : "the preview extension did not answer as a preview must";
    } else if (shown.size() != 1) {
      r.say("the extension showed %zu views instead of one", shown.size());
      state->problem =
          "the preview extension showed " + std::to_string(shown.size()) + " views instead of one";
      status = EX_SOFTWARE;
    } else {
      content = shown[0];
      if (is_kind(content, "NSImageView")) {
        if (std::optional<std::string> why = preview_fallback(path)) r.say("%s", why->c_str());
        state->subtitle = preview_picture_reason(path);
      }
    }
  }
  document->status = status;
  document->problem = state->problem.c_str();
  document->subtitle = state->subtitle.c_str();
  if (status == 0) {
    document->root = state->root.get();
    document->content = content;
  }
}

void close_for_window(void*, BrindlewaxWindowDocument* document) {
  delete static_cast<WindowDocumentState*>(document->state);
  *document = BrindlewaxWindowDocument{};
  standin::drain_autorelease_pool();
}

int serve_window(const Request& r, Class principal, const Options& o) {
  std::string why;
  const std::optional<WindowModule> window = WindowModule::load(why);
  WindowHost host{r.name, principal};
  BrindlewaxWindowRequest request{r.name.c_str(), o.input,          o.stats,          {},
                                  &host,          &open_for_window, &close_for_window};
  open_for_window(&host, o.input, o.size ? o.size->width : 0, o.size ? o.size->height : 0, o.scale,
                  &request.first);
  int status = request.first.status;
  if (window) {
    status = window->show(request);  // gives every document back
  } else {
    if (status == 0) {
      r.say("cannot show a window: %s", why.c_str());
      status = 1;
    }
    close_for_window(&host, &request.first);
  }
  standin::drain_autorelease_pool();
  // A window is closed by the user, as Quick Look closes a preview: then
  // every platform object must be gone, however long the window lived.
  if (status == 0 && standin::live_objects() != 0) {
    r.say("%ld platform objects outlived the window", standin::live_objects());
    status = EX_SOFTWARE;
  }
  return status;
}

}  // namespace

void preview_usage(const std::string& name, std::FILE* to) {
  std::fprintf(
      to,
      "usage: %s INPUT OUTPUT.png [--size WxH] [--scale S] [--drag X0,Y0:X1,Y1[:X2,Y2...]]\n"
      "       [--scroll DY[,precise]] [--pinch M] [--frames DIR] [--]\n"
      "Shows the preview of INPUT in a view of W x H points (default: the preferred size)\n"
      "on a screen of scale S (default 1), replays the events in the order given and\n"
      "writes what the view shows to OUTPUT.png. Positions are window points from the\n"
      "lower left; a drag is a mouse down at its first point and one drag event per\n"
      "further point. --scroll: DY lines, or points with ',precise'. --pinch: the\n"
      "magnification, 0.1 for 10 %% larger. --frames: one PNG per rendered frame, in a\n"
      "folder made for the user alone. -- ends the options: what follows are file names.\n"
      "   or: %s --window INPUT [--size WxH] [--stats]\n"
      "Shows the preview of INPUT in a window until Escape or Space (F1 lists the\n"
      "window's keys); --stats: frame times of drags when it closes.\n"
      "   or: %s --help | --version\n",
      name.c_str(), name.c_str(), name.c_str());
}

int serve_preview(const std::string& name, const char* principal, int argc, char** argv) {
  if (argc < 2) {
    preview_usage(name, stderr);
    return EX_USAGE;
  }
  Options o;
  if (std::optional<std::string> wrong = parse(argc, argv, o)) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), wrong->c_str());
    preview_usage(name, stderr);
    return EX_USAGE;
  }
  const Request r{name, o.input};
  Class cls = objc_getClass(principal);
  if (cls == Nil) {
    std::fprintf(stderr, "%s: the principal class %s is not defined\n", name.c_str(), principal);
    return EX_SOFTWARE;
  }
  if (o.window) return serve_window(r, cls, o);
  limit_request_time(r);
  FrameWriter frames;
  if (o.frames) {
    if (mkdir(o.frames, 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", name.c_str(), o.frames,
                   std::strerror(errno));
      return 1;
    }
    frames.directory = o.frames;
    standin::metal::set_present_hook(&write_frame, &frames);
  }

  Retained controller = Retained::adopt(send(send(cls, "alloc"), "init"));
  Retained root = Retained::retain(controller ? send(controller.get(), "view") : nil);
  if (!root) {
    std::fprintf(stderr, "%s: the principal class gave no view\n", name.c_str());
    controller = {};
    standin::metal::set_present_hook(nullptr, nullptr);
    return EX_SOFTWARE;
  }
  const CGSize size = o.size ? *o.size : send<CGSize>(controller.get(), "preferredContentSize");
  int status = 0;
  const double pixels_w = std::ceil(size.width * o.scale),
               pixels_h = std::ceil(size.height * o.scale);
  if (!(pixels_w <= kMaxPixels && pixels_h <= kMaxPixels)) {
    std::fprintf(stderr, "%s: %g x %g points at scale %g is more than %g pixels a side\n",
                 name.c_str(), size.width, size.height, o.scale, kMaxPixels);
    status = EX_USAGE;
  } else if (!(pixels_w * pixels_h <= kMaxPicturePixels)) {
    std::fprintf(stderr, "%s: %g x %g points at scale %g is more than %.0f pixels in all\n",
                 name.c_str(), size.width, size.height, o.scale, kMaxPicturePixels);
    status = EX_USAGE;
  } else {
    send<void>(root.get(), "setFrameSize:", size);
    standin::appkit::set_backing_scale(root.get(), o.scale);

    Answer answer;
    {
      Retained url = file_url(o.input);
      standin::StackBlock<Completion, void, id> handler(Completion{&answer});
      send<void>(controller.get(), "preparePreviewOfFileAtURL:completionHandler:", url.get(),
                 handler.get());
    }
    standin::drain_autorelease_pool();

    const std::vector<id> shown = standin::appkit::subviews(root.get());
    status = answer_status(r, answer, false, &preview_refusal);
    if (status == 0 && shown.size() != 1) {
      r.say("the extension showed %zu views instead of one", shown.size());
      status = EX_SOFTWARE;
    } else if (status == 0) {
      if (is_kind(shown[0], "NSImageView")) {
        if (std::optional<std::string> why = preview_fallback(o.input)) r.say("%s", why->c_str());
      }
      replay(shown[0], o.events);
    }
    if (status == 0) {
      std::optional<standin::PixelRows> picture = picture_of(shown[0], o.scale);
      if (const std::uint64_t stopped = standin::metal::stopped_command_buffers()) {
        // What the view shows now is not what the request asked for.
        r.say(
            "the GPU stopped %llu frame(s) that ran past its time limit of %lld ms; no picture "
            "is written",
            static_cast<unsigned long long>(stopped),
            static_cast<long long>(swgpu::command_time_limit().count()));
        status = 1;
      } else if (!picture) {
        r.say("the view showed nothing that can be written");
        status = 1;
      } else if (std::optional<std::string> wrong = write_picture(*picture, o.output, true)) {
        r.say("%s", wrong->c_str());
        status = 1;
      } else if (frames.failed) {
        r.say("cannot write every frame into %s", o.frames);
        status = 1;
      }
    }
  }
  standin::metal::set_present_hook(nullptr, nullptr);
  root = {};
  controller = {};
  standin::drain_autorelease_pool();
  return status;
}

}  // namespace host
