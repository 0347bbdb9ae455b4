// The shading-language headers, built into the library so that programs
// compile wherever the process runs.
#pragma once

namespace swgpu::embedded {
extern const char kAbiHeader[];
extern const char kMetalStdlib[];
}  // namespace swgpu::embedded
