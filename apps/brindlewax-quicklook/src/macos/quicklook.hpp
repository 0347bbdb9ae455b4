// The Quick Look thumbnailing classes the thumbnail extension uses.
#pragma once

#include "macos/foundation.hpp"

namespace macos {

class QLFileThumbnailRequest : public NSObject {
 public:
  NSURL* fileURL() { return message<NSURL*, "fileURL">(); }
  CGSize maximumSize() { return message<CGSize, "maximumSize">(); }
  CGFloat scale() { return message<CGFloat, "scale">(); }
};

class QLThumbnailReply : public NSObject {
 public:
  // A convenience constructor: the caller is lent the reply. The reply keeps
  // its own copy of the block.
  static QLThumbnailReply* replyWithContextSize(CGSize size, Block* drawing) {
    return send<QLThumbnailReply*>(cls<"QLThumbnailReply">(),
                                   sel<"replyWithContextSize:drawingBlock:">(), size, drawing);
  }
};

}  // namespace macos
