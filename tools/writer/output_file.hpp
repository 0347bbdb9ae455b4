// Files that appear whole or not at all: the bytes go to a new file in the
// destination's folder, are flushed to disk, and only then take the
// destination's name. A full disk, a failed write or a crash leaves whatever
// the name held before untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace design_writer {

enum class Existing { replace, keep };

// Throws std::system_error naming `path` and what failed; with
// Existing::keep, errc::file_exists when `path` already names something.
void write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                      Existing existing);

}  // namespace design_writer
