// Whole design documents: container.json, the cached preview and, when given,
// the thumbnail picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "writer/mesh_record.hpp"
#include "writer/zip_builder.hpp"

namespace design_writer {

struct DocumentOptions {
  std::string container_format = "brindlewax-container/1";
  std::uint16_t method = kDeflated;  // kStored or kDeflated, for every member
  int level = 6;
  std::optional<Bytes> thumbnail;  // PNG bytes for cache/thumbnail.png
};

// A builder holding the document's members; add more before building if a
// test needs them.
ZipBuilder design_document(const Preview& preview, const DocumentOptions& options = {});

}  // namespace design_writer
