// design-inspect: what the Quick Look extensions would make of design
// documents, and why. Reads each document exactly as they do (read-only,
// under the same limits) and writes nothing.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CoreGraphics/CoreGraphics.h>
#include <nlohmann/json.hpp>

#include "design_preview/inspect.hpp"
#include "executable_folder.hpp"

#ifdef BW_INSPECT_ENVIRONMENT
#include "swgpu/gpu.hpp"
#include "viewer/shading_program.hpp"
#endif

namespace {

namespace dp = design_preview;
using design_preview::grouped;
using nlohmann::json;

// Inspects each named document and reports, as text or as one JSON array, whether it would get a
// preview and a thumbnail. main parses the options, works out the machine's Environment once, then
// hands each path to dp::inspect with decodes as the picture check. The resulting Report and the
// Environment together feed preview_way and status_of, which both output forms share, so their
// verdicts agree. The exit status is the worst one found among the files, and usage errors return
// 64 before any document is inspected.
constexpr const char* kUsage =
    "usage: design-inspect [--json] [--preview-bundle DIR] [--] FILE...\n"
    "\n"
    "Says what the preview and thumbnail extensions would show for each design\n"
    "document, and the exact reason for every part they would refuse.\n"
    "\n"
    "  --json                one JSON array with a report per FILE, for scripts\n"
    "  --preview-bundle DIR  the preview extension's bundle whose shipped shading\n"
    "                        programs count (default: the installed or built one)\n"
    "  -h, --help            this help\n"
    "  --version             the product version\n"
    "\n"
    "Names and text from a document are shown with control characters, bytes\n"
    "that are not UTF-8 and bidirectional controls escaped (\\x1b, \\u202e).\n"
    "\n"
    "Exit status: 0 when every FILE would get a preview and a thumbnail, 1 when\n"
    "some would not, 2 when some FILE cannot be read at all.\n";

// What the machine adds to the document's verdict: a 3D view needs its
// shading program compiled before (shipped with the product or in the
// user's cache) or a compiler to compile it now.
struct Environment {
  // Stays false in builds without BW_INSPECT_ENVIRONMENT; the machine line is then left out and
  // the JSON environment is null.
  bool known = false;
  // True by default, so a machine that was not examined never turns a usable model into a picture
  // or an error.
  bool ready = true;
  std::string found;  // "shipped", "user cache" or "nowhere"
  std::string compiler;
  std::string cache_directory;
  // Reported only: an unusable cache does not change ready, since programs can still be compiled
  // without being kept.
  bool cache_usable = false;
  std::string shipped_directory;
};

#ifdef BW_INSPECT_ENVIRONMENT
// The programs the preview extension ships, which it finds beside itself;
// this tool is elsewhere, so it names the preview bundle's folder.
std::string shipped_programs(const std::optional<std::string>& bundle) {
  // A bundle named by the user wins outright, and its path is not tested for existence here.
  if (bundle) return *bundle + "/Contents/Resources/metal-programs";
  if (const std::optional<std::string> folder = executable::folder()) {
    const std::string installed = *folder + "/" BW_INSTALLED_PROGRAMS;
    // Tests only that the path exists. If it does not, or the executable's folder is unknown, the
    // build's own directory is used.
    if (::access(installed.c_str(), F_OK) == 0) return installed;
  }
  return BW_BUILT_PROGRAMS;
}
#endif

// Without BW_INSPECT_ENVIRONMENT the bundle goes unused, hence maybe_unused, and the defaults are
// returned unchanged.
Environment environment([[maybe_unused]] const std::optional<std::string>& bundle) {
  Environment e;
#ifdef BW_INSPECT_ENVIRONMENT
  // The directory is set before the two queries below, so they run with the chosen folder already
  // in place.
  swgpu::set_shipped_program_directory(shipped_programs(bundle));
  const swgpu::ProgramEnvironment env = swgpu::program_environment();
  const swgpu::ProgramFound found = swgpu::find_compiled_program(viewer::kShadingProgram);
  e.known = true;
  e.found = found == swgpu::ProgramFound::shipped      ? "shipped"
            : found == swgpu::ProgramFound::user_cache ? "user cache"
                                                       : "nowhere";
  // Either source is enough: a program found "nowhere" still leaves the machine ready when a
  // compiler is present.
  e.ready = found != swgpu::ProgramFound::nowhere || !env.compiler.empty();
  e.compiler = env.compiler;
  e.cache_directory = env.user_cache;
  e.cache_usable = env.user_cache_usable;
  e.shipped_directory = env.shipped_programs;
#endif
  return e;
}

// The environment's problem, when it keeps a usable model from being shown.
std::optional<std::string> environment_problem(const Environment& e) {
  if (!e.known || e.ready) return std::nullopt;
  return "the shading program is neither shipped nor in the program cache, and no C++ compiler "
         "(CXX, else c++) is on PATH to compile it";
}

// The thumbnail extension's own path to pixels: Core Graphics' PNG decoder
// on the picture's bytes (on Linux, the stand-in's, as the extension there).
bool decodes(std::span<const std::uint8_t> png) {
  // CFDataCreate copies the bytes, so the image never depends on the lifetime of the caller's
  // span.
  CFDataRef data = CFDataCreate(nullptr, png.data(), static_cast<CFIndex>(png.size()));
  if (data == nullptr) return false;
  CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
  CGImageRef image = provider ? CGImageCreateWithPNGDataProvider(provider, nullptr, true,
                                                                 kCGRenderingIntentDefault)
                              : nullptr;
  const bool decoded = image != nullptr;
  // Each Create call returned an owned reference, released here in reverse order. A missing
  // provider or image is skipped, and data cannot be null at this point.
  if (image) CGImageRelease(image);
  if (provider) CGDataProviderRelease(provider);
  CFRelease(data);
  return decoded;
}

// The library's way, on this machine: a usable model also needs its shading
// program.
dp::PreviewWay preview_way(const dp::Report& r, const Environment& e) {
  // The model comes first, but only if this machine can draw it. With a usable model, no shading
  // program and a usable picture, the result is picture; without that picture it is error.
  if (r.model.usable() && e.ready) return dp::PreviewWay::model;
  return r.picture.usable() ? dp::PreviewWay::picture : dp::PreviewWay::error;
}

const char* way_name(dp::PreviewWay way) {
  // With no default case, compilers can warn when an enumerator is added; the return after the
  // switch covers any other value.
  switch (way) {
    case dp::PreviewWay::model:
      return "model";
    case dp::PreviewWay::picture:
      return "picture";
    case dp::PreviewWay::error:
      return "error";
  }
  return "error";
}

// Only a document refusal whose code starts with "file." counts as unreadable and gives 2. Other
// refusals reach the second test, where 0 needs both a preview and a thumbnail, so a document with
// just one of them gives 1.
int status_of(const dp::Report& r, const Environment& e) {
  if (r.document && r.document->code.starts_with("file.")) return 2;
  return preview_way(r, e) != dp::PreviewWay::error && r.thumbnail() ? 0 : 1;
}

std::string method_name(std::uint16_t method) {
  if (method == 0) return "stored";
  if (method == 8) return "deflate";
  return "method " + std::to_string(method);
}

// Only exactly 1 takes the singular, so zero reads "0 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return grouped(n) + " " + (n == 1 ? one : many);
}

// Sentences come from the library with the document's text already escaped.
void print_refusal(const char* label, const dp::Refusal& refusal) {
  std::printf("  %-11s refused [%s] %s\n", label, refusal.code.c_str(), refusal.sentence.c_str());
}

void print_machine(const Environment& e) {
  if (!e.known) return;
  // The width of 13 equals the two-space indent plus the 11-column label of the per-file lines, so
  // the values line up.
  std::printf("%-13s shading program compiled: %s; compiler: %s; program cache %s: %s\n",
              "machine:", e.found.c_str(),
              e.compiler.empty() ? "none" : dp::terminal_text(e.compiler).c_str(),
              dp::terminal_text(e.cache_directory).c_str(),
              e.cache_usable ? "usable" : "not usable (programs compile, nothing is kept)");
}

void print_text(const std::string& path, const dp::Report& r, const Environment& e) {
  std::printf("%s\n", dp::terminal_text(path).c_str());
  if (r.file.opened)
    std::printf("  %-11s %s%s\n", "file:", plural(r.file.size, "byte", "bytes").c_str(),
                r.file.regular ? "" : ", not a regular file");
  // A refused document has no archive, model or picture lines; the preview and thumbnail lines
  // below are printed in either case.
  if (r.document) {
    print_refusal("document:", *r.document);
  } else {
    std::printf("  %-11s %s\n", "archive:",
                plural(r.member_names, "distinct member name", "distinct member names").c_str());
    for (const dp::MemberFacts& m : r.members) {
      std::string name = dp::terminal_text(m.name);
      // The name held here can be a prefix of the real one. The comparison uses the raw length,
      // because escaping may have lengthened the printed copy.
      if (m.name_length > m.name.size())
        name +=
            "... (first " + grouped(m.name.size()) + " of " + grouped(m.name_length) + " bytes)";
      std::printf("    %-32s %-9s %12s -> %12s bytes%s\n", name.c_str(),
                  method_name(m.method).c_str(), grouped(m.stored_size).c_str(),
                  grouped(m.declared_size).c_str(), m.encrypted ? ", encrypted" : "");
    }
    if (r.container)
      std::printf("  %-11s %s\n", "container:", dp::quoted(*r.container, 256).c_str());
    if (r.model.facts) {
      const dp::ModelFacts& f = *r.model.facts;
      // The wording follows how many meshes have a v2 record. One mesh gets a singular phrase;
      // with three meshes, counts of 0, 3 and 2 give "none", "all" and "2 with normals of their
      // own".
      const std::string normals =
          f.meshes == 1
              ? (f.v2_records == 1 ? "with normals of its own" : "without normals of its own")
          : f.v2_records == 0        ? "none with normals of their own"
          : f.v2_records == f.meshes ? "all with normals of their own"
                                     : grouped(f.v2_records) + " with normals of their own";
      std::printf("  %-11s usable: %s (%s), %s, %s, radius %g\n",
                  "model:", plural(f.meshes, "mesh", "meshes").c_str(), normals.c_str(),
                  plural(f.triangles, "triangle", "triangles").c_str(),
                  plural(f.vertices, "vertex", "vertices").c_str(), static_cast<double>(f.radius));
    } else if (r.model.refusal) {
      print_refusal("model:", *r.model.refusal);
    }
    if (r.picture.facts) {
      std::printf("  %-11s usable: %s x %s pixels, %s, every pixel decodes\n",
                  "picture:", grouped(r.picture.facts->width).c_str(),
                  grouped(r.picture.facts->height).c_str(),
                  plural(r.picture.facts->bytes, "byte", "bytes").c_str());
    } else if (r.picture.refusal) {
      print_refusal("picture:", *r.picture.refusal);
    }
  }
  const dp::PreviewWay way = preview_way(r, e);
  // The machine is blamed only when the model itself is usable; otherwise the model's own refusal
  // above is the explanation.
  const std::optional<std::string> problem =
      r.model.usable() ? environment_problem(e) : std::nullopt;
  // A document-level refusal takes precedence over the picture's, matching the word chosen in the
  // thumbnail line below.
  const std::string refused = r.document          ? r.document->code
                              : r.picture.refusal ? r.picture.refusal->code
                                                  : "";
  // The optional tail explains a fallback, as in "picture: the model is usable but the shading
  // program is neither shipped nor...". Without a problem both last arguments are empty strings.
  std::printf("  %-11s %s%s%s\n", "preview:",
              way == dp::PreviewWay::model     ? "3D model"
              : way == dp::PreviewWay::picture ? "picture"
                                    : "none: the preview says the document cannot be opened",
              problem ? ": the model is usable but " : "", problem ? problem->c_str() : "");
  if (r.thumbnail()) {
    std::printf("  %-11s yes\n", "thumbnail:");
  } else {
    std::printf("  %-11s no: the %s is refused [%s]\n",
                "thumbnail:", r.document ? "document" : "picture", refused.c_str());
  }
}

json refusal_json(const dp::Refusal& refusal) {
  return {{"code", refusal.code}, {"sentence", refusal.sentence}};
}

// Keeps the top-level keys the same for every document, using null or an empty array where there
// is nothing to tell. Names and paths go in unescaped, unlike in print_text; main deals with
// invalid UTF-8 when it dumps the array.
json report_json(const std::string& path, const dp::Report& r, const Environment& e) {
  json out;
  out["path"] = path;
  out["file"] = {{"opened", r.file.opened}, {"regular", r.file.regular}, {"size", r.file.size}};
  out["document"] = r.document ? refusal_json(*r.document) : json(nullptr);
  json members = json::array();
  for (const dp::MemberFacts& m : r.members)
    members.push_back({{"name", m.name},
                       {"name_length", m.name_length},
                       {"method", m.method},
                       {"encrypted", m.encrypted},
                       {"declared_size", m.declared_size},
                       {"stored_size", m.stored_size}});
  out["archive"] = {{"names", r.member_names}, {"members", std::move(members)}};
  out["container"] = r.container ? json(*r.container) : json(nullptr);

  // The usable flag is always there, and the facts or the refusal's code and sentence are merged
  // in beside it. Scripts should test the flag before reading either set.
  json model = {{"usable", r.model.usable()}};
  if (r.model.facts) {
    const dp::ModelFacts& f = *r.model.facts;
    model.update({{"meshes", f.meshes},
                  {"triangles", f.triangles},
                  {"vertices", f.vertices},
                  {"radius", f.radius},
                  {"v1_records", f.v1_records},
                  {"v2_records", f.v2_records}});
  } else if (r.model.refusal) {
    model.update(refusal_json(*r.model.refusal));
  }
  out["model"] = std::move(model);

  json picture = {{"usable", r.picture.usable()}};
  if (r.picture.facts) {
    picture.update({{"width", r.picture.facts->width},
                    {"height", r.picture.facts->height},
                    {"bytes", r.picture.facts->bytes},
                    {"pixels_decoded", r.picture.facts->pixels_decoded}});
  } else if (r.picture.refusal) {
    picture.update(refusal_json(*r.picture.refusal));
  }
  out["picture"] = std::move(picture);

  // An empty compiler path becomes null, so scripts can tell that none was found without comparing
  // strings.
  if (e.known) {
    out["environment"] = {{"shading_program_ready", e.ready},
                          {"shading_program_found", e.found},
                          {"compiler", e.compiler.empty() ? json(nullptr) : json(e.compiler)},
                          {"program_cache", e.cache_directory},
                          {"program_cache_usable", e.cache_usable},
                          {"shipped_programs", e.shipped_directory}};
  } else {
    out["environment"] = nullptr;
  }
  out["preview"] = way_name(preview_way(r, e));
  out["thumbnail"] = r.thumbnail();
  out["status"] = status_of(r, e);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool as_json = false;
  std::optional<std::string> bundle;
  std::vector<std::string> paths;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // This test must come first: after "--" even "--json" is taken as a path, and a lone "-" is
    // one at any position.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      paths.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--json") {
      as_json = true;
    } else if (arg == "--preview-bundle") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "design-inspect: --preview-bundle needs a value\n%s", kUsage);
        return 64;
      }
      // Takes the next argument whatever it looks like, even one starting with a dash, and steps
      // past it so it is not read as a file.
      bundle = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      // Acts as soon as it is reached, so earlier arguments have been parsed but no document has
      // been opened. Requested help goes to stdout, while usage after an error goes to stderr.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("design-inspect %s\n", BW_PRODUCT_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "design-inspect: unknown option %s\n%s", dp::terminal_text(arg).c_str(),
                   kUsage);
      return 64;
    }
  }
  if (paths.empty()) {
    std::fputs(kUsage, stderr);
    return 64;
  }

  // Worked out once, since it depends on the machine and the bundle and not on any one document.
  const Environment env = environment(bundle);
  if (!as_json) print_machine(env);
  int status = 0;
  json reports = json::array();
  for (const std::string& path : paths) {
    const dp::Report report = dp::inspect(path, decodes);
    // Keeps the worst result: statuses 0, 2 and 1 in turn end as 2, and a bad file does not stop
    // the ones after it.
    status = std::max(status, status_of(report, env));
    if (as_json) {
      // Reports are collected and printed after the loop, so the output is a single array even for
      // one file.
      reports.push_back(report_json(path, report, env));
    } else {
      print_text(path, report, env);
    }
  }
  if (as_json) {
    // Names and identifiers are bytes from the document; bytes that are not
    // UTF-8 become U+FFFD so the output always parses.
    const std::string text = reports.dump(2, ' ', false, json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  }
  return status;
}
