// Quick Look's preview panel on a Linux desktop: the view the extension
// filled is shown in a GTK window, and the window's pointer, wheel, touchpad,
// key and size changes reach it as AppKit would deliver them.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"
#include "serve.hpp"
#include "standin/appkit.hpp"
#include "standin/appkit_ui.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"

namespace host {
namespace {

using standin::Retained;
using standin::send;
using standin::appkit::EventType;
using Clock = std::chrono::steady_clock;

// Shown wherever the view is transparent: around the model, and beside a
// picture that does not fill the window.
constexpr std::uint8_t kBackground[3] = {0x30, 0x30, 0x30};  // blue, green, red

struct Surface {
  cairo_surface_t* s = nullptr;
  Surface() = default;
  explicit Surface(cairo_surface_t* surface) : s(surface) {}
  Surface(Surface&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  Surface& operator=(Surface&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
  ~Surface() {
    if (s) cairo_surface_destroy(s);
  }
};

// An opaque surface of `w` × `h` pixels: each pixel of `bgra` (rows top to
// bottom) over the background. `premultiplied` says how `bgra` stores alpha.
Surface over_background(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& bgra,
                        bool premultiplied, double scale) {
  Surface out(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h)));
  if (cairo_surface_status(out.s) != CAIRO_STATUS_SUCCESS) return {};
  cairo_surface_flush(out.s);
  unsigned char* data = cairo_image_surface_get_data(out.s);
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(out.s));
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* from = bgra.data() + std::size_t{y} * w * 4;
    unsigned char* to = data + y * stride;
    for (std::uint32_t x = 0; x < w; ++x, from += 4, to += 4) {
      const unsigned a = from[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned own = premultiplied ? from[c] * 255u : from[c] * a;
        to[c] = static_cast<unsigned char>((own + kBackground[c] * (255 - a) + 127) / 255);
      }
      to[3] = 255;
    }
  }
  cairo_surface_mark_dirty(out.s);
  cairo_surface_set_device_scale(out.s, scale, scale);
  return out;
}

struct Window {
  std::string name;
  const char* input = nullptr;
  id root = nil;
  id content = nil;
  id layer = nil;  // the model view's CAMetalLayer; nil for a picture
  bool stats = false;

  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  bool open = true;

  double scale = 1;
  Surface frame;
  std::uint64_t frames_shown = 0;

  // A drag the view took at its mouse down, and where the pointer went
  // since the last drag event the view got.
  bool dragging = false;
  double start_x = 0, start_y = 0;
  std::optional<CGPoint> pending;
  guint tick = 0;
  double last_zoom = 1;

  // From the delivery of a drag event to the painting of its frame.
  std::optional<Clock::time_point> drag_sent;
  std::vector<double> drag_frame_ms;
};

// Points from the lower left of the window's content, as AppKit gives them.
CGPoint in_window(const Window& w, double x, double y) {
  return CGPoint{x, gtk_widget_get_height(w.area) - y};
}

// Sends the event, which the call takes over, then lets it go.
void deliver(id view, const char* selector, id event) {
  {
    const Retained owned = Retained::adopt(event);
    // Whatever a view does not handle goes up the responder chain, where
    // nothing in a preview takes it.
    if (responds(view, selector)) send<void>(view, selector, owned.get());
  }
  standin::drain_autorelease_pool();
}

// Takes what the view shows now into the window, if it changed.
void refresh(Window& w, bool resized) {
  if (w.layer) {
    const std::uint64_t count = standin::metal::presented_count(w.layer);
    if (count == w.frames_shown) return;
    w.frames_shown = count;
    std::optional<standin::metal::Image> image = standin::metal::last_presented(w.layer);
    if (!image) return;
    w.frame = over_background(image->width, image->height, image->bgra, false, w.scale);
  } else {
    if (!resized) return;
    std::optional<standin::appkit::Pixels> pixels =
        standin::appkit::render_image_view(w.content, w.scale);
    w.frame = pixels ? over_background(pixels->width, pixels->height, pixels->bgra, true, w.scale)
                     : Surface{};
  }
  gtk_widget_queue_draw(w.area);
}

void send_pending_drag(Window& w) {
  if (!w.pending) return;
  const CGPoint at = *w.pending;
  w.pending.reset();
  if (w.stats && !w.drag_sent) w.drag_sent = Clock::now();
  deliver(w.content,
          "mouseDragged:", standin::appkit::make_mouse_event(EventType::left_mouse_dragged, at));
  refresh(w, false);
}

// Drags are sent once per frame of the window, with the pointer's latest
// position: the view turns the model from where the drag began, so the
// positions in between change nothing in the picture.
gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.tick = 0;
  send_pending_drag(w);
  return G_SOURCE_REMOVE;
}

void on_drag_begin(GtkGestureDrag*, double x, double y, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  send_pending_drag(w);
  w.start_x = x;
  w.start_y = y;
  Retained down = Retained::adopt(
      standin::appkit::make_mouse_event(EventType::left_mouse_down, in_window(w, x, y)));
  // A click into an inactive window reaches the view only if it accepts the
  // first mouse.
  w.dragging = gtk_window_is_active(GTK_WINDOW(w.window)) ||
               (responds(w.content, "acceptsFirstMouse:") &&
                send<BOOL>(w.content, "acceptsFirstMouse:", down.get()));
  if (!w.dragging) return;
  deliver(w.content, "mouseDown:", down.release_ownership());
  refresh(w, false);
}

void on_drag_update(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.dragging) return;
  w.pending = in_window(w, w.start_x + dx, w.start_y + dy);
  if (w.tick == 0) w.tick = gtk_widget_add_tick_callback(w.area, &on_tick, &w, nullptr);
}

void on_drag_end(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.dragging) return;
  send_pending_drag(w);
  w.dragging = false;
  deliver(w.content, "mouseUp:",
          standin::appkit::make_mouse_event(EventType::left_mouse_up,
                                            in_window(w, w.start_x + dx, w.start_y + dy)));
  refresh(w, false);
}

gboolean on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  send_pending_drag(w);
  // GTK counts downward scrolling as positive; AppKit upward. Wheels come in
  // detents, which AppKit reports as lines; touchpads in surface pixels,
  // which are points.
  const bool precise = gtk_event_controller_scroll_get_unit(scroll) == GDK_SCROLL_UNIT_SURFACE;
  deliver(w.content, "scrollWheel:", standin::appkit::make_scroll_event(-dy, precise));
  refresh(w, false);
  return TRUE;
}

void on_zoom_begin(GtkGesture*, GdkEventSequence*, gpointer data) {
  static_cast<Window*>(data)->last_zoom = 1;
}

// GTK gives the scale since the pinch began; AppKit the change of each event.
void on_zoom_changed(GtkGestureZoom*, double scale, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!(scale > 0) || !(w.last_zoom > 0)) return;
  send_pending_drag(w);
  const double change = scale / w.last_zoom - 1;
  w.last_zoom = scale;
  deliver(w.content, "magnifyWithEvent:", standin::appkit::make_magnify_event(change));
  refresh(w, false);
}

gboolean on_key(GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (key != GDK_KEY_Escape && key != GDK_KEY_space) return FALSE;
  gtk_window_close(GTK_WINDOW(w.window));
  return TRUE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.scale = gtk_widget_get_scale_factor(w.area);
  standin::appkit::set_backing_scale(w.root, w.scale);
  refresh(w, true);
}

void on_resize(GtkDrawingArea*, int width, int height, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  send_pending_drag(w);
  const CGSize size{static_cast<CGFloat>(width), static_cast<CGFloat>(height)};
  const CGSize now = send<CGRect>(w.root, "bounds").size;
  if (now.width != size.width || now.height != size.height) {
    send<void>(w.root, "setFrameSize:", size);
  }
  refresh(w, true);
}

void on_draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  cairo_set_source_rgb(cr, kBackground[2] / 255.0, kBackground[1] / 255.0, kBackground[0] / 255.0);
  cairo_paint(cr);
  if (w.frame.s) {
    cairo_set_source_surface(cr, w.frame.s, 0, 0);
    cairo_paint(cr);
  }
  if (w.drag_sent) {
    const std::chrono::duration<double, std::milli> ms = Clock::now() - *w.drag_sent;
    w.drag_frame_ms.push_back(ms.count());
    w.drag_sent.reset();
  }
}

// The window is destroyed after the loop, so that no GTK callback reaches
// the view while the window goes.
gboolean on_close(GtkWindow*, gpointer data) {
  static_cast<Window*>(data)->open = false;
  return TRUE;
}

void print_stats(const Window& w) {
  std::vector<double> ms = w.drag_frame_ms;
  if (ms.empty()) {
    std::fprintf(stderr, "%s: no frames while dragging\n", w.name.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  std::fprintf(stderr,
               "%s: %zu frames while dragging at %d x %d pixels: median %.1f ms, 90th percentile "
               "%.1f ms\n",
               w.name.c_str(), n, w.frame.s ? cairo_image_surface_get_width(w.frame.s) : 0,
               w.frame.s ? cairo_image_surface_get_height(w.frame.s) : 0, ms[n / 2],
               ms[std::min(n - 1, n * 9 / 10)]);
}

}  // namespace

int show_window(const std::string& name, const char* input, id root, id content, bool stats) {
  if (!gtk_init_check()) {
    std::fprintf(stderr, "%s: %s: cannot open a display\n", name.c_str(), input);
    return 1;
  }
  Window w;
  w.name = name;
  w.input = input;
  w.root = root;
  w.content = content;
  w.stats = stats;
  id layer = responds(content, "layer") ? send(content, "layer") : nil;
  if (layer && is_kind(layer, "CAMetalLayer")) w.layer = layer;

  const CGSize size = send<CGRect>(root, "bounds").size;
  w.window = gtk_window_new();
  char* title = g_filename_display_basename(input);
  gtk_window_set_title(GTK_WINDOW(w.window), title);
  g_free(title);
  gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(size.width),
                              static_cast<int>(size.height));

  w.area = gtk_drawing_area_new();
  gtk_widget_set_focusable(w.area, TRUE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(w.area), &on_draw, &w, nullptr);
  g_signal_connect(w.area, "resize", G_CALLBACK(&on_resize), &w);
  g_signal_connect(w.area, "notify::scale-factor", G_CALLBACK(&on_scale), &w);

  GtkGesture* drag = gtk_gesture_drag_new();
  g_signal_connect(drag, "drag-begin", G_CALLBACK(&on_drag_begin), &w);
  g_signal_connect(drag, "drag-update", G_CALLBACK(&on_drag_update), &w);
  g_signal_connect(drag, "drag-end", G_CALLBACK(&on_drag_end), &w);
  gtk_widget_add_controller(w.area, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* scroll =
      gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
  g_signal_connect(scroll, "scroll", G_CALLBACK(&on_scroll), &w);
  gtk_widget_add_controller(w.area, scroll);

  GtkGesture* zoom = gtk_gesture_zoom_new();
  g_signal_connect(zoom, "begin", G_CALLBACK(&on_zoom_begin), &w);
  g_signal_connect(zoom, "scale-changed", G_CALLBACK(&on_zoom_changed), &w);
  gtk_widget_add_controller(w.area, GTK_EVENT_CONTROLLER(zoom));

  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(&on_key), &w);
  gtk_widget_add_controller(w.window, keys);

  g_signal_connect(w.window, "close-request", G_CALLBACK(&on_close), &w);
  gtk_window_set_child(GTK_WINDOW(w.window), w.area);
  gtk_window_present(GTK_WINDOW(w.window));
  on_scale(nullptr, nullptr, &w);

  while (w.open) g_main_context_iteration(nullptr, TRUE);

  if (w.tick) gtk_widget_remove_tick_callback(w.area, w.tick);
  gtk_window_destroy(GTK_WINDOW(w.window));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (stats) print_stats(w);
  return 0;
}

}  // namespace host
