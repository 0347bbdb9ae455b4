// The host C++ compiler, run over a program's text in a private work folder
// and bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "private_files.hpp"

namespace swgpu {

// The flags every program is compiled with; they decide the object, so
// they are part of its key.
const std::vector<std::string>& compile_flags();

// CXX split into words, else "c++".
std::vector<std::string> compiler_command();

// The executable a command name runs, found on PATH as execvp would; empty
// when there is none.
std::string resolve_program(const std::string& program);

// Identifies the compiler binary itself, so that an upgraded compiler does
// not reuse programs built by its predecessor.
std::string compiler_identity(const std::string& path);

struct BuildResult {
  std::string error;     // empty when `work` now holds program.so
  std::string built_by;  // the compiler's identity
};

// Writes the text and both headers fresh into `work` (so nothing planted
// is included) and compiles them into program.so there.
BuildResult build_object(const std::string& full_source, const WorkFolder& work,
                         std::chrono::milliseconds limit);

}  // namespace swgpu
