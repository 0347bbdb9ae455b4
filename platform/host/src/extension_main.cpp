// NSExtensionMain for Linux: plays Quick Look's part for one request taken
// from the command line. A thumbnail extension runs like a freedesktop
// thumbnailer (`%i %o %s`); a preview extension renders its preview to PNG
// (preview_host.cpp).
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "host.hpp"
#include "host/output_file.hpp"
#include "standin/bitmap.hpp"
#include "standin/quicklook.hpp"

namespace {

constexpr const char* kThumbnailExtensionPoint = "com.apple.quicklook.thumbnail";
constexpr const char* kPreviewExtensionPoint = "com.apple.quicklook.preview";
constexpr long kDefaultSize = 256;
// Past this cairo cannot make the bitmap.
constexpr long kMaxSize = 16384;

std::string program_name(const char* argv0) {
  std::string name = argv0 ? argv0 : "extension";
  std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The string value of `key` in our own Info.plist (keys are unique there).
std::optional<std::string> plist_string(const std::string& plist, const std::string& key) {
  std::size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return std::nullopt;
  std::size_t open = plist.find("<string>", at);
  std::size_t close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  open += 8;
  std::string between = plist.substr(at, open - at);
  if (between.find("<key>", 5) != std::string::npos) return std::nullopt;
  return plist.substr(open, close - open);
}

// Contents/MacOS/<executable> -> Contents/Info.plist
std::optional<std::string> read_bundle_plist() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  std::string path(exe, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::ifstream in(path.substr(0, slash) + "/../Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long> parse_size(const char* text) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxSize) return std::nullopt;
  return v;
}

struct Outcome {
  int calls = 0;
  standin::Retained reply;
  standin::Retained error;
};

struct CompletionHandler {
  Outcome* outcome;
  void operator()(id reply, id error) const {
    ++outcome->calls;
    if (outcome->calls > 1) return;
    outcome->reply = standin::Retained::retain(reply);
    outcome->error = standin::Retained::retain(error);
  }
};

int serve_thumbnail(const std::string& name, Class principal, const char* input, const char* output,
                    long size) {
  using standin::Retained;
  using standin::send;
  constexpr CGFloat kScale = 1;
  Outcome outcome;
  {
    Retained url = Retained::retain(
        send(standin::class_named("NSURL"),
             "fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:", input,
             static_cast<BOOL>(NO), static_cast<id>(nil)));
    Retained request = Retained::adopt(standin::make_thumbnail_request(
        url.get(), CGSize{static_cast<CGFloat>(size), static_cast<CGFloat>(size)}, kScale));
    Retained provider = Retained::adopt(send(send(principal, "alloc"), "init"));
    standin::StackBlock<CompletionHandler, void, id, id> handler(CompletionHandler{&outcome});
    send<void>(provider.get(), "provideThumbnailForFileRequest:completionHandler:", request.get(),
               handler.get());
  }
  standin::drain_autorelease_pool();

  int status = 0;
  if (outcome.calls != 1) {
    std::fprintf(stderr, "%s: %s: the extension completed the request %d times\n", name.c_str(),
                 input, outcome.calls);
    status = EX_SOFTWARE;
  } else if (outcome.error || !outcome.reply) {
    id domain = outcome.error ? send(outcome.error.get(), "domain") : nil;
    long code = outcome.error ? send<long>(outcome.error.get(), "code") : 0;
    std::fprintf(stderr, "%s: %s: %s error %ld\n", name.c_str(), input,
                 outcome.error ? standin::string_bytes(domain).c_str() : "no reply and no", code);
    std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), input,
                 host::thumbnail_refusal(input).c_str());
    status = 1;
  } else {
    CGSize points = standin::reply_context_size(outcome.reply.get());
    // The fitted size is rarely whole pixels (300 x 200 into 256 is 170.67
    // rows): the bitmap has whole pixels, and the context is stretched by the
    // rounding so that the drawing covers every one of them.
    const double exact_w = points.width * kScale, exact_h = points.height * kScale;
    double w = std::max(1.0, std::ceil(exact_w));
    double h = std::max(1.0, std::ceil(exact_h));
    CGContextRef context = std::isfinite(w) && std::isfinite(h) && w <= kMaxSize && h <= kMaxSize &&
                                   exact_w > 0 && exact_h > 0
                               ? standin::bitmap_context_create(static_cast<std::size_t>(w),
                                                                static_cast<std::size_t>(h))
                               : nullptr;
    if (context != nullptr) CGContextScaleCTM(context, w / exact_w, h / exact_h);
    if (context == nullptr) {
      std::fprintf(stderr, "%s: %s: no bitmap for a context of %g x %g points\n", name.c_str(),
                   input, points.width, points.height);
      status = 1;
    } else {
      if (!standin::reply_draw(outcome.reply.get(), context)) {
        std::fprintf(stderr, "%s: %s: the thumbnail's drawing block failed\n", name.c_str(), input);
        status = 1;
      } else {
        host::OutputFile file(output);
        if (file.fd() < 0 || !standin::bitmap_context_write_png(context, file.fd()) ||
            !file.commit()) {
          std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), input,
                       file.error().empty() ? ("cannot write " + std::string(output)).c_str()
                                            : file.error().c_str());
          status = 1;
        }
      }
      CGContextRelease(context);
    }
  }
  outcome.reply = {};
  outcome.error = {};
  standin::drain_autorelease_pool();
  return status;
}

}  // namespace

extern "C" int NSExtensionMain(int argc, char* argv[]) {
  std::string name = program_name(argc > 0 ? argv[0] : nullptr);
  std::optional<std::string> plist = read_bundle_plist();
  std::optional<std::string> point =
      plist ? plist_string(*plist, "NSExtensionPointIdentifier") : std::nullopt;
  std::optional<std::string> principal =
      plist ? plist_string(*plist, "NSExtensionPrincipalClass") : std::nullopt;
  if (point && principal && *point == kPreviewExtensionPoint) {
    return host::serve_preview(name, principal->c_str(), argc, argv);
  }

  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT.png [SIZE]\n", name.c_str());
    return EX_USAGE;
  }
  std::optional<long> size = argc == 4 ? parse_size(argv[3]) : std::optional<long>(kDefaultSize);
  if (!size) {
    std::fprintf(stderr, "%s: SIZE must be a whole number from 1 to %ld\n", name.c_str(), kMaxSize);
    return EX_USAGE;
  }

  if (!point || !principal) {
    std::fprintf(stderr, "%s: no extension point and principal class in the bundle's Info.plist\n",
                 name.c_str());
    return EX_CONFIG;
  }
  if (*point != kThumbnailExtensionPoint) {
    std::fprintf(stderr, "%s: this host does not serve the extension point %s\n", name.c_str(),
                 point->c_str());
    return EX_CONFIG;
  }
  Class cls = objc_getClass(principal->c_str());
  if (cls == Nil) {
    std::fprintf(stderr, "%s: the principal class %s is not defined\n", name.c_str(),
                 principal->c_str());
    return EX_SOFTWARE;
  }
  return serve_thumbnail(name, cls, argv[1], argv[2], *size);
}
