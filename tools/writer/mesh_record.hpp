// Writers of the cached preview: mesh records, the stream that lays them end
// to end, and the manifest that lists them. Counts are taken from the arrays
// unless a test asks for a header that lies about them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "writer/zip_builder.hpp"

namespace design_writer {

// One mesh as the stream stores it.
struct MeshRecord {
  int version = 1;  // 1: no normals; 2: normals (possibly none)
  std::vector<double> positions;
  std::vector<std::uint32_t> indices;
  std::vector<double> normals;  // written for version 2 only
};

// A record header written verbatim: any magic, any counts.
struct RecordHeader {
  std::string magic = "BWMESH01";
  std::uint64_t positions = 0;           // P
  std::uint64_t indices = 0;             // I
  std::optional<std::uint64_t> normals;  // N, present in version 2 headers
};

Bytes encode_header(const RecordHeader& header);
Bytes encode_record(const MeshRecord& mesh);

void append_u32(Bytes& out, std::uint32_t value);
void append_u64(Bytes& out, std::uint64_t value);
void append_f64(Bytes& out, double value);

// One mesh of a preview: its record bytes and optional colour.
struct PreviewMesh {
  Bytes record;
  std::optional<std::array<float, 3>> color;
};

// The two members of a preview.
struct Preview {
  std::string manifest;
  Bytes stream;
};

// The records laid end to end from byte 0, and an object-form manifest that
// lists them in that order with `format`.
Preview lay_out_preview(std::span<const PreviewMesh> meshes,
                        std::string_view format = "brindlewax-preview/1");

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);
// The shortest decimal that reads back as exactly `value`.
std::string json_float(float value);

}  // namespace design_writer
