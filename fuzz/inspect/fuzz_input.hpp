// The inspector's fuzz input. The first byte says what follows:
//   bit 0 clear  the rest is the document file itself
//   bit 0 set    two bytes of manifest length (little-endian), the manifest,
//                then the stream, stored in a design document, so that
//                mutations reach the manifest and mesh checks directly;
//                bit 1 set adds a picture whose header is the stream's last
//                24 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "writer/zip_builder.hpp"

namespace fuzz_inspect {

inline design_writer::Bytes document_of(std::span<const std::uint8_t> input) {
  namespace dw = design_writer;
  if (input.empty() || (input[0] & 1) == 0)
    return input.empty() ? dw::Bytes{} : dw::Bytes(input.begin() + 1, input.end());
  const bool with_picture = (input[0] & 2) != 0;
  input = input.subspan(1);
  std::size_t manifest_size = 0;
  if (input.size() >= 2) {
    manifest_size =
        std::min<std::size_t>(input[0] | (std::size_t{input[1]} << 8), input.size() - 2);
    input = input.subspan(2);
  }
  const std::string manifest(reinterpret_cast<const char*>(input.data()), manifest_size);
  const dw::Bytes stream(input.begin() + static_cast<std::ptrdiff_t>(manifest_size), input.end());
  const dw::MemberOptions stored{.method = dw::kStored};
  dw::ZipBuilder zip = dw::make_design_document();
  zip.add("cache/preview.json", manifest, stored);
  zip.add("cache/preview.bin", stream, stored);
  if (with_picture && stream.size() >= 24)
    zip.add("cache/thumbnail.png", dw::Bytes(stream.end() - 24, stream.end()), stored);
  return zip.build();
}

}  // namespace fuzz_inspect
