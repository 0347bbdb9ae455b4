// The thumbnail extension's principal class, BrindlewaxThumbnailProvider: it
// fits the thumbnail picture cached in a design document into the size Quick
// Look asks for and replies with a block that draws it.
#pragma once

#include <memory>
#include <optional>

#include <design_preview/archive.hpp>

#include "macos/quicklook.hpp"

namespace thumbnail {

// Sizes of one reply: the context in points, and the rectangle the picture
// fills inside it, in the context's units (points times the scale).
struct Fit {
  CGSize context;
  CGRect rect;
};

// Fits a `width` × `height` picture into `maximum` points at `scale`, scaling
// up or down until one side meets the maximum. Nothing when a maximum side
// is not a finite number above zero; a scale that is not is taken as 1.
std::optional<Fit> fit(std::uint32_t width, std::uint32_t height, CGSize maximum, CGFloat scale);

// A picture shared by the reply's drawing block and what Core Graphics
// keeps of it.
using SharedPicture = std::shared_ptr<const design_preview::ThumbnailPicture>;

// Decodes the picture's PNG and paints it stretched over `rect`; false when
// the bytes do not decode.
bool draw(CGContextRef context, const SharedPicture& picture, CGRect rect);

// Defines BrindlewaxThumbnailProvider (subclass of QLThumbnailProvider) once
// per process.
void register_classes();

}  // namespace thumbnail
