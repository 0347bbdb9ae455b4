// NSExtensionMain for Linux: plays Quick Look's part for one request taken
// from the command line. A thumbnail extension runs like a freedesktop
// thumbnailer (thumbnail_host.cpp); a preview extension renders its preview
// to PNG (preview_host.cpp), which only preview extensions link.
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "executable_folder.hpp"
#include "host.hpp"
#include "serve.hpp"

namespace host {
// Defined where the preview host is linked in; null in a thumbnail-only
// program.
[[gnu::weak]] int serve_preview(const std::string& name, const char* principal, int argc,
                                char** argv);
// Called only when `preview` is true, which tests the address of serve_preview alone, so both
// functions must be defined together.
[[gnu::weak]] void preview_usage(const std::string& name, std::FILE* to);
}  // namespace host

namespace {

constexpr const char* kThumbnailExtensionPoint = "com.apple.quicklook.thumbnail";
constexpr const char* kPreviewExtensionPoint = "com.apple.quicklook.preview";

// Gives the part after the last slash, so /usr/bin/thumb becomes thumb; a null argument gives
// "extension".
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
  // If no opening tag was found, this search starts at npos and fails too, so one check after both
  // is enough.
  std::size_t close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  open += 8;
  std::string between = plist.substr(at, open - at);
  // Position 5 is just past this key's own opening tag. Another key before the string means the
  // string belongs to that one: in <key>A</key><true/><key>B</key><string>x</string>, asking for A
  // gives nothing.
  if (between.find("<key>", 5) != std::string::npos) return std::nullopt;
  return plist.substr(open, close - open);
}

// Contents/MacOS/<executable> -> Contents/Info.plist
std::optional<std::string> read_bundle_plist() {
  const std::optional<std::string> folder = executable::folder();
  if (!folder) return std::nullopt;
  // Found from the executable's folder, so the working directory does not matter.
  std::ifstream in(*folder + "/../Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int NSExtensionMain(int argc, char* argv[]) {
  const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
  std::optional<std::string> plist = read_bundle_plist();
  std::optional<std::string> point =
      plist ? plist_string(*plist, "NSExtensionPointIdentifier") : std::nullopt;
  std::optional<std::string> principal =
      plist ? plist_string(*plist, "NSExtensionPrincipalClass") : std::nullopt;
  // The weak function's address is null when the preview host is not linked; a preview bundle then
  // takes the thumbnail path and ends at the unserved extension point message.
  const bool preview = point && *point == kPreviewExtensionPoint && host::serve_preview;

  // Answered before the bundle's values are checked, so version and help work without an
  // Info.plist.
  switch (host::front(argc, argv)) {
    case host::Front::version:
      std::printf("%s %s\n", name.c_str(), host::product_version());
      // Output is buffered, so a failed write may show only at the flush; it becomes exit status
      // 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case host::Front::help:
      preview ? host::preview_usage(name, stdout) : host::thumbnail_usage(name, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case host::Front::request:
      break;
  }
  // A missing principal class is passed on as an empty name, while the thumbnail path below stops
  // with EX_CONFIG.
  if (preview) return host::serve_preview(name, principal ? principal->c_str() : "", argc, argv);

  const std::optional<host::ThumbnailArguments> arguments =
      host::thumbnail_arguments(name, argc, argv);
  // The usage has already been printed by thumbnail_arguments.
  if (!arguments) return EX_USAGE;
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
  // Looked up by name at run time, so this host needs no link-time reference to the extension's
  // class.
  Class cls = objc_getClass(principal->c_str());
  if (cls == Nil) {
    std::fprintf(stderr, "%s: the principal class %s is not defined\n", name.c_str(),
                 principal->c_str());
    return EX_SOFTWARE;
  }
  return host::serve_thumbnail(name, cls, *arguments);
}
