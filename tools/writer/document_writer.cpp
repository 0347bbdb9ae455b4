/*
 * Lists a document's members in a ZipBuilder: the container identifier as JSON, the preview's
 * manifest and stream, and the thumbnail if one is set. The caller builds the bytes from it.
 */
#include "writer/document_writer.hpp"

namespace design_writer {

ZipBuilder design_document(const Preview& preview, const DocumentOptions& options) {
  MemberOptions member;
  member.method = options.method;
  member.level = options.level;
  ZipBuilder builder;
  builder.add("container.json", "{\"format\":" + json_string(options.container_format) + "}",
              member);
  builder.add("cache/preview.json", preview.manifest, member);
  builder.add("cache/preview.bin", preview.stream, member);
  if (options.thumbnail) builder.add("cache/thumbnail.png", *options.thumbnail, member);
  return builder;
}

}  // namespace design_writer
