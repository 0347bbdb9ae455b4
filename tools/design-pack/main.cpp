// design-pack: writes a design document whose cached preview is the mesh of
// an OBJ or STL file, with a thumbnail picture given or drawn from the mesh.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "design_preview/archive.hpp"
#include "design_preview/inspect.hpp"
#include "design_preview/model.hpp"
#include "executable_folder.hpp"
#include "render.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_import.hpp"
#include "writer/mesh_record.hpp"
#include "writer/mesh_tools.hpp"
#include "writer/output_file.hpp"

namespace {

namespace dp = design_preview;
namespace dw = design_writer;
using dp::grouped;

// The figures in this text are typed by hand, not built from the constants. A change to
// kSimplifyTriangles, kSimplifyVertices, the default crease angle, the default record version or
// the container identifier has to be repeated here.
constexpr const char* kUsage =
    "usage: design-pack [options] [--] MESH OUTPUT\n"
    "\n"
    "Writes the design document OUTPUT with the meshes of MESH (OBJ, or binary\n"
    "or ASCII STL) as its cached preview, and a thumbnail picture.\n"
    "\n"
    "  --up y|z              the mesh's up axis, turned into the document's +Z\n"
    "                        (default y for OBJ, z for STL)\n"
    "  --thumbnail FILE      PNG stored as cache/thumbnail.png (default: the\n"
    "                        preview's first view of the mesh, 512 pixels wide)\n"
    "  --mesh-version 1|2    mesh record version; 2 stores normals: the file's,\n"
    "                        or smooth ones computed when it has none (default 1)\n"
    "  --crease DEGREES      computed normals stay sharp across edges whose faces\n"
    "                        turn by more than this (default 30)\n"
    "  --max-triangles N     simplify the mesh to at most N triangles in all\n"
    "  --simplify            the same with N = 100,000, the preview's limit\n"
    "  --container ID        container identifier (default brindlewax-container/1)\n"
    "  --store               store members uncompressed (default: deflate)\n"
    "  --color [NAME=]R,G,B  colour of the OBJ group or object NAME, or of every\n"
    "                        mesh without NAME; components in 0..1; repeatable\n"
    "  --force               replace OUTPUT when it exists\n"
    "  --preview-bundle DIR  the preview extension bundle that draws thumbnails\n"
    "                        (default: the installed or built one)\n"
    "  -h, --help            this help\n"
    "  --version             the product version\n"
    "\n"
    "Simplifying reads meshes of up to 2,000,000 triangles and 2,000,000\n"
    "vertices, and takes up to about 500 MiB of memory for the largest.\n"
    "Exit status: 0 when OUTPUT is written, 2 otherwise (OUTPUT is then as it was).\n";

// Inputs read in pieces: without simplifying, the preview's own limits (its
// stream holds 24 bytes per vertex); when simplifying, these.
constexpr std::uint64_t kSimplifyTriangles = 2'000'000;
constexpr std::uint64_t kSimplifyVertices = 2'000'000;
// Counts positions alone, so a mesh within this limit can still overflow the stream once its
// indices, record headers and normals are added. run therefore checks the finished stream's size
// as well.
constexpr std::uint64_t kPreviewVertices = dp::kStreamLimit / 24;
constexpr std::uint32_t kThumbnailSide = 512;

// An error whose text is ready for the user: main prints it behind the program's name and returns
// 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A mistake on the command line. It is a type of its own so that main can add the pointer to
// --help.
struct Usage : Failure {
  using Failure::Failure;
};

// One takes the singular and zero the plural: plural(1, "mesh", "meshes") gives "1 mesh", and a
// count of 0 gives "0 meshes".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return grouped(count) + " " + std::string(count == 1 ? one : many);
}

std::array<float, 3> parse_color(std::string_view text) {
  std::array<float, 3> color{};
  std::string s(text);
  char tail = 0;
  // The trailing %c detects leftovers: "1,0,0" converts three items, "1,0,0x" four and "1,0" two,
  // so exactly three means the whole text was a colour.
  if (std::sscanf(s.c_str(), "%f,%f,%f%c", &color[0], &color[1], &color[2], &tail) != 3)
    throw Usage("colour must be R,G,B: " + s);
  // %f also reads "nan", for which every comparison is false. Testing for "not inside the range"
  // refuses it along with values outside 0..1.
  for (float c : color)
    if (!(c >= 0.0f && c <= 1.0f)) throw Usage("colour components must lie in 0..1: " + s);
  return color;
}

// What the command line asked for. The optional fields keep "not given" apart from a value,
// because run picks some defaults only after it has seen the mesh file.
struct Options {
  std::string mesh_path;
  std::string output_path;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> preview_bundle;
  dw::DocumentOptions document;
  int version = 1;
  // When absent, the format of the mesh file decides. When present it is a lower-case 'y' or 'z'.
  std::optional<char> up;
  double crease = 30;
  // Having a value is what turns simplifying on. It also raises the import limits and makes the
  // importer drop the file's normals.
  std::optional<std::uint64_t> max_triangles;
  bool force = false;
  std::optional<std::array<float, 3>> default_color;
  // Keyed by the exact mesh name. An entry here wins over default_color, and run refuses a name
  // that matches no mesh.
  std::map<std::string, std::array<float, 3>> colors;
};

std::uint64_t whole_number(const std::string& text, const std::string& option, std::uint64_t low,
                           std::uint64_t high) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts "-1" and wraps it round to a huge number, hence the test of the first
  // character. Reading must also end at the terminator, so "12k" is refused.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value < low || value > high)
    throw Usage(option + " must be a whole number from " + grouped(low) + " to " + grouped(high));
  return value;
}

// Goes through the words once, from left to right, so a repeated option keeps its last value;
// --simplify and --max-triangles set the same field and override each other likewise. --help and
// --version end the program as soon as they are reached, before later words are looked at.
Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next word as it stands, even one that begins with a dash, and advances the loop's
    // index so that the word is not read again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    // A lone "-" counts as a name, not an option. After "--" all words are names, which is how a
    // file called "-part.obj" can be given.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      positional.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("design-pack %s\n", BW_PRODUCT_VERSION);
      std::exit(0);
    } else if (arg == "--thumbnail") {
      options.thumbnail_path = value();
    } else if (arg == "--preview-bundle") {
      options.preview_bundle = value();
    } else if (arg == "--container") {
      options.document.container_format = value();
    } else if (arg == "--mesh-version") {
      const std::string v = value();
      if (v != "1" && v != "2") throw Usage("--mesh-version must be 1 or 2");
      options.version = v[0] - '0';
    } else if (arg == "--up") {
      const std::string v = value();
      if (v != "y" && v != "z" && v != "Y" && v != "Z") throw Usage("--up must be y or z");
      // Setting bit 0x20 lowers an ASCII letter: 'Y' (0x59) becomes 'y' (0x79), and a letter
      // already in lower case keeps its value. run compares with 'y' alone.
      options.up = static_cast<char>(v[0] | 0x20);
    } else if (arg == "--crease") {
      const std::string v = value();
      char* end = nullptr;
      const double degrees = std::strtod(v.c_str(), &end);
      // The range test is negated so that "nan", which strtod reads as a number, fails it too.
      if (v.empty() || *end != '\0' || !(degrees >= 0 && degrees <= 180))
        throw Usage("--crease must be a number of degrees from 0 to 180");
      options.crease = degrees;
    } else if (arg == "--max-triangles") {
      // The upper bound is the preview's own limit, so no simplifying target can exceed what a
      // preview holds.
      options.max_triangles = whole_number(value(), "--max-triangles", 1, dp::kMaxTriangles);
    } else if (arg == "--simplify") {
      options.max_triangles = dp::kMaxTriangles;
    } else if (arg == "--store") {
      options.document.method = dw::kStored;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--color") {
      const std::string v = value();
      // Splits at the last equals sign, because a mesh name may contain one while a colour cannot:
      // "a=b=1,0,0" colours the mesh "a=b".
      if (auto eq = v.rfind('='); eq != std::string::npos) {
        options.colors[v.substr(0, eq)] = parse_color(std::string_view(v).substr(eq + 1));
      } else {
        options.default_color = parse_color(v);
      }
    } else {
      throw Usage("unknown option " + std::string(arg));
    }
  }
  if (positional.size() != 2)
    throw Usage(positional.size() < 2
                    ? "expected MESH and OUTPUT, got " +
                          std::string(positional.empty() ? "neither" : "one")
                    : "expected MESH and OUTPUT, got " + grouped(positional.size()) + " names");
  options.mesh_path = positional[0];
  options.output_path = positional[1];
  return options;
}

// Everything the reader would refuse is refused here, with the reason.
void check_mesh(const dw::ImportedMesh& mesh) {
  // Written as "not within the limit" so that NaN, which fails any comparison, is refused together
  // with infinities and large values.
  for (double value : mesh.positions)
    if (!(std::fabs(value) <= dp::kMaxCoordinate))
      throw Failure("mesh '" + mesh.name + "' has a coordinate that is not finite or beyond " +
                    "1e9 in magnitude");
  // Normals have no size limit here and need not have unit length; they must be finite. A mesh
  // without normals skips the loop.
  for (double value : mesh.normals)
    if (!std::isfinite(value))
      throw Failure("mesh '" + mesh.name + "' has a normal that is not finite");
}

// What the meshes' records will take in the stream.
std::uint64_t stream_bytes(const std::vector<dw::ImportedMesh>& meshes, int version) {
  // For a cube of 8 vertices and 12 triangles, version 1 takes 24 + 8 × 24 + 4 × 36 = 360 bytes.
  // Version 2 takes 32 + 192 + 144 + 24 × 36 = 1,232, since it stores three doubles of normal for
  // each triangle corner.
  std::uint64_t total = 0;
  for (const auto& mesh : meshes) {
    total += (version == 2 ? 32 : 24) + 8 * mesh.positions.size() + 4 * mesh.indices.size();
    if (version == 2) total += 24 * mesh.indices.size();
  }
  return total;
}

// The same file reached by two names.
bool same_file(const std::string& a, const std::string& b) {
  // Compares device and inode after following symbolic links, so hard links and symbolic links to
  // one file are both noticed. If either path does not exist the answer is false, which is the
  // usual case for a new OUTPUT.
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

dw::Bytes read_thumbnail(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0)
    throw Failure(path + ": cannot open it: " + std::strerror(errno));
  // Checked before the read, so an oversized file is refused without being loaded into memory.
  if (static_cast<std::uint64_t>(status.st_size) > dp::kThumbnailLimit)
    throw Failure(path + " is " + grouped(static_cast<std::uint64_t>(status.st_size)) +
                  " bytes; the extensions read at most " + grouped(dp::kThumbnailLimit));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot open it");
  dw::Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  design_pack::PngSize size;
  if (!design_pack::png_size(png, size)) throw Failure(path + " is not a PNG file");
  // The sides come from the PNG header, so the picture is not decoded here. Both bounds are
  // inclusive.
  if (size.width < dp::kMinThumbnailSide || size.height < dp::kMinThumbnailSide ||
      size.width > dp::kMaxThumbnailSide || size.height > dp::kMaxThumbnailSide)
    throw Failure(path + " is " + grouped(size.width) + " x " + grouped(size.height) +
                  " pixels; the extensions take " + grouped(dp::kMinThumbnailSide) + " to " +
                  grouped(dp::kMaxThumbnailSide) + " pixels a side");
  return png;
}

// The preview extension that draws thumbnails: in the named bundle, installed
// beside this tool, or in the build tree.
std::string preview_executable(const std::optional<std::string>& bundle) {
  // The macros must be string literals, since they are joined to their neighbours at compile time.
  // A bundle named by the user is returned without a test; if nothing can be run there,
  // render_thumbnail reports it when it starts the program.
  const std::string inside = "/Contents/MacOS/" BW_PREVIEW_EXECUTABLE;
  if (bundle) return *bundle + inside;
  if (const std::optional<std::string> folder = executable::folder()) {
    const std::string installed = *folder + "/" BW_INSTALLED_PREVIEW_BUNDLE + inside;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return BW_BUILT_PREVIEW_BUNDLE + inside;
}

// Carries out the whole job: import, turn, simplify, check, encode, draw the thumbnail, write.
// Writing comes after all the steps that can refuse the input, so a refusal leaves OUTPUT as it
// was.
int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // This holds with --force too, because replacing OUTPUT would then destroy the mesh file it was
  // made from.
  if (same_file(options.mesh_path, options.output_path))
    throw Failure(options.output_path + " is the mesh file itself; name another OUTPUT");
  if (options.thumbnail_path && same_file(*options.thumbnail_path, options.output_path))
    throw Failure(options.output_path + " is the thumbnail file itself; name another OUTPUT");
  struct stat existing;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone. Asking now spares the user a long import that could not be stored.
  if (!options.force && ::lstat(options.output_path.c_str(), &existing) == 0)
    throw Failure(options.output_path + " exists; --force replaces it");

  const bool simplifying = options.max_triangles.has_value();
  dw::ImportLimits limits;
  limits.max_meshes = dp::kMaxMeshes;
  limits.max_triangles = simplifying ? kSimplifyTriangles : dp::kMaxTriangles;
  limits.max_vertices = simplifying ? kSimplifyVertices : kPreviewVertices;
  // Simplifying changes the triangle corners that the file's normals belong to, so they are not
  // read. A version 2 record then gets computed ones.
  limits.keep_normals = !simplifying;
  dw::ImportedFile file;
  try {
    file = dw::read_mesh_file(options.mesh_path, limits);
  } catch (const dw::ImportLimitError& e) {
    using Limit = dw::ImportLimitError::Limit;
    std::string why;
    // The number of meshes is reported without the --simplify hint, because that option lowers
    // triangle counts and this limit stays the same with it.
    if (e.limit == Limit::meshes) {
      why = "a preview holds at most " + grouped(dp::kMaxMeshes) + " meshes";
    } else if (simplifying) {
      why = "design-pack simplifies meshes of at most " + grouped(kSimplifyTriangles) +
            " triangles and " + grouped(kSimplifyVertices) + " vertices";
    } else {
      why = (e.limit == Limit::triangles
                 ? "a preview holds at most " + grouped(dp::kMaxTriangles) + " triangles"
                 : "a preview's " + grouped(dp::kStreamLimit) + "-byte stream holds no more") +
            " (--simplify brings a larger mesh under the limits)";
    }
    throw Failure(options.mesh_path + ": " + e.what() + "; " + why);
  } catch (const dw::ImportError& e) {
    throw Failure(options.mesh_path + ": " + e.what());
  }
  std::vector<dw::ImportedMesh>& meshes = file.meshes;

  // An explicit --up wins. Otherwise OBJ is taken as y-up and both kinds of STL as z-up.
  const char up = options.up ? *options.up : file.format == dw::MeshFormat::obj ? 'y' : 'z';
  if (up == 'y')
    for (auto& mesh : meshes) dw::y_up_to_z_up(mesh);

  // Stays empty without simplifying, which also suppresses the report at the end.
  std::optional<dw::Simplified> simplified;
  if (simplifying) {
    try {
      simplified = dw::simplify(meshes, *options.max_triangles);
      // The triangle budget may still leave more vertices and normals than the
      // stream holds; each further pass simplifies the last one's result by
      // the share that is too much.
      for (int pass = 0; pass < 8; ++pass) {
        // Measures the meshes as the last pass left them. After eight passes the loop gives up,
        // and the check of the finished stream below refuses what is still too large.
        const std::uint64_t bytes = stream_bytes(meshes, options.version);
        if (bytes <= dp::kStreamLimit) break;
        // Scales the triangle count by the share that fits, less 2 % as a margin: 80,000 triangles
        // in a stream twice the limit give a budget of 80,000 × 0.5 × 0.98 = 39,200. The product
        // is formed in double, so it cannot wrap round.
        const std::uint64_t budget = static_cast<std::uint64_t>(
            static_cast<double>(simplified->triangles_after) * dp::kStreamLimit / bytes * 0.98);
        const dw::Simplified again = dw::simplify(meshes, budget);
        // triangles_before is left alone, so the report compares with the file's own count and not
        // with the previous pass.
        simplified->triangles_after = again.triangles_after;
        // Each pass measures its error against the result of the one before, so the sum is what
        // bounds the distance from the original surface.
        simplified->error += again.error;
        simplified->relative_error += again.relative_error;
      }
    } catch (const dw::ImportError& e) {
      throw Failure(e.what());
    }
  }

  std::uint64_t triangles = 0;
  for (const auto& mesh : meshes) {
    // Runs after turning and simplifying, so it tests the numbers that will really be stored.
    check_mesh(mesh);
    triangles += mesh.indices.size() / 3;
  }
  // A name that matches nothing stops the run, so a misspelt one does not quietly leave the mesh
  // in another colour.
  for (const auto& [name, color] : options.colors) {
    bool found = false;
    for (const auto& mesh : meshes) found = found || mesh.name == name;
    if (!found) throw Failure("--color names no mesh: " + name);
  }

  std::vector<dw::PreviewMesh> records;
  records.reserve(meshes.size());
  for (auto& mesh : meshes) {
    // The arrays are moved, so from here on they must be read from the record. The mesh keeps its
    // name, which is needed below for the normals and the colour.
    dw::MeshRecord record{options.version, std::move(mesh.positions), std::move(mesh.indices), {}};
    // The file's own normals are used when the importer kept them. They are missing if a corner
    // lacked one or if the mesh was simplified, and then smooth ones are computed from the
    // record's arrays.
    if (options.version == 2)
      record.normals = mesh.normals.empty()
                           ? dw::smooth_normals({mesh.name, record.positions, record.indices, {}},
                                                options.crease)
                           : std::move(mesh.normals);
    mesh.positions = {};
    std::optional<std::array<float, 3>> color = options.default_color;
    // A colour given by name replaces the general one; with neither, the record carries no colour.
    if (auto it = options.colors.find(mesh.name); it != options.colors.end()) color = it->second;
    records.push_back({dw::encode_record(record), color});
  }
  const dw::Preview preview = dw::lay_out_preview(records);
  records = {};
  // The first check of the real size when nothing was simplified: the import limits bound
  // triangles and vertices separately, not the bytes they take together.
  if (preview.stream.size() > dp::kStreamLimit)
    throw Failure("the mesh stream would take " + grouped(preview.stream.size()) +
                  " bytes; a preview holds at most " + grouped(dp::kStreamLimit) +
                  (options.version == 2
                       ? " (try --mesh-version 1, without normals)"
                       : " (--max-triangles N with a smaller N makes it smaller)"));
  if (preview.manifest.size() > dp::kManifestLimit)
    throw Failure("the manifest would take " + grouped(preview.manifest.size()) +
                  " bytes; at most " + grouped(dp::kManifestLimit) + " are read");

  // A copy, because options is const and the picture has yet to be filled in.
  dw::DocumentOptions document = options.document;
  std::string thumbnail_note;
  if (options.thumbnail_path) {
    document.thumbnail = read_thumbnail(*options.thumbnail_path);
  } else {
    const std::string executable = preview_executable(options.preview_bundle);
    try {
      // The document is built twice. This first one has no picture and serves as the extension's
      // input; the one that is written is built below, after the picture has been added.
      design_pack::Rendered drawn = design_pack::render_thumbnail(
          executable, dw::design_document(preview, document).build(), kThumbnailSide);
      thumbnail_note = ", thumbnail drawn " + grouped(drawn.width) + " x " + grouped(drawn.height);
      document.thumbnail = std::move(drawn.png);
    } catch (const std::runtime_error& e) {
      throw Failure(std::string(e.what()) + "; --thumbnail FILE gives a picture instead");
    }
  }
  const dw::Bytes bytes = dw::design_document(preview, document).build();
  try {
    // --force is passed on again because the early lstat lies far back by now, with an import and
    // a drawing in between.
    dw::write_file_whole(options.output_path, bytes,
                         options.force ? dw::Existing::replace : dw::Existing::keep);
  } catch (const std::system_error& e) {
    throw Failure(std::string(e.what()) + "; nothing was changed");
  }
  // Nothing is reported if the mesh was already within the budget and lost no triangles.
  if (simplified && simplified->triangles_after < simplified->triangles_before) {
    char moved[128];
    // relative_error is a fraction of the model's size, so 0.0123 is shown as 1.2 %.
    if (simplified->error > 0) {
      std::snprintf(moved, sizeof moved,
                    "moved by about %.3g at most (%.2g %% of the model's size)", simplified->error,
                    100 * simplified->relative_error);
    } else {
      std::snprintf(moved, sizeof moved, "did not move measurably");
    }
    std::printf("simplified %s to %s; the surface %s\n",
                plural(simplified->triangles_before, "triangle", "triangles").c_str(),
                grouped(simplified->triangles_after).c_str(), moved);
  }
  std::printf("%s: %s, %s, stream %s%s\n", dp::terminal_text(options.output_path).c_str(),
              plural(meshes.size(), "mesh", "meshes").c_str(),
              plural(triangles, "triangle", "triangles").c_str(),
              plural(preview.stream.size(), "byte", "bytes").c_str(), thumbnail_note.c_str());
  return 0;
}

}  // namespace

// Messages quote names and words from the files and the command line; they
// reach the terminal escaped like everything the tools show of a document.
int main(int argc, char** argv) {
  // Usage has to be caught before std::exception, its distant base, or the hint about --help would
  // be lost. All the handlers fall through to the return of 2.
  try {
    return run(argc, argv);
  } catch (const Usage& e) {
    std::fprintf(stderr, "design-pack: %s\ndesign-pack --help shows the options\n",
                 dp::terminal_text(e.what()).c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "design-pack: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "design-pack: %s\n", dp::terminal_text(e.what()).c_str());
  }
  return 2;
}
