// Stand-in Quick Look Thumbnailing: QLThumbnailProvider (an empty base for
// the extension's principal class), QLFileThumbnailRequest and
// QLThumbnailReply. What is here beyond the classes is for hosts and tests:
// making requests and looking into replies.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include "standin/foundation.hpp"

namespace standin {

// Defines the Quick Look classes (and Foundation first) if not defined yet.
void define_quicklook();

// A request for `file_url` (retained by the request); the caller owns it.
id make_thumbnail_request(id file_url, CGSize maximum_size, CGFloat scale);

// The context size the reply was made with.
CGSize reply_context_size(id reply);

// Calls the reply's drawing block with `context`; its answer.
bool reply_draw(id reply, CGContextRef context);

}  // namespace standin
