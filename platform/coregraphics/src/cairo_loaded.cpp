#include "cairo_loaded.hpp"

#include <dlfcn.h>

#include <new>

namespace standin::cg {

namespace {

const Cairo* load() {
  // The library is found as the dynamic loader finds the libraries a
  // program is linked with; a program linked with cairo gets the copy it
  // already has. It stays loaded: surfaces from it may live to the end.
  void* handle = ::dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static Cairo table;
#define STANDIN_CAIRO_RESOLVE(name)                                                     \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, "cairo_" #name)); \
  if (table.name == nullptr) return nullptr;
  STANDIN_CAIRO_CALLS(STANDIN_CAIRO_RESOLVE)
#undef STANDIN_CAIRO_RESOLVE
  return &table;
}

const cairo_user_data_key_t kPixelsKey{};

struct Owned {
  void* data;
  std::size_t size;
};

void free_owned(void* p) {
  auto* owned = static_cast<Owned*>(p);
  big_free(owned->data, owned->size);
  delete owned;
}

}  // namespace

const Cairo* cairo() {
  static const Cairo* const loaded = load();
  return loaded;
}

cairo_surface_t* surface_on(const Cairo& c, const Bitmap& bitmap) {
  if (bitmap.data() == nullptr) return nullptr;
  cairo_surface_t* s =
      c.image_surface_create_for_data(bitmap.data(), CAIRO_FORMAT_ARGB32, bitmap.width(),
                                      bitmap.height(), static_cast<int>(bitmap.stride()));
  if (c.surface_status(s) != CAIRO_STATUS_SUCCESS) {
    c.surface_destroy(s);
    return nullptr;
  }
  return s;
}

cairo_surface_t* surface_owning(const Cairo& c, Bitmap bitmap) {
  cairo_surface_t* s = surface_on(c, bitmap);
  if (s == nullptr) return nullptr;
  auto* owned = new (std::nothrow) Owned{bitmap.data(), bitmap.size()};
  if (owned == nullptr) {
    c.surface_destroy(s);
    return nullptr;
  }
  bitmap.release();
  if (c.surface_set_user_data(s, &kPixelsKey, owned, &free_owned) != CAIRO_STATUS_SUCCESS) {
    c.surface_destroy(s);
    free_owned(owned);
    return nullptr;
  }
  return s;
}

}  // namespace standin::cg
