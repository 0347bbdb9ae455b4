// The names of the library's refusal reasons: the stable second half of an
// inspection code ("archive.crc_mismatch") and what the tests print when a
// reason differs from the one expected.
#pragma once

#include <string_view>

#include "lib/json_record.hpp"
#include "lib/zip.hpp"
#include "model/preview.hpp"

namespace design_preview::detail {

std::string_view name_of(Reason reason) noexcept;
std::string_view name_of(json::Error error) noexcept;
std::string_view name_of(PreviewReason reason) noexcept;
std::string_view name_of(RecordReason reason) noexcept;

// The family of a container reason: "file", "archive", "container" or
// "picture". Member reads are "archive" whichever member they read.
std::string_view family_of(Reason reason) noexcept;

}  // namespace design_preview::detail
