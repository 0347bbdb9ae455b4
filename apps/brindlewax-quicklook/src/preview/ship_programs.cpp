// Build step: compiles the model view's shading program into the folder of
// programs shipped in the preview bundle, so that a first preview needs
// neither a compiler nor a writable cache, and writes the C++ source that
// gives the product the shipped object's digest, so that only that object
// is ever loaded from the bundle.
#include <cstdio>
#include <fstream>
#include <string>

#include "swgpu/gpu.hpp"
#include "viewer/shading_program.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER DIGEST-SOURCE\n", argc > 0 ? argv[0] : "ship-programs");
    return 64;
  }
  std::string error, digest;
  if (!swgpu::write_shipped_program(viewer::kShadingProgram, argv[1], error, &digest)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  std::ofstream source(argv[2]);
  source << "// Made by ship-programs: the digest of the shading program shipped in the\n"
            "// bundle, the only shipped object the product loads.\n"
            "#include \"swgpu/gpu.hpp\"\n\n"
            "namespace {\n"
            "[[maybe_unused]] const bool shipped_program_digests_set =\n"
            "    (swgpu::set_shipped_program_digests(std::vector<std::string>{\""
         << digest
         << "\"}), true);\n"
            "}  // namespace\n";
  source.close();
  if (!source) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
