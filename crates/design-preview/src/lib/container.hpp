// The container half of the library with its failure reasons, for the
// library's own tests and for the model reader; the public header wraps these
// into std::optional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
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

// The document's file, opened and checked, not yet read.
struct DocumentFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The width and height from a PNG's header.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Why container.json yielded no record: the member's read or its JSON.
using ContainerFault = std::variant<Reason, json::Error>;

// `open` is these steps, in this order; the inspector takes them one by one
// to report what each found.
//
// The file, read-only. Evidence: errno in `found` when it cannot be opened or
// queried; the file's size in `size` and its st_mode in `found` when it is too
// large (against `limit`) or no regular file.
Result<DocumentFile, Reason> open_file(std::string_view path);
// The archive's directory, without looking at any member.
Result<DesignArchive, Reason> open_zip(DocumentFile file);
// container.json as a record; a JSON error has the member's size in `size`.
Result<Container, ContainerFault> read_container(DesignArchive& archive);
// What `open` answers when container.json yields no record.
Reason container_reason(const ContainerFault& fault);
bool known_container(std::string_view format);

Result<DesignArchive, Reason> open_archive(std::string_view path);
// Evidence: the member's declared size in `size` once it is found; over its
// limit, the limit in `limit`.
Result<std::vector<std::uint8_t>, Reason> read_part(DesignArchive& archive, std::string_view name,
                                                    std::uint64_t limit);
// The PNG signature, then the first chunk, which must be IHDR, with both
// sides within the limits. Evidence: too short, the size in `found` against
// `limit`; the bytes found instead of the signature or of "IHDR" (at `at`);
// the sides in `counts`.
Result<PngHeader, Reason> read_png_header(std::span<const std::uint8_t> png);
Result<ThumbnailPicture, Reason> read_picture(std::string_view path);

}  // namespace design_preview::detail

template <>
struct design_preview::json::RecordFields<design_preview::detail::Container> {
  static constexpr auto fields =
      std::tuple{field("format", &design_preview::detail::Container::format)};
};
