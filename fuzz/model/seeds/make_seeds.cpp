// Writes seed inputs for the model fuzz targets:
//   DIR/decode/NAME  two bytes of manifest length (little-endian), the
//                    manifest, then the stream
//   DIR/mesh/NAME    one mesh record
#include <cstdio>
#include <filesystem>
#include <string>

#include "writer/mesh_record.hpp"

namespace {

namespace dw = design_writer;
namespace fs = std::filesystem;

void write_decode(const fs::path& dir, const std::string& name, const dw::Preview& preview) {
  dw::Bytes input;
  input.push_back(static_cast<std::uint8_t>(preview.manifest.size()));
  input.push_back(static_cast<std::uint8_t>(preview.manifest.size() >> 8));
  input.insert(input.end(), preview.manifest.begin(), preview.manifest.end());
  input.insert(input.end(), preview.stream.begin(), preview.stream.end());
  dw::write_file((dir / "decode" / name).string(), input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir / "decode");
  fs::create_directories(dir / "mesh");

  const dw::MeshRecord triangle{1, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}};
  const dw::MeshRecord with_normals{
      2, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1}, {0, 1, 2, 1, 3, 2},
      {0, 0, 1, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const dw::MeshRecord empty{1, {}, {}, {}};
  const dw::MeshRecord vertices_only{2, {3, 1, 2}, {}, {}};

  const std::pair<const char*, const dw::MeshRecord*> records[] = {
      {"triangle", &triangle}, {"normals", &with_normals}, {"empty", &empty},
      {"vertices_only", &vertices_only}};
  for (const auto& [name, mesh] : records)
    dw::write_file((dir / "mesh" / name).string(), dw::encode_record(*mesh));

  write_decode(dir, "one", dw::lay_out_preview(std::vector<dw::PreviewMesh>{
                               {dw::encode_record(triangle), std::nullopt}}));
  write_decode(dir, "colours",
               dw::lay_out_preview(std::vector<dw::PreviewMesh>{
                   {dw::encode_record(triangle), std::array<float, 3>{1, 0.5f, 0}},
                   {dw::encode_record(with_normals), std::array<float, 3>{0.2f, 0.4f, 1.5f}},
                   {dw::encode_record(vertices_only), std::nullopt},
                   {dw::encode_record(empty), std::nullopt}}));
  // Array forms and escapes, by hand.
  dw::Preview arrays;
  arrays.stream = dw::encode_record(triangle);
  arrays.manifest = R"(["brindlewax-preview\/1",[[0,)" + std::to_string(arrays.stream.size()) +
                    R"(,[0.25,1,0]]]])";
  write_decode(dir, "arrays", arrays);
  dw::Preview unknown = dw::lay_out_preview(std::vector<dw::PreviewMesh>{
      {dw::encode_record(with_normals), std::nullopt}});
  unknown.manifest.insert(1, R"("name":{"a":[1,2,{"b":null}],"c":"\u00e9"},)");
  write_decode(dir, "unknown_keys", unknown);
  return 0;
}
