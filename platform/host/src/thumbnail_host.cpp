// Quick Look's part for a thumbnail extension, run like a freedesktop
// thumbnailer (`%i %o %s`): ask the provider for the thumbnail of INPUT at
// SIZE, draw its reply into a bitmap and write that to OUTPUT as PNG.
#include <sysexits.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "host/output_file.hpp"
#include "serve.hpp"
#include "standin/bitmap.hpp"
#include "standin/quicklook.hpp"

namespace host {
namespace {

constexpr long kDefaultSize = 256;
// Past this cairo cannot make the bitmap.
constexpr long kMaxSize = 16384;

std::optional<long> parse_size(const char* text) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxSize) return std::nullopt;
  return v;
}

struct CompletionHandler {
  Answer* answer;
  void operator()(id reply, id error) const { answer->take(reply, error); }
};

// Draws the reply into a bitmap of whole pixels and writes it; the status.
int write_reply(const Request& r, id reply, const char* output) {
  constexpr CGFloat kScale = 1;
  CGSize points = standin::reply_context_size(reply);
  // The fitted size is rarely whole pixels (300 x 200 into 256 is 170.67
  // rows): the bitmap has whole pixels, and the context is stretched by the
  // rounding so that the drawing covers every one of them.
  const double exact_w = points.width * kScale, exact_h = points.height * kScale;
  double w = std::max(1.0, std::ceil(exact_w));
  double h = std::max(1.0, std::ceil(exact_h));
  CGContextRef context =
      std::isfinite(w) && std::isfinite(h) && w <= kMaxSize && h <= kMaxSize && exact_w > 0 &&
              exact_h > 0
          ? standin::bitmap_context_create(static_cast<std::size_t>(w), static_cast<std::size_t>(h))
          : nullptr;
  if (context == nullptr) {
    r.say("no bitmap for a context of %g x %g points", points.width, points.height);
    return 1;
  }
  CGContextScaleCTM(context, w / exact_w, h / exact_h);
  int status = 0;
  if (!standin::reply_draw(reply, context)) {
    r.say("the thumbnail's drawing block failed");
    status = 1;
  } else {
    OutputFile file(output);
    if (file.fd() < 0 || !standin::bitmap_context_write_png(context, file.fd()) ||
        !commit_in_time(file, true)) {
      r.say("%s", file.error().empty() ? ("cannot write " + std::string(output)).c_str()
                                       : file.error().c_str());
      status = 1;
    }
  }
  CGContextRelease(context);
  return status;
}

}  // namespace

void thumbnail_usage(const std::string& name, std::FILE* to) {
  std::fprintf(to,
               "usage: %s INPUT OUTPUT.png [SIZE]\n"
               "Writes the thumbnail of the design document INPUT, at most SIZE pixels a side\n"
               "(default %ld, at most %ld), to OUTPUT.png, as a freedesktop thumbnailer. A first\n"
               "argument -- ends the options: what follows is INPUT even if it starts with --.\n"
               "   or: %s --help | --version\n",
               name.c_str(), kDefaultSize, kMaxSize, name.c_str());
}

std::optional<ThumbnailArguments> thumbnail_arguments(const std::string& name, int argc,
                                                      char** argv) {
  std::vector<const char*> words(argv + 1, argv + argc);
  if (!words.empty() && std::string_view(words.front()) == "--") words.erase(words.begin());
  if (words.size() < 2 || words.size() > 3) {
    thumbnail_usage(name, stderr);
    return std::nullopt;
  }
  std::optional<long> size = words.size() == 3 ? parse_size(words[2]) : kDefaultSize;
  if (!size) {
    std::fprintf(stderr, "%s: SIZE must be a whole number from 1 to %ld\n", name.c_str(), kMaxSize);
    return std::nullopt;
  }
  return ThumbnailArguments{words[0], words[1], *size};
}

int serve_thumbnail(const std::string& name, Class principal, const ThumbnailArguments& a) {
  const Request r{name, a.input};
  limit_request_time(r);

  using standin::Retained;
  Answer answer;
  {
    Retained url = file_url(r.input);
    Retained request = Retained::adopt(standin::make_thumbnail_request(
        url.get(), CGSize{static_cast<CGFloat>(a.size), static_cast<CGFloat>(a.size)}, 1));
    Retained provider = Retained::adopt(standin::send(standin::send(principal, "alloc"), "init"));
    standin::StackBlock<CompletionHandler, void, id, id> handler(CompletionHandler{&answer});
    standin::send<void>(provider.get(),
                        "provideThumbnailForFileRequest:completionHandler:", request.get(),
                        handler.get());
  }
  standin::drain_autorelease_pool();

  int status = answer_status(r, answer, true, &thumbnail_refusal);
  if (status == 0) status = write_reply(r, answer.reply.get(), a.output);
  answer = {};
  standin::drain_autorelease_pool();
  return status;
}

}  // namespace host
