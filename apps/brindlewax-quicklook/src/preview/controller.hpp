// The preview extension's principal class, BrindlewaxPreviewController: for
// a design document it shows the interactive model view of the cached
// preview mesh, failing that the cached thumbnail picture, failing both it
// reports the document as unreadable to Quick Look.
#pragma once

#include "macos/appkit.hpp"

namespace preview {

// Quick Look's preferred size for the preview, in points.
inline constexpr CGSize kPreferredContentSize{800.0, 600.0};

// Content that follows its superview's size.
inline constexpr auto kFollowsSuperviewSize = static_cast<macos::NSAutoresizingMaskOptions>(
    macos::NSViewWidthSizable | macos::NSViewHeightSizable);

inline constexpr macos::NSImageScaling kScaleProportionallyUpOrDown =
    macos::NSImageScaleProportionallyUpOrDown;

// -loadView: a plain NSView as the root view, with the preferred size.
void load_view(id self, SEL);

// Makes `content` the full-size subview of the root view that follows its
// size. The root view retains it.
void fill(id self, id content);

// -preparePreviewOfFileAtURL:completionHandler: fills the root view with at
// most one content view and calls the handler exactly once before
// returning: with nil, or with the unreadable-document error.
void prepare(id self, SEL, id url, macos::Block* handler);

// Defines the extension's classes, BrindlewaxPreviewController (subclass of
// NSViewController) and BrindlewaxModelView, once per process.
void register_classes();

}  // namespace preview
