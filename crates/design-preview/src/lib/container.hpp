// The container half of the library with its failure reasons, for the
// library's own tests and for the model reader; the public header wraps these
// into std::optional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "design_preview/archive.hpp"
#include "json_record.hpp"
#include "result.hpp"
#include "zip.hpp"

namespace design_preview::detail {

// `container.json`: { "format": "..." } or [ "..." ].
struct Container {
  std::string format;
};

Result<DesignArchive, Reason> open_archive(std::string_view path);
Result<std::vector<std::uint8_t>, Reason> read_part(DesignArchive& archive, std::string_view name,
                                                    std::uint64_t limit);
Result<ThumbnailPicture, Reason> read_picture(std::string_view path);

}  // namespace design_preview::detail

template <>
struct design_preview::json::RecordFields<design_preview::detail::Container> {
  static constexpr auto fields =
      std::tuple{field("format", &design_preview::detail::Container::format)};
};
