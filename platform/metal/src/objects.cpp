// The Objective-C face of the software GPU: Metal's device objects,
// descriptors, command buffers and encoders, and QuartzCore's CAMetalLayer,
// each family in a file of its own; here what they share.
#include "objects.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "commands.hpp"
#include "descriptors.hpp"
#include "device.hpp"
#include "layer.hpp"

namespace standin::metal {

std::atomic<long> g_live{0};

namespace {

std::atomic<unsigned> g_failures{0};

void define_families() {
  define_foundation();
  define_device_classes();
  define_descriptor_classes();
  define_command_classes();
  define_layer_classes();
}

}  // namespace

bool failing(Failure f) {
  return (g_failures.load() >> static_cast<unsigned>(f) & 1u) != 0;
}

id autoreleased(id o) {
  return o ? send(o, "autorelease") : nil;
}

void set_error(id* out, const char* domain, NSInteger code) {
  if (!out) return;
  Retained name =
      Retained::adopt(send(send(class_named("NSString"), "alloc"),
                           "initWithBytes:length:encoding:", static_cast<const void*>(domain),
                           static_cast<NSUInteger>(std::strlen(domain)), NSUInteger{4}));
  id error = send(send(class_named("NSError"), "alloc"),
                  "initWithDomain:code:userInfo:", name.get(), code, static_cast<id>(nil));
  *out = autoreleased(error);
}

void refuse(const char* what) {
  std::fprintf(stderr, "Metal validation: %s\n", what);
}

void define_metal() {
  static std::once_flag once;
  define_once(once, define_families);
}

void inject(Failure failure, bool on) {
  const unsigned bit = 1u << static_cast<unsigned>(failure);
  if (on) {
    g_failures.fetch_or(bit);
  } else {
    g_failures.fetch_and(~bit);
  }
}

void clear_failures() {
  g_failures.store(0);
}

long live_objects() {
  return g_live.load();
}

}  // namespace standin::metal
