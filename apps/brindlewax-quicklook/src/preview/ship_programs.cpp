// Build step: compiles the model view's shading program into the folder of
// programs shipped in the preview bundle, so that a first preview needs
// neither a compiler nor a writable cache.
#include <cstdio>
#include <string>

#include "swgpu/gpu.hpp"
#include "viewer/shading_program.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "ship-programs");
    return 64;
  }
  std::string error;
  if (!swgpu::write_shipped_program(viewer::kShadingProgram, argv[1], error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
