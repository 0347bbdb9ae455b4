// The requests NSExtensionMain serves, one per extension point.
#pragma once

#include <objc/runtime.h>

#include <cstdio>
#include <optional>
#include <string>

namespace host {

// A thumbnail request from the command line (`INPUT OUTPUT.png [SIZE]`, as
// a freedesktop thumbnailer is run) for the principal class `principal`;
// the process's exit status.
struct ThumbnailArguments {
  const char* input;
  const char* output;
  long size;
};
// The request's arguments, or nothing after printing the usage.
std::optional<ThumbnailArguments> thumbnail_arguments(const std::string& name, int argc,
                                                      char** argv);
int serve_thumbnail(const std::string& name, Class principal, const ThumbnailArguments& arguments);
void thumbnail_usage(const std::string& name, std::FILE* to);

// A preview request from the command line for the principal class named
// `principal`; the process's exit status. Only preview extensions link the
// preview host.
int serve_preview(const std::string& name, const char* principal, int argc, char** argv);
void preview_usage(const std::string& name, std::FILE* to);

// The inspector's reason why the document at `input` got error 259 from a
// thumbnail or a preview request, as one line's text.
std::string thumbnail_refusal(const char* input);
std::string preview_refusal(const char* input);
// Why a preview shows the picture although the model is usable, if it is.
std::optional<std::string> preview_fallback(const char* input);

// Shows `content`, the view the extension put into the controller's root
// view `root`, in a window until the user closes it, resizing `root` with the
// window; the exit status. `stats`: report the frame times of drags. In the
// window module (window_module.hpp), which the preview host loads for it.
int show_window(const std::string& name, const char* input, id root, id content, bool stats);

}  // namespace host
