// Quick Look's preview panel on a Linux desktop: the view the extension
// filled is shown in a GTK window, and the window's pointer, wheel, touchpad,
// key and size changes reach it as AppKit would deliver them. The window's
// own keys (help, reset, full screen, save, open, close) and a dropped
// document are the host's: the view never sees them.
#include <gtk/gtk.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"
#include "host/output_file.hpp"
#include "serve.hpp"
#include "standin/appkit.hpp"
#include "standin/appkit_ui.hpp"
#include "standin/foundation.hpp"
#include "standin/metal.hpp"
#include "window_module.hpp"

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

// An opaque surface of the picture's size: each of its pixels over the
// background.
Surface over_background(const standin::Pixels& picture, double scale) {
  const std::uint32_t w = picture.width, h = picture.height;
  const std::vector<std::uint8_t>& bgra = picture.bgra;
  const bool premultiplied = picture.premultiplied;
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

// A document the preview host loaded, given back to it when it goes.
struct Document {
  const BrindlewaxWindowRequest* request = nullptr;
  BrindlewaxWindowDocument d{};

  Document() = default;
  Document(const BrindlewaxWindowRequest* r, const BrindlewaxWindowDocument& loaded)
      : request(r), d(loaded) {}
  Document(Document&& o) noexcept : request(o.request), d(std::exchange(o.d, {})) {}
  Document& operator=(Document&& o) noexcept {
    std::swap(request, o.request);
    std::swap(d, o.d);
    return *this;
  }
  ~Document() {
    if (request && d.state) request->close(request->host, &d);
  }
};

struct Window {
  std::string name;
  const BrindlewaxWindowRequest* request = nullptr;
  std::string path;  // the document shown
  Document document;
  id root = nil;
  id content = nil;
  id layer = nil;  // the model view's CAMetalLayer; nil for a picture
  bool stats = false;

  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* help = nullptr;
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
  std::optional<standin::Pixels> picture;
  if (w.layer) {
    const std::uint64_t count = standin::metal::presented_count(w.layer);
    if (count == w.frames_shown) return;
    w.frames_shown = count;
    picture = standin::metal::last_presented(w.layer);
    if (!picture) return;
  } else {
    if (!resized) return;
    picture = standin::appkit::render_image_view(w.content, w.scale);
  }
  w.frame = picture ? over_background(*picture, w.scale) : Surface{};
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

// --- documents ----------------------------------------------------------------

std::string display_name(const std::string& path) {
  char* shown = g_filename_display_basename(path.c_str());
  std::string name = shown;
  g_free(shown);
  return name;
}

// A small window that says why `path` cannot be shown; the sentence can be
// selected and copied. `on_closed` runs when it goes.
GtkWidget* problem_dialog(GtkWindow* parent, const std::string& path, const std::string& problem,
                          GCallback on_closed, gpointer data) {
  GtkWidget* dialog = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(dialog), display_name(path).c_str());
  gtk_window_set_default_size(GTK_WINDOW(dialog), 440, -1);
  if (parent) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto set : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom,
                   &gtk_widget_set_margin_start, &gtk_widget_set_margin_end})
    set(box, 18);
  GtkWidget* heading = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<b>%s cannot be shown</b>", display_name(path).c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(box), heading);
  GtkWidget* text = gtk_label_new(problem.c_str());
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  gtk_label_set_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_box_append(GTK_BOX(box), text);
  GtkWidget* close = gtk_button_new_with_mnemonic("_Close");
  gtk_widget_set_halign(close, GTK_ALIGN_END);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(&gtk_window_close), dialog);
  gtk_box_append(GTK_BOX(box), close);
  gtk_window_set_child(GTK_WINDOW(dialog), box);
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                  gpointer window) -> gboolean {
                     if (key != GDK_KEY_Escape && key != GDK_KEY_Return) return FALSE;
                     gtk_window_close(GTK_WINDOW(window));
                     return TRUE;
                   }),
                   dialog);
  // Before the text, which would take Escape to clear its selection.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(dialog, keys);
  g_signal_connect(dialog, "close-request", on_closed, data);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_widget_grab_focus(text);
  return dialog;
}

gboolean on_problem_closed(GtkWindow* dialog, gpointer) {
  gtk_window_destroy(dialog);
  return TRUE;
}

void set_title(Window& w, const std::string& subtitle) {
  std::string title = display_name(w.path);
  // No header bar: the window's content stays exactly the view, and the
  // desktop's own title bar shows the subtitle after the name.
  if (!subtitle.empty()) title += " \u2014 " + subtitle;
  gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
}

// Shows `path` in a fresh view at the window's size, as when the window
// opened; a document that cannot be shown leaves the current one and says
// why in a dialog.
void show_document(Window& w, const std::string& path) {
  send_pending_drag(w);
  BrindlewaxWindowDocument loaded{};
  w.request->open(w.request->host, path.c_str(), gtk_widget_get_width(w.area),
                  gtk_widget_get_height(w.area), w.scale, &loaded);
  Document document(w.request, loaded);
  if (document.d.status != 0) {
    problem_dialog(GTK_WINDOW(w.window), path, document.d.problem, G_CALLBACK(&on_problem_closed),
                   nullptr);
    return;
  }
  if (w.tick) gtk_widget_remove_tick_callback(w.area, w.tick);
  w.tick = 0;
  w.dragging = false;
  w.pending.reset();
  w.drag_sent.reset();
  w.path = path;
  w.root = document.d.root;
  w.content = document.d.content;
  id layer = responds(w.content, "layer") ? send(w.content, "layer") : nil;
  w.layer = layer && is_kind(layer, "CAMetalLayer") ? layer : nil;
  set_title(w, document.d.subtitle);
  // The document shown until now goes back to the host.
  std::swap(w.document, document);
  document = {};
  standin::drain_autorelease_pool();
  w.frames_shown = 0;
  w.frame = {};
  refresh(w, true);
  gtk_widget_queue_draw(w.area);
}

// --- saving and opening ---------------------------------------------------------

cairo_status_t write_to_fd(void* fd, const unsigned char* data, unsigned int length) {
  while (length > 0) {
    const ssize_t n = ::write(*static_cast<int*>(fd), data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// What the window shows, pixel for pixel, as PNG at `path`: why not, or
// nothing.
std::optional<std::string> save_shown(const Window& w, const std::string& path) {
  if (!w.frame.s) return "the window shows nothing yet";
  OutputFile file(path);
  int fd = file.fd();
  if (fd >= 0 &&
      cairo_surface_write_to_png_stream(w.frame.s, &write_to_fd, &fd) == CAIRO_STATUS_SUCCESS &&
      file.commit())
    return std::nullopt;
  return file.error().empty() ? "cannot write " + path : file.error();
}

GtkWidget* chooser(Window& w, const char* title, GtkFileChooserAction action, const char* accept) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title, GTK_WINDOW(w.window), action, "_Cancel",
                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  char* where = g_path_get_dirname(w.path.c_str());
  GFile* folder = g_file_new_for_path(where);
  g_free(where);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
  g_object_unref(folder);
  return dialog;
}

std::optional<std::string> chosen_path(GtkDialog* dialog, int response) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* p = g_file_get_path(file)) {
        path = p;
        g_free(p);
      }
      g_object_unref(file);
    }
  }
  gtk_window_destroy(GTK_WINDOW(dialog));
  return path;
}

void on_save_response(GtkDialog* dialog, int response, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const std::optional<std::string> path = chosen_path(dialog, response);
  if (!path) return;
  if (std::optional<std::string> wrong = save_shown(w, *path)) {
    std::fprintf(stderr, "%s: %s: %s\n", w.name.c_str(), w.path.c_str(), wrong->c_str());
    problem_dialog(GTK_WINDOW(w.window), *path, *wrong, G_CALLBACK(&on_problem_closed), nullptr);
  }
}

void save_dialog(Window& w) {
  GtkWidget* dialog =
      chooser(w, "Save What the Window Shows", GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  char* base = g_path_get_basename(w.path.c_str());
  std::string name = base;
  g_free(base);
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
    name.resize(dot);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), (name + ".png").c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(&on_save_response), &w);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_open_response(GtkDialog* dialog, int response, gpointer data) {
  if (const std::optional<std::string> path = chosen_path(dialog, response))
    show_document(*static_cast<Window*>(data), *path);
}

void open_dialog(Window& w) {
  GtkWidget* dialog = chooser(w, "Open a Design Document", GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  // Documents of the kind shown, by its file name extension, and any file.
  const char* dot = std::strrchr(w.path.c_str(), '.');
  if (dot && !std::strchr(dot, '/')) {
    GtkFileFilter* same = gtk_file_filter_new();
    gtk_file_filter_set_name(same, (std::string("Design documents (*") + dot + ")").c_str());
    gtk_file_filter_add_pattern(same, (std::string("*") + dot).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), same);
    g_object_unref(same);
  }
  GtkFileFilter* any = gtk_file_filter_new();
  gtk_file_filter_set_name(any, "All files");
  gtk_file_filter_add_pattern(any, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), any);
  g_object_unref(any);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_open_response), &w);
  gtk_window_present(GTK_WINDOW(dialog));
}

gboolean on_drop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
  if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
  GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
  std::optional<std::string> path;
  if (files) {
    if (char* p = g_file_get_path(G_FILE(files->data))) {
      path = p;
      g_free(p);
    }
  }
  g_slist_free(files);
  if (!path) return FALSE;
  show_document(*static_cast<Window*>(data), *path);
  return TRUE;
}

// --- keys -----------------------------------------------------------------------

struct Key {
  const char* keys;
  const char* does;
};
constexpr Key kKeys[] = {
    {"Drag", "turn the model"},
    {"Wheel, pinch", "zoom"},
    {"R or Home", "reset the view"},
    {"F11", "full screen on and off"},
    {"Ctrl+S", "save what the window shows as PNG"},
    {"Ctrl+O", "open another document (or drop one here)"},
    {"F1 or ?", "show or hide these keys"},
    {"Escape, Space, Ctrl+W", "close"},
};

GtkWidget* help_overlay() {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 18);
  gtk_widget_add_css_class(grid, "bw-help");
  gtk_widget_set_halign(grid, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(grid, GTK_ALIGN_CENTER);
  int row = 0;
  for (const Key& k : kKeys) {
    GtkWidget* keys = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<b>%s</b>", k.keys);
    gtk_label_set_markup(GTK_LABEL(keys), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(keys), 1);
    GtkWidget* does = gtk_label_new(k.does);
    gtk_label_set_xalign(GTK_LABEL(does), 0);
    gtk_grid_attach(GTK_GRID(grid), keys, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), does, 1, row, 1, 1);
    ++row;
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css,
      ".bw-help { background-color: rgba(0, 0, 0, 0.82); color: white; padding: 14px 20px;"
      " border-radius: 8px; }",
      -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The view under it still takes drags, wheels and pinches.
  gtk_widget_set_can_target(grid, FALSE);
  gtk_widget_set_visible(grid, FALSE);
  return grid;
}

gboolean on_key(GtkEventControllerKey*, guint key, guint, GdkModifierType state, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  const bool help = gtk_widget_get_visible(w.help);
  if (ctrl) {
    switch (gdk_keyval_to_lower(key)) {
      case GDK_KEY_w:
        gtk_window_close(GTK_WINDOW(w.window));
        return TRUE;
      case GDK_KEY_s:
        save_dialog(w);
        return TRUE;
      case GDK_KEY_o:
        open_dialog(w);
        return TRUE;
      default:
        return FALSE;
    }
  }
  switch (key) {
    case GDK_KEY_F1:
    case GDK_KEY_question:
      gtk_widget_set_visible(w.help, !help);
      return TRUE;
    case GDK_KEY_Escape:
      if (help)
        gtk_widget_set_visible(w.help, FALSE);
      else
        gtk_window_close(GTK_WINDOW(w.window));
      return TRUE;
    case GDK_KEY_space:
      gtk_window_close(GTK_WINDOW(w.window));
      return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      show_document(w, w.path);
      return TRUE;
    case GDK_KEY_F11:
      if (gtk_window_is_fullscreen(GTK_WINDOW(w.window)))
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
      else
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int show_window(const BrindlewaxWindowRequest& request) {
  Document first(&request, request.first);
  const std::string name = request.name;
  const char* input = request.input;
  // The application id (Wayland) and WM_CLASS (X11) by which docks match the
  // window with its desktop entry, which carries the same name.
  g_set_prgname("com.brindlewax.quicklook.preview");
  if (!gtk_init_check()) {
    if (first.d.status == 0)
      std::fprintf(stderr, "%s: %s: cannot open a display\n", name.c_str(), input);
    return first.d.status != 0 ? first.d.status : 1;
  }
  if (first.d.status != 0) {
    // Opened from a file manager, standard error goes nowhere a user looks.
    bool open = true;
    problem_dialog(nullptr, input, first.d.problem,
                   G_CALLBACK(+[](GtkWindow* dialog, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = false;
                     gtk_window_destroy(dialog);
                     return TRUE;
                   }),
                   &open);
    while (open) g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return first.d.status;
  }
  Window w;
  w.name = name;
  w.request = &request;
  w.path = input;
  w.root = first.d.root;
  w.content = first.d.content;
  w.stats = request.stats;
  const std::string subtitle = first.d.subtitle;
  w.document = std::move(first);
  id layer = responds(w.content, "layer") ? send(w.content, "layer") : nil;
  if (layer && is_kind(layer, "CAMetalLayer")) w.layer = layer;

  const CGSize shown = send<CGRect>(w.root, "bounds").size;
  w.window = gtk_window_new();
  set_title(w, subtitle);
  gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(shown.width),
                              static_cast<int>(shown.height));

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

  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect(drop, "drop", G_CALLBACK(&on_drop), &w);
  gtk_widget_add_controller(w.area, GTK_EVENT_CONTROLLER(drop));

  w.help = help_overlay();
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), w.area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.help);

  g_signal_connect(w.window, "close-request", G_CALLBACK(&on_close), &w);
  gtk_window_set_child(GTK_WINDOW(w.window), overlay);
  gtk_window_present(GTK_WINDOW(w.window));
  on_scale(nullptr, nullptr, &w);

  while (w.open) g_main_context_iteration(nullptr, TRUE);

  if (w.tick) gtk_widget_remove_tick_callback(w.area, w.tick);
  gtk_window_destroy(GTK_WINDOW(w.window));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (w.stats) print_stats(w);
  w.root = w.content = w.layer = nil;
  w.document = {};
  standin::drain_autorelease_pool();
  return 0;
}

}  // namespace host
