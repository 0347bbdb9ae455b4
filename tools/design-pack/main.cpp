// design-pack: writes a design document whose cached preview is the mesh of
// an OBJ or STL file, optionally with a thumbnail picture.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "design_preview/archive.hpp"
#include "design_preview/model.hpp"
#include "writer/document_writer.hpp"
#include "writer/mesh_import.hpp"
#include "writer/mesh_record.hpp"

namespace {

namespace dp = design_preview;
namespace dw = design_writer;

constexpr const char* kUsage =
    "usage: design-pack [options] MESH OUTPUT\n"
    "\n"
    "Writes the design document OUTPUT with the meshes of MESH (OBJ, or binary\n"
    "or ASCII STL) as its cached preview.\n"
    "\n"
    "  --thumbnail FILE      PNG stored as cache/thumbnail.png\n"
    "  --container ID        container identifier (default brindlewax-container/1)\n"
    "  --version 1|2         mesh record version; 2 keeps the file's normals (default 1)\n"
    "  --store               store members uncompressed (default: deflate)\n"
    "  --color [NAME=]R,G,B  colour of the OBJ group or object NAME, or of every\n"
    "                        mesh without NAME; components in 0..1; repeatable\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

dw::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot open " + path);
  dw::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure("cannot read " + path);
  return bytes;
}

std::array<float, 3> parse_color(std::string_view text) {
  std::array<float, 3> color{};
  std::string s(text);
  char tail = 0;
  if (std::sscanf(s.c_str(), "%f,%f,%f%c", &color[0], &color[1], &color[2], &tail) != 3)
    throw Failure("colour must be R,G,B: " + s);
  for (float c : color)
    if (!(c >= 0.0f && c <= 1.0f)) throw Failure("colour components must lie in 0..1: " + s);
  return color;
}

struct Options {
  std::string mesh_path;
  std::string output_path;
  std::optional<std::string> thumbnail_path;
  dw::DocumentOptions document;
  int version = 1;
  std::optional<std::array<float, 3>> default_color;
  std::map<std::string, std::array<float, 3>> colors;
};

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--thumbnail") {
      options.thumbnail_path = value();
    } else if (arg == "--container") {
      options.document.container_format = value();
    } else if (arg == "--version") {
      std::string v = value();
      if (v != "1" && v != "2") throw Failure("--version must be 1 or 2");
      options.version = v[0] - '0';
    } else if (arg == "--store") {
      options.document.method = dw::kStored;
    } else if (arg == "--color") {
      std::string v = value();
      if (auto eq = v.rfind('='); eq != std::string::npos) {
        options.colors[v.substr(0, eq)] = parse_color(std::string_view(v).substr(eq + 1));
      } else {
        options.default_color = parse_color(v);
      }
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg.starts_with("--")) {
      throw Failure("unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) throw Failure("expected MESH and OUTPUT");
  options.mesh_path = positional[0];
  options.output_path = positional[1];
  return options;
}

// Everything the reader would refuse is refused here, with the reason.
void check_mesh(const dw::ImportedMesh& mesh) {
  for (double value : mesh.positions)
    if (!(std::fabs(value) <= dp::kMaxCoordinate))
      throw Failure("mesh '" + mesh.name + "' has a coordinate that is not finite or beyond " +
                    "1e9 in magnitude");
  for (double value : mesh.normals)
    if (!std::isfinite(value))
      throw Failure("mesh '" + mesh.name + "' has a normal that is not finite");
  if (mesh.positions.size() / 3 > 0xFFFFFFFFull)
    throw Failure("mesh '" + mesh.name + "' has too many vertices");
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const dw::Bytes source = read_file(options.mesh_path);
  std::vector<dw::ImportedMesh> meshes;
  try {
    meshes = dw::read_mesh(source);
  } catch (const std::runtime_error& e) {
    throw Failure(options.mesh_path + ": " + e.what());
  }

  if (meshes.empty()) throw Failure(options.mesh_path + ": no triangles");
  if (meshes.size() > dp::kMaxMeshes)
    throw Failure(std::to_string(meshes.size()) + " meshes; a preview holds at most " +
                  std::to_string(dp::kMaxMeshes));
  std::uint64_t triangles = 0;
  for (const auto& mesh : meshes) {
    check_mesh(mesh);
    triangles += mesh.indices.size() / 3;
  }
  if (triangles > dp::kMaxTriangles)
    throw Failure(std::to_string(triangles) + " triangles; a preview holds at most " +
                  std::to_string(dp::kMaxTriangles));
  for (const auto& [name, color] : options.colors) {
    bool found = false;
    for (const auto& mesh : meshes) found = found || mesh.name == name;
    if (!found) throw Failure("--color names no mesh: " + name);
  }

  std::vector<dw::PreviewMesh> records;
  records.reserve(meshes.size());
  for (auto& mesh : meshes) {
    dw::MeshRecord record{options.version, std::move(mesh.positions), std::move(mesh.indices), {}};
    if (options.version == 2) record.normals = std::move(mesh.normals);
    std::optional<std::array<float, 3>> color = options.default_color;
    if (auto it = options.colors.find(mesh.name); it != options.colors.end()) color = it->second;
    records.push_back({dw::encode_record(record), color});
  }
  const dw::Preview preview = dw::lay_out_preview(records);
  if (preview.stream.size() > dp::kStreamLimit)
    throw Failure("the mesh stream would take " + std::to_string(preview.stream.size()) +
                  " bytes; a preview holds at most " + std::to_string(dp::kStreamLimit) +
                  (options.version == 2 ? " (try --version 1, without normals)" : ""));
  if (preview.manifest.size() > dp::kManifestLimit)
    throw Failure("the manifest would take " + std::to_string(preview.manifest.size()) +
                  " bytes; at most " + std::to_string(dp::kManifestLimit) + " are read");

  dw::DocumentOptions document = options.document;
  if (options.thumbnail_path) {
    dw::Bytes png = read_file(*options.thumbnail_path);
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
      throw Failure(*options.thumbnail_path + " is not a PNG file");
    if (png.size() > dp::kThumbnailLimit)
      throw Failure(*options.thumbnail_path + " is larger than " +
                    std::to_string(dp::kThumbnailLimit) + " bytes");
    document.thumbnail = std::move(png);
  }
  dw::design_document(preview, document).write(options.output_path);
  std::printf("%s: %zu mesh%s, %llu triangles, stream %zu bytes\n", options.output_path.c_str(),
              records.size(), records.size() == 1 ? "" : "es",
              static_cast<unsigned long long>(triangles), preview.stream.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& e) {
    std::fprintf(stderr, "design-pack: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "design-pack: %s\n", e.what());
  }
  std::fputs("design-pack --help shows the options\n", stderr);
  return 2;
}
