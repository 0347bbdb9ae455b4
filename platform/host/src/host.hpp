// The requests NSExtensionMain serves, one per extension point.
#pragma once

#include <objc/runtime.h>

#include <CoreGraphics/CoreGraphics.h>

#include <optional>
#include <string>

namespace host {

// A preview request from the command line for the principal class named
// `principal`; the process's exit status.
int serve_preview(const std::string& name, const char* principal, int argc, char** argv);

// The inspector's reason why the document at `input` got error 259 from a
// thumbnail or a preview request, as one line's text.
std::string thumbnail_refusal(const char* input);
std::string preview_refusal(const char* input);
// Why a preview shows the picture although the model is usable, if it is.
std::optional<std::string> preview_fallback(const char* input);

// Shows the preview of `input` that a controller of class `principal` makes,
// at `size` points (the controller's preferred size if none), in a window
// until the user closes it, resizing the view with the window; the exit
// status. A document that cannot be shown is explained in a dialog (and the
// status is 1). `stats`: report the frame times of drags.
int show_window(const std::string& name, Class principal, const char* input,
                std::optional<CGSize> size, bool stats);

}  // namespace host
