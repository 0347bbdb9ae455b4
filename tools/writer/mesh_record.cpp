/*
 * Serialises mesh arrays into little-endian byte records and lays finished records end to end
 * beside a JSON manifest. A record is a header followed directly by positions, indices and, in
 * version 2, normals, so a reader finds each array only through the header's counts. The manifest
 * takes its offsets from the stream as it grows, which ties the order of the two.
 */
#include "writer/mesh_record.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace design_writer {

// Shifting puts the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void append_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_f64(Bytes& out, double value) {
  append_u64(out, std::bit_cast<std::uint64_t>(value));
}

// The magic is written without length or terminator, so an eight-character one gives 24 bytes, or
// 32 with the third count.
Bytes encode_header(const RecordHeader& header) {
  Bytes out(header.magic.begin(), header.magic.end());
  append_u64(out, header.positions);
  append_u64(out, header.indices);
  if (header.normals) append_u64(out, *header.normals);
  return out;
}

Bytes encode_record(const MeshRecord& mesh) {
  if (mesh.version != 1 && mesh.version != 2)
    throw std::invalid_argument("mesh record version must be 1 or 2");
  const bool v2 = mesh.version == 2;
  if (!v2 && !mesh.normals.empty())
    throw std::invalid_argument("version 1 mesh records carry no normals");
  // Counts are array elements, not vertices or triangles: a lone triangle has 9 and 3.
  RecordHeader header{v2 ? "BWMESH02" : "BWMESH01", mesh.positions.size(), mesh.indices.size(),
                      std::nullopt};
  // Set even when there are no normals, since a version 2 header has the third count regardless.
  if (v2) header.normals = mesh.normals.size();
  Bytes out = encode_header(header);
  out.reserve(out.size() + 8 * mesh.positions.size() + 4 * mesh.indices.size() +
              8 * mesh.normals.size());
  for (double value : mesh.positions) append_f64(out, value);
  for (std::uint32_t value : mesh.indices) append_u32(out, value);
  for (double value : mesh.normals) append_f64(out, value);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_float(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) throw std::runtime_error("float does not print");
  std::string text(buffer, end);
  // Infinity and NaN print as words without digits, which is how they are told from numbers.
  if (text.find_first_of("0123456789") == std::string::npos)
    throw std::invalid_argument("JSON has no infinity or NaN");
  return text;
}

Preview lay_out_preview(std::span<const PreviewMesh> meshes, std::string_view format) {
  Preview preview;
  std::size_t total = 0;
  for (const PreviewMesh& mesh : meshes) total += mesh.record.size();
  preview.stream.reserve(total);
  preview.manifest = "{\"format\":" + json_string(format) + ",\"meshes\":[";
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const PreviewMesh& mesh = meshes[m];
    if (m != 0) preview.manifest += ',';
    // The offset is the stream's size before this record is appended: records of 108 and 50 bytes
    // get offsets 0 and 108.
    preview.manifest += "{\"offset\":" + std::to_string(preview.stream.size()) +
                        ",\"length\":" + std::to_string(mesh.record.size());
    if (mesh.color) {
      const auto& c = *mesh.color;
      preview.manifest +=
          ",\"color\":[" + json_float(c[0]) + ',' + json_float(c[1]) + ',' + json_float(c[2]) + ']';
    }
    preview.manifest += '}';
    preview.stream.insert(preview.stream.end(), mesh.record.begin(), mesh.record.end());
  }
  preview.manifest += "]}";
  return preview;
}

}  // namespace design_writer
