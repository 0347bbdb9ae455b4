// Writes the seed inputs of one model fuzz target into a corpus folder:
//   fuzz_decode_seeds DIR  two bytes of manifest length (little-endian), the
//                          manifest, then the stream (see fuzz_input.hpp)
//   fuzz_mesh_seeds DIR    one mesh record per file
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "writer/mesh_record.hpp"

namespace {

namespace dw = design_writer;
namespace fs = std::filesystem;

void write(const fs::path& path, const dw::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Mirrors split_decode_input: the length goes low byte first, and whatever follows the manifest is
// the stream. A manifest over 65535 bytes would lose its upper length bits and be split in the
// wrong place.
dw::Bytes decode_input(const dw::Preview& preview) {
  dw::Bytes input;
  input.push_back(static_cast<std::uint8_t>(preview.manifest.size()));
  input.push_back(static_cast<std::uint8_t>(preview.manifest.size() >> 8));
  input.insert(input.end(), preview.manifest.begin(), preview.manifest.end());
  input.insert(input.end(), preview.stream.begin(), preview.stream.end());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_%s_seeds DIR\n", SEED_KIND);
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);

  const dw::MeshRecord triangle{1, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
  // The normals are per corner, 18 numbers for 6 indices, and include one of length 5 and one of
  // zero, which a decoder cannot simply copy into a model whose normals must have unit length.
  const dw::MeshRecord with_normals{2,
                                    {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1},
                                    {0, 1, 2, 1, 3, 2},
                                    {0, 0, 1, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const dw::MeshRecord empty{1, {}, {}, {}};
  // One vertex that no triangle uses, in a version 2 record without normals.
  const dw::MeshRecord vertices_only{2, {3, 1, 2}, {}, {}};

  // SEED_KIND is fixed at build time, so the same source serves both targets; the mesh program
  // writes bare records and returns before the manifest seeds.
  if (std::string_view(SEED_KIND) == "mesh") {
    write(dir / "seed-triangle", dw::encode_record(triangle));
    write(dir / "seed-normals", dw::encode_record(with_normals));
    write(dir / "seed-empty", dw::encode_record(empty));
    write(dir / "seed-vertices-only", dw::encode_record(vertices_only));
    return 0;
  }

  write(dir / "seed-one", decode_input(dw::lay_out_preview(std::vector<dw::PreviewMesh>{
                              {dw::encode_record(triangle), std::nullopt}})));
  // Mixes meshes with and without a colour, and two that add no triangles. The 1.5 lies above the
  // 1.0 that fuzz_decode allows in a finished model, so it exercises the handling of colours out
  // of range.
  write(dir / "seed-colours",
        decode_input(dw::lay_out_preview(std::vector<dw::PreviewMesh>{
            {dw::encode_record(triangle), std::array<float, 3>{1, 0.5f, 0}},
            {dw::encode_record(with_normals), std::array<float, 3>{0.2f, 0.4f, 1.5f}},
            {dw::encode_record(vertices_only), std::nullopt},
            {dw::encode_record(empty), std::nullopt}})));
  // Array forms, escapes and unknown keys, by hand.
  dw::Preview arrays;
  arrays.stream = dw::encode_record(triangle);
  // The raw string keeps the backslash, so the manifest really contains the escape \/ for the
  // parser to undo. The entry is positional: 0 and the stream's size span the single record,
  // followed by three numbers.
  arrays.manifest = R"(["brindlewax-preview\/1",[[0,)" + std::to_string(arrays.stream.size()) +
                    R"(,[0.25,1,0]]]])";
  write(dir / "seed-arrays", decode_input(arrays));
  dw::Preview unknown = dw::lay_out_preview(
      std::vector<dw::PreviewMesh>{{dw::encode_record(with_normals), std::nullopt}});
  unknown.manifest.insert(1, R"("name":{"a":[1,2,{"b":null}],"c":"\u00e9"},)");
  write(dir / "seed-unknown-keys", decode_input(unknown));
  return 0;
}
