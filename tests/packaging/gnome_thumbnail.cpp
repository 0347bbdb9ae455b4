// Asks GNOME's thumbnail factory (as Files, Nemo and Caja do through it) for
// the normal-size thumbnail of each file, named with its MIME type. Prints
// "thumbnail W H" (saved to OUT_DIR/N.png) or "failed: why" per file.
//   gnome_thumbnail OUT_DIR MIME_TYPE FILE...
#define GNOME_DESKTOP_USE_UNSTABLE_API
#include <libgnome-desktop/gnome-desktop-thumbnail.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gnome_thumbnail OUT_DIR MIME_TYPE FILE...\n");
    return 64;
  }
  GnomeDesktopThumbnailFactory* factory =
      gnome_desktop_thumbnail_factory_new(GNOME_DESKTOP_THUMBNAIL_SIZE_NORMAL);
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    GError* error = nullptr;
    GdkPixbuf* picture =
        gnome_desktop_thumbnail_factory_generate_thumbnail(factory, uri, argv[2], nullptr, &error);
    if (picture) {
      const std::string out = std::string(argv[1]) + "/" + std::to_string(i - 3) + ".png";
      if (!gdk_pixbuf_save(picture, out.c_str(), "png", nullptr, nullptr)) status = 1;
      std::printf("%s thumbnail %d %d\n", argv[i], gdk_pixbuf_get_width(picture),
                  gdk_pixbuf_get_height(picture));
      g_object_unref(picture);
    } else {
      std::printf("%s failed: %s\n", argv[i], error ? error->message : "no reason");
      g_clear_error(&error);
    }
    g_free(uri);
  }
  g_object_unref(factory);
  return status;
}
