// Writes fuzz_inspect's seeds into a corpus folder (see fuzz_input.hpp).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "writer/mesh_record.hpp"
#include "writer/zip_builder.hpp"

namespace {

namespace dw = design_writer;
namespace fs = std::filesystem;

// The kind byte goes first because document_of reads it before anything else: 3 sets bits 0 and 1,
// so the rest is length, manifest and stream with a picture, while 0 makes the rest the document
// itself.
void write(const fs::path& path, std::uint8_t kind, const dw::Bytes& rest) {
  std::ofstream out(path, std::ios::binary);
  out.put(static_cast<char>(kind));
  out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
}

// Manifest length, manifest, stream; the stream ends in a PNG header.
dw::Bytes preview_input(const dw::Preview& preview) {
  // Low byte first, as document_of joins them: a manifest of 300 bytes gives 0x2C, 0x01. Two bytes
  // hold lengths up to 65535.
  dw::Bytes input = {static_cast<std::uint8_t>(preview.manifest.size()),
                     static_cast<std::uint8_t>(preview.manifest.size() >> 8)};
  input.insert(input.end(), preview.manifest.begin(), preview.manifest.end());
  input.insert(input.end(), preview.stream.begin(), preview.stream.end());
  // Exactly 24 bytes, giving a width of 64 and a height of 48. They must come last, since
  // document_of cuts the picture from the stream's end; they also stay in the stream, behind the
  // mesh records.
  const dw::Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                         'I',  'H', 'D', 'R', 0,    0,    0,    64,   0, 0, 0, 48};
  input.insert(input.end(), png.begin(), png.end());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_inspect_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  const dw::MeshRecord triangle{1, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
  // Two triangles over four vertices, with one normal per corner (6 corners, 18 numbers). One
  // normal has length 5 and one is zero, so not all are unit vectors.
  const dw::MeshRecord with_normals{2,
                                    {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1},
                                    {0, 1, 2, 1, 3, 2},
                                    {0, 0, 1, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const dw::Preview two = dw::lay_out_preview(
      std::vector<dw::PreviewMesh>{{dw::encode_record(triangle), std::nullopt},
                                   {dw::encode_record(with_normals), std::nullopt}});
  write(dir / "seed-preview", 3, preview_input(two));
  dw::Preview named = two;
  // The + 1 steps past the brace, so the name becomes the first key of the first mesh.
  named.manifest.insert(named.manifest.find("{\"offset\"") + 1, R"("name":"bracket",)");
  write(dir / "seed-preview-named", 3, preview_input(named));

  dw::ZipBuilder document = dw::make_design_document();
  document.add("cache/preview.json", two.manifest);
  document.add("cache/preview.bin", two.stream);
  write(dir / "seed-document", 0, document.build());
  return 0;
}
