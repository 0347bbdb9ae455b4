// The table of entry points that a shading program's object exports, made
// from the text's function declarations so that the text itself needs no
// change. Declarations are found by tokens, not parsed: enough for the
// entry points and their bindings, nothing more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace swgpu {

// The C++ text to append to `source` so that its object exports the table,
// or nothing with the reason in `error`.
std::optional<std::string> entry_table(std::string_view source, std::string& error);

}  // namespace swgpu
