/*
 * Builds the Quick Look classes at run time, once per process, and ties a C++ struct to each
 * request and reply object. A request is filled in by make_thumbnail_request and read back through
 * its properties; a reply is filled in by its class method and read back by reply_context_size and
 * reply_draw. Both creators allocate the object first and construct its state second.
 */
#include "standin/quicklook.hpp"

#include <mutex>

namespace standin {
namespace {

struct RequestState {
  Retained url;
  CGSize maximum_size{};
  CGFloat scale = 1;
};
State<RequestState> g_request;

CGSize request_minimum_size(id, SEL) {
  return CGSize{0, 0};
}

struct ReplyState {
  CGSize context_size{};
  void* drawing_block = nullptr;  // heap block: BOOL (^)(CGContextRef)
  // Balances the _Block_copy in reply_with_context_size.
  ~ReplyState() {
    if (drawing_block) _Block_release(drawing_block);
  }
};
State<ReplyState> g_reply;

// Like every convenience constructor, the reply comes back autoreleased.
id reply_with_context_size(id cls, SEL, CGSize size, void* drawing_block) {
  // Refuses before alloc, so the nil path leaves no half-made reply to release.
  if (drawing_block == nullptr) return nil;
  id reply = send(cls, "alloc");
  // The caller's block may live in its stack frame, while reply_draw runs it later; the copy keeps
  // it usable until the state is destroyed.
  g_reply.construct(reply, size, _Block_copy(drawing_block));
  return send(reply, "autorelease");
}

void define_all() {
  define_foundation();
  ClassDefinition("QLThumbnailProvider", cls<"NSObject">()).finish();
  {
    ClassDefinition c("QLFileThumbnailRequest", cls<"NSObject">());
    c.property<g_request, &RequestState::url, "fileURL">();
    c.property<g_request, &RequestState::maximum_size, "maximumSize">();
    c.method<"minimumSize", &request_minimum_size>();
    c.property<g_request, &RequestState::scale, "scale">();
    c.state<g_request>();
    c.finish();
  }
  {
    ClassDefinition c("QLThumbnailReply", cls<"NSObject">());
    c.class_method<"replyWithContextSize:drawingBlock:", &reply_with_context_size>();
    c.state<g_reply>();
    c.finish();
  }
}

constexpr const char* kClasses[] = {"QLThumbnailProvider", "QLFileThumbnailRequest",
                                    "QLThumbnailReply"};
STANDIN_FRAMEWORK(kFramework, "Quick Look", kClasses, &define_quicklook);

}  // namespace

void define_quicklook() {
  static std::once_flag once;
  define_once(once, define_all);
}

id make_thumbnail_request(id file_url, CGSize maximum_size, CGFloat scale) {
  id request = send(class_named("QLFileThumbnailRequest"), "alloc");
  g_request.construct(request, Retained::retain(file_url), maximum_size, scale);
  return request;
}

CGSize reply_context_size(id reply) {
  return g_reply.of(reply).context_size;
}

bool reply_draw(id reply, CGContextRef context) {
  return call_block<BOOL>(g_reply.of(reply).drawing_block, context) != NO;
}

}  // namespace standin
